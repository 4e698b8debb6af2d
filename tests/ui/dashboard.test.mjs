// The Dashboard, Files & Pictures, Activity and Settings sections, the update
// flow, Quit and the browser prompt, in headless Chromium against the running
// program. Fakes on its PATH (nvidia-smi, systemctl) are written by the tests;
// page timers run on Playwright's clock where a test counts calls.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { generateKeyPairSync, sign } from "node:crypto";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, utimesSync, writeFileSync,
  mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { PROGRAM, WAIT, freePort, launchBrowser, measure, openWindow, shoot, waitFor } from "./support.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CODE = "dash-code-1";

// Counts the calls of each command that are open at once (answered or not),
// the most at any time in window.__most[name]. (An init script.)
function countOpenCalls() {
  const open = {};
  const most = {};
  const byId = new Map();  // a call that gave its connection back -> its name
  Object.defineProperty(window, "__most", { value: most });
  Object.defineProperty(window, "__open", { value: open });
  const real = window.fetch.bind(window);
  const waits = (res) => res.clone().json().then((r) => typeof r?.later === "string", () => false);
  const close = (name) => { open[name]--; };
  window.fetch = (where, init) => {
    const url = String(where && where.url ? where.url : where);
    const call = /\/__shell\/invoke\/([^?]+)(?:\?later=([^&]+))?/.exec(url);
    const reply = /\/__shell\/reply\/([^?]+)/.exec(url);
    const res = real(where, init);
    if (call) {
      const name = decodeURIComponent(call[1]);
      open[name] = (open[name] || 0) + 1;
      most[name] = Math.max(most[name] || 0, open[name]);
      if (call[2]) byId.set(call[2], name);
      res.then((r) => waits(r).then((w) => { if (!w) { byId.delete(call[2]); close(name); } }), () => close(name));
    } else if (reply) {
      const id = decodeURIComponent(reply[1]);
      res.then((r) => waits(r).then((w) => {
        if (!w && byId.has(id)) { close(byId.get(id)); byId.delete(id); }
      }), () => {});
    }
    return res;
  };
}

async function open(t, options = {}) {
  const opened = await openWindow(t, browser, options);
  return opened;
}

// Shows a section through its menu row, as a person would.
async function showSection(page, name) {
  if (!(await page.isVisible(`.nav-row[data-page="${name}"]`))) {
    if (!(await page.isVisible("#nav-pages"))) await page.click('#side-tabs .tab[data-tab="workspace"]');
    if (!(await page.isVisible(`.nav-row[data-page="${name}"]`))) await page.click("#nav-more");
  }
  await page.click(`.nav-row[data-page="${name}"]`);
  await page.waitForSelector(`#page-${name}:not([hidden])`);
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).length, name);
const dials = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#dash-dials .dial")].map((d) =>
  [d.querySelector(".dial-name").textContent, [d.querySelector(".dial-reading").textContent, d.querySelector(".dial-second").textContent,
    d.querySelector(".dial-needle").style.display !== "none"]])));

// A fake nvidia-smi: one card, or none answering for `stall` seconds first;
// each run is logged with its start and end.
const fakeNvidia = (stall = 0) => `#!/bin/sh
echo "start $$" >> "$FAKE_NVIDIA_LOG"
${stall ? `sleep ${stall}` : ""}
case "$*" in
  *memory.used*) printf '1000, 8192\\n3000, 8192\\n' ;;
  *) printf 'NVIDIA Test Card, 37, 64, 180.50, 350.00, 41\\n' ;;
esac
echo "end $$" >> "$FAKE_NVIDIA_LOG"
`;

test("Dashboard without nvidia-smi: a dash on every GPU dial, real RAM and disk; the connections", async (t) => {
  // Whatever this machine has, the program's PATH holds no nvidia-smi.
  const wholePath = process.env.PATH;
  process.env.PATH = wholePath.split(":").filter((d) => d && !existsSync(path.join(d, "nvidia-smi"))).join(":");
  let opened;
  try {
    opened = await open(t, { program: { settings: { access_code: CODE, use_ollama: false, use_openai: false } } });
  } finally { process.env.PATH = wholePath; }
  const { page, problems } = opened;
  await showSection(page, "connected");
  await page.waitForFunction(() => /%$/.test(document.querySelector('#dash-dials [data-dial="ram"] .dial-reading').textContent),
    null, { timeout: WAIT });
  const d = await dials(page);
  for (const name of ["GPU", "VRAM", "GPU temperature", "GPU power", "GPU fans"]) assert.deepEqual(d[name], ["—", "", false], name);
  for (const name of ["RAM", "Disk"]) {
    assert.match(d[name][0], /^\d+%$/, name);
    assert.match(d[name][1], /^\d+(\.\d)? \/ \d+(\.\d)? GB$/, name);
    assert.equal(d[name][2], true, `${name} has its needle`);
  }
  assert.equal(await page.textContent("#page-connected .lead"), "Everything your phone can reach on this PC, at a glance.");
  const rows = await page.evaluate(() => [...document.querySelectorAll(".dash-source")].map((r) =>
    [r.querySelector(".dash-source-name").textContent, r.querySelector(".dash-source-text").textContent, r.querySelector("input").checked]));
  assert.deepEqual(rows.map((r) => r[0]), ["Claude Desktop", "ChatGPT on this PC", "OpenAI API", "Ollama"]);
  assert.deepEqual(rows[2].slice(1), ["Off", false]);
  assert.deepEqual(rows[3].slice(1), ["Off", false]);
  // A switch on the Dashboard saves the settings with the rest as they were.
  await page.click('.dash-source[data-source="ollama"] input');
  await page.waitForFunction(() => window.Tovan.state().use_ollama === true, null, { timeout: WAIT });
  const patch = await page.evaluate(() => window.__calls.filter((c) => c.name === "save_settings").pop().args.patch);
  assert.equal(patch.use_ollama, true);
  assert.equal(patch.use_openai, false);
  await page.waitForFunction(() => document.querySelector('.dash-source[data-source="ollama"] .dash-source-text').textContent !== "Off",
    null, { timeout: WAIT });
  await page.waitForFunction(() => /No Claude chats on this PC yet\./.test(document.getElementById("dash-chats").textContent),
    null, { timeout: WAIT });
  assert.deepEqual(problems, []);
});

test("Dashboard with a fake nvidia-smi: the GPU dials fill; a stalling one never has two pc_stats calls open", async (t) => {
  const { page, problems, program } = await open(t, { clock: true, init: [countOpenCalls], program: { settings: { access_code: CODE },
    bin: { "nvidia-smi": fakeNvidia() }, envFromDir: { FAKE_NVIDIA_LOG: "nvidia.log" } } });
  await showSection(page, "connected");
  await page.waitForFunction(() => document.getElementById("dash-gpu").textContent === "NVIDIA Test Card", null, { timeout: WAIT });
  const d = await dials(page);
  assert.deepEqual(d.GPU, ["37%", "", true]);
  assert.deepEqual(d.VRAM, ["24%", "3.9 / 16.0 GB", true]);
  assert.deepEqual(d["GPU temperature"], ["64°C", "", true]);
  assert.deepEqual(d["GPU power"], ["181 W", "of 350 W", true]);
  assert.deepEqual(d["GPU fans"], ["41%", "", true]);
  assert.deepEqual(problems, []);

  // The same page with nvidia-smi stalling 3 s on each run: the 2 s timer
  // comes round several times while one call is open.
  writeFileSync(path.join(program.dir, "bin", "nvidia-smi"), fakeNvidia(3));
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
  const before = await calls(page, "pc_stats");
  const openBefore = await page.evaluate(() => window.__open.pc_stats || 0);
  const log = () => (existsSync(path.join(program.dir, "nvidia.log")) ? readFileSync(path.join(program.dir, "nvidia.log"), "utf8") : "");
  for (let i = 0; i < 6; i++) {
    await page.clock.runFor(2000);
    await new Promise((r) => setTimeout(r, 400));
  }
  await waitFor("the open pc_stats calls to end", () => page.evaluate(() => (window.__open.pc_stats || 0) === 0));
  const asked = (await calls(page, "pc_stats")) - before;
  // A call open when the stall began may hold all six turns by itself.
  assert.ok(asked + openBefore >= 1 && asked < 6, `pc_stats asked ${asked} times in six turns of the timer (${openBefore} open before)`);
  assert.equal(await page.evaluate(() => window.__most.pc_stats), 1, "never two pc_stats calls open at once");
  // The program's side: no two nvidia-smi runs at once.
  let running = 0;
  let most = 0;
  for (const line of log().split("\n")) {
    if (line.startsWith("start")) most = Math.max(most, ++running);
    if (line.startsWith("end")) running--;
  }
  assert.equal(most, 1, log());

  // Hidden elsewhere: no more calls.
  await showSection(page, "activity");
  const whileAway = await calls(page, "pc_stats");
  await page.clock.runFor(6000);
  assert.equal(await calls(page, "pc_stats"), whileAway);
});

// With the page's clock paused, its short timers (the state's reload after an
// announcement) run only when the clock moves: moves it a little at a time,
// at most a second in all, until check() holds in the page.
async function nudgeUntil(page, check) {
  for (let i = 0; i < 50; i++) {
    if (await page.evaluate(check)) return;
    await page.clock.runFor(20);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(await page.evaluate(check), String(check));
}

test("Active chats: at most every 4 s on redraws, at once from the menu row", async (t) => {
  const { page, problems } = await open(t, { clock: true, program: { settings: { access_code: CODE, use_ollama: false } } });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
  await showSection(page, "connected");
  const first = await calls(page, "active_chats");
  assert.ok(first >= 1);
  // Redraws (a settings save announces a change) within 4 s ask nothing.
  await page.click('.dash-source[data-source="ollama"] input');
  await nudgeUntil(page, () => window.Tovan.state().use_ollama === true);
  assert.equal(await calls(page, "active_chats"), first, "a redraw within 4 s does not ask again");
  // The menu row always asks.
  await showSection(page, "connected");
  await waitFor("a call from the menu row", async () => (await calls(page, "active_chats")) === first + 1);
  // After 4 s the next redraw asks again, once however many come (the
  // program may announce changes of its own meanwhile).
  const now = await calls(page, "active_chats");
  await page.clock.runFor(4100);
  await page.click('.dash-source[data-source="ollama"] input');
  await nudgeUntil(page, () => window.Tovan.state().use_ollama === false);
  await waitFor("a redraw's call after 4 s", async () => (await calls(page, "active_chats")) === now + 1);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await calls(page, "active_chats"), now + 1);
  assert.deepEqual(problems, []);
});

// A tiny PNG: one orange pixel.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==", "base64");

test("Files & Pictures: 500 pictures draw with at most 4 picture_data calls open; viewer; Delete asks and reloads", async (t) => {
  const files = {};
  // The pictures folder when none is chosen: Tovan/attachments in the home folder.
  for (let i = 0; i < 500; i++) files[`home/Tovan/attachments/phone-${String(i).padStart(3, "0")}.png`] = PNG;
  files["home/Tovan/attachments/notes.txt"] = "not a picture";
  const { page, problems, program } = await open(t, { viewport: { width: 960, height: 760 }, init: [countOpenCalls],
    program: { files, settings: { access_code: CODE } } });
  const folder = path.join(program.dir, "home", "Tovan", "attachments");
  // Newest first: phone-499 is the newest.
  for (let i = 0; i < 500; i++) utimesSync(path.join(folder, `phone-${String(i).padStart(3, "0")}.png`), 1700000000 + i, 1700000000 + i);
  await showSection(page, "pictures");
  await page.waitForFunction(() => document.querySelectorAll("#pics-grid .pic").length === 500, null, { timeout: WAIT });
  assert.equal(await page.getAttribute("#pics-grid .pic:first-child", "data-name"), "phone-499.png");
  const shownLoaded = () => page.evaluate(() => {
    const inView = [...document.querySelectorAll("#pics-grid .pic")].filter((p) => {
      const r = p.getBoundingClientRect();
      return r.bottom > 0 && r.top < innerHeight;
    });
    return inView.length > 0 && inView.every((p) => (p.querySelector("img").getAttribute("src") || "").startsWith("data:image/png;base64,"));
  });
  await waitFor("the pictures in view", shownLoaded);
  const firstAsked = await calls(page, "picture_data");
  assert.ok(firstAsked < 100, `only pictures in view are asked (${firstAsked})`);
  await page.evaluate(() => { document.getElementById("main").scrollTop = 1e9; });
  await waitFor("the pictures at the end", shownLoaded);
  await page.evaluate(() => { document.getElementById("main").scrollTop = 3000; });
  await waitFor("the pictures in the middle", shownLoaded);
  assert.ok(await calls(page, "picture_data") < 300, "scrolling asks only for what comes into view");
  assert.equal(await page.getAttribute("#pics-grid", "data-most-open"), "4", "at most four picture_data calls open");
  const letGo = await page.evaluate(() => [...document.querySelectorAll("#pics-grid .pic img[src]")].length);
  assert.ok(letGo < 100, `pictures out of view are let go (${letGo} held)`);

  // The viewer, and back.
  await page.evaluate(() => { document.getElementById("main").scrollTop = 0; });
  await waitFor("the first pictures again", shownLoaded);
  await page.click('#pics-grid .pic[data-name="phone-499.png"] .pic-open');
  await page.waitForSelector(".viewer img[src^='data:image/png']", { timeout: WAIT });
  await page.keyboard.press("Escape");
  await page.waitForSelector("#overlay", { state: "hidden" });

  // Delete asks; No keeps it, Yes deletes it and the list reloads.
  const lists = await calls(page, "list_pictures");
  page.once("dialog", (dialog) => { assert.equal(dialog.message(), "Delete this picture?"); dialog.dismiss(); });
  await page.click('#pics-grid .pic[data-name="phone-499.png"] button:text("Delete")');
  assert.ok(existsSync(path.join(folder, "phone-499.png")));
  page.once("dialog", (dialog) => dialog.accept());
  await page.click('#pics-grid .pic[data-name="phone-499.png"] button:text("Delete")');
  await page.waitForFunction(() => document.querySelectorAll("#pics-grid .pic").length === 499, null, { timeout: WAIT });
  assert.equal(await calls(page, "list_pictures"), lists + 1);
  assert.ok(!existsSync(path.join(folder, "phone-499.png")));
  assert.equal(await page.getAttribute("#pics-grid .pic:first-child", "data-name"), "phone-498.png");
  await shoot(page, "pictures-960x760.png");
  assert.deepEqual(problems, []);
});

test("Activity's Clear; Settings: search, name and colour, failing switches turn back, Test connection, a saved port", async (t) => {
  const { page, problems, program } = await open(t, { program: { settings: { access_code: CODE },
    // The autostart folder is a plain file, so start at sign-in cannot be set.
    files: { "home/autostart": "in the way" } } });

  await showSection(page, "activity");
  assert.equal(await page.textContent("#page-activity .lead"), "What your phone has asked this PC, as it happens.");
  await page.evaluate(() => window.Tovan.addLog({ time: "12:00:00", kind: "in", text: "A question from the phone" }));
  await page.click("#log-clear");
  await page.waitForSelector("#log-empty", { timeout: WAIT });
  assert.equal(await page.textContent("#log"), "Chats from your phone will show up here.");
  assert.equal(await calls(page, "clear_logs"), 1);

  await showSection(page, "options");
  // The search comes first for the keyboard.
  const firstFocusable = await page.evaluate(() => [...document.querySelectorAll("#page-options input, #page-options select, #page-options button")]
    .find((e) => e.getClientRects().length).id);
  assert.equal(firstFocusable, "settings-search");
  const visibleCards = () => page.evaluate(() => [...document.querySelectorAll("#page-options .card")]
    .filter((c) => c.getClientRects().length).map((c) => [c.id, [...c.children].filter((r) => r.tagName !== "H2" && r.getClientRects().length).length]));
  await page.fill("#settings-search", "PORT");
  assert.deepEqual(await visibleCards(), [["card-connection", 1]]);
  await page.fill("#settings-search", "colour");
  assert.deepEqual(await visibleCards(), [["card-general", 1]]);
  await page.fill("#settings-search", "connection");
  const all = await visibleCards();
  assert.ok(all.some(([id, rows]) => id === "card-connection" && rows === 5), JSON.stringify(all));
  await page.fill("#settings-search", "no such setting at all");
  assert.deepEqual(await visibleCards(), []);
  assert.equal(await page.isVisible("#settings-none"), true);
  await page.fill("#settings-search", "");
  assert.ok((await visibleCards()).length >= 5);

  // Display name: saved trimmed, "Me" when emptied.
  await page.fill("#opt-your-name", "  Ann Lee  ");
  await page.press("#opt-your-name", "Tab");
  assert.equal(await page.evaluate(() => window.Tovan.get("your_name")), "Ann Lee");
  await page.fill("#opt-your-name", "   ");
  await page.press("#opt-your-name", "Tab");
  assert.equal(await page.evaluate(() => window.Tovan.get("your_name")), "Me");
  assert.equal(await page.inputValue("#opt-your-name"), "Me");
  // The colours: sixteen, the chosen one marked; arrows move the choice.
  assert.equal(await page.locator("#opt-colours .swatch").count(), 16);
  assert.equal(await page.getAttribute("#opt-colours", "title"), "Colour of your messages");
  await page.click('#opt-colours .swatch[data-colour="#1E4E8C"]');
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => window.Tovan.get("bubble_colour")), "#343B8C");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#opt-colours [aria-checked="true"]')].map((b) => b.dataset.colour)), ["#343B8C"]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bubble").trim()), "#343B8C");

  // Keep running fails here (the fake systemctl refuses): the switch goes
  // back and the message is toasted. Space works the switch.
  assert.equal(await page.textContent("#opt-autostart-label"), "Start when you sign in");
  // (The switch as it stands when its call has ended: a later state may show
  // keep-running's saved setting again.)
  const whenAnswered = (id) => page.evaluate((which) => new Promise((resolve) => {
    const sw = document.getElementById(which);
    new MutationObserver((_, seen) => {
      if (!sw.disabled) { seen.disconnect(); resolve({ checked: sw.checked, toast: document.getElementById("toast").hidden ? "" : document.getElementById("toast").textContent }); }
    }).observe(sw, { attributes: true, attributeFilter: ["disabled"] });
  }), id);
  await page.focus("#opt-keep-running");
  const wasOn = await page.isChecked("#opt-keep-running");
  let answered = whenAnswered("opt-keep-running");
  await page.keyboard.press("Space");
  let after = await answered;
  assert.equal(await calls(page, "set_keep_running"), 1);
  assert.equal(after.checked, wasOn, "the switch turned back");
  assert.notEqual(after.toast.trim(), "", "the failure is toasted");
  // Start at sign-in: the autostart folder cannot be made.
  answered = whenAnswered("opt-autostart");
  await page.click("#opt-autostart");
  after = await answered;
  assert.equal(await calls(page, "set_autostart"), 1);
  assert.equal(after.checked, false, "the switch turned back");
  assert.notEqual(after.toast.trim(), "", "the failure is toasted");

  // Test connection: "Checking…" while it runs, then its answer.
  const during = await page.evaluate(() => {
    const b = document.getElementById("opt-test");
    b.click();
    return [b.textContent, b.disabled];
  });
  assert.deepEqual(during, ["Checking…", true]);
  await page.waitForFunction(() => !document.getElementById("opt-test").disabled, null, { timeout: WAIT });
  assert.notEqual((await page.textContent("#opt-test-line")).trim(), "");
  assert.equal(await page.textContent("#opt-test"), "Test connection");

  // A bad port is refused with a note; a good one moves the phone's API at once.
  await page.fill("#opt-port", "80");
  await page.press("#opt-port", "Tab");
  await page.waitForFunction(() => document.getElementById("opt-port-note").textContent === "Pick a port from 1024 to 65535.", null, { timeout: WAIT });
  assert.equal(await calls(page, "save_settings"), 0);
  const port = await freePort();
  await page.fill("#opt-port", String(port));
  await page.press("#opt-port", "Tab");
  await page.waitForFunction((p) => window.Tovan.state().port === p && /^Listening/.test(window.Tovan.state().server)
    && window.Tovan.state().server.includes(String(p)), port, { timeout: WAIT });
  assert.equal(await page.inputValue("#opt-port"), String(port));
  assert.equal(await page.textContent("#opt-port-note"), "");
  const res = await fetch(`http://127.0.0.1:${port}/v1/models`, { headers: { Authorization: `Bearer ${CODE}` } });
  assert.equal(res.status, 200, "the phone's API answers on the new port");
  await waitFor("the old port to close", async () => {
    try { await fetch(`${program.api}/`); return false; } catch { return true; }
  });
  assert.match(await page.textContent("#close-note"), /^Closing this tab keeps Tovan Desktop running\. To stop it, click Quit Tovan Desktop\.$/);
  assert.deepEqual(problems, []);
});

// A loopback update service that signs what it offers with a key made here.
async function updateService(t, bytes) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const publicHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");
  const heard = [];
  // What the manifest lists; a test moves it once the new version runs.
  const offered = { version: "99.0.0" };
  const server = createServer((req, res) => {
    heard.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === "/downloads/desktop.json") {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ version: offered.version, url: `${base}/downloads/tovan-desktop-99` }));
    } else if (req.url === "/downloads/tovan-desktop-99") res.end(bytes);
    else if (req.url === "/downloads/tovan-desktop-99.sig") res.end(sign(null, bytes, privateKey));
    else { res.statusCode = 404; res.end(); }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}`, publicHex, heard, offered };
}

test("Updates: the quiet check at start; Update now failing at install shows Try again, which installs the file already downloaded", async (t) => {
  // Signed, but no program file: the install refuses it.
  const service = await updateService(t, Buffer.from("not a program file, but signed"));
  const { page, problems } = await open(t, { program: { settings: { access_code: CODE },
    files: { "overrides.json": JSON.stringify({ services: { update: service.base }, update_public_key: service.publicHex }) },
    envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" } } });
  await showSection(page, "options");
  await page.waitForFunction(() => /^Version 99\.0\.0 is ready — you're on .+\. One click does it all\.$/.test(document.getElementById("update-note").textContent),
    null, { timeout: WAIT });
  assert.equal(await calls(page, "check_update"), 1, "one quiet check at start");
  assert.equal(await page.textContent("#update-btn"), "Update now");
  await page.click("#update-btn");
  await page.waitForFunction(() => document.getElementById("update-btn").textContent === "Try again", null, { timeout: WAIT });
  assert.equal(await page.textContent("#update-note"), "The downloaded update looks wrong — check for updates again.");
  assert.equal(await page.isEnabled("#update-btn"), true);
  const installs = () => page.evaluate(() => window.__calls.filter((c) => c.name === "install_update").map((c) => c.args.path));
  await page.click("#update-btn");
  await waitFor("the second install", async () => (await installs()).length === 2);
  await page.waitForFunction(() => document.getElementById("update-btn").textContent === "Try again", null, { timeout: WAIT });
  const [first, second] = await installs();
  assert.equal(first, second, "the same file is installed again");
  assert.equal(await calls(page, "download_update"), 1);
  assert.equal(service.heard.filter((u) => u === "/downloads/tovan-desktop-99").length, 1, "one download seen");
  assert.deepEqual(problems, []);
});

// The processes running the program file at `exe` (also once it is removed).
function processesOf(exe) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const link = readlinkSync(`/proc/${name}/exe`);
      if (link === exe || link === `${exe} (deleted)`) out.push(Number(name));
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

test("Updates: Update now swaps in the new version, the program restarts and the window works again at a fresh address", async (t) => {
  // The program runs from a copy in the test's folder, since the install
  // replaces the running program's file. The new version is that same build
  // (without its debug sections, to keep the download small), signed with
  // the test's key: the new copy is told apart by its process and address.
  const scratch = mkdtempSync(path.join(tmpdir(), "tovan-update-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const file = path.join(scratch, "tovan-desktop");
  if (spawnSync("strip", ["--strip-debug", "-o", file, PROGRAM]).status !== 0) copyFileSync(PROGRAM, file);
  const service = await updateService(t, readFileSync(file));
  let exe = null;
  // Whatever runs from the copy when the test ends, passed or not.
  t.after(() => { if (exe) for (const pid of processesOf(exe)) process.kill(pid, "SIGKILL"); });
  const { page, problems, program } = await open(t, { program: { settings: { access_code: CODE },
    bin: { "tovan-desktop": { copy: file } }, run: "bin/tovan-desktop",
    files: { "overrides.json": JSON.stringify({ services: { update: service.base }, update_public_key: service.publicHex }) },
    envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" } } });
  exe = path.join(program.dir, "bin", "tovan-desktop");
  const [firstPid] = processesOf(exe);
  assert.equal(firstPid, program.child.pid);
  // The new copy prints its window's address where the old one was started.
  let printed = "";
  program.child.stdout.on("data", (d) => { printed += d; });
  const oldEnded = new Promise((resolve) => program.child.once("exit", (code, signal) => resolve({ code, signal })));

  await showSection(page, "options");
  await page.waitForFunction(() => /^Version 99\.0\.0 is ready — you're on .+\. One click does it all\.$/.test(document.getElementById("update-note").textContent),
    null, { timeout: WAIT });
  const current = /you're on (.+)\. One click/.exec(await page.textContent("#update-note"))[1];
  const notes = [];
  await page.exposeFunction("__note", (text) => { notes.push(text); });
  await page.evaluate(() => {
    const note = document.getElementById("update-note");
    new MutationObserver(() => window.__note(note.textContent)).observe(note, { childList: true, characterData: true, subtree: true });
  });
  await page.click("#update-btn");
  // The old copy ends, or the page says why it could not.
  let timer;
  const failed = page.waitForFunction(() => document.getElementById("update-btn").textContent === "Try again", null, { timeout: 0 })
    .then(async () => `the install failed: ${await page.textContent("#update-note")}`, () => null);
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve("the old copy did not end"), WAIT * 9); });
  const ended = await Promise.race([oldEnded, failed, late]);
  clearTimeout(timer);
  assert.deepEqual(ended, { code: 0, signal: null });
  // From here the service lists the version now installed.
  service.offered.version = current;
  await page.waitForFunction(() => document.getElementById("update-note").textContent
    === "Tovan Desktop restarted in a new window. You can close this one.", null, { timeout: WAIT * 3 });
  assert.equal(await page.textContent("#update-btn"), "Updating…");
  assert.equal(await page.isDisabled("#update-btn"), true);
  assert.deepEqual([...new Set(notes)], ["Downloading the new version…",
    "Swapping in the new version — Tovan Desktop reopens itself in a moment.",
    "Tovan Desktop restarted in a new window. You can close this one."]);
  // Only what the old copy's going cut short failed.
  assert.deepEqual(problems.filter((p) => !/^failed: \/__shell\/(events|invoke\/\w+|reply\/\w+) net::ERR_(CONNECTION_REFUSED|ABORTED|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING)$/.test(p)
    && !/^console: Failed to load resource: net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING)$/.test(p)), []);

  const line = /Open the Tovan Desktop window: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})/;
  const [, address, port] = await waitFor("the new copy's window address", async () => line.exec(printed), { wait: WAIT * 6 });
  assert.notEqual(`http://127.0.0.1:${port}`, program.origin, "a fresh address");
  const [secondPid] = await waitFor("the new copy's process", async () => processesOf(exe));
  assert.notEqual(secondPid, firstPid);
  assert.equal(readFileSync(exe).equals(readFileSync(file)), true, "the new version's file is in place");
  assert.equal(existsSync(path.join(program.dir, "bin", "tovan-desktop.old.exe")), false, "the old copy's file is gone");

  // A new page at the new address works: the state, a section, the version.
  const context = await browser.newContext({ viewport: { width: 960, height: 760 } });
  t.after(() => context.close());
  const fresh = await context.newPage();
  const freshProblems = [];
  fresh.on("pageerror", (e) => freshProblems.push(`page error: ${e}`));
  await fresh.goto(address, { waitUntil: "load" });
  await fresh.waitForURL(`http://127.0.0.1:${port}/`);
  await fresh.waitForFunction(() => document.documentElement.dataset.frame === "ready" && !!window.Tovan
    && window.Tovan.state() !== null, null, { timeout: WAIT });
  await showSection(fresh, "options");
  await fresh.waitForFunction((v) => document.getElementById("update-note").textContent === `Version ${v}`, current, { timeout: WAIT });
  assert.equal(await fresh.textContent("#update-btn"), "Check for updates");
  const log = readFileSync(path.join(program.data, "tovan-desktop.log"), "utf8");
  assert.match(log, /Updated to the new version[\s\S]*Started Tovan Desktop .+ \(--after-update\)/);

  // And it stops from its window as any copy does.
  await fresh.click("#quit-btn");
  await waitFor("the new copy to end", async () => processesOf(exe).length === 0, { wait: WAIT * 3 });
  assert.deepEqual(freshProblems, []);
});

test("Quit ends the program with 0 and writes keep-running's marker", async (t) => {
  const { page, program } = await open(t, { program: { settings: { access_code: CODE } } });
  const ended = new Promise((resolve) => program.child.once("exit", (code, signal) => resolve({ code, signal })));
  await showSection(page, "options");
  assert.equal(await page.isVisible("#quit-btn"), true);
  await page.click("#quit-btn");
  assert.deepEqual(await ended, { code: 0, signal: null });
  assert.ok(existsSync(path.join(program.data, "quit-on-purpose")), "the quit marker");
  const log = readFileSync(path.join(program.data, "tovan-desktop.log"), "utf8");
  assert.match(log, /Quit from the tray menu/);
  // The page says it has lost the program.
  await page.waitForFunction(() => document.getElementById("svc-state").textContent === "Not connected to Tovan Desktop", null, { timeout: WAIT });
});

test("The browser prompt: an agent's job shows its scope, focus on Block, no way out but an answer; never asked again", async (t) => {
  const { page, problems, program } = await open(t, { clock: true, program: { settings: { access_code: CODE } } });
  const started = await fetch(`${program.api}/v1/tovan/tools/rpc`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "browser_start", arguments: {
      goal: "Download the March invoice", acceptance: "invoice-03.pdf is downloaded",
      scope: { sites: ["example.com", "billing.example.com"], actions: ["read", "click", "download"], max_seconds: 150,
        max_downloads: 2 } } } }),
  });
  assert.equal(started.status, 200, await started.clone().text());
  await page.clock.runFor(4100);
  await page.waitForSelector(".browser-ask", { timeout: WAIT });
  const lines = await page.evaluate(() => [...document.querySelectorAll(".browser-ask .scope-line")].map((l) => l.textContent));
  assert.equal(await page.textContent(".browser-ask .panel-title"), "An agent wants to use your browser");
  assert.equal(await page.textContent(".browser-ask .goal"), "Download the March invoice");
  assert.deepEqual(lines.slice(0, 1), ["Sites: billing.example.com, example.com"]);
  assert.ok(lines.some((l) => l === "Time limit: 3 min"), lines.join(" | "));
  assert.ok(lines.some((l) => l === "Downloads: 2"), lines.join(" | "));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Block");
  // Neither Escape nor a click outside closes it.
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible(".browser-ask"), true);
  await shoot(page, "browser-prompt-960x760.png");
  // Answered by keyboard: Tab to Approve, Enter.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Approve");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".browser-ask", { state: "detached", timeout: WAIT });
  await waitFor("the approval", () => page.evaluate(() => window.__calls.some((c) => c.name === "pc_call"
    && c.args.path === "/tovan/browser/extension/approve")));
  const approval = await page.evaluate(() => window.__calls.find((c) => c.name === "pc_call" && c.args.path === "/tovan/browser/extension/approve").args);
  assert.equal(approval.method, "POST");
  assert.equal(approval.body.allow, true);
  // Not asked again, however often the program is asked.
  for (let i = 0; i < 3; i++) await page.clock.runFor(4100);
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === "pc_call" && c.args.path === "/tovan/browser/pending").length >= 3,
    null, { timeout: WAIT });
  assert.equal(await page.isVisible(".browser-ask"), false);
  assert.deepEqual(problems, []);
});

test("From 420 × 500 up nothing scrolls sideways; screenshots", async (t) => {
  const { page, problems } = await open(t, { viewport: { width: 420, height: 500 }, program: { settings: { access_code: CODE } } });
  for (const name of ["connected", "pictures", "activity", "options"]) {
    await showSection(page, name);
    await page.waitForTimeout(100);
    const m = await measure(page);
    assert.ok(m.sideways <= 0 && m.mainSideways <= 0, `${name}: ${JSON.stringify(m)}`);
  }
  await showSection(page, "connected");
  await shoot(page, "dashboard-420x500.png");
  await showSection(page, "options");
  await shoot(page, "settings-420x500.png");
  await page.setViewportSize({ width: 960, height: 760 });
  await showSection(page, "connected");
  await page.waitForFunction(() => /%$/.test(document.querySelector('#dash-dials [data-dial="ram"] .dial-reading').textContent), null, { timeout: WAIT });
  await shoot(page, "dashboard-960x760-dark.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
  await shoot(page, "dashboard-960x760-light.png");
  await showSection(page, "options");
  await shoot(page, "settings-960x760-light.png");
  assert.deepEqual(problems, []);
});
