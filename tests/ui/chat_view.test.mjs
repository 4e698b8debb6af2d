// The chat view and the device sections in headless Chromium against the
// running program, with other computers and the account service played by
// the loopback fake (fake_computers_host): how a chat draws, the copy pile,
// Save as text, drafts, find, drops, Forward to a chat, My agents, pairing,
// two-step verification, devices, a lost connection and the layout.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, openWithFakes, shoot } from "./support.mjs";

const CODE = "abcde";
const PC_ID = "pc-under-test";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FAKE_ROUTES = [
  { path: "/p/pc1/v1/tovan/claude/chats", json: { chats: [{ id: "r1", title: "Remote plan", when: 1_700_000_000 }] } },
  { path: "/p/pc1/v1/models", json: { data: [{ id: "claude-cli/opus", name: "Opus there", enabled: true },
    { id: "claude-cli/haiku", name: "Haiku there", enabled: false },
    { id: "cursor/gpt-5-high", name: "GPT-5 High", enabled: true }, { id: "cursor/gpt-5-low", name: "GPT-5 Low", enabled: true },
    { id: "cursor/composer-1", name: "Composer 1", enabled: true }] } },
  { path: "/p/pc1/v1/tovan/cli/folders", json: { path: "/home/sam/work", parent: "/home/sam", chosen: "/home/sam/work/App",
    folders: [{ name: "App", path: "/home/sam/work/App" }, { name: "Notes", path: "/home/sam/work/Notes" }] } },
  { path: "/p/pc2/", prefix: true, stall: true },
  { path: "/p/pc3/", prefix: true, cut: true },
  { path: "/p/pc4/", prefix: true, not_json: true },
  { path: "/p/pc5/", prefix: true, bad_utf8: true },
  { path: "/p/pc6/", prefix: true, error: { status: 503, message: "That PC is asleep." } },
  { path: "/account/code", method: "POST", json: { newAccount: true } },
  { path: "/account/verify", method: "POST", error: { status: 400, message: "That code is wrong or too old." } },
];

// One program for the whole file, with two other computers (one stalls) and
// the fake as its relay and account service.
async function openProgram(t, { viewport } = {}) {
  const opened = await openWithFakes(t, browser, FAKE_ROUTES, {
    viewport,
    program: {
      // Links and paths open through xdg-open: a stand-in that only says so.
      bin: { "xdg-open": "#!/bin/sh\nexit 0\n" },
      // The stalling computer's calls give up soon: a reload waits until the
      // page's calls are answered.
      files: { "overrides.json": JSON.stringify({ timings: { other_pc_fetch_limit: 1500, pc_call_limit: 1500 } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: {
        access_code: CODE, pc_id: PC_ID,
        other_pcs: [{ id: "pc1", code: "c1", name: "Desk", kind: "Tovan CLI" }, { id: "pc2", code: "c2", name: "Attic" },
          { id: "pc3", code: "c3", name: "Cut" }, { id: "pc4", code: "c4", name: "Web page" },
          { id: "pc5", code: "c5", name: "Garbled" }, { id: "pc6", code: "c6", name: "Asleep" }],
      },
    },
  });
  await opened.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: opened.origin });
  return opened;
}

async function putChat(api, chat, device = {}) {
  const res = await fetch(`${api}/v1/tovan/chats`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${CODE}`, ...device },
    body: JSON.stringify({ createdAt: 1_700_000_000_000, updatedAt: 1_700_000_000_000, title: "", agents: [],
      imageData: {}, ...chat }),
  });
  assert.equal(res.status, 200, await res.text());
}

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.name));
const toastText = (page) => page.waitForFunction(() => {
  const t = document.getElementById("toast");
  return !t.hidden && t.textContent;
}, null, { timeout: WAIT }).then((h) => h.jsonValue());
async function clearToast(page) {
  await page.evaluate(() => { document.getElementById("toast").hidden = true; });
}
async function openSection(page, name) {
  if (!(await page.isVisible(`.nav-row[data-page="${name}"]`))) {
    await page.click('#side-tabs .tab[data-tab="workspace"]');
    if (!(await page.isVisible(`.nav-row[data-page="${name}"]`))) await page.click("#nav-more");
  }
  await page.click(`.nav-row[data-page="${name}"]`);
}

// A picture made in the page, as Base64 of its type.
function pictureB64(page, type, colour) {
  return page.evaluate(([type, colour]) => {
    const c = document.createElement("canvas");
    c.width = 160;
    c.height = 100;
    const g = c.getContext("2d");
    g.fillStyle = colour;
    g.fillRect(0, 0, 160, 100);
    g.fillStyle = "#fff";
    g.fillRect(20, 20, 60, 40);
    return c.toDataURL(type).split(",")[1];
  }, [type, colour]);
}

const RICH = [
  "Here is the plan, see https://example.com/guide. and the file C:\\Work\\plan.txt.",
  "",
  "```sh",
  "echo '<b>not markup</b>'",
  "```",
  "",
  "| Step | Who |",
  "|---|---|",
  "| Build | **Opus** |",
  "",
  "- first `code`",
  "- second",
  "<img src=x onerror=\"window.__pwned=1\">",
  "[choices: Yes | No | Yes]",
].join("\n");

test("the chat view, Forward to a chat and My agents against the running program", async (t) => {
  const { page, problems, program, fakes } = await openProgram(t);
  const jpeg = await pictureB64(page, "image/jpeg", "#2E6B3E");
  await putChat(program.api, {
    id: "chat-a", title: "Plans",
    messages: [
      { id: "u1", role: "user", text: "What is the plan?", time: 1_700_000_000_000, model: "" },
      { id: "a1", role: "assistant", text: RICH, time: 1_700_000_001_000, model: "claude-cli/opus", images: ["a1_0.img"] },
    ],
    imageData: { "a1_0.img": jpeg },
  });
  await putChat(program.api, {
    id: "chat-b", title: "Fruit",
    messages: [
      { id: "u2", role: "user", text: "apple or pear", time: 1_700_000_002_000, model: "" },
      { id: "a2", role: "assistant", text: "An apple. Another apple.", time: 1_700_000_003_000, model: "ollama/llama3:latest" },
    ],
  });
  const open = (id, title) => page.evaluate(([id, title]) => window.Tovan.openMyChat(id, title), [id, title]);

  await t.test("a chat with a code block, table, link, picture and choices draws as words, never markup", async () => {
    await open("chat-a", "Plans");
    await page.waitForSelector("#messages .msg.theirs .code-block");
    const drawn = await page.evaluate((words) => {
      const agent = document.querySelector("#messages .msg.theirs");
      return {
        // A chat's list is built as markup in one go: the same elements as one message's words drawn alone.
        sameAsAlone: agent.querySelector(".rich").outerHTML === window.Tovan.rich(words, "ma1").outerHTML,
        title: document.getElementById("chat-title").textContent,
        name: agent.querySelector(".msg-name").textContent,
        code: agent.querySelector(".code-block pre").textContent,
        table: [...agent.querySelectorAll("table tr")].map((r) => [...r.cells].map((c) => c.textContent)),
        bold: agent.querySelector("td strong")?.textContent,
        links: [...agent.querySelectorAll("a.link")].map((a) => [a.textContent, a.classList.contains("path-link")]),
        items: [...agent.querySelectorAll("li")].map((l) => l.textContent),
        pictures: agent.querySelectorAll("img.msg-pic").length,
        choices: [...document.querySelectorAll("#chat-choices .choice")].map((b) => b.textContent),
        choicesLine: agent.textContent.includes("[choices"),
        injected: !!document.querySelector('#messages img[src="x"]') || window.__pwned === 1,
        tagShown: agent.textContent.includes("<img src=x"),
        untranslated: agent.querySelector(".rich").hasAttribute("data-no-translate"),
        agents: [...document.querySelectorAll("#agent-bar .chip-name")].map((c) => c.textContent),
      };
    }, RICH);
    assert.deepEqual(drawn, {
      sameAsAlone: true, title: "Plans", name: "Claude Opus 5.5", code: "echo '<b>not markup</b>'",
      table: [["Step", "Who"], ["Build", "Opus"]], bold: "Opus",
      links: [["https://example.com/guide", false], ["C:\\Work\\plan.txt", true]],
      items: ["first code", "second"], pictures: 1, choices: ["Yes", "No"], choicesLine: false,
      injected: false, tagShown: true, untranslated: true, agents: ["Claude Opus 5.5"],
    });
    await shoot(page, "chat-960x760-dark.png");

    // A link opens in the browser and a path in its folder, through the program.
    await page.click('#messages a.link:has-text("https://example.com/guide")');
    await page.click("#messages a.path-link");
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "show_path"), null, { timeout: WAIT });
    const opened = await page.evaluate(() => window.__calls.filter((c) => c.name === "open_link" || c.name === "show_path")
      .map(({ name, args }) => ({ name, args })));
    assert.deepEqual(opened, [{ name: "open_link", args: { url: "https://example.com/guide" } },
      { name: "show_path", args: { path: "C:\\Work\\plan.txt" } }]);

    // A click on a message shows its time and a second click hides it.
    const time = "#messages .msg.mine .msg-time";
    await page.click("#messages .msg.mine .bubble");
    await page.waitForSelector(time, { state: "visible" });
    assert.equal(await page.textContent(time), await page.evaluate(() => new Date(1_700_000_000_000).toLocaleString()));
    await page.click("#messages .msg.mine .bubble");
    await page.waitForSelector(time, { state: "hidden" });
  });

  await t.test("Copy joins the pile, the chip counts it, Save as text toasts its path", async () => {
    await page.click("#messages .code-copy");
    await page.waitForFunction(() => document.querySelector("#messages .code-copy").textContent === "Copied", null,
      { timeout: WAIT });
    await page.click('#messages .msg.theirs .act:has-text("Copy")');
    await page.waitForSelector("#copy-chip:not([hidden])");
    assert.equal(await page.textContent("#copy-chip .copy-count"), "2 copied");
    await page.click("#copy-clear");
    await page.waitForSelector("#copy-chip", { state: "hidden" });
    await clearToast(page);
    await page.click("#chat-save");
    assert.match(await toastText(page), /^Saved to \/.+/);
  });

  await t.test("a picture opens in the viewer, Escape closes it and the focus comes back", async () => {
    await page.focus("#messages img.msg-pic");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#overlay .viewer");
    const bar = await page.$$eval("#overlay .viewer-bar button", (b) => b.map((x) => x.textContent));
    assert.deepEqual(bar, ["Copy", "Share", "Forward to a chat…", "Download", "Delete", "✕"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#overlay", { state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("msg-pic")), true);
  });

  await t.test("a draft comes back with its chat and its key goes once the box is empty", async () => {
    await page.fill("#box", "half a thought");
    await open("chat-b", "Fruit");
    assert.equal(await page.inputValue("#box"), "");
    await open("chat-a", "Plans");
    assert.equal(await page.inputValue("#box"), "half a thought");
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("draft:e:chat-a")), "half a thought");
    await page.fill("#box", "");
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("draft:e:chat-a")), null);
  });

  await t.test("Ctrl+F counts the hits in the messages' words and Enter moves on", async () => {
    await open("chat-b", "Fruit");
    await page.waitForSelector("#messages .msg.theirs");
    await page.click("#chat-title");
    await page.keyboard.press("Control+f");
    await page.waitForSelector("#find-bar:not([hidden])");
    await page.keyboard.type("APPLE");
    assert.equal(await page.textContent("#find-count"), "1 / 3");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent("#find-count"), "2 / 3");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.press("Shift+Enter");
    assert.equal(await page.textContent("#find-count"), "3 / 3");
    assert.equal(await page.locator("#messages mark.hit.current").count(), 1);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#messages mark.hit").count(), 0);
  });

  await t.test("of five dropped pictures four wait, a text file is left out, a drop over a limit toasts", async () => {
    await clearToast(page);
    const drop = (files) => page.evaluate(async (files) => {
      const transfer = new DataTransfer();
      for (const f of files) {
        if (f.big) transfer.items.add(new File([new Uint8Array(f.big)], f.name, { type: "image/png" }));
        else if (f.text) transfer.items.add(new File([f.text], f.name, { type: "text/plain" }));
        else {
          const c = document.createElement("canvas");
          c.width = 40; c.height = 30;
          c.getContext("2d").fillRect(0, 0, 20, 20);
          const blob = await new Promise((r) => c.toBlob(r, "image/png"));
          transfer.items.add(new File([blob], f.name, { type: "image/png" }));
        }
      }
      document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, files);
    await drop([{ name: "notes.txt", text: "words" }, ...[1, 2, 3, 4, 5].map((n) => ({ name: `p${n}.png` }))]);
    await page.waitForFunction(() => document.querySelectorAll("#box-waiting .waiting-pic").length === 4, null, { timeout: WAIT });
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#box-waiting .waiting-pic").count(), 4);
    await page.click("#box-waiting .waiting-pic .chip-x");
    assert.equal(await page.locator("#box-waiting .waiting-pic").count(), 3);
    await drop([{ name: "huge.png", big: 64 * 1024 * 1024 + 1 }]);
    assert.equal(await toastText(page), "huge.png: A dropped file can be at most 64 MiB.");
  });

  await t.test("Forward to a chat lists own chats and another computer's while one stalls, and lands in the box", async () => {
    await open("chat-a", "Plans");
    await page.waitForSelector("#messages .msg.theirs");
    await page.click('#messages .msg.theirs .act:has-text("Forward to a chat")');
    await page.waitForSelector("#overlay .chooser");
    await page.waitForFunction(() => [...document.querySelectorAll("#overlay .chooser-row")].some((r) => r.textContent === "Remote plan"),
      null, { timeout: WAIT });
    const listed = await page.evaluate(() => ({
      groups: [...document.querySelectorAll("#overlay .chooser-group")].map((g) => g.textContent),
      rows: [...document.querySelectorAll("#overlay .chooser-row")].map((r) => r.textContent),
      loading: document.querySelector("#overlay .chooser-list").textContent.includes("Looking at your computers…"),
    }));
    assert.deepEqual(listed.groups.filter((g) => g !== "Recent").sort(), ["Claude CLI on DESK", "My other chats"]);
    assert.ok(listed.rows.includes("Plans") && listed.rows.includes("Fruit"));
    assert.equal(listed.loading, true, "the stalling computer is still being asked");
    await page.fill("#overlay input", "fru");
    assert.deepEqual(await page.$$eval("#overlay .chooser-row", (r) => r.map((x) => x.textContent)), ["Fruit"]);
    await page.click("#overlay .chooser-row");
    await page.waitForFunction(() => document.getElementById("chat-title").textContent === "Fruit");
    // The title shows at once; the words go in once the chat has been read.
    await page.waitForFunction(() => document.getElementById("box").value.startsWith("Here is the plan"), null, { timeout: WAIT });
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("draft:e:chat-b")?.startsWith("Here is the plan")), true);
    await page.fill("#box", "");
  });

  await t.test("My agents keeps a computer's models under pcmodels:, and the reply mode is stored", async () => {
    await page.click("#agent-bar .chip.add");
    await page.waitForSelector("#overlay .agents-panel");
    await page.click('#overlay .group-head:has-text("DESK ›")');
    await page.waitForFunction(() => window.TOVAN_STORAGE.getItem("pcmodels:pc1") !== null, null, { timeout: WAIT });
    assert.deepEqual(JSON.parse(await page.evaluate(() => window.TOVAN_STORAGE.getItem("pcmodels:pc1"))),
      [{ id: "claude-cli/opus", name: "Opus there" }, { id: "cursor/gpt-5-high", name: "GPT-5 High" },
        { id: "cursor/gpt-5-low", name: "GPT-5 Low" }, { id: "cursor/composer-1", name: "Composer 1" }]);
    assert.ok(fakes.log().some((r) => r.path === "/p/pc1/v1/models" && r.authorization === "Bearer c1"));
    await page.click('#overlay .group-head:has-text("Claude CLI · DESK")');
    await page.click('#overlay .agent-row:has-text("Opus there") input');
    // The chat's Ollama agent is not offered here (no Ollama on this PC), so it is not one of its agents.
    assert.deepEqual(await page.$$eval("#agent-bar .chip-name", (c) => c.map((x) => x.textContent)), ["Opus there"]);
    await page.click('#overlay button:has-text("+ Another Opus there")');
    assert.deepEqual(await page.$$eval("#agent-bar .chip-name", (c) => c.map((x) => x.textContent)),
      ["Opus there", "Opus there 2"]);
    // Cursor's models: one family for High and Low, its speeds beside it.
    await page.click('#overlay .group-head:has-text("Cursor CLI · DESK")');
    await page.waitForSelector("#overlay .cursor-block");
    assert.deepEqual(await page.$$eval("#overlay .cursor-col .group-head", (h) => h.map((x) => x.textContent)),
      ["▸ Cursor (1)", "▸ GPT (1)"]);
    await page.click('#overlay .cursor-col .group-head:has-text("GPT (1)")');
    await page.click('#overlay .cursor-col .link-btn:has-text("GPT-5")');
    assert.deepEqual(await page.$$eval("#overlay .cursor-col:last-child .agent-row", (r) => r.map((x) => x.textContent)),
      ["High", "Low"]);
    await page.check('#overlay .cursor-col input[aria-label="GPT-5"]');
    await page.check('#overlay .cursor-col:last-child .agent-row:has-text("Low") input');
    assert.deepEqual(await page.$$eval("#agent-bar .chip-name", (c) => c.map((x) => x.textContent)),
      ["Opus there", "Opus there 2", "GPT-5 High", "GPT-5 Low"]);
    await page.uncheck('#overlay .cursor-col input[aria-label="GPT-5"]');
    assert.deepEqual(await page.$$eval("#agent-bar .chip-name", (c) => c.map((x) => x.textContent)),
      ["Opus there", "Opus there 2"]);
    await page.fill('#overlay input[placeholder="Search Cursor models"]', "compo");
    assert.deepEqual(await page.$$eval("#overlay .cursor-col .link-btn", (b) => b.map((x) => x.textContent)), ["Composer 1"]);
    await page.click('#overlay button:has-text("Together")');
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("reply_together")), "1");
    await page.selectOption("#mode-mode", "boss");
    assert.equal(JSON.parse(await page.evaluate(() => window.TOVAN_STORAGE.getItem("chatmode:chat-b"))).mode, "boss");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#overlay", { state: "hidden" });
  });

  await t.test("the folder walker on another computer goes up and keeps the folder picked", async () => {
    const picked = page.evaluate(() => window.Tovan.pickChatFolder("pc:r1", "pc1"));
    await page.waitForSelector('#overlay .chooser-row:has-text("← Up")');
    assert.equal(await page.textContent("#overlay .panel-title"), "Folder for Claude CLI");
    assert.equal(await page.textContent("#overlay .walk-where"), "/home/sam/work");
    assert.deepEqual(await page.$$eval("#overlay .chooser-row", (r) => r.map((x) => [x.textContent, x.classList.contains("on")])),
      [["← Up", false], ["App", true], ["Notes", false]]);
    await page.click('#overlay .chooser-row:has-text("← Up")');
    await page.waitForFunction(() => !document.querySelector("#overlay .empty"), null, { timeout: WAIT });
    assert.ok(fakes.log().some((r) => r.target === "/p/pc1/v1/tovan/cli/folders?path=%2Fhome%2Fsam"));
    await page.click('#overlay button:has-text("Use this folder")');
    assert.equal(await picked, "/home/sam/work");
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("folder:pc:r1")), "/home/sam/work");
  });

  await t.test("a dialog by keyboard alone: Tab stays inside, Escape gives the focus back", async () => {
    await page.focus('#messages .msg.theirs .act:has-text("Forward to a chat")');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#overlay .chooser");
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), "Search chats");
    for (let n = 0; n < 12; n++) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.getElementById("overlay").contains(document.activeElement)), true);
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector("#overlay", { state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Forward to a chat");
  });

  await t.test("the chat menu renames, brings another chat in and archives", async () => {
    await open("chat-a", "Plans");
    await page.waitForSelector("#messages .msg.theirs");
    await page.click("#chat-more");
    await page.click('#chat-menu button:has-text("Rename")');
    await page.waitForSelector("#overlay .panel");
    assert.equal(await page.inputValue("#overlay input"), "Plans");
    await page.fill("#overlay input", "Plans for May");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("chat-title").textContent === "Plans for May", null,
      { timeout: WAIT });
    const stored = await (await fetch(`${program.api}/v1/tovan/chats/one?id=chat-a`,
      { headers: { Authorization: `Bearer ${CODE}` } })).json();
    assert.equal((stored.chat || stored).customTitle, "Plans for May");

    await page.click("#chat-more");
    await page.click('#chat-menu button:has-text("Bring in another chat")');
    await page.waitForSelector('#overlay .chooser-row:has-text("Fruit")');
    await page.click('#overlay .chooser-row:has-text("Fruit")');
    await page.waitForFunction(() => document.querySelectorAll("#messages .msg.mine").length === 2, null, { timeout: WAIT });
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("#messages .msg.mine .bubble")].pop().textContent),
      "📎 Brought in from “Fruit” — read this before answering:Me: apple or pearllama3: An apple. Another apple.");

    page.once("dialog", (d) => d.accept());
    await page.click("#chat-more");
    await page.click('#chat-menu button:has-text("Archive")');
    assert.deepEqual(JSON.parse(await page.evaluate(() => window.TOVAN_STORAGE.getItem("archived"))), ["e:chat-a"]);
    await page.click("#chat-more");
    assert.equal(await page.isVisible('#chat-menu button:has-text("Bring back")'), true);
    await page.click('#chat-menu button:has-text("Bring back")');
    assert.deepEqual(JSON.parse(await page.evaluate(() => window.TOVAN_STORAGE.getItem("archived"))), []);
  });

  await t.test("the viewer's Delete takes the picture from a fresh copy, so another device's new message stays", async () => {
    await open("chat-a", "Plans for May");
    await page.waitForSelector("#messages img.msg-pic");
    await page.click("#messages img.msg-pic");
    await page.waitForSelector("#overlay .viewer");
    // Meanwhile the phone adds a message.
    const now = await (await fetch(`${program.api}/v1/tovan/chats/one?id=chat-a`, { headers: { Authorization: `Bearer ${CODE}` } })).json();
    const phoneCopy = now.chat || now;
    phoneCopy.messages.push({ id: "p1", role: "user", text: "From the phone", time: Date.now(), model: "" });
    phoneCopy.updatedAt = Date.now();
    await putChat(program.api, phoneCopy);
    page.once("dialog", (d) => d.accept());
    await page.click('#overlay .viewer-bar button:has-text("Delete")');
    await page.waitForFunction(() => !document.querySelector("#messages img.msg-pic"), null, { timeout: WAIT });
    const after = await (await fetch(`${program.api}/v1/tovan/chats/one?id=chat-a`, { headers: { Authorization: `Bearer ${CODE}` } })).json();
    const saved = after.chat || after;
    assert.ok(saved.messages.some((m) => m.text === "From the phone"));
    assert.deepEqual(saved.imageData || {}, {});
    assert.deepEqual(saved.messages.find((m) => m.id === "a1").images || [], []);
  });

  await t.test("the user's message menu opens with a right-click or Shift+F10, and Branch from here makes a new chat", async () => {
    await open("chat-b", "Fruit");
    const bubble = "#messages .msg.mine .bubble";
    await page.waitForSelector(bubble);
    const ways = [
      ["a right-click", () => page.click(bubble, { button: "right" })],
      ["Shift+F10", async () => { await page.focus(bubble); await page.keyboard.press("Shift+F10"); }],
    ];
    for (const [way, openMenu] of ways) {
      await openMenu();
      await page.waitForSelector("#overlay .menu");
      assert.deepEqual(await page.$$eval("#overlay .menu button", (b) => b.map((x) => x.textContent)),
        ["Copy", "Play", "Forward to a chat", "Branch from here"], way);
      if (way === "Shift+F10") break;
      await page.keyboard.press("Escape");
      await page.waitForSelector("#overlay", { state: "hidden" });
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Copy");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === "my_chat_put").length > 0
      && document.querySelectorAll("#messages .msg").length === 1, null, { timeout: WAIT });
    const put = await page.evaluate(() => window.__calls.filter((c) => c.name === "my_chat_put").pop().args.chat);
    assert.match(put.id, /^[0-9a-f-]{36}$/);
    assert.deepEqual(put.messages.map((m) => m.text), ["apple or pear"]);
  });

  assert.deepEqual(problems, []);
});

test("pairing, two-step verification and devices", async (t) => {
  const { page, problems, program, fakes } = await openProgram(t);

  await t.test("a 5-character code shows 8 dots, and the square and code follow a new code without a reload", async () => {
    await openSection(page, "phone");
    await page.waitForSelector("#pair-qr img");
    assert.equal(await page.textContent("#pair-code"), `${PC_ID}.••••••••`);
    await page.click("#pair-show");
    assert.equal(await page.textContent("#pair-code"), `${PC_ID}.${CODE}`);
    assert.equal(await page.textContent("#pair-show"), "Hide");
    const square = await page.getAttribute("#pair-qr img", "src");
    page.once("dialog", (d) => d.accept());
    await page.click("#pair-new");
    await page.waitForFunction((old) => !document.getElementById("pair-code").textContent.endsWith(old), CODE, { timeout: WAIT });
    await page.waitForFunction((old) => document.querySelector("#pair-qr img")?.src !== old, square, { timeout: WAIT });
    const code = await page.evaluate(() => window.Tovan.state().access_code);
    assert.equal(await page.textContent("#pair-code"), `${PC_ID}.${code}`);
    await shoot(page, "pair-960x760-dark.png");
  });

  await t.test("a new account asks for a name and a wrong code shows its message", async () => {
    await page.fill("#acct-address", "me@example.com");
    await page.click("#acct-go");
    await page.waitForSelector("#acct-name-row:not([hidden])");
    assert.equal(await page.textContent("#acct-status"), "Code sent to me@example.com");
    assert.equal(await page.textContent("#acct-go"), "Sign in");
    assert.equal(await page.evaluate(() => document.activeElement.id), "acct-code");
    await page.keyboard.type("123456");
    await page.fill("#acct-name", "Sam");
    await page.click("#acct-go");
    await page.waitForFunction(() => document.getElementById("acct-status").textContent === "That code is wrong or too old.",
      null, { timeout: WAIT });
    const verify = fakes.log().find((r) => r.path === "/account/verify");
    assert.deepEqual(JSON.parse(verify.body), { code: "123456", email: "me@example.com", username: "Sam" });
    await page.click("#acct-other");
    assert.equal(await page.isVisible("#acct-code-row"), false);
  });

  await t.test("two-step: Cancel sends no command, a code from oathtool turns it on, declining the turn-off keeps it", async () => {
    await openSection(page, "security");
    await page.check("#twofa-switch");
    await page.waitForSelector("#twofa-setup:not([hidden])");
    await page.click("#twofa-cancel");
    assert.equal(await page.isChecked("#twofa-switch"), false);
    assert.deepEqual((await calls(page)).filter((c) => c.startsWith("twofa_")), ["twofa_setup"]);

    await page.check("#twofa-switch");
    await page.waitForFunction(() => document.getElementById("twofa-secret").textContent.length > 0);
    const secret = await page.textContent("#twofa-secret");
    const code = execFileSync("oathtool", ["--totp", "-b", secret], { encoding: "utf8" }).trim();
    await page.keyboard.type(code);
    await page.keyboard.press("Enter");
    assert.equal(await toastText(page), "Two-step verification is on");
    await page.waitForSelector("#twofa-on-line:not([hidden])");
    assert.equal(await page.evaluate(() => window.Tovan.state().require_2fa), true);
    await shoot(page, "security-960x760-dark.png");

    page.once("dialog", (d) => d.dismiss());
    await page.uncheck("#twofa-switch").catch(() => {});
    assert.equal(await page.isChecked("#twofa-switch"), true);
    assert.ok(!(await calls(page)).includes("twofa_disable"));
    page.once("dialog", (d) => d.accept());
    await page.uncheck("#twofa-switch");
    await page.waitForFunction(() => window.Tovan.state().require_2fa === false, null, { timeout: WAIT });
  });

  await t.test("a device that called with x-tovan-device is listed, and Unlink removes it", async () => {
    const res = await fetch(`${program.api}/v1/tovan/chats`, {
      headers: { Authorization: `Bearer ${await page.evaluate(() => window.Tovan.state().access_code)}`,
        "x-tovan-device": "phone-1", "x-tovan-device-name": "Test phone" },
    });
    assert.equal(res.status, 200);
    await openSection(page, "devices");
    await page.waitForSelector('#devices-list .list-row:has-text("Test phone")');
    assert.match(await page.textContent("#devices-list .list-row"), /Last used just now/);
    await shoot(page, "devices-960x760-dark.png");
    await page.click('#devices-list .list-row:has-text("Test phone") button');
    await page.waitForSelector("#devices-list .empty");
    assert.equal(await page.textContent("#devices-list .empty"),
      "Nothing is linked to this PC yet. Your phone appears here once it scans the square.");
  });

  await t.test("at 420×500 and text steps 0 and 4 nothing scrolls sideways and no label is cut", async () => {
    // Long words, a wide code line and a wide table, which must not widen the window.
    await putChat(program.api, {
      id: "wide", title: "A chat with a rather long title that has to wrap somewhere",
      messages: [{ id: "w1", role: "user", text: "x".repeat(300), time: 1_700_000_000_000, model: "" },
        { id: "w2", role: "assistant", model: "claude-cli/opus", time: 1_700_000_001_000,
          text: `${"y".repeat(200)}\n\n\`\`\`\n${"z ".repeat(200)}\n\`\`\`\n\n| ${Array.from({ length: 12 }, (_, i) => `column ${i}`).join(" | ")} |\n|---|---|\n| 1 | 2 |\n[choices: A long choice that wraps | Another choice]` }],
    }, { Authorization: `Bearer ${await page.evaluate(() => window.Tovan.state().access_code)}` });
    for (const step of ["0", "4"]) {
      await page.evaluate((s) => { window.TOVAN_STORAGE.setItem("text_size", s); }, step);
      await page.reload({ waitUntil: "load" });
      await page.setViewportSize({ width: 420, height: 500 });
      await page.waitForFunction(() => window.Tovan && window.Tovan.state() !== null, null, { timeout: WAIT });
      for (const section of ["connected", "chat", "codex", "search", "phone", "answers", "devices", "peers", "pictures",
        "models", "security", "activity", "options", "howto"]) {
        await page.evaluate((name) => window.Tovan.showPage(name), section);
        if (section === "chat") {
          await page.evaluate(() => window.Tovan.openMyChat("wide", ""));
          await page.waitForSelector("#messages .code-block");
        }
        if (section === "phone" && !(await page.getAttribute("#card-other", "open"))) await page.click("#card-other summary");
        const m = await measure(page);
        const cut = await page.evaluate(() => [...document.querySelectorAll("section.page:not([hidden]) button, section.page:not([hidden]) label, section.page:not([hidden]) summary")]
          .filter((e) => e.getClientRects().length && (e.scrollWidth > e.clientWidth + 1)).map((e) => e.textContent));
        assert.deepEqual([m.sideways, m.mainSideways, cut], [0, 0, []], `${section} at step ${step}`);
        if (step === "4" && ["phone", "security", "devices", "chat"].includes(section)) await shoot(page, `${section}-420x500-step4.png`);
      }
    }
    await page.evaluate(() => { window.TOVAN_STORAGE.setItem("text_size", "2"); window.TOVAN_STORAGE.setItem("appearance", "light"); });
    await page.reload({ waitUntil: "load" });
    await page.setViewportSize({ width: 960, height: 760 });
    await page.waitForFunction(() => window.Tovan && window.Tovan.state() !== null, null, { timeout: WAIT });
    await openSection(page, "phone");
    await shoot(page, "pair-960x760-light.png");
    await page.evaluate(() => window.Tovan.openMyChat("wide", ""));
    await page.waitForSelector("#messages .code-block");
    await shoot(page, "chat-960x760-light.png");
  });

  await t.test("a program stopped under an open page says Not connected, and calls say the connection went", async () => {
    program.child.kill("SIGTERM");
    await new Promise((r) => program.child.once("exit", r));
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Not connected", null, { timeout: WAIT });
    assert.equal(await page.textContent("#svc-state"), "Not connected to Tovan Desktop");
    await clearToast(page);
    const said = await page.evaluate(() => window.Tovan.run("my_devices", {}).then(() => "", (e) => String(e)));
    assert.equal(said, "The window lost its connection to Tovan Desktop.");
  });

  // The event stream and the calls cut by the stop are what this test is about.
  assert.deepEqual(problems.filter((p) => !/^failed: \/__shell\/(events|invoke|reply)|ERR_CONNECTION_REFUSED/.test(p)), []);
});

test("a tab opened on the bare address says the address was already used", async (t) => {
  const { page, origin } = await openProgram(t);
  const tab = await page.context().newPage();
  await tab.goto(`${origin}/`, { waitUntil: "load" });
  await tab.waitForFunction(() => document.getElementById("status-text").textContent === "Not connected", null, { timeout: WAIT });
  assert.equal(await tab.textContent("#conn-notice"),
    "This window's address was already used. Start Tovan Desktop again to get a new one.");
});

test("dictation puts the words of each phrase in the box (fake microphone, fake whisper)", async (t) => {
  assert.ok(process.env.TOVAN_FAKE_WHISPER, "TOVAN_FAKE_WHISPER names the stand-in whisper-cli");
  // The microphone hears a second of tone, then two of silence, over and
  // over: each tone is a phrase that ends 700 ms after it stops.
  const sound = path.join(process.env.TMPDIR || "/tmp", `tovan-phrase-${process.pid}.wav`);
  execFileSync("ffmpeg", ["-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
    "-af", "apad=pad_dur=2", "-ar", "48000", "-ac", "1", sound]);
  t.after(() => rmSync(sound, { force: true }));
  const speaking = await launchBrowser([`--use-file-for-fake-audio-capture=${sound}`]);
  t.after(() => speaking.close());
  const { page, problems } = await openWindow(t, speaking, {
    program: {
      bin: { "whisper-cli": { copy: process.env.TOVAN_FAKE_WHISPER } },
      // The model is there already, so nothing is downloaded.
      files: { "home/Tovan/transcribe/ggml-small.bin": "model", "whisper.json": JSON.stringify({ transcript: "[00:00:00.000 --> 00:00:01.000]  Hello from the microphone.\n" }) },
      envFromDir: { FAKE_WHISPER_SCRIPT: "whisper.json" },
    },
  });
  await page.evaluate(() => window.Tovan.showPage("chat"));
  await page.click("#mic-btn");
  await page.waitForSelector("#mic-btn.on");
  await page.waitForFunction(() => document.getElementById("box").value.includes("Hello from the microphone."), null,
    { timeout: WAIT });
  await page.click("#mic-btn");
  await page.waitForSelector("#mic-btn:not(.on)");
  assert.match(await page.inputValue("#box"), /^Hello from the microphone\.( Hello from the microphone\.)*$/);
  assert.deepEqual(problems, []);
});

test("the + menu's Photos and Files go through the pickers (fake zenity); a chat's words are never translated", async (t) => {
  const words = { fr: { "Fruit": "FRUIT-FR", "apple or pear": "POMME", "Copy": "Copier", "Reply": "Répondre", "Files": "Fichiers" } };
  const { page, problems, program } = await openWindow(t, browser, {
    words,
    program: {
      display: true,
      settings: { access_code: CODE },
      // The picker prints whatever the test put in zenity.txt.
      bin: { zenity: "#!/bin/sh\ncat \"$ZENITY_OUT\"\n" },
      envFromDir: { ZENITY_OUT: "zenity.txt" },
      files: { "notes.md": "# Notes\nhello\n", "blob.bin": "\u0000\u0001\u00ff", "zenity.txt": "" },
    },
  });
  const dir = program.dir;
  writeFileSync(path.join(dir, "big.txt"), Buffer.alloc(8 * 1024 * 1024 + 1, 0x61));
  writeFileSync(path.join(dir, "blob.bin"), Buffer.from([0, 1, 0xff, 0xfe, 0x80]));
  writeFileSync(path.join(dir, "dot.png"), Buffer.from(await pictureB64(page, "image/png", "#1E4E8C"), "base64"));
  await putChat(program.api, {
    id: "chat-f", title: "Fruit",
    messages: [{ id: "u1", role: "user", text: "apple or pear", time: 1_700_000_000_000, model: "" },
      { id: "a1", role: "assistant", text: "Pear.", time: 1_700_000_001_000, model: "x/y" }],
  });
  await page.evaluate(() => { window.TOVAN_STORAGE.setItem("tovan_language", "fr"); });
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => window.Tovan && window.Tovan.state() !== null, null, { timeout: WAIT });
  await page.evaluate(() => window.Tovan.openMyChat("chat-f", "Fruit"));
  await page.waitForSelector("#messages .msg.theirs");
  await page.waitForFunction(() => document.querySelector("#messages .act")?.textContent === "Copier", null, { timeout: WAIT });
  assert.deepEqual(await page.evaluate(() => ({
    title: document.getElementById("chat-title").textContent,
    mine: document.querySelector("#messages .msg.mine .bubble").textContent,
    acts: [...document.querySelectorAll("#messages .act")].slice(0, 2).map((b) => b.textContent),
  })), { title: "Fruit", mine: "apple or pear", acts: ["Copier", "Répondre"] });

  const pick = async (lines, act) => {
    writeFileSync(path.join(dir, "zenity.txt"), lines.map((l) => path.join(dir, l)).join("\n") + "\n");
    await page.click("#plus-btn");
    await page.click(`#plus-menu button[data-act="${act}"]`);
  };
  await pick(["notes.md", "big.txt"], "files");
  await page.waitForSelector('#box-waiting .chip:has-text("notes.md")');
  // The page's own messages are translated; the chat's words above are not.
  assert.equal(await toastText(page), "Ce fichier est trop gros pour cette discussion (8 Mo au plus).");
  await clearToast(page);
  await pick(["blob.bin"], "files");
  assert.equal(await toastText(page), "Seuls les fichiers texte (.md, .txt ou code) peuvent aller dans cette discussion pour l'instant.");
  await pick(["dot.png"], "photos");
  await page.waitForSelector("#box-waiting .waiting-pic img");
  assert.match(await page.getAttribute("#box-waiting .waiting-pic img", "src"), /^data:image\/png;base64,/);
  assert.deepEqual(problems, []);
});

test("an open chat shows another device's new message at its next look, 8 s on (page clock)", async (t) => {
  const { page, problems, program } = await openWindow(t, browser, { clock: true, program: { settings: { access_code: CODE } } });
  const chat = { id: "chat-p", title: "Shared", messages: [{ id: "u1", role: "user", text: "first", time: 1_700_000_000_000, model: "" }] };
  await putChat(program.api, chat);
  await page.evaluate(() => window.Tovan.openMyChat("chat-p", "Shared"));
  await page.waitForSelector("#messages .msg.mine");
  chat.messages.push({ id: "u2", role: "user", text: "from the phone", time: 1_700_000_005_000, model: "" });
  chat.updatedAt = 1_700_000_005_000;
  await putChat(program.api, chat);
  await page.clock.runFor(6500);
  await page.waitForTimeout(200);
  assert.equal(await page.locator("#messages .msg.mine").count(), 1, "not before the next look");
  await page.clock.runFor(2000);
  await page.waitForFunction(() => document.querySelectorAll("#messages .msg.mine").length === 2, null, { timeout: WAIT });
  assert.deepEqual(problems, []);
});
