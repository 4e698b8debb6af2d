// The Codex Desktop section: mirrors the chat open in the ChatGPT/Codex
// desktop app on this PC and writes into it. The whole chat comes from
// Codex's own files; only what Codex is doing, asking and offering comes from
// its window, read through the screen route. Everything read from that
// window is drawn as text, and every action goes through the action route,
// one at a time.
(function (root) {
  "use strict";

  // ---- Reading a screen (pure; node's tests load these without a document) ----

  // Words of Codex's own window that are never chats or message text.
  const WINDOW_WORDS = new Set(["Skip to content", "Back", "Forward", "Hide sidebar", "Show sidebar", "File", "Edit",
    "View", "Help", "Home", "Images", "Scheduled", "Library", "Plugins", "Explore", "Update available",
    "Open profile menu", "Search", "Pinned", "Projects", "Recents", "Chat actions", "Unpin chat", "Pin chat",
    "Pinned options", "Chat sidebar options", "Filter chats and work", "Project sidebar options", "Add new project",
    "Copy", "Copy message", "Edit message", "Rate response", "Fork chat from here", "User attachment",
    "Toggle summary", "New tab", "Add files and more", "Change permissions", "Dictate", "Start voice chat", "Minimize",
    "Maximize", "Restore", "Close"]);
  const NOT_CHATS = ["Project actions", "Start new chat in", "Switch mode", "View activity"];
  const NOT_ANSWERS = ["Jump to"];
  const TIME_STAMP = /^(?:(?:Yesterday|Today|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday) )?\d{1,2}:\d{2}(?: ?(?:AM|PM))?$/;
  const DOING = /^(?:(?:Thinking|Working for|Working|Thought for)\s*\S|Searching|Reading)/;
  const SAME_LINE_PX = 6;
  const EDGE_PX = 40;
  // A message sent from here counts as seen when Codex's copy is among the
  // last few and was said no earlier than this before it went.
  const SEEN_AMONG = 6;
  const SEEN_EARLY_MS = 5000;

  const textOf = (n) => String(n && n.text !== undefined && n.text !== null ? n.text : "").trim();
  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
  const isWindowWord = (t) => WINDOW_WORDS.has(t);
  const isTimeStamp = (t) => TIME_STAMP.test(t);
  const isDoing = (t) => DOING.test(t);
  const saidBy = (t) => (t === "You said:" ? "you" : t.endsWith(" said:") ? "codex" : null);

  // What the page reads from one screen: {title, chats [{text, node}],
  // turns [{who "you" | "codex" | "step", text}], question {text, answers
  // [node]} or null, box (the message box's node) or null}.
  function readScreen(screen) {
    const nodes = (screen && Array.isArray(screen.nodes) ? screen.nodes : [])
      .filter((n) => n && typeof n === "object");
    const box = nodes.find((n) => n.role === "edit") || null;
    const said = nodes.filter((n) => saidBy(textOf(n)) !== null);
    let edge = null;
    if (said.length) edge = Math.min(...said.map((n) => num(n.left))) - EDGE_PX;
    else if (box) edge = num(box.left) - EDGE_PX;
    const bottom = box ? num(box.top) : Infinity;
    const out = { title: null, chats: [], turns: [], question: null, box };
    if (edge === null) return out;

    // Codex's chat list: a chat's button shows its name at least twice.
    const left = nodes.filter((n) => n.role === "button" && num(n.left) < edge)
      .map((n) => ({ node: n, text: textOf(n).replace(/^Unread\s*/, "").trim() }));
    const seen = new Map();
    for (const b of left) seen.set(b.text, (seen.get(b.text) || 0) + 1);
    for (const b of left) {
      const t = b.text;
      if (!t || seen.get(t) < 2 || isWindowWord(t) || t === "New chat" || NOT_CHATS.some((p) => t.startsWith(p))) continue;
      if (out.chats.some((c) => c.text === t)) continue;
      out.chats.push(b);
    }

    // The chat area, top to bottom, then left to right.
    const area = nodes.filter((n) => n !== box && num(n.left) >= edge && num(n.top) < bottom)
      .map((n, i) => ({ n, i }))
      .sort((a, b) => (num(a.n.top) - num(b.n.top)) || (num(a.n.left) - num(b.n.left)) || (a.i - b.i))
      .map((x) => x.n);
    let turn = null;
    let last = null;
    const join = (n, t) => {
      const sameLine = last && num(n.top) - (num(last.top) + num(last.height)) < SAME_LINE_PX;
      turn.text = turn.text ? turn.text + (sameLine ? " " : "\n\n") + t : t;
      last = n;
    };
    for (const n of area) {
      const t = textOf(n);
      if (!t || isWindowWord(t) || isTimeStamp(t) || t === "Latest response" || t.startsWith("Project:")) continue;
      const who = saidBy(t);
      if (who) {
        turn = { who, text: "" };
        out.turns.push(turn);
        last = null;
        continue;
      }
      const button = n.role === "button";
      if ((button && t.startsWith("Worked for")) || isDoing(t)) {
        out.turns.push({ who: "step", text: t });
        turn = null;
        last = null;
        continue;
      }
      if (button && t.startsWith("Generated image")) {
        if (turn) join(n, "🖼 " + t);
        continue;
      }
      if (button) continue;
      if (!turn) {
        if (out.title === null) out.title = t;
        continue;
      }
      join(n, t);
    }
    // Turns that gathered no words are no messages.
    out.turns = out.turns.filter((x) => x.text);

    // What Codex asks after its latest response, and the buttons that answer it.
    let from = -1;
    area.forEach((n, i) => { if (textOf(n) === "Latest response") from = i; });
    if (from >= 0) {
      const asked = [];
      let at = -1;
      for (let i = from + 1; i < area.length; i++) {
        const t = textOf(area[i]);
        if (area[i].role !== "button" && t.endsWith("?")) { asked.push(t); if (at < 0) at = i; }
      }
      if (asked.length) {
        const answers = area.slice(at + 1).filter((n) => {
          const t = textOf(n);
          return n.role === "button" && t && !isWindowWord(t) && t !== "Scroll to bottom" && !NOT_ANSWERS.some((p) => t.startsWith(p));
        });
        out.question = { text: asked.join("\n"), answers };
      }
    }
    return out;
  }

  // A message time from Codex's files in ms (an ISO text or a number); 0 unknown.
  function timeOf(at) {
    if (typeof at === "number" && Number.isFinite(at)) return at > 0 && at < 1e12 ? at * 1000 : at;
    const s = String(at || "").trim();
    if (!s) return 0;
    const n = Number(s);
    if (Number.isFinite(n)) return n > 0 && n < 1e12 ? n * 1000 : n;
    const d = Date.parse(s);
    return Number.isFinite(d) ? d : 0;
  }

  // Whether a message sent from here ({text, at}) has arrived: a user message
  // among the last six with the same words, said no earlier than 5 s before
  // it was sent (a message of unknown time counts by its words).
  function hasArrived(sent, messages, sameWords) {
    const list = Array.isArray(messages) ? messages.slice(-SEEN_AMONG) : [];
    return list.some((m) => {
      if (!m || (m.role !== "user" && m.who !== "you")) return false;
      if (!sameWords(String(m.text || ""), sent.text)) return false;
      const at = timeOf(m.at);
      return at === 0 || at >= sent.at - SEEN_EARLY_MS;
    });
  }

  // The body of an action on one node of a read screen.
  function actionBody(screen, node, action, input) {
    const body = { window: screen.window, context: screen.context, action };
    for (const k of ["id", "role", "text", "left", "top", "width", "height"]) body[k] = node[k] === undefined ? null : node[k];
    if (action === "send") body.input = input;
    return body;
  }

  const CodexScreen = Object.freeze({ readScreen, hasArrived, actionBody, timeOf, isTimeStamp, isDoing, WINDOW_WORDS });
  root.CodexScreen = CodexScreen;
  if (typeof module !== "undefined" && module.exports) module.exports = CodexScreen;
  if (typeof document === "undefined" || !root.Tovan) return;

  // ---- The section ----

  const T = root.Tovan;
  const word = T.word;
  const $ = (id) => document.getElementById(id);
  const READ_EVERY_MS = 4000;
  const AFTER_ACTION_MS = 600;
  const SCREEN_PATH = "/tovan/gpt/screen";
  const ACTION_PATH = "/tovan/gpt/action";
  const message = (e) => String(e && e.message ? e.message : e || "");
  const sameWords = (a, b) => T.pure.wordsMatch(a, b);

  const cx = {
    timer: null, reading: false, acting: false, screen: null, read: null, failure: "",
    thread: "", threadTitle: "", picked: "", clickedFor: "", fromFiles: false, messages: [], working: false,
    filesTitle: "", sent: [], pics: new Map(), drawnKey: "",
  };

  function open() {
    if (!cx.timer) cx.timer = setInterval(tick, READ_EVERY_MS);
    draw();
    tick();
  }
  function stop() {
    if (cx.timer) clearInterval(cx.timer);
    cx.timer = null;
  }
  // A chat picked in the chat list: Codex is asked to show it.
  function openChat(id) {
    cx.thread = String(id || "");
    cx.threadTitle = "";
    cx.picked = "";
    cx.clickedFor = "";
    cx.messages = [];
    cx.drawnKey = "";
    if (T.page() === "codex") open();
  }

  async function tick() {
    if (T.page() !== "codex") { stop(); return; }
    if (cx.reading || cx.acting) return;
    cx.reading = true;
    try { await readOnce(); } finally { cx.reading = false; }
  }

  async function readOnce() {
    let screen;
    try {
      screen = await T.invoke("pc_call", { pc: null, method: "GET", path: SCREEN_PATH, body: null });
      if (!screen || typeof screen !== "object" || !Array.isArray(screen.nodes)) throw new Error("");
    } catch (e) {
      cx.screen = null;
      cx.read = null;
      cx.failure = message(e) || "Couldn't reach Codex Desktop on your PC";
      draw();
      return;
    }
    cx.failure = "";
    cx.screen = screen;
    const read = readScreen(screen);
    cx.read = read;
    // Codex shows a chat other than the one picked here: its button is clicked once.
    if (cx.picked && read.title !== cx.picked && cx.clickedFor !== cx.picked) {
      const c = read.chats.find((x) => x.text === cx.picked);
      if (c) {
        cx.clickedFor = cx.picked;
        await act("click", c.node, "", { reading: true });
        return;
      }
    }
    // A chat opened in Codex itself: the files follow the window.
    if (cx.thread && !cx.picked && cx.threadTitle && read.title && read.title !== cx.threadTitle) {
      cx.thread = "";
      cx.threadTitle = "";
    }
    const args = cx.thread ? { id: cx.thread, title: "" } : { id: "", title: cx.picked || read.title || "" };
    const files = await T.load("codex_desktop_history", args, null);
    if (T.page() !== "codex") return;
    if (files && Array.isArray(files.messages) && files.messages.length) {
      if (!cx.thread) cx.threadTitle = read.title || "";
      const pickedById = !!cx.thread && !cx.picked && !cx.threadTitle;
      cx.thread = String(files.id || cx.thread || "");
      cx.filesTitle = String(files.title || "");
      // A chat picked by its id: its name is what Codex's list shows.
      if (pickedById && cx.filesTitle) { cx.picked = cx.filesTitle; cx.threadTitle = cx.filesTitle; }
      cx.fromFiles = true;
      cx.working = files.working === true;
      cx.messages = files.messages.map((m) => ({ who: m.role === "user" ? "you" : "codex", text: String(m.text || ""),
        images: Array.isArray(m.images) ? m.images.map(String) : [], at: m.at }));
      if (cx.picked && cx.picked === cx.filesTitle && read.title === cx.picked) cx.picked = "";
    } else {
      cx.fromFiles = false;
      cx.filesTitle = "";
      cx.working = false;
      cx.messages = read.turns.map((t) => ({ who: t.who, text: t.text, images: [], at: null }));
      if (cx.picked && read.title === cx.picked) cx.picked = "";
    }
    cx.sent = cx.sent.filter((s) => !hasArrived(s, cx.messages, sameWords));
    draw();
  }

  // One action in Codex's window; then a short pause and a fresh read.
  async function act(action, node, input = "", { reading = false } = {}) {
    if (!cx.screen || cx.acting) return false;
    cx.acting = true;
    let ok = false;
    try {
      await T.run("pc_call", { pc: null, method: "POST", path: ACTION_PATH, body: actionBody(cx.screen, node, action, input) });
      ok = true;
    } catch (_) {
      ok = false;
    }
    await new Promise((r) => setTimeout(r, AFTER_ACTION_MS));
    cx.acting = false;
    if (reading) await readOnce();
    else tick();
    return ok;
  }

  async function send() {
    const boxEl = $("codex-box");
    const text = boxEl.value.trim();
    if (!text || !(cx.read && cx.read.box) || !cx.screen) return;
    boxEl.value = "";
    const sent = { text, at: Date.now() };
    cx.sent.push(sent);
    draw();
    // An action under way (a click and its read) goes first; the box is
    // found again on the screen read after it.
    while (cx.acting || cx.reading) await new Promise((r) => setTimeout(r, 50));
    const box = cx.read && cx.read.box;
    const ok = !!box && !!cx.screen && await act("send", box, text);
    if (!ok) {
      cx.sent = cx.sent.filter((s) => s !== sent);
      // The words are not lost: they go back to an empty box.
      if (!boxEl.value) boxEl.value = text;
      draw();
    }
  }

  // ---- Drawing ----

  function picture(path, into) {
    if (!cx.pics.has(path)) {
      cx.pics.set(path, null);
      T.load("picked_picture_data", { path }, null).then((url) => {
        const ok = typeof url === "string" && url.startsWith("data:image/");
        cx.pics.set(path, ok ? url : "");
        if (ok) { cx.drawnKey = ""; draw(); }
      });
    }
    const url = cx.pics.get(path);
    if (!url) return;
    const img = document.createElement("img");
    img.className = "msg-pic";
    img.alt = "";
    img.src = url;
    img.addEventListener("click", () => T.openViewer(url, path.split(/[\\/]/).pop() || "", null));
    into.appendChild(img);
  }

  function messageEl(m, n) {
    if (m.who === "step") return T.content("div", "codex-step muted", m.text);
    const mine = m.who === "you";
    const item = T.el("div", "msg " + (mine ? "mine" : "theirs"));
    if (!mine) item.appendChild(T.content("div", "msg-name", "Codex"));
    const bubble = T.el("div", "bubble");
    if (mine) {
      if (m.images && m.images.length) {
        const pics = T.el("div", "msg-pics");
        for (const p of m.images) picture(p, pics);
        bubble.appendChild(pics);
      }
      if (m.text) bubble.appendChild(T.content("div", "rich plain", m.text));
    } else {
      bubble.appendChild(T.rich(m.text, "codex:" + n));
      if (m.images && m.images.length) {
        const pics = T.el("div", "msg-pics");
        for (const p of m.images) picture(p, pics);
        bubble.appendChild(pics);
      }
    }
    item.appendChild(bubble);
    if (mine && m.seen) item.appendChild(T.el("div", "msg-time", word("Seen on your PC")));
    if (mine && m.sending) item.appendChild(T.el("div", "msg-time codex-sending", word("Sending…")));
    return item;
  }

  function draw() {
    const list = $("codex-messages");
    if (!list) return;
    const read = cx.read;
    $("codex-title").textContent = cx.failure ? word("Codex Desktop") : (cx.filesTitle || (read && read.title) || word("Codex Desktop"));
    const chatsBtn = $("codex-chats");
    chatsBtn.disabled = !(read && read.chats.length);
    const boxEl = $("codex-box");
    const hasBox = !!(read && read.box);
    boxEl.disabled = !hasBox;
    boxEl.placeholder = word(hasBox || !read ? "Message Codex" : "No message box on the PC's screen");
    $("codex-send").disabled = !hasBox;

    const scroll = $("codex-scroll");
    const atEnd = scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight <= 60;
    const items = [];
    if (cx.failure) {
      items.push(T.el("div", "empty codex-failure", word(cx.failure)));
    } else if (!read) {
      items.push(T.el("div", "empty", word("Asking your PC…")));
    } else {
      const shown = cx.messages.map((m) => ({ ...m, seen: cx.fromFiles && m.who === "you" }));
      for (const s of cx.sent) shown.push({ who: "you", text: s.text, images: [], sending: true });
      if (!shown.length) items.push(T.el("div", "empty", word("No messages in this Codex chat yet.")));
      shown.forEach((m, n) => items.push(messageEl(m, n)));
    }
    // Redrawn only when something changed, so a selection survives the reads.
    const key = JSON.stringify([cx.failure, !!read, cx.messages, cx.sent.map((s) => s.text), cx.fromFiles, [...cx.pics.values()].filter(Boolean).length]);
    if (key !== cx.drawnKey) {
      cx.drawnKey = key;
      list.replaceChildren(...items);
      if (atEnd) scroll.scrollTop = scroll.scrollHeight;
    }

    const working = $("codex-working");
    const steps = read ? read.turns.filter((t) => t.who === "step") : [];
    working.hidden = !(cx.fromFiles && cx.working && !cx.failure);
    working.textContent = steps.length ? steps[steps.length - 1].text : word("Thinking");

    const q = read && !cx.failure ? read.question : null;
    const askBox = $("codex-question");
    askBox.hidden = !q;
    $("codex-ask").textContent = q ? q.text : "";
    $("codex-ask").setAttribute("data-no-translate", "");
    const answers = $("codex-answers");
    answers.textContent = "";
    if (q) {
      for (const node of q.answers) {
        const b = T.btn("", () => act("click", node), "choice");
        b.appendChild(T.content("span", "", textOf(node)));
        answers.appendChild(b);
      }
    }
  }

  // "Chats": Codex's own list as a menu.
  function chatsMenu() {
    const menu = $("codex-menu");
    const button = $("codex-chats");
    if (!menu.hidden) { closeMenu(); return; }
    const chats = cx.read ? cx.read.chats : [];
    if (!chats.length) return;
    menu.textContent = "";
    for (const c of chats) {
      const b = T.btn("", () => {
        closeMenu();
        cx.thread = "";
        cx.threadTitle = "";
        cx.picked = c.text;
        cx.clickedFor = c.text;
        act("click", c.node);
      });
      b.setAttribute("role", "menuitem");
      b.appendChild(T.content("span", "", c.text));
      menu.appendChild(b);
    }
    menu.hidden = false;
    button.setAttribute("aria-expanded", "true");
    const first = menu.querySelector("button");
    if (first) first.focus();
  }
  function closeMenu() {
    $("codex-menu").hidden = true;
    $("codex-chats").setAttribute("aria-expanded", "false");
  }

  function wire() {
    if (!$("page-codex")) return;
    $("codex-send").addEventListener("click", send);
    $("codex-box").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
    });
    $("codex-chats").addEventListener("click", chatsMenu);
    $("codex-menu").addEventListener("keydown", (e) => {
      const items = [...$("codex-menu").querySelectorAll("button")];
      const at = items.indexOf(document.activeElement);
      if (e.key === "Escape") { e.preventDefault(); closeMenu(); $("codex-chats").focus(); }
      else if (e.key === "ArrowDown" && items.length) { e.preventDefault(); items[(at + 1) % items.length].focus(); }
      else if (e.key === "ArrowUp" && items.length) { e.preventDefault(); items[(at - 1 + items.length) % items.length].focus(); }
    });
    document.addEventListener("click", (e) => {
      if (!$("codex-menu").hidden && !e.target.closest("#codex-menu, #codex-chats")) closeMenu();
    });
    T.onOpen.openCodexChat = openChat;
    // However the section comes to show (the menu, a tab going back, the
    // section kept from the last run), it starts reading.
    new MutationObserver(() => { if (!$("page-codex").hidden) open(); })
      .observe($("page-codex"), { attributes: true, attributeFilter: ["hidden"] });
    if (T.page() === "codex") open();
  }
  wire();
})(typeof window !== "undefined" ? window : globalThis);
