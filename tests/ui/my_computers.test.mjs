// My computers and the system bar in headless Chromium against the running
// program: other computers played by the loopback fake, and two real copies
// of the program on a local network of two network namespaces.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { IP, PC_NAME, WAIT, launchBrowser, measure, openWindow, openWithFakes, ready, shoot } from "./support.mjs";

const MiB = 1048576;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
// Every text the section's status line shows from now on, in order.
function watchStatus(page) {
  return page.evaluate(() => {
    window.__said = [];
    const line = document.getElementById("peers-status");
    new MutationObserver(() => window.__said.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
  });
}
const said = (page) => page.evaluate(() => window.__said);
async function openPeers(page) {
  await page.click("#pc-pick");
  await page.waitForSelector("#page-peers:not([hidden])");
}
// Files dropped on the window at the middle of a page point (CSS pixels).
function dropAt(page, x, y, names) {
  return page.evaluate(({ x, y, names }) => {
    const transfer = new DataTransfer();
    for (const [name, size] of names) transfer.items.add(new File([new Uint8Array(size).fill(97)], name));
    document.body.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    document.elementFromPoint(x, y).dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, clientX: x, clientY: y, bubbles: true, cancelable: true }));
  }, { x, y, names });
}

const FAKE_ROUTES = [
  // Desk: its chats fail but its models answer, so it is online.
  { path: "/p/pcdesk01/v1/tovan/claude/chats", error: { status: 500, message: "Chats are off." } },
  { path: "/p/pcdesk01/v1/models", json: { object: "list", data: [{ id: "llama3:8b", object: "model" }] } },
  { path: "/p/pcdesk01/v1/tovan/peer/hello", json: { name: "Desk", pc: "pcdesk01" } },
  // Attic says nothing at all; Den fails at once.
  { path: "/p/pcattic2/", prefix: true, stall: true },
  { path: "/p/pcden003/", prefix: true, error: { status: 503, message: "That PC is asleep." } },
  // The PC a code links to.
  { path: "/p/pcfour01/v1/tovan/peer/hello", json: { name: "Garage", pc: "pcfour01" } },
  { path: "/p/pcfour01/v1/models", json: { object: "list", data: [] } },
];

// `quick` gives up on a silent computer after 1.5 s rather than the page's 15 s.
async function openOnFakes(t, { viewport, clock = false, quick = false } = {}) {
  return openWithFakes(t, browser, FAKE_ROUTES, {
    viewport, clock,
    program: {
      files: {
        "overrides.json": JSON.stringify({ timings: { pc_online_limit: 1000,
          ...(quick ? { pc_call_limit: 1500, other_pc_fetch_limit: 1500 } : {}) } }),
        "appdata/com.kemro.tovan.desktop/machines.json": JSON.stringify([
          { name: "Desk", reach: "pcdesk01", code: "c1" }, { name: "Attic", reach: "pcattic2", code: "c2" }]),
      },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
      settings: {
        access_code: "abcde", pc_id: "pc-under-test",
        other_pcs: [{ id: "pcdesk01", code: "c1", name: "Desk", kind: "Tovan CLI" }, { id: "pcattic2", code: "c2", name: "Attic" },
          { id: "pcden003", code: "c3", name: "Den", kind: "macOS" }],
      },
    },
  });
}

test("My computers on scripted computers: online by either answer, offline after 15 s of silence, linking by code, drops", async (t) => {
  const { page, problems } = await openOnFakes(t, { clock: true });

  await t.test("the system bar: this PC first and lit, then each computer by the online test", async () => {
    await page.waitForFunction(() => document.querySelectorAll("#sys-chips .sys-chip").length === 4, null, { timeout: WAIT });
    assert.deepEqual(await text(page, "#sys-chips .sys-chip-name"), [PC_NAME, "Desk", "Attic", "Den"]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#sys-chips .sys-chip")].map((c) => c.classList.contains("on"))),
      [true, false, false, false]);
    await page.waitForFunction(() => document.querySelector('#sys-chips .sys-chip[data-pc="pcdesk01"] .dot').classList.contains("good"), null, { timeout: WAIT });
    assert.ok(await page.evaluate(() => document.querySelector('#sys-chips .sys-chip[data-pc=""] .dot').classList.contains("good")));
  });

  await t.test("the cards: system, program and Offline; the silent one goes offline only after 15 s", async () => {
    const looking = await page.evaluate(() => {
      document.getElementById("pc-pick").click();
      return document.getElementById("found-list").textContent;
    });
    assert.equal(looking, "Looking on your network…");
    const line = (pc) => page.textContent(`#pc-cards .pc-card[data-pc="${pc}"] .pc-card-line`);
    await page.waitForFunction(() => /Offline/.test(document.querySelector('#pc-cards .pc-card[data-pc="pcden003"] .pc-card-line')?.textContent || ""), null, { timeout: WAIT });
    assert.deepEqual(await text(page, "#pc-cards .pc-card-name"), [PC_NAME.toUpperCase(), "DESK", "ATTIC", "DEN"]);
    assert.deepEqual(await text(page, "#pc-cards .pc-system"), ["Linux", "Linux", "Windows", "macOS"]);
    assert.equal(await line(""), "This PC · Tovan Desktop · Linux");
    assert.equal(await line("pcdesk01"), "Tovan CLI · Linux");
    assert.equal(await line("pcden003"), "Tovan Desktop · Mac · Offline");
    assert.equal(await line("pcattic2"), "Tovan Desktop · Windows", "still being asked");
    await page.clock.runFor(15000);
    await page.waitForFunction(() => /Offline/.test(document.querySelector('#pc-cards .pc-card[data-pc="pcattic2"] .pc-card-line').textContent), null, { timeout: WAIT });
    assert.equal(await line("pcattic2"), "Tovan Desktop · Windows · Offline");
    assert.equal(await page.evaluate(() => document.querySelector('#sys-chips .sys-chip[data-pc="pcattic2"] .dot').classList.contains("good")), false);
  });

  await t.test("Your PCs and On your network: online and offline rows, nothing found here", async () => {
    await page.waitForFunction(() => document.querySelectorAll("#linked-list .peer-row").length === 2, null, { timeout: WAIT });
    assert.deepEqual(await text(page, "#linked-list .peer-row .peer-name"), ["Desk", "Attic"]);
    assert.deepEqual(await text(page, "#linked-list .peer-row .grow .small"), ["Online · drag files here", "Offline"]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#linked-list .peer-row button")].filter((b) => b.textContent === "Send files").map((b) => b.disabled)), [false, true]);
    await page.waitForFunction(() => document.getElementById("found-list").textContent === "No other PC with Tovan Desktop found on this network.", null, { timeout: WAIT });
  });

  await t.test("a drop between two rows sends nothing and asks for a PC; a refused file is toasted", async () => {
    await watchStatus(page);
    const gap = await page.evaluate(() => {
      const [a, b] = [...document.querySelectorAll("#linked-list .peer-row")].map((r) => r.getBoundingClientRect());
      return { x: a.left + a.width / 2, y: (a.bottom + b.top) / 2, open: b.top - a.bottom };
    });
    assert.ok(gap.open >= 2, `the rows leave a gap (${gap.open} px)`);
    const names = Array.from({ length: 33 }, (_, i) => [`f${i}.txt`, 10]);
    await dropAt(page, gap.x, gap.y, names);
    await page.waitForFunction(() => document.getElementById("peers-status").textContent === "Drop the files onto the PC to send them to.", null, { timeout: WAIT });
    assert.equal(await page.textContent("#toast"), "f32.txt: A drop can hold at most 32 files.");
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === "send_files").length), 0);
  });

  await t.test("linking by code by keyboard alone: an empty field does nothing, a bad code says why, a good one links", async () => {
    await page.focus("#link-code");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === "peer_link_code").length), 0);
    await page.keyboard.type("not a code");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("peers-status").classList.contains("bad"), null, { timeout: WAIT });
    assert.notEqual(await page.textContent("#peers-status"), "Linking…");
    await page.fill("#link-code", "");
    await page.keyboard.type("pcfour01.secret");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("peers-status").textContent === "Linked with Garage.", null, { timeout: WAIT });
    assert.ok((await said(page)).includes("Linking…"));
    assert.equal(await page.inputValue("#link-code"), "");
    await page.waitForFunction(() => [...document.querySelectorAll("#linked-list .peer-name")].some((e) => e.textContent === "Garage"), null, { timeout: WAIT });
  });

  await t.test("a chip chooses its computer, shows the chats and is marked", async () => {
    await page.click('#sys-chips .sys-chip[data-pc="pcdesk01"]');
    await page.waitForSelector("#page-chat:not([hidden])");
    assert.equal(await page.evaluate(() => window.Tovan.get("chat_pc")), "pcdesk01");
    assert.ok(await page.evaluate(() => document.querySelector('#sys-chips .sys-chip[data-pc="pcdesk01"]').classList.contains("on")));
    await page.click('#sys-chips .sys-chip[data-pc=""]');
    assert.equal(await page.evaluate(() => window.Tovan.get("chat_pc")), "");
  });

  await openPeers(page);
  await page.waitForFunction(() => document.querySelectorAll("#linked-list .peer-row").length === 3, null, { timeout: WAIT });
  await shoot(page, "my-computers-960x760-dark.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
  await shoot(page, "my-computers-960x760-light.png");
  assert.deepEqual(problems, []);
});

test("My computers at 420×500 and text steps 0 and 4: chips wrap, cards fall to one column, nothing scrolls sideways", async (t) => {
  const { page } = await openOnFakes(t, { viewport: { width: 420, height: 500 }, quick: true });
  for (const step of ["0", "4"]) {
    await page.evaluate((s) => { window.Tovan.set("text_size", s); window.Tovan.set("page", "peers"); }, step);
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.querySelectorAll("#linked-list .peer-row").length === 2
      && document.querySelectorAll("#pc-cards .pc-card").length === 4, null, { timeout: WAIT });
    const m = await measure(page);
    assert.equal(m.sideways, 0, `step ${step}`);
    assert.equal(m.mainSideways, 0, `step ${step}`);
    const look = await page.evaluate(() => {
      const cut = [...document.querySelectorAll("#page-peers button, #page-peers .pc-card *, .sys-chip, .sys-chip *, #page-peers h2")]
        .filter((e) => e.getClientRects().length && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
      const lefts = new Set([...document.querySelectorAll("#pc-cards .pc-card")].map((c) => Math.round(c.getBoundingClientRect().left)));
      const bar = document.getElementById("sys-chips");
      return { cut, columns: lefts.size, barSideways: bar.scrollWidth - bar.clientWidth };
    });
    assert.deepEqual(look.cut, [], `step ${step}`);
    assert.equal(look.columns, 1, `step ${step}`);
    assert.equal(look.barSideways, 0, `step ${step}`);
    await shoot(page, `my-computers-420x500-step${step}.png`);
  }
});

test("a fresh install lists New chat, the Ollama heading this PC offers and No chats yet", async (t) => {
  const { page, problems } = await openWindow(t, browser);
  await page.waitForFunction(() => document.getElementById("sync-first").textContent === "All devices connected", null, { timeout: WAIT });
  assert.deepEqual(await page.evaluate(() => ({
    fresh: document.querySelector("#chat-list .new-chat").textContent,
    heads: [...document.querySelectorAll("#chat-list .list-head")].map((h) => h.textContent),
    empty: document.querySelector("#chat-list .empty")?.textContent,
    rows: document.querySelectorAll("#chat-list .chat-row").length,
  })), { fresh: "New chat", heads: ["▾Ollama Remote"], empty: "No chats yet.", rows: 0 });
  // With Ollama switched off nothing is offered.
  await page.evaluate(async () => {
    const s = window.Tovan.state();
    const { patch } = window.Tovan.pure.settingsPatch({ use_ollama: false }, s);
    await window.Tovan.invoke("save_settings", { patch });
  });
  await page.waitForFunction(() => window.Tovan.state().use_ollama === false, null, { timeout: WAIT });
  await page.evaluate(() => window.Tovan.loadChatList());
  await page.waitForFunction(() => !document.querySelector("#chat-list .list-head"), null, { timeout: WAIT });
  assert.equal(await page.textContent("#chat-list .empty"), "No chats yet.");
  assert.deepEqual(problems, []);
});

test("Settings' My chats ticks every chat of the last load; untick removes it from the list, tick brings it back", async (t) => {
  const { page, problems, program } = await openWindow(t, browser, { program: { settings: { access_code: "abcde" } } });
  for (const [id, title] of [["m1", "Plans"], ["m2", "Recipes"]]) {
    const res = await fetch(`${program.api}/v1/tovan/chats`, {
      method: "POST", headers: { "Content-Type": "application/json", Authorization: "Bearer abcde" },
      body: JSON.stringify({ id, title, model: "chatgpt/gpt-5", createdAt: Date.now() - 60_000, updatedAt: Date.now() - 60_000,
        agents: [], imageData: {}, messages: [] }),
    });
    assert.equal(res.status, 200, await res.text());
  }
  await page.evaluate(() => window.Tovan.loadChatList());
  await page.waitForFunction(() => document.querySelectorAll("#chat-list .chat-row").length >= 2, null, { timeout: WAIT });
  await page.click('#side-tabs .tab[data-tab="settings"]');
  await page.click("#my-chats-choose");
  await page.waitForSelector("#overlay .my-chats-list");
  assert.equal(await page.textContent("#overlay .panel-title"), "My chats");
  assert.match(await page.textContent("#overlay .my-chats-head"), /^GPT Mobile/);
  const tick = (title) => page.locator("#overlay .model-tick", { hasText: title }).locator("input");
  assert.deepEqual([await tick("Plans").isChecked(), await tick("Recipes").isChecked()], [true, true]);
  await tick("Recipes").uncheck();
  await page.waitForFunction(() => [...document.querySelectorAll("#chat-list .head-brand")].some((e) => e.textContent === "Removed chats (1)"), null, { timeout: WAIT });
  await tick("Recipes").check();
  await page.waitForFunction(() => ![...document.querySelectorAll("#chat-list .head-brand")].some((e) => /Removed chats/.test(e.textContent)), null, { timeout: WAIT });
  await page.click("#overlay button:text-is('Done')");
  await page.waitForSelector("#overlay .my-chats-list", { state: "detached" });
  assert.deepEqual(problems, []);
});

// ---- Two programs on one local network ----

function ip(...args) { execFileSync(IP, args, { stdio: ["ignore", "ignore", "pipe"] }); }
// Two namespaces joined by a veth pair in 10.78.x.0/24: a has .1, b has .2.
function makeNetwork(t) {
  const id = String(process.pid % 60000);
  const a = `tvua${id}`, b = `tvub${id}`;
  const net = `10.78.${process.pid % 250}.`;
  for (const n of [a, b]) { try { ip("netns", "del", n); } catch (_) { /* not there */ } }
  try {
    ip("netns", "add", a);
    ip("netns", "add", b);
    ip("link", "add", `tvxa${id}`, "netns", a, "type", "veth", "peer", "name", `tvxb${id}`, "netns", b);
    ip("-n", a, "addr", "add", `${net}1/24`, "dev", `tvxa${id}`);
    ip("-n", b, "addr", "add", `${net}2/24`, "dev", `tvxb${id}`);
    for (const [n, link] of [[a, `tvxa${id}`], [b, `tvxb${id}`]]) {
      ip("-n", n, "link", "set", link, "up");
      ip("-n", n, "link", "set", "lo", "up");
    }
  } catch (e) {
    for (const n of [a, b]) { try { ip("netns", "del", n); } catch (_) { /* not there */ } }
    return { error: String(e.stderr || e.message) };
  }
  t.after(() => { for (const n of [a, b]) { try { ip("netns", "del", n); } catch (_) { /* gone */ } } });
  return { a, b, addressB: `${net}2` };
}
const inboxOf = (program) => {
  const dir = path.join(program.dir, "home", "Documents", "Tovan", "Inbox");
  return existsSync(dir) ? readdirSync(dir).sort() : [];
};

test("My computers, two programs on a local network: find, decline, allow, send by button and drop, rename, remove", async (t) => {
  if (process.getuid && process.getuid() !== 0) { t.skip("network namespaces need root"); return; }
  const net = makeNetwork(t);
  if (net.error) { t.skip(`no network namespaces here: ${net.error}`); return; }
  const browserA = await launchBrowser([], { netns: net.a });
  t.after(() => browserA.close());
  const browserB = await launchBrowser([], { netns: net.b });
  t.after(() => browserB.close());
  const half = Buffer.alloc(MiB / 2, 0x5a);
  const A = await openWindow(t, browserA, { program: {
    netns: net.a, display: true, env: { COMPUTERNAME: "Alpha" },
    settings: { access_code: "tovan-aaaa-bbbb-cccc", pc_id: "pcaaaa01" },
    bin: { zenity: "#!/bin/sh\ncat \"$ZENITY_OUT\"\n" },
    envFromDir: { ZENITY_OUT: "zenity.txt" },
    files: { "zenity.txt": "", "half.bin": half },
  } });
  const port = JSON.parse(readFileSync(path.join(A.program.data, "settings.json"), "utf8")).port;
  await openPeers(A.page);
  await A.page.waitForFunction(() => document.getElementById("found-list").textContent === "No other PC with Tovan Desktop found on this network.", null, { timeout: WAIT });

  const B = await openWindow(t, browserB, { program: {
    netns: net.b, env: { COMPUTERNAME: "Bravo" },
    settings: { access_code: "tovan-dddd-eeee-ffff", pc_id: "pcbbbb02", port },
  } });
  await openPeers(B.page);

  await t.test("Look again finds the second program; Link asks it and waits", async () => {
    const deadline = Date.now() + WAIT;
    while (!(await A.page.$("#found-list .found-row"))) {
      assert.ok(Date.now() < deadline, "Look again found nothing");
      await A.page.click("#look-again");
      await A.page.waitForFunction(() => !document.getElementById("look-again").disabled, null, { timeout: WAIT });
    }
    assert.deepEqual(await text(A.page, "#found-list .found-row .peer-name"), ["Bravo"]);
    assert.deepEqual(await text(A.page, "#found-list .found-row .mono"), [`${net.addressB}:${port}`]);
    await A.page.click("#found-list .found-row button:text-is('Link')");
    await A.page.waitForFunction(() => document.getElementById("peers-status").textContent === "Asked Bravo. Click Allow on that PC.", null, { timeout: WAIT });
    assert.equal(await A.page.textContent("#found-list .found-row .small"), "Waiting for it to allow…");
    assert.ok(await A.page.isDisabled("#found-list .found-row button"));
  });

  await t.test("the request shows on the other program at once, and Decline turns it away", async () => {
    await B.page.waitForSelector("#peer-requests .peer-request", { timeout: WAIT });
    assert.equal(await B.page.textContent("#peer-requests .peer-name"), "Alpha");
    assert.equal(await B.page.textContent("#peer-requests .small"), "Wants to link with this PC, to send files");
    await B.page.click("#peer-requests button:text-is('Decline')");
    await B.page.waitForFunction(() => document.getElementById("peer-requests-card").hidden, null, { timeout: WAIT });
    assert.equal(await B.page.textContent("#linked-list"), "No PCs linked yet. Link one from the list below.");
  });

  await t.test("the other way round, Allow links both", async () => {
    while (!(await B.page.$("#found-list .found-row"))) {
      await B.page.click("#look-again");
      await B.page.waitForFunction(() => !document.getElementById("look-again").disabled, null, { timeout: WAIT });
    }
    await B.page.click("#found-list .found-row button:text-is('Link')");
    await A.page.waitForSelector("#peer-requests .peer-request", { timeout: WAIT });
    await A.page.click("#peer-requests button:text-is('Allow')");
    await A.page.waitForFunction(() => document.getElementById("peers-status").textContent === "Linked with Bravo.", null, { timeout: WAIT });
    await A.page.waitForFunction(() => document.querySelector("#linked-list .peer-row .small")?.textContent === "Online · drag files here", null, { timeout: WAIT });
    assert.deepEqual(await text(A.page, "#linked-list .peer-name"), ["Bravo"]);
    await B.page.waitForFunction(() => [...document.querySelectorAll("#linked-list .peer-name")].map((e) => e.textContent).join() === "Alpha", null, { timeout: WAIT });
    assert.equal(await A.page.$("#found-list .found-row"), null, "a linked PC is not offered again");
  });

  await t.test("Send files by button: progress of half a megabyte reads 1 MB and ends with the tick", async () => {
    await watchStatus(A.page);
    writeFileSync(path.join(A.program.dir, "zenity.txt"), path.join(A.program.dir, "half.bin") + "\n");
    await A.page.click("#linked-list .peer-row button:text-is('Send files')");
    await A.page.waitForFunction(() => /^Sent half\.bin to Bravo/.test(document.getElementById("peers-status").textContent), null, { timeout: WAIT });
    const lines = await said(A.page);
    assert.ok(lines.includes("Sending to Bravo…"), lines.join(" | "));
    assert.ok(lines.includes("half.bin: 1 MB / 1 MB ✓"), lines.join(" | "));
    assert.ok(lines.filter((l) => l.startsWith("half.bin: ")).every((l) => l.startsWith("half.bin: ") && / \/ 1 MB( ✓)?$/.test(l)), lines.join(" | "));
    assert.deepEqual(inboxOf(B.program), ["half.bin"]);
    assert.deepEqual(readFileSync(path.join(B.program.dir, "home", "Documents", "Tovan", "Inbox", "half.bin")), half);
  });

  await t.test("a drop on the row sends the dropped files", async () => {
    await watchStatus(A.page);
    const at = await A.page.evaluate(() => {
      const r = document.querySelector("#linked-list .peer-row").getBoundingClientRect();
      return { x: r.left + 20, y: r.top + r.height / 2 };
    });
    await dropAt(A.page, at.x, at.y, [["dropped.bin", 3000]]);
    await A.page.waitForFunction(() => /^Sent dropped\.bin to Bravo/.test(document.getElementById("peers-status").textContent), null, { timeout: WAIT });
    assert.ok((await said(A.page)).includes("dropped.bin: 1 MB / 1 MB ✓"));
    assert.deepEqual(inboxOf(B.program), ["dropped.bin", "half.bin"]);
  });

  await t.test("Rename keeps the user's name for it; Remove asks, then forgets it", async () => {
    await A.page.click("#linked-list .peer-row button:text-is('Rename')");
    await A.page.fill("#overlay input[type=text]", "Big box");
    await A.page.keyboard.press("Enter");
    await A.page.waitForFunction(() => document.querySelector("#linked-list .peer-name")?.textContent === "Big box", null, { timeout: WAIT });
    assert.equal(await A.page.evaluate(() => window.Tovan.get("pcnick:Bravo")), "Big box");
    const asked = [];
    A.page.once("dialog", (d) => { asked.push(d.message()); d.accept(); });
    await A.page.click("#linked-list .peer-row button:text-is('Remove')");
    await A.page.waitForFunction(() => document.getElementById("linked-list").textContent === "No PCs linked yet. Link one from the list below.", null, { timeout: WAIT });
    assert.deepEqual(asked, ["Remove Big box?"]);
  });

  await shoot(A.page, "my-computers-two-programs.png");
  assert.deepEqual(A.problems, []);
  assert.deepEqual(B.problems, []);
});
