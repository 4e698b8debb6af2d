// The chat list's pure functions, loaded by node without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const page = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "main.js"));

test("chatBrand: each rule, the first that holds winning, and the near misses", () => {
  const cases = [
    ["ollama/llama3:latest", "Ollama Remote"], ["llama3:8b", "Ollama Remote"], ["@desk/qwen2:7b", "Ollama Remote"],
    ["openai/llama3:8b", "Ollama Mobile"], // a ":" with a "/" and no "@" is not Ollama
    ["claude-desktop-id/abc", "Claude Desktop"], ["claude-desktop/x", "Claude Desktop"],
    ["openai/codex-cli/gpt-5", "Codex CLI"], ["codex-cli", "Other Chats"],
    ["claude-cli/opus", "Claude CLI"], ["@pc/claude-cli/opus", "Claude CLI"], ["x/claude-cli/opus", "Other Chats"],
    ["cursor-desktop/gpt", "Cursor"], ["cursor/gpt-5-high", "Cursor"], ["@pc/cursor/gpt-5", "Cursor"],
    ["@pc/x/cursor/gpt-5", "GPT Mobile"], ["mycursor/gpt-5", "GPT Mobile"],
    ["anthropic/claude-sonnet", "Claude Desktop"], ["Grok-4", "Grok Chats"], ["google/gemma-2", "Gemini Chats"],
    ["gemini-2.5", "Gemini Chats"], ["sonar-pro", "Perplexity Chats"], ["x/perplexity-r1", "Perplexity Chats"], ["perplexity/x", "Other Chats"],
    ["deepseek/deepseek-chat", "DeepSeek Chats"], ["moonshot-v1", "Kimi Chats"], ["kimi-k2", "Kimi Chats"],
    ["chatgpt/gpt-5", "GPT Mobile"], ["openai/o3-mini", "GPT Mobile"], ["o4", "GPT Mobile"], ["o2", "Other Chats"],
    ["mixtral-8x7b", "Mistral Chats"], ["phi3", "Ollama Mobile"], ["qwen", "Ollama Mobile"],
    ["", "Other Chats"], ["a-claude", "Other Chats"], [null, "Other Chats"],
  ];
  for (const [id, brand] of cases) assert.equal(page.chatBrand(id), brand, String(id));
});

test("kindOfBrand and kindShort", () => {
  for (const [brand, kind] of [["Claude CLI", "claude-cli"], ["  claude desktop (work)", "claude-desktop"],
    ["Cursor", "cursor-desktop"], ["CURSOR CLI", "cursor-desktop"], ["Codex CLI", "codex-cli"], ["  My App!! 2 ", "my-app-2"],
    ["***", "claude-cli"], ["", "claude-cli"], ["Zed_Agent", "zed-agent"]])
    assert.equal(page.kindOfBrand(brand), kind, brand);
  for (const [kind, short] of [["gpt", "GPT"], ["claude", "Claude API"], ["other", "other"], ["", "Tovan"], ["x", "Tovan"]])
    assert.equal(page.kindShort(kind), short);
});

test("inOrder: a new chat goes above hand-ordered ones; a drop goes just before its target", () => {
  const rows = ["a", "b", "c", "new"].map((key) => ({ key }));
  assert.deepEqual(page.inOrder(rows, ["c", "a", "b", "gone"]).map((r) => r.key), ["new", "c", "a", "b"]);
  assert.deepEqual(page.inOrder(rows, null).map((r) => r.key), ["a", "b", "c", "new"]);
  assert.deepEqual(page.movedOrder(["a", "b", "c"], "c", "a"), ["c", "a", "b"]);
  assert.deepEqual(page.movedOrder(["a", "b", "c"], "a", "c"), ["b", "a", "c"]);
  assert.deepEqual(page.movedOrder(["a", "b", "c"], "a", null), ["b", "c", "a"]);
});

test("ofAcctInUse and the accounts' names", () => {
  const accounts = {
    openai: { accounts: [{ id: "w", name: "Work" }, { id: "h", name: "" }], inUse: "w", picked: [] },
    claude: { accounts: [{ id: "only", name: "Solo" }], inUse: "only", picked: [] },
    deepseek: { accounts: [{ id: "d1", name: "One" }, { id: "d2", name: "Two" }], inUse: "d1", picked: ["d2"] },
  };
  const cases = [
    [["openai:w"], "GPT Mobile", true], [["openai:h"], "GPT Mobile", false], // the one in use when none is picked
    [["openai:gone"], "GPT Mobile", true], [["kimi:x"], "Kimi Chats", true], [["claude:only"], "Claude Desktop", true],
    [["deepseek:d1"], "DeepSeek Chats", false], [["deepseek:d2"], "DeepSeek Chats", true],
    [["deepseek:d1", "openai:w"], "DeepSeek Chats", true],
    [[], "GPT Mobile", true], [[], "DeepSeek Chats", false], [[], "Other Chats", true], [undefined, "Claude Desktop", true],
  ];
  for (const [tags, brand, shown] of cases) assert.equal(page.ofAcctInUse(tags, brand, accounts), shown, `${tags} ${brand}`);
  assert.equal(page.accountNames(["openai:w", "openai:h"], accounts), "Work + Account 2");
  assert.equal(page.accountNames(["openai:h", "openai:zz"], accounts), "Account 2 + Another device's account");
  assert.equal(page.accountNames(["openai:h"], accounts), "Account 2");
  assert.equal(page.accountNames(["claude:only"], accounts), "");
});

test("offeredGroups from the enabled models and the has list", () => {
  const got = page.offeredGroups(
    ["claude-cli/opus", "@desk/cursor/gpt-5", "cursor-desktop/x", "ollama/llama3:latest", "@attic/qwen:7b",
      "openai/gpt-5", "deepseek/deepseek-chat", "anthropic/claude-x", "mystery", "chatgpt/gpt-5"],
    ["claude-desktop", "codex-cli"]);
  assert.deepEqual(got.map((g) => `${g.brand}|${g.pc}`), ["Claude Desktop|", "Codex CLI|", "Cursor CLI|desk",
    "Ollama Remote|", "GPT Mobile|phone", "DeepSeek Chats|phone"]);
  assert.deepEqual(got.find((g) => g.brand === "Ollama Remote").pcs, ["attic"]);
  assert.deepEqual(page.offeredGroups([], ["ollama"]).map((g) => g.brand), ["Ollama Remote"]);
  assert.deepEqual(page.offeredGroups(null, null), []);
});

test("ago at each boundary", () => {
  const now = 1_700_000_000_000;
  const cases = [[0, "just now"], [29_000, "just now"], [31_000, "1 minute ago"], [90_000, "2 minutes ago"],
    [59 * 60000, "59 minutes ago"], [60 * 60000, "1 hour ago"], [89 * 60000, "1 hour ago"], [91 * 60000, "2 hours ago"],
    [23 * 3600000, "23 hours ago"], [23.6 * 3600000, "1 day ago"], [36 * 3600000, "2 days ago"]];
  for (const [back, text] of cases) assert.equal(page.ago(now - back, now), text, String(back));
});

test("ago in another language: the phrase is looked up first, then its number goes in", () => {
  const now = 1_700_000_000_000;
  const de = { "just now": "gerade eben", "1 minute ago": "vor 1 Minute", "%d minutes ago": "vor %d Minuten",
    "1 hour ago": "vor 1 Stunde", "%d hours ago": "vor %d Stunden", "1 day ago": "vor 1 Tag", "%d days ago": "vor %d Tagen" };
  const word = (s) => de[s] ?? s;
  const cases = [[0, "gerade eben"], [31_000, "vor 1 Minute"], [90_000, "vor 2 Minuten"], [60 * 60000, "vor 1 Stunde"],
    [91 * 60000, "vor 2 Stunden"], [23.6 * 3600000, "vor 1 Tag"], [36 * 3600000, "vor 2 Tagen"]];
  for (const [back, text] of cases) assert.equal(page.ago(now - back, now, word), text, String(back));
  // A phrase with no translation stays English, its number still in place.
  assert.equal(page.ago(now - 5 * 86400000, now, (s) => s), "5 days ago");
});

test("newestRows picks as a stable sort by time and the first k would", () => {
  const rows = [5, 9, 9, 1, 7, 9, 3, 7, 0, 12].map((when, i) => ({ key: "r" + i, when }));
  const sorted = (list, k) => [...list].sort((a, b) => b.when - a.when).slice(0, k).map((r) => r.key);
  for (const [list, k] of [[rows, 5], [rows, 1], [rows, 3], [rows, 10], [rows, 20], [rows, 0], [[], 5],
    [rows.slice(0, 3), 5], [[...rows].reverse(), 4], [rows.map((r) => ({ ...r, when: 4 })), 3]])
    assert.deepEqual(page.newestRows(list, k).map((r) => r.key), sorted(list, k), `${k} of ${list.map((r) => r.when)}`);
});

test("Recent, heading order and the sync line", () => {
  const now = 100 * 86400000;
  const rows = Array.from({ length: 12 }, (_, i) => ({ key: "r" + i, when: now - i * 3600000 * 8, on: false }));
  rows[11].on = true;
  assert.deepEqual(page.recentRows(rows, now).map((r) => r.key), ["r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"]);
  const old = [{ key: "x", when: 0, on: true }, { key: "y", when: 0, on: false }];
  assert.deepEqual(page.recentRows(old, now).map((r) => r.key), ["x"]);
  const midnight = now - 3600000;
  const groups = [{ key: "a", rows: [{ when: now - 7200000 }] }, { key: "b", rows: [{ when: now }, { when: now - 60 }] },
    { key: "c", rows: [{ when: now - 10 }] }];
  assert.deepEqual(page.headingOrder(groups, midnight).map((g) => g.key), ["b", "c", "a"]);
  assert.deepEqual(page.syncLine([]), { good: true, first: "All devices connected" });
  assert.deepEqual(page.syncLine(["ATTIC", "CUT"]), { good: false, first: "ATTIC, CUT not connected" });
  assert.deepEqual(page.syncLine([""]), { good: false, first: "PC not connected" });
});

test("the twelve-field settings patch: an empty or bad port keeps the state's, missing fields send the state's", () => {
  const latest = { port: 9123, openai_key: "sk-old", ollama_url: "http://127.0.0.1:11434", use_openai: true, use_ollama: false,
    use_chatgpt: true, use_bridge: true, bridge_url: "https://relay.example", use_claude_desktop: false,
    keep_text_copies: true, claude_reply_dir: "/r", claude_cli_dir: null };
  assert.equal(page.settingsPatch({ port: "" }, null), null, "nothing is saved before the first state");
  const cases = [
    [{ port: "" }, { port: 9123 }, true],
    [{ port: "80" }, { port: 9123 }, true],
    [{ port: "8800x" }, { port: 9123 }, true],
    [{ port: "65536" }, { port: 9123 }, true],
    [{ port: " 8800 " }, { port: 8800 }, false],
    [{}, { port: 9123 }, false],
    [{ use_ollama: true, openai_key: "sk-new" }, { use_ollama: true, openai_key: "sk-new" }, false],
  ];
  for (const [fields, changed, badPort] of cases) {
    const made = page.settingsPatch(fields, latest);
    assert.deepEqual(Object.keys(made.patch).sort(), [...page.PATCH_FIELDS].sort());
    assert.deepEqual(made.patch, { ...latest, ...changed }, JSON.stringify(fields));
    assert.equal(made.badPort, badPort, JSON.stringify(fields));
  }
});

test("a source's status marking", () => {
  const cases = [["", "Checking…", false], ["3 models", "3 models", false], ["Signed in · 12 chats", "Signed in · 12 chats", false],
    ["Off", "Off", false], ["No API key", "No API key", false], ["Not signed in", "Not signed in", false],
    ["Checking…", "Checking…", false], ["Can't reach Ollama", "Can't reach Ollama", true], ["models", "models", true],
    ["1 model", "1 model", false], ["Gone: 3 modelsx", "Gone: 3 modelsx", true]];
  for (const [text, shown, bad] of cases) assert.deepEqual(page.sourceStatus(text), { text: shown, bad }, text);
});

test("the model list's groups and Ollama's load and unload", () => {
  const groups = page.modelGroups([{ id: "ollama/a", backend: "ollama", enabled: true }, { id: "gpt-5", backend: "chatgpt", enabled: false },
    { id: "ollama/b", backend: "ollama", enabled: false }, { id: "x", backend: "grok", enabled: true }, { id: "y", backend: "nobody" }]);
  assert.deepEqual(groups.map((g) => g.head), ["ChatGPT · 0 of 1 on", "Ollama · 1 of 2 on", "Grok (xAI) API · 1 of 1 on"]);
  assert.deepEqual(page.modelGroups(undefined), []);
  assert.deepEqual(page.ollamaSwitch("m", false, true), { label: "Load", path: "/tovan/ollama/generate", body: { model: "m", keep_alive: -1, stream: false } });
  assert.deepEqual(page.ollamaSwitch("m", true, true).body.keep_alive, 0);
  assert.deepEqual(page.ollamaSwitch("m", true, false), { label: "Unload", path: "/tovan/ollama/load", body: { model: "m", on: false } });
});
