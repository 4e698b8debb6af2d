// AI & Models in headless Chromium against the running program: the
// settings save, Ollama on other computers (played by the loopback fake),
// and the model list.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { WAIT, launchBrowser, openWithFakes } from "./support.mjs";

const SHOTS = process.env.TOVAN_SCREENSHOT_DIR;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FAKE_ROUTES = [
  { path: "/p/pc1/v1/tovan/ollama/ps", json: { models: [] } },
  { path: "/p/pc1/v1/tovan/ollama/generate", method: "POST", json: { done: true } },
  { path: "/p/pc1/v1/tovan/ollama", json: { models: ["llama3:8b"], running: true } },
  { path: "/p/pc2/v1/tovan/ollama", json: { models: [], running: false } },
  { path: "/p/pc3/", prefix: true, error: { status: 503, message: "That PC is asleep." } },
];

async function openSection(page, name) {
  if (!(await page.isVisible(`.nav-row[data-page="${name}"]`))) await page.click('#side-tabs .tab[data-tab="workspace"]');
  await page.click(`.nav-row[data-page="${name}"]`);
}

test("AI & Models against the running program", async (t) => {
  const { page, problems, fakes } = await openWithFakes(t, browser, FAKE_ROUTES, { program: { settings: {
    access_code: "abcde", pc_id: "pc-under-test",
    other_pcs: [{ id: "pc1", code: "c1", name: "Desk", kind: "Tovan CLI" }, { id: "pc2", code: "c2", name: "Attic" },
      { id: "pc3", code: "c3", name: "Asleep" }] } } });
  await openSection(page, "answers");

  await t.test("a typed key saves once, 700 ms after the last key, with all twelve fields", async () => {
    const before = await page.evaluate(() => window.Tovan.state().port);
    await page.click("#openai-key");
    await page.keyboard.type("sk-test-123", { delay: 40 });
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "save_settings"), null, { timeout: WAIT });
    await page.waitForTimeout(900);
    const saves = await page.evaluate(() => window.__calls.filter((c) => c.name === "save_settings").map((c) => c.args.patch));
    assert.equal(saves.length, 1);
    assert.equal(Object.keys(saves[0]).length, 12);
    assert.equal(saves[0].openai_key, "sk-test-123");
    assert.equal(saves[0].port, before, "the port is the state's");
    await page.waitForFunction(() => window.Tovan.state().openai_key === "sk-test-123", null, { timeout: WAIT });
  });

  await t.test("a switch saves with the state's values for what the user left alone", async () => {
    const state = await page.evaluate(() => window.Tovan.state());
    await page.locator(".source-card", { hasText: "Ollama (models on this PC)" }).locator("input[type=checkbox]").click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === "save_settings").length === 2, null, { timeout: WAIT });
    const patch = await page.evaluate(() => window.__calls.filter((c) => c.name === "save_settings").pop().args.patch);
    assert.equal(patch.use_ollama, !state.use_ollama);
    for (const key of ["port", "use_bridge", "bridge_url", "keep_text_copies", "use_chatgpt", "use_openai"])
      assert.deepEqual(patch[key], state[key], key);
  });

  await t.test("Ollama on each computer: loaded by generate on a Tovan CLI computer, not running, offline", async () => {
    const row = (id) => page.locator(`#ai-ollama .ollama-pc[data-pc="${id}"]`);
    await row("pc1").locator("button", { hasText: "Load" }).waitFor({ timeout: WAIT });
    await page.waitForFunction(() => /Ollama isn't running there/.test(document.querySelector('#ai-ollama [data-pc="pc2"]').textContent), null, { timeout: WAIT });
    await page.waitForFunction(() => /Offline/.test(document.querySelector('#ai-ollama [data-pc="pc3"]').textContent), null, { timeout: WAIT });
    await row("pc1").locator("button", { hasText: "Load" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "pc_call" && c.args.path === "/tovan/ollama/generate"), null, { timeout: WAIT });
    const call = await page.evaluate(() => window.__calls.find((c) => c.name === "pc_call" && c.args.path === "/tovan/ollama/generate").args);
    assert.deepEqual(call, { pc: "pc1", method: "POST", path: "/tovan/ollama/generate", body: { model: "llama3:8b", keep_alive: -1, stream: false } });
    // The page notes the call as it makes it; the fake hears it a moment later.
    const heard = () => fakes.log().filter((r) => r.path === "/p/pc1/v1/tovan/ollama/generate").length;
    for (const until = Date.now() + WAIT; heard() === 0 && Date.now() < until; ) await new Promise((r) => setTimeout(r, 50));
    assert.equal(heard(), 1);
  });

  await t.test("the model list: empty text, and Refresh is disabled while it runs", async () => {
    await page.click("#ai-open-models");
    await page.waitForSelector("#page-models:not([hidden])");
    const shown = await page.evaluate(async () => {
      const b = document.getElementById("models-refresh");
      b.click();
      const during = [b.disabled, b.textContent];
      return during;
    });
    assert.deepEqual(shown, [true, "Refreshing…"]);
    await page.waitForFunction(() => !document.getElementById("models-refresh").disabled, null, { timeout: WAIT });
    assert.equal(await page.textContent("#models-refresh"), "Refresh");
    if (SHOTS) {
      await openSection(page, "answers");
      mkdirSync(SHOTS, { recursive: true });
      const file = path.join(SHOTS, "ai-models-960x760.png");
      await page.screenshot({ path: file, fullPage: true });
      console.log(`ai-models-960x760.png: ${file}`);
    }
  });
  assert.deepEqual(problems, []);
});
