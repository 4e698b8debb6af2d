// The window in one language (TOVAN_LANGUAGE, "de" unless told) against the
// running program: every section and the dialogs the section tests open, at
// two window sizes and two text sizes. It finds what a translator has to act
// on: a text still in English, a text in no list, a cut label or button, a
// page that scrolls sideways, and what a switch back to English leaves behind.
// Each failure names the language, the section, the size and the text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { WAIT, launchBrowser, openWithFakes, settled, shoot, waitFor } from "./support.mjs";

const require = createRequire(import.meta.url);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const { fold } = require(path.join(ROOT, "ui", "i18n.js"));
const words = require(path.join(ROOT, "scripts", "words"));

const CODE = process.env.TOVAN_LANGUAGE || "de";
const ACCESS = "abcde";
const SIZES = [{ width: 420, height: 500 }, { width: 960, height: 760 }];
const STEPS = ["2", "4"];
const SECTIONS = ["connected", "chat", "codex", "search", "phone", "answers", "devices", "peers", "pictures", "models",
  "security", "activity", "options", "howto"];
const SHOTS = new Set(["ar", "de", "ja", "ru"]);

function tsvColumn(file) {
  return fs.readFileSync(path.join(ROOT, "i18n", file), "utf8").split("\n")
    .filter((l) => l && !l.startsWith("#")).map((l) => l.split("\t")[0]);
}
const ENGLISH = tsvColumn("english.tsv");
const EXCLUDED = tsvColumn("excluded.tsv");
function languageTable() {
  const file = path.join(ROOT, "i18n", `${CODE}.json`);
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

// Dialogs the section tests open, each from its section: [section, name, how].
const DIALOGS = [
  ["chat", "chat menu", async (page) => page.click("#chat-more")],
  ["chat", "Rename", async (page) => { await page.click("#chat-more"); await page.click('#chat-menu [data-act="rename"]'); }],
  ["chat", "plus menu", async (page) => page.click("#plus-btn")],
  ["options", "My chats", async (page) => page.click("#my-chats-choose")],
  ["options", "My personal history", async (page) => page.click("#history-open")],
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function putChat(api, chat) {
  const res = await fetch(`${api}/v1/tovan/chats`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${ACCESS}` },
    body: JSON.stringify({ createdAt: 1_700_000_000_000, updatedAt: 1_700_000_000_000, agents: [], imageData: {}, ...chat }),
  });
  assert.equal(res.status, 200, await res.text());
}

// What a person sees go wrong on the page as it stands, in the page:
// visible texts outside data-no-translate, sideways scrolling, and labels
// and buttons whose words do not fit.
function look() {
  const shownEl = (e) => {
    if (!e || !e.getClientRects().length) return false;
    const s = getComputedStyle(e);
    return s.visibility !== "hidden" && s.opacity !== "0";
  };
  const kept = (e) => !!e.closest("[data-no-translate], script, style, svg");
  const texts = [];
  const it = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = it.nextNode(); n; n = it.nextNode()) {
    const parent = n.parentElement;
    if (!parent || !n.nodeValue.trim() || kept(parent) || parent.closest("select") || !shownEl(parent)) continue;
    const r = document.createRange();
    r.selectNodeContents(n);
    const box = r.getBoundingClientRect();
    if (box.width > 0 && box.height > 0) texts.push(n.nodeValue);
  }
  for (const e of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (shownEl(e) && !e.value && !kept(e)) texts.push(e.getAttribute("placeholder"));
  }
  for (const s of document.querySelectorAll("select")) {
    const o = s.selectedOptions[0];
    if (o && shownEl(s) && !kept(s)) texts.push(o.textContent);
  }
  const main = document.getElementById("main");
  const panel = document.querySelector("#overlay:not([hidden]) .panel");
  // A label or button is cut when its words do not fit its box: clipped
  // (no title to show them whole), or drawn past it.
  const pastBox = (e) => {
    const r = document.createRange();
    r.selectNodeContents(e);
    const words = r.getBoundingClientRect();
    const own = e.getBoundingClientRect();
    return words.width > 0 && (words.right > own.right + 1 || words.left < own.left - 1);
  };
  const clipped = (e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "visible";
  const cut = [...document.querySelectorAll("button, label, summary, h1, h2, h3, .tab, .nav-row, .crumb, .row-label, .badge")]
    .filter((e) => shownEl(e) && !kept(e) && !e.title && (clipped(e) || pastBox(e)))
    .map((e) => fold(e.textContent) || e.getAttribute("aria-label") || e.id);
  return {
    texts,
    sideways: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - innerWidth,
    mainSideways: main.scrollWidth - main.clientWidth,
    panelSideways: panel ? panel.scrollWidth - panel.clientWidth : 0,
    cut,
  };
  function fold(s) { return String(s || "").replace(/\s+/g, " ").trim(); }
}

// Every text the page holds, shown or not (the three attributes too),
// outside data-no-translate: after a switch back to English none may be
// left in the other language.
function allTexts() {
  const out = [];
  const kept = (e) => !!e.closest("[data-no-translate], script, style");
  const it = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = it.nextNode(); n; n = it.nextNode()) if (n.parentElement && !kept(n.parentElement)) out.push(n.nodeValue);
  for (const e of document.body.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (kept(e)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) if (e.hasAttribute(a)) out.push(e.getAttribute(a));
  }
  return out;
}

// Program messages with a value that are put together before they reach
// the call that shows them, so the extraction cannot see them: they stay English.
const BUILT_MESSAGES = [/^No AI backend is ready to answer yet\. /];

// A text with holes ("%s", "%d", "%1$s", "{}") as a pattern for what it shows
// once its values are in; `open` lets the shown text go on past its end (a
// program message a line was added to).
function pattern(template, { open = false } = {}) {
  const HOLE = /%\d\$s|%[sd]|\{[^{}]*\}/g;
  let out = "";
  let at = 0;
  for (const m of template.matchAll(HOLE)) {
    out += template.slice(at, m.index).replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + (m[0] === "%d" ? "[\\d.,\\s]+" : "[\\s\\S]+?");
    at = m.index + m[0].length;
  }
  out += template.slice(at).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp("^" + out + (open ? "" : "$"), "u");
}
const hasHole = (t) => /%\d\$s|%[sd]|\{[^{}]*\}/.test(t);

// A number with its unit (or a time, a size, a per cent) says nothing of the language.
const NUMBERS = /[+−-]?\d[\d.,:/]*\s*(%|°[CF]|[KMGT]i?B|[KMG]Hz|ms|s|min|h|d|W|px|x|×)?(?![\p{L}])/gu;
const hasWords = (text) => /\p{L}/u.test(text.replace(NUMBERS, " "));

test(`the window in ${CODE}: every section, both sizes, both text steps`, { timeout: 15 * 60 * 1000 }, async (t) => {
  const table = languageTable();
  const english = new Set(ENGLISH);
  const extracted = words.extract(ROOT);
  // In a list: the English texts, the literals left out with their reason, and the translations.
  const known = new Set([...ENGLISH, ...EXCLUDED, ...extracted.excluded.map((e) => fold(e.text)),
    ...Object.values(table).map(fold)]);
  // Texts with a value: the page's templates in this language and in English,
  // and the program's messages that carry a value (those stay English).
  const templates = Object.entries(table).filter(([en]) => hasHole(en))
    .map(([en, tr]) => ({ en, theirs: pattern(fold(tr)), ours: pattern(en) }));
  const englishTemplates = ENGLISH.filter(hasHole).filter((en) => !table[en]).map((en) => ({ en, ours: pattern(en) }));
  const values = [...new Set(extracted.values.map((v) => fold(v.text)))]
    .map((v) => v.replace(/^(%s|\{\})+/, "")).filter((v) => /\p{L}{3}/u.test(v.split(/%\d\$s|%[sd]|\{[^{}]*\}/)[0]))
    .map((v) => pattern(v, { open: true }));
  // Each finding once, with every place it was seen.
  const problems = new Map();
  const report = (where, what) => {
    if (!problems.has(what)) problems.set(what, new Set());
    problems.get(what).add(where);
  };
  const judge = (text) => {
    if (english.has(text)) {
      if (table[text] === undefined) return `no translation yet: "${text}"`;
      return fold(table[text]) !== text ? `shown in English: "${text}"` : null;
    }
    if (known.has(text)) return null;
    for (const tpl of templates) {
      if (tpl.theirs.test(text)) return null;
      if (fold(table[tpl.en]) !== tpl.en && tpl.ours.test(text)) return `shown in English: "${text}" (from "${tpl.en}")`;
    }
    for (const tpl of englishTemplates) if (tpl.ours.test(text)) return `no translation yet: "${tpl.en}" (shown as "${text}")`;
    if (values.some((v) => v.test(text)) || BUILT_MESSAGES.some((v) => v.test(text))) return null;
    return `in no list: "${text}"`;
  };

  const { page, program, problems: pageProblems } = await openWithFakes(t, browser, [], {
    program: {
      bin: { "xdg-open": "#!/bin/sh\nexit 0\n" },
      settings: { access_code: ACCESS, pc_id: "pc-under-test", other_pcs: [{ id: "pc1", code: "c1", name: "Desk" }] },
    },
  });
  await putChat(program.api, {
    id: "chat-a", title: "Plans",
    messages: [
      { id: "u1", role: "user", text: "What is the plan?", time: 1_700_000_000_000, model: "" },
      { id: "a1", role: "assistant", text: "First the roof, then the walls.", time: 1_700_000_001_000, model: "claude-cli/opus" },
    ],
  });
  await settled(page);

  const setStep = (step) => page.evaluate((s) => {
    const size = document.getElementById("opt-text-size");
    size.value = s;
    size.dispatchEvent(new Event("input", { bubbles: true }));
  }, step);
  const closeLayers = () => page.evaluate(() => {
    document.getElementById("overlay").hidden = true;
    for (const m of document.querySelectorAll(".menu")) if (!m.closest("#overlay")) m.hidden = true;
  }).then(() => page.keyboard.press("Escape"));
  const show = async (section) => {
    await closeLayers();
    if (section === "chat") await page.evaluate(() => window.Tovan.openMyChat("chat-a", "Plans"));
    else await page.evaluate((s) => window.Tovan.showPage(s), section);
    await waitFor(`the section ${section}`, () => page.evaluate((s) => {
      const el = document.getElementById(`page-${s}`);
      return el && !el.hidden && el.getClientRects().length > 0;
    }, section));
    await settled(page);
  };
  const check = async (where) => {
    const seen = await page.evaluate(look);
    for (const raw of seen.texts) {
      const text = fold(raw);
      if (!text || !hasWords(text)) continue;
      const wrong = judge(text);
      if (wrong) report(where, wrong);
    }
    if (seen.sideways > 1 || seen.mainSideways > 1) report(where, "the page scrolls sideways");
    if (seen.panelSideways > 1) report(where, "the dialog scrolls sideways");
    for (const label of seen.cut) report(where, `cut: "${label}"`);
  };

  // The switch is made in Settings, as a user makes it.
  await show("options");
  await page.selectOption("#language", CODE);
  await waitFor(`the page in ${CODE}`, () => page.evaluate((c) => document.documentElement.lang === c, CODE));

  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const step of STEPS) {
      await setStep(step);
      const at = `${size.width}x${size.height} text step ${step}`;
      for (const section of SECTIONS) {
        await show(section);
        await check(`${section} at ${at}`);
        for (const [from, name, open] of DIALOGS) {
          if (from !== section) continue;
          await open(page);
          await settled(page);
          await check(`${section}, ${name}, at ${at}`);
          await closeLayers();
        }
      }
    }
  }

  if (CODE === "ar") {
    const rtl = await page.evaluate(() => {
      const side = document.getElementById("side").getBoundingClientRect();
      return { dir: document.documentElement.dir, menuRight: side.left + side.width / 2 > innerWidth / 2 };
    });
    if (rtl.dir !== "rtl") report("the page", `the direction is "${rtl.dir}", not right to left`);
    if (!rtl.menuRight) report("the page", "the menu is not on the right");
  }
  if (SHOTS.has(CODE)) {
    await page.setViewportSize(SIZES[1]);
    await setStep("2");
    for (const [section, name] of [["connected", "dashboard"], ["chat", "chat"], ["options", "settings"]]) {
      await show(section);
      await shoot(page, `language-${CODE}-${name}.png`);
    }
  }

  // Back to English: nothing of the other language stays, anywhere on the page.
  await show("options");
  await page.selectOption("#language", "en");
  await waitFor("the page in English", () => page.evaluate(() => document.documentElement.lang === "en"));
  const theirs = new Map();
  for (const [en, tr] of Object.entries(table)) if (fold(tr) !== en && !english.has(fold(tr))) theirs.set(fold(tr), en);
  const theirTemplates = templates.filter((tpl) => fold(table[tpl.en]) !== tpl.en);
  for (const section of ["connected", "chat", "search", "devices", "options"]) {
    await show(section);
    for (const raw of await page.evaluate(allTexts)) {
      const text = fold(raw);
      const left = theirs.get(text) ?? theirTemplates.find((tpl) => tpl.theirs.test(text) && !tpl.ours.test(text))?.en;
      if (left !== undefined) report(`back in English, ${section}`, `left in ${CODE}: "${text}" (for "${left}")`);
    }
  }
  const dir = await page.evaluate(() => document.documentElement.dir);
  if (dir !== "ltr") report("back in English", `the direction is "${dir}"`);

  assert.deepEqual(pageProblems, [], `${CODE}: the page's own errors`);
  const lines = [...problems].map(([what, where]) => `${CODE}: ${what}\n    at ${[...where].join("; ")}`);
  assert.ok(lines.length === 0, `${lines.length} problems in ${CODE}:\n${lines.join("\n")}`);
});
