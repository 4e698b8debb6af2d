// Live chats of the apps in headless Chromium against the running program:
// a linked computer, played by a small HTTP server in this test behind the
// loopback relay fake, holds Claude chats whose history grows as the test
// says. Sending, Cancel before the computer took a message, a reload while a
// message is on its way, queued messages, the app's question, a chat that
// has gone, steps and task lists, and the layout of a narrow window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, ready, shoot, startFakes, waitFor } from "./support.mjs";

const CODE = "abcde";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const at = (ms) => new Date(ms).toISOString();
const T0 = Date.parse("2026-01-05T10:00:00Z");
const TODOS = JSON.stringify({ todos: [{ content: "Read the notes", status: "completed" },
  { content: "Write the <b>plan</b>", status: "in_progress" }, { content: "Check it", status: "pending" }] });
// A 1×1 PNG, for the chat's pictures.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==", "base64");

// A silent computer leaves its reads unanswered (the program gives up on them).
function computer_silent(s, p, res) {
  if (!s.silent || p === "/chat/completions") return false;
  s.stalled.push(res);
  return true;
}

// The other computer: its chats, what it does with a message sent to it
// ("type" it in, "queue" it, "stall"), what it asks, and every request.
function fakeComputer(t) {
  const s = {
    mode: "type", running: false, asking: null, requests: [], stalled: [], readDelay: 0, reading: 0, mostReading: 0,
    chats: {
      r1: { title: "Remote plan", model: "claude-opus-4-5-20251101", queued: [], messages: [
        { role: "user", text: "Plan the move", at: at(T0) },
        { role: "step", text: "Read /home/sam/notes.md\nRan ls -la", details: ["# Notes", "total 0"], at: at(T0 + 1000) },
        { role: "step", text: "Updated the to-do list", details: [TODOS], at: at(T0 + 2000) },
        { role: "assistant", text: "Here is the plan. <img src=x onerror=\"window.__pwned=1\">", images: ["shot.png", "notes.pdf"], at: at(T0 + 3000) },
      ] },
    },
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      let parsed = null;
      try { parsed = body ? JSON.parse(body) : null; } catch (_) { parsed = null; }
      s.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body: parsed });
      const json = (v, status = 200) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(v)); };
      const fail = (status, message) => json({ error: { message, type: "fake" } }, status);
      const p = url.pathname;
      if (p === "/tovan/claude/chats")
        return json({ chats: Object.entries(s.chats).map(([id, c]) => ({ id, title: c.title, lastActivity: T0 / 1000, status: s.running ? "Running" : "Idle" })) });
      if (computer_silent(s, p, res)) return;
      if (p === "/tovan/claude/history") {
        const history = () => {
          const c = s.chats[url.searchParams.get("id")];
          if (!c) return fail(404, "That chat isn't on this PC.");
          const after = Number(url.searchParams.get("after")) || 0;
          const from = after > 0 ? after : Math.max(0, c.messages.length - 200);
          return json({ messages: c.messages.slice(from), total: c.messages.length, from, model: c.model, context: 1200,
            queued: c.queued.map((q) => q.text), running: s.running });
        };
        if (!s.readDelay) return history();
        // A slow read: how many run at once is counted.
        s.reading++;
        s.mostReading = Math.max(s.mostReading, s.reading);
        return setTimeout(() => { s.reading--; history(); }, s.readDelay);
      }
      if (p === "/tovan/claude/asking") return json(s.asking || { choices: [] });
      if (p === "/tovan/claude/answer") { s.asking = null; return json({ ok: true }); }
      if (p === "/tovan/claude/cancel" || p === "/tovan/claude/stop") return json({ ok: true });
      if (p === "/tovan/queue") return json({ queued: (s.chats[url.searchParams.get("chat")]?.queued || []).map((q) => ({ id: q.id })) });
      if (p === "/tovan/queue/cancel") {
        for (const c of Object.values(s.chats)) c.queued = c.queued.filter((q) => q.id !== parsed?.id);
        return json({ cancelled: true });
      }
      if (p === "/tovan/claude/picture") {
        if (!/\.png$/.test(url.searchParams.get("name") || "")) return fail(404, "No such picture.");
        res.writeHead(200, { "Content-Type": "image/png" });
        return res.end(PNG);
      }
      if (p === "/chat/completions") {
        const id = String(parsed?.model || "").replace(/^claude-desktop-id\//, "");
        const c = s.chats[id];
        const content = parsed?.messages?.[0]?.content;
        const text = typeof content === "string" ? content : (content || []).filter((x) => x.type === "text").map((x) => x.text).join("");
        if (s.mode === "stall") { s.stalled.push(res); return; }
        if (s.mode === "queue" && parsed?.tovan_queue) {
          c.queued.push({ id: parsed.tovan_msg_id, text });
          return json({ choices: [{ message: { role: "assistant", content: "" } }], tovan_queued: true });
        }
        // Typed in, with a few stray keys before it as the app sometimes shows.
        c.messages.push({ role: "user", text: "jj " + text, at: at(Date.now()) });
        return json({ choices: [{ message: { role: "assistant", content: "" } }] });
      }
      if (p === "/models") return json({ data: [] });
      return fail(404, "Nothing here: " + p);
    });
  });
  t.after(() => { for (const r of s.stalled) r.destroy(); server.closeAllConnections(); server.close(); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ s, port: server.address().port })));
}

async function openProgram(t, { viewport } = {}) {
  const computer = await fakeComputer(t);
  const tmp = path.join(process.env.TMPDIR || "/tmp", `tovan-live-fakes-${process.pid}-${Date.now()}`);
  mkdirSync(tmp, { recursive: true });
  const fakes = await startFakes(t, tmp, { routes: [
    { path: "/p/pc1/", prefix: true, forward: `http://127.0.0.1:${computer.port}`, strip: "/p/pc1/v1" },
  ] });
  const opened = await openWindow(t, browser, {
    viewport, clock: true,
    program: {
      files: { "overrides.json": JSON.stringify({ timings: { other_pc_fetch_limit: 3000, pc_call_limit: 3000 } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: { access_code: CODE, pc_id: "pc-under-test", bridge_url: fakes.base,
        other_pcs: [{ id: "pc1", code: "c1", name: "Desk" }] },
    },
  });
  return { ...opened, computer: computer.s };
}

const openLive = (page, id = "r1", title = "Remote plan") =>
  page.evaluate(([id, title]) => window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: "pc1", id, title }), [id, title]);
const openLiveCli = (page, id) =>
  page.evaluate((id) => window.Tovan.onOpen.openAppChat({ kind: "claude-cli", pc: null, id, title: "Notes" }), id);
const statuses = (page) => page.evaluate(() => [...document.querySelectorAll("#messages .live-mine")].map((m) => ({
  text: m.querySelector(".bubble").textContent, status: m.querySelector(".msg-status").textContent,
  buttons: [...m.querySelectorAll(".msg-actions button")].map((b) => b.textContent) })));
const posts = (computer, p) => computer.requests.filter((r) => r.method === "POST" && r.path === p).map((r) => r.body);
const until = (check, what) => waitFor(what, check);
// Lets the page's 4 s poll run once, then waits for its calls.
async function tick(page) {
  await page.clock.runFor(4100);
  await quiet(page);
}
// No command call in flight, twice over a short while: a poll's calls follow one another.
async function quiet(page) {
  for (let calm = 0; calm < 3;) {
    await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 60));
    calm = (await page.evaluate(() => window.__inFlight || 0)) === 0 ? calm + 1 : 0;
  }
}

test("a live chat on a linked computer against the running program", async (t) => {
  const { page, problems, computer } = await openProgram(t);
  await page.evaluate(() => window.Tovan.showPage("chat", { fromMenu: true }));

  await t.test("opening from the chat list draws the history, steps folded, the task list and pictures by name", async () => {
    await page.locator("#chat-list .chat-row", { hasText: "Remote plan" }).first().click();
    await page.waitForSelector("#messages .live-fold");
    const drawn = await page.evaluate(() => ({
      title: document.getElementById("chat-title").textContent,
      fold: document.querySelector("#messages .live-fold").textContent,
      name: document.querySelector("#messages .msg.theirs .msg-name").textContent,
      tasks: [...document.querySelectorAll("#messages .live-task")].map((r) => r.textContent),
      untranslated: [...document.querySelectorAll("#messages .live-task span:last-child, #messages .rich")].every((e) => e.closest("[data-no-translate]")),
      file: document.querySelector("#messages .live-file")?.textContent,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(drawn, { title: "Remote plan", fold: "Ran 1 command, read notes.md, 1 other step ›",
      name: "Claude Opus 4.5", tasks: ["✓Read the notes", "🔥Write the <b>plan</b>", "○Check it"], untranslated: true,
      file: "📄 notes.pdf · Download", pwned: false });
    await page.waitForFunction(() => document.querySelector("#messages img.msg-pic")?.src.startsWith("data:image/png;base64,"), null, { timeout: WAIT });
    const pictureCalls = await page.evaluate(() => window.__calls.filter((c) => c.name === "pc_picture").map((c) => c.args));
    assert.deepEqual(pictureCalls, [{ pc: "pc1", path: "/tovan/claude/picture?name=shot.png&chat=r1" }]);
    // Opened, the block lists its lines; a line with something behind it opens to it.
    await page.click("#messages .live-fold");
    await page.locator("#messages .live-step button", { hasText: "Read /home/sam/notes.md" }).click();
    assert.equal(await page.textContent("#messages .live-detail"), "# Notes");
    // A second read of the same picture comes from the chat's cache.
    await tick(page);
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === "pc_picture").length), 1);
  });

  await t.test("a poll's new answer goes at the end: what was drawn, the task list and the model picker keep their elements", async () => {
    const drawn = () => page.evaluate(() => [...document.querySelectorAll("#messages > .msg-run > *, #messages > :not(.msg-run)")].map((e) => e.className));
    const before = await drawn();
    await page.evaluate(() => {
      window.__drawn = [...document.querySelectorAll("#messages > .msg-run > *, #messages > :not(.msg-run)")];
      window.__options = [...document.querySelectorAll("#live-model option")];
    });
    computer.chats.r1.messages.push({ role: "assistant", text: "The move is **planned**.", at: at(T0 + 4000) });
    await tick(page);
    await page.waitForFunction((n) => document.querySelectorAll("#messages > .msg-run > *, #messages > :not(.msg-run)").length > n, before.length, { timeout: WAIT });
    assert.equal(await page.evaluate(() => document.querySelector("#messages > :last-child > :last-child .rich").textContent), "The move is planned.");
    assert.deepEqual(await drawn(), [...before, "msg theirs"]);
    assert.deepEqual(await page.evaluate(() => ({
      drawn: window.__drawn.every((e, n) => e === document.querySelectorAll("#messages > .msg-run > *, #messages > :not(.msg-run)")[n]),
      options: window.__options.every((o) => o.isConnected),
      tasks: [...document.querySelectorAll("#messages .live-task")].map((r) => r.textContent),
    })), { drawn: true, options: true, tasks: ["✓Read the notes", "🔥Write the <b>plan</b>", "○Check it"] });
  });

  await t.test("a message typed in shows as seen, then as said, stray keys and all", async () => {
    await page.fill("#box", "Add a rollback step");
    await page.press("#box", "Enter");
    await until(() => posts(computer, "/chat/completions").length === 1, "the message");
    const sent = posts(computer, "/chat/completions")[0];
    assert.match(sent.tovan_msg_id, /^w\d+$/);
    assert.deepEqual({ ...sent, tovan_msg_id: "" }, { model: "claude-desktop-id/r1", stream: false, tovan_no_wait: true, tovan_msg_id: "",
      messages: [{ role: "user", content: "Add a rollback step" }] });
    await page.clock.runFor(1600);
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "jj Add a rollback step"), null, { timeout: WAIT });
    assert.deepEqual(await statuses(page), []);
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("pending:pc:r1")), null);
  });

  await t.test("one read of a chat at a time: the read after a send waits for the poll's", async () => {
    computer.readDelay = 300;
    const reads = () => computer.requests.filter((r) => r.path === "/tovan/claude/history").length;
    await page.fill("#box", "One at a time");
    await page.press("#box", "Enter");
    await until(() => posts(computer, "/chat/completions").some((b) => b.messages[0].content === "One at a time"), "the message");
    const before = reads();
    // The poll and the read 1.5 s after the send come due together.
    await page.clock.runFor(4100);
    await quiet(page);
    // The second read starts once the first (300 ms on the real clock) is back.
    await until(() => reads() >= before + 2, "the second read");
    computer.readDelay = 0;
    assert.equal(computer.mostReading, 1);
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "jj One at a time"), null, { timeout: WAIT });
  });

  await t.test("Cancel before the computer took it tells the computer not to type it in; Retry sends it again by keyboard", async () => {
    computer.mode = "stall";
    const sends = posts(computer, "/chat/completions").length;
    await page.fill("#box", "Also check the backups");
    await page.press("#box", "Enter");
    await until(() => computer.stalled.length === 1, "the stalled send");
    assert.deepEqual(await statuses(page), [{ text: "Also check the backups", status: "Sending…", buttons: ["Cancel"] }]);
    await page.locator("#messages .live-mine button", { hasText: "Cancel" }).click();
    await until(() => posts(computer, "/tovan/claude/cancel").length === 1, "the cancel");
    assert.deepEqual(posts(computer, "/tovan/claude/cancel"), [{ text: "Also check the backups" }]);
    assert.deepEqual(await statuses(page), [{ text: "Also check the backups", status: "Not sent · Cancelled", buttons: ["Delete", "Edit", "Retry"] }]);
    computer.mode = "type";
    await page.locator("#messages .live-mine button", { hasText: "Retry" }).focus();
    await page.keyboard.press("Enter");
    await until(() => posts(computer, "/chat/completions").length === sends + 2, "the retry");
    await page.clock.runFor(1600);
    await page.waitForFunction(() => document.querySelectorAll("#messages .live-mine").length === 0, null, { timeout: WAIT });
    for (const r of computer.stalled.splice(0)) r.destroy();
  });

  await t.test("a reload while a message is on its way brings it back as not sent, with Retry", async () => {
    computer.mode = "stall";
    await page.fill("#box", "Keep this one safe");
    await page.press("#box", "Enter");
    await until(() => computer.stalled.length === 1, "the stalled send");
    const kept = JSON.parse(await page.evaluate(() => window.TOVAN_STORAGE.getItem("pending:pc:r1")));
    assert.deepEqual(kept.map((j) => j.text), ["Keep this one safe"]);
    page.once("dialog", (d) => d.accept());
    await page.evaluate(() => location.reload());
    await page.waitForLoadState("load");
    await ready(page);
    for (const r of computer.stalled.splice(0)) r.destroy();
    computer.mode = "type";
    await openLive(page);
    await page.waitForSelector("#messages .live-mine");
    assert.deepEqual(await statuses(page), [{ text: "Keep this one safe", status: "Not sent · Tovan Desktop closed before it was sent",
      buttons: ["Delete", "Edit", "Retry"] }]);
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("pending:pc:r1")), null);
    await page.locator("#messages .live-mine button", { hasText: "Retry" }).click();
    await page.clock.runFor(1600);
    await page.waitForFunction(() => document.querySelectorAll("#messages .live-mine").length === 0
      && [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "jj Keep this one safe"), null, { timeout: WAIT });
  });

  await t.test("a computer that doesn't answer leaves the chat as read, its message saying so; Delete takes it away", async () => {
    computer.silent = true;
    computer.mode = "stall";
    await page.fill("#box", "Are you there");
    await page.press("#box", "Enter");
    // The silent computer holds the reads as well, so count the send itself.
    await until(() => posts(computer, "/chat/completions").some((b) => b.messages?.[0]?.content === "Are you there"), "the stalled send");
    // The send stays in flight: the poll runs, and its read gives up after 3 s.
    await page.clock.runFor(4100);
    await page.waitForFunction(() => document.querySelector("#messages .live-mine .msg-status")?.textContent === "Bad connection — please be patient", null, { timeout: WAIT });
    assert.deepEqual(await statuses(page), [{ text: "Are you there", status: "Bad connection — please be patient", buttons: ["Cancel"] }]);
    assert.ok(await page.isVisible("text=Keep this one safe"));
    computer.silent = false;
    computer.mode = "type";
    for (const r of computer.stalled.splice(0)) r.destroy();
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .live-mine .msg-status")].some((s) => s.textContent.startsWith("Not sent")), null, { timeout: WAIT });
    await page.locator("#messages .live-mine button", { hasText: "Delete" }).click();
    assert.deepEqual(await statuses(page), []);
    await quiet(page);
  });

  await t.test("full storage keeps the words in the box and says so", async () => {
    const before = posts(computer, "/chat/completions").length;
    // The window's storage holds 8 MiB in all: eight values of a million bytes leave too little for the message.
    await page.evaluate(() => { for (let i = 0; i < 8; i++) window.TOVAN_STORAGE.setItem("filler" + i, "x".repeat(1000000)); });
    await page.fill("#box", "y".repeat(400000));
    await page.press("#box", "Enter");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Couldn't keep this message: the window's storage is full.", null, { timeout: WAIT });
    assert.equal((await page.inputValue("#box")).length, 400000);
    assert.equal(posts(computer, "/chat/completions").length, before);
    await page.evaluate(() => { for (let i = 0; i < 8; i++) window.TOVAN_STORAGE.removeItem("filler" + i); });
    await page.fill("#box", "");
  });

  await t.test("a message sent while Claude works waits on the computer until taken, and can be called back", async () => {
    computer.running = true;
    computer.mode = "queue";
    await tick(page);
    await tick(page);
    assert.ok(await page.isVisible("#live-stop"));
    await page.fill("#box", "Then deploy it");
    await page.press("#box", "Enter");
    await until(() => computer.chats.r1.queued.length === 1, "the queued message");
    assert.equal(posts(computer, "/chat/completions").at(-1).tovan_queue, true);
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .live-mine .msg-status")].some((s) => s.textContent === "Queued while Claude works"), null, { timeout: WAIT });
    // Taken by the app: it leaves the queue and shows in the history.
    const q = computer.chats.r1.queued.shift();
    computer.chats.r1.messages.push({ role: "user", text: q.text, at: at(Date.now()) });
    await tick(page);
    assert.deepEqual(await statuses(page), []);
    // Another, called back with Cancel before the app takes it.
    await page.fill("#box", "And tidy up");
    await page.press("#box", "Enter");
    await until(() => computer.chats.r1.queued.length === 1, "the second queued message");
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .live-mine .msg-status")].some((s) => s.textContent === "Queued while Claude works"), null, { timeout: WAIT });
    await page.locator("#messages .live-mine button", { hasText: "Cancel" }).click();
    await until(() => posts(computer, "/tovan/queue/cancel").length === 1, "the queue cancel");
    assert.equal(computer.chats.r1.queued.length, 0);
    await page.click("#live-stop");
    await until(() => posts(computer, "/tovan/claude/stop").length === 1, "Stop");
    assert.deepEqual(posts(computer, "/tovan/claude/stop"), [{ chat: "r1" }]);
    computer.running = false;
    computer.mode = "type";
  });

  await t.test("the app's question: a choice posts the answer and the buttons go", async () => {
    computer.asking = { question: "Allow reading <b>/etc</b>?", choices: ["Allow", "Deny"] };
    await tick(page);
    await page.waitForSelector("#messages .live-asking");
    assert.equal(await page.textContent("#messages .live-ask-title"), "Approve this agent's task?");
    assert.equal(await page.textContent("#messages .live-question"), "Allow reading <b>/etc</b>?");
    await page.locator("#messages .live-asking button", { hasText: "Deny" }).focus();
    await page.keyboard.press("Enter");
    await until(() => posts(computer, "/tovan/claude/answer").length === 1, "the answer");
    assert.deepEqual(posts(computer, "/tovan/claude/answer"), [{ chat: "r1", choice: "Deny" }]);
    assert.equal(await page.isVisible("#messages .live-asking"), false);
  });

  await t.test("the model picker follows the chat's model and switches with a /model message", async () => {
    assert.equal(await page.inputValue("#live-model"), "opus");
    const before = posts(computer, "/chat/completions").length;
    await page.selectOption("#live-model", "sonnet");
    await until(() => posts(computer, "/chat/completions").length === before + 1, "the /model message");
    assert.equal(posts(computer, "/chat/completions").at(-1).messages[0].content, "/model sonnet");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Switched to Claude Sonnet", null, { timeout: WAIT });
    await page.clock.runFor(1600);
    await quiet(page);
    await page.waitForFunction(() => document.querySelectorAll("#messages .live-mine").length === 0, null, { timeout: WAIT });
    // The chat's model read next is the one shown; one of no known name shows as plain "Claude".
    for (const [model, shown, plain] of [["claude-sonnet-4-5-20250929", "sonnet", 0], ["claude-new-9", "", 1], ["claude-opus-4-5-20251101", "opus", 0]]) {
      computer.chats.r1.model = model;
      computer.chats.r1.messages.push({ role: "assistant", text: "Now on " + model, at: at(Date.now()) });
      await tick(page);
      await page.waitForFunction((m) => document.querySelector("#messages > :last-child > :last-child .rich")?.textContent === "Now on " + m, model, { timeout: WAIT });
      assert.deepEqual({ shown: await page.inputValue("#live-model"), plain: await page.locator("#live-model option", { hasText: /^Claude$/ }).count() },
        { shown, plain }, model);
    }
  });

  await t.test("a summarised chat (its count drops) is read afresh", async () => {
    computer.chats.r1.messages = [{ role: "handoff", text: "Earlier: the move was planned.", at: at(Date.now()) },
      { role: "assistant", text: "Carrying on from the summary.", at: at(Date.now()) }];
    await tick(page);
    await page.waitForFunction(() => document.querySelectorAll("#messages .msg").length === 2, null, { timeout: WAIT });
    assert.equal(await page.textContent("#messages .live-fold"), "Conversation summary ›");
  });

  await t.test("a chat that isn't on that computer any more stops the polling", async () => {
    await openLive(page, "gone", "Gone chat");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "That chat isn't on that computer any more.", null, { timeout: WAIT });
    const reads = () => computer.requests.filter((r) => r.path === "/tovan/claude/history" && r.query.id === "gone").length;
    const first = reads();
    await tick(page);
    await tick(page);
    assert.equal(reads(), first);
  });

  await t.test("leaving the chat section stops the polling", async () => {
    await openLive(page);
    await page.waitForSelector("#messages .msg");
    await page.evaluate(() => window.Tovan.showPage("connected", { fromMenu: true }));
    await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
    const reads = () => computer.requests.filter((r) => r.path === "/tovan/claude/history").length;
    const first = reads();
    await tick(page);
    await tick(page);
    assert.equal(reads(), first);
  });

  assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
});

test("a live chat at 420×500, text steps 0 and 4, and its screenshots", async (t) => {
  const { page, computer } = await openProgram(t);
  computer.running = true;
  computer.chats.r1.messages.push({ role: "step", text: "Edited /home/sam/a-very-long-folder-name/with/a-file-name-that-goes-on-and-on.ts",
    details: ["x".repeat(400)], at: at(Date.now()) });
  for (const step of ["0", "4"]) {
    await page.evaluate((s) => { window.TOVAN_STORAGE.setItem("text_size", s); }, step);
    await page.reload({ waitUntil: "load" });
    await page.setViewportSize({ width: 420, height: 500 });
    await ready(page);
    await page.evaluate(() => window.Tovan.showPage("chat"));
    await openLive(page);
    await page.waitForSelector("#messages .live-running");
    await page.click("#messages .live-fold");
    const m = await measure(page);
    const cut = await page.evaluate(() => [...document.querySelectorAll("#page-chat button")]
      .filter((e) => e.getClientRects().length && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    assert.deepEqual([m.sideways, m.mainSideways, cut], [0, 0, []], `step ${step}`);
    if (step === "4") await shoot(page, "live-chat-420x500-step4.png");
  }
  await page.evaluate(() => window.TOVAN_STORAGE.setItem("text_size", "2"));
  for (const look of ["dark", "light"]) {
    await page.evaluate((l) => window.TOVAN_STORAGE.setItem("appearance", l), look);
    await page.reload({ waitUntil: "load" });
    await page.setViewportSize({ width: 960, height: 760 });
    await ready(page);
    await page.evaluate(() => window.Tovan.showPage("chat"));
    await openLive(page);
    await page.waitForSelector("#messages .live-running");
    const running = await page.textContent("#messages .live-running");
    assert.match(running, /^🔥Editing a-file-name-that-goes-on-and-on · \d+(s|m \d+s)$/);
    // The clock counts on in the drawn timer between polls (the page's clock: 1 s, before the 4 s poll).
    const seconds = (text) => { const m = /(?:(\d+)m )?(\d+)s$/.exec(text); return Number(m[1] || 0) * 60 + Number(m[2]); };
    await page.evaluate(() => { window.__timer = document.querySelector("#messages .live-timer"); });
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__timer.isConnected), true, "no poll redrew the chat");
    await page.waitForFunction((was) => { const m = /(?:(\d+)m )?(\d+)s$/.exec(window.__timer.textContent); return Number(m[1] || 0) * 60 + Number(m[2]) === was + 1; },
      seconds(running), { timeout: WAIT });
    await shoot(page, `live-chat-960x760-${look}.png`);
  }
});

test("a Claude Code chat of this PC says “Sending…” until its transcript has the words", async (t) => {
  const id = "5f0c2b7e-1d2a-4c3b-9e8f-0a1b2c3d4e5f";
  const transcript = `home/.claude/projects/-work/${id}.jsonl`;
  const line = (role, text, ms) => JSON.stringify({ type: role, message: { role, content: text, ...(role === "assistant" ? { model: "claude-x" } : {}) },
    timestamp: at(ms), cwd: "WORK" }) + "\n";
  const { page, program } = await openWindow(t, browser, {
    clock: true,
    program: {
      files: { "home/work/.keep": "", [transcript]: "" },
      // The claude command only notes what it was asked; the test writes the transcript.
      bin: { claude: "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/said.txt\"\n" },
    },
  });
  const file = path.join(program.dir, transcript);
  const work = path.join(program.dir, "home/work");
  writeFileSync(file, line("user", "Start the notes", Date.now() - 60000).replace("WORK", work)
    + line("assistant", "Hello from the transcript", Date.now() - 50000).replace("WORK", work));
  await openLiveCli(page, id);
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.theirs")].some((m) => m.textContent.includes("Hello from the transcript")), null, { timeout: WAIT });
  assert.equal(await page.textContent("#messages .msg.theirs .msg-name"), "Claude");
  await page.fill("#box", "Run the tests");
  await page.press("#box", "Enter");
  const said = () => (existsSync(path.join(program.dir, "home/said.txt")) ? readFileSync(path.join(program.dir, "home/said.txt"), "utf8") : "")
    .split("\n").filter((l) => l.startsWith("--print"));
  await until(() => said().length, "claude to be asked");
  assert.deepEqual(said(), [`--print --resume ${id} -- Run the tests`]);
  await page.clock.runFor(2100);
  await quiet(page);
  assert.deepEqual(await statuses(page), [{ text: "Run the tests", status: "Sending…", buttons: [] }]);
  appendFileSync(file, line("user", "Run the tests", Date.now()).replace("WORK", work));
  await tick(page);
  await page.waitForFunction(() => document.querySelectorAll("#messages .live-mine").length === 0
    && [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "Run the tests"), null, { timeout: WAIT });
});
