// Messages on their way in headless Chromium against the running program,
// with a linked computer (a small HTTP server in this test, behind the
// loopback relay fake) that holds every chat message it is sent: a live
// chat's picture kept by name while on its way and back after a reload, and
// an own chat whose Claude Desktop agent is called back on Cancel.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, openWindow, ready, startFakes, waitFor } from "./support.mjs";

const CODE = "abcde";
const T0 = Date.parse("2026-01-05T10:00:00Z");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The computer: one Claude chat "r1"; chat messages are held until released.
function fakeComputer(t) {
  const s = { requests: [], held: [], messages: [{ role: "user", text: "Plan the move", at: new Date(T0).toISOString() }] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      let parsed = null;
      try { parsed = body ? JSON.parse(body) : null; } catch (_) { parsed = null; }
      s.requests.push({ method: req.method, path: url.pathname, body: parsed });
      const json = (v) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(v)); };
      const p = url.pathname;
      if (p === "/tovan/claude/history") return json({ messages: s.messages, total: s.messages.length, from: 0, model: "", queued: [] });
      if (p === "/tovan/claude/chats") return json({ chats: [{ id: "r1", title: "Remote plan", status: "Idle", lastActivity: T0 / 1000 }] });
      if (p === "/tovan/claude/asking") return json({ choices: [] });
      if (p === "/tovan/claude/cancel") return json({ cancelled: true });
      if (p === "/chat/completions") { s.held.push(res); return; }
      if (p === "/models") return json({ data: [] });
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "Nothing here: " + p, type: "fake" } }));
    });
  });
  t.after(() => { for (const r of s.held) r.destroy(); server.closeAllConnections(); server.close(); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ s, port: server.address().port })));
}

async function openProgram(t) {
  const computer = await fakeComputer(t);
  const tmp = path.join(process.env.TMPDIR || "/tmp", `tovan-sending-fakes-${process.pid}-${Date.now()}`);
  mkdirSync(tmp, { recursive: true });
  const fakes = await startFakes(t, tmp, { routes: [
    { path: "/p/pc1/", prefix: true, forward: `http://127.0.0.1:${computer.port}`, strip: "/p/pc1/v1" },
  ] });
  const opened = await openWindow(t, browser, {
    program: {
      settings: { access_code: CODE, pc_id: "pc-under-test", bridge_url: fakes.base, other_pcs: [{ id: "pc1", code: "c1", name: "Desk" }] },
    },
  });
  return { ...opened, computer: computer.s };
}

const posts = (computer, p) => computer.requests.filter((r) => r.method === "POST" && r.path === p).map((r) => r.body);
function pictureUrl(page) {
  return page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 24;
    c.height = 16;
    c.getContext("2d").fillRect(0, 0, 12, 12);
    return c.toDataURL("image/jpeg");
  });
}
async function pastePicture(page, url) {
  await page.evaluate((url) => {
    const bytes = Uint8Array.from(atob(url.split(",")[1]), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], "p.jpg", { type: "image/jpeg" }));
    document.getElementById("box").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, url);
  await page.waitForSelector("#box-waiting img");
}

test("messages on their way to a linked computer", async (t) => {
  const { page, problems, computer } = await openProgram(t);
  await page.evaluate(() => window.Tovan.showPage("chat"));

  await t.test("a live chat's picture is kept by name while on its way, and comes back after a reload", async () => {
    await page.evaluate(() => window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: "pc1", id: "r1", title: "Remote plan" }));
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.mine .bubble")].some((b) => b.textContent === "Plan the move"),
      null, { timeout: WAIT });
    const url = await pictureUrl(page);
    await pastePicture(page, url);
    await page.fill("#box", "Look at this");
    await page.press("#box", "Enter");
    await waitFor("the held send", () => computer.held.length === 1);
    const sent = posts(computer, "/chat/completions")[0];
    assert.deepEqual(sent.messages[0].content, [{ type: "text", text: "Look at this" }, { type: "image_url", image_url: { url } }]);
    const kept = await page.evaluate(() => {
      const rows = JSON.parse(window.TOVAN_STORAGE.getItem("pending:pc:r1"));
      return { rows, picture: window.TOVAN_STORAGE.getItem(rows[0].pics[0]) };
    });
    assert.equal(kept.rows.length, 1);
    assert.match(kept.rows[0].pics[0], /^pendingpic:w\d+_0$/);
    assert.equal(kept.picture, url);
    page.once("dialog", (d) => d.accept());
    await page.evaluate(() => location.reload());
    await page.waitForLoadState("load");
    await ready(page);
    for (const r of computer.held.splice(0)) r.destroy();
    await page.evaluate(() => window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: "pc1", id: "r1", title: "Remote plan" }));
    await page.waitForSelector("#messages .live-mine");
    const back = await page.evaluate(() => {
      const m = document.querySelector("#messages .live-mine");
      return { status: m.querySelector(".msg-status").textContent, picture: m.querySelector("img.msg-pic")?.src,
        left: Array.from({ length: window.TOVAN_STORAGE.length }, (_, n) => window.TOVAN_STORAGE.key(n)).filter((k) => k.startsWith("pending")) };
    });
    assert.deepEqual(back, { status: "Not sent · Tovan Desktop closed before it was sent", picture: url, left: [] });
    // Retry sends the same picture again under the same id.
    await page.locator("#messages .live-mine button", { hasText: "Retry" }).click();
    await waitFor("the second send", () => computer.held.length === 1);
    const again = posts(computer, "/chat/completions")[1];
    assert.equal(again.tovan_msg_id, sent.tovan_msg_id);
    assert.deepEqual(again.messages[0].content, sent.messages[0].content);
    for (const r of computer.held.splice(0)) r.destroy();
    await page.waitForFunction(() => document.querySelector("#messages .live-mine .msg-status")?.textContent.startsWith("Not sent"),
      null, { timeout: WAIT });
  });

  await t.test("Cancel in an own chat calls its Claude Desktop agent's message back", async () => {
    const id = "own-desk";
    await page.evaluate(async (id) => {
      const now = Date.now();
      await window.Tovan.invoke("my_chat_put", { chat: { id, createdAt: now, updatedAt: now, title: "", agents: ["@pc1/claude-desktop-id/r1"],
        messages: [], imageData: {} } });
      await window.Tovan.openMyChat(id, "");
    }, id);
    await page.waitForSelector("#agent-bar .chip:not(.add)");
    await page.fill("#box", "Write the summary");
    await page.press("#box", "Enter");
    await waitFor("the agent asked", () => computer.held.length === 1);
    await page.locator("#messages .cancel-btn").click();
    await waitFor("the call-back", () => posts(computer, "/tovan/claude/cancel").length === 1);
    assert.deepEqual(posts(computer, "/tovan/claude/cancel"), [{ text: "Write the summary" }]);
    assert.equal(await page.inputValue("#box"), "Write the summary");
    for (const r of computer.held.splice(0)) r.destroy();
  });

  assert.deepEqual(problems.filter((p) => !/\/__shell\/invoke\/pc_call/.test(p)), []);
});
