// The browser's stand-in bridge (ui/web.js), loaded by node without a
// document: its requests go to a recording fetch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const web = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "web.js"));

const ORIGIN = "https://app.example.test";

function memoryStorage(items = {}) {
  const map = new Map(Object.entries(items));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => { map.set(k, String(v)); },
  };
}

// A bridge over a fetch that answers by path from `routes` ({path: {status, json} or a function of the init})
// and records every request.
function bridgeWith(items, routes = {}, more = {}) {
  const storage = memoryStorage(items);
  const sent = [];
  const notes = [];
  const opened = [];
  const fetch = async (where, init = {}) => {
    sent.push({ where, init });
    const route = routes[where];
    const answer = typeof route === "function" ? await route(init) : route || { status: 404, json: { error: { message: "No such route." } } };
    const body = answer.text !== undefined ? answer.text : JSON.stringify(answer.json);
    return new Response(body, { status: answer.status || 200, headers: { "content-type": answer.type || "application/json" } });
  };
  let bytes = 0;
  const bridge = web.makeBridge({
    storage, fetch, origin: ORIGIN,
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    randomBytes: (n) => Uint8Array.from({ length: n }, () => bytes++ % 256),
    openTab: (url) => opened.push(url), note: (line) => notes.push(line), ...more,
  });
  return { bridge, storage, sent, notes, opened };
}

const PAIRED = { pc: "home-1", code: "homecode", accountEmail: "me@example.test" };

test("device names from user agents", () => {
  for (const [ua, name] of [
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "Edge on Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36", "Chrome on Linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "Safari on Mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Windows"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36", "Chrome on Android"],
    ["Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox on Android"],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"],
    ["SomeBot/1.0", "A browser"],
    ["Chrome without a slash on Windows", "A browser on Windows"],
    ["", "A browser"],
  ]) assert.equal(web.deviceName(ua), name, ua);
});

test("the device id is made once from the random generator and kept", () => {
  // Bytes 252..255 would favour the first characters: they are drawn again.
  const feed = [255, 252, 0, 35, 36, 71, 251, 10, 1, 2, 3, 4, 5];
  let at = 0;
  const id = web.newDeviceId((n) => Uint8Array.from({ length: n }, () => feed[at++ % feed.length]));
  assert.equal(id, "web-0z0zza1234");

  const { storage, bridge } = bridgeWith(PAIRED);
  assert.match(bridge.device, /^web-[0-9a-z]{10}$/);
  assert.equal(storage.getItem("device"), bridge.device);
  const again = bridgeWith({ ...PAIRED, device: "web-kept000001" });
  assert.equal(again.bridge.device, "web-kept000001");
});

test("the computer list puts the home computer first when the phone's list lacks it", () => {
  const pcs = (list) => JSON.stringify(list);
  for (const [what, items, want] of [
    ["no list", { pc: "h", code: "c" }, [{ pc: "h", code: "c", name: "", kind: "" }]],
    ["others only", { pc: "h", code: "c", pcs: pcs([{ pc: "o", code: "oc", name: "Desk", kind: "Linux" }]) },
      [{ pc: "h", code: "c", name: "", kind: "" }, { pc: "o", code: "oc", name: "Desk", kind: "Linux" }]],
    ["home listed second keeps its place and takes the stored code", { pc: "h", code: "c",
      pcs: pcs([{ pc: "o", code: "oc", name: "Desk", kind: "" }, { pc: "h", name: "Home", kind: "Windows" }]) },
    [{ pc: "o", code: "oc", name: "Desk", kind: "" }, { pc: "h", code: "c", name: "Home", kind: "Windows" }]],
    ["entries without an id and twice-listed ones go", { pc: "h", code: "c",
      pcs: pcs([null, { name: "No id" }, { pc: 7 }, { pc: "o", code: "1" }, { pc: "o", code: "2" }]) },
    [{ pc: "h", code: "c", name: "", kind: "" }, { pc: "o", code: "1", name: "", kind: "" }]],
    ["a list that is not JSON", { pc: "h", code: "c", pcs: "{oops" }, [{ pc: "h", code: "c", name: "", kind: "" }]],
  ]) assert.deepEqual(web.computerList(memoryStorage(items)), want, what);

  const { bridge } = bridgeWith({ pc: "h", code: "c",
    pcs: pcs([{ pc: "o", code: "oc", name: "Desk", kind: "Linux" }, { pc: "h", code: "c", name: "Home", kind: "Windows" }]) });
  return bridge.invoke("other_pcs", {}).then((reply) =>
    assert.deepEqual(reply, { pcs: [{ id: "o", name: "Desk", kind: "Linux" }], me: "Home" }));
});

test("get_state from the home computer's models and media hello", async () => {
  const { bridge, sent } = bridgeWith({ ...PAIRED, pcs: JSON.stringify([{ pc: "home-1", code: "homecode", name: "Home PC" }]) }, {
    "/bridge/p/home-1/v1/models": { json: { object: "list", data: [
      { id: "custom/fast", object: "model", owned_by: "custom" },
      { id: "claude-cli/opus", name: "Opus", owned_by: "claude-cli" },
      { name: "no id" }] } },
    "/bridge/p/home-1/v1/tovan/media/hello": { json: { has: ["claude-cli", 3, "codex-cli"], kind: "Windows" } },
  });
  const state = await bridge.invoke("get_state", {});
  assert.deepEqual(state.models, [
    { id: "custom/fast", name: "custom/fast", backend: "custom", enabled: true },
    { id: "claude-cli/opus", name: "Opus", backend: "claude-cli", enabled: true }]);
  assert.deepEqual(state.has, ["claude-cli", "codex-cli"]);
  assert.equal(state.pc_id, "home-1");
  assert.equal(state.pc_name, "Home PC");
  assert.equal(state.account_email, "me@example.test");
  assert.equal(state.bridge_url, `${ORIGIN}/bridge`);
  assert.equal(state.bridge_status, "Connected");
  assert.equal(state.server, "Listening");
  assert.equal(state.version, "web");
  assert.equal(state.web, true);
  assert.equal(state.port, 0);
  assert.equal(state.access_code, "");
  assert.equal(state.chatgpt_email, null);
  assert.deepEqual([state.use_bridge, state.use_claude_desktop, state.use_openai, state.use_ollama, state.use_chatgpt,
    state.keep_text_copies, state.require_2fa, state.autostart, state.keep_running], [true, true, false, false, false, false, false, false, false]);
  // Each request carries the computer's code and this browser's device.
  for (const { init } of sent) {
    assert.equal(init.headers.Authorization, "Bearer homecode");
    assert.match(init.headers["X-Tovan-Device"], /^web-/);
    assert.equal(init.headers["X-Tovan-Device-Name"], "Chrome on Linux");
    assert.equal(init.method, "GET");
    assert.equal(init.body, undefined);
    assert.equal(init.headers["Content-Type"], undefined);
  }

  // Without the media hello the state stands; without the models it fails with the computer's words.
  const quiet = bridgeWith(PAIRED, { "/bridge/p/home-1/v1/models": { json: { data: [] } } });
  assert.deepEqual((await quiet.bridge.invoke("get_state", {})).has, []);
  const down = bridgeWith(PAIRED, { "/bridge/p/home-1/v1/models": { status: 502, text: "no PC", type: "text/plain" } });
  await assert.rejects(down.bridge.invoke("get_state", {}), (e) => e === "That computer didn't answer (502)");
});

test("calls reach the right computer, percent-encoded, with the route's own failure", async () => {
  const { bridge, sent } = bridgeWith({ pc: "home/1", code: "hc",
    pcs: JSON.stringify([{ pc: "o 2", code: "oc", name: "Desk" }]) }, {
    "/bridge/p/o%202/v1/tovan/claude/chats": { json: { chats: [] } },
    "/bridge/p/home%2F1/v1/tovan/chats": (init) => ({ json: { echoed: JSON.parse(init.body) } }),
    "/bridge/p/o%202/v1/tovan/stats": { status: 401, json: { error: { message: "Wrong access code." } } },
    "/bridge/p/home%2F1/v1/tovan/cli/history?id=a%26b&after=0": { json: { messages: [] } },
  });
  assert.deepEqual(await bridge.invoke("other_pc_chats", { id: "o 2" }), { chats: [] });
  assert.deepEqual(await bridge.invoke("my_chat_put", { chat: { id: "c1" } }), { echoed: { id: "c1" } });
  assert.equal(sent[1].init.headers["Content-Type"], "application/json");
  assert.equal(sent[1].init.headers.Authorization, "Bearer hc");
  await assert.rejects(bridge.invoke("pc_call", { pc: "o 2", method: "GET", path: "/tovan/stats", body: null }),
    (e) => e === "Wrong access code.");
  await assert.rejects(bridge.invoke("pc_call", { pc: "o 2", method: "GET", path: "/nowhere", body: null }),
    (e) => e === "No such route.");
  assert.deepEqual(await bridge.invoke("cli_chat_history", { id: "a&b" }), { messages: [] });
  // A path that would climb out of that computer's API goes nowhere.
  const before = sent.length;
  for (const path of ["/../../p/other/v1/models", "/%2e%2e/%2e%2e/x", "\\..\\x", "models"])
    await assert.rejects(bridge.invoke("pc_call", { pc: "", method: "GET", path, body: null }), /isn't a route/, path);
  assert.equal(sent.length, before);
});

test("a command the browser does not answer is refused with nothing sent", async () => {
  const { bridge, sent, notes } = bridgeWith(PAIRED);
  for (const command of ["save_settings", "open_folder", "send_files", "no_such_command"]) {
    await assert.rejects(bridge.invoke(command, { settings: { openai_key: "sk-secret" } }),
      (e) => e === "That's on Tovan Desktop, not in the browser.", command);
  }
  assert.deepEqual(sent, []);
  // The console names the command, never its arguments (open_folder is refused by name, quietly).
  assert.deepEqual(notes, ["Not in the browser: save_settings", "Not in the browser: send_files",
    "Not in the browser: no_such_command"]);
});

test("open_link opens only addresses that start with http:// or https://", async () => {
  const { bridge, opened } = bridgeWith(PAIRED);
  for (const [url, ok] of [["https://example.test/a", true], ["http://example.test", true],
    ["HTTPS://example.test", false], ["javascript:alert(1)", false], ["ftp://example.test", false],
    ["example.test", false], [" https://example.test", false], ["", false]]) {
    if (ok) assert.equal(await bridge.invoke("open_link", { url }), null, url);
    else await assert.rejects(bridge.invoke("open_link", { url }), (e) => e === "That isn't a web address.", url);
  }
  assert.deepEqual(opened, ["https://example.test/a", "http://example.test"]);
});

test("answers made in the browser and reshaped replies", async () => {
  const { bridge } = bridgeWith(PAIRED, {
    "/bridge/p/home-1/v1/tovan/claude/chats": { json: { chats: [
      { title: "old", id: "1", lastActivity: 10 }, { title: "new", id: "2", lastActivity: 30 }, { title: "none", id: "3" }] } },
    "/bridge/p/home-1/v1/tovan/devices": { json: { devices: [{ id: "d1", name: "Chrome on Linux", last_seen: 5, this: true }, { id: "d2" }] } },
    "/bridge/p/home-1/v1/tovan/chats": { json: { chats: [
      { id: "a", title: "Trip to Rome", updatedAt: 7, kind: "tovan" }, { id: "b", title: "Groceries", preview: "rome cheese" },
      { id: "c", title: "Other" }] } },
  });
  assert.deepEqual(await bridge.invoke("claude_desktop_chats", {}), { chats: [
    { title: "old", id: "1", when: 10 }, { title: "new", id: "2", when: 30 }, { title: "none", id: "3", when: 0 }] });
  assert.deepEqual(await bridge.invoke("active_chats", {}), [
    { title: "new", when: 30 }, { title: "old", when: 10 }, { title: "none", when: 0 }]);
  assert.deepEqual(await bridge.invoke("my_devices", {}), [
    { id: "d1", name: "Chrome on Linux", first_seen: 0, last_seen: 5 }, { id: "d2", name: "", first_seen: 0, last_seen: 0 }]);
  assert.deepEqual((await bridge.invoke("search_chats", { query: "  ROME " })).hits.map((h) => [h.id, h.count]), [["a", 1], ["b", 1]]);
  assert.deepEqual(await bridge.invoke("search_chats", { query: "   " }), { hits: [] });
  assert.deepEqual(await bridge.invoke("check_update", {}), { state: "current", current: "web" });
  assert.deepEqual(await bridge.invoke("gdrive_status", {}), [false, ""]);
  assert.equal(await bridge.invoke("account_refresh", {}), "me@example.test");
  assert.deepEqual(await bridge.invoke("desktop_chats", {}), []);
  assert.equal(await bridge.invoke("pair_qr", {}), "");
});

test("a picture becomes a data address; a failure says so", async () => {
  const { bridge, sent } = bridgeWith(PAIRED, {
    "/bridge/p/home-1/v1/tovan/created/file?name=a.png": async () => ({ text: "\x89PNG", type: "image/png" }),
    "/bridge/p/home-1/v1/tovan/created/file?name=b.png": { status: 404, json: { error: { message: "gone" } } },
  });
  assert.equal(await bridge.invoke("pc_picture", { pc: "", path: "/tovan/created/file?name=a.png" }),
    `data:image/png;base64,${Buffer.from("\x89PNG").toString("base64")}`);
  assert.deepEqual(Object.keys(sent[0].init.headers), ["Authorization"]);
  await assert.rejects(bridge.invoke("pc_picture", { pc: "", path: "/tovan/created/file?name=b.png" }), (e) => e === "no picture (404)");
});

test("an ask posts the chat; Stop aborts its request and the ask ends as stopped", async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { bridge, sent } = bridgeWith(PAIRED, {
    "/bridge/p/home-1/v1/chat/completions": (init) => {
      const body = JSON.parse(init.body);
      if (body.model !== "slow") return { json: { choices: [{ message: { content: "Hi." } }], tovan_images: ["data:x", 1] } };
      return new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(new DOMException("stopped", "AbortError")));
        held.then(() => resolve({ json: { choices: [{ message: { content: "late" } }] } }));
      });
    },
  });
  assert.deepEqual(await bridge.invoke("desktop_ask", { model: "custom/fast", messages: [{ role: "user", content: "hi" }],
    folder: null, askId: "a1" }), { text: "Hi.", images: ["data:x"] });
  assert.deepEqual(JSON.parse(sent[0].init.body), { model: "custom/fast", stream: false,
    messages: [{ role: "user", content: "hi" }], tovan_folder: "", tovan_ask_id: "a1" });
  assert.equal(await bridge.invoke("desktop_ask_stop", { askId: "a1" }), false);  // already answered

  const asking = bridge.invoke("desktop_ask", { model: "slow", messages: [], folder: "/w", askId: "a2" });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(await bridge.invoke("desktop_ask_stop", { askId: "a2" }), true);
  assert.deepEqual(await asking, { text: "", images: [], stopped: true });
  assert.equal(sent[1].init.signal.aborted, true);
  release();

  const failing = bridgeWith(PAIRED, { "/bridge/p/home-1/v1/chat/completions": { status: 504, text: "gateway", type: "text/plain" } });
  await assert.rejects(failing.bridge.invoke("desktop_ask", { model: "m", messages: [] }), (e) => e === "Your PC didn't answer (504)");
});

test("state-changed comes every 30 s to each listener until it is removed", async () => {
  let tick = null;
  const { bridge } = bridgeWith(PAIRED, {}, { every: (fn, ms) => { assert.equal(ms, 30000); tick = fn; } });
  const got = [];
  const stopA = await bridge.listen("state-changed", (e) => got.push(["a", e]));
  await bridge.listen("state-changed", (e) => got.push(["b", e]));
  await bridge.listen("log", () => got.push(["log"]));
  tick();
  stopA();
  tick();
  assert.deepEqual(got, [["a", { event: "state-changed", payload: null }], ["b", { event: "state-changed", payload: null }],
    ["b", { event: "state-changed", payload: null }]]);
});
