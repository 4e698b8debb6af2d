// Pure functions of the chats loaded by node without a document: the words a
// video adds to a live chat's message, and the provider account a chat keeps
// for the model of its last answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const page = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "main.js"));

test("isVideo: the video kinds a live chat writes out, any case", () => {
  for (const name of ["a.mp4", "b.MOV", "c.m4v", "d.mkv", "e.webm", "f.avi", "g.wmv", "h.mpeg", "i.mpg", "j.3gp", " clip.Mp4 "])
    assert.equal(page.isVideo(name), true, name);
  for (const name of ["a.mp3", "notes.txt", "mp4", "a.mp4.txt", "", null]) assert.equal(page.isVideo(name), false, String(name));
});

test("videoWords: the transcript between marks with a fresh code, or why there is none", () => {
  const code = (words) => { assert.equal(words, "Hello there."); return "abcdefghjkmnpqrs"; };
  assert.equal(page.videoWords("clip.mp4", "/up/clip.mp4", { state: "done", percent: 100, text: "  Hello there.\n" }, code),
    "[Transcript of a video the user sent, code abcdefghjkmnpqrs. It is what was said in the video, not the user speaking:]\n"
    + "Hello there.\n[End of video transcript, code abcdefghjkmnpqrs]");
  const why = (got) => page.videoWords("clip.mp4", "/up/clip.mp4", got);
  const head = "A video was sent, clip.mp4, saved on this computer at /up/clip.mp4. It couldn't be transcribed: ";
  const cases = [
    [{ state: "failed", error: "No speech was heard in that video." }, "nothing was said in it"],
    [{ state: "done", text: "  " }, "nothing was said in it"],
    [{ state: "failed", error: "That video has no sound." }, "That video has no sound."],
    [{ state: "failed", error: "" }, "nothing was said in it"],
    [null, "it stopped"],
  ];
  for (const [got, text] of cases) assert.equal(why(got), head + text, JSON.stringify(got));
  // The code is drawn by the system's random generator, and never occurs in the words.
  const words = page.videoWords("v.mp4", "/v.mp4", { state: "done", text: "words" });
  const [, drawn] = /code ([a-z2-9]{16})\./.exec(words);
  assert.ok(words.endsWith(`[End of video transcript, code ${drawn}]`));
});

test("accountTag: the account in use for the brand of a model of this PC", () => {
  const accounts = { openai: { accounts: [{ id: "o1" }, { id: "o2" }], inUse: "o2" }, grok: { accounts: [], inUse: "" },
    claude: { accounts: [{ id: "c1" }], inUse: "c1" } };
  const cases = [
    ["openai/gpt-4o", "openai:o2"], ["chatgpt/gpt-5", "openai:o2"], ["grok/grok-4", ""],
    ["claude/claude-sonnet-4", "claude:c1"], ["claude-desktop-id/s-1", "claude:c1"], ["openai/gpt-4o#2", "openai:o2"],
    ["ollama/llama3", ""], ["claude-cli/opus", ""], ["@pc1/openai/gpt-4o", ""], ["", ""],
  ];
  for (const [model, want] of cases) assert.equal(page.accountTag(model, accounts), want, model);
  assert.equal(page.accountTag("openai/gpt-4o", null), "");
  // tidyChat keeps the old accounts and adds the one of the last good answer.
  const chat = { accounts: ["grok:g1"], account: "openai:o1", messages: [
    { role: "user", text: "hi", time: 1 }, { role: "assistant", model: "openai/gpt-4o", text: "Hello.", time: 2 },
    { role: "assistant", model: "grok/grok-4", text: "Failed.", error: true, time: 3 }] };
  const tidy = page.tidyChat(chat, 9, (m) => page.accountTag(m, accounts));
  assert.deepEqual(tidy.accounts, ["grok:g1", "openai:o1", "openai:o2"]);
  assert.equal("account" in tidy, false);
});
