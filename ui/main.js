// The window's page: the frame every section relies on (state, events,
// navigation, the side menu, storage, toast and copying).
(function (root) {
  "use strict";

  // ---- Pure helpers (node's tests load these without a document) ----

  const PAGES = ["connected", "chat", "codex", "search", "phone", "answers", "devices", "peers",
    "pictures", "models", "security", "activity", "options", "howto"];
  const MORE_PAGES = ["devices", "phone", "peers", "activity", "security", "options"];
  // Sections the tabs never go back to.
  const NOT_BACK = ["pictures", "options"];
  const MENU_LABEL = {
    connected: "Dashboard", chat: "Chats", search: "Search", phone: "Pair a device", answers: "AI & Models",
    devices: "Devices", peers: "Remote Systems", pictures: "Files", security: "Security",
    activity: "Activity", options: "Settings",
  };
  const TEXT_SIZES = [0.8, 0.9, 1, 1.15, 1.3];
  const BUBBLE_COLOURS = ["#FF7A1A", "#8A5B00", "#7A6A00", "#52631A", "#2E6B3E", "#1C6B55", "#0F6360", "#0C5A70",
    "#1E4E8C", "#343B8C", "#4B3A8C", "#5E3080", "#7A2A6B", "#8A2B50", "#8C2F2F", "#3A4048"];
  const MIN_SIDE = 190;
  const LOG_ROWS = 300;
  const STATE_WAIT_MS = 60;
  const TOAST_MS = 2200;
  const LIST_DRAG_PX = 6;

  // Keys with a fixed default; every other key defaults to null.
  const STORAGE_DEFAULTS = {
    appearance: "dark", bubble_colour: "#FF7A1A", text_size: "2", tovan_language: "", your_name: "Me",
    page: "connected", "side-tab": "chats", "list-side": "left", chat_pc: "", web_search_mode: "auto",
    suggest_replies: "1", show_steps: "1", show_thinking: "1", personal_history: "", read_aloud: "0",
    use_kokoro: "1", reply_together: "0", image_maker: "",
  };

  // Reads a key through any getItem-shaped store; a failing or missing
  // store gives the default.
  function storageGet(store, key) {
    let v = null;
    try { v = store ? store.getItem(key) : null; } catch (_) { v = null; }
    if (key === "bubble_colour" && v === "#8A3D06") return "#FF7A1A";
    if (v === null || v === undefined) return Object.prototype.hasOwnProperty.call(STORAGE_DEFAULTS, key) ? STORAGE_DEFAULTS[key] : null;
    return String(v);
  }
  function storageSet(store, key, value) {
    try { if (store) store.setItem(key, String(value)); } catch (_) { /* a refused write is ignored */ }
  }
  function storageFlag(store, key) { return storageGet(store, key) === "1"; }
  function storageJson(store, key, fallback) {
    const v = storageGet(store, key);
    if (v === null || v === "") return fallback;
    try { return JSON.parse(v); } catch (_) { return fallback; }
  }

  function appearanceOf(value) { return value === "light" || value === "dim" ? value : "dark"; }
  function textSizeFactor(step) {
    const n = Number.parseInt(step, 10);
    return Number.isInteger(n) && n >= 0 && n < TEXT_SIZES.length ? TEXT_SIZES[n] : 1;
  }

  // The status line under this PC's name: {text, mark ("good", "bad", ""), tip}.
  function statusLine(state) {
    const server = String((state && state.server) || "");
    const bridge = String((state && state.bridge_status) || "");
    const on = !!(state && state.use_bridge);
    const tip = server + (on ? " · bridge: " + bridge : "");
    if (!server.startsWith("Listening")) return { text: server, mark: "bad", tip };
    if (!on) return { text: "Online · this network only", mark: "good", tip };
    if (bridge === "Connected") return { text: "Online · reachable from anywhere", mark: "good", tip };
    return { text: bridge || "Connecting…", mark: bridge.startsWith("Can't") ? "bad" : "", tip };
  }

  // The status bar's dot and words: whether the phone's API answers.
  function serviceLine(state) {
    const server = String((state && state.server) || "");
    if (!state || server.startsWith("Listening")) return { text: "Desktop service running", mark: "good", tip: server };
    if (server.startsWith("Starting")) return { text: "Desktop service starting…", mark: "", tip: server };
    return { text: "Desktop service not answering the phone", mark: "bad", tip: server };
  }

  function systemName(userAgent) {
    const ua = String(userAgent || "");
    if (/Windows/i.test(ua)) return "Windows";
    if (/Mac OS X|Macintosh/i.test(ua)) return "macOS";
    return "Linux";
  }

  function logMark(kind) {
    return { in: "↓", out: "↑", err: "!" }[kind] || "·";
  }

  // How many of the oldest rows go so that at most `limit` stay.
  function logOverflow(count, limit = LOG_ROWS) { return Math.max(0, count - limit); }
  // The view follows new rows only when it was within 40 pixels of its end.
  function logAtEnd(scrollTop, clientHeight, scrollHeight) { return scrollHeight - (scrollTop + clientHeight) <= 40; }

  function clampSideWidth(width, windowWidth) {
    const most = Math.max(MIN_SIDE, Math.floor(windowWidth / 2));
    return Math.min(most, Math.max(MIN_SIDE, Math.round(width)));
  }
  function storedSideWidth(value) {
    const n = Number.parseInt(value, 10);
    return Number.isFinite(n) && n >= MIN_SIDE ? n : null;
  }

  function isListDrag(dx, dy) { return Math.abs(dx) + Math.abs(dy) > LIST_DRAG_PX; }
  function listSideAt(x, windowWidth) { return x > windowWidth / 2 ? "right" : "left"; }

  // A burst of calls gives one run, `wait` ms after the last.
  function debounce(fn, wait, timers = root) {
    let pending = null;
    return function () {
      if (pending !== null) timers.clearTimeout(pending);
      pending = timers.setTimeout(() => { pending = null; fn(); }, wait);
    };
  }

  function normaliseLineEnds(text) { return String(text).replace(/\r\n?/g, "\n"); }

  // The copy pile: the words of several Copy buttons, in the order clicked.
  function makeCopyPile() {
    const items = [];  // {key, text}
    return {
      has: (key) => items.some((i) => i.key === key),
      size: () => items.length,
      text: () => items.map((i) => i.text).join("\n\n"),
      // Adds the words, or takes them out when already in; gives the pile's text.
      toggle(key, text) {
        const at = items.findIndex((i) => i.key === key);
        if (at >= 0) items.splice(at, 1);
        else items.push({ key, text: String(text) });
        return this.text();
      },
      clear() { items.length = 0; },
      // The clipboard holds something else: start again.
      matches(clipboard) { return items.length === 0 || normaliseLineEnds(clipboard) === normaliseLineEnds(this.text()); },
    };
  }

  function copiedChipText(count, word) { return String(word("%d copied")).replace("%d", String(count)); }

  // Where the tabs go back to after opening a section.
  function nextBackTo(page, backTo) { return NOT_BACK.includes(page) ? backTo : page; }

  const pure = {
    PAGES, MORE_PAGES, TEXT_SIZES, BUBBLE_COLOURS, STORAGE_DEFAULTS, storageGet, storageSet, storageFlag, storageJson,
    appearanceOf, textSizeFactor, statusLine, serviceLine, systemName, logMark, logOverflow, logAtEnd, clampSideWidth,
    storedSideWidth, isListDrag, listSideAt, debounce, normaliseLineEnds, makeCopyPile, copiedChipText, nextBackTo,
  };
  if (typeof module === "object" && module.exports) module.exports = pure;
  if (typeof document === "undefined") return;

  // ---- The page ----

  const $ = (id) => document.getElementById(id);
  const store = root.TOVAN_STORAGE || (() => { try { return root.localStorage; } catch (_) { return null; } })();
  const get = (key) => storageGet(store, key);
  const set = (key, value) => storageSet(store, key, value);
  const word = (text) => (typeof root.tovanWord === "function" ? root.tovanWord(text) : text);
  const shell = root.TOVAN_SHELL || null;

  let state = null;
  let curPage = null;
  let tabBackTo = "connected";
  let sideTab = get("side-tab") === "workspace" ? "workspace" : "chats";
  let helpFrom = null;
  // Hooks the sections fill: what a menu row loads, what a redraw draws.
  const onOpen = {};
  const onRedraw = [];

  function invoke(cmd, args) {
    if (!shell) return Promise.reject("The window lost its connection to Tovan Desktop.");
    return shell.invoke(cmd, args);
  }
  // A command the user started: its rejection shows unchanged (translated
  // when the table has it), in the section's status line or the toast.
  async function run(cmd, args, statusEl) {
    try {
      return await invoke(cmd, args);
    } catch (e) {
      const text = word(String(e && e.message ? e.message : e));
      if (statusEl) { statusEl.textContent = text; statusEl.classList.add("bad"); } else toast(text);
      throw e;
    }
  }
  // A background load: a failure keeps the last drawing.
  async function load(cmd, args, fallback = null) {
    try { return await invoke(cmd, args); } catch (_) { return fallback; }
  }

  let toastTimer = null;
  function toast(text) {
    const el = $("toast");
    el.textContent = text;
    el.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; toastTimer = null; }, TOAST_MS);
  }

  async function writeClipboard(text) {
    try { await navigator.clipboard.writeText(text); return true; } catch (_) { /* try the older way */ }
    const area = document.createElement("textarea");
    area.value = text;
    area.className = "offscreen";
    document.body.appendChild(area);
    area.select();
    let done = false;
    try { done = document.execCommand("copy"); } catch (_) { done = false; }
    area.remove();
    return done;
  }
  async function copy(text, what) {
    if (await writeClipboard(text)) toast(word(what) + word(" copied"));
    else toast(word("Couldn't copy. Select it and press Ctrl+C."));
  }
  function setField(id, value) {
    const el = $(id);
    if (el && document.activeElement !== el) el.value = value;
  }

  const pile = makeCopyPile();
  async function pileCheck() {
    const now = await load("clipboard_text", {}, null);
    if (typeof now === "string" && !pile.matches(now)) { pile.clear(); drawPile(); }
  }
  function drawPile() {
    document.querySelectorAll("[data-copy-key]").forEach((b) => {
      b.textContent = word(pile.has(b.dataset.copyKey) ? "Copied" : "Copy");
    });
    const chip = $("copy-chip");
    if (!chip) return;
    chip.hidden = pile.size() < 2;
    const label = chip.querySelector(".copy-count");
    if (label) label.textContent = copiedChipText(pile.size(), word);
  }
  async function pileToggle(key, text) {
    await pileCheck();
    const all = pile.toggle(key, text);
    await writeClipboard(all);
    drawPile();
  }
  async function pileClear() { pile.clear(); await writeClipboard(""); drawPile(); }
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && pile.size() > 0) { pile.clear(); drawPile(); }
  });
  root.addEventListener("focus", () => { pileCheck(); });

  // ---- Looks and text size ----

  function applyLook(look) { document.documentElement.setAttribute("data-look", appearanceOf(look)); }
  let sizedRules = null;
  function applyTextSize(step) {
    const factor = textSizeFactor(step);
    if (sizedRules === null) {
      // Each pixel font size is rewritten once to follow one variable.
      sizedRules = [];
      for (const sheet of document.styleSheets) {
        let rules;
        try { rules = sheet.cssRules; } catch (_) { continue; }
        for (const rule of rules) {
          if (!rule.style || rule.selectorText === undefined || rule.selectorText.includes(".size-a")) continue;
          const m = /^([\d.]+)px$/.exec(rule.style.fontSize || "");
          if (m) sizedRules.push(rule), rule.style.fontSize = `calc(${m[1]}px * var(--text-factor))`;
        }
      }
    }
    document.documentElement.style.setProperty("--text-factor", String(factor));
  }

  // ---- Sections and the side menu ----

  function showPage(name, { fromMenu = false } = {}) {
    if (!PAGES.includes(name)) name = "connected";
    const leaving = curPage;
    curPage = name;
    for (const p of PAGES) { const el = $("page-" + p); if (el) el.hidden = p !== name; }
    document.querySelectorAll(".nav-row[data-page]").forEach((r) => r.classList.toggle("on", r.dataset.page === name));
    setMoreOpen(MORE_PAGES.includes(name));
    $("main").scrollTop = 0;
    document.body.classList.toggle("chat-page-open", name === "chat" || name === "codex");
    set("page", name);
    tabBackTo = nextBackTo(name, tabBackTo);
    drawTabs();
    if (name !== "howto") helpFrom = null;
    if (leaving === "chat" && name !== "chat" && onOpen.leaveChat) onOpen.leaveChat();
    if (fromMenu && onOpen[name]) onOpen[name]();
  }
  function setMoreOpen(open) {
    $("nav-more-box").hidden = !open;
    $("nav-more").setAttribute("aria-expanded", open ? "true" : "false");
  }
  function drawTabs() {
    const marked = curPage === "pictures" ? "gallery" : curPage === "options" ? "settings" : sideTab;
    document.querySelectorAll("#side-tabs .tab").forEach((t) => t.classList.toggle("on", t.dataset.tab === marked));
    $("chat-list").hidden = sideTab !== "chats";
    $("nav-pages").hidden = sideTab !== "workspace";
  }
  function tab(which) {
    if (which === "gallery") return showPage("pictures");
    if (which === "settings") return showPage(curPage === "options" ? tabBackTo : "options");
    sideTab = which;
    set("side-tab", which);
    if (NOT_BACK.includes(curPage)) showPage(tabBackTo);
    drawTabs();
  }
  function openHelp() {
    const from = curPage !== "howto" ? curPage : helpFrom;
    showPage("howto");
    helpFrom = from;
    const crumb = $("crumb-howto");
    crumb.textContent = "";
    if (from && MENU_LABEL[from]) {
      const back = document.createElement("button");
      back.type = "button";
      back.className = "crumb-back";
      back.textContent = "‹ " + word(MENU_LABEL[from]);
      back.addEventListener("click", () => showPage(from));
      crumb.appendChild(back);
    } else crumb.textContent = word("Help");
  }

  function wireMenu() {
    document.querySelectorAll(".nav-row[data-page]").forEach((row) =>
      row.addEventListener("click", () => showPage(row.dataset.page, { fromMenu: true })));
    $("nav-more").addEventListener("click", () => setMoreOpen($("nav-more-box").hidden));
    document.querySelectorAll("#side-tabs .tab").forEach((t) => t.addEventListener("click", () => tab(t.dataset.tab)));
    $("help-btn").addEventListener("click", openHelp);
    $("pc-pick").addEventListener("click", () => showPage("peers", { fromMenu: true }));
    $("sys-add").addEventListener("click", () => showPage("phone", { fromMenu: true }));
  }

  function wireGrip() {
    const grip = $("side-grip");
    const side = $("side");
    const stored = storedSideWidth(get("side-width"));
    if (stored !== null) side.style.width = clampSideWidth(stored, innerWidth) + "px";
    let dragging = false;
    grip.addEventListener("pointerdown", (e) => {
      dragging = true;
      grip.setPointerCapture(e.pointerId);
      document.body.classList.add("dragging");
    });
    grip.addEventListener("pointermove", (e) => {
      if (!dragging) return;
      // Right to left, the menu sits on the right and grows leftwards.
      const box = side.getBoundingClientRect();
      const wanted = document.documentElement.dir === "rtl" ? box.right - e.clientX : e.clientX - box.left;
      side.style.width = clampSideWidth(wanted, innerWidth) + "px";
    });
    const end = () => {
      if (!dragging) return;
      dragging = false;
      document.body.classList.remove("dragging");
      set("side-width", String(Math.round(side.getBoundingClientRect().width)));
    };
    grip.addEventListener("pointerup", end);
    grip.addEventListener("pointercancel", end);
    grip.addEventListener("lostpointercapture", end);
    grip.addEventListener("dblclick", () => {
      side.style.width = "";
      try { store && store.removeItem("side-width"); } catch (_) { /* ignored */ }
    });
  }

  function wireListPanel() {
    const panel = $("side-list");
    const top = $("side-list-top");
    panel.dataset.side = get("list-side") === "right" ? "right" : "left";
    let start = null;
    let moved = false;
    top.addEventListener("pointerdown", (e) => { start = { x: e.clientX, y: e.clientY }; moved = false; top.setPointerCapture(e.pointerId); });
    top.addEventListener("pointermove", (e) => {
      if (!start) return;
      if (!moved && isListDrag(e.clientX - start.x, e.clientY - start.y)) moved = true;
      if (moved) panel.dataset.landing = listSideAt(e.clientX, innerWidth);
    });
    top.addEventListener("pointerup", (e) => {
      if (start && moved) {
        panel.dataset.side = listSideAt(e.clientX, innerWidth);
        set("list-side", panel.dataset.side);
      }
      delete panel.dataset.landing;
      start = null;
    });
    // A drag is not also a click on the top row.
    top.addEventListener("click", (e) => { if (moved) { e.stopImmediatePropagation(); moved = false; } }, true);
  }

  function wireSettings() {
    const look = $("opt-appearance");
    look.value = appearanceOf(get("appearance"));
    look.addEventListener("change", () => { set("appearance", look.value); applyLook(look.value); });
    const size = $("opt-text-size");
    size.value = String(Math.round(TEXT_SIZES.indexOf(textSizeFactor(get("text_size")))));
    size.addEventListener("input", () => { set("text_size", size.value); applyTextSize(size.value); });
  }

  // ---- State and events ----

  function drawStatus() {
    if (!state) return;
    const line = statusLine(state);
    const text = $("status-text");
    text.textContent = line.text;
    const status = $("status");
    status.classList.toggle("good", line.mark === "good");
    status.classList.toggle("bad", line.mark === "bad");
    status.title = line.tip;
    const service = serviceLine(state);
    const svc = $("svc-state");
    svc.textContent = service.text;
    svc.parentElement.title = service.tip;
    const dot = svc.previousElementSibling;
    dot.classList.toggle("good", service.mark === "good");
    dot.classList.toggle("bad", service.mark === "bad");
  }
  function drawSystem() {
    if (state && state.pc_name) $("pc-name").textContent = state.pc_name;
    const secure = state && state.bridge_status === "Connected";
    $("sys-line").textContent = systemName(navigator.userAgent) + (secure ? " · Secure connection" : "");
  }
  function redraw() {
    drawStatus();
    for (const draw of onRedraw) {
      try { draw(state); } catch (e) { console.warn(e); }
    }
  }
  async function loadState() {
    const next = await load("get_state", {}, null);
    if (next && typeof next === "object") { state = next; drawSystem(); redraw(); }
  }
  const stateChanged = debounce(loadState, STATE_WAIT_MS);

  function addLog(entry) {
    const log = $("log");
    const empty = $("log-empty");
    if (empty) empty.remove();
    const follow = logAtEnd(log.scrollTop, log.clientHeight, log.scrollHeight);
    const row = document.createElement("div");
    row.className = "log-row kind-" + String((entry && entry.kind) || "info").replace(/[^a-z]/g, "");
    const time = document.createElement("span");
    time.className = "log-time";
    time.textContent = String((entry && entry.time) || "");
    const mark = document.createElement("span");
    mark.className = "log-mark";
    mark.textContent = logMark(entry && entry.kind);
    const text = document.createElement("span");
    text.className = "log-text";
    text.textContent = String((entry && entry.text) || "");
    row.append(time, mark, text);
    log.appendChild(row);
    for (let n = logOverflow(log.children.length); n > 0; n--) log.firstElementChild.remove();
    if (follow) log.scrollTop = log.scrollHeight;
  }

  async function start() {
    applyTextSize(get("text_size"));
    wireMenu();
    wireGrip();
    wireListPanel();
    wireSettings();
    drawSystem();
    showPage(get("page"));
    setInterval(drawSystem, 3000);
    if (!shell) return;
    shell.listen("state-changed", stateChanged).catch(() => {});
    shell.listen("log", (e) => addLog(e && e.payload !== undefined ? e.payload : e)).catch(() => {});
    await loadState();
    if (onOpen.chatList) onOpen.chatList();
    const logs = await load("get_logs", {}, []);
    if (Array.isArray(logs)) logs.forEach(addLog);
    setInterval(() => { if (curPage !== "chat" && onOpen.chatList) onOpen.chatList(); }, 60000);
  }

  root.Tovan = Object.freeze({
    invoke, run, load, toast, copy, setField, showPage, get, set, word, onOpen, onRedraw,
    pileToggle, pileClear, addLog, state: () => state, page: () => curPage, pure,
  });
  document.documentElement.dataset.frame = "ready";
  start();
})(typeof window !== "undefined" ? window : globalThis);
