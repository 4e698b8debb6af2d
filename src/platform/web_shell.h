#pragma once
// The window on this platform: the page is served from memory on a listener
// at 127.0.0.1 (a free port) and any browser shows it. A same-origin script,
// put into the start page's head, gives the page the global TOVAN_SHELL:
//   invoke(command, args): a promise of the reply's JSON value; it rejects
//     with the refusal's value (the message text). The shell's command hook
//     answers, started on the shell's thread one call at a time. While the
//     event stream is open, a call not answered within a short hold gives its
//     connection back and its answer is fetched when the stream tells of it:
//     a browser opens only six connections to one address, and calls waiting
//     on a slow computer must not hold up the others.
//   listen(event, handler): a promise, settled once the event stream is open,
//     of a function that removes the handler; the handler gets
//     {event, payload} for each Shell::emit of that name.
//
// Access: each address handed out carries a one-time token, which the bridge
// script exchanges once (POST /__shell/session, same Origin) for this run's
// session secret. The script keeps the secret in sessionStorage, which is per
// origin, port included, so a reload keeps working and a new tab needs a fresh
// address; it sends the secret in a header with every command call and on the
// event stream. Page files and the script hold no secret and are served to
// any request with the Host 127.0.0.1:<port> and no foreign Origin; the page
// may not be framed. The commands hand out the access code and keys.
//
// Page storage: the origin's port changes with every run, so the browser's own
// storage would start empty each time. The script gives the page
// TOVAN_STORAGE (getItem, setItem, removeItem, like localStorage), filled from
// the shell's snapshot before the page's own scripts run; writes go back by
// key, in order, and the shell saves them to its file at most once per
// storage_save_pace. A write past WebShellLimits is refused and changes
// nothing.
//
// File drops: a browser hands over contents, not paths. The script takes file
// drops (the browser must not navigate to the file), sends each file to the
// shell, which keeps it under its cleaned name in a fresh private folder, and
// then hands the page that dropped them the event k_file_drop_event with
// {paths, position} (position in device pixels). No other page hears it.
// Folders are left out. The copies go when the web shell ends and at the next
// start.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tovan::platform {

struct ServedFile {
  std::string content;
  std::string content_type;
};

struct WebShellTimings {
  std::chrono::milliseconds read_deadline{30'000};   // for one request's header and body
  std::chrono::milliseconds idle_deadline{120'000};  // a kept-alive connection with no new request
  std::chrono::milliseconds write_deadline{30'000};
  std::chrono::milliseconds event_ping{15'000};      // keeps an idle event stream checked
  std::chrono::milliseconds linger{2'000};           // for the client to take a closing reply
  // For each head on a connection that has not shown the session yet: other
  // local users must not hold the window's connections open.
  std::chrono::milliseconds unproven_deadline{5'000};
  // The page storage's file is written at most this often.
  std::chrono::milliseconds storage_save_pace{1'000};
  // A command call that asked to may wait this long for its answer on its
  // connection before giving the connection back.
  std::chrono::milliseconds command_hold{150};
};

inline constexpr std::string_view k_file_drop_event = "file-drop";

// The page script checks the same numbers before it sends anything.
struct WebShellLimits {
  size_t storage_value = 1024 * 1024;      // bytes of a key or a value
  size_t storage_total = 8 * 1024 * 1024;  // bytes of all keys and values
  size_t drop_files = 32;
  uint64_t drop_file_bytes = 64ull * 1024 * 1024;
  uint64_t drop_bytes = 256ull * 1024 * 1024;
};

struct WebShellOptions {
  // The page's files by path ("/index.html"); nullopt when there is none.
  std::function<std::optional<ServedFile>(std::string_view path)> find_file;
  std::string start_page = "/index.html";
  std::string content_security_policy;
  // One line per refused request or failure; never given a token or a secret.
  std::function<void(std::string_view level, std::string_view text)> log;
  // A private folder (0700) for the page that the opener is given, so the
  // token never shows in a process list. Without it the window is not opened,
  // only its address printed.
  std::filesystem::path private_dir;
  // Where showing the window prints the address, on a line of its own after
  // k_window_address_prefix.
  std::FILE* address_out = stdout;
  WebShellTimings timings;
  WebShellLimits limits;
  // The page storage's file (0600, written whole through "<name>.tmp"); empty
  // keeps the storage in memory for the run.
  std::filesystem::path storage_file;
  // The private scratch folder (platform/folders.h) that holds dropped files,
  // emptied at start and at the end.
  std::string drops_folder_name = "tovan-dropped-files";
  // Open connections before new ones push out those that have not shown the
  // session, oldest first; one with the session is always served.
  size_t max_connections = 64;
};

// What a printed window address follows, so it stands out among other output.
inline constexpr std::string_view k_window_address_prefix = "Open the Tovan Desktop window: ";

class WebShell {
 public:
  // Starts listening and serving on threads of its own, and sends every event
  // of the shell to the open pages. The shell must outlive the web shell.
  static std::expected<std::unique_ptr<WebShell>, std::string> start(Shell& shell, WebShellOptions options);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  int port() const;
  // A new address with a one-time token: http://127.0.0.1:<port>/?token=...
  std::string fresh_address();
  // Opens a fresh address in the desktop's browser (only in a desktop session)
  // and prints it; meant for the shell's on_window_shown.
  void show_window();

  struct Core;

 private:
  explicit WebShell(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Whether a graphical desktop session exists (DISPLAY or WAYLAND_DISPLAY set).
bool desktop_session_exists();

}  // namespace tovan::platform
