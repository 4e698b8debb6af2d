// The window's English texts against their sources, and the translations
// against the English: nothing new lands untranslated, no table is stale.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import vm from "node:vm";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const words = require(path.join(ROOT, "scripts", "words"));
const i18n = require(path.join(ROOT, "ui", "i18n.js"));

const SCRIPTS = { zh: /\p{Script=Han}/u, ja: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
  ko: /\p{Script=Hangul}/u, ru: /\p{Script=Cyrillic}/u, ar: /\p{Script=Arabic}/u, hi: /\p{Script=Devanagari}/u };
const MARKERS = /TODO|\?\?\?|\[(es|pt|fr|de|zh|ru|ar|it|nl|pl|tr|hi|id|vi|ja|ko)\]/;
const PLACEHOLDERS = /%\d\$s|%[sd]|\{[a-z]+\}/g;

function englishList() {
  const rows = fs.readFileSync(path.join(ROOT, "i18n", "english.tsv"), "utf8").split("\n").filter((l) => l && !l.startsWith("#"));
  return rows.map((l) => l.split("\t")[0]);
}
// Per language, the English texts the glossary keeps as they are.
function keptByGlossary() {
  const lines = fs.readFileSync(path.join(ROOT, "i18n", "glossary.tsv"), "utf8").split("\n").filter((l) => l && !l.startsWith("#"));
  const head = lines[0].split("\t");
  const kept = Object.fromEntries(words.LANGS.map((l) => [l, new Set()]));
  for (const line of lines.slice(1)) {
    const cells = line.split("\t");
    head.forEach((code, i) => { if (i > 0 && cells[i] === cells[0]) kept[code].add(cells[0]); });
  }
  return kept;
}
const placeholders = (s) => (String(s).match(PLACEHOLDERS) || []).sort();

test("the page scripts' literals: which are texts", () => {
  const cases = [
    ['toast("Couldn\'t copy it.")', ["Couldn't copy it."]],
    ['word("%d copied")', ["%d copied"]],
    ['tovanWord("used")', ["used"]],                                  // lower case, but looked up
    ['el.className = "muted small"', []],                             // class names
    ['invoke("chat_list", {})', []],                                  // command name
    ['if (e.key === "Enter") go()', []],                              // compared value
    ['headers["Content-Type"] = "application/json"', []],             // header name, content type
    ['toast(`Sent ${n} files`)', []],                                 // a value in it
    ['el.textContent = "Saved  to\\n your PC"', ["Saved to your PC"]], // folded as the lookup folds
    ['const re = /"Not a text"/; show("Shown")', ["Shown"]],          // a regex is no literal
    ['// show("A comment")\nshow("Real")', ["Real"]],
    ['a.innerHTML = "<b>x</b>"', []],                                 // markup
  ];
  for (const [src, want] of cases) {
    const got = words.jsLiterals(src).map(words.classifyJs).filter((c) => c.text).map((c) => c.text);
    assert.deepEqual(got, want, src);
  }
});

test("the page's markup: texts and three attributes, as the walk sees them", () => {
  const html = `<body><nav><button title="Open the menu">Menu &amp; more</button></nav>
    <section class="page" id="page-chat"><input placeholder="Message" aria-label="Message box" value="No text">
    <span data-no-translate>Kept <b>as it is</b></span><script>var x = "script";</script>
    <div id="dlg-x" hidden><p>In   a
    dialog</p></div></section><p>After</p></body>`;
  assert.deepEqual(words.htmlTexts(html), [
    { text: "Open the menu", where: "page" },
    { text: "Menu & more", where: "page" },
    { text: "Message", where: "page-chat" },
    { text: "Message box", where: "page-chat" },
    { text: "In a dialog", where: "dlg-x" },
    { text: "After", where: "page" },
  ]);
});

test("the program's messages: by call site, joined, values left English", () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "words-"));
  try {
    const put = (rel, text) => { fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true }); fs.writeFileSync(path.join(root, rel), text); };
    put("src/commands/a.cpp", `
      constexpr std::string_view k_gone = "That chat is gone.";
      void reject(const Call& call, std::string_view message);
      CommandResult f() {
        if (x) return std::unexpected(std::string(k_gone));
        if (y) return std::unexpected("Two pieces, "
                                      "one text.");
        if (z) return std::unexpected(fmt::format("No {} here", name));
        reject(call, "Refused.");
        return std::unexpected(e.error());
      }`);
    put("src/server/b.cpp", `
      std::string error_body(std::string_view message, std::string_view type) { return message; }
      void g() { res.body = error_body("Wrong access code", "tovan_2fa"); app_log(*state, "err", "Failed: " + why); }`);
    put("src/core/c.cpp", `void h() { app_log(state, "info", "Stopped"); /* app_log(state, "info", "In a comment"); */ }`);
    const got = words.cppMessages(root);
    assert.deepEqual(got.texts.map((t) => t.text).sort(),
      ["Refused.", "Stopped", "That chat is gone.", "Two pieces, one text.", "Wrong access code"]);
    assert.deepEqual(got.values.map((t) => t.text).sort(), ["Failed: %s", "No {} here"]);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test("the English list and the two table files are what the sources give", () => {
  for (const [rel, text] of Object.entries(words.outputs())) {
    assert.equal(fs.readFileSync(path.join(ROOT, rel), "utf8"), text, rel + " is stale: run scripts/words");
  }
});

test("each language: its keys, placeholders, own wording and script", () => {
  const english = englishList();
  const known = new Set(english);
  assert.equal(known.size, english.length, "an English text is listed twice");
  const kept = keptByGlossary();
  for (const code of words.LANGS) {
    const file = path.join(ROOT, "i18n", code + ".json");
    const raw = fs.readFileSync(file, "utf8");
    const table = JSON.parse(raw);
    const keys = Object.keys(table);
    assert.deepEqual(keys, [...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)), code + ": keys not sorted");
    // Every English text has its translation: a new text fails here until it is translated.
    assert.deepEqual([...keys].sort(), [...english].sort(), code + ": not exactly the English list");
    for (const [en, tr] of Object.entries(table)) {
      const where = code + ": " + JSON.stringify(en);
      assert.ok(known.has(en), where + " is no English text of the window");
      assert.equal(typeof tr, "string", where);
      assert.ok(tr.trim(), where + " is empty");
      assert.deepEqual(placeholders(tr), placeholders(en), where + " changes the placeholders");
      assert.ok(!MARKERS.test(tr), where + " holds a marker");
      if (!kept[code].has(en)) {
        assert.notEqual(tr, en, where + " is a copy of the English");
        if (SCRIPTS[code]) assert.ok(SCRIPTS[code].test(tr), where + " has no letters of its script");
      }
    }
  }
});

test("the table files load with 16 languages and the lookup finds their texts", () => {
  const ctx = { window: {} };
  vm.createContext(ctx);
  for (const f of ["i18n-words.js", "i18n-words-2.js"]) vm.runInContext(fs.readFileSync(path.join(ROOT, "ui", f), "utf8"), ctx);
  const all = ctx.window.TOVAN_WORDS;
  assert.deepEqual(Object.keys(all).sort(), [...words.LANGS].sort());
  const english = englishList();
  for (const code of words.LANGS) {
    const want = words.readLanguage(ROOT, code);
    for (const en of english) {
      const got = i18n.lookup(all[code], en);
      assert.equal(got, want[en], code + ": " + JSON.stringify(en));
    }
  }
});
