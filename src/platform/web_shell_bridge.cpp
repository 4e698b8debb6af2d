// The command bridge of the window's page server: the script that gives the
// page TOVAN_SHELL.invoke and TOVAN_SHELL.listen, and the command calls it
// makes, which run on the shell's thread.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/url_text.h"
#include "platform/web_shell_internal.h"

namespace tovan::platform {

using namespace webshell;

namespace {

// The page's side of the shell: TOVAN_SHELL.invoke and TOVAN_SHELL.listen.
constexpr std::string_view k_bridge_script = R"JS((() => {
  "use strict";
  if (window.TOVAN_SHELL) return;

  // The session lives in this tab's sessionStorage: a reload keeps it, another
  // tab or another port's page never sees it.
  const KEY = "tovan_shell_session";
  const HEADER = "X-Tovan-Session";
  const LOST = "The window lost its connection to Tovan Desktop.";
  let session = null;
  try { session = sessionStorage.getItem(KEY); } catch (_) { session = null; }

  async function exchange(token) {
    try {
      const res = await fetch("/__shell/session", {
        method: "POST",
        credentials: "omit",
        cache: "no-store",
        headers: { "Content-Type": "text/plain" },
        body: token,
      });
      if (!res.ok) return;
      const reply = await res.json();
      if (!reply || typeof reply.secret !== "string") return;
      session = reply.secret;
      try { sessionStorage.setItem(KEY, session); } catch (_) { /* kept for this page only */ }
    } catch (_) {
      // The calls go without a session and get the refusal to show.
    }
  }

  // The one-time token leaves the address bar once spent, so that a reload
  // or a copied address does not carry it.
  let exchanging = null;
  {
    const here = new URL(location.href);
    const token = here.searchParams.get("token");
    if (token !== null) {
      here.searchParams.delete("token");
      const rest = here.pathname + here.search + here.hash;
      exchanging = (token ? exchange(token) : Promise.resolve()).finally(() => {
        history.replaceState(history.state, "", rest);
      });
    }
  }

  async function headers(more) {
    if (exchanging) await exchanging;
    const h = { ...more };
    if (session) h[HEADER] = session;
    return h;
  }

  async function invoke(cmd, args) {
    let res;
    try {
      res = await fetch("/__shell/invoke/" + encodeURIComponent(String(cmd)), {
        method: "POST",
        credentials: "omit",
        cache: "no-store",
        headers: await headers({ "Content-Type": "application/json" }),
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
  let ready = null;            // settles once the event stream is open

  function deliver(type, data) {
    let payload = null;
    try { payload = JSON.parse(data); } catch (_) { payload = null; }
    for (const handler of [...(handlers.get(type) || [])]) {
      try { handler({ event: type, payload }); } catch (err) { console.error(err); }
    }
  }

  // Server-sent events read from a streamed body, as EventSource reads them
  // (EventSource cannot send the session header). Returns when the body ends.
  async function read(body, state) {
    const reader = body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    let type = "";
    let data = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      for (;;) {
        const end = buffer.search(/\r\n|\r|\n/);
        if (end < 0 || (buffer[end] === "\r" && end === buffer.length - 1)) break;
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + (buffer.startsWith("\r\n", end) ? 2 : 1));
        if (line === "") {
          if (data.length) deliver(type || "message", data.join("\n"));
          type = "";
          data = [];
          continue;
        }
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let text = colon < 0 ? "" : line.slice(colon + 1);
        if (text.startsWith(" ")) text = text.slice(1);
        if (field === "event") type = text;
        else if (field === "data") data.push(text);
        else if (field === "retry" && /^\d+$/.test(text)) state.retry = Number(text);
      }
    }
  }

  async function stream(resolve, reject) {
    const state = { retry: 3000 };
    let opened = false;
    for (;;) {
      let res = null;
      try {
        res = await fetch("/__shell/events", {
          credentials: "omit",
          cache: "no-store",
          headers: await headers({ Accept: "text/event-stream" }),
        });
      } catch (_) {
        res = null;  // a network failure: try again, as EventSource does
      }
      if (res) {
        const type = res.headers.get("Content-Type") || "";
        if (!res.ok || !type.startsWith("text/event-stream")) {
          // EventSource gives up for good on such a reply.
          ready = null;
          if (!opened) reject(LOST);
          return;
        }
        opened = true;
        resolve();
        try { await read(res.body, state); } catch (_) { /* ended: reconnect */ }
      }
      await new Promise((r) => setTimeout(r, state.retry));
    }
  }

  function connect() {
    if (!ready) ready = new Promise((resolve, reject) => { stream(resolve, reject); });
    return ready;
  }

  async function listen(event, handler) {
    const name = String(event);
    let set = handlers.get(name);
    if (!set) {
      set = new Set();
      handlers.set(name, set);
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

// The answer of one command call; filled from any thread, awaited on the
// serving thread.
struct PendingReply {
  std::mutex mutex;
  bool answered = false;
  bool ok = false;
  std::string json;
  Timer* waiter = nullptr;  // serving thread only
};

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

Response bad_call(Core* core, const Request& req, const std::string& text) {
  return core->reply(req, http::status::bad_request, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

namespace webshell {

std::string_view bridge_script() { return k_bridge_script; }

std::string with_bridge(std::string html) {
  static constexpr std::string_view tag = "<script src=\"/__shell/bridge.js\"></script>";
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  auto at = lower.find("</head>");
  html.insert(at == std::string::npos ? 0 : at, tag);
  return html;
}

}  // namespace webshell

webshell::Task<WebShell::Core::Response> WebShell::Core::run_command(std::weak_ptr<Core> weak, const Request& req) {
  if (req.method() != http::verb::post)
    co_return this->reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  // The name is the rest of the path; the body is the arguments' JSON object,
  // which the command hook reads.
  auto name = percent_decode(path_of(req.target()).substr(k_invoke_path.size()));
  if (!name || name->empty())
    co_return bad_call(this, req, fmt::format("A command call names its command after {}.", k_invoke_path));
  std::string args = req.body().empty() ? std::string("{}") : req.body();

  auto pending = std::make_shared<PendingReply>();
  auto responder = std::make_shared<Responder>(std::move(weak), pending, *name);
  CommandCall call{*name, std::move(args),
                   [responder](bool ok, std::string json) { responder->deliver(ok, std::move(json)); }};
  Shell* shell = &this->shell;
  auto log = this->options.log;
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

  Timer timer(this->io.get_executor(), Timer::time_point::max());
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
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>(), ec));
  }
  std::string out;
  {
    std::lock_guard lock(pending->mutex);
    const std::string json = pending->json.empty() ? std::string("null") : pending->json;
    out = pending->ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
  }
  co_return this->reply(req, http::status::ok, "application/json", std::move(out));
}

}  // namespace tovan::platform
