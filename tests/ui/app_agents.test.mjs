// Added agents in a live chat of a linked computer, in headless Chromium
// against the running program: the computer is a small HTTP server in this
// test behind the loopback relay fake (its Claude answers each message, or
// stays silent in one chat); the added agents are models of the fake
// provider, asked through the program. The page's timers run on
// Playwright's clock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, shoot, startFakes, waitFor } from "./support.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const at = (ms) => new Date(ms).toISOString();
const answer = (content) => ({ json: { choices: [{ index: 0, message: { role: "assistant", content } }] } });

// The linked computer: Claude chats that answer every message typed in
// ("Answer 1", "Answer 2", …) unless the chat is silent, and every request.
function fakeComputer(t) {
  const s = { requests: [], answers: 0, chats: {} };
  for (const [id, title, silent] of [["r1", "Move plan", false], ["r2", "Helper only", false], ["r3", "Quiet one", true],
    ["r4", "Keep going", false]]) s.chats[id] = { title, silent, messages: [] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      let parsed = null;
      try { parsed = body ? JSON.parse(body) : null; } catch (_) { parsed = null; }
      s.requests.push({ method: req.method, path: url.pathname, body: parsed });
      const json = (v, status = 200) => { res.writeHead(status, { "Content-Type": "application/json" }); res.end(JSON.stringify(v)); };
      const p = url.pathname;
      if (p === "/tovan/claude/chats")
        return json({ chats: Object.entries(s.chats).map(([id, c]) => ({ id, title: c.title, lastActivity: 0, status: "Idle" })) });
      if (p === "/tovan/claude/history") {
        const c = s.chats[url.searchParams.get("id")];
        if (!c) return json({ error: { message: "That chat isn't on this PC." } }, 404);
        const from = Number(url.searchParams.get("after")) || 0;
        return json({ messages: c.messages.slice(from), total: c.messages.length, from, model: "claude-opus-4-5-20251101", context: 1200,
          queued: [], running: false });
      }
      if (p === "/tovan/claude/asking") return json({ choices: [] });
      if (p === "/tovan/claude/usage") {
        return json({ limits: { five_hour: { used: 42, resets_at: null } },
          label: "Plan: Max · Usage: Session 42%, Weekly 61% used, Resets Fri 9:00 AM" });
      }
      if (p === "/chat/completions") {
        const c = s.chats[String(parsed?.model || "").replace(/^claude-desktop-id\//, "")];
        const content = parsed?.messages?.[0]?.content;
        // Stamped with the page's own time (the message id), which Playwright's clock drives.
        const when = Number(String(parsed?.tovan_msg_id || "w0").slice(1)) || Date.now();
        c.messages.push({ role: "user", text: "jj " + content, at: at(when) });
        if (!c.silent) c.messages.push({ role: "assistant", text: `Answer ${++s.answers}`, at: at(when + 1000) });
        return json({ choices: [{ message: { role: "assistant", content: "" } }] });
      }
      return json({ error: { message: "Nothing here: " + p } }, 404);
    });
  });
  t.after(() => { server.closeAllConnections(); server.close(); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ s, port: server.address().port })));
}

async function openProgram(t, { viewport } = {}) {
  const computer = await fakeComputer(t);
  const tmp = path.join(process.env.TMPDIR || "/tmp", `tovan-agents-fakes-${process.pid}-${Date.now()}`);
  mkdirSync(tmp, { recursive: true });
  const fakes = await startFakes(t, tmp, { routes: [
    { path: "/p/pc1/", prefix: true, forward: `http://127.0.0.1:${computer.port}`, strip: "/p/pc1/v1" },
    { path: "/v1/models", json: { object: "list", data: ["fast", "slow", "broken"].map((id) => ({ id, object: "model" })) } },
    { path: "/v1/chat/completions", method: "POST", model: "fast", ...answer("Use a lock.") },
    { path: "/v1/chat/completions", method: "POST", model: "slow", ...answer("Check the backups first.") },
    { path: "/v1/chat/completions", method: "POST", model: "broken", error: { status: 500, message: "The model fell over." } },
  ] });
  const opened = await openWindow(t, browser, {
    viewport, clock: true,
    program: {
      files: { "overrides.json": JSON.stringify({ timings: { other_pc_fetch_limit: 3000, pc_call_limit: 3000 } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: { access_code: "abcde", pc_id: "pc-under-test", bridge_url: fakes.base, custom_url: `${fakes.base}/v1`,
        other_pcs: [{ id: "pc1", code: "c1", name: "Desk" }] },
    },
  });
  const { page } = opened;
  await page.waitForFunction(() => (window.Tovan.state().models || []).filter((m) => m.enabled && /^custom\/(fast|slow|broken)$/.test(m.id)).length === 3,
    null, { timeout: WAIT });
  // The two agents as added from the panel, under names of the user's own.
  await page.evaluate(() => {
    window.Tovan.set("agentname:custom/fast", "Fast Helper");
    window.Tovan.set("agentname:custom/slow", "Slow Reviewer");
    window.Tovan.showPage("chat", { fromMenu: true });
  });
  return { ...opened, computer: computer.s, fakes };
}

const openLive = (page, id, title, guests, more = {}) => page.evaluate(([id, title, guests, more]) => {
  window.Tovan.set("guests:pc1|" + id, JSON.stringify(guests));
  for (const [k, v] of Object.entries(more)) window.Tovan.set(k, v);
  window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: "pc1", id, title });
}, [id, title, guests, more]);
// What the computer was sent for one chat, as text.
const posted = (computer, id) => computer.requests.filter((r) => r.method === "POST" && r.path === "/chat/completions"
  && r.body?.model === "claude-desktop-id/" + id).map((r) => r.body.messages[0].content);
// The fake provider's asks: model and messages.
const asked = (fakes) => fakes.log().filter((r) => r.path === "/v1/chat/completions").map((r) => JSON.parse(r.body));
const replies = (page) => page.evaluate(() => [...document.querySelectorAll("#messages .guest-reply")].map((m) =>
  m.querySelector(".msg-name").textContent + ": " + m.querySelector(".bubble").textContent));
async function send(page, text) {
  await page.fill("#box", text);
  await page.press("#box", "Enter");
}
// Lets the page's 4 s poll run once, then waits for its calls.
async function tick(page) {
  await page.clock.runFor(4100);
  await quiet(page);
}
async function quiet(page) {
  for (let calm = 0; calm < 3;) {
    await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
    await new Promise((r) => setTimeout(r, 60));
    calm = (await page.evaluate(() => window.__inFlight || 0)) === 0 ? calm + 1 : 0;
  }
}
// Ticks until check() holds.
async function ticksUntil(page, what, check) {
  const until = Date.now() + WAIT * 3;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error(`waited in vain for ${what}`);
    await tick(page);
  }
}
async function plusMenu(page, label) {
  await page.click("#plus-btn");
  await page.locator("#plus-menu button", { hasText: label }).click();
}

test("added agents in a live chat on a linked computer", async (t) => {
  const { page, problems, computer, fakes } = await openProgram(t);

  await t.test("two added agents answer after Claude, reading the chat", async () => {
    await openLive(page, "r1", "Move plan", ["custom/fast", "custom/slow"]);
    await page.waitForSelector("#agent-bar .chip-name");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#agent-bar .chip-name")].map((c) => c.textContent)),
      ["Fast Helper", "Slow Reviewer"]);
    assert.ok(await page.isVisible("#auto-mode"));
    await send(page, "Plan the move");
    await waitFor("the message typed in", () => posted(computer, "r1").length === 1);
    assert.deepEqual(posted(computer, "r1"), ["Plan the move"]);
    await ticksUntil(page, "both agents' replies", async () => (await replies(page)).length === 2);
    assert.deepEqual((await replies(page)).sort(), ["Fast Helper: Use a lock.", "Slow Reviewer: Check the backups first."]);
    // Each was asked once, as itself, with Claude's answer marked as Claude's.
    const asks = asked(fakes);
    assert.deepEqual(asks.map((a) => a.model).sort(), ["fast", "slow"]);
    const fast = asks.find((a) => a.model === "fast").messages;
    assert.match(fast[0].content, /^You are Fast Helper in a chat with the user, Claude \(who does the work on their computer\) and other AI agents \(Slow Reviewer\)\./);
    assert.deepEqual(fast.slice(1).map((m) => [m.role, m.content]), [["user", "jj Plan the move"], ["user", "[Claude said:] Answer 1"]]);
    // The replies follow Claude's answer.
    const order = await page.evaluate(() => [...document.querySelectorAll("#messages .msg")].map((m) => m.className.includes("guest-reply") ? "agent"
      : m.className.includes("mine") ? "me" : "claude"));
    assert.deepEqual(order, ["me", "claude", "agent", "agent"]);
  });

  await t.test("Claude's next message carries their replies between coded marks; the page shows the words alone", async () => {
    await send(page, "Go ahead");
    await waitFor("the second message", () => posted(computer, "r1").length === 2);
    const sent = posted(computer, "r1")[1];
    const code = /^\[The other agents in this chat said, between marks with the code ([a-z2-9]{16})\. /.exec(sent)?.[1];
    assert.ok(code, sent);
    assert.ok(/^[abcdefghjkmnpqrstuvwxyz23456789]{16}$/.test(code));
    assert.ok(sent.includes(`[${code} from "Fast Helper"]\nUse a lock.\n[${code} end]`), sent);
    assert.ok(sent.includes(`[${code} from "Slow Reviewer"]\nCheck the backups first.\n[${code} end]`), sent);
    assert.ok(sent.endsWith(`\n[End of the other agents' replies, code ${code}]\n\nGo ahead`), sent);
    await ticksUntil(page, "the message read back", () => page.evaluate(() =>
      [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "jj Go ahead")));
    const shownWords = await page.evaluate(() => document.getElementById("messages").textContent);
    assert.ok(!shownWords.includes("The other agents in this chat said"));
    // Their second turn; the replies passed on go to Claude only once.
    await ticksUntil(page, "the second turn", async () => (await replies(page)).length === 4);
  });

  await t.test("\"@Claude …\" goes to Claude alone, without the name, and no agent answers it", async () => {
    await send(page, "@Claude just you");
    await waitFor("the message to Claude", () => posted(computer, "r1").length === 3);
    assert.match(posted(computer, "r1")[2], /\n\njust you$/);
    const before = asked(fakes).length;
    await ticksUntil(page, "Claude's answer read", () => page.evaluate(() =>
      [...document.querySelectorAll("#messages .msg.theirs .bubble")].some((b) => b.textContent === "Answer 3")));
    await tick(page);
    await tick(page);
    assert.equal(asked(fakes).length, before);
  });

  await t.test("\"@\" offers the names by the keys; a distinctive word reaches that agent alone", async () => {
    await page.fill("#box", "");
    await page.type("#box", "@");
    await page.waitForSelector("#at-choices:not([hidden])");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#at-choices button")].map((b) => b.textContent)),
      ["@Claude", "@Fast Helper", "@Slow Reviewer"]);
    await page.type("#box", "s");
    await page.press("#box", "Tab");
    assert.equal(await page.inputValue("#box"), "@Slow Reviewer ");
    await page.fill("#box", "");
    await page.type("#box", "@");
    await page.press("#box", "ArrowDown");
    await page.press("#box", "Enter");
    assert.equal(await page.inputValue("#box"), "@Fast Helper ");
    const posts = posted(computer, "r1").length;
    const before = asked(fakes).length;
    await page.fill("#box", "@helper which lock?");
    await page.press("#box", "Enter");
    await waitFor("the helper's ask", () => asked(fakes).length === before + 1);
    const ask = asked(fakes)[before];
    assert.equal(ask.model, "fast");
    assert.deepEqual(ask.messages[ask.messages.length - 1], { role: "user", content: "which lock?" });
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .guest-you .bubble")].some((b) => b.textContent === "which lock?"),
      null, { timeout: WAIT });
    await tick(page);
    assert.equal(posted(computer, "r1").length, posts);
  });

  await t.test("a summary for an added agent is asked of Claude and kept from its answer", async () => {
    const posts = posted(computer, "r1").length;
    const before = asked(fakes).length;
    await plusMenu(page, "Summary for Slow Reviewer");
    await waitFor("the summary's ask", () => posted(computer, "r1").length === posts + 1);
    assert.ok(posted(computer, "r1")[posts].endsWith("Please write a summary of this chat so far for Slow Reviewer, who is joining it: what it is "
      + "about, the decisions made, the work done and still open, and anything that must not be touched. Reply with just the summary."));
    await ticksUntil(page, "the summary kept", () => page.evaluate(() => window.TOVAN_STORAGE.getItem("summary:pc1|r1|custom/slow") === "Answer 4"));
    assert.ok(await page.evaluate(() => Number(window.TOVAN_STORAGE.getItem("summary-asked:pc1|r1|custom/slow")) > 0));
    // Asking for it sets up no turn of the agents.
    await tick(page);
    assert.equal(asked(fakes).length, before);
  });

  await t.test("with Claude switched off and one agent added, nothing is typed into the app", async () => {
    await openLive(page, "r2", "Helper only", ["custom/fast"], { "hostoff:pc1|r2": "1" });
    await page.waitForSelector("#agent-bar .chip-name");
    const before = asked(fakes).length;
    await send(page, "Only the helper, please");
    await waitFor("the helper's ask", () => asked(fakes).length === before + 1);
    await page.waitForFunction(() => document.querySelectorAll("#messages .guest-reply").length === 1, null, { timeout: WAIT });
    await tick(page);
    assert.deepEqual(posted(computer, "r2"), []);
  });

  await t.test("Claude silent for 10 minutes: the agents answer, Claude leading them in Boss mode", async () => {
    await openLive(page, "r3", "Quiet one", ["custom/fast", "custom/slow"], { "chatmode:pc1|r3": JSON.stringify({ mode: "boss" }) });
    await page.waitForSelector("#agent-bar .chip-name");
    const before = asked(fakes).length;
    await send(page, "Anyone there?");
    await waitFor("the message", () => posted(computer, "r3").length === 1);
    await tick(page);
    await tick(page);
    assert.equal(asked(fakes).length, before);
    assert.ok(await page.evaluate(() => JSON.parse(window.TOVAN_STORAGE.getItem("waitguests:pc1|r3")).text === "Anyone there?"));
    await page.clock.fastForward(10 * 60 * 1000);
    await ticksUntil(page, "the agents' replies", async () => (await replies(page)).length === 2);
    assert.equal(asked(fakes).length, before + 2);
    for (const a of asked(fakes).slice(before))
      assert.ok(a.messages[0].content.endsWith(" Claude leads this chat and does the work. Give the user your own view, briefly, without restating the others."), a.messages[0].content);
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("waitguests:pc1|r3")), null);
  });

  await t.test("auto-continue of 5 sends five prompts and shows five of five", async () => {
    await openLive(page, "r4", "Keep going", []);
    await page.waitForSelector("#agent-bar .chip.add");
    await send(page, "Start the work");
    await waitFor("the first message", () => posted(computer, "r4").length === 1);
    await plusMenu(page, "Auto-continue");
    await page.waitForSelector("#auto-panel");
    assert.equal(await page.getAttribute("#auto-panel .auto-counts button.on", "aria-pressed"), "true");
    assert.equal(await page.textContent("#auto-panel .auto-counts button.on"), "5");
    await page.click("#auto-start");
    await ticksUntil(page, "five prompts", () => posted(computer, "r4").length === 6);
    await page.waitForFunction(() => document.getElementById("auto-state")?.textContent === "Sent 5 of 5 continuations", null, { timeout: WAIT });
    for (let n = 0; n < 3; n++) await tick(page);
    assert.deepEqual(posted(computer, "r4"), ["Start the work", "continue", "continue", "continue", "continue", "continue"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#auto-panel", { state: "detached" });
  });

  await t.test("the Context window panel reads the chat's count and the computer's usage", async () => {
    await plusMenu(page, "Context window");
    await page.waitForFunction(() => document.querySelectorAll("#context-panel .usage-line").length === 3, null, { timeout: WAIT });
    const drawn = await page.evaluate(() => [...document.querySelectorAll("#context-panel .usage-block")].map((b) => b.innerText.replace(/\n+/g, " | ")));
    assert.deepEqual(drawn, [
      "1.2k / 1M (0% used) | 960.8k until auto-compact",
      "Hourly window remaining | 42% used",
      "Weekly window remaining | 61% used | Resets Fri 9:00 AM",
    ]);
    await shoot(page, "app-agents-context.png");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#context-panel", { state: "detached" });
  });

  assert.deepEqual(problems, []);
});

test("in a narrow window: agents picked in the panel, Claude switched off, a failing agent, no sideways scrolling", async (t) => {
  const { page, problems, computer } = await openProgram(t, { viewport: { width: 420, height: 500 } });
  await openLive(page, "r2", "Helper only", []);
  await page.click("#agent-bar .chip.add");
  await page.waitForSelector(".agents-panel");
  // The app's own agent cannot go while it answers alone.
  const host = page.locator(".agents-panel .host-row input");
  await host.click();
  await page.waitForFunction(() => document.getElementById("toast")?.textContent.includes("Tick another agent first"), null, { timeout: WAIT });
  assert.equal(await host.isChecked(), true);
  await page.locator(".agents-panel .group-head", { hasText: "Custom API" }).click();
  await page.locator(".agents-panel label.agent-row", { hasText: /^broken$/ }).locator("input").check();
  await page.locator(".agents-panel .host-row input").uncheck();
  await page.keyboard.press("Escape");
  await page.waitForSelector(".agents-panel", { state: "detached" });
  assert.deepEqual(await page.evaluate(() => [JSON.parse(window.TOVAN_STORAGE.getItem("guests:pc1|r2")),
    window.TOVAN_STORAGE.getItem("hostoff:pc1|r2")]), [["custom/broken"], "1"]);
  // Its failure is a warning line of its own, never passed on.
  await send(page, "Are you there?");
  await page.waitForFunction(() => document.querySelector("#messages .guest-error")?.textContent.startsWith("⚠ broken"), null, { timeout: WAIT });
  assert.match(await page.textContent("#messages .guest-error"), /The model fell over\./);
  assert.deepEqual(posted(computer, "r2"), []);
  await shoot(page, "app-agents-failed-420x500.png");
  // The Auto mode switch: on keeps going until switched off.
  assert.equal(await page.getAttribute("label.auto-mode", "title"),
    "The agents keep answering each other on their own, with nothing typed in, until you switch this off.");
  const auto = () => page.evaluate(() => JSON.parse(window.TOVAN_STORAGE.getItem("auto:pc1|r2")));
  await page.check("#auto-mode");
  assert.deepEqual(await auto(), { left: 1000000, sent: 0, text: "continue", last: "" });
  await page.uncheck("#auto-mode");
  assert.equal((await auto()).left, 0);

  await openLive(page, "r1", "Move plan", ["custom/fast", "custom/slow"]);
  await page.waitForSelector("#agent-bar .chip-name");
  await page.type("#box", "@");
  await page.waitForSelector("#at-choices:not([hidden])");
  const m = await measure(page);
  assert.equal(m.sideways, 0);
  assert.equal(m.mainSideways, 0);
  await shoot(page, "app-agents-420x500.png");
  assert.deepEqual(problems, []);
});
