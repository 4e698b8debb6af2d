// ComfyUI workflows: reading the node list, turning a workflow saved by
// ComfyUI's editor into the form ComfyUI runs, the quick picture, the fields
// a person can fill in, and running a job through a linked computer.
// Everything ComfyUI sends is untrusted: loops are bounded, nothing of it is
// ever read as markup, and pictures come back only as data: addresses.
(function (root) {
  "use strict";

  const MUTED = 2;
  const BYPASSED = 4;
  // Subgraph instances flattened at most, one a round.
  const FLATTEN_ROUNDS = 20;
  // Steps followed back from a linked input to its source.
  const LINK_STEPS = 50;
  const FIRST_INNER_LINK = 10000000;
  const SUBGRAPH_INPUT = -10;
  const SUBGRAPH_OUTPUT = -20;
  const WIDGET_TYPES = ["INT", "FLOAT", "STRING", "BOOLEAN", "COMBO"];
  const CONTROL_WORDS = ["fixed", "increment", "decrement", "randomize"];

  const PORTS = [8188, 8189, 8190, 8191];
  const SIZES = [
    [1024, 1024], [512, 512], [768, 768], [1536, 1536], [2048, 2048], [1344, 768], [768, 1344], [1216, 832],
    [832, 1216], [1152, 896], [896, 1152], [1536, 640], [640, 1536], [1280, 720], [720, 1280], [1920, 1080], [1080, 1920],
  ];
  const MODEL_FOLDERS = ["checkpoints", "diffusion_models", "unet"];
  const MODEL_FILE = /\.(safetensors|gguf|ckpt|pt|sft)$/i;
  const SEED_LIMIT = 4294967295;

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const own = (o, k) => isObject(o) && Object.prototype.hasOwnProperty.call(o, k);
  const copy = (v) => JSON.parse(JSON.stringify(v === undefined ? null : v));
  const byName = (a, b) => a.toLowerCase().localeCompare(b.toLowerCase()) || (a < b ? -1 : a > b ? 1 : 0);

  // ---- The node list ----

  function specOf(nodeList, cls, name) {
    const info = own(nodeList, cls) ? nodeList[cls] : null;
    const input = info && isObject(info.input) ? info.input : null;
    if (!input) return null;
    for (const part of ["required", "optional"]) if (own(input[part], name)) return input[part][name];
    return null;
  }
  function optionsOf(spec) {
    if (!Array.isArray(spec)) return null;
    if (Array.isArray(spec[0])) return spec[0].slice();
    if (spec[0] === "COMBO" && isObject(spec[1]) && Array.isArray(spec[1].options)) return spec[1].options.slice();
    return null;
  }
  function isWidget(spec) {
    return Array.isArray(spec) && (Array.isArray(spec[0]) || WIDGET_TYPES.includes(spec[0]));
  }
  // The input names of a class in the node list's order: required, then
  // optional. ComfyUI's "input_order" gives that order even when the node
  // list has passed through something that sorts keys (the computer's
  // answer does).
  function inputNames(nodeList, cls) {
    const info = own(nodeList, cls) && isObject(nodeList[cls]) ? nodeList[cls] : {};
    const input = isObject(info.input) ? info.input : {};
    const order = isObject(info.input_order) ? info.input_order : {};
    const names = [];
    for (const part of ["required", "optional"]) {
      if (!isObject(input[part])) continue;
      const keys = Object.keys(input[part]);
      const listed = Array.isArray(order[part]) ? order[part].filter((n) => typeof n === "string" && keys.includes(n)) : [];
      names.push(...listed, ...keys.filter((k) => !listed.includes(k)));
    }
    return [...new Set(names)];
  }
  function controlsItself(spec, name) {
    return name === "seed" || name === "noise_seed" || (Array.isArray(spec) && isObject(spec[1]) && !!spec[1].control_after_generate);
  }

  function isApiFormat(wf) {
    if (!isObject(wf) || Array.isArray(wf.nodes)) return false;
    const keys = Object.keys(wf);
    return keys.length > 0 && keys.every((k) => isObject(wf[k]) && typeof wf[k].class_type === "string");
  }

  // ---- Flattening subgraphs ----

  // A link as an object, from either saved shape.
  function linkOf(l) {
    if (Array.isArray(l)) return { id: l[0], origin_id: l[1], origin_slot: l[2], target_id: l[3], target_slot: l[4], type: l[5] };
    if (isObject(l)) return { id: l.id, origin_id: l.origin_id, origin_slot: l.origin_slot, target_id: l.target_id, target_slot: l.target_slot, type: l.type };
    return null;
  }
  const sameId = (a, b) => a !== undefined && a !== null && String(a) === String(b);

  // Replaces one subgraph instance by its nodes; false when there is none.
  function flattenOnce(graph, subgraphs) {
    const at = graph.nodes.findIndex((n) => isObject(n) && subgraphs.has(String(n.type)));
    if (at < 0) return false;
    const inst = graph.nodes[at];
    const sg = subgraphs.get(String(inst.type));
    const prefix = String(inst.id) + ":";
    const instInputs = Array.isArray(inst.inputs) ? inst.inputs : [];
    const sgInputs = Array.isArray(sg.inputs) ? sg.inputs : [];
    const inner = (Array.isArray(sg.nodes) ? sg.nodes : []).filter(isObject).map((n) => {
      const c = copy(n);
      c.id = prefix + String(n.id);
      if (inst.mode === MUTED || inst.mode === BYPASSED) c.mode = inst.mode;
      c.inputs = Array.isArray(c.inputs) ? c.inputs.map((i) => (isObject(i) ? { ...i } : i)) : [];
      return c;
    });
    const innerById = new Map(inner.map((n) => [n.id, n]));
    const outerLink = (id) => graph.links.find((l) => sameId(l.id, id));
    let next = graph.nextLink;
    const added = [];
    const renumbered = new Map();
    for (const raw of Array.isArray(sg.links) ? sg.links : []) {
      const l = linkOf(raw);
      if (!l) continue;
      if (sameId(l.origin_id, SUBGRAPH_INPUT)) {
        // Fed by whatever feeds the instance's input of the same name.
        const name = sgInputs[l.origin_slot] && sgInputs[l.origin_slot].name;
        const slot = instInputs.find((i) => isObject(i) && i.name === name);
        const feed = slot && slot.link !== null && slot.link !== undefined ? outerLink(slot.link) : null;
        const target = innerById.get(prefix + String(l.target_id));
        const input = target && target.inputs[l.target_slot];
        if (!feed) { if (isObject(input)) input.link = null; continue; }
        const id = next++;
        added.push({ id, origin_id: feed.origin_id, origin_slot: feed.origin_slot, target_id: prefix + String(l.target_id), target_slot: l.target_slot, type: l.type });
        renumbered.set(String(l.id), id);
      } else if (sameId(l.target_id, SUBGRAPH_OUTPUT)) {
        // Outer links leaving the instance's output start at the inner node instead.
        for (const o of graph.links) {
          if (sameId(o.origin_id, inst.id) && o.origin_slot === l.target_slot) {
            o.origin_id = prefix + String(l.origin_id);
            o.origin_slot = l.origin_slot;
          }
        }
      } else {
        const id = next++;
        added.push({ id, origin_id: prefix + String(l.origin_id), origin_slot: l.origin_slot, target_id: prefix + String(l.target_id), target_slot: l.target_slot, type: l.type });
        renumbered.set(String(l.id), id);
      }
    }
    for (const n of inner) {
      for (const i of n.inputs) {
        if (!isObject(i) || i.link === null || i.link === undefined) continue;
        i.link = renumbered.has(String(i.link)) ? renumbered.get(String(i.link)) : null;
      }
    }
    graph.nextLink = next;
    graph.nodes.splice(at, 1, ...inner);
    graph.links.push(...added);
    return true;
  }

  function flatten(wf) {
    const subgraphs = new Map();
    const defs = isObject(wf.definitions) && Array.isArray(wf.definitions.subgraphs) ? wf.definitions.subgraphs : [];
    for (const sg of defs) if (isObject(sg) && sg.id !== undefined) subgraphs.set(String(sg.id), sg);
    const graph = {
      nodes: wf.nodes.filter(isObject).map(copy),
      links: (Array.isArray(wf.links) ? wf.links : []).map(linkOf).filter(Boolean),
      nextLink: FIRST_INNER_LINK,
    };
    for (let round = 0; round < FLATTEN_ROUNDS && subgraphs.size; round++) if (!flattenOnce(graph, subgraphs)) break;
    return graph;
  }

  // ---- The saved workflow in the form ComfyUI runs ----

  function toApi(wf, nodeList) {
    if (isApiFormat(wf)) return copy(wf);
    if (!isObject(wf) || !Array.isArray(wf.nodes)) throw new Error("This isn't a ComfyUI workflow.");
    const list = isObject(nodeList) ? nodeList : {};
    const graph = flatten(wf);
    const nodes = new Map(graph.nodes.map((n) => [String(n.id), n]));
    const links = new Map(graph.links.map((l) => [String(l.id), l]));
    const firstWidget = (n) => (Array.isArray(n.widgets_values) ? n.widgets_values[0] : isObject(n.widgets_values) ? Object.values(n.widgets_values)[0] : undefined);
    const inputLink = (n, pick) => {
      const i = (Array.isArray(n.inputs) ? n.inputs : []).find((x) => isObject(x) && pick(x));
      return i && i.link !== null && i.link !== undefined ? i.link : null;
    };

    // A linked input followed back to [source id, slot], a primitive's value, or undefined.
    function follow(linkId) {
      let link = links.get(String(linkId));
      for (let step = 0; step < LINK_STEPS && link; step++) {
        const src = nodes.get(String(link.origin_id));
        if (!src) return undefined;
        let next = null;
        if (src.type === "Reroute") next = inputLink(src, () => true);
        else if (src.type === "GetNode") {
          const name = firstWidget(src);
          const setter = graph.nodes.find((n) => n.type === "SetNode" && firstWidget(n) === name);
          next = setter ? inputLink(setter, () => true) : null;
        } else if (src.mode === BYPASSED) {
          const outputs = Array.isArray(src.outputs) ? src.outputs : [];
          const type = link.type !== undefined && link.type !== null ? link.type : outputs[link.origin_slot] && outputs[link.origin_slot].type;
          next = inputLink(src, (i) => i.type === type);
        } else if (src.mode === MUTED) return undefined;
        else if (own(list, src.type)) return [String(src.id), Number(link.origin_slot) || 0];
        else {
          const v = firstWidget(src);
          return v === undefined ? undefined : copy(v);
        }
        if (next === null) return undefined;
        link = links.get(String(next));
      }
      return undefined;
    }

    const api = {};
    for (const n of graph.nodes) {
      if (n.mode === MUTED || n.mode === BYPASSED || !own(list, n.type)) continue;
      const cls = String(n.type);
      const inputs = {};
      const values = n.widgets_values;
      let at = 0;
      for (const name of inputNames(list, cls)) {
        const spec = specOf(list, cls, name);
        let value;
        if (isWidget(spec)) {
          if (Array.isArray(values)) {
            value = values[at++];
            if (controlsItself(spec, name) && CONTROL_WORDS.includes(values[at])) at++;
          } else if (isObject(values) && own(values, name)) value = values[name];
        }
        const linkId = inputLink(n, (i) => i.name === name);
        if (linkId !== null) {
          const source = follow(linkId);
          if (source !== undefined) value = source;
        }
        if (value !== undefined) inputs[name] = copy(value);
      }
      const display = own(list[cls], "display_name") && typeof list[cls].display_name === "string" ? list[cls].display_name : "";
      api[String(n.id)] = { class_type: cls, inputs, _meta: { title: String(n.title || display || cls) } };
    }
    return api;
  }

  // ---- The quick picture ----

  function quickImage(nodeList) {
    const ckpts = optionsOf(specOf(nodeList, "CheckpointLoaderSimple", "ckpt_name"));
    if (!ckpts || !ckpts.length) return null;
    const node = (cls, title, inputs) => ({ class_type: cls, inputs, _meta: { title } });
    return {
      4: node("CheckpointLoaderSimple", "Model", { ckpt_name: ckpts[0] }),
      5: node("EmptyLatentImage", "Size", { width: 1024, height: 1024, batch_size: 1 }),
      6: node("CLIPTextEncode", "Prompt", { text: "", clip: ["4", 1] }),
      7: node("CLIPTextEncode", "Negative prompt", { text: "", clip: ["4", 1] }),
      3: node("KSampler", "Sampler", { seed: 0, steps: 25, cfg: 6, sampler_name: "euler", scheduler: "normal", denoise: 1,
        model: ["4", 0], positive: ["6", 0], negative: ["7", 0], latent_image: ["5", 0] }),
      8: node("VAEDecode", "Decode", { samples: ["3", 0], vae: ["4", 2] }),
      9: node("SaveImage", "Save", { filename_prefix: "TovanMedia", images: ["8", 0] }),
    };
  }

  // ---- Fields ----

  const isLink = (v) => Array.isArray(v) && v.length === 2 && (typeof v[0] === "string" || typeof v[0] === "number") && typeof v[1] === "number";

  function fields(api, nodeList) {
    const out = [];
    if (!isObject(api)) return out;
    const negatives = new Set();
    for (const node of Object.values(api)) {
      if (isObject(node) && isObject(node.inputs) && isLink(node.inputs.negative)) negatives.add(String(node.inputs.negative[0]));
    }
    let prompted = false;
    for (const [id, node] of Object.entries(api)) {
      if (!isObject(node) || !isObject(node.inputs)) continue;
      const cls = String(node.class_type || "");
      const lower = cls.toLowerCase();
      const title = isObject(node._meta) && typeof node._meta.title === "string" ? node._meta.title : "";
      for (const [name, value] of Object.entries(node.inputs)) {
        if (isLink(value)) continue;
        let role = "";
        if (["text", "prompt", "text_g"].includes(name) && (lower.includes("textencode") || lower.includes("prompt"))) {
          if (negatives.has(id) || title.toLowerCase().includes("negative")) role = "negative";
          else if (!prompted) { role = "prompt"; prompted = true; }
        } else if (name === "image" && cls === "LoadImage") role = "image";
        else if (["ckpt_name", "unet_name", "model_name"].includes(name) && lower.includes("loader")) role = "model";
        else if (name === "width" || name === "height") role = name;
        else if (["length", "num_frames", "frame_count"].includes(name)) role = "length";
        else if (name === "seed" || name === "noise_seed") role = "seed";
        else if (name === "steps") role = "steps";
        else if (name === "cfg" || name === "guidance") role = "cfg";
        out.push({ key: id + "." + name, id, name, cls, title, value, options: optionsOf(specOf(nodeList, cls, name)), role });
      }
    }
    return out;
  }

  function withValues(api, values) {
    const out = copy(api);
    if (!isObject(out)) return {};
    for (const [key, value] of Object.entries(isObject(values) ? values : {})) {
      const dot = key.indexOf(".");
      if (dot < 0) continue;
      const id = key.slice(0, dot);
      const name = key.slice(dot + 1);
      const node = own(out, id) ? out[id] : null;
      if (!isObject(node)) continue;
      if (!isObject(node.inputs)) node.inputs = {};
      if (isLink(node.inputs[name])) continue;
      node.inputs[name] = copy(value);
    }
    for (const node of Object.values(out)) if (isObject(node)) delete node._meta;
    return out;
  }

  // ---- What the dialog fills in ----

  // A width or height as typed: a multiple of 8 between 64 and 4,096.
  function snapSize(typed) {
    const digits = String(typed === undefined || typed === null ? "" : typed).replace(/[^0-9]/g, "");
    let n = digits === "" ? 1024 : Number(digits);
    if (!Number.isFinite(n)) n = 1024;
    n = Math.min(4096, Math.max(64, n));
    return Math.min(4096, Math.max(64, Math.round(n / 8) * 8));
  }
  function randomSeed(fill = (a) => root.crypto.getRandomValues(a)) {
    const a = new Uint32Array(1);
    fill(a);
    return a[0] % SEED_LIMIT;
  }
  // The values by field key for one request. `pick` is {prompt, model, cfg, steps, width, height}.
  function requestValues(list, pick, fill) {
    const values = {};
    const prompt = list.find((f) => f.role === "prompt");
    if (prompt) values[prompt.key] = String(pick.prompt || "");
    const cfg = Number(String(pick.cfg || "").trim());
    const steps = Number(String(pick.steps || "").trim());
    for (const f of list) {
      if (f.role === "model" && pick.model) values[f.key] = pick.model;
      else if (f.role === "cfg" && String(pick.cfg || "").trim() !== "" && Number.isFinite(cfg)) values[f.key] = cfg;
      else if (f.role === "steps" && String(pick.steps || "").trim() !== "" && Number.isInteger(steps)) values[f.key] = steps;
      else if (f.role === "width") values[f.key] = snapSize(pick.width);
      else if (f.role === "height") values[f.key] = snapSize(pick.height);
      else if (f.role === "seed") values[f.key] = randomSeed(fill);
    }
    return values;
  }

  // The memory line from a computer's media status.
  function memoryLine(status) {
    const gib = (b) => Math.round((Number(b) || 0) / 1073741824);
    const parts = [];
    const gpus = status && Array.isArray(status.gpus) ? status.gpus.filter(isObject) : [];
    for (const g of gpus) if (!g.shared && Number(g.total) > 0) parts.push("VRAM " + gib(g.used) + "/" + gib(g.total) + " GB");
    const ram = status && isObject(status.ram) ? status.ram : null;
    if (ram && Number(ram.total) > 0) parts.push((gpus.some((g) => g.shared) ? "Unified " : "RAM ") + gib(ram.used) + "/" + gib(ram.total) + " GB");
    return parts.join(" · ");
  }
  // Model files from the folder listings: distinct names, sorted without regard to case.
  function diskModels(listings) {
    const names = new Set();
    for (const reply of listings) {
      const items = reply && Array.isArray(reply.items) ? reply.items : [];
      for (const it of items) if (isObject(it) && !it.dir && typeof it.name === "string" && MODEL_FILE.test(it.name)) names.add(it.name);
    }
    return [...names].sort(byName);
  }
  // The saved workflows worth offering: ".json", no video ones.
  function savedWorkflows(reply) {
    const list = Array.isArray(reply) ? reply : [];
    return list.filter((n) => typeof n === "string" && n.endsWith(".json") && !/video/i.test(n)).sort(byName);
  }
  // A name without its folder and ending.
  function shortName(name) {
    const base = String(name).split(/[\\/]/).pop();
    const dot = base.lastIndexOf(".");
    return dot > 0 ? base.slice(0, dot) : base;
  }

  // Runs an API workflow. `call(method, path, body)` reaches ComfyUI through
  // the computer's tool route, `picture(path)` gives a data: address; `wait(ms)`
  // is the pause between looks. Resolves with the pictures' Base64.
  async function run(api, { call, picture, wait, looks = 300, silent = 15 }) {
    const sent = await call("POST", "/api/prompt", { prompt: api, client_id: "tovan-chat" });
    if (isObject(sent) && sent.error !== undefined && sent.error !== null) {
      const e = sent.error;
      const message = typeof e === "string" ? e : isObject(e) && typeof e.message === "string" ? e.message : "";
      throw new Error(message || "ComfyUI refused the workflow.");
    }
    const id = isObject(sent) && (typeof sent.prompt_id === "string" || typeof sent.prompt_id === "number") ? String(sent.prompt_id) : "";
    if (!id) throw new Error("ComfyUI didn't take the job.");
    let quiet = 0;
    for (let look = 0; look < looks; look++) {
      await wait(2000);
      let reply;
      try { reply = await call("GET", "/api/history/" + encodeURIComponent(id), null); } catch (_) { reply = undefined; }
      if (reply === undefined || reply === null) {
        if (++quiet >= silent) throw new Error("ComfyUI stopped answering on that computer.");
        continue;
      }
      quiet = 0;
      const entry = isObject(reply) && own(reply, id) ? reply[id] : null;
      if (!isObject(entry)) continue;
      if (isObject(entry.status) && entry.status.status_str === "error") throw new Error("ComfyUI stopped with an error.");
      const found = [];
      for (const out of Object.values(isObject(entry.outputs) ? entry.outputs : {})) {
        const images = isObject(out) && Array.isArray(out.images) ? out.images : [];
        for (const img of images) {
          if (!isObject(img) || img.type !== "output" || typeof img.filename !== "string") continue;
          const path = "/api/view?filename=" + encodeURIComponent(img.filename) + "&subfolder=" + encodeURIComponent(String(img.subfolder || "")) + "&type=output";
          let url = null;
          try { url = await picture(path); } catch (_) { url = null; }
          const comma = typeof url === "string" && /^data:image\/[a-z0-9.+-]+;base64,/i.test(url) ? url.indexOf(",") : -1;
          if (comma >= 0) found.push(url.slice(comma + 1));
        }
      }
      if (found.length) return found;
    }
    throw new Error("ComfyUI took too long.");
  }

  const ComfyWf = Object.freeze({
    specOf, optionsOf, isWidget, isApiFormat, toApi, quickImage, fields, withValues,
    PORTS, SIZES, MODEL_FOLDERS, snapSize, randomSeed, requestValues, memoryLine, diskModels, savedWorkflows, shortName, run,
  });
  root.ComfyWf = ComfyWf;
  if (typeof module !== "undefined" && module.exports) module.exports = ComfyWf;
})(typeof window !== "undefined" ? window : globalThis);
