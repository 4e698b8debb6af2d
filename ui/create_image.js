// "Create image" in the + menu: a picture from a description, made with the
// user's ChatGPT sign-in, a Grok key, or ComfyUI on a linked Tovan CLI
// computer. Names and pictures from ComfyUI are drawn as text and data:
// addresses only.
(function (root) {
  "use strict";
  if (typeof document === "undefined" || !root.Tovan || !root.ComfyWf) return;

  const T = root.Tovan;
  const W = root.ComfyWf;
  const word = T.word;
  const LOOK_EVERY_MS = 3000;
  const START_LOOKS = 60;
  const MEMORY_EVERY_MS = 5000;

  let dlg = null;

  const stored = (name, fallback = "") => { const v = T.get("comfy:" + name); return v === null || v === undefined ? fallback : String(v); };
  const keep = (name, value) => T.set("comfy:" + name, String(value));
  const message = (e) => String(e && e.message ? e.message : e || "");

  // A ComfyUI call through the computer's tool route.
  function comfyCall(c, method, path, body = null) {
    return T.invoke("pc_call", { pc: c.pc, method, path: "/tovan/media/tool/" + c.port + path, body });
  }
  const pcCall = (c, method, path, body = null) => T.invoke("pc_call", { pc: c.pc, method, path, body });

  function open(boxText) {
    const s = T.state() || {};
    const makers = [];
    if (s.chatgpt_email) makers.push({ id: "gpt", label: "GPT" });
    if (s.api_keys && typeof s.api_keys === "object" && String(s.api_keys.grok || "").trim()) makers.push({ id: "grok", label: "Grok" });
    const panel = T.dialogPanel("Create image");
    panel.classList.add("image-dialog");
    const c = {
      pc: null, pcName: "", port: Number(stored("port", "8188")) || 8188, running: [], memory: "", dir: null, disk: null,
      nodes: null, flows: [], flow: stored("flow"), api: null, fields: [], model: "", cfg: "6", steps: "25",
      w: stored("w", "1024"), h: stored("h", "1024"), reading: false, stopped: false, problem: "", starting: false, gen: 0,
    };
    if (!W.PORTS.includes(c.port)) c.port = 8188;
    dlg = { panel, makers, maker: null, c, memTimer: null, closed: false, lookedPcs: false };

    const desc = document.createElement("textarea");
    desc.id = "image-prompt";
    desc.rows = 3;
    desc.placeholder = word("What should the picture show?");
    desc.setAttribute("aria-label", word("What should the picture show?"));
    desc.value = String(boxText || "");
    const none = T.el("p", "muted", word("No picture maker set up: sign in to GPT, add a Grok key, or link a computer with ComfyUI."));
    none.id = "image-none";
    const chips = T.el("div", "row image-makers");
    chips.setAttribute("role", "radiogroup");
    chips.setAttribute("aria-label", word("Picture maker"));
    const comfy = T.el("div", "image-comfy");
    comfy.id = "image-comfy";
    const actions = T.el("div", "row end");
    const cancel = T.btn("Cancel", () => T.closeLayer(), "small-btn");
    const start = T.btn("Start", () => startPicture(), "primary");
    start.id = "image-start";
    actions.append(cancel, start);
    desc.addEventListener("keydown", (e) => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); startPicture(); } });
    panel.append(desc, none, chips, comfy, actions);
    Object.assign(dlg, { desc, none, chips, comfy, start });
    buildComfy();
    T.openLayer(panel, { onClose: () => closed() });
    desc.focus();
    pickMaker();
    draw();
    findComputer();
  }

  function closed() {
    if (!dlg) return;
    dlg.closed = true;
    clearInterval(dlg.memTimer);
    dlg = null;
  }

  function pickMaker() {
    const last = T.get("image_maker");
    const offered = dlg.makers.map((m) => m.id);
    if (!dlg.maker || !offered.includes(dlg.maker)) dlg.maker = offered.includes(last) ? last : offered[0] || null;
  }

  async function findComputer() {
    let pcs = [];
    try { pcs = await T.invoke("other_pcs", {}); } catch (_) { pcs = []; }
    if (!dlg || dlg.closed) return;
    const list = Array.isArray(pcs) ? pcs : pcs && Array.isArray(pcs.pcs) ? pcs.pcs : [];
    const cli = list.find((p) => p && /tovan cli/i.test(String(p.kind || "")) && typeof p.id === "string");
    if (cli) {
      dlg.c.pc = cli.id;
      dlg.c.pcName = String(cli.name || "");
      dlg.makers.push({ id: "comfy", label: "ComfyUI · " + dlg.c.pcName });
      dlg.maker = null;
      pickMaker();
    }
    draw();
    if (cli) {
      readComfy();
      readMemory();
      const mine = dlg;
      dlg.memTimer = setInterval(() => { if (dlg === mine && dlg.maker === "comfy") readMemory(); }, MEMORY_EVERY_MS);
    }
  }

  // ---- Reading ComfyUI ----

  async function readMemory() {
    const d = dlg;
    let status = null;
    try { status = await pcCall(d.c, "GET", "/tovan/media/status"); } catch (_) { status = null; }
    if (d.closed || !status) return;
    d.c.memory = W.memoryLine(status);
    const dir = status.comfy && typeof status.comfy.dir === "string" && status.comfy.dir ? status.comfy.dir : null;
    const first = dir && d.c.dir === null;
    if (dir) d.c.dir = dir;
    draw();
    if (first) readDisk(d);
  }
  async function readDisk(d) {
    const base = d.c.dir.replace(/[\\/]+$/, "");
    const sep = base.includes("\\") && !base.includes("/") ? "\\" : "/";
    const listings = await Promise.all(W.MODEL_FOLDERS.map((f) =>
      pcCall(d.c, "GET", "/tovan/files/list?path=" + encodeURIComponent(base + sep + "models" + sep + f)).catch(() => null)));
    if (d.closed) return;
    d.c.disk = W.diskModels(listings);
    draw();
  }

  function failed(c, e) {
    const text = message(e);
    if (text.includes("502")) c.stopped = true;
    else c.problem = text || "Couldn't reach ComfyUI.";
  }

  async function readComfy() {
    const d = dlg;
    if (!d) return;
    const c = d.c;
    const gen = ++c.gen;
    const current = () => !d.closed && gen === c.gen;
    Object.assign(c, { reading: true, stopped: false, problem: "" });
    draw();
    try {
      const looks = await Promise.all(W.PORTS.map((p) =>
        T.invoke("pc_call", { pc: c.pc, method: "GET", path: "/tovan/media/tool/" + p + "/system_stats", body: null })
          .then((r) => (r && Array.isArray(r.devices) && r.devices.length ? p : null), () => null)));
      if (!current()) return;
      c.running = looks.filter((p) => p !== null);
      if (!c.running.includes(c.port) && c.running.length) { c.port = c.running[0]; keep("port", c.port); }
      if (!c.running.includes(c.port)) { c.stopped = true; return; }
      const nodes = await comfyCall(c, "GET", "/api/object_info");
      const saved = await comfyCall(c, "GET", "/api/userdata?dir=workflows&recurse=true&split=false");
      if (!current()) return;
      c.nodes = nodes && typeof nodes === "object" && !Array.isArray(nodes) ? nodes : {};
      c.flows = W.savedWorkflows(saved);
      if (c.flow && !c.flows.includes(c.flow)) { c.flow = ""; keep("flow", ""); }
      await loadFlow(d, current);
    } catch (e) {
      if (current()) failed(c, e);
    } finally {
      if (current()) { c.reading = false; draw(); }
    }
  }

  async function loadFlow(d, current = () => !d.closed) {
    const c = d.c;
    c.api = null;
    c.fields = [];
    c.problem = "";
    if (!c.flow) c.api = W.quickImage(c.nodes || {});
    else {
      try {
        const wf = await comfyCall(c, "GET", "/api/userdata/" + encodeURIComponent("workflows/" + c.flow));
        if (!current()) return;
        c.api = W.isApiFormat(wf) ? wf : W.toApi(wf, c.nodes || {});
      } catch (e) {
        if (!current()) return;
        if (message(e).includes("502")) { c.stopped = true; return; }
        c.problem = String(word("This workflow can't be run from Tovan: %s")).replace("%s", message(e));
        c.api = null;
      }
    }
    c.fields = c.api ? W.fields(c.api, c.nodes || {}) : [];
    const role = (r) => c.fields.find((f) => f.role === r);
    const name = c.flow;
    const m = role("model");
    const cfg = role("cfg");
    const steps = role("steps");
    c.model = stored("model:" + name, m && typeof m.value === "string" ? m.value : "");
    c.cfg = stored("cfg:" + name, cfg && cfg.value !== undefined && cfg.value !== null ? String(cfg.value) : "6");
    c.steps = stored("steps:" + name, steps && steps.value !== undefined && steps.value !== null ? String(steps.value) : "25");
  }

  async function startComfy() {
    const d = dlg;
    const c = d.c;
    c.starting = true;
    c.problem = "";
    draw();
    try {
      await pcCall(c, "POST", "/tovan/media/start-comfy?port=" + c.port, {});
    } catch (e) {
      c.starting = false;
      c.problem = message(e) || "Couldn't reach ComfyUI.";
      if (!d.closed) draw();
      return;
    }
    for (let look = 0; look < START_LOOKS && !d.closed; look++) {
      await new Promise((r) => setTimeout(r, LOOK_EVERY_MS));
      if (d.closed) return;
      let up = false;
      try { up = !!(await comfyCall(c, "GET", "/api/object_info")); } catch (_) { up = false; }
      if (up) break;
    }
    if (d.closed) return;
    c.starting = false;
    readComfy();
  }

  // ---- Drawing ----

  function chip(label, on, pick, { raw = false } = {}) {
    const b = raw ? T.content("button", "chip pick-chip", label) : T.el("button", "chip pick-chip", word(label));
    b.type = "button";
    b.setAttribute("aria-pressed", on ? "true" : "false");
    b.classList.toggle("on", on);
    b.addEventListener("click", pick);
    return b;
  }
  function field(labelText, id, value, onInput, digits) {
    const wrap = T.el("label", "image-field");
    wrap.appendChild(T.el("span", "muted small", word(labelText)));
    const input = document.createElement("input");
    input.type = "text";
    input.id = id;
    input.value = value;
    input.autocomplete = "off";
    if (digits) { input.inputMode = "numeric"; input.maxLength = 4; }
    input.addEventListener("input", () => {
      if (digits) {
        const clean = input.value.replace(/[^0-9]/g, "").slice(0, 4);
        if (clean !== input.value) input.value = clean;
      }
      onInput(input.value);
    });
    wrap.appendChild(input);
    return wrap;
  }

  // The ComfyUI part's lasting elements: fields keep what is being typed.
  function buildComfy() {
    const c = dlg.c;
    const parts = {
      memory: T.el("p", "muted small image-memory"),
      portRow: T.el("div", "row"),
      port: document.createElement("select"),
      status: T.el("div", "image-status"),
      flowHead: T.el("div", "muted small", word("Workflow")),
      flows: T.el("div", "row image-chips"),
      modelHead: T.el("div", "muted small", word("Model")),
      models: T.el("div", "row image-chips"),
      numbers: T.el("div", "row image-numbers"),
      sizeHead: T.el("div", "muted small", word("Resolution")),
      sizes: T.el("div", "row image-chips"),
      wh: T.el("div", "row image-numbers"),
      problem: T.el("p", "status-line bad image-problem"),
    };
    parts.memory.setAttribute("data-no-translate", "");
    parts.problem.setAttribute("data-no-translate", "");
    parts.port.id = "image-port";
    parts.port.setAttribute("aria-label", word("Port"));
    parts.port.setAttribute("data-no-translate", "");
    parts.port.addEventListener("change", () => {
      c.port = Number(parts.port.value) || 8188;
      keep("port", c.port);
      readComfy();
    });
    parts.portRow.appendChild(parts.port);
    parts.numbers.append(field("CFG", "image-cfg", c.cfg, (v) => { c.cfg = v; }, false),
      field("Steps", "image-steps", c.steps, (v) => { c.steps = v; }, false));
    parts.wh.append(field("Width", "image-w", c.w, (v) => { c.w = v; drawSizes(); }, true),
      field("Height", "image-h", c.h, (v) => { c.h = v; drawSizes(); }, true));
    dlg.comfy.append(parts.memory, parts.portRow, parts.status, parts.flowHead, parts.flows, parts.modelHead, parts.models,
      parts.numbers, parts.sizeHead, parts.sizes, parts.wh, parts.problem);
    dlg.parts = parts;
  }

  function setInput(id, value) {
    const input = document.getElementById(id);
    if (input && document.activeElement !== input) input.value = value;
  }

  function drawSizes() {
    const { c, parts } = dlg;
    parts.sizes.textContent = "";
    for (const [w, h] of W.SIZES) {
      const on = String(c.w) === String(w) && String(c.h) === String(h);
      parts.sizes.appendChild(chip(w + "×" + h, on, () => {
        c.w = String(w);
        c.h = String(h);
        setInput("image-w", c.w);
        setInput("image-h", c.h);
        drawSizes();
      }, { raw: true }));
    }
  }

  function draw() {
    const d = dlg;
    if (!d) return;
    const nothing = !d.makers.length;
    d.none.hidden = !nothing;
    d.start.hidden = nothing;
    d.desc.hidden = nothing;
    d.chips.textContent = "";
    d.chips.hidden = nothing;
    for (const m of d.makers) {
      const b = chip(m.label, m.id === d.maker, () => {
        d.maker = m.id;
        draw();
        if (m.id === "comfy") readMemory();
      }, { raw: m.id === "comfy" });
      b.setAttribute("role", "radio");
      b.setAttribute("aria-checked", m.id === d.maker ? "true" : "false");
      d.chips.appendChild(b);
    }
    d.comfy.hidden = d.maker !== "comfy";
    if (d.maker !== "comfy") return;
    const { c, parts } = d;
    parts.memory.textContent = c.memory;
    parts.memory.hidden = !c.memory;
    if (document.activeElement !== parts.port) {
      parts.port.textContent = "";
      for (const p of W.PORTS) {
        const o = T.el("option", "", word("Port") + " " + p + (c.running.includes(p) ? " · " + word("running") : ""));
        o.value = String(p);
        parts.port.appendChild(o);
      }
      parts.port.value = String(c.port);
    }
    parts.status.textContent = "";
    if (c.starting) parts.status.appendChild(T.el("p", "muted", word("Starting ComfyUI…")));
    else if (c.reading) parts.status.appendChild(T.el("p", "muted", word("Reading ComfyUI…")));
    else if (c.stopped) {
      const line = T.el("div", "row");
      line.append(T.el("span", "", word("ComfyUI isn't running on port %d").replace("%d", String(c.port))), T.btn("Start ComfyUI", () => startComfy(), "small-btn"));
      parts.status.appendChild(line);
    }
    const hasNodes = !!c.nodes && !c.stopped;
    parts.flowHead.hidden = parts.flows.hidden = !hasNodes;
    parts.flows.textContent = "";
    if (hasNodes) {
      const pickFlow = (name) => async () => {
        c.flow = name;
        keep("flow", name);
        draw();
        const gen = ++c.gen;
        await loadFlow(d, () => !d.closed && gen === c.gen);
        if (!d.closed && gen === c.gen) { setInput("image-cfg", c.cfg); setInput("image-steps", c.steps); draw(); }
      };
      if (W.quickImage(c.nodes)) parts.flows.appendChild(chip("Quick picture", c.flow === "", pickFlow("")));
      for (const f of c.flows) parts.flows.appendChild(chip(W.shortName(f), c.flow === f, pickFlow(f), { raw: true }));
    }
    // Models: the workflow's model choices, else the files on disk.
    let models = [];
    if (hasNodes) {
      const m = c.fields.find((f) => f.role === "model");
      models = m && Array.isArray(m.options) ? m.options.filter((x) => typeof x === "string") : [];
    } else if (Array.isArray(c.disk)) models = c.disk;
    parts.models.textContent = "";
    parts.modelHead.hidden = parts.models.hidden = !models.length;
    for (const name of models) {
      parts.models.appendChild(chip(W.shortName(name), c.model === name, () => { c.model = name; draw(); }, { raw: true }));
    }
    setInput("image-cfg", c.cfg);
    setInput("image-steps", c.steps);
    setInput("image-w", c.w);
    setInput("image-h", c.h);
    drawSizes();
    parts.problem.textContent = c.problem ? word(c.problem) : "";
    parts.problem.hidden = !c.problem;
  }

  // ---- Making the picture ----

  async function startPicture() {
    const d = dlg;
    if (!d || !d.maker) return;
    const prompt = d.desc.value.trim();
    if (!prompt) return;
    const maker = d.maker;
    const c = d.c;
    let request = null;
    if (maker === "comfy") {
      if (!c.api) { c.problem = "No workflow picked."; draw(); return; }
      const values = W.requestValues(c.fields, { prompt, model: c.model, cfg: c.cfg, steps: c.steps, width: c.w, height: c.h });
      keep("flow", c.flow);
      keep("model:" + c.flow, c.model);
      keep("cfg:" + c.flow, c.cfg);
      keep("steps:" + c.flow, c.steps);
      keep("w", W.snapSize(c.w));
      keep("h", W.snapSize(c.h));
      request = W.withValues(c.api, values);
    }
    T.set("image_maker", maker);
    T.closeLayer();
    T.chatBox.emptyBox();
    const handle = T.pictureChat(prompt);
    if (!handle) T.toast(word("Making the picture…"));
    let pictures = null;
    let failure = null;
    try {
      if (maker === "comfy") {
        const port = c.port;
        pictures = await W.run(request, {
          call: (method, path, body) => T.invoke("pc_call", { pc: c.pc, method, path: "/tovan/media/tool/" + port + path, body }),
          picture: (path) => T.invoke("pc_picture", { pc: c.pc, path: "/tovan/media/tool/" + port + path }),
          wait: (ms) => new Promise((r) => setTimeout(r, ms)),
        });
      } else {
        const made = await T.invoke("make_picture", { prompt, images: [], maker });
        const b64 = String(made || "").trim();
        if (!b64) throw new Error("No picture came back.");
        pictures = [b64];
      }
    } catch (e) {
      failure = message(e);
    }
    if (failure !== null) {
      if (handle) handle.failed(word(failure));
      else T.toast(word(failure));
      return;
    }
    if (handle) handle.done(pictures);
    else T.openViewer("data:image/png;base64," + pictures[0], "picture.png", null);
  }

  T.chatBox.createImage = (boxText) => open(boxText);
  root.TovanImage = Object.freeze({ open });
})(typeof window !== "undefined" ? window : globalThis);
