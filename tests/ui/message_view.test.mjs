// The message view's pure parts, without a document: how a message's words
// are read into blocks, the spreadsheet paste, Reply's quote, the agents'
// names and the hidden pairing code.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const page = require("../../ui/main.js");

// The blocks with their inline marks written out short: text as it is,
// **b**, `c`, <link|url>, {path}, / for a line break.
function flat(nodes) {
  return nodes.map((n) => {
    if (n.t === "text") return n.v;
    if (n.t === "br") return "/";
    if (n.t === "b") return `**${flat(n.c)}**`;
    if (n.t === "code") return `\`${n.v}\``;
    if (n.t === "link") return `<${flat(n.c)}|${n.url}>`;
    return `{${n.v}}`;
  }).join("");
}
function blocks(text) {
  const { blocks: out, options } = page.richBlocks(text, { paths: true });
  const shortList = (l) => ({ [l.ordered ? `ol${l.start}` : "ul"]: l.items.map((i) => (i.sub ? [flat(i.c), shortList(i.sub)] : flat(i.c))) });
  return {
    blocks: out.map((b) => {
      if (b.type === "code") return { code: b.text };
      if (b.type === "table") return { table: [b.head.map(flat), ...b.rows.map((r) => r.map(flat))] };
      if (b.type === "heading") return { [`h${b.level}`]: flat(b.c) };
      if (b.type === "list") return shortList(b);
      return { p: flat(b.c) };
    }),
    options,
  };
}

test("a message's words become blocks and inline marks", () => {
  const cases = [
    // Code inside bold, holding a Windows path: bold code, never backticks.
    ["Open **`C:\\Users\\me\\notes.txt`** now", [{ p: "Open **`C:\\Users\\me\\notes.txt`** now" }]],
    ["See https://example.com/a.", [{ p: "See <https://example.com/a|https://example.com/a>." }]],
    ["(https://example.com/x), then", [{ p: "(<https://example.com/x|https://example.com/x>), then" }]],
    ["[the docs](https://example.com/d) and [not a link](ftp://x)", [{ p: "<the docs|https://example.com/d> and [not a link](ftp://x)" }]],
    ["Saved in C:\\Temp\\out.log. Done", [{ p: "Saved in {C:\\Temp\\out.log}. Done" }]],
    ["Here: /home/me/notes.md, and /tmp alone", [{ p: "Here: {/home/me/notes.md}, and /tmp alone" }]],
    ["a **b `c` d** e", [{ p: "a **b `c` d** e" }]],
    ["**never closed and `never closed", [{ p: "**never closed and `never closed" }]],
    ["## Title\nline one\nline two\n\nnext", [{ h2: "Title" }, { p: "line one/line two" }, { p: "next" }]],
    ["```js\nlet a = '<b>';\n\n```\nafter", [{ code: "let a = '<b>';\n" }, { p: "after" }]],
    ["| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 |\nafter", [{ table: [["a", "b"], ["1", "2"], ["3"]] }, { p: "after" }]],
    ["| not | a table |\nplain", [{ p: "| not | a table |/plain" }]],
    ["- one\n- two\n  - two a\n  more of two a\n* three", [{ ul: ["one", ["two", { ul: ["two a/more of two a"] }], "three"] }]],
    ["3. three\n4) four\n- other sort ends it", [{ ol3: ["three", "four"] }, { ul: ["other sort ends it"] }]],
    ["1. one\n\n2. two", [{ ol1: ["one", "two"] }]],
    ["• dot\n1000. not an item", [{ ul: ["dot"] }, { p: "1000. not an item" }]],
    ["<img src=x onerror=alert(1)>", [{ p: "<img src=x onerror=alert(1)>" }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(blocks(text).blocks, want, JSON.stringify(text));
});

test("the choices line at the end is taken off and offers its options", () => {
  const cases = [
    ["Shall I?\n[choices: Yes | No | Yes]", "Shall I?", ["Yes", "No"]],
    ["Pick\n[CHOICES: a | | b | c | d | e]", "Pick", ["a", "b", "c", "d"]],
    ["Cut off [choices: a | b", "Cut off", []],
    ["[choices: a | b] and more words", "[choices: a | b] and more words", []],
    ["No line here", "No line here", []],
  ];
  for (const [text, rest, options] of cases) {
    assert.deepEqual(page.splitChoices(text), { text: rest, options }, text);
    assert.deepEqual(blocks(text).options, options);
  }
});

test("a megabyte of brackets and asterisks is read in linear time", () => {
  const runs = ["[".repeat(1 << 20), "*".repeat(1 << 20), "[*".repeat(1 << 19), "**`[".repeat(1 << 18),
    "C:\\".repeat(1 << 18), "/a".repeat(1 << 19), "`".repeat(1 << 20), "[x](".repeat(1 << 18)];
  for (const text of runs) {
    const started = process.hrtime.bigint();
    const { blocks: out } = page.richBlocks(text, { paths: true });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    assert.ok(out.length >= 1);
    // Generous for any machine; a quadratic reading takes minutes.
    assert.ok(ms < 8000, `${JSON.stringify(text.slice(0, 8))}…: ${ms} ms`);
  }
});

test("cells pasted from a spreadsheet become a table in the box", () => {
  const cases = [
    ["a\tb\n1\t2\n3\t4\n", "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |"],
    ["name\tnote\r\n\"x\"\"y\"\t\"two\nlines\"\r\nz\ta|b\r\n", "| name | note |\n| --- | --- |\n| x\"y | two lines |\n| z | a\\|b |"],
    ["a\tb\tc\n1\n", "| a | b | c |\n| --- | --- | --- |\n| 1 |  |  |"],
    ["one\ttwo\n", null],
    ["only\nrows\n", null],
    ["a\nb\tc", "| a |  |\n| --- | --- |\n| b | c |"],
  ];
  for (const [text, want] of cases) assert.equal(page.spreadsheetTable(text), want, JSON.stringify(text));
});

test("Reply quotes the words, folded and cut at 240 characters back to a blank", () => {
  const long = "word ".repeat(100);
  const got = page.replyQuote("Claude", long);
  const quoted = got.slice("Replying to Claude: > ".length, -2);
  assert.ok(got.startsWith("Replying to Claude: > word word"));
  assert.ok(got.endsWith("…\n\n"));
  assert.ok(quoted.length <= 241, quoted.length);
  assert.match(quoted, /^(word )*word…$/);
  assert.equal(page.replyQuote("you", "  two\n\nlines  "), "Replying to you: > two lines\n\n");
  assert.equal(page.replyQuote("you", "x".repeat(300)), `Replying to you: > ${"x".repeat(240)}…\n\n`);
});

test("agents' names", () => {
  const models = [{ id: "openai/gpt-4o", name: "GPT-4o (fast)" }, { id: "claude-cli/sonnet", name: "sonnet" }];
  const cases = [
    ["claude-cli/opus", "Claude Opus 5.5"],
    ["claude-cli/opus#2", "Claude Opus 5.5 2"],
    ["claude-cli/sonnet", "Claude Sonnet 5.5"],
    ["claude-cli/mystery", "Claude Mystery"],
    ["ollama/llama3:latest", "llama3"],
    ["ollama/qwen:7b", "qwen:7b"],
    ["chatgpt/gpt-6-astra", "GPT-6 Astra"],
    ["openai/gpt-5.5", "GPT-5.5"],
    ["openai/gpt-4o", "GPT-4o (fast)"],
    ["openai/o3", "o3"],
    ["deepseek/deepseek-chat", "deepseek-chat"],
    ["claude/claude-x", "claude-x"],
    ["claude-desktop-id/abc", "Claude"],
    ["cursor-desktop/x", "Cursor"],
    ["codex-cli/gpt-5", "Codex gpt-5"],
    ["@pc7/claude-cli/haiku", "Claude Haiku 5.5"],
    ["@pc7/claude-cli/haiku#3", "Claude Haiku 5.5 3"],
    ["something", "something"],
  ];
  for (const [id, want] of cases) assert.equal(page.agentLabel(id, models), want, id);

  const stored = { "agentname:claude-cli/opus": "My Opus" };
  const read = (k) => stored[k] ?? null;
  assert.equal(page.guestName("you", read), "You");
  assert.equal(page.guestName("claude-cli/opus", read), "My Opus");
  assert.equal(page.guestName("claude-cli/opus#2", read), "My Opus 2");
  assert.equal(page.guestName("ollama/llama3:latest", read), "llama3");

  assert.equal(page.nextCopy("a", ["a"]), "a#2");
  assert.equal(page.nextCopy("a", ["a", "a#2", "a#3"]), "a#4");
  assert.equal(page.nextCopy("a", ["a", "a#3"]), "a#2");
});

test("the agents of an opened chat", () => {
  const enabled = ["claude-cli/opus", "chatgpt/gpt-5", "ollama/llama3"];
  const msg = (role, model, more = {}) => ({ role, model, text: "x", ...more });
  const cases = [
    // After the user's last message, leaving out errors and steps.
    [{ messages: [msg("assistant", "ollama/llama3"), msg("user", ""), msg("assistant", "claude-cli/opus"),
      msg("assistant", "gpt-5", { error: true })], agents: [] }, ["claude-cli/opus"]],
    // None after it: the last 12 answers with a model, then the stored agents, mapped and distinct.
    [{ messages: [msg("assistant", "gpt-5"), msg("user", "")], agents: ["llama3", "@pc/x", "gone/model"] },
      ["chatgpt/gpt-5", "ollama/llama3", "@pc/x"]],
    [{ messages: [], agents: ["claude-cli/a", "claude-cli/b", "claude-cli/c", "claude-cli/d", "claude-cli/e"] },
      ["claude-cli/a", "claude-cli/b", "claude-cli/c", "claude-cli/d"]],
  ];
  for (const [chat, want] of cases) assert.deepEqual(page.chatAgents(chat, enabled), want);
});

test("the pairing code hides its access code as dots, at least 8", () => {
  for (const [code, dots] of [["abcde", 8], ["x".repeat(20), 20], ["12345678", 8]]) {
    assert.equal(page.hiddenCode(code), "•".repeat(dots));
  }
  assert.equal(page.pairingCode("pc1", "abcde", false), "pc1.••••••••");
  assert.equal(page.pairingCode("pc1", "abcde", true), "pc1.abcde");
  assert.equal(page.pairingCode("", "abcde", true), "");
  assert.equal(page.pairingCode("pc1", "", true), "");
});

test("small texts of the view: ago, Save as text, drops, transcripts, the chooser", () => {
  const now = 1_800_000_000_000;
  for (const [then, want] of [[now - 20_000, "just now"], [now - 60_000, "1 minute ago"], [now - 5 * 60_000, "5 minutes ago"],
    [now - 3_600_000, "1 hour ago"], [(now - 30 * 3_600_000) / 1000, "1 day ago"], [now - 3 * 86_400_000, "3 days ago"]]) {
    assert.equal(page.ago(then, now), want);
  }
  assert.equal(page.chatAsText("", "1/2/2030", [{ role: "user", text: "hi" }, { role: "assistant", text: "yo", model: "m" },
    { role: "assistant", text: "?" }], (m) => (m.model ? "Agent" : "")), "Tovan chat\n1/2/2030\n\nYou:\nhi\n\nAgent:\nyo\n\nAnswer:\n?\n\n");
  assert.deepEqual(page.droppedPictures(["/a/1.PNG", "/a/2.txt", "/a/3.jpeg", "/a/4.webp", "/a/5.gif", "/a/6.bmp", "/a/x"]),
    ["/a/1.PNG", "/a/3.jpeg", "/a/4.webp", "/a/5.gif"]);
  assert.equal(page.transcriptWords("[00:00.000 --> 00:01.000]  hello there\n[00:01 --> 00:02] world\n\n"), "hello there world");
  const rows = (n, name) => Array.from({ length: n }, (_, i) => ({ title: `${name} ${i}`, when: i }));
  const groups = [{ name: "Tovan chats", rows: rows(10, "Mine") }, { name: "Claude CLI", rows: rows(3, "Cli") }];
  const shownNow = page.chooserGroups(groups, "");
  assert.deepEqual(shownNow.map((g) => [g.name, g.rows.length]), [["Recent", 8], ["Tovan chats", 8], ["Claude CLI", 3]]);
  assert.deepEqual(page.chooserGroups(groups, "CLI 2").map((g) => g.rows.map((r) => r.title)), [["Cli 2"]]);
  assert.deepEqual(page.chooserGroups(groups, "nothing"), []);
});

test("Cursor models fall into families and speeds, grouped by maker", () => {
  const cases = [
    ["GPT-5 High", "GPT-5", "High"],
    ["GPT-5 Low", "GPT-5", "Low"],
    ["Claude 4.5 Sonnet Thinking (current, default)", "Claude 4.5 Sonnet", "Thinking"],
    ["Claude 4.5 Opus (default)", "Claude 4.5 Opus", "Standard"],
    ["Composer 1", "Composer 1", "Standard"],
    ["GPT-5.1 Codex Max XHigh", "GPT-5.1 Codex", "Max XHigh"],
    ["Gemini 3 Pro Preview 1M", "Gemini 3 Pro", "Preview 1M"],
    ["Grok Code Fast -", "Grok Code", "Fast"],
    ["o3 Non-Thinking", "o3", "Non-Thinking"],
  ];
  for (const [name, family, speed] of cases) assert.deepEqual(page.cursorFamily(name), { family, speed }, name);
  const groups = page.cursorGroups([{ id: "a", name: "GPT-5 High" }, { id: "b", name: "GPT-5 Low" }, { id: "c", name: "Auto" },
    { id: "d", name: "GPT-4 Fast Edition" }, { id: "e", name: "GPT-6" }, { id: "f", name: "Mystery 2" }]);
  assert.deepEqual(groups.map((g) => [g.maker, g.families.map((f) => [f.family, f.speeds.map((x) => x.speed)])]), [
    ["Cursor", [["Auto", ["Standard"]]]],
    ["GPT", [["GPT-6", ["Standard"]], ["GPT-5", ["High", "Low"]], ["GPT-4 Edition", ["Fast"]]]],
    ["Other", [["Mystery 2", ["Standard"]]]],
  ]);
});
