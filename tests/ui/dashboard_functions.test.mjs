// The pure functions of the Dashboard, pictures, settings and update flow,
// loaded by node without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const page = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "main.js"));

const reading = (stats) => Object.fromEntries(page.dialFigures(stats).map((d) => [d.name, [d.reading, d.second, d.fraction]]));

test("dials: unknown figures, zero totals and GB decimals", () => {
  const noCard = { ram_used: 7.5, ram_total: 15.6, disk_used: 120.4, disk_total: 456.2, gpu_util: null, gpu_temp: null,
    gpu_power: null, gpu_power_limit: null, gpu_fan: null, vram_used: null, vram_total: null, unified: false };
  const cases = [
    ["no NVIDIA card: every GPU dial unknown, RAM and disk real", noCard, {
      GPU: ["—", "", null], VRAM: ["—", "", null], RAM: ["48%", "7.5 / 15.6 GB", 7.5 / 15.6],
      "GPU temperature": ["—", "", null], "GPU power": ["—", "", null], "GPU fans": ["—", "", null],
      Disk: ["26%", "120 / 456 GB", 120.4 / 456.2] }],
    ["a card with every figure", { gpu_util: 37.6, gpu_temp: 64.4, gpu_power: 180.6, gpu_power_limit: 350, gpu_fan: 41,
      vram_used: 3.90625, vram_total: 16, ram_used: 99.96, ram_total: 128, disk_used: 0, disk_total: 99.95, unified: false }, {
      GPU: ["38%", "", 0.376], VRAM: ["24%", "3.9 / 16.0 GB", 3.90625 / 16], RAM: ["78%", "100.0 / 128 GB", 99.96 / 128],
      "GPU temperature": ["64°C", "", 0.644], "GPU power": ["181 W", "of 350 W", 180.6 / 350], "GPU fans": ["41%", "", 0.41],
      Disk: ["0%", "0.0 / 100.0 GB", 0] }],
    ["zero totals and a zero power limit are unknown", { ram_used: 1, ram_total: 0, disk_used: 0, disk_total: 0,
      gpu_power: 20, gpu_power_limit: 0, vram_used: 0, vram_total: 0 }, {
      RAM: ["—", "", null], Disk: ["—", "", null], "GPU power": ["—", "", null], VRAM: ["—", "", null] }],
    ["figures that are not numbers are unknown", { gpu_util: "37", gpu_temp: NaN, gpu_fan: Infinity, ram_used: "1", ram_total: 2 }, {
      GPU: ["—", "", null], "GPU temperature": ["—", "", null], "GPU fans": ["—", "", null], RAM: ["—", "", null] }],
    ["past full the needle stops at the end", { gpu_temp: 104, gpu_util: 100 }, {
      "GPU temperature": ["104°C", "", 1], GPU: ["100%", "", 1] }],
    ["nothing at all", null, { GPU: ["—", "", null], Disk: ["—", "", null] }],
  ];
  for (const [what, stats, want] of cases) {
    const got = reading(stats);
    for (const [name, [text, second, fraction]] of Object.entries(want)) {
      assert.equal(got[name][0], text, `${what}: ${name}`);
      assert.equal(got[name][1], second, `${what}: ${name}'s second line`);
      if (fraction === null) assert.equal(got[name][2], null, `${what}: ${name} has no needle`);
      else assert.ok(Math.abs(got[name][2] - fraction) < 1e-9, `${what}: ${name}'s needle`);
    }
  }
  assert.deepEqual(page.dialFigures({ unified: true }).map((d) => d.name),
    ["GPU", "Unified memory", "RAM", "GPU temperature", "GPU power", "GPU fans", "Disk"]);
  assert.deepEqual([99.94, 99.96, 100, 1234.5, 0.04].map(page.gbText), ["99.9", "100.0", "100", "1235", "0.0"]);
});

test("connections: the dot and the words of each source", () => {
  const base = { use_claude_desktop: true, use_chatgpt: true, use_openai: false, use_ollama: true, chatgpt_email: null,
    backends: { "claude-desktop": "Claude Desktop isn't installed", ollama: "3 models", openai: "12 models" } };
  const cases = [
    ["claude", base, "wait", "Claude Desktop isn't installed"],
    ["claude", { ...base, backends: { "claude-desktop": "4 chats" } }, "lit", "4 chats"],
    ["chatgpt", base, "wait", "Not signed in here — your phone can still use its own"],
    ["chatgpt", { ...base, chatgpt_email: "me@example.com" }, "lit", "Signed in as me@example.com"],
    ["chatgpt", { ...base, chatgpt_email: "" }, "lit", "ChatGPT user"],
    ["chatgpt", { ...base, use_chatgpt: false, chatgpt_email: "me@example.com" }, "off", "Off"],
    ["openai", base, "off", "Off"],
    ["ollama", base, "lit", "3 models"],
    ["ollama", { ...base, backends: {} }, "wait", "Checking…"],
  ];
  for (const [kind, state, dot, text] of cases)
    assert.deepEqual([page.sourceRow(kind, state).dot, page.sourceRow(kind, state).text], [dot, text], `${kind} ${JSON.stringify(state.backends)}`);
});

test("active chats: asked at most every 4 s, at once from the menu", () => {
  const cases = [[null, 1000, false, true], [10000, 13999, false, false], [10000, 14000, false, true], [10000, 10001, true, true]];
  for (const [last, now, fromMenu, due] of cases) assert.equal(page.activeChatsDue(last, now, fromMenu), due, `${last} ${now} ${fromMenu}`);
});

test("the settings filter: a heading match shows the card whole, else only the rows that match", () => {
  const cards = [
    { head: "General", rows: ["Display name", "Appearance", "Your messages", "Text size", "Language"] },
    { head: "Startup & storage", rows: ["Always keep Tovan running", "Start when you sign in", "Keep a text copy of every chat"] },
    { head: "Connection", rows: ["Use the Tovan bridge", "Bridge address", "Port", "Test connection"] },
  ];
  const cases = [
    ["", [[true, [1, 1, 1, 1, 1]], [true, [1, 1, 1]], [true, [1, 1, 1, 1]]]],
    ["   ", [[true, [1, 1, 1, 1, 1]], [true, [1, 1, 1]], [true, [1, 1, 1, 1]]]],
    ["CONNECTION", [[false, [0, 0, 0, 0, 0]], [false, [0, 0, 0]], [true, [1, 1, 1, 1]]]],
    ["tovan", [[false, [0, 0, 0, 0, 0]], [true, [1, 0, 0]], [true, [1, 0, 0, 0]]]],
    ["Bridge", [[false, [0, 0, 0, 0, 0]], [false, [0, 0, 0]], [true, [1, 1, 0, 0]]]],
    ["ge", [[true, [1, 1, 1, 1, 1]], [true, [1, 1, 1]], [true, [1, 1, 0, 0]]]],
    ["nothing like it", [[false, [0, 0, 0, 0, 0]], [false, [0, 0, 0]], [false, [0, 0, 0, 0]]]],
  ];
  for (const [query, want] of cases)
    assert.deepEqual(page.settingsFilter(cards, query), want.map(([show, rows]) => ({ show, rows: rows.map(Boolean) })), `"${query}"`);
});

test("the update flow's note and button in each state", () => {
  const available = { current: "1.2.0", latest: "1.3.0", state: "available", percent: 0, message: "", url: "http://u/downloads/x" };
  const current = { current: "1.2.0", latest: "1.2.0", state: "current", message: "This is the newest version." };
  const problem = { current: "1.2.0", latest: "", state: "problem", message: "The website answered 404." };
  const cases = [
    [{ status: null, quiet: true }, "", "Check for updates", false],
    [{ status: available, quiet: true }, "Version 1.3.0 is ready — you're on 1.2.0. One click does it all.", "Update now", false],
    [{ status: current, quiet: true }, "Version 1.2.0", "Check for updates", false],
    [{ status: current, quiet: false }, "Version 1.2.0 — this is the newest.", "Check for updates", false],
    [{ status: problem, quiet: true }, "Version 1.2.0", "Check for updates", false],
    [{ status: { ...problem, current: "" }, quiet: true }, "", "Check for updates", false],
    [{ status: problem, quiet: false }, "The website answered 404.", "Check for updates", false],
    [{ status: { state: "problem", message: "" }, quiet: false }, "Couldn't check just now.", "Check for updates", false],
    [{ status: current, phase: "checking" }, "Checking…", "Checking…", true],
    [{ status: available, phase: "downloading" }, "Downloading the new version…", "Updating…", true],
    [{ status: available, phase: "installing" }, "Swapping in the new version — Tovan Desktop reopens itself in a moment.", "Updating…", true],
    [{ status: available, phase: "failed", error: "The downloaded update looks wrong — check for updates again." },
      "The downloaded update looks wrong — check for updates again.", "Try again", false],
    [{ status: available, phase: "restarted" }, "Tovan Desktop restarted in a new window. You can close this one.", "Updating…", true],
  ];
  for (const [u, note, button, disabled] of cases)
    assert.deepEqual(page.updateView(u), { note, button, disabled }, JSON.stringify(u));
});

test("the browser prompt's scope lines and the job it asks about", () => {
  assert.deepEqual(page.browserJobLines({ sites: ["example.com", "shop.example"], actions: ["read", "click"], max_seconds: 61,
    max_credits: 3 }), [["Sites", "example.com, shop.example"], ["It may", "read, click"], ["Time limit", "2 min"],
    ["Credits", "3"], ["Downloads", "0"]]);
  assert.deepEqual(page.browserJobLines(null).map((l) => l[1]), ["", "", "0 min", "0", "0"]);
  const answered = new Set(["a"]);
  assert.equal(page.nextBrowserJob({ waiting: [{ id: "a" }, { id: "b", goal: "Buy" }] }, answered).id, "b");
  assert.equal(page.nextBrowserJob({ waiting: [{ id: "a" }] }, answered), null);
  assert.equal(page.nextBrowserJob(null, answered), null);
});

test("pictures: only those in view, at most four calls open", () => {
  const inView = ["a", "b", "c", "d", "e", "f"];
  const cases = [
    [new Set(), new Map(), 0, ["a", "b", "c", "d"]],
    [new Set(["a", "b"]), new Map(), 2, ["c", "d"]],
    [new Set(["a"]), new Map([["b", "data:"], ["c", null]]), 1, ["d", "e", "f"]],
    [new Set(["a", "b", "c", "d"]), new Map(), 4, []],
  ];
  for (const [asked, loaded, open, want] of cases) assert.deepEqual(page.picturesToAsk(inView, asked, loaded, open), want);
});
