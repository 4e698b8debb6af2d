// Reading aloud in headless Chromium against the running program, its
// offline voice installed with a stand-in speech engine (a script that writes
// a real WAV file for each piece and logs what it was asked): the Voice card,
// Test, a long reply read in pieces while it plays, pause and resume by the
// message's button, a piece of sound that isn't PCM, a failing first piece
// falling back to the system voices (none in headless Chromium), the offline
// voice switched off, three agents' voices, and the smallest window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { WAIT, launchBrowser, measure, openWindow, shoot, waitFor } from "./support.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const DATA = "appdata/com.kemro.tovan.desktop";
const MODEL = `${DATA}/voice/kokoro-int8-multi-lang-v1_0`;
const ENGINE = `${DATA}/voice/engine/sherpa-onnx-offline-tts`;

// The stand-in engine: 40 ms of a tone per character, 16-bit PCM at 24 kHz;
// words holding FLOAT come back as float samples, words holding BROKEN make
// it fail. Each run is logged as {text, sid}.
const FAKE_ENGINE = `#!/usr/bin/env node
const fs = require("fs");
const args = process.argv.slice(2);
const arg = (name) => (args.find((a) => a.startsWith("--" + name + "=")) || "").slice(name.length + 3);
const text = args[args.length - 1].trim();
fs.appendFileSync(process.env.TTS_LOG, JSON.stringify({ text, sid: Number(arg("sid")) }) + "\\n");
if (text.includes("BROKEN")) { process.stderr.write("The engine fell over\\n"); process.exit(1); }
const float = text.includes("FLOAT");
const count = text.length * 960;
const width = float ? 4 : 2;
const b = Buffer.alloc(44 + count * width);
b.write("RIFF", 0); b.writeUInt32LE(36 + count * width, 4); b.write("WAVE", 8);
b.write("fmt ", 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(float ? 3 : 1, 20); b.writeUInt16LE(1, 22);
b.writeUInt32LE(24000, 24); b.writeUInt32LE(24000 * width, 28); b.writeUInt16LE(width, 32); b.writeUInt16LE(width * 8, 34);
b.write("data", 36); b.writeUInt32LE(count * width, 40);
for (let i = 0; i < count; i++) {
  const v = Math.sin(i / 10) * 0.5 * (1 + (i % 9000) / 9000);
  if (float) b.writeFloatLE(v, 44 + i * 4); else b.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
}
fs.writeFileSync(arg("output-filename"), b);
`;

async function openProgram(t, { viewport, model = true, files: more = {}, envFromDir = {} } = {}) {
  const files = {
    [`${DATA}/voice/engine/.complete`]: "ok",
    [ENGINE]: FAKE_ENGINE,
    "tts.log": "",
    ...more,
  };
  if (model) {
    Object.assign(files, { [`${MODEL}/.complete`]: "ok", [`${MODEL}/model.int8.onnx`]: "x", [`${MODEL}/voices.bin`]: "x",
      [`${MODEL}/tokens.txt`]: "x", [`${MODEL}/espeak-ng-data/phontab`]: "x" });
  }
  const opened = await openWindow(t, browser, { viewport, program: { files, envFromDir: { TTS_LOG: "tts.log", ...envFromDir } } });
  chmodSync(path.join(opened.program.dir, ENGINE), 0o700);
  const { page } = opened;
  await page.evaluate(() => window.Tovan.set("tovan_language", "en"));
  return opened;
}

function spoken(program) {
  const file = path.join(program.dir, "tts.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// A chat of the user's own holding these answers, opened.
async function openChatWith(page, answers) {
  await page.evaluate(async (answers) => {
    const now = Date.now();
    const id = "read-" + now;
    const messages = [{ id: "u1", role: "user", text: "Tell me a story", time: now - 1000, model: "" }];
    answers.forEach((a, n) => messages.push({ id: "a" + n, role: "assistant", text: a.text, time: now, model: a.model || "" }));
    const chat = { id, createdAt: now, updatedAt: now, title: "Story", customTitle: "", model: "", mainModel: "", preview: "",
      mixed: false, agents: [], messages, imageData: {} };
    await window.Tovan.invoke("my_chat_put", { chat });
    await window.Tovan.openMyChat(id, "Story");
  }, answers);
  await page.waitForSelector(".msg.theirs .read-btn", { timeout: WAIT });
}

const player = (page) => page.evaluate(() => {
  const p = document.getElementById("read-player");
  const play = document.getElementById("read-play");
  return { open: !!p && !p.hidden, state: play ? play.dataset.state : null, time: document.getElementById("read-time")?.textContent,
    draws: Number(document.getElementById("read-wave")?.dataset.draws || 0), track: window.TovanVoice.track() };
});
const speaks = (page) => page.evaluate(() => window.__calls.filter((c) => c.name === "voice_speak").map((c) => c.args));

// A reply of 1,000 characters in sentences.
const LONG = Array.from({ length: 30 }, (_, i) => `This is sentence number ${i + 1} of the tale.`).join(" ").slice(0, 999) + ".";

test("the offline voice: the Voice card, Test, a long reply read in pieces, pause and resume, a piece that isn't PCM", async (t) => {
  const { page, problems, program } = await openProgram(t);
  await page.evaluate(() => window.Tovan.showPage("options"));
  await waitFor("the Voice card", () => page.evaluate(() => !document.getElementById("voice-offline").hidden
    && document.getElementById("voice-title").textContent === "Natural voice (Kokoro)"));
  assert.equal(await page.textContent("#voice-note"), "Downloaded · runs on this device, works offline");
  assert.equal(await page.isVisible("#voice-download"), false);
  assert.equal(await page.isVisible("#voice-test"), true);
  assert.equal(await page.isChecked("#voice-use"), true);

  // Test reads the test phrase with the Settings voice (the pack's default).
  await page.click("#voice-test");
  await waitFor("the test phrase", () => spoken(program).length >= 1);
  assert.deepEqual(spoken(program)[0], { text: "Hello! This is Tovan, reading your replies with an offline voice.", sid: 3 });
  // Picking a voice keeps it and reads the phrase in it.
  await page.selectOption("#voice-pick", "5");
  await waitFor("the phrase in the picked voice", () => spoken(program).some((s) => s.sid === 5));
  assert.equal(await page.evaluate(() => window.Tovan.get("kokoro_voice")), "5");

  // A 1,000-character reply: three or more pieces, playing after the first.
  await openChatWith(page, [{ text: LONG }]);
  const before = (await speaks(page)).length;
  await page.click(".msg.theirs .read-btn");
  await waitFor("the player", async () => (await player(page)).open);
  await waitFor("every piece made", async () => !(await player(page)).track.growing);
  const pieces = (await speaks(page)).slice(before);
  assert.ok(pieces.length >= 3, `${pieces.length} pieces`);
  assert.ok(pieces.every((p) => p.text.length <= 380 && p.lang === "en" && p.voice === 5));
  assert.equal(pieces.map((p) => p.text).join(" "), LONG);
  let shown = await player(page);
  assert.equal(shown.track.made, pieces.reduce((n, p) => n + p.text.length * 960, 0));
  assert.match(shown.time, /^\d+:\d\d \/ 0:39$/);
  assert.equal(await page.textContent(".msg.theirs .read-btn"), "Stop reading");
  await shoot(page, "read-aloud-960x760-dark.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
  await shoot(page, "read-aloud-960x760-light.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "dark"));

  // The message's button pauses and resumes; the wave is not drawn while paused.
  if (shown.state === "playing") {
    await page.click(".msg.theirs .read-btn");
    await waitFor("paused", async () => (await player(page)).state === "paused");
  }
  const paused = await player(page);
  await page.waitForTimeout(400);
  assert.equal((await player(page)).draws, paused.draws, "nothing redrawn while nothing changes");
  await page.click(".msg.theirs .read-btn");
  await waitFor("playing again", async () => (await player(page)).state === "playing");
  // Space on the wave pauses too.
  await page.focus("#read-wave");
  await page.keyboard.press("Space");
  await waitFor("paused by Space", async () => (await player(page)).state === "paused");

  // Closing stops the engine and hides the player.
  await page.click("#read-close");
  await waitFor("the player closed", async () => !(await player(page)).open);
  await waitFor("voice_stop", () => page.evaluate(() => window.__calls.some((c) => c.name === "voice_stop")));
  assert.equal(await page.textContent(".msg.theirs .read-btn"), "Read aloud");

  // A piece that comes back as float samples is a failed piece: skipped.
  const mixed = "First part is fine. " + "A".repeat(370) + ". Here comes FLOAT sound. " + "B".repeat(370) + ". Last part is fine.";
  await openChatWith(page, [{ text: mixed }]);
  const asked = spoken(program).length;
  await page.click(".msg.theirs .read-btn");
  await waitFor("every piece made", async () => { const p = await player(page); return p.open && !p.track.growing; });
  shown = await player(page);
  const these = spoken(program).slice(asked);
  assert.equal(these.length, 5);
  assert.equal(these.filter((s) => s.text.includes("FLOAT")).length, 1, "the float piece was asked for");
  const made = these.filter((s) => !s.text.includes("FLOAT")).reduce((n, s) => n + s.text.length * 960, 0);
  assert.equal(shown.track.made, made);
  assert.deepEqual(problems, []);
});

test("a first piece that fails falls back to the system voice; switched off, the player never opens", async (t) => {
  const { page, problems } = await openProgram(t);
  await openChatWith(page, [{ text: "BROKEN start. Then more words." }]);
  await page.click(".msg.theirs .read-btn");
  // Headless Chromium has no speech voices: the no-voice path.
  await page.waitForSelector("#toast:not([hidden])", { timeout: WAIT });
  assert.equal(await page.textContent("#toast"), "This computer has no voice to read with");
  assert.equal((await player(page)).open, false);
  await page.evaluate(() => window.Tovan.showPage("options"));
  await waitFor("the failure under the Voice card", () => page.evaluate(() => !document.getElementById("voice-error").hidden));
  assert.equal(await page.textContent("#voice-error"), "The engine fell over");

  // Switched off: the system voice reads (none here), no piece is made.
  await page.click("#voice-use");
  assert.equal(await page.evaluate(() => window.Tovan.get("use_kokoro")), "0");
  const before = (await speaks(page)).length;
  await page.evaluate(() => { const toast = document.getElementById("toast"); toast.hidden = true; toast.textContent = ""; });
  await openChatWith(page, [{ text: "Plain words to read." }]);
  await page.click(".msg.theirs .read-btn");
  await waitFor("the toast", async () => (await page.textContent("#toast")) === "This computer has no voice to read with");
  assert.equal((await speaks(page)).length, before);
  assert.equal((await player(page)).open, false);
  assert.deepEqual(problems, []);
});

test("three agents get three voices, Claude the Settings one; read replies aloud reads a new answer; 420×500 by keyboard", async (t) => {
  const { page, problems, program } = await openProgram(t, { viewport: { width: 420, height: 500 } });
  await openChatWith(page, [{ text: "One.", model: "custom/gpt-x" }, { text: "Two.", model: "custom/grok-y" },
    { text: "Three.", model: "claude-cli/opus" }, { text: "Four.", model: "custom/gemini-z" }]);
  const buttons = page.locator(".msg.theirs .read-btn");
  for (let n = 0; n < 4; n++) {
    const was = spoken(program).length;
    await buttons.nth(n).click();
    await waitFor("a piece", () => spoken(program).length > was);
    await page.click("#read-close");
  }
  const sids = spoken(program).map((s) => s.sid);
  assert.equal(sids.length, 4);
  assert.equal(sids[2], 3, "Claude keeps the Settings voice");
  assert.equal(new Set([sids[0], sids[1], sids[3], 3]).size, 4, `voices ${sids}`);

  // The player and the Voice cards fit the smallest window.
  await buttons.nth(0).click();
  await waitFor("the player", async () => (await player(page)).open);
  await shoot(page, "read-aloud-420x500.png");
  assert.equal((await measure(page)).sideways, 0);
  await page.evaluate(() => window.Tovan.showPage("options"));
  await page.waitForSelector("#voice-test", { state: "visible", timeout: WAIT });
  assert.equal((await measure(page)).sideways, 0);

  // "Read replies aloud" by keyboard: Space on the switch.
  await page.focus("#read-aloud-switch");
  await page.keyboard.press("Space");
  assert.equal(await page.evaluate(() => window.Tovan.get("read_aloud")), "1");
  await page.keyboard.press("Space");
  assert.equal(await page.evaluate(() => window.Tovan.get("read_aloud")), "0");
  assert.equal((await player(page)).open, false, "switching it off stops the reading");
  assert.deepEqual(problems, []);
});

// A loopback https download host with its own certificate: it sends half of
// the voice model's archive, then holds the rest until released.
async function startDownloads(t) {
  const dir = mkdtempSync(path.join(tmpdir(), "tovan-voice-downloads-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem", "-out", "cert.pem"], { cwd: dir, stdio: "ignore" });
  const model = "kokoro-int8-multi-lang-v1_0";
  mkdirSync(path.join(dir, model, "espeak-ng-data"), { recursive: true });
  for (const f of ["model.int8.onnx", "voices.bin", "tokens.txt"]) writeFileSync(path.join(dir, model, f), "x");
  writeFileSync(path.join(dir, model, "espeak-ng-data", "noise"), Buffer.from(Array.from({ length: 1 << 20 }, (_, i) => (i * 7919) % 251)));
  execFileSync("tar", ["-cjf", "model.tar.bz2", model], { cwd: dir });
  const archive = readFileSync(path.join(dir, "model.tar.bz2"));
  let release;
  const released = new Promise((r) => { release = r; });
  const host = { asked: [], release: () => release(), ca: path.join(dir, "cert.pem") };
  const server = https.createServer({ key: readFileSync(path.join(dir, "key.pem")), cert: readFileSync(path.join(dir, "cert.pem")) }, (req, res) => {
    host.asked.push(req.url);
    if (req.url !== `/k2-fsa/sherpa-onnx/releases/download/tts-models/${model}.tar.bz2`) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": archive.length });
    const half = Math.floor(archive.length / 2);
    res.write(archive.subarray(0, half));
    released.then(() => res.end(archive.subarray(half)));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  host.base = `https://127.0.0.1:${server.address().port}`;
  t.after(() => { release(); server.closeAllConnections(); server.close(); });
  return host;
}

test("Download shows its progress and Cancel, then the installed voice's Test and Delete", async (t) => {
  const host = await startDownloads(t);
  const { page, problems } = await openProgram(t, {
    model: false,
    files: { "overrides.json": JSON.stringify({ services: { downloads_github: host.base }, http_ca_file: host.ca }) },
    envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
  });
  await page.evaluate(() => window.Tovan.showPage("options"));
  await page.waitForSelector("#voice-download", { state: "visible", timeout: WAIT });
  assert.equal(await page.textContent("#voice-note"), "Offline option — works on every device, in English. One-time 132 MB download.");
  assert.equal(await page.isVisible("#voice-test"), false);
  await page.click("#voice-download");
  await page.waitForSelector("#voice-progress", { state: "visible", timeout: WAIT });
  await waitFor("the percent", async () => /^Downloading… \d+%$/.test(await page.textContent("#voice-progress-text")));
  assert.equal(await page.isVisible("#voice-cancel"), true);
  assert.equal(await page.isVisible("#voice-download"), false);
  host.release();
  await page.waitForSelector("#voice-test", { state: "visible", timeout: WAIT });
  assert.equal(await page.textContent("#voice-note"), "Downloaded · runs on this device, works offline");
  assert.equal(await page.isVisible("#voice-progress"), false);
  assert.deepEqual(host.asked, ["/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2"]);
  // Delete: the voice goes, Download is offered again.
  await page.click("#voice-delete");
  await page.waitForSelector("#voice-download", { state: "visible", timeout: WAIT });
  assert.deepEqual(problems, []);
});
