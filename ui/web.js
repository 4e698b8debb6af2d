// The page in an ordinary browser, inside the maker's web app: this file puts
// a bridge of its own in place of the window's. Each command that makes sense
// away from the PC becomes a request to that computer's own API routes (the
// phone's) through the web app's relay path; commands that only make sense on
// the PC itself are refused. Inside the window the shell's bridge is present
// and this file does nothing.
(function (root) {
  "use strict";

  // A message with a value: its template in the page's language, then the
  // values put in ("%s" in turn, or "%1$s", "%2$s" by number).
  function word(template, ...values) {
    const t = typeof root.tovanWord === "function" ? root.tovanWord(template) : template;
    let next = 0;
    return t.replace(/%(\d)\$s|%[sd]/g, (m, n) => String(values[n ? Number(n) - 1 : next++]));
  }

  const NOT_HERE = "That's on Tovan Desktop, not in the browser.";
  const NOT_A_WEB_ADDRESS = "That isn't a web address.";
  // The web app's own pages: where a browser that is not paired yet goes.
  const PAIR_PAGE = "/pair";
  const RELAY_PREFIX = "/bridge/p/";
  const STATE_EVERY_MS = 30000;
  const DEVICE_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";
  const DEVICE_LENGTH = 10;
  const ACTIVE_CHATS = 12;

  // ---- Pure helpers (node's tests load these without a document) ----

  // "Chrome on Linux" and the like, from a user agent.
  function deviceName(userAgent) {
    const ua = String(userAgent || "");
    let name = "A browser";
    if (/Edg[A-Za-z]*\//.test(ua)) name = "Edge";
    else if (ua.includes("Chrome/")) name = "Chrome";
    else if (ua.includes("Firefox/")) name = "Firefox";
    else if (ua.includes("Safari/")) name = "Safari";
    let system = "";
    if (ua.includes("Windows")) system = "Windows";
    else if (ua.includes("Mac OS X")) system = "Mac";
    else if (ua.includes("Android")) system = "Android";
    else if (ua.includes("Linux")) system = "Linux";
    return system ? name + " on " + system : name;
  }

  // "web-" and ten base-36 characters. `randomBytes(n)` fills n bytes from
  // the system's generator; bytes past the last whole multiple of 36 are
  // drawn again so every character is as likely as any other.
  function newDeviceId(randomBytes) {
    const limit = 256 - (256 % DEVICE_CHARS.length);
    let out = "";
    while (out.length < DEVICE_LENGTH) {
      for (const b of randomBytes(DEVICE_LENGTH * 2)) {
        if (b >= limit) continue;
        out += DEVICE_CHARS[b % DEVICE_CHARS.length];
        if (out.length === DEVICE_LENGTH) break;
      }
    }
    return "web-" + out;
  }

  function readItem(store, key) {
    try {
      const v = store ? store.getItem(key) : null;
      return v === null || v === undefined ? null : String(v);
    } catch (_) {
      return null;
    }
  }
  function writeItem(store, key, value) {
    try { if (store) store.setItem(key, value); } catch (_) { /* kept for this page only */ }
  }

  const text = (v) => (typeof v === "string" ? v : "");

  // The computers this browser may reach: "pcs" as the phone handed them
  // over, the home computer first (from "pc" and "code") when the list lacks
  // it. Each {pc, code, name, kind}.
  function computerList(store) {
    const home = readItem(store, "pc") || "";
    const homeCode = readItem(store, "code") || "";
    let listed = [];
    try { listed = JSON.parse(readItem(store, "pcs") || "[]"); } catch (_) { listed = []; }
    const list = [];
    for (const c of Array.isArray(listed) ? listed : []) {
      if (!c || typeof c !== "object" || !text(c.pc) || list.some((x) => x.pc === c.pc)) continue;
      list.push({ pc: c.pc, code: text(c.code) || (c.pc === home ? homeCode : ""), name: text(c.name), kind: text(c.kind) });
    }
    if (home && !list.some((c) => c.pc === home)) list.unshift({ pc: home, code: homeCode, name: "", kind: "" });
    return list;
  }
  function homeOf(store, list) {
    const home = readItem(store, "pc") || "";
    return list.find((c) => c.pc === home) || list[0] || { pc: home, code: "", name: "", kind: "" };
  }

  // The relay address of a route of that computer, or null when the path
  // would lead out of that computer's API (a "..", a backslash).
  function relayPath(pc, path, origin) {
    const where = RELAY_PREFIX + encodeURIComponent(pc) + "/v1";
    const route = String(path || "");
    if (!route.startsWith("/") || route.includes("\\")) return null;
    let url;
    try { url = new URL(where + route, origin); } catch (_) { return null; }
    if (url.origin !== new URL(origin).origin || !url.pathname.startsWith(where + "/")) return null;
    return url.pathname + url.search;
  }

  // The state record the page draws, made from what a browser can know.
  function browserState({ home, models, hello, origin, accountEmail }) {
    const data = models && Array.isArray(models.data) ? models.data : [];
    return {
      port: 0,
      access_code: "",
      openai_key: "",
      api_keys: {},
      custom_url: "",
      extra_models: [],
      ollama_url: "",
      use_openai: false,
      use_ollama: false,
      use_chatgpt: false,
      use_bridge: true,
      bridge_url: origin + "/bridge",
      bridge_status: "Connected",
      pc_id: home.pc,
      email: "",
      account_email: accountEmail || "",
      use_claude_desktop: true,
      claude_reply_dir: "",
      claude_cli_dir: "",
      keep_text_copies: false,
      chats_dir: "",
      require_2fa: false,
      devices: [],
      chatgpt_email: null,
      addresses: [],
      server: "Listening",
      models: data.filter((m) => m && text(m.id)).map((m) => ({
        id: m.id, name: text(m.name) || m.id, backend: text(m.owned_by), enabled: true,
      })),
      backends: {},
      autostart: false,
      keep_running: false,
      version: "web",
      pc_name: home.name,
      has: hello && Array.isArray(hello.has) ? hello.has.filter((h) => typeof h === "string") : [],
      website: origin,
      web: true,
    };
  }

  // The user's own chats whose title (or preview) holds the words, as hits.
  function chatHits(reply, query) {
    const key = String(query || "").trim().toLowerCase();
    const chats = reply && Array.isArray(reply.chats) ? reply.chats : [];
    if (!key) return { hits: [] };
    const holds = (v) => typeof v === "string" && v.toLowerCase().includes(key);
    return {
      hits: chats.filter((c) => c && text(c.id) && (holds(c.title) || holds(c.preview))).map((c) => ({
        kind: text(c.kind), tovan: true, id: c.id, title: text(c.title), count: 1,
        when: Number(c.updatedAt || c.when || 0) || 0,
      })),
    };
  }

  function base64(bytes) {
    let out = "";
    for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(out);
  }

  function query(pairs) {
    return pairs.map(([k, v]) => encodeURIComponent(k) + "=" + encodeURIComponent(v)).join("&");
  }

  // The bridge itself. `env` gives what it reaches: storage (getItem and
  // setItem), fetch, origin, userAgent, randomBytes, openTab(url), note(line)
  // for the console, every(fn, ms) for the state tick.
  function makeBridge(env) {
    const store = env.storage;
    let device = readItem(store, "device");
    if (!device) {
      device = newDeviceId(env.randomBytes);
      writeItem(store, "device", device);
    }
    const name = deviceName(env.userAgent);
    const asks = new Map();  // ask id → its AbortController
    const handlers = new Map();  // event → Set of handlers

    function computer(id) {
      const list = computerList(store);
      return (id && list.find((c) => c.pc === id)) || homeOf(store, list);
    }
    function fail(message) { return Promise.reject(message); }

    // A call to a computer's route: its JSON reply ({} when it is not JSON).
    async function call(id, method, path, body, { signal = null, unanswered = null } = {}) {
      const c = computer(id);
      const who = c.name || word("That computer");
      const where = relayPath(c.pc, path, env.origin);
      if (where === null) throw "That isn't a route of the computer's API.";
      const how = String(method || "GET").toUpperCase();
      const headers = { Authorization: "Bearer " + c.code, "X-Tovan-Device": device, "X-Tovan-Device-Name": name };
      const init = { method: how, headers, credentials: "omit", cache: "no-store" };
      if (body !== undefined && body !== null && how !== "GET") {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      if (signal) init.signal = signal;
      let res;
      try {
        res = await env.fetch(where, init);
      } catch (e) {
        if (signal && signal.aborted) throw e;
        throw unanswered ? unanswered(word("no connection")) : word("%1$s didn't answer (%2$s)", who, word("no connection"));
      }
      let reply = {};
      try { reply = JSON.parse(await res.text()); } catch (e) {
        if (signal && signal.aborted) throw e;
        reply = {};
      }
      if (!res.ok) {
        const message = reply && reply.error && typeof reply.error.message === "string" ? reply.error.message : "";
        throw message || (unanswered ? unanswered(res.status) : word("%1$s didn't answer (%2$s)", who, res.status));
      }
      return reply;
    }

    // A picture of a computer as a data: address.
    async function picture(id, path) {
      const c = computer(id);
      const where = relayPath(c.pc, path, env.origin);
      if (where === null) throw word("no picture (%s)", 400);
      let res;
      try {
        res = await env.fetch(where, { headers: { Authorization: "Bearer " + c.code }, credentials: "omit", cache: "no-store" });
      } catch (_) {
        throw word("no picture (%s)", word("no connection"));
      }
      if (!res.ok) throw word("no picture (%s)", res.status);
      const type = String(res.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
      const bytes = new Uint8Array(await res.arrayBuffer());
      return "data:" + (type.startsWith("image/") ? type : "image/jpeg") + ";base64," + base64(bytes);
    }

    async function ask(args) {
      const askId = text(args.askId);
      const stop = new AbortController();
      if (askId) {
        const earlier = asks.get(askId);
        if (earlier) earlier.abort();
        asks.set(askId, stop);
      }
      const body = { model: args.model, stream: false, messages: args.messages, tovan_folder: text(args.folder),
        tovan_ask_id: askId };
      try {
        const reply = await call("", "POST", "/chat/completions", body,
          { signal: stop.signal, unanswered: (status) => word("Your PC didn't answer (%s)", status) });
        const choice = reply && Array.isArray(reply.choices) ? reply.choices[0] : null;
        const content = choice && choice.message ? choice.message.content : "";
        const images = reply && Array.isArray(reply.tovan_images) ? reply.tovan_images.filter((p) => typeof p === "string") : [];
        return { text: typeof content === "string" ? content : "", images };
      } catch (e) {
        if (stop.signal.aborted) return { text: "", images: [], stopped: true };
        throw e;
      } finally {
        if (askId && asks.get(askId) === stop) asks.delete(askId);
      }
    }

    const chatsOf = (reply) => (reply && Array.isArray(reply.chats) ? reply.chats : []);
    const arg = (args, key) => text(args && args[key]);

    // The commands answered in the browser.
    const commands = {
      async get_state() {
        const list = computerList(store);
        const home = homeOf(store, list);
        // What the home computer offers is a nicety; its models are the state.
        const [models, hello] = await Promise.all([call(home.pc, "GET", "/models"),
          call(home.pc, "GET", "/tovan/media/hello").catch(() => null)]);
        return browserState({ home, models, hello, origin: env.origin, accountEmail: readItem(store, "accountEmail") });
      },
      pc_call: (a) => call(arg(a, "pc"), a && a.method, a && a.path, a ? a.body : null),
      pc_picture: (a) => picture(arg(a, "pc"), a && a.path),
      other_pcs() {
        const list = computerList(store);
        const home = homeOf(store, list);
        return { pcs: list.filter((c) => c.pc !== home.pc).map((c) => ({ id: c.pc, name: c.name, kind: c.kind })), me: home.name };
      },
      other_pc_chats: (a) => call(arg(a, "id"), "GET", "/tovan/claude/chats"),
      other_pc_history: (a) => call(arg(a, "id"), "GET", "/tovan/claude/history?"
        + query([["title", arg(a, "title")], ["after", "0"], ["id", arg(a, "chat")]])),
      async claude_desktop_chats() {
        const reply = await call("", "GET", "/tovan/claude/chats");
        return { chats: chatsOf(reply).map((c) => ({ title: text(c.title), id: text(c.id), when: Number(c.lastActivity) || 0 })) };
      },
      claude_desktop_history: (a) => call("", "GET", "/tovan/claude/history?" + query([["title", ""], ["after", "0"], ["id", arg(a, "id")]])),
      cli_chats: () => call("", "GET", "/tovan/cli/chats"),
      cli_chat_history: (a) => call("", "GET", "/tovan/cli/history?"
        + query([["id", arg(a, "id")], ["after", String(Number(a && a.after) || 0)]])),
      async cli_say(a) {
        await call("", "POST", "/tovan/cli/send", { id: arg(a, "id"), text: arg(a, "text") });
        return null;
      },
      my_chats: () => call("", "GET", "/tovan/chats"),
      my_chat: (a) => call("", "GET", "/tovan/chats/one?" + query([["id", arg(a, "id")]])),
      my_chat_put: (a) => call("", "POST", "/tovan/chats", a && a.chat),
      my_chat_replace: (a) => call("", "POST", "/tovan/chats", a && a.chat),
      async search_chats(a) {
        return chatHits(await call("", "GET", "/tovan/chats"), a && a.query);
      },
      desktop_ask: (a) => ask(a || {}),
      desktop_ask_stop(a) {
        const stop = asks.get(arg(a, "askId"));
        if (!stop) return false;
        asks.delete(arg(a, "askId"));
        stop.abort();
        return true;
      },
      desktop_chats: () => [],
      async active_chats() {
        const reply = await call("", "GET", "/tovan/claude/chats");
        return chatsOf(reply).map((c) => ({ title: text(c.title), when: Number(c.lastActivity) || 0 }))
          .sort((x, y) => y.when - x.when).slice(0, ACTIVE_CHATS);
      },
      pc_stats: () => call("", "GET", "/tovan/stats"),
      async my_devices() {
        const reply = await call("", "GET", "/tovan/devices");
        const devices = reply && Array.isArray(reply.devices) ? reply.devices : [];
        return devices.filter((d) => d && typeof d === "object").map((d) => ({
          id: text(d.id), name: text(d.name), first_seen: Number(d.first_seen) || 0, last_seen: Number(d.last_seen) || 0,
        }));
      },
      async unlink_device(a) {
        await call("", "POST", "/tovan/devices/forget", { id: arg(a, "id") });
        return null;
      },
      open_link(a) {
        const url = arg(a, "url");
        if (!url.startsWith("http://") && !url.startsWith("https://")) return fail(NOT_A_WEB_ADDRESS);
        env.openTab(url);
        return null;
      },
      open_folder: () => fail(NOT_HERE),
      account_refresh: () => readItem(store, "accountEmail") || "",
      gdrive_status: () => [false, ""],
      check_update: () => ({ state: "current", current: "web" }),
      ai_apps: () => [],
      get_logs: () => [],
      pair_qr: () => "",
    };

    function invoke(command, args) {
      const name = String(command);
      if (!Object.prototype.hasOwnProperty.call(commands, name)) {
        env.note("Not in the browser: " + name);
        return fail(NOT_HERE);
      }
      try {
        return Promise.resolve(commands[name](args));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    function listen(event, handler) {
      const name = String(event);
      if (!handlers.has(name)) handlers.set(name, new Set());
      // One entry per call, so removing one listening leaves another of the same handler.
      const entry = (e) => handler(e);
      handlers.get(name).add(entry);
      return Promise.resolve(() => { handlers.get(name).delete(entry); });
    }

    // The program cannot push its changes here: the state is read again every 30 s.
    function tick() {
      for (const h of [...(handlers.get("state-changed") || [])]) {
        try { h({ event: "state-changed", payload: null }); } catch (_) { /* one handler's fault stays its own */ }
      }
    }
    if (env.every) env.every(tick, STATE_EVERY_MS);

    return { invoke, listen, tick, device };
  }

  const pure = { deviceName, newDeviceId, computerList, relayPath, browserState, chatHits, makeBridge,
    NOT_HERE, NOT_A_WEB_ADDRESS, PAIR_PAGE, STATE_EVERY_MS };
  if (typeof module === "object" && module.exports) module.exports = pure;
  if (typeof document === "undefined") return;

  // ---- The page ----

  if (root.TOVAN_SHELL) return;
  let store = null;
  try { store = root.localStorage; } catch (_) { store = null; }
  if (!readItem(store, "pc") || !readItem(store, "code")) {
    // Not paired: the rest of the page has nothing to reach.
    root.stop();
    root.location.replace(PAIR_PAGE);
    return;
  }
  const bridge = makeBridge({
    storage: store,
    fetch: root.fetch.bind(root),
    origin: root.location.origin,
    userAgent: root.navigator.userAgent,
    randomBytes: (n) => root.crypto.getRandomValues(new Uint8Array(n)),
    openTab: (url) => { root.open(url, "_blank", "noopener,noreferrer"); },
    note: (line) => { root.console.log(line); },
    every: (fn, ms) => root.setInterval(fn, ms),
  });
  Object.defineProperty(root, "TOVAN_SHELL", { value: Object.freeze({ invoke: bridge.invoke, listen: bridge.listen }), enumerable: true });
  Object.defineProperty(root, "TOVAN_WEB", { value: true, enumerable: true });
})(typeof window !== "undefined" ? window : globalThis);
