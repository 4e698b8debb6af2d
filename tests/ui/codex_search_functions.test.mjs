// The Codex Desktop section's reading of the app's window and the search
// section's rows, loaded by node without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
const Page = require(path.join(ui, "main.js"));
const Codex = require(path.join(ui, "codex_desktop.js"));
const Search = require(path.join(ui, "search.js"));

// Nodes as the screen route gives them; `at` is [left, top], 20 px high.
let ids = 0;
const node = (role, text, [left, top], width = 300) => ({ id: `n${ids++}`, role, text, left, top, width, height: 20 });
const text = (t, at) => node("text", t, at);
const button = (t, at) => node("button", t, at);
const BOX = node("edit", "Ask Codex anything", [340, 660], 700);
const screen = (...nodes) => ({ window: "300", context: "", nodes: [...nodes, BOX] });
// The usual head of a chat: its title, then the user's turn.
const HEAD = [text("Plan the trip", [400, 50]), text("You said:", [360, 100]), text("Hello", [360, 125])];

test("a screen's turns: lines joined by how far apart they are, and what is never message text", () => {
  const cases = [
    { name: "4 px apart: one line", nodes: [text("Codex said:", [360, 200]), text("First", [360, 230]), text("second", [360, 254])],
      codex: "First second" },
    { name: "10 px apart: a new paragraph", nodes: [text("Codex said:", [360, 200]), text("First", [360, 230]), text("Second", [360, 260])],
      codex: "First\n\nSecond" },
    { name: "texts on one row, left to right", nodes: [text("Codex said:", [360, 200]), text("right", [600, 230]), text("left", [360, 230])],
      codex: "left right" },
    { name: "window words, time stamps and project lines skipped",
      nodes: [text("Codex said:", [360, 200]), text("Copy", [360, 230]), text("10:42 AM", [360, 260]), text("Yesterday 9:05", [360, 290]),
        text("Today 12:30PM", [360, 320]), text("Project: trip", [360, 350]), text("Latest response", [360, 380]), text("Done.", [360, 410])],
      codex: "Done." },
    { name: "a word that only looks like a time stays", nodes: [text("Codex said:", [360, 200]), text("At 10:42 sharp", [360, 230])],
      codex: "At 10:42 sharp" },
    { name: "other buttons skipped; a generated picture joins the turn",
      nodes: [text("Codex said:", [360, 200]), button("Rate response", [360, 230]), button("Open file", [360, 260]),
        button("Generated image: a cat", [360, 290]), text("Here it is.", [360, 320])],
      codex: "🖼 Generated image: a cat\n\nHere it is." },
  ];
  for (const c of cases) {
    const read = Codex.readScreen(screen(...HEAD, ...c.nodes));
    assert.equal(read.title, "Plan the trip", c.name);
    assert.deepEqual(read.turns, [{ who: "you", text: "Hello" }, { who: "codex", text: c.codex }], c.name);
  }
});

test("what Codex is doing ends a turn as a step line", () => {
  const read = Codex.readScreen(screen(...HEAD, text("Codex said:", [360, 200]), text("Looking", [360, 230]),
    button("Worked for 2m 10s", [360, 260]), text("Thinking about the map", [360, 290]), text("lost words", [360, 320]),
    text("Searching the web", [360, 350]), text("Reading notes.md", [360, 380]), text("Thought for 4s", [360, 410]),
    text("Working", [360, 440])));
  assert.deepEqual(read.turns, [{ who: "you", text: "Hello" }, { who: "codex", text: "Looking" },
    { who: "step", text: "Worked for 2m 10s" }, { who: "step", text: "Thinking about the map" },
    { who: "step", text: "Searching the web" }, { who: "step", text: "Reading notes.md" }, { who: "step", text: "Thought for 4s" }]);
  for (const [t, doing] of [["Thinking", false], ["Thinking…", true], ["Working on it", true], ["Searching", true], ["Reads", false]])
    assert.equal(Codex.isDoing(t), doing, t);
});

test("Codex's chat list: a name seen on two buttons left of the chat area", () => {
  const left = (t, top) => button(t, [10, top]);
  const read = Codex.readScreen(screen(...HEAD,
    left("Plan the trip", 100), left("Unread Plan the trip", 140), left("Fix the build", 180), left("Fix the build", 220),
    left("Seen once", 260), left("New chat", 300), left("New chat", 340), left("Search", 380), left("Search", 420),
    left("Project actions for trip", 460), left("Project actions for trip", 500), left("Switch mode, current mode: Codex", 540),
    left("Switch mode, current mode: Codex", 580), button("Right of the edge", [700, 20]), button("Right of the edge", [700, 40])));
  assert.deepEqual(read.chats.map((c) => c.text), ["Plan the trip", "Fix the build"]);
  assert.equal(read.chats[0].node.top, 100, "the first button of a name is the one clicked");
});

test("the chat area's edge: 40 px left of the leftmost \" said:\", else of the box, else none", () => {
  // A text 30 px left of "You said:" is inside the area, one 50 px left is not.
  const read = Codex.readScreen(screen(text("Title", [400, 50]), text("You said:", [360, 100]), text("Inside", [330, 125]),
    text("Outside", [310, 150])));
  assert.deepEqual(read.turns, [{ who: "you", text: "Inside" }]);
  // No turn at all: the box sets the edge, and the first text is the title.
  const bare = Codex.readScreen(screen(text("Left of the box", [200, 50]), text("A new chat", [320, 60]), text("more", [320, 90])));
  assert.equal(bare.title, "A new chat");
  assert.deepEqual(bare.turns, []);
  assert.equal(bare.box.id, BOX.id);
  const none = Codex.readScreen({ window: "300", nodes: [text("Just words", [10, 10]), button("A", [10, 40]), button("A", [10, 80])] });
  assert.deepEqual([none.title, none.box, none.chats, none.turns, none.question], [null, null, [], [], null]);
  assert.deepEqual(Codex.readScreen(null).turns, []);
});

test("the question after the latest response, and the buttons that answer it", () => {
  const tail = [text("Codex said:", [360, 200]), text("Which day?", [360, 230]), text("Latest response", [360, 260]),
    text("Shall I book it?", [360, 290]), text("Or wait?", [360, 312]), button("Yes", [360, 340]), button("Copy", [420, 340]),
    button("Scroll to bottom", [480, 340]), button("Jump to latest", [540, 340]), button("No", [600, 340])];
  const read = Codex.readScreen(screen(...HEAD, ...tail));
  assert.equal(read.question.text, "Shall I book it?\nOr wait?");
  assert.deepEqual(read.question.answers.map((b) => b.text), ["Yes", "No"]);
  // Before "Latest response" nothing is asked; without a question no buttons are answers.
  assert.equal(Codex.readScreen(screen(...HEAD, text("Codex said:", [360, 200]), text("Which day?", [360, 230]))).question, null);
  assert.equal(Codex.readScreen(screen(...HEAD, text("Latest response", [360, 200]), text("Booked.", [360, 230]),
    button("Yes", [360, 260]))).question, null);
});

test("a message sent from here has arrived when Codex's copy is among the last six, said at most 5 s before", () => {
  const sentAt = Date.parse("2026-01-02T10:00:10.000Z");
  const sent = { text: "Book the hotel", at: sentAt };
  const user = (t, at) => ({ role: "user", text: t, at });
  const filler = Array.from({ length: 6 }, (_, i) => ({ role: "assistant", text: `reply ${i}` }));
  const cases = [
    ["3 s before it went", [user("Book the hotel", "2026-01-02T10:00:07.000Z")], true],
    ["after it went, with other spacing and case", [user("book  the Hotel", "2026-01-02T10:00:12.000Z")], true],
    ["6 s before: an older message with the same words", [user("Book the hotel", "2026-01-02T10:00:04.000Z")], false],
    ["other words", [user("Book the flight", "2026-01-02T10:00:12.000Z")], false],
    ["Codex's words, not the user's", [{ role: "assistant", text: "Book the hotel" }], false],
    ["further back than six", [user("Book the hotel", "2026-01-02T10:00:12.000Z"), ...filler], false],
    ["a window turn, of unknown time", [{ who: "you", text: "Book the hotel" }], true],
    ["a time in seconds", [user("Book the hotel", sentAt / 1000 - 2)], true],
  ];
  for (const [name, messages, arrived] of cases)
    assert.equal(Codex.hasArrived(sent, messages, Page.wordsMatch), arrived, name);
});

test("an action names the screen and the node, and carries input only when sending", () => {
  const scr = { window: "300", context: "Codex", nodes: [] };
  assert.deepEqual(Codex.actionBody(scr, BOX, "send", "Hi"), { window: "300", context: "Codex", action: "send", id: BOX.id,
    role: "edit", text: "Ask Codex anything", left: 340, top: 660, width: 700, height: 20, input: "Hi" });
  assert.equal("input" in Codex.actionBody(scr, BOX, "click", "Hi"), false);
});

test("search rows of other computers, and the browse view's headings", () => {
  const cases = [
    [{ id: "r1" }, { kind: "Tovan CLI · Linux" }, "Claude CLI Desk", "claude-cli"],
    [{ id: "cursor:c1" }, { kind: "Tovan CLI" }, "Cursor CLI Desk", "cursor-desktop"],
    [{ id: "cursor:c1" }, { kind: "Windows" }, "Cursor Desktop Desk", "cursor-desktop"],
    [{ id: "r2" }, {}, "Claude Desktop Desk", "claude-desktop"],
  ];
  for (const [chat, pc, where, kind] of cases) {
    assert.equal(Search.otherWhere(chat, pc, "Desk"), where);
    assert.equal(Search.otherKind(chat, pc), kind);
  }
  assert.deepEqual(Search.titleHits([{ title: "Rome notes" }, { title: "ROMAN roads" }, { title: "Paris" }, null], " rom ")
    .map((c) => c.title), ["Rome notes", "ROMAN roads"]);
  assert.deepEqual(Search.titleHits([{ title: "Rome" }], "  "), []);

  const midnight = 1000;
  const r = (title, when, brand) => ({ title, when, brand });
  const groups = Search.browseGroups([r("old claude", 10), r("today claude", 2000), r("older claude", 5)],
    [r("my old grok", 50, "Grok Chats"), r("my today", 1500, "GPT Mobile"), r("my old gpt", 60, "GPT Mobile"), r("my older grok", 40, "Grok Chats")],
    midnight);
  assert.deepEqual(groups.map((g) => [g.title, g.rows.map((x) => x.title)]), [
    ["Recent Chats", ["today claude", "my today"]],
    ["Claude Desktop", ["old claude", "older claude"]],
    ["GPT Mobile", ["my old gpt"]],
    ["Grok Chats", ["my old grok", "my older grok"]],
  ]);
  assert.equal(groups[0].flame, true);
  assert.deepEqual(Search.browseGroups([], [], midnight), []);

  const rows = Array.from({ length: 7 }, (_, i) => i);
  assert.deepEqual(Search.browseShown(rows, false), { rows: [0, 1, 2, 3, 4], more: "Show All 7" });
  assert.deepEqual(Search.browseShown(rows, true), { rows, more: "Show Less" });
  assert.deepEqual(Search.browseShown(rows.slice(0, 5), false), { rows: [0, 1, 2, 3, 4], more: "" });
});
