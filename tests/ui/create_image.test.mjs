// Create image in headless Chromium against the running program: GPT and
// Grok through make_picture at loopback stand-ins for ChatGPT and xAI, and
// ComfyUI on a linked Tovan CLI computer reached through a loopback stand-in
// for the relay that answers as that computer and its ComfyUI (stopped,
// started, running, silent). The pictures land in the user's own chat or
// open in the viewer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { WAIT, launchBrowser, measure, openWindow, shoot, waitFor } from "./support.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A 1×1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const GIB = 1073741824;
const b64url = (v) => Buffer.from(JSON.stringify(v)).toString("base64url");
const ID_TOKEN = `${b64url({ alg: "none" })}.${b64url({ email: "me@example.invalid" })}.sig`;

const NODES = {
  CheckpointLoaderSimple: { input: { required: { ckpt_name: [["sd/base.safetensors", "xl/juggernaut.safetensors"]] } } },
  CLIPTextEncode: { input: { required: { text: ["STRING", {}], clip: ["CLIP"] } } },
  EmptyLatentImage: { input: { required: { width: ["INT", {}], height: ["INT", {}], batch_size: ["INT", {}] } },
    input_order: { required: ["width", "height", "batch_size"] } },
  // The computer's answer comes back with its keys sorted: ComfyUI's input_order keeps the widgets' order.
  KSampler: { input: { required: { model: ["MODEL"], seed: ["INT", { control_after_generate: true }], steps: ["INT", {}], cfg: ["FLOAT", {}],
    sampler_name: [["euler"]], scheduler: [["normal"]], positive: ["CONDITIONING"], negative: ["CONDITIONING"], latent_image: ["LATENT"],
    denoise: ["FLOAT", {}] } },
  input_order: { required: ["model", "seed", "steps", "cfg", "sampler_name", "scheduler", "positive", "negative", "latent_image", "denoise"] } },
  VAEDecode: { input: { required: { samples: ["LATENT"], vae: ["VAE"] } } },
  SaveImage: { input: { required: { images: ["IMAGE"], filename_prefix: ["STRING", {}] } } },
};
// A workflow saved by ComfyUI's editor, with a Get/Set pair and a reroute.
const SAVED = {
  nodes: [
    { id: 1, type: "CheckpointLoaderSimple", mode: 0, inputs: [], widgets_values: ["xl/juggernaut.safetensors"] },
    { id: 2, type: "CLIPTextEncode", mode: 0, inputs: [{ name: "clip", type: "CLIP", link: 1 }], widgets_values: ["old words"] },
    { id: 3, type: "CLIPTextEncode", mode: 0, title: "Negative", inputs: [{ name: "clip", type: "CLIP", link: 2 }], widgets_values: ["blurry"] },
    { id: 4, type: "EmptyLatentImage", mode: 0, inputs: [], widgets_values: [512, 512, 1] },
    { id: 10, type: "SetNode", mode: 0, inputs: [{ name: "LATENT", type: "LATENT", link: 3 }], widgets_values: ["size"] },
    { id: 11, type: "GetNode", mode: 0, inputs: [], widgets_values: ["size"] },
    { id: 12, type: "Reroute", mode: 0, inputs: [{ name: "", type: "*", link: 4 }] },
    { id: 5, type: "KSampler", mode: 0, inputs: [{ name: "model", type: "MODEL", link: 5 }, { name: "positive", type: "CONDITIONING", link: 6 },
      { name: "negative", type: "CONDITIONING", link: 7 }, { name: "latent_image", type: "LATENT", link: 8 }],
    widgets_values: [7, "randomize", 12, 3.5, "euler", "normal", 1] },
    { id: 6, type: "VAEDecode", mode: 0, inputs: [{ name: "samples", type: "LATENT", link: 9 }, { name: "vae", type: "VAE", link: 10 }] },
    { id: 7, type: "SaveImage", mode: 0, inputs: [{ name: "images", type: "IMAGE", link: 11 }], widgets_values: ["Mine"] },
  ],
  links: [[1, 1, 1, 2, 0, "CLIP"], [2, 1, 1, 3, 0, "CLIP"], [3, 4, 0, 10, 0, "LATENT"], [4, 1, 0, 12, 0, "MODEL"], [5, 12, 0, 5, 0, "MODEL"],
    [6, 2, 0, 5, 1, "CONDITIONING"], [7, 3, 0, 5, 2, "CONDITIONING"], [8, 11, 0, 5, 3, "LATENT"], [9, 5, 0, 6, 0, "LATENT"],
    [10, 1, 2, 6, 1, "VAE"], [11, 6, 0, 7, 0, "IMAGE"]],
};

// The stand-in for xAI and for the relay with the linked computer behind it.
function startFake(t) {
  const fake = {
    running: new Set(), started: [], prompts: [], xai: [], gpt: [], history: "done", looks: 0, xaiFails: false,
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      const json = (status, value) => { res.writeHead(status, { "content-type": "application/json" }); res.end(JSON.stringify(value)); };
      if (url.pathname === "/backend-api/codex/responses") {
        fake.gpt.push({ auth: req.headers.authorization, body: JSON.parse(body) });
        res.writeHead(200, { "content-type": "text/event-stream" });
        const item = { type: "response.output_item.done", item: { type: "image_generation_call", result: PNG.toString("base64") } };
        return res.end(`data: ${JSON.stringify(item)}\n\ndata: ${JSON.stringify({ type: "response.completed" })}\n\n`);
      }
      if (url.pathname === "/v1/images/generations") {
        fake.xai.push({ auth: req.headers.authorization, body: JSON.parse(body) });
        if (fake.xaiFails) return json(400, { error: { message: "Your prompt was refused." } });
        return json(200, { data: [{ b64_json: PNG.toString("base64") }] });
      }
      const pc = "/p/pc1/v1";
      if (!url.pathname.startsWith(pc + "/") || req.headers.authorization !== "Bearer c1") return json(404, { error: { message: "no" } });
      const where = url.pathname.slice(pc.length);
      if (where === "/tovan/media/status") {
        return json(200, { gpus: [{ shared: false, total: 24 * GIB, used: 2 * GIB }], ram: { used: 8 * GIB, total: 32 * GIB },
          comfy: { dir: "/home/me/ComfyUI" } });
      }
      if (where === "/tovan/files/list") {
        const path = url.searchParams.get("path");
        const items = path === "/home/me/ComfyUI/models/checkpoints" ? [{ name: "disk-model.safetensors", dir: false }, { name: "sub", dir: true }] : [];
        return json(200, { items });
      }
      if (where === "/tovan/media/start-comfy") {
        fake.started.push(url.searchParams.get("port"));
        fake.running.add(Number(url.searchParams.get("port")));
        return json(200, { started: true, port: Number(url.searchParams.get("port")), log: "/tmp/comfy.log" });
      }
      const tool = /^\/tovan\/media\/tool\/(\d+)(\/.*)$/.exec(where);
      if (!tool) return json(404, { error: { message: "no" } });
      const port = Number(tool[1]);
      if (!fake.running.has(port)) { res.writeHead(502, { "content-type": "text/plain" }); return res.end("nothing on that port"); }
      const path = tool[2];
      if (path === "/system_stats") return json(200, { devices: [{ name: "cuda:0" }] });
      if (path === "/api/object_info") return json(200, NODES);
      if (path === "/api/userdata") return json(200, ["flow1.json", "My video flow.json", "notes.txt"]);
      if (path === "/api/userdata/workflows%2Fflow1.json") return json(200, SAVED);
      if (path === "/api/prompt") { fake.prompts.push(JSON.parse(body)); return json(200, { prompt_id: "job" + fake.prompts.length }); }
      if (path.startsWith("/api/history/")) {
        const id = decodeURIComponent(path.slice(13));
        fake.looks++;
        if (fake.history === "silent") { res.writeHead(502, { "content-type": "text/plain" }); return res.end("nothing on that port"); }
        if (fake.looks < 2) return json(200, {});
        return json(200, { [id]: { status: { status_str: "success" }, outputs: { 7: { images: [{ filename: "Mine_001.png", subfolder: "", type: "output" }] } } } });
      }
      if (path === "/api/view") { res.writeHead(200, { "content-type": "image/png" }); return res.end(PNG); }
      return json(404, { error: { message: "no" } });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      fake.base = `http://127.0.0.1:${server.address().port}`;
      t.after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
      resolve(fake);
    });
  });
}

async function openProgram(t, fake, { viewport } = {}) {
  const opened = await openWindow(t, browser, {
    viewport,
    program: {
      settings: { access_code: "abcde", bridge_url: fake.base, api_keys: { grok: "xai-test" },
        other_pcs: [{ id: "pc1", code: "c1", name: "Desk", kind: "Tovan CLI" }],
        // A ChatGPT sign-in good for a day, its id token naming the user.
        chatgpt: { access: "gpt-access", refresh: "gpt-refresh", id_token: ID_TOKEN, account_id: "acct-1", expires_at: Date.now() + 86400000 } },
      files: { "overrides.json": JSON.stringify({ services: { xai: fake.base, chatgpt: `${fake.base}/backend-api` } }) },
      envFromDir: { TOVAN_TEST_OVERRIDES: "overrides.json" },
    },
  });
  return opened;
}

// An empty chat of the user's own, opened.
async function openOwnChat(page) {
  await page.evaluate(async () => {
    const now = Date.now();
    const id = "pic-" + now;
    const chat = { id, createdAt: now, updatedAt: now, title: "Pictures", customTitle: "", model: "", mainModel: "", preview: "",
      mixed: false, agents: [], messages: [], imageData: {} };
    await window.Tovan.invoke("my_chat_put", { chat });
    await window.Tovan.openMyChat(id, "Pictures");
  });
}
async function openDialog(page, words) {
  await page.fill("#box", words);
  await page.click("#plus-btn");
  await page.click('#plus-menu [data-act="image"]');
  await page.waitForSelector("#image-prompt", { timeout: WAIT });
}
const makers = (page) => page.$$eval(".image-makers .pick-chip", (all) => all.map((b) => b.textContent + (b.classList.contains("on") ? " *" : "")));
const messages = (page) => page.$$eval("#messages .msg", (all) => all.map((m) => ({
  mine: m.classList.contains("mine"), error: m.classList.contains("error"), text: m.querySelector(".bubble").textContent,
  pics: [...m.querySelectorAll("img.msg-pic")].map((i) => i.src.slice(0, 23)) })));

test("GPT and Grok make pictures: in the viewer with no chat open, in the user's own chat; a refusal becomes the answer", async (t) => {
  const fake = await startFake(t);
  const { page, problems } = await openProgram(t, fake);
  // With no chat open, the picture opens in the viewer; an empty description does nothing.
  await page.evaluate(() => window.Tovan.showPage("chat"));
  await openDialog(page, "");
  await page.click("#image-start");
  assert.equal(await page.isVisible("#image-prompt"), true, "nothing to make");
  await waitFor("the makers", async () => (await makers(page)).length === 3);
  assert.deepEqual(await makers(page), ["GPT *", "Grok", "ComfyUI · Desk"]);
  await page.fill("#image-prompt", "a blue fox");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector(".viewer img", { timeout: WAIT });
  assert.match(await page.getAttribute(".viewer img", "src"), /^data:image\/png;base64,/);
  assert.equal(fake.gpt.length, 1);
  assert.equal(fake.gpt[0].auth, "Bearer gpt-access");
  assert.match(JSON.stringify(fake.gpt[0].body), /a blue fox/);
  assert.equal(await page.evaluate(() => window.Tovan.get("image_maker")), "gpt");
  await page.keyboard.press("Escape");

  await openOwnChat(page);
  await openDialog(page, "a red fox");
  assert.equal(await page.inputValue("#image-prompt"), "a red fox");
  await waitFor("the linked computer's ComfyUI offered", async () => (await makers(page)).length === 3);
  assert.deepEqual(await makers(page), ["GPT *", "Grok", "ComfyUI · Desk"]);
  await page.click(".image-makers .pick-chip:text-is('Grok')");
  await shoot(page, "create-image-960x760-dark.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "light"));
  await shoot(page, "create-image-960x760-light.png");
  await page.evaluate(() => document.documentElement.setAttribute("data-look", "dark"));
  await page.click("#image-start");
  await waitFor("the picture in the chat", async () => (await messages(page)).some((m) => m.pics.length));
  assert.deepEqual(await messages(page), [
    { mine: true, error: false, text: "a red fox", pics: [] },
    { mine: false, error: false, text: "", pics: ["data:image/jpeg;base64,"] },
  ]);
  assert.equal(await page.inputValue("#box"), "");
  assert.deepEqual(fake.xai.map((r) => [r.auth, r.body.prompt]), [["Bearer xai-test", "a red fox"]]);
  assert.equal(await page.evaluate(() => window.Tovan.get("image_maker")), "grok");
  // The chat was saved with the picture.
  const saved = await page.evaluate(() => window.__calls.filter((c) => c.name === "my_chat_put").pop().args.chat);
  assert.equal(Object.values(saved.imageData)[0], PNG.toString("base64"));

  // A refusal: the answer says so, marked as an error.
  fake.xaiFails = true;
  await openDialog(page, "a forbidden fox");
  await page.click("#image-start");
  await waitFor("the refusal", async () => (await messages(page)).some((m) => m.error));
  assert.equal((await messages(page)).pop().text, "Your prompt was refused.");

  assert.deepEqual(problems, []);
});

test("ComfyUI on the linked computer: Start on a stopped port, a saved workflow with the size typed, and a silent ComfyUI", async (t) => {
  const fake = await startFake(t);
  const { page, problems } = await openProgram(t, fake, { viewport: { width: 420, height: 500 } });
  await page.evaluate(() => window.Tovan.set("image_maker", "comfy"));
  await openOwnChat(page);
  await openDialog(page, "a castle at dusk");
  await waitFor("ComfyUI chosen", async () => (await makers(page)).includes("ComfyUI · Desk *"));
  // Nothing runs on any port: Start is offered; the models on disk show meanwhile.
  await page.waitForSelector("text=Start ComfyUI", { timeout: WAIT });
  assert.match(await page.textContent(".image-status"), /ComfyUI isn't running on port 8188/);
  await waitFor("the memory line", async () => (await page.textContent(".image-memory")) === "VRAM 2/24 GB · RAM 8/32 GB");
  await waitFor("the disk's models", async () => (await page.$$eval(".image-comfy .image-chips .pick-chip", (a) => a.map((b) => b.textContent))).includes("disk-model"));
  await page.click("text=Start ComfyUI");
  await waitFor("ComfyUI started and read", async () => (await page.$$eval(".image-chips .pick-chip", (a) => a.map((b) => b.textContent))).includes("flow1"));
  assert.deepEqual(fake.started, ["8188"]);
  assert.match(await page.$eval("#image-port", (s) => s.options[s.selectedIndex].textContent), /^Port 8188 · running$/);
  const flows = await page.$$eval(".image-comfy .image-chips", (rows) => rows[0] ? [...rows[0].querySelectorAll(".pick-chip")].map((b) => b.textContent) : []);
  assert.deepEqual(flows, ["Quick picture", "flow1"]);
  assert.equal((await measure(page)).sideways, 0);
  await shoot(page, "create-image-420x500.png");

  // The saved workflow, its model and a width typed as 1003.
  await page.click(".image-chips .pick-chip:text-is('flow1')");
  await waitFor("the workflow's steps", async () => (await page.inputValue("#image-steps")) === "12");
  assert.equal(await page.inputValue("#image-cfg"), "3.5");
  await page.click(".image-chips .pick-chip:text-is('base')");
  await page.fill("#image-w", "1003x");
  assert.equal(await page.inputValue("#image-w"), "1003");
  await page.click("#image-start");
  await waitFor("the picture in the chat", async () => (await messages(page)).some((m) => m.pics.length));
  const sent = fake.prompts[0];
  assert.equal(sent.client_id, "tovan-chat");
  const p = sent.prompt;
  assert.equal(p["2"].inputs.text, "a castle at dusk");
  assert.equal(p["3"].inputs.text, "blurry");
  assert.equal(p["1"].inputs.ckpt_name, "sd/base.safetensors");
  assert.deepEqual([p["4"].inputs.width, p["4"].inputs.height], [1000, 1024]);
  assert.deepEqual(p["5"].inputs.latent_image, ["4", 0], "through the Get/Set pair");
  assert.deepEqual(p["5"].inputs.model, ["1", 0], "through the reroute");
  assert.equal(p["5"].inputs.steps, 12);
  assert.ok(Number.isInteger(p["5"].inputs.seed) && p["5"].inputs.seed >= 0 && p["5"].inputs.seed < 4294967295);
  assert.ok(Object.values(p).every((n) => n._meta === undefined));
  assert.equal(await page.evaluate(() => window.Tovan.get("comfy:w")), "1000");
  assert.equal(await page.evaluate(() => window.Tovan.get("comfy:model:flow1.json")), "sd/base.safetensors");

  // A ComfyUI that stops answering: 15 silent looks, 2 s apart.
  fake.history = "silent";
  fake.looks = 0;
  await openDialog(page, "a silent castle");
  await waitFor("the workflow read again", async () => (await page.inputValue("#image-steps")) === "12"
    && (await page.$$eval(".image-chips .pick-chip.on", (a) => a.map((b) => b.textContent))).includes("flow1"));
  await page.click("#image-start");
  const until = Date.now() + 120000;
  while (!(await messages(page)).some((m) => m.error)) {
    assert.ok(Date.now() < until, "waited in vain for the failure");
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal((await messages(page)).pop().text, "ComfyUI stopped answering on that computer.");
  assert.equal(fake.looks, 15);
  assert.deepEqual(problems.filter((x) => !/502/.test(x)), []);
});
