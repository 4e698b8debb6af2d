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
