// Search all chats: one field over every chat (the user's own, this PC's
// Claude chats and the chats of the linked computers), and, with nothing
// typed, a browse view of the recent and older chats.
(function (root) {
  "use strict";

  // ---- Pure helpers (node's tests load these without a document) ----

  const SEARCH_PAUSE_MS = 250;
  const BROWSE_ROWS = 5;

  const asMs = (t) => { const n = Number(t) || 0; return n > 0 && n < 1e12 ? n * 1000 : n; };

  // Where an other computer's chat lives, as its row says.
  function otherWhere(chat, pc, pcName) {
    const cliKind = /tovan cli/i.test(String(pc && pc.kind || ""));
    const cursor = String(chat && chat.id || "").startsWith("cursor:");
    const app = cursor ? (cliKind ? "Cursor CLI " : "Cursor Desktop ") : (cliKind ? "Claude CLI " : "Claude Desktop ");
    return app + pcName;
  }
  // The list kind an other computer's chat opens as.
  function otherKind(chat, pc) {
    const cliKind = /tovan cli/i.test(String(pc && pc.kind || ""));
    if (String(chat && chat.id || "").startsWith("cursor:")) return "cursor-desktop";
    return cliKind ? "claude-cli" : "claude-desktop";
  }
  // An other computer's chats whose titles hold the query, case aside.
  function titleHits(chats, query) {
    const q = String(query || "").trim().toLowerCase();
    if (!q) return [];
    return (Array.isArray(chats) ? chats : []).filter((c) => c && String(c.title || "").toLowerCase().includes(q));
  }

  // The browse view's headings: {title, flame?, rows [{title, when, open}]}.
  // `claude`: this PC's Claude Desktop and Claude Code chats; `mine`: the
  // user's own chats, each {brand, ...}. Recent means active since `midnight`.
  function browseGroups(claude, mine, midnight) {
    const newest = (a, b) => b.when - a.when;
    const c = claude.slice().sort(newest);
    const m = mine.slice().sort(newest);
    const groups = [];
    const recent = [...c.filter((r) => r.when >= midnight), ...m.filter((r) => r.when >= midnight)];
    if (recent.length) groups.push({ title: "Recent Chats", flame: true, rows: recent });
    const olderClaude = c.filter((r) => r.when < midnight);
    if (olderClaude.length) groups.push({ title: "Claude Desktop", rows: olderClaude });
    const brands = new Map();
    for (const r of m.filter((x) => x.when < midnight)) {
      if (!brands.has(r.brand)) brands.set(r.brand, []);
      brands.get(r.brand).push(r);
    }
    for (const [brand, rows] of brands) groups.push({ title: brand, rows });
    return groups;
  }
  // The rows a heading shows and its button's text ("" for none).
  function browseShown(rows, all, word = (t) => t) {
    if (rows.length <= BROWSE_ROWS) return { rows, more: "" };
    if (all) return { rows, more: word("Show Less") };
    return { rows: rows.slice(0, BROWSE_ROWS), more: String(word("Show All %s")).replace("%s", String(rows.length)) };
  }

  const SearchView = Object.freeze({ otherWhere, otherKind, titleHits, browseGroups, browseShown, SEARCH_PAUSE_MS, BROWSE_ROWS });
  root.SearchView = SearchView;
  if (typeof module !== "undefined" && module.exports) module.exports = SearchView;
  if (typeof document === "undefined" || !root.Tovan) return;

  // ---- The section ----

  const T = root.Tovan;
  const word = T.word;
  const P = T.pure;
  const $ = (id) => document.getElementById(id);
  const message = (e) => String(e && e.message ? e.message : e || "");
  const listOf = (reply) => (Array.isArray(reply) ? reply : (reply && Array.isArray(reply.chats) ? reply.chats : []));
  const pcNick = (pc) => T.get("pcnick:" + String(pc.name || "")) || T.get("pcnick:" + pc.id) || String(pc.name || pc.id || "");

  // Every change starts a search and makes any older one stale.
  const s = { gen: 0, timer: null, all: new Set() };

  function open() {
    const field = $("search-input");
    field.focus();
    field.select();
    if (!field.value.trim()) start();
  }

  function start() {
    const gen = ++s.gen;
    if (s.timer) clearTimeout(s.timer);
    s.timer = null;
    const query = $("search-input").value;
    if (!query.trim()) { browse(gen); return; }
    status("Searching…");
    $("search-hits").textContent = "";
    s.timer = setTimeout(() => { s.timer = null; search(query, gen); }, SEARCH_PAUSE_MS);
  }

  function status(text) {
    const line = $("search-status");
    line.textContent = text ? word(text) : "";
    line.hidden = !text;
  }

  async function search(query, gen) {
    let own = [];
    try {
      const reply = await T.invoke("search_chats", { query });
      own = reply && Array.isArray(reply.hits) ? reply.hits : [];
    } catch (e) {
      if (gen === s.gen) T.toast(word(message(e)));
    }
    if (gen !== s.gen) return;
    const pcsReply = await T.load("other_pcs", {}, { pcs: [] });
    const pcs = pcsReply && Array.isArray(pcsReply.pcs) ? pcsReply.pcs : [];
    const others = await Promise.all(pcs.map((pc) => T.invoke("other_pc_chats", { id: pc.id })
      .then((r) => ({ pc, chats: titleHits(listOf(r), query) }), () => ({ pc, chats: [] }))));
    if (gen !== s.gen) return;
    drawHits(query, own, others);
  }

  function hitRow(title, where, count, openIt) {
    const row = T.el("button", "search-hit");
    row.type = "button";
    const words = T.el("span", "hit-words");
    words.appendChild(T.content("span", "hit-title", title || word("Chat")));
    words.appendChild(T.content("span", "hit-where muted", where));
    row.appendChild(words);
    if (count) {
      const n = T.el("span", "hit-count", String(count));
      n.title = word(count === 1 ? "1 match" : "%d matches").replace("%d", String(count));
      row.appendChild(n);
    }
    row.addEventListener("click", openIt);
    return row;
  }

  function drawHits(query, own, others) {
    const box = $("search-hits");
    const now = Date.now();
    const rows = [];
    for (const h of own) {
      const ago = P.ago(h.when, now, word);
      const tovan = h.tovan === true;
      // The app's name stays as it is; only "how long ago" is in the language.
      const app = tovan ? P.kindShort(h.kind) : h.kind === "claude-desktop" ? "Claude Desktop" : "Claude CLI";
      const where = app + " · " + ago;
      const title = String(h.title || "");
      rows.push(hitRow(title, where, Number(h.count) || 0, () => {
        if (tovan) openHit(query, () => T.openMyChat(String(h.id), title));
        else openHit(query, () => openApp({ kind: h.kind === "claude-desktop" ? "claude-desktop" : "claude-cli",
          key: "pc:" + (h.id || title), id: h.id, title, pc: "", app: true }));
      }));
    }
    for (const { pc, chats } of others) {
      for (const c of chats) {
        const title = String(c.title || "");
        rows.push(hitRow(title, otherWhere(c, pc, pcNick(pc)), 0, () => openHit(query, () => openApp({
          kind: otherKind(c, pc), key: "pc:" + (c.id || title), id: c.id, title, pc: pc.id, app: true }))));
      }
    }
    if (!rows.length) { status("No matches."); box.textContent = ""; return; }
    status("");
    box.replaceChildren(...rows);
  }

  function openApp(r) {
    if (T.onOpen.openAppChat) T.onOpen.openAppChat(r);
    else T.toast(word("This chat opens in its own app."));
  }
  // The chat opens with the find bar holding the query, at its first hit.
  function openHit(query, opening) {
    opening();
    T.findInChat(query.trim());
  }

  // ---- The browse view ----

  async function browse(gen) {
    status("");
    const box = $("search-hits");
    if (!box.querySelector(".browse-part")) box.replaceChildren(T.el("div", "empty small", word("Asking your PC…")));
    const [desk, cli, mine] = await Promise.all([
      T.load("claude_desktop_chats", {}, { chats: [] }), T.load("cli_chats", { seen: "" }, []), T.load("my_chats", { seen: "" }, [])]);
    if (gen !== s.gen) return;
    const claude = [
      ...listOf(desk).map((c) => ({ title: String(c.title || ""), when: asMs(c.when),
        open: () => openApp({ kind: "claude-desktop", key: "pc:" + (c.id || c.title), id: c.id, title: String(c.title || ""), pc: "", app: true }) })),
      ...listOf(cli).map((c) => ({ title: String(c.title || ""), when: asMs(c.lastActivity || c.when),
        open: () => openApp({ kind: "claude-cli", key: "pc:" + (c.id || c.title), id: c.id, title: String(c.title || ""), pc: "", app: true }) })),
    ];
    const own = listOf(mine).filter((c) => c && c.id !== undefined).map((c) => ({
      title: String(c.title || "") || word("Chat"), when: asMs(c.updatedAt || c.createdAt), brand: P.chatBrand(c.model),
      open: () => T.openMyChat(String(c.id), String(c.title || "")) }));
    drawBrowse(browseGroups(claude, own, new Date().setHours(0, 0, 0, 0)));
  }

  function drawBrowse(groups) {
    const box = $("search-hits");
    const now = Date.now();
    if (!groups.length) { box.replaceChildren(T.el("div", "empty small", word("No chats yet."))); return; }
    const parts = [];
    for (const g of groups) {
      const part = T.el("div", "browse-part");
      const head = T.el("h2", "browse-head");
      if (g.flame) {
        const mark = T.el("span", "browse-flame");
        mark.setAttribute("aria-hidden", "true");
        mark.innerHTML = (root.TOVAN_ICONS || {}).ic_flame || "";
        head.appendChild(mark);
      }
      head.appendChild(document.createTextNode(word(g.title)));
      part.appendChild(head);
      const shown = browseShown(g.rows, s.all.has(g.title), word);
      for (const r of shown.rows) {
        const row = T.el("button", "search-hit");
        row.type = "button";
        const words = T.el("span", "hit-words");
        words.appendChild(T.content("span", "hit-title", r.title || word("Chat")));
        words.appendChild(T.el("span", "hit-where muted", P.ago(r.when, now, word)));
        row.appendChild(words);
        row.addEventListener("click", r.open);
        part.appendChild(row);
      }
      if (shown.more) {
        const more = T.btn("", () => {
          if (s.all.has(g.title)) s.all.delete(g.title); else s.all.add(g.title);
          drawBrowse(groups);
          const again = [...document.querySelectorAll("#search-hits .browse-more")].find((b) => b.dataset.group === g.title);
          if (again) again.focus();
        }, "link-btn browse-more");
        more.textContent = shown.more;
        more.dataset.group = g.title;
        part.appendChild(more);
      }
      parts.push(part);
    }
    box.replaceChildren(...parts);
  }

  // Down from the field goes into the hits; Up and Down move between them.
  function onKeys(e) {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const rows = [...document.querySelectorAll("#search-hits button")];
    const field = $("search-input");
    const at = rows.indexOf(document.activeElement);
    if (document.activeElement === field) {
      if (e.key === "ArrowDown" && rows.length) { e.preventDefault(); rows[0].focus(); }
      return;
    }
    if (at < 0) return;
    e.preventDefault();
    if (e.key === "ArrowDown") { if (at + 1 < rows.length) rows[at + 1].focus(); }
    else if (at === 0) field.focus();
    else rows[at - 1].focus();
  }

  function wire() {
    if (!$("page-search")) return;
    $("search-input").addEventListener("input", start);
    $("page-search").addEventListener("keydown", onKeys);
    // However the section comes to show, the field takes the focus.
    new MutationObserver(() => { if (!$("page-search").hidden) open(); })
      .observe($("page-search"), { attributes: true, attributeFilter: ["hidden"] });
    if (T.page() === "search") open();
    // The hits' "how long ago" is drawn in the language: drawn again on a switch.
    document.addEventListener("tovan-language", () => { if ($("search-hits").childElementCount) start(); });
  }
  wire();
})(typeof window !== "undefined" ? window : globalThis);
