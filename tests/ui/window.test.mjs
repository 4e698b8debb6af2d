// The window's page in headless Chromium, served by the real window front
// (tests/ui/window_host.cpp) with a stand-in command hook.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { freePort, startBrowser, spawnForTest } from "./support.mjs";

const HOST = process.env.TOVAN_WINDOW_HOST;
// The host prints the address after a line's prefix saying what it is.
const PRINTED = /^Open the Tovan Desktop window: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/;
const ADDRESS = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64}$/;

// Starts the host in a folder of its own; resolves with its printed address.
// With a fake xdg-open on PATH and a display set, the window is opened
// through that fake, which records the page it was given.
// A free loopback port for the program's API, so a test never takes 8787.

async function startHost(t, { desktop = false, program = HOST, args = [] } = {}) {
  assert.ok(program, "TOVAN_WINDOW_HOST names the host program");
  const dir = mkdtempSync(path.join(tmpdir(), "tovan-ui-"));
  for (const sub of ["appdata", "home", "runtime", "bin"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const env = { ...process.env, APPDATA: path.join(dir, "appdata"), HOME: path.join(dir, "home"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"), XDG_CONFIG_HOME: path.join(dir, "home") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const opened = path.join(dir, "opened");
  if (desktop) {
    const fake = path.join(dir, "bin", "xdg-open");
    writeFileSync(fake, `#!/bin/sh\nprintf '%s' "$1" > "${opened}.tmp" && mv "${opened}.tmp" "${opened}"\n`);
    chmodSync(fake, 0o700);
    env.PATH = `${path.join(dir, "bin")}:${env.PATH}`;
    env.DISPLAY = ":99";
  }
  // The real program's relay stays off and its scheduler calls reach a fake.
  mkdirSync(path.join(dir, "appdata", "com.kemro.tovan.desktop"), { recursive: true, mode: 0o700 });
  const port = await freePort();
  writeFileSync(path.join(dir, "appdata", "com.kemro.tovan.desktop", "settings.json"),
    `{"use_bridge": false, "port": ${port}}`);
  writeFileSync(path.join(dir, "bin", "systemctl"), "#!/bin/sh\nexit 1\n");
  chmodSync(path.join(dir, "bin", "systemctl"), 0o700);
  env.PATH = `${path.join(dir, "bin")}:${env.PATH}`;
  const { child, errors } = spawnForTest(t, program, args, { env, dir });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the host printed no address; its errors: ${errors()}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => PRINTED.test(l));
      if (line) {
        clearTimeout(timer);
        resolve(PRINTED.exec(line)[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the host ended (${code}); its errors: ${errors()}`)));
  });
  return { address, opened };
}


// Navigates without letting a failure print the address (it holds a token).
async function open(page, url) {
  try {
    return await page.goto(url, { waitUntil: "load" });
  } catch (e) {
    throw new Error(`the page did not load: ${String(e.message).replaceAll(/token=[0-9a-f]+/g, "token=…")}`);
  }
}

test("the page loads through the one-time address, calls a command and hears a log event", async (t) => {
  const { address } = await startHost(t);
  const port = ADDRESS.exec(address)[1];
  const context = await startBrowser(t);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("response", (r) => {
    const where = new URL(r.url()).pathname;
    if (r.status() >= 400 && where !== "/favicon.ico") problems.push(`${r.status()} for ${where}`);
  });

  await open(page, address);
  await page.waitForURL(`http://127.0.0.1:${port}/`);
  assert.equal(await page.title(), "Tovan Desktop");
  const pageResponse = await page.reload();
  assert.equal(pageResponse.status(), 200);
  assert.match(pageResponse.headers()["content-security-policy"], /^default-src 'self'; script-src 'self';/);
  // The page's own scripts ran under the policy: the frame started and drew
  // the stored section.
  await page.waitForFunction(() => document.documentElement.dataset.frame === "ready");
  assert.equal(await page.evaluate(() => document.querySelectorAll("section.page:not([hidden])").length), 1);
  assert.equal(await page.evaluate(() => document.querySelectorAll("script:not([src]), [onclick], [onload]").length), 0);

  const result = await page.evaluate(async () => {
    const shell = window.TOVAN_SHELL;
    let heard;
    const logEvent = new Promise((resolve) => (heard = resolve));
    const unlisten = await shell.listen("log", (event) => heard(event));
    const logs = await shell.invoke("get_logs");
    const event = await Promise.race([
      logEvent,
      new Promise((_, reject) => setTimeout(() => reject(new Error("no log event came")), 20000)),
    ]);
    unlisten();
    let refusal = null;
    try {
      await shell.invoke("Get_logs", {});
    } catch (e) {
      refusal = e;
    }
    return { logs, event, refusal };
  });
  assert.deepEqual(result.logs, []);
  assert.deepEqual(result.event, {
    event: "log",
    payload: { time: "12:00:00", kind: "info", text: "Hello from the window" },
  });
  assert.equal(result.refusal, "Command Get_logs not found");

  assert.deepEqual(problems, []);

  // The address works once only.
  const again = await open(page, address);
  assert.equal(again.status(), 403);
});

test("the window opened through the private page gets its session", async (t) => {
  const { address, opened } = await startHost(t, { desktop: true });
  const port = ADDRESS.exec(address)[1];
  for (let i = 0; i < 200 && !existsSync(opened); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(existsSync(opened), "xdg-open was called");
  const pageFile = readFileSync(opened, "utf8");
  assert.ok(!pageFile.includes("token"), "xdg-open was given a page, not the address");

  const context = await startBrowser(t);
  const page = await context.newPage();
  await open(page, pathToFileURL(pageFile).href);
  await page.waitForURL(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.documentElement.dataset.frame === "ready");
  assert.deepEqual(await page.evaluate(() => window.TOVAN_SHELL.invoke("get_logs")), []);
});

// Runs invoke and listen in the page: the reply to get_logs and the log event
// that the host sends with it.
async function callAndHear(page) {
  return page.evaluate(async () => {
    const shell = window.TOVAN_SHELL;
    let heard;
    const logEvent = new Promise((resolve) => (heard = resolve));
    const unlisten = await shell.listen("log", (event) => heard(event));
    const logs = await shell.invoke("get_logs");
    const event = await Promise.race([
      logEvent,
      new Promise((_, reject) => setTimeout(() => reject(new Error("no log event came")), 20000)),
    ]);
    unlisten();
    return { logs, text: event.payload.text };
  });
}

const HEARD = { logs: [], text: "Hello from the window" };

test("a reload keeps the session; a new tab needs a fresh address", async (t) => {
  const { address } = await startHost(t);
  const port = ADDRESS.exec(address)[1];
  const context = await startBrowser(t);
  const page = await context.newPage();
  await open(page, address);
  // The token leaves the address bar.
  await page.waitForURL(`http://127.0.0.1:${port}/`);
  assert.deepEqual(await callAndHear(page), HEARD);

  const reloaded = await page.reload();
  assert.equal(reloaded.status(), 200);
  assert.deepEqual(await callAndHear(page), HEARD);

  const other = await context.newPage();
  await open(other, `http://127.0.0.1:${port}/`);
  const refusal = await other.evaluate(() => window.TOVAN_SHELL.invoke("get_logs").then(() => null, (e) => e));
  assert.match(String(refusal), /not valid/);
  const listening = await other.evaluate(() => window.TOVAN_SHELL.listen("log", () => {}).then(() => "open", (e) => e));
  assert.notEqual(listening, "open");
});

// A page of another local program, on its own 127.0.0.1 port, that tries what
// it can against the window and reports to its server what it got.
const FOREIGN_PAGE = (windowOrigin) => `<!doctype html><meta charset="utf-8"><title>other</title>
<iframe id="framed" src="${windowOrigin}/"></iframe>
<script>
const frameLoaded = new Promise((r) => document.getElementById("framed").addEventListener("load", r));
(async () => {
  const got = { cookie: document.cookie, replies: [] };
  const tries = [
    ["/", { credentials: "include" }],
    ["/__shell/bridge.js", { credentials: "include" }],
    ["/__shell/events", { credentials: "include" }],
    ["/__shell/invoke/get_logs", { method: "POST", mode: "no-cors", credentials: "include", body: "{}" }],
    ["/__shell/session", { method: "POST", mode: "no-cors", credentials: "include", body: "x" }],
  ];
  for (const [where, init] of tries) {
    try {
      const res = await fetch("${windowOrigin}" + where, init);
      got.replies.push(where + " " + res.type + " " + res.status + " " + (await res.text()).slice(0, 2000));
    } catch (e) {
      got.replies.push(where + " failed");
    }
  }
  await Promise.race([frameLoaded, new Promise((r) => setTimeout(r, 10000))]);
  await fetch("/report", { method: "POST", body: JSON.stringify(got) });
})();
</script>`;

test("a page on another local port gets nothing that grants access, and cannot frame the window", async (t) => {
  const { address } = await startHost(t);
  const port = ADDRESS.exec(address)[1];
  const windowOrigin = `http://127.0.0.1:${port}`;
  const context = await startBrowser(t);
  const page = await context.newPage();
  await open(page, address);
  await page.waitForURL(`${windowOrigin}/`);
  assert.deepEqual(await callAndHear(page), HEARD);
  const secret = await page.evaluate(() => sessionStorage.getItem("tovan_shell_session"));
  assert.match(secret, /^[0-9a-f]{64}$/);

  // Everything the other program's server is sent, and what its page reports.
  const received = [];
  let reported;
  const report = new Promise((resolve) => (reported = resolve));
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      received.push({ headers: req.headers, body });
      if (req.url === "/report") {
        reported(JSON.parse(body));
        res.end();
      } else {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.end(FOREIGN_PAGE(windowOrigin));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());

  const foreign = await context.newPage();
  const framed = foreign.waitForEvent("frameattached");
  await open(foreign, `http://127.0.0.1:${server.address().port}/`);
  const got = await Promise.race([
    report,
    new Promise((_, reject) => setTimeout(() => reject(new Error("the other page sent no report")), 20000)),
  ]);

  const everything = JSON.stringify({ received, got });
  assert.ok(!everything.includes(secret), "the other port's page or server saw the session secret");
  assert.ok(received.every((r) => r.headers.cookie === undefined), "the browser sent the other port a cookie");

  // A client holding only what that page and its server received is refused.
  const candidates = new Set(everything.match(/[0-9a-f]{64}/g) || []);
  const cookies = received.map((r) => r.headers.cookie).filter(Boolean);
  const attempts = [{}, ...cookies.map((c) => ({ Cookie: c })), ...[...candidates].map((c) => ({ "X-Tovan-Session": c }))];
  for (const headers of attempts) {
    const res = await fetch(`${windowOrigin}/__shell/invoke/get_logs`, {
      method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: "{}",
    });
    assert.equal(res.status, 403, `a call with ${Object.keys(headers).join(", ") || "nothing"} was let in`);
  }

  // The framed window never showed: the browser kept it out by the headers.
  const frame = await framed;
  const inside = await frame.evaluate(() => `${document.title} ${typeof window.TOVAN_SHELL}`).catch(() => "");
  assert.ok(!inside.includes("Tovan Desktop") && !inside.includes("object"), `the window was framed: ${inside}`);
});

test("the real program's page reads its activity log and hears new entries", async (t) => {
  const program = process.env.TOVAN_BINARY;
  assert.ok(program, "TOVAN_BINARY names the program");
  const { address } = await startHost(t, { program });
  const port = ADDRESS.exec(address)[1];
  const context = await startBrowser(t);
  const page = await context.newPage();
  await open(page, address);
  await page.waitForURL(`http://127.0.0.1:${port}/`);
  const result = await page.evaluate(async () => {
    const shell = window.TOVAN_SHELL;
    let heard;
    const logEvent = new Promise((resolve) => (heard = resolve));
    const unlisten = await shell.listen("log", (event) => heard(event));
    const logs = await shell.invoke("get_logs");
    // Switching keep-running off always writes an activity line.
    await shell.invoke("set_keep_running", { on: false });
    const event = await Promise.race([
      logEvent,
      new Promise((_, reject) => setTimeout(() => reject(new Error("no log event came")), 20000)),
    ]);
    unlisten();
    await shell.invoke("clear_logs");
    return { logs, event, after: await shell.invoke("get_logs") };
  });
  assert.ok(Array.isArray(result.logs));
  assert.equal(result.event.event, "log");
  assert.equal(result.event.payload.text, "Tovan will no longer restart itself");
  assert.match(result.event.payload.time, /^\d\d:\d\d:\d\d$/);
  assert.deepEqual(result.after, []);
});
