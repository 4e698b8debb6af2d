// The window's storage and file drops in headless Chromium: what the page
// keeps outlives a restart of the program (whose window comes back on a new
// port), and files dropped on one page reach that page only, as private copies.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { freePort, orderlyStop, startBrowser } from "./support.mjs";

const HOST = process.env.TOVAN_WINDOW_HOST;
const PROGRAM = process.env.TOVAN_BINARY;
const PRINTED = /^Open the Tovan Desktop window: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})$/;
const APP_FOLDER = "com.kemro.tovan.desktop";


// A home for the program that lasts across its runs: data folder, runtime
// folder and a PATH whose scheduler calls fail at once.
// The programs started in each home: a home goes only once they have ended,
// as a program still writes its log while it stops.
const startedIn = new Map();

async function makeHome(t) {
  const dir = mkdtempSync(path.join(tmpdir(), "tovan-ui-storage-"));
  for (const sub of ["appdata", "home", "runtime", "bin"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  mkdirSync(path.join(dir, "appdata", APP_FOLDER), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(dir, "appdata", APP_FOLDER, "settings.json"),
    `{"use_bridge": false, "port": ${await freePort()}}`);
  writeFileSync(path.join(dir, "bin", "systemctl"), "#!/bin/sh\nexit 1\n");
  chmodSync(path.join(dir, "bin", "systemctl"), 0o700);
  startedIn.set(dir, []);
  t.after(async () => {
    for (const stop of startedIn.get(dir)) await stop();
    startedIn.delete(dir);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

// Starts the program in the home; resolves with its window's address and a
// stop() that ends it in order and waits.
async function start(t, program, dir) {
  assert.ok(program, "the program to start is named");
  const env = { ...process.env, APPDATA: path.join(dir, "appdata"), HOME: path.join(dir, "home"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"), XDG_CONFIG_HOME: path.join(dir, "home"),
    PATH: `${path.join(dir, "bin")}:${process.env.PATH}` };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const stop = orderlyStop(child);
  const stops = startedIn.get(dir);
  if (stops) stops.push(stop);
  else t.after(stop);
  const [address, port] = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address was printed; errors: ${stderr}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => PRINTED.test(l));
      if (line) {
        clearTimeout(timer);
        const m = PRINTED.exec(line);
        resolve([m[1], m[2]]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}); errors: ${stderr}`)));
  });
  return { address, port, stop };
}


// Opens the window's address; a failure never prints the token.
async function open(page, address, port) {
  try {
    await page.goto(address, { waitUntil: "load" });
  } catch (e) {
    throw new Error(`the page did not load: ${String(e.message).replaceAll(/token=[0-9a-f]+/g, "token=…")}`);
  }
  await page.waitForURL(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.documentElement.dataset.frame === "ready");
}

// The shell's storage as the program holds it, read with the page's session.
function shellStorage(page) {
  return page.evaluate(async () => {
    const res = await fetch("/__shell/storage", {
      headers: { "X-Tovan-Session": sessionStorage.getItem("tovan_shell_session") },
    });
    return res.json();
  });
}

async function until(what, check) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} did not happen`);
}

test("the look and the section chosen outlive a restart of the program", async (t) => {
  const dir = await makeHome(t);
  const context = await startBrowser(t);
  const first = await start(t, PROGRAM, dir);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await open(page, first.address, first.port);
  assert.equal(await page.getAttribute("html", "data-look"), "dark");

  await page.click('#side-tabs [data-tab="settings"]');
  await page.selectOption("#opt-appearance", "light");
  await page.click('#side-tabs [data-tab="workspace"]');
  if (await page.isHidden("#nav-more-box")) await page.click("#nav-more");
  await page.click('#nav-more-box [data-page="devices"]');
  assert.equal(await page.getAttribute("html", "data-look"), "light");
  // The page's writes reach the program before it is stopped.
  await until("the writes reaching the program", async () => {
    const kept = await shellStorage(page);
    return kept.appearance === "light" && kept.page === "devices";
  });
  await first.stop();
  const file = path.join(dir, "appdata", APP_FOLDER, "window-storage.json");
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(JSON.parse(readFileSync(file, "utf8")).appearance, "light");

  const second = await start(t, PROGRAM, dir);
  assert.notEqual(second.port, first.port);
  const again = await context.newPage();
  again.on("pageerror", (e) => problems.push(String(e)));
  // Every look the page is given, from the first script on: the stored one
  // must be the first, not a dark page turned light later.
  await again.addInitScript(() => {
    window.__looks = [];
    new MutationObserver((records) => {
      for (const r of records) window.__looks.push(r.target.getAttribute("data-look"));
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-look"] });
  });
  await open(again, second.address, second.port);
  assert.deepEqual(await again.evaluate(() => window.__looks), ["light"]);
  assert.equal(await again.getAttribute("html", "data-look"), "light");
  assert.deepEqual(await again.evaluate(() => [...document.querySelectorAll("section.page:not([hidden])")].map((s) => s.id)),
    ["page-devices"]);
  assert.equal(await again.inputValue("#opt-appearance"), "light");
  assert.deepEqual(problems, []);
});

test("dropped files reach the page they were dropped on as private copies, and no other page", async (t) => {
  const dir = await makeHome(t);
  const host = await start(t, HOST, dir);
  const context = await startBrowser(t, { deviceScaleFactor: 2 });
  const page = await context.newPage();
  await open(page, host.address, host.port);
  // A second window of the same program, with the session too.
  const session = await page.evaluate(() => sessionStorage.getItem("tovan_shell_session"));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${host.port}/`);
  await other.evaluate((s) => sessionStorage.setItem("tovan_shell_session", s), session);
  await other.reload();
  await other.evaluate(async () => {
    window.__heard = [];
    window.__logs = 0;
    await window.TOVAN_SHELL.listen("file-drop", (e) => window.__heard.push(e));
    await window.TOVAN_SHELL.listen("log", () => { window.__logs += 1; });
  });

  const bytes = [...Array(300).keys()].map((i) => (i * 7) % 256);
  const result = await page.evaluate(async (binary) => {
    const heard = new Promise((resolve) => {
      window.TOVAN_SHELL.listen("file-drop", (e) => resolve(e));
    });
    const transfer = new DataTransfer();
    transfer.items.add(new File(["first file\n"], "notes.txt", { type: "text/plain" }));
    transfer.items.add(new File([new Uint8Array(binary)], "../x"));
    const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
    document.body.dispatchEvent(over);
    const drop = new DragEvent("drop", { dataTransfer: transfer, clientX: 120, clientY: 45, bubbles: true, cancelable: true });
    document.body.dispatchEvent(drop);
    const event = await Promise.race([
      heard,
      new Promise((_, reject) => setTimeout(() => reject(new Error("no drop event came")), 20000)),
    ]);
    return { event, overTaken: over.defaultPrevented, dropTaken: drop.defaultPrevented };
  }, bytes);

  // The browser's own handling (opening the file in place of the page) was stopped.
  assert.equal(result.overTaken, true);
  assert.equal(result.dropTaken, true);
  assert.equal(result.event.event, "file-drop");
  assert.deepEqual(result.event.payload.position, { x: 240, y: 90 });
  const paths = result.event.payload.paths;
  assert.equal(paths.length, 2);
  const folder = path.dirname(paths[0]);
  assert.equal(path.dirname(paths[1]), folder, "every file of the drop is in its folder");
  assert.equal(path.dirname(folder), path.join(dir, "runtime", "tovan-dropped-files"));
  assert.equal(statSync(folder).mode & 0o777, 0o700);
  assert.equal(readFileSync(paths[0], "utf8"), "first file\n");
  assert.equal(path.basename(paths[0]), "notes.txt");
  assert.deepEqual([...readFileSync(paths[1])], bytes);
  for (const p of paths) assert.equal(statSync(p).mode & 0o777, 0o600);

  // An event sent to every page after the drop reaches the other page; the
  // drop, had it been sent to all, would have come first.
  await page.evaluate(() => window.TOVAN_SHELL.invoke("get_logs"));
  await until("the other page hearing the log event", () => other.evaluate(() => window.__logs > 0));
  assert.deepEqual(await other.evaluate(() => window.__heard), []);

  // The copies go when the program ends.
  await host.stop();
  assert.equal(existsSync(folder), false);
});
