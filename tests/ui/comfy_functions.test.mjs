// The ComfyUI workflow tools, loaded by node without a document: the editor's
// workflows turned into the form ComfyUI runs, the quick picture, the fields,
// values put in, the sizes, and a job run against a scripted ComfyUI.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const Comfy = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "comfy.js"));

// A small node list in ComfyUI's shape.
const NODES = {
  CheckpointLoaderSimple: { display_name: "Load Checkpoint", input: { required: { ckpt_name: [["sd/base.safetensors", "xl.ckpt"]] } } },
  CLIPTextEncode: { display_name: "CLIP Text Encode (Prompt)", input: { required: { text: ["STRING", { multiline: true }], clip: ["CLIP"] } } },
  EmptyLatentImage: { input: { required: { width: ["INT", {}], height: ["INT", {}], batch_size: ["INT", {}] } } },
  KSampler: {
    display_name: "KSampler",
    input: { required: { model: ["MODEL"], seed: ["INT", { control_after_generate: true }], steps: ["INT", {}], cfg: ["FLOAT", {}],
      sampler_name: [["euler", "dpm"]], scheduler: ["COMBO", { options: ["normal", "karras"] }], positive: ["CONDITIONING"],
      negative: ["CONDITIONING"], latent_image: ["LATENT"], denoise: ["FLOAT", {}] } },
  },
  VAEDecode: { input: { required: { samples: ["LATENT"], vae: ["VAE"] } } },
  SaveImage: { input: { required: { images: ["IMAGE"], filename_prefix: ["STRING", {}] } } },
  LoadImage: { input: { required: { image: [["a.png", "b.png"]] }, optional: { upload: ["IMAGEUPLOAD"] } } },
  UNETLoader: { input: { required: { unet_name: [["flux.gguf"]] } } },
};

// A saved text-to-picture workflow; `extra` adds nodes and links.
function saved({ nodes = [], links = [], sampler = {}, definitions } = {}) {
  const wf = {
    nodes: [
      { id: 4, type: "CheckpointLoaderSimple", mode: 0, inputs: [], widgets_values: ["xl.ckpt"] },
      { id: 6, type: "CLIPTextEncode", mode: 0, title: "Positive", inputs: [{ name: "clip", type: "CLIP", link: 1 }], widgets_values: ["a fox"] },
      { id: 7, type: "CLIPTextEncode", mode: 0, inputs: [{ name: "clip", type: "CLIP", link: 2 }], widgets_values: ["blurry"] },
      { id: 5, type: "EmptyLatentImage", mode: 0, inputs: [], widgets_values: [512, 768, 1] },
      { id: 3, type: "KSampler", mode: 0, inputs: [{ name: "model", type: "MODEL", link: 3 }, { name: "positive", type: "CONDITIONING", link: 4 },
        { name: "negative", type: "CONDITIONING", link: 5 }, { name: "latent_image", type: "LATENT", link: 6 }],
      widgets_values: [42, "randomize", 30, 7.5, "euler", "karras", 1], ...sampler },
      ...nodes,
    ],
    links: [[1, 4, 1, 6, 0, "CLIP"], [2, 4, 1, 7, 0, "CLIP"], [3, 4, 0, 3, 0, "MODEL"],
      { id: 4, origin_id: 6, origin_slot: 0, target_id: 3, target_slot: 1, type: "CONDITIONING" }, [5, 7, 0, 3, 2, "CONDITIONING"],
      [6, 5, 0, 3, 3, "LATENT"], ...links],
  };
  if (definitions) wf.definitions = definitions;
  return wf;
}

test("specOf, optionsOf and isApiFormat", () => {
  assert.deepEqual(Comfy.specOf(NODES, "LoadImage", "upload"), ["IMAGEUPLOAD"]);
  assert.equal(Comfy.specOf(NODES, "Nope", "x"), null);
  assert.deepEqual(Comfy.optionsOf(Comfy.specOf(NODES, "KSampler", "sampler_name")), ["euler", "dpm"]);
  assert.deepEqual(Comfy.optionsOf(Comfy.specOf(NODES, "KSampler", "scheduler")), ["normal", "karras"]);
  assert.equal(Comfy.optionsOf(["INT", {}]), null);
  const cases = [
    [{ 1: { class_type: "KSampler", inputs: {} } }, true],
    [{}, false],
    [{ nodes: [], 1: { class_type: "X" } }, false],
    [{ 1: { class_type: "X" }, 2: { inputs: {} } }, false],
    [[{ class_type: "X" }], false],
    [null, false],
  ];
  for (const [wf, want] of cases) assert.equal(Comfy.isApiFormat(wf), want, JSON.stringify(wf));
});

test("toApi: widget values in order, the seed's control word skipped, links and titles", () => {
  const api = Comfy.toApi(saved(), NODES);
  assert.deepEqual(Object.keys(api).sort(), ["3", "4", "5", "6", "7"]);
  assert.deepEqual(api["3"].inputs, { model: ["4", 0], seed: 42, steps: 30, cfg: 7.5, sampler_name: "euler", scheduler: "karras",
    positive: ["6", 0], negative: ["7", 0], latent_image: ["5", 0], denoise: 1 });
  assert.equal(api["3"]._meta.title, "KSampler");
  assert.equal(api["6"]._meta.title, "Positive");
  assert.equal(api["5"]._meta.title, "EmptyLatentImage");
  assert.deepEqual(api["6"].inputs, { text: "a fox", clip: ["4", 1] });
  // Without the control word the next value is still steps.
  const plain = Comfy.toApi(saved({ sampler: { widgets_values: [42, 30, 7.5, "euler", "karras", 1] } }), NODES);
  assert.equal(plain["3"].inputs.steps, 30);
  // Widget values given by name.
  const named = Comfy.toApi(saved({ sampler: { widgets_values: { seed: 1, steps: 9, cfg: 2, sampler_name: "dpm", scheduler: "normal", denoise: 0.5 } } }), NODES);
  assert.equal(named["3"].inputs.steps, 9);
  assert.equal(named["3"].inputs.sampler_name, "dpm");
  // Already in API form: a copy.
  const again = Comfy.toApi(api, NODES);
  assert.deepEqual(again, api);
  assert.notEqual(again, api);
  assert.throws(() => Comfy.toApi({ hello: 1 }, NODES), { message: "This isn't a ComfyUI workflow." });
  assert.throws(() => Comfy.toApi("nodes", NODES), { message: "This isn't a ComfyUI workflow." });
});

test("toApi: a node list whose keys came back sorted keeps ComfyUI's input order", () => {
  const sorted = JSON.parse(JSON.stringify(NODES));
  const sampler = sorted.KSampler.input.required;
  sorted.KSampler.input.required = Object.fromEntries(Object.keys(sampler).sort().map((k) => [k, sampler[k]]));
  sorted.KSampler.input_order = { required: Object.keys(NODES.KSampler.input.required) };
  const api = Comfy.toApi(saved(), sorted);
  assert.deepEqual([api["3"].inputs.seed, api["3"].inputs.steps, api["3"].inputs.cfg, api["3"].inputs.scheduler], [42, 30, 7.5, "karras"]);
});

test("toApi: reroutes, Set/Get pairs, bypassed and muted nodes, primitives, unknown classes", () => {
  const wf = saved({
    nodes: [
      { id: 20, type: "Reroute", mode: 0, inputs: [{ name: "", type: "*", link: 10 }] },
      { id: 21, type: "SetNode", mode: 0, inputs: [{ name: "LATENT", type: "LATENT", link: 11 }], widgets_values: ["lat"] },
      { id: 22, type: "GetNode", mode: 0, inputs: [], widgets_values: ["lat"] },
      { id: 23, type: "LatentUpscale", mode: 4, inputs: [{ name: "samples", type: "LATENT", link: 13 }, { name: "x", type: "INT", link: null }] },
      { id: 24, type: "PrimitiveNode", mode: 0, inputs: [], widgets_values: [12] },
      { id: 25, type: "SaveImage", mode: 2, inputs: [{ name: "images", type: "IMAGE", link: 16 }], widgets_values: ["muted"] },
      { id: 26, type: "VAEDecode", mode: 0, inputs: [{ name: "samples", type: "LATENT", link: 15 }, { name: "vae", type: "VAE", link: 17 }] },
      { id: 27, type: "SomeCustomNode", mode: 0, inputs: [], widgets_values: [] },
    ],
    links: [
      [10, 4, 0, 20, 0, "MODEL"],
      [11, 5, 0, 21, 0, "LATENT"],
      [13, 22, 0, 23, 0, "LATENT"],
      [15, 23, 0, 26, 0, "LATENT"],
      [17, 4, 2, 26, 1, "VAE"],
      [18, 24, 0, 3, 4, "INT"],
      [16, 26, 0, 25, 0, "IMAGE"],
    ],
    sampler: {
      inputs: [{ name: "model", type: "MODEL", link: 19 }, { name: "positive", type: "CONDITIONING", link: 4 },
        { name: "negative", type: "CONDITIONING", link: 5 }, { name: "latent_image", type: "LATENT", link: 6 },
        { name: "steps", type: "INT", link: 18, widget: { name: "steps" } }],
    },
  });
  wf.links.push([19, 20, 0, 3, 0, "MODEL"]);
  const api = Comfy.toApi(wf, NODES);
  assert.deepEqual(api["3"].inputs.model, ["4", 0], "through the reroute");
  assert.equal(api["3"].inputs.steps, 12, "a primitive gives its value");
  assert.deepEqual(api["26"].inputs.samples, ["5", 0], "through the bypassed node and the Get/Set pair");
  assert.equal(api["25"], undefined, "muted");
  assert.equal(api["23"], undefined, "bypassed");
  assert.equal(api["27"], undefined, "not in the node list");
  for (const id of ["20", "21", "22", "24"]) assert.equal(api[id], undefined);
});

test("toApi: a loop of reroutes ends after its steps", () => {
  const wf = saved({
    nodes: [
      { id: 30, type: "Reroute", mode: 0, inputs: [{ name: "", type: "*", link: 31 }] },
      { id: 31, type: "Reroute", mode: 0, inputs: [{ name: "", type: "*", link: 30 }] },
    ],
    links: [[30, 30, 0, 31, 0, "*"], [31, 31, 0, 30, 0, "*"], [32, 30, 0, 3, 0, "MODEL"]],
    sampler: { inputs: [{ name: "model", type: "MODEL", link: 32 }] },
  });
  const api = Comfy.toApi(wf, NODES);
  assert.equal(api["3"].inputs.model, undefined);
});

test("toApi: subgraphs flattened, their inputs and outputs wired, a muted instance muting its nodes", () => {
  const sub = {
    id: "sg-encode",
    inputs: [{ name: "clip" }, { name: "words" }],
    nodes: [{ id: 1, type: "CLIPTextEncode", mode: 0, inputs: [{ name: "clip", type: "CLIP", link: 101 }], widgets_values: ["inside"] }],
    links: [[101, -10, 0, 1, 0, "CLIP"], [102, 1, 0, -20, 0, "CONDITIONING"]],
  };
  const wf = saved({
    nodes: [{ id: 40, type: "sg-encode", mode: 0, inputs: [{ name: "clip", type: "CLIP", link: 41 }, { name: "words", type: "STRING", link: null }] }],
    links: [[41, 4, 1, 40, 0, "CLIP"], [42, 40, 0, 3, 1, "CONDITIONING"]],
    sampler: { inputs: [{ name: "model", type: "MODEL", link: 3 }, { name: "positive", type: "CONDITIONING", link: 42 },
      { name: "negative", type: "CONDITIONING", link: 5 }, { name: "latent_image", type: "LATENT", link: 6 }] },
    definitions: { subgraphs: [sub] },
  });
  const api = Comfy.toApi(wf, NODES);
  assert.deepEqual(api["40:1"].inputs, { text: "inside", clip: ["4", 1] });
  assert.deepEqual(api["3"].inputs.positive, ["40:1", 0]);
  assert.equal(api["40"], undefined);

  wf.nodes.find((n) => n.id === 40).mode = 2;
  const muted = Comfy.toApi(wf, NODES);
  assert.equal(muted["40:1"], undefined);
  assert.equal(muted["3"].inputs.positive, undefined);

  // A subgraph that holds itself stops after its rounds.
  const selfish = { id: "loop", inputs: [], nodes: [{ id: 1, type: "loop", mode: 0, inputs: [] }], links: [] };
  const looped = Comfy.toApi({ nodes: [{ id: 1, type: "loop", mode: 0 }], links: [], definitions: { subgraphs: [selfish] } }, NODES);
  assert.deepEqual(looped, {});
});

test("quickImage: seven nodes with the first checkpoint; none without checkpoints", () => {
  const q = Comfy.quickImage(NODES);
  assert.deepEqual(Object.keys(q).sort(), ["3", "4", "5", "6", "7", "8", "9"]);
  assert.equal(q["4"].inputs.ckpt_name, "sd/base.safetensors");
  assert.deepEqual(q["3"].inputs, { seed: 0, steps: 25, cfg: 6, sampler_name: "euler", scheduler: "normal", denoise: 1,
    model: ["4", 0], positive: ["6", 0], negative: ["7", 0], latent_image: ["5", 0] });
  assert.deepEqual(q["8"].inputs, { samples: ["3", 0], vae: ["4", 2] });
  assert.deepEqual(q["9"], { class_type: "SaveImage", inputs: { filename_prefix: "TovanMedia", images: ["8", 0] }, _meta: { title: "Save" } });
  assert.equal(Comfy.quickImage({}), null);
  assert.equal(Comfy.quickImage({ CheckpointLoaderSimple: { input: { required: { ckpt_name: [[]] } } } }), null);
});

test("fields: roles found by name, class and what a node feeds", () => {
  const api = Comfy.toApi(saved(), NODES);
  api["10"] = { class_type: "LoadImage", inputs: { image: "a.png" } };
  api["11"] = { class_type: "UNETLoader", inputs: { unet_name: "flux.gguf" } };
  api["12"] = { class_type: "CLIPTextEncode", inputs: { text: "second" }, _meta: { title: "Also words" } };
  const roles = Object.fromEntries(Comfy.fields(api, NODES).map((f) => [f.key, f.role]));
  assert.deepEqual(roles, {
    "4.ckpt_name": "model", "6.text": "prompt", "7.text": "negative", "5.width": "width", "5.height": "height", "5.batch_size": "",
    "3.seed": "seed", "3.steps": "steps", "3.cfg": "cfg", "3.sampler_name": "", "3.scheduler": "", "3.denoise": "",
    "10.image": "image", "11.unet_name": "model", "12.text": "",
  });
  const ckpt = Comfy.fields(api, NODES).find((f) => f.key === "4.ckpt_name");
  assert.deepEqual(ckpt.options, ["sd/base.safetensors", "xl.ckpt"]);
  // A title naming the negative is enough.
  const q = Comfy.quickImage(NODES);
  q["3"].inputs.negative = ["8", 0];
  const f = Comfy.fields(q, NODES);
  assert.equal(f.find((x) => x.key === "6.text").role, "prompt");
  assert.equal(f.find((x) => x.key === "7.text").role, "negative");
});

test("withValues: values at their keys, never over a link, _meta gone, the source untouched", () => {
  const q = Comfy.quickImage(NODES);
  const out = Comfy.withValues(q, { "6.text": "a cat", "3.positive": "x", "5.width": 640, "99.text": "nobody", nodots: 1 });
  assert.equal(out["6"].inputs.text, "a cat");
  assert.deepEqual(out["3"].inputs.positive, ["6", 0]);
  assert.equal(out["5"].inputs.width, 640);
  assert.equal(out["99"], undefined);
  for (const node of Object.values(out)) assert.equal(node._meta, undefined);
  assert.equal(q["6"].inputs.text, "");
  assert.equal(q["6"]._meta.title, "Prompt");
});

test("sizes: the table, and sizes typed made multiples of 8 between 64 and 4,096", () => {
  assert.equal(Comfy.SIZES.length, 17);
  assert.deepEqual(Comfy.SIZES[0], [1024, 1024]);
  assert.deepEqual(Comfy.SIZES[16], [1080, 1920]);
  assert.ok(Comfy.SIZES.every(([w, h]) => w % 8 === 0 && h % 8 === 0));
  const cases = [["1000", 1000], ["1003", 1000], ["1004", 1008], ["30", 64], ["9999", 4096], ["", 1024], ["abc", 1024],
    [4100, 4096], ["0", 64], ["1,536", 1536]];
  for (const [typed, want] of cases) assert.equal(Comfy.snapSize(typed), want, String(typed));
});

test("requestValues: the first prompt, model, CFG and steps when they are numbers, sizes and random seeds", () => {
  const q = Comfy.quickImage(NODES);
  const f = Comfy.fields(q, NODES);
  let drawn = 0;
  const fill = (a) => { a[0] = drawn++ === 0 ? 4294967295 : 77; };
  const v = Comfy.requestValues(f, { prompt: "a fox", model: "xl.ckpt", cfg: "4.5", steps: "20", width: "1003", height: "" }, fill);
  assert.deepEqual(v, { "6.text": "a fox", "4.ckpt_name": "xl.ckpt", "3.cfg": 4.5, "3.steps": 20, "3.seed": 0, "5.width": 1000, "5.height": 1024 });
  const w = Comfy.requestValues(f, { prompt: "x", model: "", cfg: "lots", steps: "2.5", width: "64", height: "64" }, fill);
  assert.deepEqual(w, { "6.text": "x", "3.seed": 77, "5.width": 64, "5.height": 64 });
  const seed = Comfy.randomSeed();
  assert.ok(Number.isInteger(seed) && seed >= 0 && seed < 4294967295);
});

test("memoryLine, diskModels, savedWorkflows and shortName", () => {
  const G = 1073741824;
  assert.equal(Comfy.memoryLine({ gpus: [{ shared: false, total: 24 * G, used: 3.4 * G }], ram: { used: 10 * G, total: 64 * G } }),
    "VRAM 3/24 GB · RAM 10/64 GB");
  assert.equal(Comfy.memoryLine({ gpus: [{ shared: true, total: 0, used: 0 }], ram: { used: 20 * G, total: 32 * G } }), "Unified 20/32 GB");
  assert.equal(Comfy.memoryLine({}), "");
  assert.deepEqual(Comfy.diskModels([
    { items: [{ name: "b.safetensors", dir: false }, { name: "A.GGUF" }, { name: "notes.txt" }, { name: "x.ckpt", dir: true }] },
    { items: [{ name: "b.safetensors" }, { name: "c.sft" }, { name: "d.pt" }, { name: "e.pth" }] }, null,
  ]), ["A.GGUF", "b.safetensors", "c.sft", "d.pt"]);
  assert.deepEqual(Comfy.savedWorkflows(["b.json", "A.json", "My Video.json", "notes.txt", 7]), ["A.json", "b.json"]);
  assert.deepEqual(Comfy.savedWorkflows({}), []);
  assert.equal(Comfy.shortName("sd/xl/base.safetensors"), "base");
  assert.equal(Comfy.shortName("folder\\Flow one.json"), "Flow one");
});

// A scripted ComfyUI for run(): `history` gives each look's answer (a thrown
// error is no answer).
function scripted({ sent = { prompt_id: "p1" }, history, pictures = {} }) {
  const calls = [];
  let look = 0;
  return {
    calls,
    call: async (method, where, body) => {
      calls.push([method, where, body]);
      if (where === "/api/prompt") return sent;
      return history(look++);
    },
    picture: async (where) => { calls.push(["PIC", where]); return pictures[where] ?? "data:image/png;base64,QUJD"; },
    wait: async () => {},
  };
}

test("run: pictures as Base64, refusals, errors, silence and time running out", async () => {
  const done = { p1: { status: { status_str: "success" }, outputs: { 9: { images: [
    { filename: "a b.png", subfolder: "x/y", type: "output" }, { filename: "t.png", type: "temp" }] } } } };
  const ok = scripted({ history: (n) => (n < 2 ? {} : done) });
  assert.deepEqual(await Comfy.run({ 1: {} }, ok), ["QUJD"]);
  assert.deepEqual(ok.calls[0], ["POST", "/api/prompt", { prompt: { 1: {} }, client_id: "tovan-chat" }]);
  assert.deepEqual(ok.calls.filter((c) => c[0] === "PIC"), [["PIC", "/api/view?filename=a%20b.png&subfolder=x%2Fy&type=output"]]);

  // A picture that is not a data: address of a picture is never taken.
  const odd = scripted({ history: () => done, pictures: { "/api/view?filename=a%20b.png&subfolder=x%2Fy&type=output": "javascript:alert(1)" } });
  await assert.rejects(Comfy.run({}, { ...odd, looks: 3 }), { message: "ComfyUI took too long." });

  const cases = [
    [{ sent: { error: { message: "Prompt outputs failed validation" } } }, "Prompt outputs failed validation"],
    [{ sent: { error: { type: "x" } } }, "ComfyUI refused the workflow."],
    [{ sent: { number: 3 } }, "ComfyUI didn't take the job."],
    [{ history: () => ({ p1: { status: { status_str: "error" } } }) }, "ComfyUI stopped with an error."],
    [{ history: () => { throw new Error("502"); } }, "ComfyUI stopped answering on that computer."],
    [{ history: () => ({}) }, "ComfyUI took too long."],
  ];
  for (const [script, message] of cases) {
    const s = scripted({ history: () => ({}), ...script });
    await assert.rejects(Comfy.run({}, s), { message }, message);
  }
  // 14 silent looks and then an answer do not fail.
  const late = scripted({ history: (n) => { if (n < 14) throw new Error("down"); return done; } });
  assert.deepEqual(await Comfy.run({}, late), ["QUJD"]);
  // 15 silent looks do, after 15 looks.
  const silent = scripted({ history: () => { throw new Error("down"); } });
  await assert.rejects(Comfy.run({}, silent), { message: "ComfyUI stopped answering on that computer." });
  assert.equal(silent.calls.length, 16);
});
