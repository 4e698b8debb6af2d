// Reading messages aloud: the offline voice made piece by piece and played
// as one growing track with Web Audio, else the system's speech voices; the
// Voice and Agent voices cards of Settings.
(function (root) {
  "use strict";

  // ---- Pure helpers (node's tests load these without a document) ----

  const PIECE = 380;
  const BARS = 96;
  const FIRST_TRACK = 262144;
  const CONTROL_WORDS_RATE = 24000;

  // The words a voice reads: code blocks named, marks gone, links as their words.
  function speakableText(text) {
    return String(text === undefined || text === null ? "" : text)
      .replace(/```[\s\S]*?(```|$)/g, " (code) ")
      .replace(/\[([^\]\n]*)\]\([^)\n]*\)/g, "$1")
      .replace(/[*_#`>|]/g, "")
      .replace(/\s+/g, " ")
      .trim();
  }

  // Pieces of at most `max` characters, cut at sentence ends; a longer
  // sentence is cut into slices of `max`.
  function speechPieces(text, max = PIECE) {
    const words = String(text || "");
    if (!words) return [];
    const sentences = words.split(/(?<=[.!?])\s+/).filter((s) => s.length);
    const pieces = [];
    let cur = "";
    for (const s of sentences) {
      if (s.length > max) {
        if (cur) { pieces.push(cur); cur = ""; }
        for (let at = 0; at < s.length; at += max) pieces.push(s.slice(at, at + max));
        continue;
      }
      if (!cur) cur = s;
      else if (cur.length + 1 + s.length <= max) cur += " " + s;
      else { pieces.push(cur); cur = s; }
    }
    if (cur) pieces.push(cur);
    return pieces;
  }

  // A WAV file's sound as mono samples between -1 and 1: {rate, samples}.
  // Only integer PCM is read; anything else throws.
  function readWav(bytes) {
    const buf = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    const view = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
    const tag = (at) => String.fromCharCode(buf[at], buf[at + 1], buf[at + 2], buf[at + 3]);
    if (buf.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("The voice's sound isn't a WAV file.");
    let fmt = null;
    let data = null;
    for (let at = 12; at + 8 <= buf.length;) {
      const id = tag(at);
      const size = view.getUint32(at + 4, true);
      const body = at + 8;
      if (id === "fmt " && size >= 16 && body + 16 <= buf.length) {
        let format = view.getUint16(body, true);
        if (format === 0xfffe && size >= 40 && body + 40 <= buf.length) format = view.getUint16(body + 24, true);
        fmt = { format, channels: view.getUint16(body + 2, true), rate: view.getUint32(body + 4, true), bits: view.getUint16(body + 14, true) };
      } else if (id === "data") {
        data = [body, Math.min(size, buf.length - body)];
        break;
      }
      at = body + size + (size & 1);
    }
    if (!fmt) throw new Error("The voice's sound has no format.");
    if (fmt.format !== 1 || ![8, 16, 24, 32].includes(fmt.bits) || fmt.channels < 1 || fmt.rate < 1)
      throw new Error("The voice's sound isn't plain PCM.");
    if (!data) throw new Error("The voice's sound has no samples.");
    const width = fmt.bits / 8;
    const frame = width * fmt.channels;
    const count = Math.floor(data[1] / frame);
    const samples = new Float32Array(count);
    for (let i = 0; i < count; i++) {
      let sum = 0;
      for (let c = 0; c < fmt.channels; c++) {
        const at = data[0] + i * frame + c * width;
        if (width === 1) sum += (buf[at] - 128) / 128;
        else if (width === 2) sum += view.getInt16(at, true) / 32768;
        else if (width === 3) sum += (((buf[at + 2] << 24) | (buf[at + 1] << 16) | (buf[at] << 8)) >> 8) / 8388608;
        else sum += view.getInt32(at, true) / 2147483648;
      }
      samples[i] = sum / fmt.channels;
    }
    return { rate: fmt.rate, samples };
  }

  // The page's language for voices: two letters.
  function voiceLanguage(stored, browser) {
    return String(stored || browser || "en").slice(0, 2).toLowerCase() || "en";
  }

  const TEST_PHRASES = {
    es: "¡Hola! Soy Tovan y así sueno.",
    fr: "Bonjour ! Je suis Tovan, voici ma voix.",
    it: "Ciao! Sono Tovan, questa è la mia voce.",
    pt: "Olá! Eu sou a Tovan, esta é a minha voz.",
    de: "Hallo! Ich bin Tovan, so klinge ich.",
    nl: "Hallo! Ik ben Tovan, zo klink ik.",
    ru: "Привет! Я Tovan, вот мой голос.",
  };
  function testPhrase(lang) {
    return TEST_PHRASES[lang] || "Hello! This is Tovan, reading your replies with an offline voice.";
  }

  const packVoices = (pack) => (pack && Array.isArray(pack.voices) ? pack.voices.filter((v) => v && Number.isInteger(v.id)) : []);
  const inPack = (pack, id) => id !== undefined && id !== null && packVoices(pack).some((v) => v.id === Number(id));
  const isClaude = (name) => /^claude\b/i.test(String(name || "").trim());

  function emptyVoices() { return { known: [], kokoro: {}, system: {}, auto: {}, autoSystem: {} }; }
  // The stored agent voices, whatever the storage held.
  function voicesRecord(value) {
    const r = emptyVoices();
    if (!value || typeof value !== "object") return r;
    if (Array.isArray(value.known)) r.known = value.known.filter((a) => typeof a === "string");
    for (const k of ["kokoro", "system", "auto", "autoSystem"]) {
      if (value[k] && typeof value[k] === "object" && !Array.isArray(value[k])) r[k] = { ...value[k] };
    }
    return r;
  }

  // The offline voice picked in Settings.
  function settingsVoice(pack, stored) {
    if (stored !== null && stored !== undefined && stored !== "" && inPack(pack, Number(stored))) return Number(stored);
    if (pack && inPack(pack, pack.defaultVoice)) return Number(pack.defaultVoice);
    return 0;
  }

  // The order voices are handed out in: by label, the first of each
  // two-letter group, then the second of each, and so on.
  function handOutOrder(pack) {
    const sorted = packVoices(pack).slice().sort((a, b) => String(a.label).localeCompare(String(b.label)));
    const groups = new Map();
    for (const v of sorted) {
      const g = String(v.label).slice(0, 2).toLowerCase();
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(v.id);
    }
    const order = [];
    const lists = [...groups.values()];
    for (let n = 0; order.length < sorted.length; n++) for (const l of lists) if (n < l.length) order.push(l[n]);
    return order;
  }

  // An agent's offline voice: {voice, record} with the record updated.
  function agentOfflineVoice(agent, pack, record, settings) {
    const r = voicesRecord(record);
    if (!agent) return { voice: settings, record: r };
    if (!r.known.includes(agent)) r.known.push(agent);
    if (inPack(pack, r.kokoro[agent])) return { voice: Number(r.kokoro[agent]), record: r };
    if (isClaude(agent) || packVoices(pack).length < 2) return { voice: settings, record: r };
    if (inPack(pack, r.auto[agent])) return { voice: Number(r.auto[agent]), record: r };
    const taken = new Set([settings]);
    for (const other of r.known) {
      if (other === agent || isClaude(other)) continue;
      if (inPack(pack, r.kokoro[other])) taken.add(Number(r.kokoro[other]));
      else if (inPack(pack, r.auto[other])) taken.add(Number(r.auto[other]));
    }
    const order = handOutOrder(pack);
    let voice = order.find((id) => !taken.has(id));
    if (voice === undefined) voice = order[r.known.indexOf(agent) % order.length];
    r.auto[agent] = voice;
    return { voice, record: r };
  }

  // The system voices an agent may use: this language, on this computer, by name.
  function systemVoices(all, lang) {
    return (Array.isArray(all) ? all : []).filter((v) => v && v.localService && String(v.lang || "").toLowerCase().startsWith(lang))
      .sort((a, b) => String(a.name).localeCompare(String(b.name)));
  }
  // An agent's system voice name (null: the default voice) and the record.
  function agentSystemVoice(agent, voices, record) {
    const r = voicesRecord(record);
    const names = voices.map((v) => v.name);
    if (!agent) return { voice: null, record: r };
    if (!r.known.includes(agent)) r.known.push(agent);
    if (names.includes(r.system[agent])) return { voice: r.system[agent], record: r };
    if (isClaude(agent)) return { voice: null, record: r };
    if (names.includes(r.autoSystem[agent])) return { voice: r.autoSystem[agent], record: r };
    const used = new Set();
    for (const other of r.known) {
      if (other === agent) continue;
      if (r.system[other]) used.add(r.system[other]);
      if (r.autoSystem[other]) used.add(r.autoSystem[other]);
    }
    const free = voices.find((v) => !v.default && !used.has(v.name));
    if (!free) return { voice: null, record: r };
    r.autoSystem[agent] = free.name;
    return { voice: free.name, record: r };
  }

  // The wave: `bars` heights between 0.04 and 1 from the loudest sample of
  // each slice (every 8th sample looked at).
  function waveBars(samples, made, bars = BARS) {
    const peaks = new Array(bars).fill(0);
    if (made > 0) {
      for (let b = 0; b < bars; b++) {
        const from = Math.floor((b * made) / bars);
        const to = Math.floor(((b + 1) * made) / bars);
        let peak = 0;
        for (let i = from; i < to; i += 8) { const v = Math.abs(samples[i]); if (v > peak) peak = v; }
        peaks[b] = peak;
      }
    }
    const top = Math.max(0.01, ...peaks);
    return peaks.map((p) => Math.min(1, Math.max(0.04, p / top)));
  }
  function clockText(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }
  // The download line: the percent translated around, other texts whole.
  function progressWords(progress, word) {
    const text = String(progress || "");
    const lead = "Downloading… ";
    if (text.startsWith(lead)) return String(word("Downloading… %s")).replace("%s", text.slice(lead.length));
    return word(text);
  }
  function voiceTitle(pack, word) {
    if (!pack) return "";
    return pack.kokoro ? word("Natural voice (Kokoro)") : String(word("Offline voice (Piper) · %s")).replace("%s", String(pack.language || ""));
  }
  function voiceNote(pack, installed, word) {
    if (!pack) return "";
    if (installed) return word("Downloaded · runs on this device, works offline");
    return String(word("Offline option — works on every device, in %1$s. One-time %2$s MB download."))
      .replace("%1$s", String(pack.language || "")).replace("%2$s", String(pack.sizeMb));
  }

  // A growing sample buffer: doubles when full, to at least FIRST_TRACK.
  function appendSamples(track, more) {
    const need = track.made + more.length;
    if (need > track.samples.length) {
      const grown = new Float32Array(Math.max(FIRST_TRACK, track.samples.length * 2, need));
      grown.set(track.samples.subarray(0, track.made));
      track.samples = grown;
    }
    track.samples.set(more, track.made);
    track.made = need;
  }
  // Samples made at `from` Hz, at `to` Hz.
  function resample(samples, from, to) {
    if (from === to || !samples.length) return samples;
    const out = new Float32Array(Math.max(1, Math.round((samples.length * to) / from)));
    for (let i = 0; i < out.length; i++) {
      const x = (i * from) / to;
      const a = Math.floor(x);
      const b = Math.min(samples.length - 1, a + 1);
      out[i] = samples[Math.min(a, samples.length - 1)] * (1 - (x - a)) + samples[b] * (x - a);
    }
    return out;
  }

  const pure = {
    speakableText, speechPieces, readWav, voiceLanguage, testPhrase, settingsVoice, handOutOrder, agentOfflineVoice,
    systemVoices, agentSystemVoice, waveBars, clockText, progressWords, voiceTitle, voiceNote, appendSamples, resample,
    voicesRecord, PIECE, BARS,
  };
  if (typeof module !== "undefined" && module.exports) module.exports = pure;
  if (typeof document === "undefined" || !root.Tovan) return;

  // ---- The page ----

  const T = root.Tovan;
  const $ = (id) => document.getElementById(id);
  const word = T.word;
  const chatHooks = T.chatBox;

  const voice = { state: null, error: "", poll: null, asking: false, systemKnown: false };
  let audio = null;
  const track = {
    samples: new Float32Array(0), made: 0, rate: CONTROL_WORDS_RATE, pos: 0, playing: false, growing: false, waiting: false,
    first: false, key: null, sources: [], startAt: 0, startPos: 0, scheduledTo: 0, bars: null, barsMade: -1, drawn: "",
  };
  let reading = 0;
  let systemKey = null;

  const lang = () => voiceLanguage(T.get("tovan_language"), navigator.language);
  const agentVoices = () => { try { return voicesRecord(JSON.parse(T.get("agent_voices") || "null")); } catch (_) { return emptyVoices(); } };
  const keepVoices = (r) => T.set("agent_voices", JSON.stringify(r));
  const pack = () => (voice.state && voice.state.pack) || null;
  const offlineOn = () => !!(voice.state && voice.state.installed && pack()) && T.get("use_kokoro") !== "0";
  const speech = () => (typeof root.speechSynthesis !== "undefined" ? root.speechSynthesis : null);

  // The audio context is made on the first press or key, as browsers ask.
  function makeAudio() {
    if (audio) return audio;
    const Ctx = root.AudioContext || root.webkitAudioContext;
    if (!Ctx) return null;
    try { audio = new Ctx(); } catch (_) { audio = null; }
    return audio;
  }
  const firstGesture = () => {
    makeAudio();
    document.removeEventListener("pointerdown", firstGesture, true);
    document.removeEventListener("keydown", firstGesture, true);
  };
  document.addEventListener("pointerdown", firstGesture, true);
  document.addEventListener("keydown", firstGesture, true);

  // ---- Buttons under messages ----

  function playerOpen() { const p = $("read-player"); return !!p && !p.hidden; }
  function isReading(key) { return (track.key === key && playerOpen() && (track.playing || track.first || track.waiting)) || systemKey === key; }
  function drawButton(b, key) {
    const on = isReading(key);
    b.textContent = word(on ? "Stop reading" : "Read aloud");
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
  // Every button on the page, also those a list drew as markup (readingNow).
  function drawButtons() {
    for (const b of document.querySelectorAll(".read-btn[data-read-key]")) drawButton(b, b.dataset.readKey);
  }
  chatHooks.readControl = (key, words, agent) => {
    const b = T.btn("Read aloud", () => readAloud(key, words, b, agentName(agent)), "act read-btn");
    b.dataset.readKey = key;
    drawButton(b, key);
    return b;
  };
  chatHooks.readingNow = isReading;
  chatHooks.readMenuItem = (key, words) => [isReading(key) ? "Stop" : "Play", () => readAloud(key, words, null, "")];
  chatHooks.readAloud = (key, text, button, agent) => readAloud(key, text, button, agentName(agent));
  const agentName = (id) => (id ? String(T.guestName(id) || id) : "");

  // ---- Reading ----

  function stopAll({ tellProgram = true } = {}) {
    reading++;
    const s = speech();
    if (systemKey !== null && s) s.cancel();
    systemKey = null;
    closePlayer(tellProgram);
  }

  async function readAloud(key, text, button, agent) {
    // This message in the player: pause or resume.
    if (track.key === key && playerOpen()) { togglePlay(); return; }
    if (systemKey === key) { stopAll(); drawButtons(); return; }
    stopAll();
    if (offlineOn()) {
      try {
        await readOffline(key, text, agent);
        return;
      } catch (e) {
        if (e && e.dropped) return;
        showError(String(e && e.message ? e.message : e));
      }
    }
    readSystem(key, text, agent);
  }

  function readSystem(key, text, agent) {
    const s = speech();
    const words = speakableText(text);
    const all = s ? s.getVoices() : [];
    if (!s || !all.length || !words) {
      if (!words && s && all.length) return;
      T.toast(word("This computer has no voice to read with"));
      drawButtons();
      return;
    }
    const picked = agentSystemVoice(agent, systemVoices(all, lang()), agentVoices());
    if (agent) keepVoices(picked.record);
    const u = new SpeechSynthesisUtterance(words);
    const v = picked.voice ? all.find((x) => x.name === picked.voice) : null;
    if (v) u.voice = v;
    u.lang = v ? v.lang : lang();
    const ends = () => { if (systemKey === key) { systemKey = null; drawButtons(); } };
    u.onend = ends;
    u.onerror = ends;
    systemKey = key;
    s.speak(u);
    drawButtons();
  }

  function offlineVoiceFor(agent) {
    const settings = settingsVoice(pack(), T.get("kokoro_voice"));
    if (!agent) return settings;
    const picked = agentOfflineVoice(agent, pack(), agentVoices(), settings);
    keepVoices(picked.record);
    return picked.voice;
  }

  function decode(b64) {
    const bin = atob(String(b64 || ""));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return readWav(bytes);
  }

  async function readOffline(key, text, agent) {
    const mine = reading;
    const pieces = speechPieces(speakableText(text));
    if (!pieces.length) return;
    const voiceId = offlineVoiceFor(agent);
    const language = lang();
    Object.assign(track, { samples: new Float32Array(0), made: 0, rate: CONTROL_WORDS_RATE, pos: 0, playing: false, growing: true,
      waiting: false, first: true, key, bars: null, barsMade: -1, drawn: "" });
    openPlayer();
    for (let n = 0; n < pieces.length; n++) {
      let sound = null;
      let failure = null;
      try {
        sound = decode(await T.invoke("voice_speak", { lang: language, text: pieces[n], voice: voiceId }));
      } catch (e) { failure = e; }
      if (mine !== reading) throw { dropped: true };
      if (failure || !sound.samples.length) {
        if (n === 0) {
          closePlayer(false);
          throw failure instanceof Error ? failure : new Error(failure ? String(failure) : "The voice made no sound.");
        }
        continue;
      }
      if (n === 0) track.rate = sound.rate;
      appendSamples(track, resample(sound.samples, sound.rate, track.rate));
      if (n === 0) {
        track.first = false;
        play();
      } else if (track.playing) {
        schedule();
      }
      changed();
    }
    track.growing = false;
    changed();
  }

  // ---- The player ----

  function player() {
    let p = $("read-player");
    if (p) return p;
    p = T.el("div", "read-player");
    p.id = "read-player";
    p.hidden = true;
    p.setAttribute("role", "group");
    p.setAttribute("aria-label", word("Reading aloud"));
    const playB = T.btn("Play", () => togglePlay(), "round-btn read-play");
    playB.id = "read-play";
    const wave = T.el("canvas", "read-wave");
    wave.id = "read-wave";
    wave.width = 384;
    wave.height = 32;
    wave.tabIndex = 0;
    wave.setAttribute("role", "slider");
    wave.setAttribute("aria-label", word("Where the reading is"));
    wave.addEventListener("click", (e) => {
      const r = wave.getBoundingClientRect();
      if (r.width > 0) seek((e.clientX - r.left) / r.width);
    });
    wave.addEventListener("keydown", (e) => {
      const step = track.rate * 5;
      if (e.key === "ArrowRight") { e.preventDefault(); seek((position() + step) / Math.max(1, track.made)); }
      else if (e.key === "ArrowLeft") { e.preventDefault(); seek((position() - step) / Math.max(1, track.made)); }
      else if (e.key === " " || e.key === "Enter") { e.preventDefault(); togglePlay(); }
    });
    const time = T.el("span", "read-time", "…");
    time.id = "read-time";
    time.setAttribute("data-no-translate", "");
    const close = T.btn("✕", () => { stopAll(); drawButtons(); }, "small-btn icon-btn read-close");
    close.id = "read-close";
    close.title = word("Close the player");
    close.setAttribute("aria-label", word("Close the player"));
    p.append(playB, wave, time, close);
    const area = document.querySelector(".box-area");
    const row = area ? area.querySelector(".box-row") : null;
    if (area && row) area.insertBefore(p, row);
    else document.body.appendChild(p);
    return p;
  }
  function openPlayer() { player().hidden = false; changed(); }
  function closePlayer(tellProgram) {
    const p = $("read-player");
    const open = p && !p.hidden;
    stopSources();
    track.playing = false;
    track.growing = false;
    track.waiting = false;
    track.first = false;
    track.key = null;
    if (p) p.hidden = true;
    if (open && tellProgram) T.invoke("voice_stop", {}).catch(() => {});
    drawButtons();
  }

  function stopSources() {
    for (const s of track.sources) { try { s.onended = null; s.stop(); } catch (_) { /* ended */ } }
    track.sources = [];
  }
  // Where playing has got to, in samples.
  function position() {
    if (!track.playing || !audio) return track.pos;
    const at = track.startPos + Math.max(0, audio.currentTime - track.startAt) * track.rate;
    return Math.min(at, track.scheduledTo, track.made);
  }
  // Hands what is made and not yet handed to the audio context, to play
  // right after what it has.
  function schedule() {
    if (!track.playing || !audio || track.made <= track.scheduledTo) return;
    if (track.waiting || position() >= track.scheduledTo) {
      // Playing caught up with what was made: go on from here, now.
      track.startPos = track.scheduledTo;
      track.startAt = audio.currentTime;
      track.waiting = false;
    }
    const count = track.made - track.scheduledTo;
    const buffer = audio.createBuffer(1, count, track.rate);
    buffer.copyToChannel(track.samples.slice(track.scheduledTo, track.made), 0);
    const src = audio.createBufferSource();
    src.buffer = buffer;
    src.connect(audio.destination);
    const when = track.startAt + (track.scheduledTo - track.startPos) / track.rate;
    src.start(Math.max(audio.currentTime, when));
    track.sources.push(src);
    src.onended = () => { track.sources = track.sources.filter((x) => x !== src); };
    track.scheduledTo = track.made;
  }
  function play() {
    const ctx = makeAudio();
    if (!ctx || !track.made) { track.playing = false; changed(); return; }
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    if (track.pos >= track.made && !track.growing) track.pos = 0;
    stopSources();
    track.playing = true;
    track.waiting = false;
    track.startPos = track.pos;
    track.startAt = ctx.currentTime;
    track.scheduledTo = track.pos;
    schedule();
    changed();
  }
  function pause() {
    track.pos = position();
    stopSources();
    track.playing = false;
    changed();
  }
  function togglePlay() { if (track.playing) pause(); else play(); }
  function seek(fraction) {
    const f = Math.min(1, Math.max(0, Number(fraction) || 0));
    const playing = track.playing;
    if (playing) { stopSources(); track.playing = false; }
    track.pos = Math.floor(f * track.made);
    if (playing) play();
    else changed();
  }

  // Something changed: the loop runs while playing or while pieces come,
  // and the wave is drawn again only when what it shows changed.
  let looping = false;
  function changed() {
    drawPlayer();
    if (!looping && (track.playing || track.growing)) { looping = true; requestAnimationFrame(tick); }
  }
  function tick() {
    looping = false;
    const p = $("read-player");
    if (!p || p.hidden) return;
    if (track.playing) {
      const at = position();
      if (at >= track.made && !track.growing) {
        // The end: the reading is done.
        track.pos = track.made;
        stopSources();
        track.playing = false;
      } else if (at >= track.scheduledTo && track.growing) track.waiting = true;
    }
    drawPlayer();
    if (track.playing || track.growing) { looping = true; requestAnimationFrame(tick); }
  }
  function drawPlayer() {
    const p = $("read-player");
    if (!p || p.hidden) { drawButtons(); return; }
    const at = position();
    const made = track.made;
    if (track.barsMade !== made) { track.bars = waveBars(track.samples, made); track.barsMade = made; }
    const played = made > 0 ? Math.floor((at / made) * BARS) : 0;
    const time = track.first ? "…" : clockText(at / track.rate) + " / " + clockText(made / track.rate);
    const shown = [made, played, time, track.playing].join("|");
    if (shown === track.drawn) return;
    track.drawn = shown;
    const playB = $("read-play");
    const label = word(track.playing ? "Pause" : "Play");
    playB.textContent = track.playing ? "❚❚" : "▶";
    playB.title = label;
    playB.setAttribute("aria-label", label);
    playB.dataset.state = track.playing ? "playing" : "paused";
    $("read-time").textContent = time;
    const wave = $("read-wave");
    wave.setAttribute("aria-valuenow", String(made > 0 ? Math.round((at / made) * 100) : 0));
    wave.dataset.draws = String(Number(wave.dataset.draws || 0) + 1);
    const g = wave.getContext("2d");
    if (g) {
      const css = getComputedStyle(wave);
      const accent = css.getPropertyValue("--accent").trim() || "#4f8cff";
      const muted = css.getPropertyValue("--muted").trim() || "#888";
      const w = wave.width / BARS;
      g.clearRect(0, 0, wave.width, wave.height);
      track.bars.forEach((h, b) => {
        g.globalAlpha = b < played ? 1 : 0.45;
        g.fillStyle = b < played ? accent : muted;
        const bh = Math.max(1, h * wave.height);
        g.fillRect(b * w + 0.5, (wave.height - bh) / 2, Math.max(1, w - 1), bh);
      });
      g.globalAlpha = 1;
    }
    drawButtons();
  }

  // ---- The Voice card ----

  function showError(text) {
    voice.error = text;
    drawVoiceCard();
  }
  async function askState() {
    if (voice.asking) return;
    voice.asking = true;
    let s = null;
    try { s = await T.invoke("voice_state", { lang: lang() }); } catch (_) { s = null; } finally { voice.asking = false; }
    if (s && typeof s === "object") voice.state = s;
    drawVoiceCard();
    drawAgentVoices();
    clearTimeout(voice.poll);
    voice.poll = null;
    if (voice.state && typeof voice.state.progress === "string") voice.poll = setTimeout(askState, 500);
  }

  function drawVoiceCard() {
    const s = voice.state;
    const p = s && s.pack;
    $("read-aloud-switch").checked = T.get("read_aloud") === "1";
    $("voice-offline").hidden = !p;
    const err = (s && s.error) || voice.error;
    $("voice-error").hidden = !err;
    $("voice-error").textContent = err ? word(err) : "";
    if (!p) return;
    $("voice-title").textContent = voiceTitle(p, word);
    $("voice-note").textContent = voiceNote(p, !!s.installed, word);
    const downloading = typeof s.progress === "string";
    $("voice-installed").hidden = !s.installed || downloading;
    $("voice-get").hidden = !!s.installed || downloading;
    $("voice-progress").hidden = !downloading;
    if (downloading) {
      const pct = Math.round(Math.min(1, Math.max(0, Number(s.fraction) || 0)) * 100);
      $("voice-bar-fill").style.width = pct + "%";
      $("voice-bar-fill").parentElement.setAttribute("aria-valuenow", String(pct));
      $("voice-progress-text").textContent = progressWords(s.progress, word);
    }
    $("voice-use").checked = T.get("use_kokoro") !== "0";
    const pick = $("voice-pick");
    const voices = packVoices(p);
    pick.hidden = voices.length < 2;
    if (document.activeElement !== pick) {
      pick.textContent = "";
      for (const v of voices) { const o = T.content("option", "", String(v.label)); o.value = String(v.id); pick.appendChild(o); }
      pick.value = String(settingsVoice(p, T.get("kokoro_voice")));
    }
  }

  function testRead(agentVoice) {
    const phrase = testPhrase(lang());
    stopAll();
    if (offlineOn()) {
      readOffline("voice-test", phrase, agentVoice || "").catch((e) => {
        if (e && e.dropped) return;
        showError(String(e && e.message ? e.message : e));
        readSystem("voice-test", phrase, agentVoice || "");
      });
    } else readSystem("voice-test", phrase, agentVoice || "");
  }

  function wireVoiceCard() {
    $("read-aloud-switch").addEventListener("change", (e) => {
      T.set("read_aloud", e.target.checked ? "1" : "0");
      if (!e.target.checked) { stopAll(); drawButtons(); }
    });
    $("voice-download").addEventListener("click", () => {
      voice.error = "";
      drawVoiceCard();
      T.invoke("voice_install", { lang: lang() }).catch(() => {}).then(() => askState());
      setTimeout(askState, 300);
    });
    $("voice-cancel").addEventListener("click", () => { T.invoke("voice_cancel", {}).catch(() => {}).then(() => askState()); });
    $("voice-delete").addEventListener("click", async () => {
      stopAll();
      try { await T.run("voice_remove", { lang: lang() }); } catch (_) { /* toasted */ }
      askState();
    });
    $("voice-use").addEventListener("change", (e) => {
      T.set("use_kokoro", e.target.checked ? "1" : "0");
      stopAll();
      drawAgentVoices();
    });
    $("voice-pick").addEventListener("change", (e) => {
      T.set("kokoro_voice", e.target.value);
      testRead("");
    });
    $("voice-test").addEventListener("click", () => { voice.error = ""; drawVoiceCard(); testRead(""); });
    const s = speech();
    if (s) {
      const known = () => { voice.systemKnown = true; drawAgentVoices(); };
      if (typeof s.addEventListener === "function") s.addEventListener("voiceschanged", known);
      else s.onvoiceschanged = known;
    }
  }

  // ---- The Agent voices card ----

  function drawAgentVoices() {
    const card = $("card-agent-voices");
    const rows = $("agent-voice-rows");
    const r = agentVoices();
    const s = T.state();
    const enabled = s && Array.isArray(s.models) ? s.models.filter((m) => m && m.enabled).map((m) => agentName(m.id)) : [];
    const agents = [...new Set([...r.known, ...enabled])].filter(Boolean);
    const offline = offlineOn() && packVoices(pack()).length > 1;
    const system = speech() ? systemVoices(speech().getVoices(), lang()) : [];
    const choice = offline || system.length >= 2;
    card.hidden = !agents.length || !choice;
    if (card.hidden || card.contains(document.activeElement)) return;
    rows.textContent = "";
    for (const agent of agents) {
      const row = T.el("div", "row");
      const label = T.content("label", "", agent);
      const sel = document.createElement("select");
      sel.setAttribute("aria-label", agent);
      sel.setAttribute("data-no-translate", "");
      label.htmlFor = sel.id = "agent-voice-" + agents.indexOf(agent);
      if (offline) {
        for (const v of packVoices(pack())) { const o = T.content("option", "", String(v.label)); o.value = String(v.id); sel.appendChild(o); }
        const settings = settingsVoice(pack(), T.get("kokoro_voice"));
        sel.value = String(agentOfflineVoice(agent, pack(), r, settings).voice);
      } else {
        const d = T.el("option", "", word("Default"));
        d.value = "";
        sel.appendChild(d);
        for (const v of system) { const o = T.content("option", "", String(v.name)); o.value = v.name; sel.appendChild(o); }
        sel.value = r.system[agent] || "";
      }
      sel.addEventListener("change", () => {
        const rec = agentVoices();
        if (offline) rec.kokoro[agent] = Number(sel.value);
        else if (sel.value) rec.system[agent] = sel.value;
        else delete rec.system[agent];
        if (!rec.known.includes(agent)) rec.known.push(agent);
        keepVoices(rec);
        testRead(agent);
      });
      row.append(label, sel);
      rows.appendChild(row);
    }
  }

  if (!$("card-voice")) return;
  wireVoiceCard();
  drawVoiceCard();
  askState();
  T.onRedraw.push(() => { drawVoiceCard(); drawAgentVoices(); });
  root.TovanVoice = Object.freeze({ readAloud, stop: () => { stopAll(); drawButtons(); }, state: () => voice.state,
    track: () => ({ made: track.made, rate: track.rate, pos: position(), playing: track.playing, growing: track.growing, waiting: track.waiting, key: track.key }) });
})(typeof window !== "undefined" ? window : globalThis);
