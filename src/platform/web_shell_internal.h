#pragma once
// The window's page server inside: what its parts share. web_shell.cpp starts
// and stops it and serves the page files; web_shell_access.cpp screens every
// request (one-time addresses, the session secret); web_shell_events.cpp
// queues events for the open pages; web_shell_bridge.cpp runs command calls
// and holds the page's bridge script; web_shell_storage.cpp keeps the page's
// storage and the dropped files; web_shell_connection.cpp reads and writes
// the connections. Only those files include this header.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/web_shell.h"

namespace tovan::platform {

template <class Executor>
class MemoryStream;

namespace webshell {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// One concrete executor keeps the coroutine machinery small to compile.
using Executor = asio::io_context::executor_type;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;

inline constexpr size_t k_secret_bytes = 32;

inline constexpr std::string_view k_bridge_path = "/__shell/bridge.js";
inline constexpr std::string_view k_invoke_path = "/__shell/invoke/";  // + the command's name
inline constexpr std::string_view k_events_path = "/__shell/events";
inline constexpr std::string_view k_session_path = "/__shell/session";  // a one-time token in, the secret out
// Carries the session secret on command calls and the event stream. A header,
// never a cookie: browsers send cookies to every port of 127.0.0.1.
inline constexpr std::string_view k_session_header = "X-Tovan-Session";
// GET: the page storage's snapshot; POST: writes by key, in order.
inline constexpr std::string_view k_storage_path = "/__shell/storage";
// POST: a new drop, answered with its id; POST k_drop_path/<id>?name=...: one
// of its files, the body its bytes.
inline constexpr std::string_view k_drop_path = "/__shell/drop";
// A command call may name an id of its own (POST k_invoke_path<name>?later=<id>):
// one not answered within the hold gives its connection back at once with
// {"later":"<id>"}, the event k_reply_event tells the page when it is answered,
// and POST k_reply_path<id> takes the answer, once. A browser has only a few
// connections to the program, and calls waiting on something slow must not
// hold them all.
inline constexpr std::string_view k_reply_path = "/__shell/reply/";
inline constexpr std::string_view k_reply_event = "shell-reply";
// POST: the window's Quit, for a system without a tray to quit from. It runs
// the tray menu's "quit", so it ends the program as the tray's Quit does.
inline constexpr std::string_view k_quit_path = "/__shell/quit";
inline constexpr std::string_view k_quit_item = "quit";

// Requests that need the session.
bool needs_session(std::string_view path);

// The target's path, without its query or fragment.
std::string_view path_of(std::string_view target);
std::string without_line_breaks(std::string s);
// Random bytes as hex; nothing when the system has no random numbers.
std::optional<std::string> random_hex(size_t bytes);

// Runs a function when the scope ends, also when a coroutine frame is destroyed.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// One open connection, as the accept loop sees it when it must make room.
struct OpenConnection {
  bool proven = false;   // a request on it showed the session (or exchanged a token)
  bool dropped = false;
  std::function<void()> drop;
};

// The answer of one command call; filled from any thread, awaited on the
// serving thread.
struct PendingReply {
  std::mutex mutex;
  bool answered = false;
  bool ok = false;
  std::string json;
  std::chrono::steady_clock::time_point answered_at;
  Timer* waiter = nullptr;  // serving thread only
  std::string later;        // the page's id once the call gave its connection back
};

// The events queued for one open event stream.
struct EventStream {
  std::deque<std::string> frames;
  size_t queued = 0;
  bool overflowed = false;
  Timer* wake = nullptr;
};

// The page's storage: keys and values, both UTF-8 text.
struct PageStorage {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
  size_t bytes = 0;     // keys and values together
  bool savable = true;  // false while a file there could not be read: it is never overwritten blind
  bool failed = false;  // the last save failed (told once)
};

// One drop's private folder and what it holds so far.
struct OpenDrop {
  std::string id;
  std::filesystem::path folder;
  size_t files = 0;
  uint64_t bytes = 0;
};

// Writes files on a thread of its own, in order: the dropped files and the
// page storage's saves, which it paces.
class FileWriter {
 public:
  FileWriter(std::function<void()> save_storage, std::chrono::milliseconds pace);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  void run(std::function<void()> job);
  // The storage changed: a save follows, at once or one pace after the last.
  void storage_changed();
  // Finishes the jobs and a storage save still owed, then ends the thread.
  void stop();

 private:
  void loop();
  std::function<void()> save_storage_;
  std::chrono::milliseconds pace_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool storage_owed_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point storage_due_{};
  std::optional<std::chrono::steady_clock::time_point> last_save_;  // the first save goes at once
  std::thread thread_;
};

// One server-sent event; each line of the payload becomes a data line.
std::string event_frame(const std::string& name, const std::string& payload_json);

// Puts the bridge script into the page's head, ahead of the page's own scripts.
std::string with_bridge(std::string html);
std::string_view bridge_script();

}  // namespace webshell

struct WebShell::Core {
  using Request = webshell::Request;
  using Response = webshell::Response;

  Core(Shell& s, WebShellOptions o);

  Shell& shell;
  WebShellOptions options;
  int port = 0;
  std::string host;    // the one Host a request may name
  std::string origin;  // the one Origin a request may carry
  std::string secret;
  int sink_id = 0;

  std::mutex tokens_mutex;
  std::deque<std::string> tokens;
  std::mutex opener_mutex;

  webshell::PageStorage storage;
  std::filesystem::path drops_root;  // empty when there is no private folder for drops
  std::unique_ptr<webshell::FileWriter> writer;

  // Touched on the serving thread only.
  std::deque<webshell::OpenDrop> drops;
  std::list<webshell::EventStream*> streams;
  // How many pages hold an event stream, read by any thread: with none, the
  // shell's events are not handed to this thread at all.
  std::atomic<size_t> open_streams{0};
  std::list<webshell::OpenConnection*> connections;  // oldest first
  // Calls that gave their connection back, by the page's id, until taken.
  std::map<std::string, std::shared_ptr<webshell::PendingReply>, std::less<>> later_replies;

  std::thread thread;
  // Declared last so that it goes first: the handlers it destroys still find
  // the members above.
  boost::asio::io_context io;

  void log(std::string_view level, std::string_view text) const {
    if (options.log) options.log(level, text);
  }
  void run();
  // Sets the port and what requests must name with it.
  void set_port(int listening_port);

  // web_shell_access.cpp
  std::string new_token();
  bool take_token(std::string_view candidate);
  bool token_open(std::string_view candidate);
  // The checks a request passes once its head is in. A response means the
  // request ends here, refused. `proven` is set when it showed the session.
  std::optional<Response> screen(const Request& req, const std::string& who, bool& proven);
  // POST /__shell/session: a one-time token (the body) for the session secret.
  Response exchange_token(const Request& req, const std::string& who, bool& proven);
  Response refusal(const Request& req, const std::string& who, std::string_view reason) const;

  // web_shell_events.cpp
  void push_event(const std::string& frame);
  // The reply's head and a first comment, which tells the page the stream is open.
  std::string event_stream_opening() const;
  // Waits for what to send next on the stream: its queued events, or a ping
  // when none came for a while (the timer's wait). Nothing when the page fell
  // too far behind.
  webshell::Task<std::optional<std::string>> next_events(webshell::EventStream& events, webshell::Timer& timer);

  // web_shell_bridge.cpp
  // Runs a command call (POST /__shell/invoke/<name>) on the shell's thread
  // and answers with its reply.
  webshell::Task<Response> run_command(std::weak_ptr<Core> self, const Request& req);
  // POST k_reply_path<id>: the answer of a call that gave its connection back.
  Response take_reply(const Request& req);
  // POST k_quit_path: the tray menu's "quit", asked from the page.
  Response quit(const Request& req);

  // web_shell_storage.cpp
  // Reads the storage's file (a file that is there but unreadable as storage
  // is kept aside as "<name>.bad") and empties the drops folder; before serving.
  void prepare_storage_and_drops();
  // Ends the writer, saving what is still owed, and removes the dropped files;
  // after serving has stopped.
  void finish_storage_and_drops();
  void save_storage();  // on the writer's thread
  Response storage_snapshot(const Request& req);
  Response storage_writes(const Request& req);
  Response begin_drop(const Request& req);
  // Keeps one dropped file; the request's body is moved out.
  webshell::Task<Response> keep_dropped_file(Request& req);
  // The largest body a request to the path may carry, and the refusal's text
  // for one larger.
  uint64_t body_limit_for(std::string_view path) const;
  std::string too_large_text(std::string_view path) const;

  // web_shell.cpp
  Response reply(const Request& req, boost::beast::http::status status, std::string_view type,
                 std::string body) const;
  Response serve_file(const Request& req) const;

 private:
  void decorate(Response& res) const;
};

namespace webshell {

using Core = WebShell::Core;

// Listens on 127.0.0.1 at a free port and serves connections once the core's
// thread runs (web_shell_connection.cpp). The port, or why it failed.
std::expected<int, std::string> start_serving(const std::shared_ptr<Core>& core);

// Serves one connection over an in-memory stream (platform/memory_stream.h)
// exactly as a socket's, for tests and fuzz targets. on_end runs on the core's
// thread once the connection has ended.
void serve_in_memory(const std::shared_ptr<Core>& core, MemoryStream<Executor> stream, std::string who,
                     std::function<void()> on_end);

}  // namespace webshell

}  // namespace tovan::platform
