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

  // This script runs first in the head and waits for what it asks here (the
  // session, then the storage), so the page's own scripts read the stored look
  // and section before anything is drawn.
  function ask(method, where, body, headers) {
    const xhr = new XMLHttpRequest();
    xhr.open(method, where, false);
    for (const [name, value] of Object.entries(headers || {})) xhr.setRequestHeader(name, value);
    xhr.send(body === undefined ? null : body);
    return xhr;
  }

  // The one-time token leaves the address bar once spent, so that a reload
  // or a copied address does not carry it.
  {
    const here = new URL(location.href);
    const token = here.searchParams.get("token");
    if (token !== null) {
      here.searchParams.delete("token");
      if (token) {
        try {
          const xhr = ask("POST", "/__shell/session", token, { "Content-Type": "text/plain" });
          const reply = xhr.status === 200 ? JSON.parse(xhr.responseText) : null;
          if (reply && typeof reply.secret === "string") {
            session = reply.secret;
            try { sessionStorage.setItem(KEY, session); } catch (_) { /* kept for this page only */ }
          }
        } catch (_) {
          // The calls go without a session and get the refusal to show.
        }
      }
      history.replaceState(history.state, "", here.pathname + here.search + here.hash);
    }
  }

  async function headers(more) {
    const h = { ...more };
    if (session) h[HEADER] = session;
    return h;
  }

  // ---- storage: the shell's file, since this origin's port changes each run ----

  const VALUE_LIMIT = 1024 * 1024;
  const TOTAL_LIMIT = 8 * 1024 * 1024;
  const BATCH_CHARS = 4 * 1024 * 1024;
  const encoder = new TextEncoder();
  const bytes = (text) => encoder.encode(text).length;
  const wellFormed = (v) => { const s = String(v); return typeof s.toWellFormed === "function" ? s.toWellFormed() : s; };
  const stored = new Map();
  let storedBytes = 0;
  if (session) {
    try {
      const xhr = ask("GET", "/__shell/storage", undefined, { [HEADER]: session });
      if (xhr.status === 200) {
        for (const [key, value] of Object.entries(JSON.parse(xhr.responseText))) {
          if (typeof value !== "string") continue;
          stored.set(key, value);
          storedBytes += bytes(key) + bytes(value);
        }
      }
    } catch (_) {
      // The page starts from the defaults.
    }
  }

  // Writes go in the order they were made, one request at a time.
  const unsent = [];
  let sending = false;
  async function sendWrites() {
    let failures = 0;
    while (unsent.length) {
      const batch = [];
      let chars = 0;
      while (unsent.length && (batch.length === 0 || chars < BATCH_CHARS)) {
        const text = JSON.stringify(unsent.shift());
        batch.push(text);
        chars += text.length;
      }
      let sent = false;
      try {
        const body = "[" + batch.join(",") + "]";
        // A small write outlives a reload or a closed page under way.
        const res = await fetch("/__shell/storage", {
          method: "POST",
          credentials: "omit",
          cache: "no-store",
          keepalive: body.length <= 60000,
          headers: await headers({ "Content-Type": "application/json" }),
          body,
        });
        // Read to its end, so the request is over before the next one starts.
        await res.text();
        sent = true;  // a refusal would not change by asking again
      } catch (_) {
        sent = false;
      }
      if (!sent && ++failures <= 3) {
        unsent.unshift(...batch.map((text) => JSON.parse(text)));
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    sending = false;
  }
  function queueWrite(key, value) {
    if (!session) return;  // a page without the session keeps its storage for itself
    unsent.push([key, value]);
    if (sending) return;
    sending = true;
    queueMicrotask(sendWrites);
  }
  // A page going away sends what is left while it is small enough to go along.
  addEventListener("pagehide", () => {
    if (!unsent.length || !session) return;
    const body = JSON.stringify(unsent.splice(0));
    if (body.length > 60000) return;
    try {
      fetch("/__shell/storage", {
        method: "POST", credentials: "omit", cache: "no-store", keepalive: true,
        headers: { "Content-Type": "application/json", [HEADER]: session }, body,
      }).catch(() => {});
    } catch (_) { /* nothing more to do */ }
  });

  function removeItem(key) {
    key = wellFormed(key);
    if (!stored.has(key)) return;
    storedBytes -= bytes(key) + bytes(stored.get(key));
    stored.delete(key);
    queueWrite(key, null);
  }
  const storage = Object.freeze({
    get length() { return stored.size; },
    key(index) { const keys = [...stored.keys()]; return index >= 0 && index < keys.length ? keys[index] : null; },
    getItem(key) { key = wellFormed(key); return stored.has(key) ? stored.get(key) : null; },
    setItem(key, value) {
      key = wellFormed(key);
      value = wellFormed(value);
      const keyBytes = bytes(key);
      const valueBytes = bytes(value);
      const old = stored.has(key) ? keyBytes + bytes(stored.get(key)) : 0;
      if (keyBytes > VALUE_LIMIT || valueBytes > VALUE_LIMIT || storedBytes - old + keyBytes + valueBytes > TOTAL_LIMIT)
        throw new DOMException("The window's storage is full.", "QuotaExceededError");
      if (stored.get(key) === value) return;
      stored.set(key, value);
      storedBytes += keyBytes + valueBytes - old;
      queueWrite(key, value);
    },
    removeItem,
    clear() { for (const key of [...stored.keys()]) removeItem(key); },
  });

  // ---- commands and events ----

  // One request to the program: its JSON reply object, or a throw of what
  // went wrong.
  async function post(where, body) {
    let res;
    try {
      res = await fetch(where, {
        method: "POST",
        credentials: "omit",
        cache: "no-store",
        headers: await headers({ "Content-Type": "application/json" }),
        body,
      });
    } catch (_) {
      // The program has stopped or cannot be reached: say so in its words.
      throw LOST;
    }
    let text = "";
    try { text = await res.text(); } catch (_) { throw LOST; }
    let reply = null;
    try { reply = JSON.parse(text); } catch (_) { reply = null; }
    if (!res.ok || reply === null || typeof reply !== "object") throw text.trim() || `HTTP ${res.status}`;
    return reply;
  }
  function outcome(reply) {
    if (reply.ok === true) return reply.value;
    throw reply.error;
  }
  const pending = (reply) => typeof reply.later === "string";

  // The browser opens only a few connections to the program. While the event
  // stream is open, a call the program does not answer at once gives its
  // connection back, and its answer is taken when the stream says it came:
  // calls waiting on a slow computer never hold up the others.
  const REPLY_EVENT = "shell-reply";
  const waiting = new Map();  // the call's id -> { resolve, reject, taking, again }
  function callId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  async function take(id) {
    const waiter = waiting.get(id);
    if (!waiter) return;
    if (waiter.taking) { waiter.again = true; return; }
    waiter.taking = true;
    for (;;) {
      waiter.again = false;
      let reply;
      try {
        reply = await post("/__shell/reply/" + encodeURIComponent(id), undefined);
      } catch (e) {
        waiting.delete(id);
        waiter.reject(e);
        return;
      }
      if (!pending(reply)) {
        waiting.delete(id);
        try { waiter.resolve(outcome(reply)); } catch (e) { waiter.reject(e); }
        return;
      }
      if (!waiter.again) { waiter.taking = false; return; }
    }
  }
  // After the stream opened again or closed, an answer told meanwhile is
  // not missed, and with the program gone the calls fail.
  function takeAll() { for (const id of [...waiting.keys()]) take(id); }

  async function invoke(cmd, args) {
    const where = "/__shell/invoke/" + encodeURIComponent(String(cmd));
    const body = JSON.stringify(args === undefined || args === null ? {} : args);
    if (connection !== "open") return outcome(await post(where, body));
    const id = callId();
    const answered = new Promise((resolve, reject) => { waiting.set(id, { resolve, reject, taking: false, again: false }); });
    let reply;
    try {
      reply = await post(where + "?later=" + id, body);
    } catch (e) {
      waiting.delete(id);
      throw e;
    }
    if (!pending(reply)) {
      waiting.delete(id);
      return outcome(reply);
    }
    return answered;
  }

  const handlers = new Map();  // event name -> Set of handlers
  let ready = null;            // settles once the event stream is open

  function dispatch(type, payload) {
    for (const handler of [...(handlers.get(type) || [])]) {
      try { handler({ event: type, payload }); } catch (err) { console.error(err); }
    }
  }
  function deliver(type, data) {
    let payload = null;
    try { payload = JSON.parse(data); } catch (_) { payload = null; }
    if (type === REPLY_EVENT) {
      if (payload && typeof payload.id === "string") take(payload.id);
      return;
    }
    dispatch(type, payload);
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

  // The page hears how its event stream stands: "open", "closed" (the
  // program went away; tried again) or "refused" (this page's address is no
  // longer valid; never tried again).
  const CONNECTION_EVENT = "shell-connection";
  let connection = "";
  function tell(next) {
    if (next === connection) return;
    connection = next;
    dispatch(CONNECTION_EVENT, { state: next });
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
          tell("refused");
          if (!opened) reject(LOST);
          return;
        }
        opened = true;
        tell("open");
        resolve();
        takeAll();
        try { await read(res.body, state); } catch (_) { /* ended: reconnect */ }
      }
      tell("closed");
      takeAll();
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

  // ---- file drops: each file kept by the shell, the paths told to this page only ----

  const DROP_EVENT = "file-drop";
  const DROP_FILES = 32;
  const DROP_FILE_BYTES = 64 * 1024 * 1024;
  const DROP_BYTES = 256 * 1024 * 1024;
  const carriesFiles = (e) => !!(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files"));

  // What a drop leaves out reaches the page as refused: [{name, message}].
  async function keepDrop(files, position) {
    const refused = [];
    const refuse = (file, message) => refused.push({ name: String((file && file.name) || ""), message });
    let drop = null;
    try {
      const res = await fetch("/__shell/drop", {
        method: "POST", credentials: "omit", cache: "no-store", headers: await headers({}),
      });
      if (!res.ok) {
        const message = (await res.text()).trim() || `HTTP ${res.status}`;
        for (const file of files) refuse(file, message);
        dispatch(DROP_EVENT, { paths: [], refused, position });
        return;
      }
      drop = (await res.json()).drop;
    } catch (_) {
      for (const file of files) refuse(file, LOST);
      dispatch(DROP_EVENT, { paths: [], refused, position });
      return;
    }
    const paths = [];
    let total = 0;
    for (const file of files) {
      if (paths.length >= DROP_FILES) { refuse(file, "A drop can hold at most 32 files."); continue; }
      if (file.size > DROP_FILE_BYTES) { refuse(file, "A dropped file can be at most 64 MiB."); continue; }
      if (total + file.size > DROP_BYTES) { refuse(file, "A drop can hold at most 256 MiB in all."); continue; }
      let name = "";
      try { name = encodeURIComponent(wellFormed(file.name)); } catch (_) { name = ""; }
      try {
        const res = await fetch(`/__shell/drop/${drop}?name=${name}`, {
          method: "POST", credentials: "omit", cache: "no-store",
          headers: await headers({ "Content-Type": "application/octet-stream" }), body: file,
        });
        if (!res.ok) { refuse(file, (await res.text()).trim() || `HTTP ${res.status}`); continue; }
        paths.push((await res.json()).path);
        total += file.size;
      } catch (_) {
        // A file that cannot be read (a folder after all) is left out.
        refuse(file, "That file could not be read.");
      }
    }
    if (paths.length || refused.length) dispatch(DROP_EVENT, { paths, refused, position });
  }

  // The browser would otherwise open a dropped file in place of the page.
  addEventListener("dragover", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  }, true);
  addEventListener("drop", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.stopPropagation();
    const ratio = window.devicePixelRatio || 1;
    const position = { x: Math.round(e.clientX * ratio), y: Math.round(e.clientY * ratio) };
    // The items are readable only while the event runs.
    const files = [];
    const items = e.dataTransfer.items;
    if (items && items.length) {
      for (const item of items) {
        if (item.kind !== "file") continue;
        const entry = typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null;
        if (entry && entry.isDirectory) continue;
        const file = item.getAsFile();
        if (file) files.push(file);
      }
    } else {
      for (const file of e.dataTransfer.files || []) files.push(file);
    }
    if (files.length) keepDrop(files, position);
  }, true);

  Object.defineProperty(window, "TOVAN_STORAGE", { value: storage, enumerable: true });
  // The tray menu's Quit, for a system without a tray: resolves once the
  // program has taken it.
  async function quit() { await post("/__shell/quit", "{}"); }

  Object.defineProperty(window, "TOVAN_SHELL", { value: Object.freeze({ invoke, listen, quit }), enumerable: true });
})();
)JS";

// The text as a JSON string literal.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the test for control
    // bytes below; as unsigned it is left alone.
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

// Answers taken by no page this long after they came are dropped: the page
// that asked has gone.
constexpr std::chrono::seconds k_untaken_reply_life{60};

// Limits what a page may use as a key of later_replies. The allowed characters need no escaping in
// a path, which lets take_reply compare the id undecoded. The bridge script sends 32 hex digits,
// two for each of 16 random bytes.
bool good_call_id(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           // std::isalnum is undefined for negative values other than EOF, hence the cast.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// The call's own id, when it asked to give its connection back; "" when not.
std::string later_id_of(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return {};
  // The first "later" decides. One with an empty value comes back as "?", which good_call_id
  // refuses for its length, so "?later=" gets a bad-request reply instead of passing for a call
  // that never asked.
  for (auto& [key, value] : form_pairs(target.substr(query + 1)))
    if (key == "later") return value.empty() ? std::string("?") : value;
  return {};
}

// Wraps the answer in the object that the script's outcome() takes apart: the value is returned,
// the error thrown. The command's json goes in as it stands, so it must already be valid JSON; an
// empty one becomes null, as in {"ok":true,"value":null}. The lock is taken here, so callers let
// go of theirs first.
std::string reply_body(PendingReply& pending) {
  std::lock_guard lock(pending.mutex);
  const std::string json = pending.json.empty() ? std::string("null") : pending.json;
  return pending.ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
}

// Hands the reply to the waiting request; later answers are ignored. A call
// dropped without an answer still gets one, so no page waits forever.
struct Responder {
  // Weak, because a command may keep its reply function longer than the web shell lives; a late
  // answer is then recorded but wakes nobody.
  std::weak_ptr<Core> core;
  // Shared with run_command and later_replies, so the state lasts as long as whichever side needs
  // it longest.
  std::shared_ptr<PendingReply> reply;
  std::string command;

  Responder(std::weak_ptr<Core> c, std::shared_ptr<PendingReply> r, std::string name)
      : core(std::move(c)), reply(std::move(r)), command(std::move(name)) {}
  // The destructor answers the call, so a copy going away would end the call while another copy
  // could still answer. Holders share one object through a shared_ptr instead.
  Responder(const Responder&) = delete;
  // Runs when the last holder lets go: the posted task, the hook's reply function or run_command.
  // After a real answer this finds answered already set and changes nothing.
  ~Responder() { deliver(false, json_text(fmt::format("Command {} ended without an answer", command))); }

  // May be called from any thread. It stores the answer under the lock and leaves the waking to
  // the server's thread, since the waiting timer belongs to that thread and must not be touched
  // from another.
  void deliver(bool ok, std::string json) {
    {
      std::lock_guard lock(reply->mutex);
      if (reply->answered) return;
      // All fields change under one lock, so whoever sees answered also sees the matching ok, json
      // and time.
      reply->answered = true;
      reply->answered_at = std::chrono::steady_clock::now();
      reply->ok = ok;
      reply->json = std::move(json);
    }
    // The posted handler captures the Core weakly too: it sits in that Core's own queue and must
    // not keep it alive.
    if (auto c = core.lock())
      asio::post(c->io, [r = reply, weak = core] {
        std::string later;
        {
          std::lock_guard lock(r->mutex);
          // Cancelling ends the timer wait early, and the loop in run_command then finds the
          // answer. The pointer is null when no request is waiting: before the timer was
          // registered or after the request left.
          if (r->waiter) r->waiter->cancel();
          // Empty while the call still has its connection, so just one of the two ways carries the
          // answer: the waiting request, or the event with a fetch after it. It is copied out so
          // that the event is pushed without holding the lock.
          later = r->later;
        }
        // A call that gave its connection back: its page comes for the answer.
        if (auto c = weak.lock(); c && !later.empty())
          c->push_event(event_frame(std::string(k_reply_event), "{\"id\":" + json_text(later) + "}"));
      });
  }
};

// The text reaches the user of the page: the script's post() throws the trimmed body of any reply
// that is not a success, and invoke rejects with it.
Response bad_call(Core* core, const Request& req, const std::string& text) {
  return core->reply(req, http::status::bad_request, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

namespace webshell {

std::string_view bridge_script() { return k_bridge_script; }

std::string with_bridge(std::string html) {
  // With neither async nor defer, the browser runs the script before it parses on, which is what
  // puts it ahead of the page's own scripts.
  static constexpr std::string_view tag = "<script src=\"/__shell/bridge.js\"></script>";
  // Tags may be in any letter case, so the search runs on a lower-case copy. It is changed byte
  // for byte and keeps its length, so a position found in it fits the original html.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // First in the head, so that the storage is there before any of the page's
  // own scripts run; "<header" is not the head.
  size_t at = 0;
  for (size_t from = 0; (from = lower.find("<head", from)) != std::string::npos; from += 5) {
    // A text that ends right after "<head" gives '\0' here, which counts as no match.
    const char next = from + 5 < lower.size() ? lower[from + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') continue;
    // The tag goes after the whole opening tag, attributes included. In <html><head lang="en"> the
    // search finds "<head" at 6 and '>' at 21, so the script is inserted at 22. Without a head, or
    // with one that is never closed, it goes to the very start.
    const auto close = lower.find('>', from);
    if (close != std::string::npos) at = close + 1;
    break;
  }
  html.insert(at, tag);
  return html;
}

}  // namespace webshell

// Runs one page command from request to reply. The checks come first, then the call is posted to
// the shell's thread, and this coroutine sleeps on a timer until the answer comes or the hold runs
// out. It then replies with the answer, or with the call's id for take_reply to serve later. The
// request must stay alive until the coroutine ends, and its path must begin with k_invoke_path,
// since that length is cut off unchecked.
webshell::Task<WebShell::Core::Response> WebShell::Core::run_command(std::weak_ptr<Core> weak, const Request& req) {
  if (req.method() != http::verb::post)
    co_return this->reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  // The name is the rest of the path; the body is the arguments' JSON object,
  // which the command hook reads.
  auto name = percent_decode(path_of(req.target()).substr(k_invoke_path.size()));
  // percent_decode gives nothing for a malformed escape, so "%zz" is refused here just like a
  // missing name. A '+' in the name stays a '+'.
  if (!name || name->empty())
    co_return bad_call(this, req, fmt::format("A command call names its command after {}.", k_invoke_path));
  // A call without a body gets an empty object, so the hook is never handed an empty text. The
  // body is not parsed here.
  std::string args = req.body().empty() ? std::string("{}") : req.body();
  const std::string later = later_id_of(req.target());
  // These checks come before anything is posted, so a call with a refused id never starts its
  // command.
  if (!later.empty()) {
    if (!good_call_id(later))
      co_return bad_call(this, req, "A call's own id is 8 to 64 letters, digits, '-' or '_'.");
    if (later_replies.contains(later)) co_return bad_call(this, req, "That call id is already in use.");
  }

  // The meeting point of the two threads: the shell's side fills it in, this side reads it, and
  // its mutex guards both.
  auto pending = std::make_shared<PendingReply>();
  auto responder = std::make_shared<Responder>(std::move(weak), pending, *name);
  // The reply function holds the responder, so a hook may keep it, return, and answer later. If it
  // drops the function unused, the responder's end answers for it.
  CommandCall call{*name, std::move(args),
                   [responder](bool ok, std::string json) { responder->deliver(ok, std::move(json)); }};
  // The task may still be queued when the web shell has ended, so it takes the shell, which
  // outlives the web shell, and a copy of the log function, but nothing of this Core.
  Shell* shell = &this->shell;
  auto log = this->options.log;
  // Commands start one at a time on the shell's thread; the reply may come
  // later from any thread.
  shell->post([shell, log, call = std::move(call), responder]() mutable {
    // Stays false when no hook is set, when the hook declines the command and when it throws; all
    // three reach the "not found" answer below.
    bool handled = false;
    try {
      handled = shell->on_command && shell->on_command(call);
    } catch (const std::exception& e) {
      if (log) log("err", fmt::format("The command {} failed: {}", call.name, e.what()));
      // Delivered before the "not found" answer that follows, and the first answer stands, so the
      // page gets the exception's text.
      responder->deliver(false, json_text(e.what()));
    }
    if (!handled) responder->deliver(false, json_text(fmt::format("Command {} not found", call.name)));
  });
  // This coroutine must not hold the responder while it waits. Otherwise the destructor could not
  // run when the hook drops the call, and a call without an id, whose timer never runs out, would
  // wait forever.
  responder.reset();

  // A call without an id has no deadline and keeps its connection until the answer. With an id and
  // the default hold of 150 ms, an answer after 40 ms still goes out directly, while one after 900
  // ms is told by the event stream.
  const auto hold_until = later.empty() ? Timer::time_point::max() : Timer::clock_type::now() + options.timings.command_hold;
  // The timer is both the deadline and the bell: deliver's handler cancels it to wake this
  // coroutine early.
  Timer timer(this->io.get_executor(), hold_until);
  {
    std::lock_guard lock(pending->mutex);
    // Set under the lock, because deliver's handler reads the pointer under the same one.
    pending->waiter = &timer;
  }
  // Takes the pointer back on every way out of the coroutine. It is declared after the timer and
  // so destroyed before it, which keeps a late answer from cancelling a timer that is gone.
  AtExit forget{[&] {
    std::lock_guard lock(pending->mutex);
    pending->waiter = nullptr;
  }};
  // The state is checked before each wait, so an answer that came before the timer was registered
  // is found at once. One that comes between the check and the wait is not lost either: its cancel
  // is posted to this same thread and can run only after the coroutine has suspended.
  for (;;) {
    {
      // Held for the check alone and released before the wait; keeping it over the co_await would
      // block deliver, and the answer could never come in.
      std::lock_guard lock(pending->mutex);
      if (pending->answered) break;
      // Past the hold: the connection goes back, the answer comes by the
      // event stream and k_reply_path.
      if (!later.empty() && Timer::clock_type::now() >= hold_until) {
        // Set in the same locked step that found no answer. An answer stored after this finds the
        // id and is told by an event; one stored before it ended the loop above.
        pending->later = later;
        break;
      }
    }
    // A cancelled wait reports an error, which is expected here. The code is not looked at,
    // because the loop judges by the shared state whichever way the wait ended.
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>(), ec));
  }
  bool gave_back = false;
  {
    std::lock_guard lock(pending->mutex);
    // Only the hold branch sets later, so this tells which way the loop ended.
    gave_back = !pending->later.empty();
  }
  if (gave_back) {
    const auto now = std::chrono::steady_clock::now();
    // Old answers are cleared out whenever another call gives its connection back; no timer does
    // it. An answer that came 61 seconds ago goes, one of 59 seconds stays, and a call still
    // running stays however old it is.
    std::erase_if(later_replies, [&](const auto& entry) {
      // The other entries may be getting their answers from another thread right now.
      std::lock_guard lock(entry.second->mutex);
      return entry.second->answered && now - entry.second->answered_at > k_untaken_reply_life;
    });
    // There is no wait between setting later and this line, so the entry is in place before
    // deliver's handler can run on this thread and send the page to fetch it.
    later_replies.emplace(later, pending);
    // The script takes a reply with a text in "later" as not answered yet and leaves the promise
    // open.
    co_return this->reply(req, http::status::ok, "application/json", "{\"later\":" + json_text(later) + "}");
  }
  // A failed command also goes out with status 200, its failure in the "ok" field. Other statuses
  // mean that the request itself was refused.
  co_return this->reply(req, http::status::ok, "application/json", reply_body(*pending));
}

// Hands out the answer of a call that gave its connection back. The page asks when the event names
// the id, and again for every open call when its event stream opens or closes, so being asked too
// early is normal and has its own reply.
WebShell::Core::Response WebShell::Core::take_reply(const Request& req) {
  if (req.method() != http::verb::post)
    return this->reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  const std::string_view id = path_of(req.target()).substr(k_reply_path.size());
  const auto found = later_replies.find(id);
  // Also the result for an answer already taken or dropped for its age. The script rejects the
  // call with this text.
  if (found == later_replies.end())
    return this->reply(req, http::status::not_found, "text/plain; charset=utf-8",
                       "That command's answer is not here; the program may have restarted.\n");
  // A copy of the shared pointer, so the answer outlives the erase below.
  const auto pending = found->second;
  {
    std::lock_guard lock(pending->mutex);
    // The entry stays, and the page goes on waiting for the event.
    if (!pending->answered)
      return this->reply(req, http::status::ok, "application/json", "{\"later\":" + json_text(found->first) + "}");
  }
  // Each answer is handed out once; a second request for the same id gets the not-found reply. The
  // lock above has ended by now, as reply_body takes it again.
  later_replies.erase(found);
  return this->reply(req, http::status::ok, "application/json", reply_body(*pending));
}

WebShell::Core::Response WebShell::Core::quit(const Request& req) {
  if (req.method() != http::verb::post)
    return this->reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  log("info", "The window asked to quit");
  // Quitting takes the route of a click on the tray's item, so there is no separate way of ending
  // the program here.
  shell.user_clicks_tray_item(std::string(k_quit_item));
  // The script's post() throws on a reply that is not a JSON object, so even an empty result is
  // sent as one.
  return this->reply(req, http::status::ok, "application/json", "{}");
}

}  // namespace tovan::platform
