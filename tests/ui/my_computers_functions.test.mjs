// My computers' pure functions, loaded by node without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const page = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "main.js"));

const MiB = 1048576;

test("sizes and progress: whole MB, at least 1 above nothing, GB from 1,024 MiB, the tick once all has gone", () => {
  for (const [bytes, text] of [[0, "0 MB"], [1, "1 MB"], [0.5 * MiB, "1 MB"], [1.49 * MiB, "1 MB"], [1.5 * MiB, "2 MB"],
    [1023 * MiB, "1023 MB"], [1024 * MiB - 1, "1024 MB"], [1024 * MiB, "1.0 GB"], [1536 * MiB, "1.5 GB"],
    [-5, "0 MB"], ["x", "0 MB"]])
    assert.equal(page.sizeText(bytes), text, String(bytes));
  for (const [p, text] of [
    [{ file: "a.bin", sent: 0.25 * MiB, size: 0.5 * MiB }, "a.bin: 1 MB / 1 MB"],
    [{ file: "a.bin", sent: 0.5 * MiB, size: 0.5 * MiB }, "a.bin: 1 MB / 1 MB ✓"],
    [{ file: "big.iso", sent: 512 * MiB, size: 2048 * MiB }, "big.iso: 512 MB / 2.0 GB"],
    [{ file: "empty", sent: 0, size: 0 }, "empty: 0 MB / 0 MB ✓"]])
    assert.equal(page.progressText(p), text);
});

test("a computer's system and program from its kind", () => {
  for (const [kind, system, program] of [["Windows", "windows", "Tovan Desktop"], ["", "windows", "Tovan Desktop"],
    ["macOS", "mac", "Tovan Desktop"], ["Linux", "linux", "Tovan Desktop"], ["Tovan CLI", "linux", "Tovan CLI"],
    ["tovan cli (mac)", "mac", "Tovan CLI"], ["cli", "linux", "Tovan Desktop"], ["Android phone", "windows", "Tovan Desktop"]]) {
    assert.equal(page.systemOf(kind), system, kind);
    assert.equal(page.programOf(kind), program, kind);
  }
});

test("a PC found on the network that is linked under its name is not offered again", () => {
  const found = [{ pc: "a", name: "Desk" }, { pc: "b", name: "Attic" }, { pc: "c", name: " attic " }, { pc: "d", name: "Den" }];
  assert.deepEqual(page.newlyFound(found, [{ name: "ATTIC" }, { name: "Desk (10.0.0.2)" }]).map((f) => f.pc), ["a", "d"]);
  assert.deepEqual(page.newlyFound(null, []), []);
});

test("where dropped files go: the row under the drop, the only PC, or what to say", () => {
  const rows = [{ name: "Desk", left: 0, top: 100, right: 400, bottom: 150 }, { name: "Attic", left: 0, top: 160, right: 400, bottom: 210 }];
  const cases = [
    ["on the second row, physical pixels at ratio 2", rows, { x: 200, y: 400 }, 2, ["Desk", "Attic"], { name: "Attic" }],
    ["on the first row at ratio 1", rows, { x: 10, y: 149 }, 1, ["Desk", "Attic"], { name: "Desk" }],
    ["between two rows", rows, { x: 10, y: 155 }, 1, ["Desk", "Attic"], { message: "Drop the files onto the PC to send them to." }],
    ["off every row with one PC linked", rows.slice(0, 1), { x: 500, y: 10 }, 1, ["Desk"], { name: "Desk" }],
    ["no position with one PC linked", rows.slice(0, 1), null, 1, ["Desk"], { name: "Desk" }],
    ["none linked", [], { x: 1, y: 1 }, 1, [], { message: "Link a PC first." }],
    ["a ratio of nothing counts as 1", rows, { x: 10, y: 120 }, 0, ["Desk", "Attic"], { name: "Desk" }],
  ];
  for (const [what, r, position, ratio, linked, want] of cases) assert.deepEqual(page.dropTarget(r, position, ratio, linked), want, what);
});

test("online: the first call to succeed in time says yes; all failing or none in time says no", async () => {
  // A timer table that runs only when told to.
  const timers = () => {
    const due = [];
    return { setTimeout: (f) => { due.push(f); return due.length; }, clearTimeout: (n) => { due[n - 1] = null; },
      fire: () => due.forEach((f) => f && f()) };
  };
  const never = () => new Promise(() => {});
  const fail = () => Promise.reject(new Error("no"));
  const ok = () => Promise.resolve([]);
  const cases = [
    ["chats fail, models answer", [fail, ok], false, true],
    ["both fail", [fail, fail], false, false],
    ["one thrown call and one answer", [() => { throw new Error("x"); }, ok], false, true],
    ["silent past the limit", [never, never], true, false],
    ["one fails, the other silent past the limit", [fail, never], true, false],
    ["no calls", [], false, false],
  ];
  for (const [what, calls, expire, want] of cases) {
    const t = timers();
    const answer = page.firstSuccess(calls, 15000, t);
    await new Promise((r) => setImmediate(r));
    if (expire) t.fire();
    assert.equal(await answer, want, what);
  }
});
