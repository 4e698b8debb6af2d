// The window's page in headless Chromium against the real program (relay off,
// fakes on PATH): loading under the policy, navigation, state and events,
// command errors, translations and the layout at the window's sizes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM, PC_NAME, WAIT, freePort, measure, openWindow as openProgramWindow, ready, shown } from "./support.mjs";

const SHOTS = process.env.TOVAN_SCREENSHOT_DIR;
const UI = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");

const PAGES = ["connected", "chat", "codex", "search", "phone", "answers", "devices", "peers", "pictures", "models",
  "security", "activity", "options", "howto"];
const MORE = ["devices", "phone", "peers", "activity", "security", "options"];


let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
  });
});
after(async () => { await browser?.close(); });

const openWindow = (t, options) => openProgramWindow(t, browser, options);

// The section is on screen: its title lies inside the main area and nothing
// covers it.
async function assertOnScreen(page, name) {
  const seen = await page.evaluate((id) => {
    const title = document.querySelector(`#${id} .page-title`);
    const main = document.getElementById("main").getBoundingClientRect();
    const r = title.getBoundingClientRect();
    const x = r.left + Math.min(r.width / 2, 20);
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return { inside: r.width > 0 && r.height > 0 && r.top >= main.top && r.bottom <= main.bottom && r.left >= main.left,
      hit: !!hit && title.contains(hit) };
  }, `page-${name}`);
  assert.deepEqual(seen, { inside: true, hit: true }, `the ${name} section's title is on screen`);
}

async function clickRow(page, name) {
  if (MORE.includes(name) && !(await page.isVisible("#nav-more-box"))) await page.click("#nav-more");
  await page.click(`.nav-row[data-page="${name}"]`);
}

test("the page loads under its policy and every section opens from its place", async (t) => {
  const { page, problems, origin, response } = await openWindow(t);

  await t.test("it loads through the one-time address under the policy, with no inline script", async () => {
    assert.equal(response.status(), 200);
    const policy = Object.fromEntries(response.headers()["content-security-policy"].split(";")
      .map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([name, ...v]) => [name, v]));
    assert.deepEqual(policy["default-src"], ["'self'"]);
    assert.deepEqual(policy["script-src"], ["'self'"]);
    assert.ok(policy["connect-src"]?.includes("'self'"));
    assert.equal(await page.title(), "Tovan Desktop");
    // Neither the file nor the page as served nor the page as built holds an
    // inline script or a handler attribute.
    const served = await (await fetch(`${origin}/`)).text();
    const file = readFileSync(path.join(UI, "index.html"), "utf8");
    for (const [what, html] of [["ui/index.html", file], ["the served page", served]]) {
      assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/i, `${what} has an inline script`);
      assert.doesNotMatch(html, /<[^>]+\son[a-z]+\s*=/i, `${what} has a handler attribute`);
    }
    const handlers = await page.evaluate(() => [...document.querySelectorAll("*")]
      .flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName} ${a.name}`)));
    assert.deepEqual(handlers, []);
    // The policy is in force: an inline script put in now does not run.
    const ran = await page.evaluate(async () => {
      const blocked = new Promise((r) => document.addEventListener("securitypolicyviolation", r, { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true;";
      document.body.appendChild(s);
      await blocked;
      s.remove();
      return window.inlineRan === true;
    });
    assert.equal(ran, false);
    // That refusal is the one console error expected here.
    const refused = problems.findIndex((p) => p.startsWith("console:") && /Content Security Policy/.test(p));
    if (refused >= 0) problems.splice(refused, 1);
  });

  await t.test("the first start shows the Dashboard with the chat list in the menu", async () => {
    assert.deepEqual(await page.$$eval("section.page", (all) => all.map((s) => s.id.slice(5))), PAGES);
    assert.deepEqual(await shown(page), { sections: ["connected"], rows: ["connected"], tab: "chats", more: false,
      moreExpanded: "false", menu: "chats", chatList: true, help: true });
    await assertOnScreen(page, "connected");
  });

  await t.test("every menu row opens its section, alone, and the More box follows it", async () => {
    await page.click('#side-tabs .tab[data-tab="workspace"]');
    assert.equal((await shown(page)).menu, "workspace");
    const rows = await page.$$eval(".nav-row[data-page]", (r) => r.map((x) => x.dataset.page));
    assert.deepEqual([...rows].sort(), ["activity", "answers", "chat", "connected", "devices", "options", "peers", "phone",
      "pictures", "search", "security"]);
    // Rows in and out of the More box by turns, so that it opens and folds.
    const order = ["devices", "connected", "phone", "chat", "peers", "search", "activity", "answers", "security",
      "pictures", "options", "connected"];
    assert.deepEqual([...new Set(order)].sort(), [...rows].sort());
    for (const name of order) {
      await clickRow(page, name);
      const now = await shown(page);
      assert.deepEqual(now.sections, [name], `the ${name} row`);
      assert.deepEqual(now.rows, [name]);
      assert.equal(now.more, MORE.includes(name), `the More box after ${name}`);
      assert.equal(now.moreExpanded, String(MORE.includes(name)));
      assert.equal(now.tab, name === "pictures" ? "gallery" : name === "options" ? "settings" : "workspace");
      // The chat section takes the whole main area: the Help button steps aside.
      assert.equal(now.help, name !== "chat");
      await assertOnScreen(page, name);
    }
  });

  await t.test("the More box opens and folds", async () => {
    await clickRow(page, "connected");
    await page.click("#nav-more");
    assert.equal((await shown(page)).more, true);
    assert.equal((await shown(page)).moreExpanded, "true");
    await page.click("#nav-more");
    assert.equal((await shown(page)).more, false);
    assert.deepEqual((await shown(page)).sections, ["connected"]);
  });

  await t.test("the tabs open Gallery and Settings and go back to the kept section", async () => {
    await clickRow(page, "devices");
    // Each step: the tab clicked, then the section, the marked tab and the list in the menu.
    const steps = [
      ["gallery", "pictures", "gallery", "workspace"],
      ["settings", "options", "settings", "workspace"],
      ["settings", "devices", "workspace", "workspace"],  // Settings again: back, never to the pictures
      ["settings", "options", "settings", "workspace"],
      ["chats", "devices", "chats", "chats"],              // choosing a list from Settings also goes back
      ["gallery", "pictures", "gallery", "chats"],
      ["workspace", "devices", "workspace", "workspace"],
      ["chats", "devices", "chats", "chats"],              // a list tab elsewhere only changes the list
    ];
    for (const [click, section, marked, menu] of steps) {
      await page.click(`#side-tabs .tab[data-tab="${click}"]`);
      const now = await shown(page);
      assert.deepEqual([now.sections, now.tab, now.menu, now.chatList], [[section], marked, menu, menu === "chats"],
        `after the ${click} tab`);
    }
    await page.click('#side-tabs .tab[data-tab="workspace"]');
  });

  await t.test("Help, the computer picker and + open their sections; Help leads back", async () => {
    await clickRow(page, "security");
    await page.click("#help-btn");
    assert.deepEqual((await shown(page)).sections, ["howto"]);
    await assertOnScreen(page, "howto");
    assert.equal(await page.textContent("#crumb-howto .crumb-back"), "‹ Security");
    await page.click("#crumb-howto .crumb-back");
    assert.deepEqual((await shown(page)).sections, ["security"]);

    for (const [button, section] of [["#pc-pick", "peers"], ["#sys-add", "phone"], ["#help-btn", "howto"]]) {
      await page.click(button);
      const now = await shown(page);
      assert.deepEqual(now.sections, [section], `${button} opens ${section}`);
      assert.equal(now.more, MORE.includes(section));
      await assertOnScreen(page, section);
    }
    assert.equal(await page.textContent("#crumb-howto .crumb-back"), "‹ Pair a device");
  });

  await t.test("a reload reopens the stored section and menu", async () => {
    await clickRow(page, "activity");
    await page.reload({ waitUntil: "load" });
    await ready(page);
    const now = await shown(page);
    assert.deepEqual([now.sections, now.rows, now.more, now.menu], [["activity"], ["activity"], true, "workspace"]);
    await assertOnScreen(page, "activity");

    // Stored by hand: a name no section has opens the Dashboard; Help opened
    // at start has nowhere to lead back to.
    for (const [stored, section, crumb] of [["nope", "connected", null], ["howto", "howto", "Help"]]) {
      await page.evaluate((v) => (window.TOVAN_STORAGE || localStorage).setItem("page", v), stored);
      await page.reload({ waitUntil: "load" });
      await ready(page);
      assert.deepEqual((await shown(page)).sections, [section], `stored "${stored}"`);
      if (crumb) assert.deepEqual(await page.evaluate(() => [document.getElementById("crumb-howto").textContent,
        document.querySelectorAll("#crumb-howto button").length]), [crumb, 0]);
    }
  });

  assert.deepEqual(problems, []);
});

// What the page's user-command function shows for a rejection, called as a
// section calls it: with the section's status line, or without (the toast).
function runAndShow(page, command, args, statusLine) {
  return page.evaluate(async ([command, args, statusLine]) => {
    let line = null;
    if (statusLine) {
      line = document.createElement("div");
      document.getElementById("page-security").appendChild(line);
    }
    let rejected = null;
    try {
      await window.Tovan.run(command, args, line);
    } catch (e) {
      rejected = String(e);
    }
    // The translation of a shown text lands with the watcher's next turn.
    await new Promise((r) => setTimeout(r, 0));
    const toast = document.getElementById("toast");
    const out = { rejected, shown: line ? line.textContent : toast.hidden ? null : toast.textContent };
    if (line) {
      out.marked = line.classList.contains("bad");
      line.remove();
    }
    return out;
  }, [command, args, statusLine]);
}

test("state arrives and follows the program's events; a command's refusal shows", async (t) => {
  const { page, problems } = await openWindow(t);

  await t.test("this PC's name and its status line", async () => {
    await page.waitForFunction((name) => document.getElementById("pc-name").textContent === name, PC_NAME,
      { timeout: WAIT });
    const status = await page.evaluate(() => ({
      text: document.getElementById("status-text").textContent,
      good: document.getElementById("status").classList.contains("good"),
      tip: document.getElementById("status").title,
      sys: document.getElementById("sys-line").textContent,
    }));
    assert.equal(status.text, "Online · this network only");
    assert.equal(status.good, true);
    assert.match(status.tip, /^Listening/);
    assert.doesNotMatch(status.tip, /bridge/);
    assert.equal(status.sys, "Linux");
  });

  await t.test("a refused command shows its message unchanged, in the toast or the section's line", async () => {
    const cases = [
      { where: "toast", statusLine: false },
      { where: "status line", statusLine: true },
    ];
    for (const { where, statusLine } of cases) {
      const got = await runAndShow(page, "twofa_enable", { code: "123456" }, statusLine);
      assert.equal(got.rejected, "Start again: click Turn on.", where);
      assert.equal(got.shown, "Start again: click Turn on.", where);
      if (statusLine) assert.equal(got.marked, true);
    }
  });

  await t.test("turning the relay on at a port where nothing listens changes the status line and logs", async () => {
    const port = await freePort();
    const saved = await page.evaluate(async (port) => {
      const s = window.Tovan.state();
      const patch = {
        port: s.port, openai_key: s.openai_key, ollama_url: s.ollama_url, use_openai: false, use_ollama: s.use_ollama,
        use_chatgpt: false, use_bridge: true, bridge_url: `http://127.0.0.1:${port}`,
        use_claude_desktop: s.use_claude_desktop, claude_reply_dir: s.claude_reply_dir, claude_cli_dir: s.claude_cli_dir,
        keep_text_copies: s.keep_text_copies,
      };
      return window.Tovan.run("save_settings", { patch }).then(() => "saved", (e) => String(e));
    }, port);
    assert.equal(saved, "saved");
    await page.waitForFunction(() => document.getElementById("status-text").textContent
      .startsWith("Can't reach the bridge"), null, { timeout: WAIT });
    const status = await page.evaluate(() => ({
      bad: document.getElementById("status").classList.contains("bad"),
      tip: document.getElementById("status").title,
    }));
    assert.equal(status.bad, true);
    assert.match(status.tip, /^Listening.* · bridge: Can't reach the bridge/);

    // The relay's failure is written to the activity log, which the section shows live.
    await page.click('#side-tabs .tab[data-tab="workspace"]');
    await clickRow(page, "activity");
    const logged = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll("#log .log-row")]
        .find((x) => x.querySelector(".log-text").textContent.startsWith("Bridge: "));
      return r && { time: r.querySelector(".log-time").textContent, mark: r.querySelector(".log-mark").textContent,
        emptyLine: !!document.getElementById("log-empty") };
    }, null, { timeout: WAIT });
    const row = await logged.jsonValue();
    assert.match(row.time, /^\d\d:\d\d:\d\d$/);
    assert.equal(row.mark, "!");
    assert.equal(row.emptyLine, false);
  });

  assert.deepEqual(problems, []);
});

// Small tables for the tests: enough words to see the page change.
const WORDS = {
  ar: {
    "Dashboard": "لوحة المعلومات", "Settings": "الإعدادات", "Browser language": "لغة المتصفح",
    "Add a computer": "إضافة حاسوب",
  },
  de: {
    "Dashboard": "Übersicht", "Online · this network only": "Online · nur dieses Netz", "Copied": "Kopiert",
    "Saved": "Gespeichert", "Start again: click Turn on.": "Neu beginnen: auf Einschalten klicken.",
    "Settings": "Einstellungen",
  },
};

// The system bar is drawn every 3 s; a write that changes nothing would lay
// out the whole window (an open chat of thousands of messages with it).
test("the system bar is written again only when what it shows changed (page clock)", async (t) => {
  const { page, problems } = await openWindow(t, { clock: true });
  await page.waitForFunction((name) => document.getElementById("pc-name").textContent === name, PC_NAME, { timeout: WAIT });
  await page.evaluate(() => {
    window.__writes = 0;
    const seen = new MutationObserver((changes) => { window.__writes += changes.length; });
    for (const id of ["pc-name", "sys-line"]) seen.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  });
  await page.clock.runFor(9500);
  await page.waitForFunction(() => (window.__inFlight || 0) === 0, null, { timeout: WAIT });
  assert.deepEqual(await page.evaluate(() => [window.__writes, document.getElementById("pc-name").textContent,
    document.getElementById("sys-line").textContent]), [0, PC_NAME, "Linux"]);
  assert.deepEqual(problems, []);
});

test("the page shows the chosen language from the test tables", async (t) => {
  const { page, problems } = await openWindow(t, { words: WORDS });
  const look = () => page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    title: document.querySelector("#page-connected .page-title").textContent,
    optionsTitle: document.querySelector("#page-options .page-title").textContent,
    status: document.getElementById("status-text").textContent,
    // The menu sits at the start of the line: right of the main area in Arabic.
    menuFirst: document.getElementById("side").getBoundingClientRect().left
      < document.querySelector(".main-col").getBoundingClientRect().left,
    firstOption: document.querySelector("#language option").textContent,
    addTip: document.getElementById("sys-add").title,
  }));
  const choose = async (code) => {
    if (!(await page.isVisible("#language"))) await page.click('#side-tabs .tab[data-tab="settings"]');
    await page.selectOption("#language", code);
  };
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online · this network only",
    null, { timeout: WAIT });

  await t.test("Arabic turns the page right-to-left and English brings it back", async () => {
    const english = { lang: "en", dir: "ltr", title: "Dashboard", optionsTitle: "Settings",
      status: "Online · this network only", menuFirst: true, firstOption: "Browser language (English)",
      addTip: "Add a computer" };
    assert.deepEqual(await look(), english);
    await choose("ar");
    // The test's words over the page's own table.
    const ar = { ...JSON.parse(readFileSync(path.join(UI, "..", "i18n", "ar.json"), "utf8")), ...WORDS.ar };
    assert.deepEqual(await look(), { lang: "ar", dir: "rtl", title: ar["Dashboard"], optionsTitle: ar["Settings"],
      status: ar["Online · this network only"], menuFirst: false, firstOption: `${ar["Browser language"]} (English)`,
      addTip: ar["Add a computer"] });
    // Mirrored, the layout holds: nothing sideways, the Help button on the left covers no words.
    const settings = await measure(page);
    await page.click("#sys-add");
    for (const [section, m] of [["Settings", settings], ["Pair a device", await measure(page)]]) {
      assert.deepEqual([m.sideways, m.mainSideways, m.side, m.statusBar, m.underHelp], [0, 0, true, true, []], section);
    }
    await choose("en");
    assert.deepEqual(await look(), english);
  });

  await t.test("texts the page sets after start are translated, each looked up anew", async () => {
    await choose("de");
    assert.equal((await look()).status, "Online · nur dieses Netz");
    const toasts = await page.evaluate(async () => {
      const toast = document.getElementById("toast");
      const seen = [];
      const texts = ["Copied", "Saved", "Not in the table", "Copied", "  Saved\n", "Online  ·\nthis network   only"];
      for (const text of texts) {
        window.Tovan.toast(text);
        await new Promise((r) => setTimeout(r, 0));
        seen.push(toast.textContent);
      }
      return seen;
    });
    // Blanks inside are folded for the lookup; those around the text stay.
    assert.deepEqual(toasts, ["Kopiert", "Gespeichert", "Not in the table", "Kopiert", "  Gespeichert\n",
      "Online · nur dieses Netz"]);
    // A text node the page changes in place is looked up by its new English.
    const inPlace = await page.evaluate(async () => {
      const node = document.getElementById("status-text").firstChild;
      node.nodeValue = "Saved";
      await new Promise((r) => setTimeout(r, 0));
      const first = node.nodeValue;
      node.nodeValue = "Dashboard";
      await new Promise((r) => setTimeout(r, 0));
      return [first, document.getElementById("status-text").textContent];
    });
    assert.deepEqual(inPlace, ["Gespeichert", "Übersicht"]);
    const got = await runAndShow(page, "twofa_enable", { code: "123456" }, false);
    assert.deepEqual(got, { rejected: "Start again: click Turn on.", shown: "Neu beginnen: auf Einschalten klicken." });
  });

  await t.test("a switch and back leaves nothing of the other language; English inside Arabic keeps its direction", async () => {
    await choose("de");
    await page.click("#help-btn");
    const crumb = () => page.evaluate(() => document.querySelector("#crumb-howto").textContent);
    assert.equal(await crumb(), "‹ Einstellungen");
    // A text the page's script translated itself before showing it.
    await page.evaluate(() => window.Tovan.toast(window.tovanWord("Copied")));
    assert.equal(await page.textContent("#toast"), "Kopiert");
    await choose("en");
    assert.deepEqual([await crumb(), await page.textContent("#toast")], ["‹ Settings", "Copied"]);

    await choose("ar");
    const dirs = await page.evaluate(async () => {
      window.Tovan.toast("Couldn't reach 10.0.0.7.");
      await new Promise((r) => setTimeout(r, 0));
      return { toast: document.getElementById("toast").getAttribute("dir"),
        kept: [...document.querySelectorAll("[data-no-translate]")].every((el) => el.getAttribute("dir") === "auto") };
    });
    assert.deepEqual(dirs, { toast: "auto", kept: true });
    await choose("en");
  });

  await t.test("a stored code not in the list shows English, not the browser's language", async () => {
    await page.evaluate(() => {
      sessionStorage.setItem("test-browser-language", "de-DE");
      (window.TOVAN_STORAGE || localStorage).setItem("tovan_language", "xx");
    });
    await page.reload({ waitUntil: "load" });
    await ready(page);
    await page.waitForFunction(() => document.getElementById("status-text").textContent !== "Starting…", null,
      { timeout: WAIT });
    const now = await look();
    assert.deepEqual([now.lang, now.dir, now.title, now.status], ["en", "ltr", "Dashboard", "Online · this network only"]);
    // The browser's language still names the first choice of the picker.
    assert.equal(now.firstOption, "Browser language (Deutsch)");
  });

  assert.deepEqual(problems, []);
});

test("the window's layout at its sizes, and the menu's width", async (t) => {
  const { page, problems } = await openWindow(t);
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online · this network only",
    null, { timeout: WAIT });
  // The menu shows the sections, so their rows are measured too.
  await page.click('#side-tabs .tab[data-tab="workspace"]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const sizes = [
    { width: 960, height: 760, full: true },
    { width: 1440, height: 900, full: true },
    // The smallest window.
    { width: 420, height: 500, full: false },
  ];
  for (const { width, height, full } of sizes) {
    await t.test(`${width}×${height}`, async () => {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // Saved before the checks, so that a failing size can be looked at.
      if (full && SHOTS) {
        mkdirSync(SHOTS, { recursive: true });
        const file = path.join(SHOTS, `dashboard-${width}x${height}.png`);
        await page.screenshot({ path: file });
        console.log(`Dashboard at ${width}×${height}: ${file}`);
      }
      const m = await measure(page);
      assert.equal(m.sideways, 0, "the window scrolls sideways");
      assert.equal(m.mainSideways, 0, "the main area is wider than it shows");
      assert.equal(m.side, true, "the side menu is whole on screen");
      assert.equal(m.statusBar, true, "the status bar is on screen");
      assert.deepEqual(m.cutLabels, [], "labels cut short");
      assert.deepEqual(m.statusCut, [], "the status bar or the status line cut");
      assert.deepEqual(m.pastMenu, [], "words past the menu's edge");
      assert.deepEqual(m.underHelp, [], "words under the Help button");
      assert.match(m.font, /sans-serif\s*$/);
      // The font actually drawn is a sans-serif one.
      const { root } = await cdp.send("DOM.getDocument");
      const { nodeId } = await cdp.send("DOM.querySelector",
        { nodeId: root.nodeId, selector: "#page-connected .page-title" });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      assert.ok(fonts.length > 0);
      for (const f of fonts) {
        assert.ok(/sans/i.test(f.familyName) || !/serif|times|georgia/i.test(f.familyName), f.familyName);
      }
    });
  }

  await t.test("the three looks and the five text sizes take effect and outlast a reload", async () => {
    await page.setViewportSize({ width: 960, height: 760 });
    await page.click('#side-tabs .tab[data-tab="settings"]');
    const drawn = () => page.evaluate(() => {
      const px = (sel) => Number.parseFloat(getComputedStyle(document.querySelector(sel)).fontSize);
      return { look: document.documentElement.dataset.look, background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color, title: px("#page-options .page-title"), body: px("body"),
        marks: [px(".size-a.small"), px(".size-a.big")] };
    });
    const looks = [["light", "rgb(255, 255, 255)", "rgb(22, 23, 26)"], ["dim", "rgb(20, 21, 24)", "rgb(236, 237, 239)"],
      ["dark", "rgb(0, 0, 0)", "rgb(236, 237, 239)"]];
    for (const [look, background, text] of looks) {
      await page.selectOption("#opt-appearance", look);
      const got = await drawn();
      assert.deepEqual([got.look, got.background, got.text], [look, background, text]);
    }
    // Only the words grow and shrink; the slider's own marks keep their sizes.
    for (const [step, factor] of [[0, 0.8], [1, 0.9], [3, 1.15], [4, 1.3], [2, 1]]) {
      await page.locator("#opt-text-size").fill(String(step));
      const got = await drawn();
      assert.ok(Math.abs(got.title - 22 * factor) < 0.05 && Math.abs(got.body - 14 * factor) < 0.05,
        `step ${step}: ${got.title}px, ${got.body}px`);
      assert.deepEqual(got.marks, [12, 18]);
      const m = await measure(page);
      assert.deepEqual([m.cutLabels, m.pastMenu, m.underHelp, m.sideways, m.statusCut], [[], [], [], 0, []],
        `step ${step}: labels cut short, past the menu or under Help, the window scrolls sideways, or the status cut`);
    }
    // The smallest window at every text size, with the status texts as they
    // are now and with the longest ones the page shows.
    await page.setViewportSize({ width: 420, height: 500 });
    const longest = async () => page.evaluate(() => {
      document.getElementById("status-text").textContent = "Couldn't use port 8787: Address already in use";
      document.getElementById("svc-state").textContent = "Desktop service not answering the phone";
      document.getElementById("sys-line").textContent = "Linux · Secure connection";
    });
    for (const step of [0, 1, 2, 3, 4]) {
      await page.locator("#opt-text-size").fill(String(step));
      const now = await measure(page);
      assert.deepEqual([now.statusCut, now.statusBar, now.sideways], [[], true, 0], `420×500, step ${step}`);
      await longest();
      const long = await measure(page);
      assert.deepEqual([long.statusCut, long.statusBar, long.sideways], [[], true, 0],
        `420×500, step ${step}, the longest status texts`);
    }
    await page.setViewportSize({ width: 960, height: 760 });
    await page.locator("#opt-text-size").fill("2");
    await page.selectOption("#opt-appearance", "light");
    await page.locator("#opt-text-size").fill("4");
    await page.reload({ waitUntil: "load" });
    await ready(page);
    const after = await drawn();
    assert.deepEqual([after.look, after.background, Math.round(after.title * 10) / 10],
      ["light", "rgb(255, 255, 255)", 28.6]);
    assert.equal(await page.inputValue("#opt-text-size"), "4");
    assert.equal(await page.inputValue("#opt-appearance"), "light");
    await page.selectOption("#opt-appearance", "dark");
    await page.locator("#opt-text-size").fill("2");
  });

  await t.test("the menu's edge sets its width within its limits, either way round, and a reload keeps it", async () => {
    await page.setViewportSize({ width: 960, height: 760 });
    const width = () => page.evaluate(() => Math.round(document.getElementById("side").getBoundingClientRect().width));
    const drag = async (toX) => {
      const grip = await page.locator("#side-grip").boundingBox();
      const y = grip.y + grip.height / 2;
      await page.mouse.move(grip.x + grip.width / 2, y);
      await page.mouse.down();
      await page.mouse.move(toX, y, { steps: 4 });
      await page.mouse.up();
    };
    const language = async (code) => {
      if (!(await page.isVisible("#language"))) await page.click('#side-tabs .tab[data-tab="settings"]');
      await page.selectOption("#language", code);
    };
    // Where the pointer ends, counted from the menu's own side; the width that gives.
    const drags = [[400, 400], [100, 190], [900, 480], [330, 330]];
    for (const [code, x] of [["ar", (d) => 960 - d], ["en", (d) => d]]) {
      await language(code);
      for (const [to, wanted] of drags) {
        await drag(x(to));
        assert.equal(await width(), wanted, `${code}: dragged to ${to}`);
      }
    }
    await page.reload({ waitUntil: "load" });
    await ready(page);
    assert.equal(await width(), 330);
    await page.dblclick("#side-grip");
    assert.equal(await width(), 256);
    await page.reload({ waitUntil: "load" });
    await ready(page);
    assert.equal(await width(), 256);
  });

  assert.deepEqual(problems, []);
});
