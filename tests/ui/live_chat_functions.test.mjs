// The live chats' pure helpers: whether the computer's copy of a message is
// the one sent from here, the one-line summary and ongoing action of a block
// of steps, running times, task lists and Claude's version.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { liveWords, wordsMatch, copyIsSent, liveTime, stepSummary, ongoingAction, runningTime, detailJson, taskList, claudeVersion } =
  require("../../ui/main.js");

test("a copy matches the sent words when wrapped, quoted differently or with a few stray keys before it", () => {
  const long = "Please rename every test helper in the support folder so they read the same way";
  const cases = [
    // copy, sent, matches
    ["Hello there", "hello   there", true],
    ["“Quoted” words and ‘more’", "\"quoted\" words and 'more'", true],
    ["fix the build\n📷 screenshot.png", "Fix the build", true],
    ["<pasted_content>fix it</pasted_content>", "fix it", true],
    // Four stray characters before it, the last a blank; five are too many.
    ["jjk ok go", "ok go", true],
    ["jjjk ok go", "ok go", false],
    ["jjk_ok go", "ok go", false],
    // Eight characters or more: the copy may hold up to 40 more.
    ["Some note first. make the tests pass", "make the tests pass", true],
    ["x".repeat(41) + "make the tests pass", "make the tests pass", false],
    ["x".repeat(40) + "make the tests pass", "make the tests pass", true],
    // Under eight, extra words are another message.
    ["please ok go now", "ok go", false],
    // Both 40 or more: one holding the other, however much longer.
    ["Earlier replies:\n" + "r".repeat(200) + "\n\n" + long, long, true],
    // Either can be the longer.
    ["make the tests pass", "Some note first. make the tests pass", true],
    ["something else entirely", "make the tests pass", false],
    ["", "", true],
    ["", "a", false],
  ];
  for (const [copy, sent, want] of cases) assert.equal(wordsMatch(copy, sent), want, JSON.stringify([copy, sent]));
  assert.equal(liveWords("  A\n\tB  "), "a b");
});

test("a copy said more than 120 s before the message went is another message", () => {
  const sent = 1_700_000_200_000;
  for (const [copyAt, want] of [[sent - 120_000, true], [sent - 120_001, false], [sent + 5000, true], [0, true]])
    assert.equal(copyIsSent("ok go", copyAt, "ok go", sent), want, String(copyAt));
  assert.equal(liveTime("2023-11-14T22:13:20.000Z"), 1_700_000_000_000);
  assert.equal(liveTime(1_700_000_000), 1_700_000_000_000);
  assert.equal(liveTime("nonsense"), 0);
});

test("a block of steps in one line, and what the app is doing now", () => {
  const cases = [
    [["Ran npm test"], "Ran 1 command"],
    [["Ran a", "Ran b", "Edited src/app.ts", "Edited src/app.ts"], "Ran 2 commands, edited app.ts"],
    [["Edited a.ts", "Edited C:\\w\\b.ts", "Created new.md", "Read x.md", "Read y.md", "Read z.md"], "Edited 2 files, created new.md, read 3 files"],
    [["Searched for foo", "Looked for files *.ts"], "Searched 2 times"],
    [["Searched the web: weather"], "Searched once"],
    [["Opened page", "Started an agent: check", "Updated the to-do list", "Tool › call"], "4 other steps"],
    [["Opened page"], "1 other step"],
    [["→ 3 lines", "Ran ls"], "Ran 1 command"],
    [[], ""],
  ];
  for (const [lines, want] of cases) assert.equal(stepSummary(lines), want, JSON.stringify(lines));
  const now = [
    [["Edited /home/sam/work/src/app.ts"], "Editing app"],
    [["Created C:\\Work\\notes\\plan.md"], "Creating plan"],
    [["Read README.md"], "Reading README.md"],
    [["Searched for todo"], "Searching for todo"],
    [["Looked for files *.md"], "Looking for files *.md"],
    [["Opened https://example.com/a/page.html"], "Opening page"],
    [["Searched the web: news"], "Searching the web: news"],
    [["Started an agent: review"], "Running an agent: review"],
    [["Updated the to-do list"], "Updating the to-do list"],
    [["Ran a command"], "Running a command"],
    [["Ran a command", "→ done"], "Running a command"],
    [["→ done"], "Thinking"],
    [[], "Thinking"],
  ];
  for (const [lines, want] of now) assert.equal(ongoingAction(lines), want, JSON.stringify(lines));
});

test("running times: seconds, minutes and seconds, hours and minutes", () => {
  for (const [ms, want] of [[0, "0s"], [59_999, "59s"], [60_000, "1m 0s"], [3_599_000, "59m 59s"], [3_600_000, "1h 0m"],
    [7_380_000, "2h 3m"], [-5, "0s"]]) assert.equal(runningTime(ms), want, String(ms));
});

test("task lists: the newest full list with every later change, JSON read in a guard", () => {
  const full = JSON.stringify({ todos: [{ content: "Read", status: "completed" }, { content: "Write", status: "in_progress" },
    { content: "Test", status: "pending" }, { step: "Ship", status: "pending" }] });
  const states = (l) => l.items.map((i) => i.text + ":" + i.state).join(" ");
  assert.equal(taskList([]), null);
  assert.equal(taskList(["{not json", "[1,2]", "plain words", JSON.stringify({ advance: true })]), null);
  let l = taskList([full]);
  assert.equal(states(l), "Read:done Write:active Test:todo Ship:todo");
  assert.equal(l.at, 0);
  l = taskList([full, "{broken", JSON.stringify({ advance: true })]);
  assert.equal(states(l), "Read:done Write:done Test:active Ship:todo");
  assert.equal(l.at, 2);
  l = taskList([full, JSON.stringify({ done: [3, 9, "x"] }), JSON.stringify({ start: 4 })]);
  assert.equal(states(l), "Read:done Write:todo Test:done Ship:active");
  // A newer full list replaces the older one and its changes.
  l = taskList([full, JSON.stringify({ advance: true }), JSON.stringify({ plan: [{ step: "Only", status: "active" }] }), "{}"]);
  assert.equal(states(l), "Only:active");
  assert.equal(l.at, 2);
  l = taskList([JSON.stringify({ items: [{ content: "A", status: "done" }, { content: "B" }] }), JSON.stringify({ advance: true })]);
  assert.equal(states(l), "A:done B:active");
  assert.equal(detailJson('{"__proto__": {"x": 1}}').x, undefined);
  assert.equal(detailJson(42), null);
});

test("Claude's version from a model id", () => {
  for (const [model, want] of [["claude-opus-4-5-20251101", "Opus 4.5"], ["claude-sonnet-4-20250514", "Sonnet 4"],
    ["claude-haiku-4-5", "Haiku 4.5"], ["gpt-5", ""], ["", ""]]) assert.equal(claudeVersion(model), want, model);
});
