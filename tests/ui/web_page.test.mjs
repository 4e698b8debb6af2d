// The page in an ordinary browser, end to end: headless Chromium opens the
// page from the test-only web app stand-in, whose "/bridge" leads to the
// loopback relay fake, to which the real program keeps its websocket; the
// program's custom API address is the loopback fake provider. The web app's
// storage is seeded as its pairing would leave it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, ready, shoot, startFakes, waitFor } from "./support.mjs";

const CODE = "webcode1";
const NOT_HERE = "That's on Tovan Desktop, not in the browser.";
// A 1x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The web app stand-in with its relay: {base, relay, status()}.
function startWebApp(t) {
  assert.ok(process.env.TOVAN_WEB_APP, "TOVAN_WEB_APP names the web app stand-in");
  const child = spawn(process.env.TOVAN_WEB_APP, [process.env.TOVAN_UI_DIR], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => { child.stdin.end(); child.kill(); });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the web app printed no port")), WAIT);
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      const { port, relay } = JSON.parse(out.slice(0, nl));
      const base = `http://127.0.0.1:${port}`;
      resolve({ base, relay: `http://127.0.0.1:${relay}`,
        status: () => fetch(`${base}/__test/relay`).then((r) => r.json()) });
    });
  });
}

const answer = (content) => ({ json: { choices: [{ index: 0, message: { role: "assistant", content } }] } });
const PROVIDER = [
  { path: "/v1/models", json: { object: "list", data: ["fast", "slow"].map((id) => ({ id, object: "model" })) } },
  { path: "/v1/chat/completions", method: "POST", model: "fast", ...answer("Fast answer through the relay.") },
  { path: "/v1/chat/completions", method: "POST", model: "slow", stall: true },
];

// The program with its relay at the web app's relay fake, its window open,
// and the web app; resolves once the program is connected under its id.
async function setUp(t) {
  const dir = mkdtempSync(path.join(process.env.TMPDIR || tmpdir(), "tovan-web-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const provider = await startFakes(t, dir, { routes: PROVIDER });
  const web = await startWebApp(t);
  const desk = await openWindow(t, browser, {
    program: {
      settings: { access_code: CODE, custom_url: `${provider.base}/v1`, use_bridge: true, bridge_url: web.relay },
      files: { "home/Tovan/created/made-1-pic.png": PNG },
    },
  });
  const pc = await desk.page.evaluate(() => window.Tovan.state().pc_id);
  await waitFor("the program connected to the relay", async () => {
    const s = await web.status();
    return s.connected && s.ids.includes(pc);
  });
  // The custom models are listed by the program.
  await desk.page.waitForFunction(() => (window.Tovan.state().models || []).some((m) => m.id === "custom/fast" && m.enabled),
    null, { timeout: WAIT });
  return { provider, web, desk, pc };
}

// A browser tab of the web app, its storage seeded; `problems` gathers page
// errors and console errors (but the browser's own line for an answer of 400
// or more, which the tests cause on purpose), `notes` the other console lines.
async function openBrowserPage(t, web, storage, { viewport = { width: 960, height: 760 } } = {}) {
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  const notes = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e}`));
  page.on("console", (m) => {
    if (m.type() !== "error") notes.push(m.text());
    else if (!m.text().startsWith("Failed to load resource")) problems.push(`console: ${m.text()}`);
  });
  await page.goto(`${web.base}/pair`);
  await page.evaluate((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
  await page.goto(`${web.base}/`, { waitUntil: "load" });
  return { page, problems, notes, context };
}

function seeded(pc) {
  return {
    pc, code: CODE, accountEmail: "me@example.test",
    pcs: JSON.stringify([{ pc, code: CODE, name: "Home PC", kind: "Linux" }, { pc: "other-pc", code: "x", name: "Desk", kind: "Tovan CLI" }]),
    suggest_replies: "0", web_search_mode: "off",
  };
}

// The program's stored chat holding a message with these words, if any.
async function storedChatWith(api, words) {
  const headers = { Authorization: `Bearer ${CODE}` };
  const list = await (await fetch(`${api}/v1/tovan/chats`, { headers })).json();
  for (const c of list.chats || []) {
    const chat = await (await fetch(`${api}/v1/tovan/chats/one?id=${encodeURIComponent(c.id)}`, { headers })).json();
    if ((chat.messages || []).some((m) => String(m.text).includes(words))) return chat;
  }
  return null;
}

async function newChat(page, model, text) {
  await page.evaluate(() => window.Tovan.showPage("chat"));
  await waitFor("the new chat's picker", async () => {
    if (await page.isVisible("#new-model")) return true;
    await page.click("#chat-list .new-chat");
    return page.isVisible("#new-model");
  });
  await page.selectOption("#new-model", model);
  await page.fill("#box", text);
  await page.press("#box", "Enter");
}

test("the page in a browser reaches the program through the relay", async (t) => {
  const { provider, web, desk, pc } = await setUp(t);
  const { page, problems, notes } = await openBrowserPage(t, web, seeded(pc));

  await t.test("seeded storage draws the state from the home computer", async () => {
    await ready(page);
    const state = await page.evaluate(() => window.Tovan.state());
    assert.equal(state.web, true);
    assert.equal(state.pc_id, pc);
    assert.equal(state.bridge_url, `${web.base}/bridge`);
    assert.ok(state.models.some((m) => m.id === "custom/fast" && m.backend === "custom"), JSON.stringify(state.models));
    assert.equal(await page.evaluate(() => window.TOVAN_WEB), true);
    await page.waitForFunction(() => document.getElementById("pc-name").textContent === "Home PC", null, { timeout: WAIT });
    assert.match(await page.evaluate(() => localStorage.getItem("device")), /^web-[0-9a-z]{10}$/);
  });

  await t.test("an own chat asks through the relay and the answer is kept in the program's store", async () => {
    await newChat(page, "custom/fast", "hello from the browser");
    await page.waitForFunction(() => document.getElementById("messages").textContent.includes("Fast answer through the relay."),
      null, { timeout: WAIT });
    const chat = await waitFor("the answer in the program's chat store",
      () => storedChatWith(desk.program.api, "Fast answer through the relay."));
    assert.ok(chat.messages.some((m) => m.role === "user" && m.text === "hello from the browser"));
    const asked = provider.log().filter((r) => r.path === "/v1/chat/completions");
    assert.equal(JSON.parse(asked[0].body).model, "fast");
  });

  await t.test("Stop aborts the ask: the relay cancels and the program ends the provider's call", async () => {
    await newChat(page, "custom/slow", "stop me in the browser");
    await waitFor("the slow model asked", () => provider.log().some((r) => r.path === "/v1/chat/completions"
      && JSON.parse(r.body).model === "slow"));
    await page.waitForSelector("#stop-btn:not([hidden])");
    await page.click("#stop-btn");
    await waitFor("the relay's cancel frame", async () => (await web.status()).cancels.length > 0);
    await waitFor("the provider's call ended", () => provider.log().some((l) => l.left === "/v1/chat/completions"));
    await page.waitForSelector("#stop-btn[hidden]", { state: "attached" });
    const chat = await waitFor("the question kept", () => storedChatWith(desk.program.api, "stop me in the browser"));
    assert.deepEqual(chat.messages.map((m) => m.role), ["user"]);
  });

  await t.test("a picture comes through pc_picture as a data address", async () => {
    const url = await page.evaluate(() => window.Tovan.invoke("pc_picture", { pc: "", path: "/tovan/created/file?name=made-1-pic.png" }));
    assert.equal(url, `data:image/png;base64,${PNG.toString("base64")}`);
    await assert.rejects(page.evaluate(() => window.Tovan.invoke("pc_picture", { pc: "", path: "/tovan/created/file?name=gone.png" })),
      /no picture \(404\)/);
  });

  await t.test("Devices lists this browser, in the browser and in the window", async () => {
    await page.evaluate(() => window.Tovan.showPage("devices", { fromMenu: true }));
    await page.waitForFunction(() => document.getElementById("devices-list").textContent.includes("Chrome on Linux"),
      null, { timeout: WAIT });
    await desk.page.evaluate(() => window.Tovan.showPage("devices", { fromMenu: true }));
    await desk.page.waitForFunction(() => document.getElementById("devices-list").textContent.includes("Chrome on Linux"),
      null, { timeout: WAIT });
  });

  await t.test("a command for the PC itself says so and names only the command", async () => {
    await page.evaluate(() => window.Tovan.showPage("activity"));
    await page.click("#log-clear");
    await page.waitForFunction((text) => document.getElementById("toast").textContent === text, NOT_HERE, { timeout: WAIT });
    assert.ok(notes.includes("Not in the browser: clear_logs"), notes.join("\n"));
  });

  await t.test("screenshots at 960x760, dark and light", async () => {
    await page.evaluate(() => window.Tovan.showPage("connected"));
    await shoot(page, "web-page-960x760-dark.png");
    await page.evaluate(() => localStorage.setItem("appearance", "light"));
    await page.reload({ waitUntil: "load" });
    await ready(page);
    await shoot(page, "web-page-960x760-light.png");
  });

  assert.deepEqual(problems, []);
});

test("at 420x500 nothing scrolls sideways", async (t) => {
  const { web, pc } = await setUp(t);
  const { page, problems } = await openBrowserPage(t, web, seeded(pc), { viewport: { width: 420, height: 500 } });
  await ready(page);
  for (const section of ["connected", "chat", "devices", "activity"]) {
    await page.evaluate((s) => window.Tovan.showPage(s), section);
    const m = await measure(page);
    assert.ok(m.sideways <= 0 && m.mainSideways <= 0, `${section}: ${JSON.stringify(m)}`);
  }
  await page.evaluate(() => window.Tovan.showPage("connected"));
  await shoot(page, "web-page-420x500.png");
  assert.deepEqual(problems, []);
});

test("without an access code the page leaves for the pairing page at once", async (t) => {
  const web = await startWebApp(t);
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`${web.base}/pair`);
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("pc", "some-pc"); });
  const before = (await web.status()).paths.length;
  await page.goto(`${web.base}/`, { waitUntil: "commit" });
  await page.waitForURL(`${web.base}/pair`, { timeout: WAIT });
  await page.waitForSelector("#pairing");
  // The page it left asked nothing of the computer and made no device id.
  const paths = (await web.status()).paths.slice(before);
  assert.deepEqual(paths.filter((p) => p.startsWith("/bridge")), [], paths.join(" "));
  assert.equal(await page.evaluate(() => localStorage.getItem("device")), null);
});
