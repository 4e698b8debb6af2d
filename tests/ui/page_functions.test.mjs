// The page's pure functions, loaded by node without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
const page = require(path.join(ui, "main.js"));
const i18n = require(path.join(ui, "i18n.js"));

test("a burst of state-changed events gives one load, 60 ms after the last", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  let loads = 0;
  const loadLater = page.debounce(() => loads++, 60, globalThis);
  for (let i = 0; i < 5; i++) {
    loadLater();
    t.mock.timers.tick(10);
  }
  assert.equal(loads, 0);
  t.mock.timers.tick(49);
  assert.equal(loads, 0, "not before 60 ms after the last event");
  t.mock.timers.tick(1);
  assert.equal(loads, 1);
  t.mock.timers.tick(1000);
  assert.equal(loads, 1);
});

test("the status line follows the server and the bridge", () => {
  const cases = [
    [{ server: "Port 8787 is in use", use_bridge: false }, "Port 8787 is in use", "bad", "Port 8787 is in use"],
    [{ server: "Listening on 8787", use_bridge: false, bridge_status: "Connected" }, "Online · this network only", "good", "Listening on 8787"],
    [{ server: "Listening on 8787", use_bridge: true, bridge_status: "Connected" }, "Online · reachable from anywhere", "good", "Listening on 8787 · bridge: Connected"],
    [{ server: "Listening on 8787", use_bridge: true, bridge_status: "" }, "Connecting…", "", "Listening on 8787 · bridge: "],
    [{ server: "Listening on 8787", use_bridge: true, bridge_status: "Can't reach the relay" }, "Can't reach the relay", "bad", "Listening on 8787 · bridge: Can't reach the relay"],
    [{ server: "Listening on 8787", use_bridge: true, bridge_status: "Reconnecting in 5 s" }, "Reconnecting in 5 s", "", "Listening on 8787 · bridge: Reconnecting in 5 s"],
  ];
  for (const [state, text, mark, tip] of cases) {
    assert.deepEqual(page.statusLine(state), { text, mark, tip }, JSON.stringify(state));
  }
});

test("the status bar follows the phone's API", () => {
  const cases = [
    [null, "Desktop service running", "good"],
    [{ server: "Listening on port 8787" }, "Desktop service running", "good"],
    [{ server: "Starting on port 8787…" }, "Desktop service starting…", ""],
    [{ server: "Couldn't use port 8787: Address already in use" }, "Desktop service not answering the phone", "bad"],
  ];
  for (const [state, text, mark] of cases) {
    const got = page.serviceLine(state);
    assert.deepEqual([got.text, got.mark], [text, mark], JSON.stringify(state));
  }
  assert.equal(page.serviceLine({ server: "Couldn't use port 8787: in use" }).tip, "Couldn't use port 8787: in use");
});

test("the activity log keeps 300 rows and follows the end only when the user was there", () => {
  assert.equal(page.logOverflow(300), 0);
  assert.equal(page.logOverflow(301), 1, "the 301st row removes the first");
  assert.equal(page.logAtEnd(560, 400, 1000), true, "exactly at the end");
  assert.equal(page.logAtEnd(520, 400, 960), true, "within 40 pixels");
  assert.equal(page.logAtEnd(519, 400, 960), false, "scrolled up further is not pulled down");
  assert.equal(page.logAtEnd(0, 400, 960), false);
  assert.deepEqual(["in", "out", "err", "info", "other"].map(page.logMark), ["↓", "↑", "!", "·", "·"]);
});

test("the menu width stays between 190 and half the window", () => {
  const cases = [
    [100, 1000, 190], [190, 1000, 190], [300, 1000, 300], [500, 1000, 500], [501, 1000, 500], [900, 1000, 500],
    [250, 379, 190], [100, 379, 190], [250, 420, 210],
  ];
  for (const [width, windowWidth, want] of cases) assert.equal(page.clampSideWidth(width, windowWidth), want, `${width} in ${windowWidth}`);
  assert.equal(page.storedSideWidth("189"), null, "a stored width under 190 is ignored");
  assert.equal(page.storedSideWidth("240"), 240);
  assert.equal(page.storedSideWidth("wide"), null);
});

test("the list panel moves only after a drag of more than 6 pixels", () => {
  assert.equal(page.isListDrag(3, 3), false);
  assert.equal(page.isListDrag(-4, 3), true, "horizontal and vertical distances are added");
  assert.equal(page.isListDrag(0, 7), true);
  assert.equal(page.listSideAt(501, 1000), "right");
  assert.equal(page.listSideAt(500, 1000), "left");
});

test("storage gives defaults, reads flags and the old bubble colour, and ignores failures", () => {
  const map = new Map();
  const store = { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) };
  const broken = { getItem() { throw new Error("denied"); }, setItem() { throw new Error("full"); } };
  assert.equal(page.storageGet(store, "appearance"), "dark");
  assert.equal(page.storageGet(store, "text_size"), "2");
  assert.equal(page.storageGet(store, "page"), "connected");
  assert.equal(page.storageGet(store, "pcnick:box"), null);
  assert.equal(page.storageFlag(store, "show_steps"), true);
  assert.equal(page.storageFlag(store, "read_aloud"), false);
  page.storageSet(store, "show_steps", "0");
  assert.equal(page.storageFlag(store, "show_steps"), false);
  page.storageSet(store, "bubble_colour", "#8A3D06");
  assert.equal(page.storageGet(store, "bubble_colour"), "#FF7A1A");
  page.storageSet(store, "bubble_colour", "#1E4E8C");
  assert.equal(page.storageGet(store, "bubble_colour"), "#1E4E8C");
  assert.equal(page.storageGet(broken, "appearance"), "dark");
  assert.doesNotThrow(() => page.storageSet(broken, "appearance", "light"));
  page.storageSet(store, "archived", "not json");
  assert.deepEqual(page.storageJson(store, "archived", []), []);
  assert.equal(page.appearanceOf("sepia"), "dark");
});

test("the copy pile adds, removes and clears; line ends are compared as \\n", () => {
  const pile = page.makeCopyPile();
  assert.equal(pile.toggle("a", "first"), "first");
  assert.equal(pile.toggle("b", "second\nline"), "first\n\nsecond\nline");
  assert.equal(pile.matches("first\r\n\r\nsecond\rline"), true);
  assert.equal(pile.matches("something else"), false);
  assert.equal(pile.toggle("a"), "second\nline", "Copy again takes it out");
  assert.equal(pile.toggle("b"), "", "the last one out leaves the clipboard empty");
  pile.toggle("c", "x");
  pile.clear();
  assert.equal(pile.size(), 0);
  const word = (t) => (t === "%d copied" ? "%d kopiert" : t);
  assert.equal(page.copiedChipText(3, word), "3 kopiert");
});

test("text sizes have five factors, the middle one the default", () => {
  assert.deepEqual([0, 1, 2, 3, 4].map((s) => page.textSizeFactor(String(s))), [0.8, 0.9, 1, 1.15, 1.3]);
  assert.equal(page.textSizeFactor("9"), 1);
  assert.equal(page.textSizeFactor(null), 1);
});

test("the tabs never go back to the pictures or settings section", () => {
  assert.equal(page.nextBackTo("devices", "connected"), "devices");
  assert.equal(page.nextBackTo("pictures", "devices"), "devices");
  assert.equal(page.nextBackTo("options", "chat"), "chat");
});

test("lookup folds white space, keeps the outer blanks and leaves misses alone", () => {
  const table = { Stop: "Detener", "Ask %s": "Pregunta a %s", "Code sent to %s": "Código enviado a %s" };
  assert.equal(i18n.lookup(null, "Stop"), "Stop", "English has no table");
  assert.equal(i18n.lookup(table, "Stop"), "Detener");
  assert.equal(i18n.lookup(table, "  Stop \n"), "  Detener \n");
  assert.equal(i18n.lookup(table, "Code  sent\nto %s"), "Código enviado a %s");
  assert.equal(i18n.lookup(table, "Start"), "Start");
  assert.equal(i18n.lookup(table, "   "), "   ");
  assert.equal(i18n.lookup(table, "toString"), "toString", "no inherited keys");
});

test("blocks merge into the tables language by language", () => {
  const words = { es: { Stop: "Detener" } };
  i18n.mergeBlocks(words, [{ es: { Start: "Iniciar" }, de: { Stop: "Stopp" } }, { de: { Start: "Starten" } }]);
  assert.deepEqual(words, { es: { Stop: "Detener", Start: "Iniciar" }, de: { Stop: "Stopp", Start: "Starten" } });
});

test("the language is the stored one, else the browser's; an unknown code is English", () => {
  const cases = [
    ["de", "fr-FR", "de"], ["", "fr-FR", "fr"], ["", "PT-br", "pt"], ["", "", "en"], ["", undefined, "en"],
    ["xx", "de", "en"], ["", "sw-KE", "en"], ["ar", "en-US", "ar"],
  ];
  for (const [stored, nav, want] of cases) assert.equal(i18n.chooseLanguage(stored, nav), want, `${stored}/${nav}`);
  assert.equal(i18n.LANGUAGES.length, 17);
});
