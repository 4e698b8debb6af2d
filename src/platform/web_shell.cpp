#include "platform/web_shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/process.h"
#include "platform/socket_watchdog.h"
#include "platform/system.h"

namespace tovan::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// One concrete executor keeps the coroutine machinery small to compile.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> use_task;

namespace {

constexpr size_t k_secret_bytes = 32;
constexpr size_t k_max_open_tokens = 32;  // a page that never got opened must not pile up tokens
constexpr uint32_t k_header_limit = 16 * 1024;
constexpr uint64_t k_page_body_limit = 16 * 1024;  // only command calls carry a real body
// Pictures and recordings reach their commands as Base64 text.
constexpr uint64_t k_command_body_limit = 64ull * 1024 * 1024;
constexpr int k_max_connections = 64;
constexpr size_t k_event_backlog_limit = 8 * 1024 * 1024;  // a page this far behind is cut off
constexpr std::chrono::milliseconds k_accept_retry{100};

constexpr std::string_view k_bridge_path = "/__shell/bridge.js";
constexpr std::string_view k_invoke_path = "/__shell/invoke/";  // + the command's name
constexpr std::string_view k_events_path = "/__shell/events";
constexpr std::string_view k_opener_page = "open-window.html";

constexpr std::string_view k_refused_text =
    "This Tovan Desktop window address is not valid. Open the window from the tray menu, or start Tovan Desktop "
    "again, to get a new address.\n";

// The page's side of the shell: TOVAN_SHELL.invoke and TOVAN_SHELL.listen.
constexpr std::string_view k_bridge_script = R"JS((() => {
  "use strict";
  if (window.TOVAN_SHELL) return;

  async function invoke(cmd, args) {
    let res;
    try {
      res = await fetch("/__shell/invoke/" + encodeURIComponent(String(cmd)), {
        method: "POST",
        credentials: "same-origin",
        cache: "no-store",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    } catch (e) {
      throw String((e && e.message) || e);
    }
    const text = await res.text();
    let reply = null;
    try { reply = JSON.parse(text); } catch (_) { reply = null; }
    if (!res.ok || reply === null || typeof reply !== "object") throw text.trim() || `HTTP ${res.status}`;
    if (reply.ok === true) return reply.value;
    throw reply.error;
  }

  const handlers = new Map();  // event name -> Set of handlers
  let source = null;
  let ready = null;

  function deliver(e) {
    let payload = null;
    try { payload = JSON.parse(e.data); } catch (_) { payload = null; }
    for (const handler of [...(handlers.get(e.type) || [])]) {
      try { handler({ event: e.type, payload }); } catch (err) { console.error(err); }
    }
  }

  function connect() {
    if (ready) return ready;
    ready = new Promise((resolve, reject) => {
      const s = new EventSource("/__shell/events");
      source = s;
      for (const name of handlers.keys()) s.addEventListener(name, deliver);
      s.onopen = () => resolve();
      s.onerror = () => {
        if (s.readyState !== EventSource.CLOSED) return;  // it reconnects by itself
        if (source === s) { source = null; ready = null; }
        reject("The window lost its connection to Tovan Desktop.");
      };
    });
    return ready;
  }

  async function listen(event, handler) {
    const name = String(event);
    let set = handlers.get(name);
    if (!set) {
      set = new Set();
      handlers.set(name, set);
      if (source) source.addEventListener(name, deliver);
    }
    const entry = (ev) => handler(ev);
    set.add(entry);
    try {
      await connect();
    } catch (e) {
      set.delete(entry);
      throw e;
    }
    return () => { set.delete(entry); };
  }

  Object.defineProperty(window, "TOVAN_SHELL", { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
)JS";

std::optional<std::string> random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The text as a JSON string literal.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Decodes %XX escapes; nullopt when one is malformed.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// The value of one query parameter, taken as it stands (tokens need no decoding).
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any cookie of that name holds the secret (another local site may
// have set a stale one of the same name beside ours).
bool has_session_cookie(const Request& req, std::string_view name, std::string_view secret) {
  bool found = false;
  const auto [first, last] = req.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto pair = trim_spaces(rest.substr(0, semi));
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && trim_spaces(pair.substr(0, eq)) == name &&
          same_secret(trim_spaces(pair.substr(eq + 1)), secret))
        found = true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return found;
}

std::string without_line_breaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

// One server-sent event; each line of the payload becomes a data line.
std::string event_frame(const std::string& name, const std::string& payload_json) {
  std::string frame = "event: " + without_line_breaks(name) + "\n";
  std::string_view rest = payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
  for (;;) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += '\n';
  return frame;
}

// Puts the bridge script into the page's head, ahead of the page's own scripts.
std::string with_bridge(std::string html) {
  static constexpr std::string_view tag = "<script src=\"/__shell/bridge.js\"></script>";
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  auto at = lower.find("</head>");
  html.insert(at == std::string::npos ? 0 : at, tag);
  return html;
}

// Runs a function when the scope ends, also when a coroutine frame is destroyed.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

struct EventStream {
  std::deque<std::string> frames;
  size_t queued = 0;
  bool overflowed = false;
  Timer* wake = nullptr;
};

// The answer of one command call; filled from any thread, awaited on the
// serving thread.
struct PendingReply {
  std::mutex mutex;
  bool answered = false;
  bool ok = false;
  std::string json;
  Timer* waiter = nullptr;  // serving thread only
};

}  // namespace

struct WebShell::Core {
  Core(Shell& s, WebShellOptions o) : shell(s), options(std::move(o)) {}

  Shell& shell;
  WebShellOptions options;
  int port = 0;
  std::string host;    // the one Host a request may name
  std::string origin;  // the one Origin a request may carry
  std::string cookie_name;
  std::string secret;
  int sink_id = 0;

  std::mutex tokens_mutex;
  std::deque<std::string> tokens;
  std::mutex opener_mutex;

  // Touched on the serving thread only.
  std::list<EventStream*> streams;
  int connections = 0;

  std::thread thread;
  // Declared last so that it goes first: the handlers it destroys still find
  // the members above.
  asio::io_context io;

  void log(std::string_view level, std::string_view text) const {
    if (options.log) options.log(level, text);
  }

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log("err", fmt::format("The window's server failed: {}", e.what()));
      }
    }
  }

  std::string new_token() {
    auto token = random_hex(k_secret_bytes);
    if (!token) {
      log("err", "The window couldn't make a new address: no random numbers.");
      return {};
    }
    std::lock_guard lock(tokens_mutex);
    tokens.push_back(*token);
    while (tokens.size() > k_max_open_tokens) tokens.pop_front();
    return *token;
  }

  bool take_token(std::string_view candidate) {
    std::lock_guard lock(tokens_mutex);
    auto match = tokens.end();
    for (auto it = tokens.begin(); it != tokens.end(); ++it)
      if (same_secret(*it, candidate)) match = it;
    if (match == tokens.end()) return false;
    tokens.erase(match);
    return true;
  }

  void push_event(const std::string& frame) {
    for (EventStream* s : streams) {
      if (s->overflowed) continue;
      s->queued += frame.size();
      if (s->queued > k_event_backlog_limit)
        s->overflowed = true;
      else
        s->frames.push_back(frame);
      if (s->wake) s->wake->cancel();
    }
  }

  void decorate(Response& res) const {
    res.set("Content-Security-Policy", options.content_security_policy);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
  }

  Response reply(const Request& req, http::status status, std::string_view type, std::string body) const {
    Response res{status, req.version()};
    decorate(res);
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays
    return res;
  }

  Response refusal(const Request& req, const std::string& who, std::string_view reason) const {
    log("warn", fmt::format("The window refused {} {} from {}: {}", std::string_view(req.method_string()),
                            std::string_view(path_of(req.target())).substr(0, 200), who, reason));
    auto res = reply(req, http::status::forbidden, "text/plain; charset=utf-8", std::string(k_refused_text));
    res.keep_alive(false);
    return res;
  }

  // The checks every request passes, in order. A response means the request
  // ends here: refused, or a one-time address exchanged for the cookie.
  std::optional<Response> screen(const Request& req, const std::string& who) {
    const auto hosts = req.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != host)
      return refusal(req, who, "wrong Host");
    const auto origins = req.equal_range(http::field::origin);
    const auto n_origins = std::distance(origins.first, origins.second);
    if (n_origins > 1 || (n_origins == 1 && origins.first->value() != origin))
      return refusal(req, who, "foreign Origin");

    // Only a plain GET spends a token: a HEAD or a preflight must not.
    if (req.method() == http::verb::get && path_of(req.target()) == "/") {
      if (auto token = query_param(req.target(), "token")) {
        if (!take_token(*token)) return refusal(req, who, "unknown or used address");
        // A page-level redirect: after an HTTP redirect, a navigation that
        // started on another site or in a file would arrive without the
        // SameSite=Strict cookie.
        auto res = reply(req, http::status::ok, "text/html; charset=utf-8",
                         "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
                         "<title>Tovan Desktop</title><a href=\"/\">Open Tovan Desktop</a>\n");
        res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, secret));
        res.keep_alive(false);
        return res;
      }
    }
    if (!has_session_cookie(req, cookie_name, secret)) return refusal(req, who, "no session");
    return std::nullopt;
  }

  Response serve_file(const Request& req) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
    std::string_view path = path_of(req.target());
    if (path == k_bridge_path)
      return reply(req, http::status::ok, "text/javascript; charset=utf-8", std::string(k_bridge_script));
    if (path == "/") path = options.start_page;
    std::optional<ServedFile> file;
    try {
      if (options.find_file) file = options.find_file(path);
    } catch (const std::exception& e) {
      log("err", fmt::format("The window couldn't read the page file {}: {}", path.substr(0, 200), e.what()));
      return reply(req, http::status::internal_server_error, "text/plain; charset=utf-8", "Internal error\n");
    }
    if (!file) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Not found\n");
    if (path == options.start_page) file->content = with_bridge(std::move(file->content));
    return reply(req, http::status::ok, file->content_type, std::move(file->content));
  }
};

namespace {

using Core = WebShell::Core;

// Hands the reply to the waiting request; later answers are ignored. A call
// dropped without an answer still gets one, so no page waits forever.
struct Responder {
  std::weak_ptr<Core> core;
  std::shared_ptr<PendingReply> reply;
  std::string command;

  Responder(std::weak_ptr<Core> c, std::shared_ptr<PendingReply> r, std::string name)
      : core(std::move(c)), reply(std::move(r)), command(std::move(name)) {}
  Responder(const Responder&) = delete;
  ~Responder() { deliver(false, json_text(fmt::format("Command {} ended without an answer", command))); }

  void deliver(bool ok, std::string json) {
    {
      std::lock_guard lock(reply->mutex);
      if (reply->answered) return;
      reply->answered = true;
      reply->ok = ok;
      reply->json = std::move(json);
    }
    if (auto c = core.lock())
      asio::post(c->io, [r = reply] {
        std::lock_guard lock(r->mutex);
        if (r->waiter) r->waiter->cancel();
      });
  }
};

auto redirect(error_code& ec) { return asio::redirect_error(use_task, ec); }

Response bad_call(Core* core, const Request& req, const std::string& text) {
  return core->reply(req, http::status::bad_request, "text/plain; charset=utf-8", std::string(text) + "\n");
}

Task<Response> run_command(Core* core, std::weak_ptr<Core> weak, const Request& req) {
  if (req.method() != http::verb::post)
    co_return core->reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  // The name is the rest of the path; the body is the arguments' JSON object,
  // which the command hook reads.
  auto name = percent_decoded(path_of(req.target()).substr(k_invoke_path.size()));
  if (!name || name->empty())
    co_return bad_call(core, req, fmt::format("A command call names its command after {}.", k_invoke_path));
  std::string args = req.body().empty() ? std::string("{}") : req.body();

  auto pending = std::make_shared<PendingReply>();
  auto responder = std::make_shared<Responder>(std::move(weak), pending, *name);
  CommandCall call{*name, std::move(args),
                   [responder](bool ok, std::string json) { responder->deliver(ok, std::move(json)); }};
  Shell* shell = &core->shell;
  auto log = core->options.log;
  // Commands start one at a time on the shell's thread; the reply may come
  // later from any thread.
  shell->post([shell, log, call = std::move(call), responder]() mutable {
    bool handled = false;
    try {
      handled = shell->on_command && shell->on_command(call);
    } catch (const std::exception& e) {
      if (log) log("err", fmt::format("The command {} failed: {}", call.name, e.what()));
      responder->deliver(false, json_text(e.what()));
    }
    if (!handled) responder->deliver(false, json_text(fmt::format("Command {} not found", call.name)));
  });
  responder.reset();

  Timer timer(core->io.get_executor(), Timer::time_point::max());
  {
    std::lock_guard lock(pending->mutex);
    pending->waiter = &timer;
  }
  AtExit forget{[&] {
    std::lock_guard lock(pending->mutex);
    pending->waiter = nullptr;
  }};
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->answered) break;
    }
    error_code ec;
    co_await timer.async_wait(redirect(ec));
  }
  std::string out;
  {
    std::lock_guard lock(pending->mutex);
    const std::string json = pending->json.empty() ? std::string("null") : pending->json;
    out = pending->ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
  }
  co_return core->reply(req, http::status::ok, "application/json", std::move(out));
}

// One connection: the socket, a buffer of what was read, and a watchdog that
// cancels the socket's operation when its deadline passes.
struct Connection {
  Socket socket;
  SocketWatchdog<Socket, Timer> watchdog;
  beast::flat_buffer buffer;
  std::string who;

  explicit Connection(Socket s) : socket(std::move(s)), watchdog(socket) {}

  void arm(std::chrono::milliseconds deadline) { watchdog.arm(deadline); }
  void disarm() { watchdog.disarm(); }

  // Feeds the parser until the header (or the whole message) is in.
  Task<error_code> read(http::request_parser<http::string_body>& parser, bool whole,
                        std::chrono::milliseconds deadline) {
    error_code ec;
    arm(deadline);
    for (;;) {
      while (buffer.size() > 0 && !(whole ? parser.is_done() : parser.is_header_done())) {
        const size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0)) {
          ec = {};
          break;
        }
        if (ec) break;
      }
      if (ec || (whole ? parser.is_done() : parser.is_header_done())) break;
      const size_t n = co_await socket.async_read_some(buffer.prepare(16 * 1024), redirect(ec));
      if (ec) break;
      buffer.commit(n);
    }
    disarm();
    co_return ec;
  }

  // After a reply that ends the connection: reads and drops what the client
  // still sends (a refused request's body), so closing does not reset the
  // connection before the client has read the reply.
  Task<void> close_gently(std::chrono::milliseconds deadline) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    arm(deadline);
    while (!ec) {
      buffer.consume(buffer.size());
      buffer.commit(co_await socket.async_read_some(buffer.prepare(16 * 1024), redirect(ec)));
    }
    disarm();
  }

  Task<error_code> write(const std::string& text, std::chrono::milliseconds deadline) {
    error_code ec;
    arm(deadline);
    co_await asio::async_write(socket, asio::buffer(text), redirect(ec));
    disarm();
    co_return ec;
  }
};

std::string response_text(const Response& res) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), std::string_view(res.reason()));
  for (const auto& field : res) {
    text += std::string_view(field.name_string());
    text += ": ";
    text += std::string_view(field.value());
    text += "\r\n";
  }
  text += "\r\n";
  text += res.body();
  return text;
}

Task<void> serve_events(Core* core, Connection& conn) {
  EventStream events;
  Timer timer(core->io.get_executor());
  events.wake = &timer;
  core->streams.push_back(&events);
  const auto self = std::prev(core->streams.end());
  AtExit unregister{[&] { core->streams.erase(self); }};

  // Registered before the page sees the stream open, so listen() resolving
  // means no later event is missed.
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: {}\r\nConnection: close\r\n\r\n: open\n\n",
      core->options.content_security_policy);
  for (;;) {
    if (co_await conn.write(out, core->options.timings.write_deadline)) co_return;
    out.clear();
    while (out.empty()) {
      if (events.overflowed) {
        core->log("warn", "The window fell too far behind on events; its event stream was closed.");
        co_return;
      }
      if (!events.frames.empty()) {
        for (auto& f : events.frames) out += f;
        events.frames.clear();
        events.queued = 0;
        break;
      }
      error_code ec;
      timer.expires_after(core->options.timings.event_ping);
      co_await timer.async_wait(redirect(ec));
      if (!ec && events.frames.empty()) out = ": ping\n\n";
    }
  }
}

Response too_large(Core* core, const Request& req) {
  auto res = core->reply(req, http::status::payload_too_large, "text/plain; charset=utf-8", "The request is too large.\n");
  res.keep_alive(false);
  return res;
}

Task<void> serve_connection(Core* core, std::weak_ptr<Core> weak, Socket socket) {
  ++core->connections;
  AtExit count{[core] { --core->connections; }};
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  Connection conn(std::move(socket));
  conn.who = ec ? std::string("an unknown address") : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  const auto& timings = core->options.timings;

  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(k_header_limit);
    // The header's Content-Length is checked against the largest body any
    // request may have; requests other than command calls get less below.
    parser.body_limit(k_command_body_limit);
    ec = co_await conn.read(parser, false, first ? timings.read_deadline : timings.idle_deadline);
    std::optional<Response> res;
    if (ec == http::error::body_limit) res = too_large(core, Request{});
    else if (ec) co_return;

    if (!res) res = core->screen(parser.get(), conn.who);
    if (!res) {
      const std::string_view path = path_of(parser.get().target());
      if (path == k_events_path) {
        if (parser.get().method() != http::verb::get || !parser.is_done()) co_return;
        co_await serve_events(core, conn);
        co_return;
      }
      const bool command = path.starts_with(k_invoke_path);
      if (!command) {
        // The parser checks a declared length only with the header.
        parser.body_limit(k_page_body_limit);
        if (parser.content_length().value_or(0) > k_page_body_limit) res = too_large(core, parser.get());
      }
      if (!res && !parser.is_done()) {
        ec = co_await conn.read(parser, true, timings.read_deadline);
        if (ec == http::error::body_limit)
          res = too_large(core, parser.get());
        else if (ec)
          co_return;
      }
      if (!res && command) res = co_await run_command(core, weak, parser.get());
      if (!res) res = core->serve_file(parser.get());
    }

    if (co_await conn.write(response_text(*res), timings.write_deadline)) co_return;
    if (!res->keep_alive()) break;
  }
  co_await conn.close_gently(timings.linger);
}

void log_escape(Core* core, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    core->log("err", fmt::format("The window's {} failed: {}", what, ex.what()));
  } catch (...) {
    core->log("err", fmt::format("The window's {} failed", what));
  }
}

Task<void> accept_loop(Core* core, std::weak_ptr<Core> weak, Acceptor acceptor) {
  for (;;) {
    error_code ec;
    Socket socket = co_await acceptor.async_accept(redirect(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      Timer pause(acceptor.get_executor(), k_accept_retry);
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    if (core->connections >= k_max_connections) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(core, weak, std::move(socket)),
                   [core](std::exception_ptr e) { log_escape(core, "connection", e); });
  }
}

}  // namespace

bool desktop_session_exists() {
  auto set = [](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::start(Shell& shell, WebShellOptions options) {
  options.content_security_policy = without_line_breaks(std::move(options.content_security_policy));
  auto core = std::make_shared<Core>(shell, std::move(options));
  auto secret = random_hex(k_secret_bytes);
  if (!secret) return std::unexpected("The window couldn't start: no random numbers are available.");
  core->secret = *secret;

  Acceptor acceptor(core->io.get_executor());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("The window couldn't listen on 127.0.0.1: {}.", ec.message()));
  core->port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(fmt::format("The window couldn't listen on 127.0.0.1: {}.", ec.message()));
  core->host = fmt::format("127.0.0.1:{}", core->port);
  core->origin = "http://" + core->host;
  // Cookies are not kept apart by port, so the name carries it.
  core->cookie_name = fmt::format("tovan_shell_{}", core->port);

  std::weak_ptr<Core> weak = core;
  asio::co_spawn(core->io, accept_loop(core.get(), weak, std::move(acceptor)),
                 [c = core.get()](std::exception_ptr e) { log_escape(c, "listener", e); });
  core->sink_id = shell.add_event_sink([weak](const std::string& name, const std::string& payload) {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->io, [raw = c.get(), frame = event_frame(name, payload)] { raw->push_event(frame); });
  });
  core->thread = std::thread([c = core.get()] {
    pthread_setname_np(pthread_self(), "window-server");
    c->run();
  });
  return std::unique_ptr<WebShell>(new WebShell(std::move(core)));
}

WebShell::WebShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

WebShell::~WebShell() {
  core_->shell.remove_event_sink(core_->sink_id);
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
}

int WebShell::port() const { return core_->port; }

std::string WebShell::fresh_address() {
  auto token = core_->new_token();
  if (token.empty()) return {};
  return fmt::format("http://127.0.0.1:{}/?token={}", core_->port, token);
}

namespace {

// A private page that sends the browser on to the address, so the token is
// never an argument that other users could read in the process list.
std::expected<fs::path, std::string> write_opener_page(const fs::path& dir, const std::string& address) {
  const fs::path target = dir / k_opener_page;
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", k_opener_page, ::getpid());
  const std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Tovan Desktop</title>\n<a href=\"{0}\">Open Tovan Desktop</a>\n",
      address);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  const std::string err = ok ? std::string() : std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return target;
  const std::string why = ok ? std::strerror(errno) : err;
  ::unlink(temp.c_str());
  return std::unexpected(why);
}

}  // namespace

void WebShell::show_window() {
  const std::string address = fresh_address();
  if (address.empty()) return;
  if (core_->options.address_out) {
    std::fprintf(core_->options.address_out, "%s\n", address.c_str());
    std::fflush(core_->options.address_out);
  }
  if (!desktop_session_exists()) return;
  if (core_->options.private_dir.empty()) {
    core_->log("warn", "The window wasn't opened: there is no private folder for its address.");
    return;
  }
  fs::path page;
  {
    std::lock_guard lock(core_->opener_mutex);
    auto written = write_opener_page(core_->options.private_dir, address);
    if (!written) {
      core_->log("err", fmt::format("The window wasn't opened: {}", written.error()));
      return;
    }
    page = *written;
  }
  auto child = spawn_process({"xdg-open", page.string()});
  if (!child) {
    core_->log("err", fmt::format("The window wasn't opened: xdg-open: {}", child.error()));
    return;
  }
  // xdg-open may stay until the browser it started ends.
  std::thread([pid = child->pid] { wait_process(pid); }).detach();
}

}  // namespace tovan::platform
