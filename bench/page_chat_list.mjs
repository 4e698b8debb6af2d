// The window's chat list against the Release program in headless Chromium,
// over 10,000 synced chats and 10,000 Claude Code transcripts
// (page_bench_data writes them):
//  - the whole list's load at start, with the program's list indexes empty
//    (cold: a new program, its index file removed), from the load's first
//    command to the list drawn and painted;
//  - the same load again with nothing changed (warm);
//  - the Claude CLI panel of this PC's 10,000 rows opened;
//  - beside the panel, Chromium laying out the same rows as static markup in
//    the same place (the peer): the panel's and the static page's rounds
//    alternate.
// Each round is a new program and page; medians over the rounds, the longest
// task (PerformanceObserver longtask) of each kind, the load average.
//   node bench/page_chat_list.mjs PROGRAM DATA_WRITER [COUNT] [ROUNDS]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startBenchProgramOnFreePort } from "./page_program.mjs";
import { launchBrowser, ready, recordCalls } from "../tests/ui/support.mjs";

const [program, writer, countArg, roundsArg] = process.argv.slice(2);
if (!program || !writer) {
  console.error("usage: node bench/page_chat_list.mjs PROGRAM DATA_WRITER [COUNT] [ROUNDS]");
  process.exit(2);
}
const COUNT = Number(countArg || 10000);
const ROUNDS = Number(roundsArg || 3);
const WARM_LOADS = 5;
const PANEL_OPENS = 3;
const WAIT = 300000;
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const f0 = (x) => x.toFixed(0);
const list = (v) => v.map(f0).join(" ");

// One store for every round; each round's program has a data folder of its
// own holding a link to it, so its list index starts empty.
// TOVAN_PAGE_BENCH_STORE names stores written before (kept, not written again).
const dir = mkdtempSync(path.join(tmpdir(), "tovan-page-bench-"));
const store = process.env.TOVAN_PAGE_BENCH_STORE || path.join(dir, "store");
if (!process.env.TOVAN_PAGE_BENCH_STORE) {
  const made = spawnSync(writer, [path.join(store, "data"), path.join(store, "home"), String(COUNT)], { encoding: "utf8" });
  if (made.status !== 0) {
    console.error(`page_chat_list: the stores were not written: ${made.stderr}`);
    process.exit(1);
  }
  console.log(`page_chat_list: ${made.stdout.trim()}`);
}

async function startProgram(round) {
  const root = path.join(dir, `round-${round}`);
  const data = path.join(root, "appdata", "com.kemro.tovan.desktop");
  const home = path.join(root, "home");
  for (const sub of [data, path.join(home, ".claude"), path.join(root, "runtime"), path.join(root, "bin")])
    mkdirSync(sub, { recursive: true, mode: 0o700 });
  symlinkSync(path.join(store, "data", "chats"), path.join(data, "chats"));
  symlinkSync(path.join(store, "home", ".claude", "projects"), path.join(home, ".claude", "projects"));
  return startBenchProgramOnFreePort(program, root,
    (port) => writeFileSync(path.join(data, "settings.json"), JSON.stringify({ use_bridge: false, port })), { home });
}

// In the page before its own scripts: the long tasks, the time of the whole
// list's first command, and the time the first list with rows was painted.
function instrument() {
  window.__tasks = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__tasks.push([e.startTime, e.duration]); })
    .observe({ type: "longtask", buffered: true });
  const real = window.fetch;
  window.fetch = (where, init) => {
    if (window.__listStart === undefined && /\/__shell\/invoke\/ai_accounts/.test(String(where))) window.__listStart = performance.now();
    return real(where, init);
  };
  const seen = new MutationObserver(() => {
    const list = document.getElementById("chat-list");
    if (!list || !list.querySelector(".chat-row")) return;
    seen.disconnect();
    window.__listDrawn = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__listShown = performance.now(); }, 0));
  });
  document.addEventListener("DOMContentLoaded", () => seen.observe(document.body, { childList: true, subtree: true }));
}

// In the page: the longest task that began at or after `since`.
const longest = (page, since) => page.evaluate((t) => Math.max(0, ...window.__tasks.filter(([s]) => s >= t).map(([, d]) => d)), since);

const figures = { cold: [], coldTask: [], warm: [], warmTask: [], panel: [], panelTask: [], first: [], stat: [], statTask: [], loads: [] };
const browser = await launchBrowser();
try {
  for (let round = 0; round < ROUNDS; round++) {
    figures.loads.push(load());
    const { address, stop } = await startProgram(round);
    const context = await browser.newContext({ viewport: { width: 960, height: 760 } });
    try {
      await context.addInitScript(recordCalls);
      await context.addInitScript(instrument);
      const page = await context.newPage();
      await page.goto(address, { waitUntil: "load" });
      await ready(page);
      await page.waitForFunction(() => window.__listShown !== undefined, null, { timeout: WAIT, polling: 100 });
      const cold = await page.evaluate(() => [window.__listStart, window.__listShown]);
      figures.cold.push(cold[1] - cold[0]);
      figures.coldTask.push(await longest(page, cold[0]));
      await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });

      // Warm: the same whole load, drawn and painted.
      const warm = [];
      let warmTask = 0;
      for (let i = 0; i < WARM_LOADS; i++) {
        const [t0, ms] = await page.evaluate(async () => {
          const t0 = performance.now();
          await window.Tovan.loadChatList();
          void document.body.offsetHeight;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return [t0, performance.now() - t0];
        });
        warm.push(ms);
        warmTask = Math.max(warmTask, await longest(page, t0));
      }
      figures.warm.push(median(warm));
      figures.warmTask.push(warmTask);

      // The Claude CLI panel from its heading, beside the same rows as static markup.
      const panel = [], stat = [], firstRows = [];
      let panelTask = 0, statTask = 0, markup = null;
      for (let i = 0; i < PANEL_OPENS; i++) {
        const [t0, ms, rows, first] = await page.evaluate(async (count) => {
          window.Tovan.closeList();
          const body = document.getElementById("side-list-body");
          body.replaceChildren();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          // This PC's Claude CLI heading: its › where it has one, else the way the page opens any list.
          const part = document.querySelector('#chat-list .list-part[data-list="Claude CLI|"]');
          if (!part) return [0, -1, 0];
          const button = part.querySelector(".list-open");
          const label = [...part.querySelectorAll(".head-brand, .head-pc")].map((e) => e.textContent).join(" ");
          const open = () => (button ? button.click() : window.Tovan.openList("claude-cli", "", label, "Claude CLI"));
          const t0 = performance.now();
          let first = 0;
          // Cheap to ask at every change: the rows are the panel's children.
          const rowsIn = () => (body.firstElementChild ? body.firstElementChild.getElementsByClassName("chat-row").length : 0);
          const whole = new Promise((resolve) => {
            const seen = new MutationObserver(() => {
              const n = rowsIn();
              if (n && !first) first = performance.now() - t0;
              if (n >= count) { seen.disconnect(); resolve(); }
            });
            seen.observe(body, { childList: true, subtree: true });
          });
          open();
          await whole;
          void document.body.offsetHeight;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return [t0, performance.now() - t0, rowsIn(), first];
        }, COUNT);
        if (ms < 0 || rows < COUNT) throw new Error(`the Claude CLI panel showed ${rows} rows, not ${COUNT}`);
        panel.push(ms);
        firstRows.push(first);
        panelTask = Math.max(panelTask, await longest(page, t0));
        if (!markup) markup = await page.evaluate(() => document.getElementById("side-list-body").innerHTML);
        const [s0, sms] = await page.evaluate(async (html) => {
          window.Tovan.closeList();
          const body = document.getElementById("side-list-body");
          body.replaceChildren();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const t0 = performance.now();
          body.innerHTML = html;
          document.getElementById("side-list").hidden = false;
          void document.body.offsetHeight;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return [t0, performance.now() - t0];
        }, markup);
        stat.push(sms);
        statTask = Math.max(statTask, await longest(page, s0));
      }
      figures.panel.push(median(panel));
      figures.first.push(median(firstRows));
      figures.panelTask.push(panelTask);
      figures.stat.push(median(stat));
      figures.statTask.push(statTask);
    } finally {
      await context.close();
      await stop();
    }
  }
} finally {
  await browser.close();
  if (!process.env.TOVAN_BENCH_KEEP) rmSync(dir, { recursive: true, force: true });
}

const cold = median(figures.cold), warm = median(figures.warm), panel = median(figures.panel), stat = median(figures.stat);
const warmTask = Math.max(...figures.warmTask);
console.log(`page_chat_list: ${COUNT} synced chats and ${COUNT} transcripts, ${ROUNDS} rounds (medians; each round in [])`);
console.log(`page_chat_list: whole list cold ${f0(cold)} ms [${list(figures.cold)}], longest task [${list(figures.coldTask)}] ms`);
console.log(`page_chat_list: whole list warm ${f0(warm)} ms [${list(figures.warm)}], longest task [${list(figures.warmTask)}] ms`);
console.log(`page_chat_list: Claude CLI panel of ${COUNT} rows ${f0(panel)} ms [${list(figures.panel)}], longest task [${list(figures.panelTask)}] ms`);
console.log(`page_chat_list: the panel's first rows drawn ${f0(median(figures.first))} ms [${list(figures.first)}]`);
console.log(`page_chat_list: the same rows as a static page ${f0(stat)} ms [${list(figures.stat)}], longest task [${list(figures.statTask)}] ms`);
console.log(`page_chat_list: panel / static page ${(panel / stat).toFixed(2)}`);
figures.loads.forEach((l, i) => console.log(`page_chat_list:   round ${i + 1}: load ${l}`));
console.log(`page_chat_list: load ${load()}`);
const target = (what, figure, peer, met) => console.log(["target", what, figure, peer, met ? "met" : "NOT met"].join("\t"));
target("page: Claude CLI panel of 10,000 <= 2x static page", `${f0(panel)} ms`, `static ${f0(stat)} ms`, panel <= 2 * stat);
target("page: warm whole list < 1 s", `${f0(warm)} ms`, `cold ${f0(cold)} ms`, warm < 1000);
target("page: warm whole list, no task > 200 ms", `${f0(warmTask)} ms`, "-", warmTask <= 200);
