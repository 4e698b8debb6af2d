// Shows the page in the chosen language by looking up each English text, by
// its whole wording, as it is shown.
(function (root) {
  "use strict";

  const LANGUAGES = [["en", "English"], ["es", "Español"], ["pt", "Português"], ["fr", "Français"],
    ["de", "Deutsch"], ["zh", "中文"], ["ru", "Русский"], ["ar", "العربية"], ["it", "Italiano"],
    ["nl", "Nederlands"], ["pl", "Polski"], ["tr", "Türkçe"], ["hi", "हिन्दी"], ["id", "Bahasa Indonesia"],
    ["vi", "Tiếng Việt"], ["ja", "日本語"], ["ko", "한국어"]];
  const CODES = LANGUAGES.map((l) => l[0]);
  const ATTRS = ["placeholder", "title", "aria-label"];

  function fold(text) { return String(text).replace(/\s+/g, " ").trim(); }

  // The translation of one text; a miss gives the text unchanged. The text's
  // own outer white space is kept around a hit.
  function lookup(table, text) {
    const s = String(text);
    if (!table) return s;
    const key = fold(s);
    if (!key || !Object.prototype.hasOwnProperty.call(table, key)) return s;
    const lead = /^\s*/.exec(s)[0];
    const tail = /\s*$/.exec(s)[0];
    return lead + table[key] + tail;
  }

  function browserCode(navLanguage) {
    const two = String(navLanguage || "").slice(0, 2).toLowerCase();
    return two || "en";
  }
  // The language shown: the stored choice, else the browser's; unknown is English.
  function chooseLanguage(stored, navLanguage) {
    const code = stored ? String(stored) : browserCode(navLanguage);
    return CODES.includes(code) ? code : "en";
  }

  // Merges blocks of {language: {english: translation}} into the tables.
  function mergeBlocks(words, blocks) {
    for (const block of blocks) {
      for (const lang of Object.keys(block)) words[lang] = Object.assign(words[lang] || {}, block[lang]);
    }
    return words;
  }

  const pure = { LANGUAGES, fold, lookup, browserCode, chooseLanguage, mergeBlocks };
  if (typeof module === "object" && module.exports) module.exports = pure;
  if (typeof document === "undefined") return;

  const store = root.TOVAN_STORAGE || (() => { try { return root.localStorage; } catch (_) { return null; } })();
  function stored() { try { return (store && store.getItem("tovan_language")) || ""; } catch (_) { return ""; } }

  let table = null;
  let english = null;            // folded translation -> its English, for the table in use
  const texts = new WeakMap();   // text node -> {en, last}
  const attrs = new WeakMap();   // element -> {attr: {en, last}}
  let observer = null;

  function word(text) { return lookup(table, text); }
  // A text the page's script put in already translated (through tovanWord)
  // is kept as its English, so a later switch starts from the English.
  function englishOf(value) {
    if (!table) return value;
    if (!english) {
      english = new Map();
      for (const en of Object.keys(table)) english.set(fold(table[en]), en);
    }
    const hit = english.get(fold(value));
    if (hit === undefined || Object.prototype.hasOwnProperty.call(table, fold(value))) return value;
    return /^\s*/.exec(value)[0] + hit + /\s*$/.exec(value)[0];
  }
  // Right to left, text that stays English (a message with a value, a name)
  // takes its own direction, so its punctuation is not turned round.
  const rtl = () => document.documentElement.dir === "rtl";
  function ownDirection(el) { if (el && !el.hasAttribute("dir")) el.setAttribute("dir", "auto"); }

  function skipped(node) {
    for (let el = node.nodeType === 1 ? node : node.parentElement; el; el = el.parentElement) {
      if (el.tagName === "SCRIPT" || el.tagName === "STYLE" || el.hasAttribute("data-no-translate")) return true;
    }
    return false;
  }
  function doText(node) {
    if (!skipped(node)) translateText(node);
  }
  function translateText(node) {
    let rec = texts.get(node);
    if (!rec || node.nodeValue !== rec.last) { rec = { en: englishOf(node.nodeValue), last: node.nodeValue }; texts.set(node, rec); }
    const out = word(rec.en);
    if (out !== node.nodeValue) node.nodeValue = out;
    rec.last = out;
    const parent = node.parentElement;
    if (table && out === rec.en && rtl() && parent && parent.childNodes.length === 1 && /\p{L}/u.test(out)) ownDirection(parent);
  }
  function doAttrs(el) {
    if (!skipped(el)) translateAttrs(el);
  }
  function translateAttrs(el) {
    let recs = attrs.get(el);
    for (const a of ATTRS) {
      if (!el.hasAttribute(a)) continue;
      if (!recs) { recs = {}; attrs.set(el, recs); }
      const now = el.getAttribute(a);
      let rec = recs[a];
      if (!rec || now !== rec.last) rec = recs[a] = { en: englishOf(now), last: now };
      const out = word(rec.en);
      if (out !== now) el.setAttribute(a, out);
      rec.last = out;
    }
  }
  function walk(rootNode) {
    if (rootNode.nodeType === 3) return doText(rootNode);
    if (rootNode.nodeType !== 1) return;
    if (rtl()) {
      if (rootNode.hasAttribute("data-no-translate")) ownDirection(rootNode);
      rootNode.querySelectorAll("[data-no-translate]").forEach(ownDirection);
    }
    if (skipped(rootNode)) return;
    translateAttrs(rootNode);
    // Words that stay as they are (a chat's messages) are passed over whole,
    // not looked at node by node.
    const it = document.createTreeWalker(rootNode, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, { acceptNode: keptOut });
    for (let n = it.nextNode(); n; n = it.nextNode()) (n.nodeType === 3 ? translateText : translateAttrs)(n);
  }
  function keptOut(node) {
    return node.nodeType === 1 && (node.tagName === "SCRIPT" || node.tagName === "STYLE" || node.hasAttribute("data-no-translate"))
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
  }

  function applyLanguage(code) {
    const words = root.TOVAN_WORDS || {};
    table = code === "en" ? null : words[code] || null;
    english = null;
    document.documentElement.lang = code;
    document.documentElement.dir = code === "ar" ? "rtl" : "ltr";
    if (observer) observer.disconnect();
    walk(document.body);
    if (observer) watch();
    // Texts drawn from a template with a value are drawn again by their owners.
    document.dispatchEvent(new CustomEvent("tovan-language", { detail: { code } }));
  }

  function buildPicker() {
    const pick = document.getElementById("language");
    if (!pick) return;
    const sys = chooseLanguage("", navigator.language);
    const sysName = LANGUAGES.find((l) => l[0] === sys)[1];
    pick.textContent = "";
    const first = document.createElement("option");
    first.value = "";
    first.textContent = word("Browser language") + " (" + sysName + ")";
    pick.appendChild(first);
    for (const [code, name] of LANGUAGES) {
      const o = document.createElement("option");
      o.value = code;
      o.textContent = name;
      pick.appendChild(o);
    }
    const choice = stored();
    pick.value = CODES.includes(choice) ? choice : "";
  }

  function watch() {
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS });
  }
  function onChanges(list) {
    observer.disconnect();
    for (const m of list) {
      if (m.type === "childList") m.addedNodes.forEach(walk);
      else if (m.type === "characterData") doText(m.target);
      else doAttrs(m.target);
    }
    watch();
  }

  function begin() {
    applyLanguage(chooseLanguage(stored(), navigator.language));
    buildPicker();
    const pick = document.getElementById("language");
    if (pick) pick.addEventListener("change", () => {
      try { store && store.setItem("tovan_language", pick.value); } catch (_) { /* ignored */ }
      applyLanguage(chooseLanguage(pick.value, navigator.language));
      buildPicker();
    });
    observer = new MutationObserver(onChanges);
    watch();
  }

  root.tovanWord = word;
  root.TovanI18n = Object.freeze({ apply: (code) => applyLanguage(chooseLanguage(code, navigator.language)), word });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin);
  else begin();
})(typeof window !== "undefined" ? window : globalThis);
