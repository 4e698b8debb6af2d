// The Codex Desktop, search and how-to sections in headless Chromium against
// the running program. Codex Desktop runs on the test-hook program's
// simulated desktop (the scene host's Codex window, Codex's files made under
// the program's folder): the chat comes from the files, what is sent or
// clicked reaches the scene's input log. Search runs over the user's own
// chats, a Claude Code transcript and a fake other computer, with the page's
// timers on Playwright's clock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, openWithFakes, settled, shoot, shown, waitFor } from "./support.mjs";

const CODE = "tovan-abcd-efgh-jkmn";
const SCENES = process.env.TOVAN_SCENE_HOST;
const NOW = Date.now();

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The scene's log: what reached the box ("taken") and the input ("invoke answer-0").
function sceneLog(dir) {
  const file = path.join(dir, "scene-log.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => { try { return JSON.parse(l); } catch (_) { return {}; } });
}
const taken = (dir) => sceneLog(dir).filter((l) => l.taken).map((l) => String(l.taken.text || ""));
const inputs = (dir) => sceneLog(dir).filter((l) => l.input).map((l) => l.input);

// What the Codex section shows.
const codexShows = (page) => page.evaluate(() => ({
  title: document.getElementById("codex-title").textContent,
  messages: [...document.querySelectorAll("#codex-messages > *")].map((m) => m.classList.contains("msg")
    ? { who: m.classList.contains("mine") ? "you" : "codex", text: m.querySelector(".bubble").textContent,
      notes: [...m.querySelectorAll(".msg-time")].map((n) => n.textContent) }
    : { text: m.textContent }),
  question: document.getElementById("codex-question").hidden ? null : document.getElementById("codex-ask").textContent,
  answers: [...document.querySelectorAll("#codex-answers button")].map((b) => b.textContent),
  chats: !document.getElementById("codex-chats").disabled,
  box: { disabled: document.getElementById("codex-box").disabled, placeholder: document.getElementById("codex-box").placeholder },
}));
async function waitShowing(page, dir, what, check) {
  try { return await waitFor(what, check); } catch (e) {
    const toast = await page.evaluate(() => document.getElementById("toast")?.textContent).catch((x) => `(${x.message}) at ${page.url()}`);
    throw new Error(`${e.message}; the toast says ${JSON.stringify(toast)}; the section shows ${JSON.stringify(await codexShows(page))}; the scene's log ends ${JSON.stringify(sceneLog(dir).slice(-6))}`);
  }
}

async function noSideways(page, name) {
  const m = await measure(page);
  assert.ok(m.sideways <= 0 && m.mainSideways <= 0, `${name}: ${JSON.stringify(m)}`);
}

test("Codex Desktop mirrors the app's chat from Codex's files, sends into its window and answers its question", async (t) => {
  assert.ok(SCENES, "TOVAN_SCENE_HOST names the scene host");
  const { page, problems, program } = await openWindow(t, browser, {
    program: {
      settings: { access_code: CODE, ollama_url: "http://127.0.0.1:1" },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json", CODEX_HOME: "codex" },
      prepare: (dir) => execFileSync(SCENES, ["codex", dir, JSON.stringify({ chat_gpt_click_settle: 20 })]),
    },
  });
  const dir = program.dir;
  const rollout = path.join(dir, "codex", "sessions", "rollout-t1.jsonl");
  await page.evaluate(() => window.Tovan.showPage("codex", { fromMenu: true }));

  await t.test("the chat comes from the files; the window's question shows with its buttons", async () => {
    const seen = await waitShowing(page, dir, "the chat from Codex's files", async () => {
      const s = await codexShows(page);
      return s.messages.length === 2 && s.question ? s : null;
    });
    assert.equal(seen.title, "Plan the trip");
    assert.deepEqual(seen.messages, [
      { who: "you", text: "Plan a weekend in Rome", notes: ["Seen on your PC"] },
      { who: "codex", text: "Here is the plan: the Forum first.", notes: [] },
    ]);
    // Codex's words are rich text: its bold stays bold.
    assert.equal(await page.textContent("#codex-messages .msg.theirs strong"), "the plan");
    assert.equal(seen.question, "Which day suits you?");
    assert.deepEqual(seen.answers, ["Saturday", "Sunday"]);
    assert.equal(seen.chats, true);
    assert.deepEqual(seen.box, { disabled: false, placeholder: "Message Codex" });
  });

  await t.test("a question's button is clicked in Codex", async () => {
    await page.locator("#codex-answers button", { hasText: "Saturday" }).click();
    await waitShowing(page, dir, "the click on Saturday", () => inputs(dir).includes("invoke answer-0"));
    assert.equal(inputs(dir).includes("invoke answer-1"), false);
  });

  await t.test("a message goes into Codex's box and reads Sending… until Codex's files have it", async () => {
    // The section reads again after the click; the box is there once it has.
    const histories = () => page.evaluate(() => window.__calls.filter((c) => c.name === "codex_desktop_history").length);
    await page.fill("#codex-box", "  Book the hotel near the Forum ");
    await page.press("#codex-box", "Enter");
    await waitShowing(page, dir, "the message in the scene's box", () => taken(dir).includes("Book the hotel near the Forum"));
    assert.equal(await page.inputValue("#codex-box"), "");
    const sending = await codexShows(page);
    assert.deepEqual(sending.messages.at(-1), { who: "you", text: "Book the hotel near the Forum", notes: ["Sending…"] });
    // Still sending over further reads of the window and the files.
    const read = await histories();
    await waitShowing(page, dir, "two more reads", async () => (await histories()) >= read + 2);
    assert.deepEqual((await codexShows(page)).messages.at(-1).notes, ["Sending…"]);
    appendFileSync(rollout, JSON.stringify({ type: "response_item", timestamp: new Date().toISOString(),
      payload: { type: "message", role: "user", content: [{ type: "input_text", text: "Book the hotel near the Forum" }] } }) + "\n");
    const arrived = await waitShowing(page, dir, "the message seen in Codex's files", async () => {
      const s = await codexShows(page);
      return s.messages.length === 3 && !s.messages.some((m) => (m.notes || []).includes("Sending…")) ? s : null;
    });
    assert.deepEqual(arrived.messages.at(-1), { who: "you", text: "Book the hotel near the Forum", notes: ["Seen on your PC"] });
  });

  await t.test("Chats lists Codex's chats; picking one clicks it in Codex and shows it", async () => {
    await page.click("#codex-chats");
    const items = await page.$$eval("#codex-menu button", (b) => b.map((x) => x.textContent));
    assert.deepEqual(items, ["Plan the trip", "Fix the build"]);
    await page.locator("#codex-menu button", { hasText: "Fix the build" }).click();
    await waitShowing(page, dir, "the click on the chat", () => inputs(dir).includes("invoke chat-1"));
    const other = await waitShowing(page, dir, "the other chat", async () => {
      const s = await codexShows(page);
      return s.title === "Fix the build" && s.messages.length === 2 ? s : null;
    });
    assert.equal(other.messages[0].text, "Why does the build fail?");
  });

  await t.test("screenshots; from 420 × 500 nothing scrolls sideways", async () => {
    await shoot(page, "codex-960x760-dark.png");
    await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
    await shoot(page, "codex-960x760-light.png");
    await page.evaluate(() => document.documentElement.setAttribute("data-look", "dark"));
    await page.setViewportSize({ width: 420, height: 500 });
    await noSideways(page, "codex");
    await shoot(page, "codex-420x500.png");
  });
  assert.deepEqual(problems, []);
});

test("Codex Desktop where no app window can be read shows the screen route's message", async (t) => {
  const { page, problems } = await openWindow(t, browser, { program: { settings: { access_code: CODE } } });
  await page.evaluate(() => window.Tovan.showPage("codex", { fromMenu: true }));
  await page.waitForFunction(() => document.querySelector("#codex-messages .codex-failure"), null, { timeout: WAIT });
  const s = await codexShows(page);
  assert.deepEqual(s.messages, [{ text: "ChatGPT Desktop isn't available on this system." }]);
  assert.equal(s.box.disabled, true);
  assert.equal(s.chats, false);
  assert.deepEqual(problems, []);
});

// ---- Search ----

const OTHER_CHATS = { chats: [
  { id: "r1", title: "Rome notes", when: Math.floor(NOW / 1000) - 600 },
  { id: "r2", title: "Roman roads", when: Math.floor(NOW / 1000) - 700 },
  { id: "r3", title: "Paris", when: Math.floor(NOW / 1000) - 800 }] };
const CHATS_PATH = "/p/pc1/v1/tovan/claude/chats";

async function putChat(api, chat) {
  const res = await fetch(`${api}/v1/tovan/chats`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${CODE}` },
    body: JSON.stringify({ createdAt: NOW - 9 * 86400000, title: "", agents: [], imageData: {}, messages: [], ...chat }),
  });
  assert.equal(res.status, 200, await res.text());
}
const userLine = (text) => JSON.stringify({ type: "user", timestamp: new Date(NOW - 3600000).toISOString(),
  message: { role: "user", content: text } }) + "\n";

// The program with a fake other computer "Desk" (a Tovan CLI), whose second
// chat list is held back until the test lets it go.
async function openSearch(t, options = {}) {
  const opened = await openWithFakes(t, browser, [
    { path: CHATS_PATH, once: true, json: OTHER_CHATS },
    { path: CHATS_PATH, once: true, hold: "slow", json: OTHER_CHATS },
    { path: CHATS_PATH, json: OTHER_CHATS },
  ], {
    clock: true,
    ...options,
    program: {
      files: {
        "overrides.json": JSON.stringify({ timings: { other_pc_fetch_limit: 120000, pc_call_limit: 120000 } }),
        "home/.claude/projects/-trip/s-rome.jsonl": userLine("What should we see in Rome?"),
      },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: { access_code: CODE, pc_id: "pc-under-test", other_pcs: [{ id: "pc1", code: "c1", name: "Desk", kind: "Tovan CLI" }] },
    },
  });
  const { page, program, fakes } = opened;
  await putChat(program.api, { id: "own-rome", title: "Trip to Rome", model: "grok/grok-3", updatedAt: NOW - 2 * 86400000,
    messages: [{ id: "m1", role: "user", text: "A week in Rome in May?", time: NOW - 2 * 86400000 },
      { id: "m2", role: "assistant", text: "Rome in May is warm.", time: NOW - 2 * 86400000 }] });
  for (let i = 0; i < 7; i++)
    await putChat(program.api, { id: `gpt${i}`, title: `GPT chat ${i}`, model: "chatgpt/gpt-5", updatedAt: NOW - (i + 2) * 86400000 });
  // The chat list's first load takes the fake's first answer.
  await waitFor("the chat list's load of the other computer", () => fakes.log().some((l) => l.path === CHATS_PATH));
  await settled(page);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return opened;
}
// The page's clock is paused in these tests, and with it the page's own
// timers and frames: conditions are polled from here.
const until = (page, check) => waitFor(String(check), () => page.evaluate(check));
const hitRows = (page) => page.$$eval("#search-hits .search-hit", (rows) => rows.map((r) => ({
  title: r.querySelector(".hit-title").textContent, where: r.querySelector(".hit-where").textContent,
  count: r.querySelector(".hit-count")?.textContent || "" })));
const searches = (page) => page.evaluate(() => window.__calls.filter((c) => c.name === "search_chats").map((c) => c.args.query));

test("search: one search after the pause, hits from everywhere, stale replies dropped, a hit opens at its first match", async (t) => {
  const { page, problems, fakes } = await openSearch(t);
  await page.click("#side-tabs .tab[data-tab='workspace']");
  await page.click(".nav-row[data-page='search']");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search-input");

  await t.test("a word typed letter by letter sends one search_chats 250 ms after the pause", async () => {
    await page.keyboard.type("roma");
    assert.equal(await page.textContent("#search-status"), "Searching…");
    await page.clock.runFor(200);
    assert.deepEqual(await searches(page), []);
    await page.clock.runFor(60);
    await until(page, () => window.__calls.some((c) => c.name === "search_chats"));
    assert.deepEqual(await searches(page), ["roma"]);
    // Its other computer's list is held at the fake.
    await waitFor("the held chat list", () => fakes.log().filter((l) => l.path === CHATS_PATH).length === 2);
  });

  await t.test("a newer search overtakes the held one, whose late reply is dropped", async () => {
    await page.keyboard.press("Backspace");
    await page.keyboard.type("e");
    await page.clock.runFor(260);
    await until(page, () => document.querySelectorAll("#search-hits .search-hit").length >= 3);
    const hits = await hitRows(page);
    assert.equal(hits.at(-1).title, "Rome notes");
    assert.equal(hits.some((h) => h.title === "Roman roads"), false);
    await fetch(`${fakes.base}/__release/slow`);
    await waitFor("the held reply", () => fakes.log().some((l) => l.path === "/__release/slow"));
    await until(page, () => (window.__inFlight || 0) === 0);
    await page.evaluate(() => 0);
    assert.deepEqual(await hitRows(page), hits);
    assert.deepEqual(await searches(page), ["roma", "rome"]);
  });

  await t.test("hits of the user's own chats, Claude Code and the other computer", async () => {
    const hits = await hitRows(page);
    assert.equal(hits.length, 3);
    assert.equal(hits[0].title, "Trip to Rome");
    assert.match(hits[0].where, /^Grok · 2 days ago$/);
    assert.equal(hits[0].count, "2");
    assert.match(hits[1].title, /Rome/);
    assert.match(hits[1].where, /^Claude CLI · /);
    assert.equal(hits[1].count, "1");
    assert.deepEqual(hits[2], { title: "Rome notes", where: "Claude CLI Desk", count: "" });
    await page.fill("#search-input", "zzz-nothing");
    await page.clock.runFor(260);
    await until(page, () => document.getElementById("search-status").textContent === "No matches.");
  });

  await t.test("by keyboard alone: Down into the hits, Enter opens one with the find bar at its first match", async () => {
    await page.fill("#search-input", "rome");
    await page.clock.runFor(260);
    await until(page, () => document.querySelectorAll("#search-hits .search-hit").length === 3);
    await page.focus("#search-input");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".hit-title")?.textContent), "Trip to Rome");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await until(page, () => document.querySelector("#messages mark.hit.current"));
    assert.deepEqual((await shown(page)).sections, ["chat"]);
    assert.equal(await page.isHidden("#find-bar"), false);
    assert.equal(await page.inputValue("#find-input"), "rome");
    assert.equal(await page.textContent("#find-count"), "1 / 2");
    assert.equal(await page.textContent("#messages mark.hit.current"), "Rome");
    assert.match(await page.evaluate(() => document.querySelector("#messages mark.hit.current").closest(".msg").textContent), /A week in Rome/);
  });

  await t.test("the browse view: recent and older chats, five a heading until Show All", async () => {
    await page.evaluate(() => window.Tovan.showPage("search", { fromMenu: true }));
    await page.fill("#search-input", "");
    const part = page.locator("#search-hits .browse-part", { has: page.locator(".browse-head", { hasText: "GPT Mobile" }) });
    await part.locator(".browse-more").waitFor({ timeout: WAIT });
    assert.equal(await part.locator(".search-hit").count(), 5);
    assert.equal(await part.locator(".browse-more").textContent(), "Show All 7");
    await part.locator(".browse-more").click();
    assert.equal(await part.locator(".search-hit").count(), 7);
    assert.equal(await part.locator(".browse-more").textContent(), "Show Less");
    await part.locator(".browse-more").click();
    assert.equal(await part.locator(".search-hit").count(), 5);
    // The Claude Code chat is this PC's: recent, or under Claude Desktop just after midnight.
    const heads = await page.$$eval("#search-hits .browse-head", (h) => h.map((x) => x.textContent));
    assert.ok(heads.includes("Grok Chats") && (heads[0] === "Recent Chats" || heads[0] === "Claude Desktop"), JSON.stringify(heads));
  });

  await t.test("screenshots; from 420 × 500 nothing scrolls sideways", async () => {
    await page.fill("#search-input", "rome");
    await page.clock.runFor(260);
    await until(page, () => document.querySelectorAll("#search-hits .search-hit").length === 3);
    await shoot(page, "search-960x760-dark.png");
    await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
    await shoot(page, "search-960x760-light.png");
    await page.evaluate(() => window.Tovan.showPage("howto"));
    await shoot(page, "howto-960x760-light.png");
    await page.evaluate(() => document.documentElement.setAttribute("data-look", "dark"));
    await shoot(page, "howto-960x760-dark.png");
    await page.setViewportSize({ width: 420, height: 500 });
    await noSideways(page, "howto");
    await shoot(page, "howto-420x500.png");
    await page.evaluate(() => window.Tovan.showPage("search"));
    await noSideways(page, "search");
    await shoot(page, "search-420x500.png");
  });
  assert.deepEqual(problems, []);
});

test("How to use Tovan Desktop: its lead line and six tips, opened by Help", async (t) => {
  const { page, problems } = await openWindow(t, browser, { program: { settings: { access_code: CODE } } });
  await page.click("#help-btn");
  assert.deepEqual((await shown(page)).sections, ["howto"]);
  assert.equal(await page.textContent("#page-howto .lead"), "The few things worth knowing.");
  const tips = await page.$$eval("#page-howto .tip h2", (h) => h.map((x) => x.textContent));
  assert.deepEqual(tips, ["1. Pair your phone", "2. Talking to Claude on this PC from your phone",
    "3. More than one Claude account on this PC", "4. Keep Tovan running", "5. Updates",
    "6. Claude CLI agents need Claude Code installed"]);
  assert.equal(await page.textContent("#page-howto .tip strong"), "While your phone says “Sending…”, don't click in Claude Desktop.");
  assert.deepEqual(problems, []);
});
