// The side menu's chat list and the list panel in headless Chromium against
// the running program: chats go in as the phone puts them, another computer
// is played by the loopback fake (one answers, one stalls).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { WAIT, launchBrowser, measure, openWithFakes, ready, shoot } from "./support.mjs";

const CODE = "abcde";
const NOW = Date.now();

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FAKE_ROUTES = [
  { path: "/p/pc1/v1/tovan/claude/chats", json: { chats: [
    { id: "r1", title: "Remote plan", when: Math.floor(NOW / 1000) - 600 },
    { id: "cursor:c1", title: "Cursor fix", brand: "Cursor", when: Math.floor(NOW / 1000) - 700 },
    { id: "r2", title: "  You are a helper", when: Math.floor(NOW / 1000) - 800 }] } },
  { path: "/p/pc2/", prefix: true, stall: true },
];

async function openProgram(t, { viewport } = {}) {
  return openWithFakes(t, browser, FAKE_ROUTES, {
    viewport,
    program: {
      files: { "overrides.json": JSON.stringify({ timings: { other_pc_fetch_limit: 1500, pc_call_limit: 1500 } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: {
        access_code: CODE, pc_id: "pc-under-test",
        other_pcs: [{ id: "pc1", code: "c1", name: "Desk", kind: "Tovan CLI" }, { id: "pc2", code: "c2", name: "Attic" }],
      },
    },
  });
}

async function putChat(api, chat) {
  const res = await fetch(`${api}/v1/tovan/chats`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${CODE}` },
    body: JSON.stringify({ createdAt: NOW - 86400000, title: "", agents: [], imageData: {}, messages: [], ...chat }),
  });
  assert.equal(res.status, 200, await res.text());
}

// The list as drawn: each part's heading and its rows' titles.
function drawnList(page, where = "#chat-list") {
  return page.evaluate((where) => [...document.querySelectorAll(`${where} .list-part`)].map((p) => ({
    head: [...p.querySelectorAll(".list-head .head-brand, .list-head .head-pc")].map((e) => e.textContent).join(" "),
    rows: [...p.querySelectorAll(".chat-row .row-title")].map((e) => e.textContent),
  })), where);
}
async function reloadList(page) {
  await page.evaluate(() => window.Tovan.loadChatList());
}
async function rowMenu(page, partHead, title, item) {
  const row = page.locator("#chat-list .list-part", { has: page.locator(".list-head", { hasText: partHead }) })
    .locator(".chat-row", { hasText: title }).first();
  await row.locator(".row-more").click();
  await page.locator(".menu.floating button", { hasText: item }).click();
}

test("the chat list: headings, panel, pins, removal, hand order and the sync line", async (t) => {
  const { page, problems, program } = await openProgram(t);
  for (let i = 0; i < 12; i++)
    await putChat(program.api, { id: `g${i}`, title: `GPT chat ${i}`, model: "chatgpt/gpt-5", updatedAt: NOW - (i + 1) * 3_600_000 * 9 });
  await putChat(program.api, { id: "o1", title: "Opus there", model: "@pc1/claude-cli/opus", updatedAt: NOW - 120_000 });
  await putChat(program.api, { id: "d1", title: "Deep one", model: "deepseek/deepseek-chat", updatedAt: NOW - 5 * 86400000 });
  await reloadList(page);
  await page.waitForFunction(() => /not connected/.test(document.getElementById("sync-first").textContent), null, { timeout: WAIT });

  await t.test("Recent, then the headings with their five newest; another computer's chats under its apps", async () => {
    const list = await drawnList(page);
    assert.equal(list[0].head, "Recent");
    assert.equal(list[0].rows.length, 8);
    assert.equal(list[0].rows[0], "Opus there");
    const byHead = Object.fromEntries(list.map((p) => [p.head, p.rows]));
    assert.deepEqual(byHead["GPT Mobile Phone"], ["GPT chat 0", "GPT chat 1", "GPT chat 2", "GPT chat 3", "GPT chat 4"]);
    assert.deepEqual(byHead["Claude CLI DESK"].sort(), ["Opus there", "Remote plan"]);
    assert.deepEqual(byHead["Cursor CLI DESK"], ["Cursor fix"]);
    assert.deepEqual(byHead["DeepSeek Chats Phone"], ["Deep one"]);
    assert.ok(!JSON.stringify(list).includes("You are"), "a computer's helper prompts are left out");
    // Headings with chats active today come first.
    const heads = list.slice(1).map((p) => p.head);
    assert.ok(heads.indexOf("Claude CLI DESK") < heads.indexOf("DeepSeek Chats Phone"), heads.join(" / "));
  });

  await t.test("a stalling computer turns the sync line to its name, and nothing was synced whole", async () => {
    assert.equal(await page.textContent("#sync-first"), "Attic not connected");
    assert.equal(await page.textContent("#sync-second"), "Not synced yet");
    assert.ok(await page.evaluate(() => document.getElementById("sync-dot").classList.contains("bad")));
  });

  await t.test("each AI's heading carries the marks of its computers", async () => {
    await putChat(program.api, { id: "l1", title: "Local llama", model: "ollama/llama3.2", updatedAt: NOW - 6 * 86400000 });
    await reloadList(page);
    await page.waitForFunction(() => document.body.textContent.includes("Local llama"), null, { timeout: WAIT });
    const marks = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#chat-list .list-head")].map((h) => [
      [...h.querySelectorAll(".head-brand, .head-pc")].map((e) => e.textContent).join(" "),
      [...h.querySelectorAll(".head-marks .pc-mark")].map((m) => m.className.replace("pc-mark mark-", ""))])));
    // The page runs on Linux here, so this PC's mark is the Linux one.
    for (const [head, want] of [
      ["Ollama Remote", ["linux"]],
      ["GPT Mobile Phone", ["phone"]],
      ["DeepSeek Chats Phone", ["phone"]],
      ["Claude CLI DESK", ["linux"]],
      ["Cursor CLI DESK", ["linux"]],
      ["Recent", []],
    ]) assert.deepEqual(marks[head], want, head);
    const phone = page.locator('#chat-list .list-head:has(.head-brand:text-is("GPT Mobile")) .mark-phone');
    assert.equal(await phone.locator('img.on-screen[src="android.png"]').count(), 1);
    const tux = page.locator('#chat-list .list-head:has(.head-brand:text-is("Ollama Remote")) .mark-linux img[src="tux.png"]');
    assert.equal(await tux.count(), 1);
  });

  await t.test("a heading's › opens all twelve in the panel; its top closes it", async () => {
    await page.click('#chat-list .list-part:has(.head-brand:text-is("GPT Mobile")) .list-open');
    await page.waitForFunction(() => !document.getElementById("side-list").hidden
      && document.querySelectorAll("#side-list-body .chat-row").length === 12, null, { timeout: WAIT });
    assert.match(await page.textContent("#side-list-top"), /GPT Mobile Phone/);
    await page.click("#side-list-top");
    assert.equal(await page.isHidden("#side-list"), true);
  });

  await t.test("a pin shows in Pinned first and survives a reload", async () => {
    await rowMenu(page, "GPT Mobile", "GPT chat 3", "Pin");
    await page.waitForFunction(() => document.querySelector("#chat-list .list-part .head-brand")?.textContent === "Pinned", null, { timeout: WAIT });
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.querySelector("#chat-list .list-part .head-brand")?.textContent === "Pinned", null, { timeout: WAIT });
    const list = await drawnList(page);
    assert.deepEqual(list[0].rows, ["GPT chat 3"]);
    assert.equal(await page.locator("#chat-list .list-part").first().locator('.pin-mark[title="Pinned"]').count(), 1);
    await rowMenu(page, "Pinned", "GPT chat 3", "Unpin");
    await page.waitForFunction(() => document.querySelector("#chat-list .list-part .head-brand")?.textContent !== "Pinned", null, { timeout: WAIT });
  });

  await t.test("Remove from list gives Removed chats (1), and the arrow brings the chat back; Archive the same", async () => {
    await rowMenu(page, "GPT Mobile", "GPT chat 1", "Remove from list");
    await page.waitForFunction(() => [...document.querySelectorAll("#chat-list .head-brand")].some((e) => e.textContent === "Removed chats (1)"), null, { timeout: WAIT });
    const list = await drawnList(page);
    assert.ok(!list.filter((p) => p.head !== "Removed chats (1)").some((p) => p.rows.includes("GPT chat 1")));
    await page.click('#chat-list .put-away[data-key="g1"] button[title="Bring back"]');
    await page.waitForFunction(() => ![...document.querySelectorAll("#chat-list .head-brand")].some((e) => /Removed chats/.test(e.textContent)), null, { timeout: WAIT });
    // A chat archived from its own view leaves the list the same way.
    await page.evaluate(() => { window.Tovan.set("archived", JSON.stringify(["e:g2"])); });
    await reloadList(page);
    await page.waitForFunction(() => [...document.querySelectorAll("#chat-list .head-brand")].some((e) => e.textContent === "Archived (1)"), null, { timeout: WAIT });
    await page.click('#chat-list .put-away[data-key="g2"] button[title="Bring back"]');
    await page.waitForFunction(() => !document.querySelector("#chat-list .put-away"), null, { timeout: WAIT });
    assert.equal(await page.evaluate(() => window.Tovan.get("archived")), "[]");
  });

  await t.test("by keyboard: Down moves, Alt+Down moves a row for good, a newer chat goes above, Shift+F10 opens the menu", async () => {
    const first = page.locator('#chat-list .list-part:has(.head-brand:text-is("GPT Mobile")) .chat-open').first();
    await first.focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".row-title").textContent), "GPT chat 1");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Alt+ArrowDown");
    const gpt = async () => (await drawnList(page)).find((p) => p.head === "GPT Mobile Phone").rows;
    assert.deepEqual((await gpt()).slice(0, 2), ["GPT chat 1", "GPT chat 0"]);
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".row-title").textContent), "GPT chat 0");
    await putChat(program.api, { id: "gnew", title: "GPT chat new", model: "chatgpt/gpt-5", updatedAt: NOW - 3_600_000 });
    await reloadList(page);
    await page.waitForFunction(() => document.body.textContent.includes("GPT chat new"), null, { timeout: WAIT });
    assert.deepEqual((await gpt()).slice(0, 3), ["GPT chat new", "GPT chat 1", "GPT chat 0"]);
    await page.locator('#chat-list .list-part:has(.head-brand:text-is("GPT Mobile")) .chat-open').nth(1).focus();
    await page.keyboard.press("Shift+F10");
    await page.waitForSelector(".menu.floating button:text-is('Rename')");
    await page.keyboard.press("Escape");
  });

  await t.test("renaming an own chat reads a fresh copy, so a message the phone added meanwhile stays", async () => {
    await putChat(program.api, { id: "g4", title: "GPT chat 4", model: "chatgpt/gpt-5", updatedAt: NOW - 5 * 3_600_000 * 9,
      messages: [{ id: "u1", role: "user", text: "added by the phone", time: NOW, model: "" }] });
    await reloadList(page);
    await rowMenu(page, "GPT Mobile", "GPT chat 4", "Rename");
    await page.fill("#overlay input[type=text]", "Renamed four");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.body.textContent.includes("Renamed four"), null, { timeout: WAIT });
    const stored = await page.evaluate(() => window.Tovan.invoke("my_chat", { id: "g4" }));
    assert.equal(stored.customTitle, "Renamed four");
    assert.deepEqual(stored.messages.map((m) => m.text), ["added by the phone"]);
  });

  await t.test("a reload names the long lists it holds, and an unchanged list comes back as \"same\"", async () => {
    const before = await drawnList(page);
    const from = await page.evaluate(() => window.__calls.length);
    await reloadList(page);
    // The list's own last calls (another section may ask for the plain list meanwhile).
    const asked = await page.evaluate((from) => ["cli_chats", "my_chats"].map((name) => window.__calls.slice(from)
      .filter((c) => c.name === name && c.args && "seen" in c.args).pop()), from);
    assert.deepEqual(asked.map((c) => c && c.name), ["cli_chats", "my_chats"]);
    for (const call of asked) {
      assert.match(call.args.seen, /^[0-9a-f]{16}-\d+$/, call.name);
      const again = await page.evaluate((call) => window.Tovan.invoke(call.name, call.args), call);
      assert.deepEqual(again, { tag: call.args.seen, same: true }, call.name);
    }
    assert.deepEqual(await drawnList(page), before);
  });

  await t.test("a load overtaken by a newer one is dropped", async () => {
    const drawn = await page.evaluate(async () => {
      let draws = 0;
      const list = document.getElementById("chat-list");
      const seen = new MutationObserver(() => draws++);
      seen.observe(list, { childList: true });
      await Promise.all([window.Tovan.loadChatList(), window.Tovan.loadChatList(), window.Tovan.loadChatList()]);
      seen.disconnect();
      return draws;
    });
    assert.equal(drawn, 1);
  });

  await shoot(page, "chat-list-960x760.png");
  assert.deepEqual(problems, []);
});

test("the chat list at 420×500 and text steps 0 and 4: nothing scrolls sideways, no label is cut", async (t) => {
  const { page, program } = await openProgram(t, { viewport: { width: 420, height: 500 } });
  await putChat(program.api, { id: "w1", title: "A very long title ".repeat(8), model: "chatgpt/gpt-5", updatedAt: NOW - 60_000 });
  for (const step of ["0", "4"]) {
    await page.evaluate((s) => { window.Tovan.set("text_size", s); }, step);
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.querySelectorAll("#chat-list .chat-row").length >= 2, null, { timeout: WAIT });
    const m = await measure(page);
    assert.equal(m.sideways, 0, `step ${step}`);
    assert.deepEqual(m.pastMenu, [], `step ${step}`);
    const cut = await page.evaluate(() => [...document.querySelectorAll("#chat-list .head-brand, #chat-list .head-pc, #sync-first")]
      .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    assert.deepEqual(cut, [], `step ${step}`);
    await shoot(page, `chat-list-420x500-step${step}.png`);
  }
});

// The browser keeps only six connections to the program; the online checks of
// a computer that never answers must not take them all.
test("calls to a computer that never answers hold up no other call", async (t) => {
  const { page, problems } = await openWithFakes(t, browser, FAKE_ROUTES, {
    program: {
      files: { "overrides.json": JSON.stringify({ timings: { pc_call_limit: 10_000 } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: { access_code: CODE, pc_id: "pc-under-test", other_pcs: [{ id: "pc2", code: "c2", name: "Attic" }] },
    },
  });
  const seen = await page.evaluate(async (wait) => {
    const shell = window.TOVAN_SHELL;
    let waiting = 0;
    const asleep = [];
    for (let i = 0; i < 10; i++) {
      waiting++;
      asleep.push(shell.invoke("pc_call", { pc: "pc2", method: "GET", path: "/models", body: null })
        .then(() => "answered", (e) => String(e)).finally(() => { waiting--; }));
    }
    const other = await Promise.race([shell.invoke("other_pcs", {}),
      new Promise((resolve) => setTimeout(() => resolve(null), wait))]);
    const stillWaiting = waiting;
    return { names: other && other.pcs.map((p) => p.name), stillWaiting, asleep: await Promise.all(asleep) };
  }, WAIT);
  assert.deepEqual(seen.names, ["Attic"], "another command answers while the computer is silent");
  assert.equal(seen.stillWaiting, 10);
  // Each silent call still ends, with its own failure.
  for (const end of seen.asleep) assert.match(end, /^Attic didn't answer/);
  assert.deepEqual(problems, []);
});
