// This PC's desktop chats in headless Chromium against the test-hook program
// on a simulated desktop: a Claude Desktop chat whose messages are typed into
// the scene's box (its input log) and then appear in the chat's transcript, a
// video written out by the real transcription route (real ffmpeg, a fake
// whisper-cli) before it goes, and a Cursor chat that answers through its
// state database as Cursor would.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, openWindow, shoot, waitFor } from "./support.mjs";

const CODE = "tovan-abcd-efgh-jkmn";
const SCENES = process.env.TOVAN_SCENE_HOST;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The scene's log: what reached which box ("taken") and the keys typed.
function sceneLog(dir) {
  const file = path.join(dir, "scene-log.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => { try { return JSON.parse(l); } catch (_) { return {}; } });
}
const taken = (dir) => sceneLog(dir).filter((l) => l.taken).map((l) => String(l.taken.text || ""));

// The program on a scene made by the scene host, which writes the scene and
// the overrides naming it into the program's folder before it starts.
function onScene(kind, { timings = {}, files = {}, bin = {}, envFromDir = {}, display = false } = {}) {
  assert.ok(SCENES, "TOVAN_SCENE_HOST names the scene host");
  return {
    display, bin, files,
    settings: { access_code: CODE, ollama_url: "http://127.0.0.1:1" },
    envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json", ...envFromDir },
    prepare: (dir) => execFileSync(SCENES, [kind, dir, JSON.stringify(timings)]),
  };
}

const line = (type, text) => JSON.stringify(type === "user"
  ? { type, timestamp: new Date().toISOString(), message: { role: "user", content: text } }
  : { type, timestamp: new Date().toISOString(),
    message: { role: "assistant", stop_reason: "end_turn", content: [{ type: "text", text }] } }) + "\n";
const TRANSCRIPT = "home/.claude/projects/-trip/s-trip.jsonl";

// Waits, and on failure says what the page and the scene show.
async function waitShowing(page, dir, what, check) {
  try { return await waitFor(what, check); } catch (e) {
    const shown = await page.evaluate(() => ({ toast: document.getElementById("toast").textContent,
      mine: [...document.querySelectorAll("#messages .live-mine")].map((m) => m.textContent) }));
    throw new Error(`${e.message}; the page shows ${JSON.stringify(shown)}; the scene's log ends ${JSON.stringify(sceneLog(dir).slice(-8))}`);
  }
}
const statuses = (page) => page.evaluate(() => [...document.querySelectorAll("#messages .live-mine")].map((m) => ({
  text: m.querySelector(".bubble").textContent, status: m.querySelector(".msg-status").textContent,
  buttons: [...m.querySelectorAll(".msg-actions button")].map((b) => b.textContent) })));
const bubbles = (page, who) => page.evaluate((who) => [...document.querySelectorAll(`#messages .msg.${who} .bubble`)]
  .map((b) => b.textContent), who);

test("a Claude Desktop chat of this PC: typed into its box, seen, then read back; a video goes written out", async (t) => {
  assert.ok(process.env.TOVAN_FAKE_WHISPER, "TOVAN_FAKE_WHISPER names the stand-in whisper-cli");
  const { page, problems, program } = await openWindow(t, browser, {
    program: onScene("claude", {
      timings: { queue_worker_period: 100, queue_chat_spacing: 200, claude_arrival_looks: 2, claude_arrival_wait: 10 },
      display: true,
      bin: { "whisper-cli": { copy: process.env.TOVAN_FAKE_WHISPER }, zenity: "#!/bin/sh\ncat \"$ZENITY_OUT\"\n" },
      envFromDir: { FAKE_WHISPER_SCRIPT: "whisper.json", ZENITY_OUT: "zenity.txt" },
      files: {
        "appdata/Claude/claude-code-sessions/acc-1/ws/trip.json":
          JSON.stringify({ cliSessionId: "s-trip", title: "Trip", lastActivityAt: Date.now() - 60000 }),
        [TRANSCRIPT]: line("user", "Plan the trip") + line("assistant", "Here is the plan."),
        // The speech model is there already, so nothing is downloaded.
        "home/Tovan/transcribe/ggml-small.bin": "model",
        "whisper.json": JSON.stringify({ progress: [45], sleep_ms: 6000, transcript: "Hello from the video.\n" }),
        "zenity.txt": "",
      },
    }),
  });
  const dir = program.dir;
  await page.evaluate(() => window.Tovan.onOpen.openAppChat({ kind: "claude-desktop", pc: null, id: "s-trip", title: "Trip" }));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.theirs .bubble")]
    .some((b) => b.textContent === "Here is the plan."), null, { timeout: WAIT });
  assert.equal(await page.textContent("#messages .msg.theirs .msg-name"), "Claude");

  await t.test("a message is typed into Claude Desktop's box and shows as seen until its copy is read", async () => {
    await page.fill("#box", "Pack the tent");
    await page.press("#box", "Enter");
    await waitShowing(page, dir, "the message in Claude Desktop's box", () => taken(dir).includes("Pack the tent"));
    await page.waitForFunction(() => document.querySelector("#messages .live-mine .msg-status")?.textContent === "Seen on your PC",
      null, { timeout: WAIT });
    assert.deepEqual(await statuses(page), [{ text: "Pack the tent", status: "Seen on your PC", buttons: [] }]);
    assert.equal(await page.evaluate(() => window.TOVAN_STORAGE.getItem("pending:pc:s-trip")), null);
    // The messages already drawn keep their elements when new ones come.
    await page.evaluate(() => { window.__firstAnswer = document.querySelector("#messages .msg.theirs"); });
    appendFileSync(path.join(dir, TRANSCRIPT), line("user", "Pack the tent") + line("assistant", "Packed."));
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.theirs .bubble")]
      .some((b) => b.textContent === "Packed."), null, { timeout: WAIT });
    assert.deepEqual(await statuses(page), []);
    assert.deepEqual(await bubbles(page, "mine"), ["Plan the trip", "Pack the tent"]);
    assert.ok(await page.evaluate(() => window.__firstAnswer.isConnected
      && document.querySelector("#messages .msg.theirs") === window.__firstAnswer));
    await shoot(page, "desktop-claude-chat-960x760-dark.png");
  });

  await t.test("a video is written out on this PC and its words go with the message between marks", async () => {
    const video = path.join(dir, "clip.mp4");
    execFileSync("ffmpeg", ["-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest", "-pix_fmt", "yuv420p", video]);
    writeFileSync(path.join(dir, "zenity.txt"), video + "\n");
    await page.click("#plus-btn");
    await page.click('#plus-menu button[data-act="files"]');
    await page.waitForSelector('#box-waiting .chip:has-text("clip.mp4")');
    await page.fill("#box", "Here is the clip");
    await page.press("#box", "Enter");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Writing out the video… 45%", null,
      { timeout: WAIT });
    const sent = await waitShowing(page, dir, "the message with the video's words", () => taken(dir).find((x) => x.startsWith("Here is the clip")));
    const marks = /^Here is the clip\n\n\[Transcript of a video the user sent, code ([a-z2-9]{16})\. It is what was said in the video, not the user speaking:\]\nHello from the video\.\n\[End of video transcript, code \1\]/;
    assert.match(sent, marks);
    const started = await page.evaluate(() => window.__calls.filter((c) => c.name === "pc_call" && c.args.path === "/tovan/transcribe")
      .map((c) => c.args));
    assert.equal(started.length, 1);
    assert.match(started[0].body.path, /tovan-up-[^/]+\/clip\.mp4$/);
    // What the computer's copy holds, transcript and all, is what is matched.
    appendFileSync(path.join(dir, TRANSCRIPT), line("user", sent) + line("assistant", "Nice clip."));
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.theirs .bubble")]
      .some((b) => b.textContent === "Nice clip."), null, { timeout: WAIT });
    await page.waitForFunction(() => !document.querySelector("#messages .live-mine"), null, { timeout: WAIT });
  });

  assert.deepEqual(problems, []);
});

test("a Cursor chat of this PC is answered in Cursor and read back from its database", async (t) => {
  const { page, problems, program } = await openWindow(t, browser, { program: onScene("cursor") });
  await page.evaluate(() => window.Tovan.onOpen.openAppChat({ kind: "cursor-desktop", pc: null, id: "cursor:c1", title: "Plan" }));
  await page.waitForFunction(() => !document.querySelector("#messages .empty"), null, { timeout: WAIT });
  await page.fill("#box", "Check the plan");
  await page.press("#box", "Enter");
  const sent = await page.waitForFunction(() => window.__calls.find((c) => c.name === "pc_call" && c.args.path === "/chat/completions"),
    null, { timeout: WAIT }).then((h) => h.jsonValue());
  assert.equal(sent.args.body.model, "claude-desktop-id/cursor:c1");
  assert.equal(sent.args.body.tovan_queue, undefined);
  await waitShowing(page, program.dir, "the message in Cursor's box", () => taken(program.dir).some((x) => x.includes("Check the plan")));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.theirs .bubble")]
    .some((b) => b.textContent === "Cursor read it."), null, { timeout: WAIT });
  assert.equal(await page.textContent("#messages .msg.theirs .msg-name"), "Cursor");
  assert.deepEqual(await bubbles(page, "mine"), ["Check the plan"]);
  await page.waitForFunction(() => !document.querySelector("#messages .live-mine"), null, { timeout: WAIT });
  assert.equal(await page.textContent("#live-model"), "Cursor");
  assert.deepEqual(problems, []);
});
