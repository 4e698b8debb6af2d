// The window's chat view against the Release program in headless Chromium:
//  - an own chat of COUNT messages (code blocks, tables, pictures), stored
//    through the phone's chat route: opening it, drawn and painted; then one
//    message added by another device, drawn from the window's next poll;
//  - a live Claude chat on a linked computer (a loopback server here, reached
//    through the program's bridge address): opened on its last 200 messages,
//    grown to COUNT by the next after= read, then one new message from a poll;
//  - beside each, Chromium laying out the same messages as static markup in
//    the same place (the peer), in the same round; the own chat's peer also
//    in a renderer that has not drawn those words yet (the target's peer).
// Each round is a new program and page; medians over the rounds, the longest
// task (PerformanceObserver longtask), whether the messages already drawn kept
// their elements, and the load average.
//   node bench/page_chat.mjs PROGRAM [COUNT] [ROUNDS]
import http from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startBenchProgramOnFreePort } from "./page_program.mjs";
import { launchBrowser, ready, recordCalls } from "../tests/ui/support.mjs";

const [program, countArg, roundsArg] = process.argv.slice(2);
if (!program) {
  console.error("usage: node bench/page_chat.mjs PROGRAM [COUNT] [ROUNDS]");
  process.exit(2);
}
const COUNT = Number(countArg || 2000);
const ROUNDS = Number(roundsArg || 3);
const CODE = "tovan-abcd-efgh-jkmn";
const WAIT = 120000;
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const f0 = (x) => x.toFixed(0);
const f1 = (x) => x.toFixed(1);
const list = (v, f = f0) => v.map(f).join(" ");
// A 1×1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==";

// The words of message n: prose, and now and then a code block or a table.
function words(n) {
  const prose = `Message ${n}: the plan for step ${n % 17} reads the notes, checks the **build** and writes \`out-${n}.txt\`.`;
  if (n % 7 === 3) return `${prose}\n\n\`\`\`js\nfunction step${n}(x) {\n  return x * ${n} + 1;\n}\n\`\`\``;
  if (n % 11 === 5) return `${prose}\n\n| file | size |\n|---|---|\n| a-${n}.txt | ${n} |\n| b-${n}.txt | ${n * 2} |`;
  return prose;
}
const T0 = Date.parse("2026-01-05T10:00:00Z");
function ownChat(count) {
  const messages = [];
  const imageData = {};
  for (let n = 0; n < count; n++) {
    const id = `m${n}`;
    const m = { id, role: n % 2 ? "assistant" : "user", text: words(n), time: T0 + n * 1000, model: n % 2 ? "openai/gpt-4o" : "" };
    if (n % 25 === 0) { m.images = [`${id}_0.img`]; imageData[`${id}_0.img`] = PNG; }
    messages.push(m);
  }
  return { id: "bench-chat", createdAt: T0, updatedAt: T0 + count * 1000, title: "Bench chat", agents: ["openai/gpt-4o"],
    messages, imageData };
}

// The linked computer: one Claude chat whose history grows as the bench says.
function computer() {
  const s = { messages: [] };
  for (let n = 0; n < 200; n++) s.messages.push({ role: n % 2 ? "assistant" : "user", text: words(n), at: new Date(T0 + n * 1000).toISOString() });
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      const json = (v) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(v)); };
      const p = url.pathname.replace(/^\/p\/pc1\/v1/, "");
      if (p === "/tovan/claude/history") {
        const after = Number(url.searchParams.get("after")) || 0;
        const from = after > 0 ? after : Math.max(0, s.messages.length - 200);
        return json({ messages: s.messages.slice(from), total: s.messages.length, from, model: "claude-opus-4-5-20251101",
          queued: [], running: false });
      }
      if (p === "/tovan/claude/chats") return json({ chats: [{ id: "r1", title: "Long plan", status: "Idle", lastActivity: T0 / 1000 }] });
      if (p === "/tovan/claude/asking") return json({ choices: [] });
      if (p === "/models") return json({ data: [] });
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "Nothing here.", type: "bench" } }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ s, server, base: `http://127.0.0.1:${server.address().port}` })));
}

async function startProgram(dir, round, bridge) {
  const root = path.join(dir, `round-${round}`);
  const data = path.join(root, "appdata", "com.kemro.tovan.desktop");
  const home = path.join(root, "home");
  for (const sub of [data, home, path.join(root, "runtime"), path.join(root, "bin")]) mkdirSync(sub, { recursive: true, mode: 0o700 });
  const { address, stop, port } = await startBenchProgramOnFreePort(program, root, (port) =>
    writeFileSync(path.join(data, "settings.json"), JSON.stringify({ use_bridge: false, port, access_code: CODE, bridge_url: bridge,
      ollama_url: "http://127.0.0.1:1", other_pcs: [{ id: "pc1", code: "c1", name: "Desk" }] })), { home });
  return { address, stop, api: `http://127.0.0.1:${port}` };
}

async function putChat(api, chatData) {
  const res = await fetch(`${api}/v1/tovan/chats`, { method: "POST", body: JSON.stringify(chatData),
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${CODE}` } });
  if (res.status !== 200) throw new Error(`the chat was not stored: ${res.status} ${await res.text()}`);
}

// In the page before its own scripts: the long tasks, and when the last
// answer of a command (or a linked computer's call) arrived.
function instrument() {
  window.__tasks = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__tasks.push([e.startTime, e.duration]); })
    .observe({ type: "longtask", buffered: true });
  window.__answered = {};
  const real = window.fetch;
  window.fetch = (where, init) => {
    const m = /\/__shell\/invoke\/([^?]+)/.exec(String(where && where.url ? where.url : where));
    let name = m ? m[1] : null;
    // A linked computer's chat read, told apart from the poll's other calls.
    if (name === "pc_call" && /"path":"\/tovan\/claude\/history/.test(String(init && init.body))) name = "history";
    const got = real(where, init);
    if (name) got.then(() => { window.__answered[name] = performance.now(); }, () => {});
    return got;
  };
  // Resolves once the chat's list shows `count` messages (`.msg` entries,
  // held in its runs), with the time the change was seen, laid out and painted.
  window.__drawnWhen = (count) => new Promise((resolve, reject) => {
    const list = document.getElementById("messages");
    // A walk over the entries alone: counting by a selector would look
    // through every element of thousands of messages, inside the time taken.
    const shown = () => {
      let n = 0;
      for (let c = list.firstElementChild; c; c = c.nextElementSibling) {
        if (c.classList.contains("msg-run")) { for (const e of c.children) if (e.classList.contains("msg")) n++; }
        else if (c.classList.contains("msg")) n++;
      }
      return n;
    };
    setTimeout(() => reject(new Error(`the chat showed ${shown()} messages, not ${count}`)), 120000);
    const done = () => shown() >= count;
    const finish = () => { void document.body.offsetHeight; requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)); };
    if (done()) return finish();
    const seen = new MutationObserver(() => { if (done()) { seen.disconnect(); finish(); } });
    seen.observe(list, { childList: true, subtree: true });
  });
}
const longest = (page, since) => page.evaluate((t) => Math.max(0, ...window.__tasks.filter(([s]) => s >= t).map(([, d]) => d)), since);

// The same messages as static markup in the same place: {ms, task start}.
async function staticPage(page, html) {
  return page.evaluate(async (html) => {
    const list = document.getElementById("messages");
    list.replaceChildren();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    list.innerHTML = html;
    void document.body.offsetHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return [t0, performance.now() - t0];
  }, html);
}

// The same again in a browser context of its own (a renderer that has not
// drawn these words): the window's markup and style as they are, its scripts
// left out, the messages put in as above. The peer above follows the chat in
// the same renderer and finds every word already shaped, which a chat opened
// for the first time never does: this one is the peer of the first opening.
async function coldStaticPage(page, html) {
  const doc = await page.evaluate(() => {
    const copy = document.documentElement.cloneNode(true);
    copy.querySelectorAll("script, link[rel=stylesheet]").forEach((n) => n.remove());
    copy.querySelector("#messages").replaceChildren();
    const style = document.createElement("style");
    style.textContent = [...document.styleSheets].map((sheet) => [...sheet.cssRules].map((r) => r.cssText).join("\n")).join("\n");
    copy.querySelector("head").appendChild(style);
    return "<!DOCTYPE html>" + copy.outerHTML;
  });
  const context = await browser.newContext({ viewport: { width: 960, height: 760 } });
  try {
    const fresh = await context.newPage();
    await fresh.setContent(doc, { waitUntil: "load" });
    await fresh.evaluate(instrument);
    const [t0, ms] = await staticPage(fresh, html);
    return [ms, await longest(fresh, t0)];
  } finally {
    await context.close();
  }
}

const figures = {
  ownOpen: [], ownOpenTask: [], ownStatic: [], ownStaticTask: [], ownCold: [], ownColdTask: [], ownNew: [], ownNewTask: [], ownKept: [],
  liveOpen: [], liveGrow: [], liveGrowTask: [], liveStatic: [], liveStaticTask: [], liveNew: [], liveNewTask: [], liveKept: [],
  loads: [],
};
const dir = mkdtempSync(path.join(tmpdir(), "tovan-page-chat-bench-"));
const browser = await launchBrowser();
try {
  for (let round = 0; round < ROUNDS; round++) {
    figures.loads.push(load());
    const pc = await computer();
    const { address, stop, api } = await startProgram(dir, round, pc.base);
    const context = await browser.newContext({ viewport: { width: 960, height: 760 } });
    try {
      await context.addInitScript(recordCalls);
      await context.addInitScript(instrument);
      const page = await context.newPage();
      await page.goto(address, { waitUntil: "load" });
      await ready(page);
      await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
      const own = ownChat(COUNT);
      await putChat(api, own);

      // The own chat: opened, drawn and painted.
      const [o0, oms] = await page.evaluate(async (count) => {
        window.Tovan.showPage("chat");
        const t0 = performance.now();
        const drawn = window.__drawnWhen(count);
        window.Tovan.openMyChat("bench-chat", "Bench chat");
        return [t0, (await drawn) - t0];
      }, COUNT);
      figures.ownOpen.push(oms);
      figures.ownOpenTask.push(await longest(page, o0));
      const ownHtml = await page.evaluate(() => document.getElementById("messages").innerHTML);

      // One message from another device, drawn from the next poll (every 8 s).
      await page.evaluate(() => { window.__kept = document.querySelector("#messages .msg"); });
      const added = { ...own, messages: [...own.messages, { id: "phone-1", role: "user", text: "One more from the phone.",
        time: T0 + (COUNT + 1) * 1000, model: "" }], updatedAt: T0 + (COUNT + 1) * 1000 };
      await putChat(api, added);
      const [n0, nms, kept] = await page.evaluate(async (count) => {
        const drawn = await window.__drawnWhen(count + 1);
        const t0 = window.__answered.my_chat;
        return [t0, drawn - t0, window.__kept.isConnected];
      }, COUNT);
      figures.ownNew.push(nms);
      figures.ownNewTask.push(await longest(page, n0));
      figures.ownKept.push(kept);
      const [s0, sms] = await staticPage(page, ownHtml);
      figures.ownStatic.push(sms);
      figures.ownStaticTask.push(await longest(page, s0));
      const [cms, ctask] = await coldStaticPage(page, ownHtml);
      figures.ownCold.push(cms);
      figures.ownColdTask.push(ctask);

      // The live chat: its last 200, then grown to COUNT by the next read.
      const [l0, lms] = await page.evaluate(async () => {
        document.getElementById("messages").replaceChildren();
        const t0 = performance.now();
        const drawn = window.__drawnWhen(200);
        window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: "pc1", id: "r1", title: "Long plan" });
        return [t0, (await drawn) - t0];
      });
      figures.liveOpen.push(lms);
      for (let n = 200; n < COUNT; n++) pc.s.messages.push({ role: n % 2 ? "assistant" : "user", text: words(n), at: new Date(T0 + n * 1000).toISOString() });
      const [g0, gms] = await page.evaluate(async (count) => {
        const drawn = await window.__drawnWhen(count);
        const t0 = window.__answered.history;
        return [t0, drawn - t0];
      }, COUNT);
      figures.liveGrow.push(gms);
      figures.liveGrowTask.push(await longest(page, g0));
      const liveHtml = await page.evaluate(() => document.getElementById("messages").innerHTML);
      await page.evaluate(() => { window.__kept = document.querySelector("#messages .msg"); });
      pc.s.messages.push({ role: "assistant", text: "One more from Claude.", at: new Date(T0 + (COUNT + 1) * 1000).toISOString() });
      const [w0, wms, liveKept] = await page.evaluate(async (count) => {
        const drawn = await window.__drawnWhen(count + 1);
        const t0 = window.__answered.history;
        return [t0, drawn - t0, window.__kept.isConnected];
      }, COUNT);
      figures.liveNew.push(wms);
      figures.liveNewTask.push(await longest(page, w0));
      figures.liveKept.push(liveKept);
      await page.evaluate(() => window.Tovan.onOpen.leaveAppChat());
      const [t0, tms] = await staticPage(page, liveHtml);
      figures.liveStatic.push(tms);
      figures.liveStaticTask.push(await longest(page, t0));
    } finally {
      await context.close();
      await stop();
      pc.server.closeAllConnections();
      pc.server.close();
    }
  }
} finally {
  await browser.close();
  if (!process.env.TOVAN_BENCH_KEEP) rmSync(dir, { recursive: true, force: true });
}

const m = (k) => median(figures[k]);
const most = (k) => Math.max(...figures[k]);
console.log(`page_chat: chats of ${COUNT} messages, ${ROUNDS} rounds (medians; each round in [])`);
console.log(`page_chat: own chat opened ${f0(m("ownOpen"))} ms [${list(figures.ownOpen)}], longest task [${list(figures.ownOpenTask)}] ms`);
console.log(`page_chat: the same messages as a static page ${f0(m("ownStatic"))} ms [${list(figures.ownStatic)}], longest task [${list(figures.ownStaticTask)}] ms`);
console.log(`page_chat: own chat / static page ${(m("ownOpen") / m("ownStatic")).toFixed(2)}`);
console.log(`page_chat: the same messages as a static page in a fresh renderer ${f0(m("ownCold"))} ms [${list(figures.ownCold)}], longest task [${list(figures.ownColdTask)}] ms`);
console.log(`page_chat: own chat / static page in a fresh renderer ${(m("ownOpen") / m("ownCold")).toFixed(2)}`);
console.log(`page_chat: own chat, one new message from a poll ${f1(m("ownNew"))} ms [${list(figures.ownNew, f1)}], longest task [${list(figures.ownNewTask)}] ms, drawn messages kept: ${figures.ownKept.join(" ")}`);
console.log(`page_chat: live chat opened on its last 200 ${f0(m("liveOpen"))} ms [${list(figures.liveOpen)}]`);
console.log(`page_chat: live chat grown to ${COUNT} by one read ${f0(m("liveGrow"))} ms [${list(figures.liveGrow)}], longest task [${list(figures.liveGrowTask)}] ms`);
console.log(`page_chat: the same messages as a static page ${f0(m("liveStatic"))} ms [${list(figures.liveStatic)}], longest task [${list(figures.liveStaticTask)}] ms`);
console.log(`page_chat: live chat grown / static page ${(m("liveGrow") / m("liveStatic")).toFixed(2)}`);
console.log(`page_chat: live chat, one new message from a poll ${f1(m("liveNew"))} ms [${list(figures.liveNew, f1)}], longest task [${list(figures.liveNewTask)}] ms, drawn messages kept: ${figures.liveKept.join(" ")}`);
figures.loads.forEach((l, i) => console.log(`page_chat:   round ${i + 1}: load ${l}`));
console.log(`page_chat: load ${load()}`);
const target = (what, figure, peer, met) => console.log(["target", what, figure, peer, met ? "met" : "NOT met"].join("\t"));
target(`page: own chat of ${COUNT} opened <= 2x static page in a fresh renderer`, `${f0(m("ownOpen"))} ms`,
  `static ${f0(m("ownCold"))} ms (after the chat, same renderer: ${f0(m("ownStatic"))} ms)`, m("ownOpen") <= 2 * m("ownCold"));
target(`page: live chat of ${COUNT} drawn <= 2x static page`, `${f0(m("liveGrow"))} ms`, `static ${f0(m("liveStatic"))} ms`, m("liveGrow") <= 2 * m("liveStatic"));
target("page: one new message < 50 ms, drawn messages kept", `own ${f1(m("ownNew"))} ms, live ${f1(m("liveNew"))} ms`, "-",
  most("ownNew") < 50 && most("liveNew") < 50 && figures.ownKept.every(Boolean) && figures.liveKept.every(Boolean));
