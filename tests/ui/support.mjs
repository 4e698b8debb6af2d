// What the page and tool-server tests share: a free port, a started
// program's orderly stop, and a headless Chromium with its own profile.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TOVAN_CHROMIUM || "/usr/bin/chromium";
export const IP = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => existsSync(p)) || "ip";

// A free loopback port for the program's API, so a test never takes 8787.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Call right after spawn: gives a stop() that ends the child in order
// (SIGTERM, SIGKILL after 15 s) and waits until it has gone, since the
// program still writes its last lines as it stops.
export function orderlyStop(child) {
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const killer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await ended;
      clearTimeout(killer);
    }
  };
}

// Starts a program for one test. Its standard error is kept for failure
// messages (errors()); when the test ends it is stopped in order, and only
// then is its folder `dir` removed, since it writes its last lines as it stops.
export function spawnForTest(t, program, args, { env, dir, stdout = "pipe" }) {
  const child = spawn(program, args, { env, stdio: ["ignore", stdout, "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const stop = orderlyStop(child);
  t.after(async () => {
    await stop();
    rmSync(dir, { recursive: true, force: true });
  });
  return { child, errors: () => errors };
}

// Headless Chromium that reaches nothing but loopback; closed and its
// profile removed when the test ends.
export async function startBrowser(t, options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "tovan-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
    ...options,
  });
  t.after(async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  });
  return context;
}

// ---- The window's page against the running program ----

export const PROGRAM = process.env.TOVAN_BINARY;
export const WAIT = 45000;
// A start under ASan on a loaded machine (in a network namespace too) can take a while.
const START_WAIT = 120000;
// What this PC calls itself in every run here.
export const PC_NAME = "Bench PC · Ω";
const PRINTED = /^Open the Tovan Desktop window: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})$/;

// Starts the program in a folder of its own, relay off, its API on a free
// port; resolves with its printed one-time address, the window's origin, its
// folders and its API's address. `settings` joins settings.json; `bin` puts
// programs on its PATH ({name: text, or {copy: a program's path}}); `files`
// writes files under its folder ({relative path: text}); `envFromDir` sets
// variables to paths under it; `display` keeps DISPLAY for pickers; `netns`
// runs it inside that network namespace (one the test made); `prepare` is
// called with its folder last, before it starts (files naming paths there);
// `run` starts the program file at that path under its folder (put there
// through `bin`) in place of the built one, for tests that change the file.
export async function startProgram(t, { settings = {}, bin = {}, files = {}, display = false, env: more = {},
  envFromDir = {}, netns = null, prepare = null, run = null } = {}) {
  assert.ok(PROGRAM, "TOVAN_BINARY names the program");
  const dir = mkdtempSync(path.join(tmpdir(), "tovan-page-"));
  for (const sub of ["appdata", "home", "runtime", "bin"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const data = path.join(dir, "appdata", "com.kemro.tovan.desktop");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const port = await freePort();
  writeFileSync(path.join(data, "settings.json"), JSON.stringify({ use_bridge: false, port, ...settings }));
  const scripts = { systemctl: "#!/bin/sh\nexit 1\n", ...bin };
  for (const [name, text] of Object.entries(scripts)) {
    if (typeof text === "string") writeFileSync(path.join(dir, "bin", name), text);
    else copyFileSync(text.copy, path.join(dir, "bin", name));
    chmodSync(path.join(dir, "bin", name), 0o700);
  }
  for (const [where, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, where)), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(dir, where), text);
  }
  // Every place the program finds through the environment is under its folder.
  const env = { ...process.env, APPDATA: path.join(dir, "appdata"), HOME: path.join(dir, "home"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"), XDG_CONFIG_HOME: path.join(dir, "home"),
    LOCALAPPDATA: path.join(dir, "localappdata"), XDG_DATA_HOME: path.join(dir, "data"),
    PATH: `${path.join(dir, "bin")}:${process.env.PATH}`, COMPUTERNAME: PC_NAME, ...more };
  delete env.USERPROFILE;
  // Variables naming files under the program's folder.
  for (const [name, where] of Object.entries(envFromDir)) env[name] = path.join(dir, where);
  if (prepare) prepare(dir);
  if (display) env.DISPLAY = env.DISPLAY || ":99";
  else delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const exe = run ? path.join(dir, run) : PROGRAM;
  const { child, errors } = netns
    ? spawnForTest(t, IP, ["netns", "exec", netns, exe], { env, dir })
    : spawnForTest(t, exe, [], { env, dir });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the program printed no address; its errors: ${errors()}`)), START_WAIT);
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").map((l) => PRINTED.exec(l)).find(Boolean);
      if (line) {
        clearTimeout(timer);
        resolve({ address: line[1], origin: `http://127.0.0.1:${line[2]}`, dir, data, child, errors,
          api: `http://127.0.0.1:${port}` });
      }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}); its errors: ${errors()}`)));
  });
}

// A headless Chromium for a test file, reaching nothing but loopback; its
// microphone is a fake one (`args` may give it a sound file to play). With
// `netns` it runs inside that network namespace, so its loopback is the
// namespace's own.
// The page tests measure text with the fonts the machine has: without a CJK or
// an Arabic font those texts come out as boxes and every layout verdict is
// about them. Any font fontconfig offers for the script counts.
const NEEDED_FONTS = [["ja", "a CJK font", "fonts-noto-cjk"], ["ar", "an Arabic font", "fonts-noto-core"]];
let fontsChecked = false;
export function checkFonts() {
  if (fontsChecked) return;
  for (const [lang, what, pkg] of NEEDED_FONTS) {
    let found = "";
    try {
      found = execFileSync("fc-list", [`:lang=${lang}`, "family"], { encoding: "utf8" }).trim();
    } catch (e) {
      throw new Error(`The page tests need fc-list (package fontconfig) to look for fonts: ${e.message}`);
    }
    if (!found) throw new Error(`The page tests need ${what}, and this machine has none: install ${pkg} (scripts/test does).`);
  }
  fontsChecked = true;
}

export async function launchBrowser(args = [], { netns = null } = {}) {
  checkFonts();
  let executablePath = CHROMIUM;
  let wrapper = null;
  if (netns) {
    // A starter that enters the namespace; it is needed only to start.
    wrapper = mkdtempSync(path.join(tmpdir(), "tovan-netns-chromium-"));
    executablePath = path.join(wrapper, "chromium");
    writeFileSync(executablePath, `#!/bin/sh\nexec ${IP} netns exec '${netns}' '${CHROMIUM}' "$@"\n`);
    chmodSync(executablePath, 0o700);
  }
  try {
    return await launchChromium(executablePath, args);
  } finally {
    if (wrapper) rmSync(wrapper, { recursive: true, force: true });
  }
}
function launchChromium(executablePath, args) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", ...args],
  });
}

// Test word tables, merged into whatever the page's own tables hold however
// those are assigned. A browser language set for the tab stands in for the
// system's. (An init script: it runs in the page.)
export function testWords(tables) {
  const merge = (into) => {
    for (const [lang, words] of Object.entries(tables)) into[lang] = Object.assign(into[lang] || {}, words);
    return into;
  };
  let words;
  Object.defineProperty(window, "TOVAN_WORDS", {
    configurable: true, get: () => words, set: (v) => { words = merge(v || {}); },
  });
  const lang = sessionStorage.getItem("test-browser-language");
  if (lang) Object.defineProperty(Navigator.prototype, "language", { configurable: true, get: () => lang });
}

// Records each command the page calls, in window.__calls as {name, args}.
// (An init script: it runs in the page before the shell's bridge.)
// window.__inFlight counts the calls not yet answered.
export function recordCalls() {
  const calls = [];
  Object.defineProperty(window, "__calls", { value: calls });
  window.__inFlight = 0;
  const real = window.fetch.bind(window);
  window.fetch = (where, init) => {
    const url = String(where && where.url ? where.url : where);
    const m = /\/__shell\/invoke\/([^?]+)/.exec(url);
    // A call that gave its connection back stays in flight until its answer
    // is taken (POST /__shell/reply/<id>). That answer ({"later": id}) is
    // short: a long reply (a list of thousands) is not parsed a second time
    // here, which would weigh on the page timed by the page bench.
    const later = (res) => (Number(res.headers.get("content-length")) > 200 ? Promise.resolve(false)
      : res.clone().json().then((r) => typeof r?.later === "string", () => false));
    if (m) {
      let args = null;
      try { args = JSON.parse(init && init.body); } catch (_) { args = null; }
      calls.push({ name: decodeURIComponent(m[1]), args, at: Date.now() });
      window.__inFlight++;
      const done = () => { window.__inFlight--; };
      const reply = real(where, init);
      reply.then((res) => later(res).then((waits) => { if (!waits) done(); }), done);
      return reply;
    }
    if (/\/__shell\/reply\//.test(url)) {
      const reply = real(where, init);
      reply.then((res) => later(res).then((waits) => { if (!waits) window.__inFlight--; }), () => { window.__inFlight--; });
      return reply;
    }
    return real(where, init);
  };
}

// Waits until the page has no command call in flight, so a reload cuts
// none of its background loads short.
export async function settled(page) {
  await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
}

// Opens the window's page through the one-time address in a fresh browser
// context; `problems` gathers console errors, page errors and failed
// requests. Options: viewport, words, program (startProgram's options),
// clock (install Playwright's clock before the page loads), init (further
// init scripts, run after the call recorder).
export async function openWindow(t, browser, { viewport = { width: 960, height: 760 }, words = null, program = {},
  clock = false, init = [] } = {}) {
  const started = await startProgram(t, program);
  const { address, origin } = started;
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  // Clicks and waits that name no time of their own wait as long as ours.
  context.setDefaultTimeout(WAIT);
  await context.addInitScript(recordCalls);
  if (words) await context.addInitScript(testWords, words);
  for (const script of init) await context.addInitScript(script);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = [];
  // Set while the test itself reloads the page: a command call the page
  // started just before is cut by the reload, which is no failure.
  let leaving = false;
  // A request the browser drops because the machine's network changed (a
  // link added or removed anywhere on it) says nothing of the page.
  const networkChanged = (text) => /net::ERR_NETWORK_CHANGED/.test(text || "");
  page.on("console", (m) => {
    if (m.type() === "error" && !networkChanged(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e}`));
  page.on("requestfailed", (r) => {
    const where = new URL(r.url()).pathname;
    // A reload cuts the open event stream, and the browser reports a storage
    // write that goes on past the reload (keepalive) as cut; neither is a
    // failure. A command call cut short is, unless the test was reloading.
    const cut = where === "/__shell/events" || where === "/__shell/storage"
      || (leaving && /^\/__shell\/(invoke|reply)\//.test(where));
    if (networkChanged(r.failure()?.errorText)) return;
    if (!(cut && r.failure()?.errorText === "net::ERR_ABORTED"))
      problems.push(`failed: ${where} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} for ${new URL(r.url()).pathname}`);
  });
  let response;
  try {
    response = await page.goto(address, { waitUntil: "load" });
  } catch (e) {
    // The address holds a token: it never shows in the output.
    throw new Error(`the page did not load: ${String(e.message).replaceAll(/token=[0-9a-f]+/g, "token=…")}`);
  }
  await page.waitForURL(`${origin}/`);
  await ready(page);
  // The page loads in the background (chat list, sections); a reload waits
  // until those calls are answered, as a call cut short counts as a problem.
  const reload = page.reload.bind(page);
  page.reload = async (...how) => {
    await settled(page).catch(() => {});
    leaving = true;
    try { return await reload(...how); } finally { leaving = false; }
  };
  return { page, problems, origin, response, context, program: started };
}

// The frame has started and drawn the first state.
export async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.frame === "ready" && !!window.Tovan
    && window.Tovan.state() !== null, null, { timeout: WAIT });
}

// What the page shows: the sections not hidden, the marked menu rows and tab,
// the More box, and which list the menu holds.
export function shown(page) {
  return page.evaluate(() => {
    const visible = (el) => !!el && !el.hidden && el.getClientRects().length > 0;
    return {
      sections: [...document.querySelectorAll("section.page")].filter(visible).map((s) => s.id.slice(5)),
      rows: [...document.querySelectorAll(".nav-row.on")].map((r) => r.dataset.page),
      tab: [...document.querySelectorAll("#side-tabs .tab.on")].map((r) => r.dataset.tab).join(","),
      more: visible(document.getElementById("nav-more-box")),
      moreExpanded: document.getElementById("nav-more").getAttribute("aria-expanded"),
      menu: visible(document.getElementById("nav-pages")) ? "workspace" : "chats",
      chatList: visible(document.getElementById("chat-list")),
      help: visible(document.getElementById("help-btn")),
    };
  });
}

// What a person would see go wrong in the layout, measured on the shown section.
export function measure(page) {
  return page.evaluate(() => {
    const cut = (sel) => [...document.querySelectorAll(sel)]
      .filter((e) => e.getClientRects().length && e.scrollWidth > e.clientWidth).map((e) => e.textContent);
    const side = document.getElementById("side").getBoundingClientRect();
    const bar = document.querySelector(".status-bar").getBoundingClientRect();
    const help = document.getElementById("help-btn").getBoundingClientRect();
    const section = document.querySelector("section.page:not([hidden])");
    return {
      sideways: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - innerWidth,
      mainSideways: document.getElementById("main").scrollWidth - document.getElementById("main").clientWidth,
      side: side.left >= 0 && side.width >= 190 && side.right <= innerWidth && Math.round(side.height) === innerHeight,
      statusBar: bar.height > 0 && bar.top >= 0 && Math.round(bar.bottom) <= innerHeight
        && (bar.left >= side.right - 1 || bar.right <= side.left + 1),
      cutLabels: cut("#side-tabs .tab, .nav-row, .pc-name, .brand-name"),
      // Parts of the status bar and of the status line under this PC's name
      // that are cut or lie past their box or the window.
      statusCut: [...document.querySelectorAll(".status-bar, .status-bar > *, #status, #status > *")].filter((e) => {
        if (!e.getClientRects().length) return false;
        const r = e.getBoundingClientRect();
        const box = (e.closest("#status") ? side : bar);
        return e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight + 1 || r.right > box.right + 0.5
          || r.left < box.left - 0.5 || r.right > innerWidth + 0.5 || Math.round(r.bottom) > innerHeight;
      }).map((e) => `${e.id || e.className}: ${e.textContent}`),
      // Words drawn past the menu's edge (what a box clips is not drawn).
      pastMenu: [...document.querySelectorAll("#side *")].filter((e) => {
        if (!e.getClientRects().length || !e.firstChild || e.firstChild.nodeType !== 3) return false;
        const words = document.createRange();
        words.selectNodeContents(e);
        let { left, right } = words.getBoundingClientRect();
        for (let el = e; el && el.id !== "side"; el = el.parentElement) {
          if (getComputedStyle(el).overflowX === "visible") continue;
          const clip = el.getBoundingClientRect();
          left = Math.max(left, clip.left);
          right = Math.min(right, clip.right);
        }
        return right > left && (right > side.right + 0.5 || left < side.left - 0.5);
      }).map((e) => e.textContent),
      // Words of the section's head that lie under the Help button.
      underHelp: [...section.querySelectorAll(".crumb, .page-title")].filter((el) => {
        const words = document.createRange();
        words.selectNodeContents(el);
        return [...words.getClientRects()].some((r) => r.right > help.left && r.left < help.right
          && r.bottom > help.top && r.top < help.bottom);
      }).map((el) => el.textContent),
      font: getComputedStyle(document.body).fontFamily,
    };
  });
}

// The fake other computers and account service: resolves with its address
// and the requests it has logged so far (log()).
export function startFakes(t, dir, script) {
  const FAKES = process.env.TOVAN_FAKE_COMPUTERS;
  assert.ok(FAKES, "TOVAN_FAKE_COMPUTERS names the fake's program");
  const file = path.join(dir, "fakes.json");
  writeFileSync(file, JSON.stringify(script));
  const child = spawn(FAKES, [file], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => { child.stdin.end(); child.kill(); });
  const lines = [];
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the fake printed no port")), WAIT);
    child.stdout.on("data", (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf("\n")) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        const port = /^port (\d+)$/.exec(line);
        if (port) {
          clearTimeout(timer);
          resolve({ base: `http://127.0.0.1:${port[1]}`, log: () => lines });
        } else if (line) lines.push(JSON.parse(line));
      }
    });
  });
}

// The window of a program whose relay and account service is the fake other
// computers, scripted by `routes`; the program's settings get the fake's
// address as bridge_url. The other options go to openWindow.
export async function openWithFakes(t, browser, routes, { program = {}, ...options } = {}) {
  const dir = mkdtempSync(path.join(process.env.TMPDIR || tmpdir(), "tovan-fakes-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const fakes = await startFakes(t, dir, { routes });
  const opened = await openWindow(t, browser, {
    ...options,
    program: { ...program, settings: { ...program.settings, bridge_url: fakes.base } },
  });
  return { ...opened, fakes };
}

// Saves a screenshot under $TOVAN_SCREENSHOT_DIR, when it is set, and prints its path.
export async function shoot(page, name) {
  const dir = process.env.TOVAN_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  await page.screenshot({ path: file });
  console.log(`${name}: ${file}`);
}

// Checks every 50 ms until check() gives a true value, which it returns; fails
// naming what it waited for after `wait` (WAIT unless told).
export async function waitFor(what, check, { wait = WAIT } = {}) {
  const until = Date.now() + wait;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
