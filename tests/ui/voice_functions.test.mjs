// The pure functions of reading aloud, loaded by node without a document:
// the words a voice reads and their pieces, WAV files, voices handed out to
// agents, the wave and the Voice card's texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const Voice = require(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "voice.js"));

// A WAV file: `format` 1 is PCM, 3 float; `samples` as integers of `bits`.
function wav({ format = 1, channels = 1, rate = 24000, bits = 16, samples = [], extra = null, odd = false } = {}) {
  const width = bits / 8;
  const data = samples.length * width;
  const chunks = [];
  const fmt = Buffer.alloc(format === 0xfffe ? 40 : 16);
  fmt.writeUInt16LE(format, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * channels * width, 8);
  fmt.writeUInt16LE(channels * width, 12);
  fmt.writeUInt16LE(bits, 14);
  if (format === 0xfffe) { fmt.writeUInt16LE(22, 16); fmt.writeUInt16LE(1, 24); }
  chunks.push(Buffer.from("fmt "), u32(fmt.length), fmt);
  if (extra) chunks.push(Buffer.from("LIST"), u32(odd ? 3 : 4), Buffer.from(odd ? "abc\0" : "abcd"));
  const body = Buffer.alloc(data);
  samples.forEach((s, i) => {
    if (bits === 8) body.writeUInt8(s, i);
    else if (bits === 16) body.writeInt16LE(s, i * 2);
    else if (bits === 24) body.writeIntLE(s, i * 3, 3);
    else body.writeInt32LE(s, i * 4);
  });
  chunks.push(Buffer.from("data"), u32(data), body);
  const all = Buffer.concat(chunks);
  return new Uint8Array(Buffer.concat([Buffer.from("RIFF"), u32(all.length + 4), Buffer.from("WAVE"), all]));
}
function u32(n) { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; }

test("speakableText: code named, marks and link addresses gone, white space folded", () => {
  const cases = [
    ["**Bold** and _it_", "Bold and it"],
    ["# Title\n\n> quoted | cell |", "Title quoted cell"],
    ["See [the docs](https://example.invalid/a_b) now", "See the docs now"],
    ["Run:\n```sh\nrm -rf *\n```\nDone.", "Run: (code) Done."],
    ["Open ```\nno end", "Open (code)"],
    ["`inline` code", "inline code"],
    ["  many\t\tspaces \n\n here  ", "many spaces here"],
    ["", ""], [null, ""],
  ];
  for (const [text, want] of cases) assert.equal(Voice.speakableText(text), want, JSON.stringify(text));
});

test("speechPieces: at most 380 characters, cut at sentence ends, long sentences sliced", () => {
  const sentence = (n) => "Word ".repeat(n).trim() + ".";
  // A 1,000-character reply is read in three or more pieces.
  const reply = Array.from({ length: 24 }, (_, i) => sentence(9) + (i % 3 === 0 ? "!" : "")).join(" ").slice(0, 1000);
  assert.equal(reply.length, 1000);
  const pieces = Voice.speechPieces(reply);
  assert.ok(pieces.length >= 3, String(pieces.length));
  assert.ok(pieces.every((p) => p.length <= 380));
  assert.equal(pieces.join(" "), reply);
  for (const p of pieces.slice(0, -1)) assert.match(p, /[.!?]$/);

  const long = "x".repeat(900);
  assert.deepEqual(Voice.speechPieces("Short one. " + long + ". Tail?").map((p) => p.length), [10, 380, 380, 141, 5]);
  assert.deepEqual(Voice.speechPieces(long + " Tail?").map((p) => p.length), [380, 380, 146]);
  assert.deepEqual(Voice.speechPieces("One. Two! Three? Four"), ["One. Two! Three? Four"]);
  assert.deepEqual(Voice.speechPieces("a.b. c"), ["a.b. c"]);
  assert.deepEqual(Voice.speechPieces(""), []);
});

test("readWav: PCM of 8, 16, 24 and 32 bits to mono; float, compressed and broken files refused", () => {
  const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-6, `${a} vs ${b}`);
  const s16 = Voice.readWav(wav({ samples: [0, 16384, -32768] }));
  assert.equal(s16.rate, 24000);
  assert.deepEqual([...s16.samples], [0, 0.5, -1]);
  const stereo = Voice.readWav(wav({ channels: 2, rate: 22050, samples: [16384, -16384, 32767, 32767] }));
  assert.equal(stereo.rate, 22050);
  assert.equal(stereo.samples.length, 2);
  near(stereo.samples[0], 0);
  near(stereo.samples[1], 32767 / 32768);
  assert.deepEqual([...Voice.readWav(wav({ bits: 8, samples: [128, 0, 192] })).samples], [0, -1, 0.5]);
  assert.deepEqual([...Voice.readWav(wav({ bits: 24, samples: [-8388608, 4194304] })).samples], [-1, 0.5]);
  assert.deepEqual([...Voice.readWav(wav({ bits: 32, samples: [-2147483648, 1073741824] })).samples], [-1, 0.5]);
  // A chunk before the data, of odd size too, is stepped over.
  assert.deepEqual([...Voice.readWav(wav({ samples: [16384], extra: true })).samples], [0.5]);
  assert.deepEqual([...Voice.readWav(wav({ samples: [16384], extra: true, odd: true })).samples], [0.5]);
  // The extensible header with a PCM sub-format is PCM.
  assert.deepEqual([...Voice.readWav(wav({ format: 0xfffe, samples: [16384] })).samples], [0.5]);
  // A header that says more data than there is reads what is there.
  const cut = wav({ samples: [16384, 16384, 16384] }).slice(0, -3);  // one and a half samples short
  assert.equal(Voice.readWav(cut).samples.length, 1);

  const refused = [
    [wav({ format: 3, bits: 32, samples: [0] }), "The voice's sound isn't plain PCM."],
    [wav({ format: 6, bits: 8, samples: [0] }), "The voice's sound isn't plain PCM."],
    [wav({ bits: 12, samples: [] }), "The voice's sound isn't plain PCM."],
    [new Uint8Array(Buffer.from("RIFF\0\0\0\0WAVE")), "The voice's sound has no format."],
    [new Uint8Array(Buffer.from("RIFX\0\0\0\0WAVEfmt ")), "The voice's sound isn't a WAV file."],
    [new Uint8Array(0), "The voice's sound isn't a WAV file."],
    [wav({ samples: [1] }).slice(0, 44 - 8), "The voice's sound has no samples."],
  ];
  for (const [bytes, message] of refused) assert.throws(() => Voice.readWav(bytes), { message });
  // The program's stand-in engine writes RIFF/WAVE and zeros: no format.
  const zeros = new Uint8Array(1000);
  zeros.set(Buffer.from("RIFF"), 0);
  zeros.set(Buffer.from("WAVE"), 8);
  assert.throws(() => Voice.readWav(zeros), { message: "The voice's sound has no format." });
});

// A pack of voices like the program's English one.
const PACK = { kokoro: true, defaultVoice: 3, voices: [
  { id: 0, label: "US Alloy" }, { id: 1, label: "US Bella" }, { id: 2, label: "UK Emma" }, { id: 3, label: "US Heart" },
  { id: 4, label: "UK Brian" }, { id: 5, label: "ES Dora" }, { id: 6, label: "US Adam" },
] };

test("voice hand-out: the Settings voice, picked voices, Claude, and different voices for other agents", () => {
  assert.equal(Voice.settingsVoice(PACK, "5"), 5);
  assert.equal(Voice.settingsVoice(PACK, "99"), 3);
  assert.equal(Voice.settingsVoice(PACK, null), 3);
  assert.equal(Voice.settingsVoice({ voices: [{ id: 7, label: "x" }], defaultVoice: 1 }, ""), 0);
  // By label, the first of each two-letter group, then the second of each.
  assert.deepEqual(Voice.handOutOrder(PACK), [5, 4, 6, 2, 0, 1, 3]);

  let record = {};
  const give = (agent, settings = 3) => {
    const r = Voice.agentOfflineVoice(agent, PACK, record, settings);
    record = r.record;
    return r.voice;
  };
  assert.equal(give(""), 3, "no agent: the Settings voice");
  const gpt = give("GPT-5");
  const grok = give("Grok 4");
  const claude = give("Claude Opus");
  const gemini = give("Gemini");
  assert.equal(claude, 3, "Claude keeps the Settings voice");
  assert.equal(new Set([gpt, grok, gemini, 3]).size, 4, "three agents, three voices, none the Settings one");
  assert.deepEqual([gpt, grok, gemini], [5, 4, 6]);
  assert.deepEqual(record.known, ["GPT-5", "Grok 4", "Claude Opus", "Gemini"]);
  assert.equal(give("GPT-5"), gpt, "a handed-out voice is kept");
  record.kokoro["Grok 4"] = 0;
  assert.equal(give("Grok 4"), 0, "the user's pick wins");
  record.kokoro["Claude Opus"] = 1;
  assert.equal(give("Claude Opus"), 1, "a pick wins for Claude too");
  record.kokoro["Gemini"] = 99;
  assert.equal(give("Gemini"), 6, "a pick no longer in the pack is passed over");
  // A pack of one voice: everyone reads with the Settings voice.
  const one = { voices: [{ id: 9, label: "Only" }], defaultVoice: 9 };
  assert.equal(Voice.agentOfflineVoice("GPT-5", one, {}, 9).voice, 9);
  // All voices taken: the agent's place among the known agents, round the pack.
  const two = { voices: [{ id: 0, label: "Aa" }, { id: 1, label: "Bb" }], defaultVoice: 0 };
  let r2 = {};
  const got = ["A", "B", "C"].map((a) => { const g = Voice.agentOfflineVoice(a, two, r2, 0); r2 = g.record; return g.voice; });
  assert.deepEqual(got, [1, 1, 0]);
  // Whatever the storage held, a record comes back.
  assert.deepEqual(Voice.voicesRecord("junk"), { known: [], kokoro: {}, system: {}, auto: {}, autoSystem: {} });
});

test("system voices: this language on this computer, picks, Claude on the default, a free one handed out", () => {
  const all = [
    { name: "Zed", lang: "en-GB", localService: true }, { name: "Amy", lang: "en-US", localService: true, default: true },
    { name: "Cloud", lang: "en-US", localService: false }, { name: "Marie", lang: "fr-FR", localService: true },
    { name: "Bob", lang: "EN-us", localService: true },
  ];
  const list = Voice.systemVoices(all, "en");
  assert.deepEqual(list.map((v) => v.name), ["Amy", "Bob", "Zed"]);
  let record = {};
  const give = (agent) => { const r = Voice.agentSystemVoice(agent, list, record); record = r.record; return r.voice; };
  assert.equal(give("Claude"), null);
  assert.equal(give("GPT"), "Bob");
  assert.equal(give("Grok"), "Zed");
  assert.equal(give("Gemini"), null, "none left but the default");
  assert.equal(give("GPT"), "Bob");
  record.system.Gemini = "Amy";
  assert.equal(give("Gemini"), "Amy");
  assert.equal(Voice.agentSystemVoice("GPT", [], {}).voice, null);
});

test("the wave, the clock and the card's texts", () => {
  const samples = new Float32Array(96 * 16);
  for (let i = 0; i < samples.length; i += 8) samples[i] = i < 16 ? -0.5 : 0.001;
  const bars = Voice.waveBars(samples, samples.length);
  assert.equal(bars.length, 96);
  assert.equal(bars[0], 1);
  assert.ok(bars.slice(1).every((b) => b === 0.04));
  assert.deepEqual(Voice.waveBars(new Float32Array(0), 0), new Array(96).fill(0.04));
  // A quiet track is not blown up past 1/0.01 of its loudest.
  assert.ok(Voice.waveBars(new Float32Array(960).fill(0.005), 960).every((b) => Math.abs(b - 0.5) < 1e-6));
  assert.deepEqual([0, 5.9, 59, 61, 600, -3].map(Voice.clockText), ["0:00", "0:05", "0:59", "1:01", "10:00", "0:00"]);

  const word = (t) => t;
  assert.equal(Voice.progressWords("Downloading… 42%", word), "Downloading… 42%");
  assert.equal(Voice.progressWords("Unpacking… (about a minute)", word), "Unpacking… (about a minute)");
  const fr = { "Downloading… %s": "Téléchargement… %s" };
  assert.equal(Voice.progressWords("Downloading… 7%", (t) => fr[t] || t), "Téléchargement… 7%");
  assert.equal(Voice.voiceTitle({ kokoro: true }, word), "Natural voice (Kokoro)");
  assert.equal(Voice.voiceTitle({ kokoro: false, language: "Deutsch" }, word), "Offline voice (Piper) · Deutsch");
  assert.equal(Voice.voiceNote({ language: "English", sizeMb: 152 }, false, word),
    "Offline option — works on every device, in English. One-time 152 MB download.");
  assert.equal(Voice.voiceNote({}, true, word), "Downloaded · runs on this device, works offline");
  assert.equal(Voice.testPhrase("fr"), "Bonjour ! Je suis Tovan, voici ma voix.");
  assert.equal(Voice.testPhrase("ja"), "Hello! This is Tovan, reading your replies with an offline voice.");
  assert.equal(Voice.voiceLanguage(null, "pt-BR"), "pt");
  assert.equal(Voice.voiceLanguage("de", "pt-BR"), "de");
  assert.equal(Voice.voiceLanguage("", ""), "en");
});

test("the track grows by doubling, and other rates are resampled", () => {
  const track = { samples: new Float32Array(0), made: 0 };
  Voice.appendSamples(track, new Float32Array(10).fill(1));
  assert.equal(track.samples.length, 262144);
  Voice.appendSamples(track, new Float32Array(262144).fill(2));
  assert.equal(track.made, 262154);
  assert.equal(track.samples.length, 524288);
  assert.equal(track.samples[9], 1);
  assert.equal(track.samples[10], 2);
  const up = Voice.resample(new Float32Array([0, 1]), 12000, 24000);
  assert.deepEqual([...up], [0, 0.5, 1, 1]);
  const same = new Float32Array([1, 2]);
  assert.equal(Voice.resample(same, 24000, 24000), same);
});
