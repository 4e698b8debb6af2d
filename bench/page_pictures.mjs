// Files & Pictures over 2,000 pictures against the Release program in
// headless Chromium:
//  - time to first drawing: from the section's menu row to every picture in
//    view drawn and painted;
//  - the page's memory (its JS heap after a collection, from the DevTools
//    protocol) once the first screen is drawn, and after scrolling through the
//    whole list;
//  - beside it the peer: Chromium's own lazy loading over the same pictures as
//    a static page (<img loading="lazy">) served from loopback, the same grid.
// The pictures are one 1600 × 1200 JPEG (made with ffmpeg) linked 2,000 times.
// Rounds alternate program and peer; medians, p99 of the rounds, load average.
//   node bench/page_pictures.mjs PROGRAM [COUNT] [ROUNDS]
import { spawnSync } from "node:child_process";
import { linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { startBenchProgramOnFreePort } from "./page_program.mjs";
import { launchBrowser, ready } from "../tests/ui/support.mjs";

const [program, countArg, roundsArg] = process.argv.slice(2);
if (!program) {
  console.error("usage: node bench/page_pictures.mjs PROGRAM [COUNT] [ROUNDS]");
  process.exit(2);
}
const COUNT = Number(countArg || 2000);
const ROUNDS = Number(roundsArg || 3);
const WAIT = 300000;
const loadavg = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const p99 = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil(s.length * 0.99) - 1)]; };
const mb = (b) => (b / 1048576).toFixed(1);

const dir = mkdtempSync(path.join(tmpdir(), "tovan-pictures-bench-"));
const pictures = path.join(dir, "pictures");
mkdirSync(pictures, { recursive: true });
const one = path.join(dir, "one.jpg");
const made = spawnSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=1600x1200", "-frames:v", "1", "-q:v", "4", one]);
if (made.status !== 0) { console.error(`page_pictures: ffmpeg made no picture: ${made.stderr}`); process.exit(1); }
const names = [];
for (let i = 0; i < COUNT; i++) {
  const name = `phone-${String(i).padStart(5, "0")}.jpg`;
  linkSync(one, path.join(pictures, name));
  names.push(name);
}
names.reverse();  // newest first, as the section lists them
const bytes = readFileSync(one).length;
console.log(`page_pictures: ${COUNT} pictures of ${(bytes / 1024).toFixed(0)} KiB (one file linked)`);

async function startProgram(round) {
  const root = path.join(dir, `round-${round}`);
  const data = path.join(root, "appdata", "com.kemro.tovan.desktop");
  for (const sub of [data, path.join(root, "home"), path.join(root, "runtime"), path.join(root, "bin")])
    mkdirSync(sub, { recursive: true, mode: 0o700 });
  return startBenchProgramOnFreePort(program, root, (port) =>
    writeFileSync(path.join(data, "settings.json"), JSON.stringify({ use_bridge: false, port, claude_reply_dir: pictures })),
    { waitMs: 60000 });
}

// The peer: the same pictures in the same grid as a static page whose images
// the browser loads lazily by itself.
const jpeg = readFileSync(one);
const peer = createServer((req, res) => {
  if (req.url === "/") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(`<!doctype html><html><head><style>
      body { margin: 0; font: 14px sans-serif; } main { height: 100vh; overflow-y: auto; padding: 24px; box-sizing: border-box; }
      .pics { display: grid; grid-template-columns: repeat(auto-fill, minmax(140px, 1fr)); gap: 12px; }
      .pic img { width: 100%; aspect-ratio: 1; object-fit: cover; display: block; }
    </style></head><body><main id="main"><div class="pics" id="pics-grid"></div></main></body></html>`);
  } else if (req.url.startsWith("/pic/")) {
    res.setHeader("Content-Type", "image/jpeg");
    res.end(jpeg);
  } else { res.statusCode = 404; res.end(); }
});
await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
const peerBase = `http://127.0.0.1:${peer.address().port}`;

// In the page (an init script, since the page's policy allows no eval): every
// picture in view has its picture decoded; resolves with the time after the
// next paint. In view means inside what the scrolling box #main shows, not
// just inside the window: in the window's page a bar sits above that box, and
// the tiles scrolled under it are hidden (and let go by the page).
function defineDrawn() {
  window.__inViewDrawn = () => new Promise((resolve, reject) => {
  const until = performance.now() + 120000;
  const check = () => {
    const box = document.getElementById("main").getBoundingClientRect();
    const top = Math.max(0, box.top);
    const bottom = Math.min(innerHeight, box.bottom);
    const tiles = [...document.querySelectorAll("#pics-grid .pic")].filter((p) => {
      const r = p.getBoundingClientRect();
      return r.bottom > top && r.top < bottom;
    });
    if (tiles.length && tiles.every((p) => { const i = p.querySelector("img"); return i.getAttribute("src") && i.complete && i.naturalWidth > 0; }))
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
    else if (performance.now() > until) {
      const missing = tiles.filter((p) => { const i = p.querySelector("img"); return !i.getAttribute("src") || !i.complete || !i.naturalWidth; });
      reject(new Error(`${missing.length} of ${tiles.length} pictures in view not drawn after 120 s, first ${missing[0] && missing[0].dataset.name}`));
    } else setTimeout(check, 5);
  };
  check();
  });
}

async function memory(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  await cdp.detach();
  return { heap: m.JSHeapUsedSize };
}
async function scrollThrough(page) {
  await page.evaluate(async () => {
    const main = document.getElementById("main");
    while (main.scrollTop + main.clientHeight < main.scrollHeight - 1) {
      main.scrollTop += main.clientHeight;
      await window.__inViewDrawn();
    }
  });
}

const fig = { ours: [], peer: [], oursHeap: [], peerHeap: [], oursHeapEnd: [], peerHeapEnd: [], loads: [] };
const browser = await launchBrowser(["--enable-precise-memory-info"]);
try {
  for (let round = 0; round < ROUNDS; round++) {
    fig.loads.push(loadavg());
    // Ours.
    const { address, stop } = await startProgram(round);
    let context = await browser.newContext({ viewport: { width: 960, height: 760 } });
    await context.addInitScript(defineDrawn);
    try {
      const page = await context.newPage();
      await page.goto(address, { waitUntil: "load" });
      await ready(page);
      const ms = await page.evaluate(async () => {
        document.getElementById("side-tabs").querySelector('[data-tab="workspace"]').click();
        const t0 = performance.now();
        document.querySelector('.nav-row[data-page="pictures"]').click();
        return (await window.__inViewDrawn()) - t0;
      });
      fig.ours.push(ms);
      fig.oursHeap.push((await memory(page)).heap);
      await scrollThrough(page);
      fig.oursHeapEnd.push((await memory(page)).heap);
    } finally {
      await context.close();
      await stop();
    }
    // The peer.
    context = await browser.newContext({ viewport: { width: 960, height: 760 } });
    await context.addInitScript(defineDrawn);
    try {
      const page = await context.newPage();
      await page.goto(peerBase, { waitUntil: "load" });
      const ms = await page.evaluate(async (list) => {
        const t0 = performance.now();
        const grid = document.getElementById("pics-grid");
        const all = document.createDocumentFragment();
        for (const name of list) {
          const tile = document.createElement("div");
          tile.className = "pic";
          const img = document.createElement("img");
          img.loading = "lazy";
          img.src = "/pic/" + name;
          tile.appendChild(img);
          all.appendChild(tile);
        }
        grid.appendChild(all);
        return (await window.__inViewDrawn()) - t0;
      }, names);
      fig.peer.push(ms);
      fig.peerHeap.push((await memory(page)).heap);
      await scrollThrough(page);
      fig.peerHeapEnd.push((await memory(page)).heap);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  peer.close();
  rmSync(dir, { recursive: true, force: true });
}

const row = (what, ours, theirs, unit, f) => console.log(`${what}\tours median ${f(median(ours))} p99 ${f(p99(ours))} ${unit}` +
  `\tpeer median ${f(median(theirs))} p99 ${f(p99(theirs))} ${unit}`);
console.log(`page_pictures: ${ROUNDS} rounds, 960 × 760, load ${fig.loads.join(" | ")}`);
row("time to first drawing", fig.ours, fig.peer, "ms", (x) => x.toFixed(0));
row("JS heap after the first screen", fig.oursHeap, fig.peerHeap, "MB", mb);
row("JS heap after scrolling through", fig.oursHeapEnd, fig.peerHeapEnd, "MB", mb);
// Only measured: no target judges the first drawing, so the closing table
// shows it as "measured" and leaves it out of the count of targets met.
console.log(`target\tpage_pictures first drawing\t${median(fig.ours).toFixed(0)} ms\tpeer ${median(fig.peer).toFixed(0)} ms\tmeasured`);
