// The agent tool server against the official MCP client, as an agent on this
// PC uses it: the real program, the client's Streamable HTTP transport over
// Node's own fetch (which sends sec-fetch-mode on every request).
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { freePort, spawnForTest } from "./support.mjs";

const PROGRAM = process.env.TOVAN_BINARY;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const GOLDEN = path.join(HERE, "..", "agents", "golden", "agent-tools.json");
const CODE = "tovan-abcd-efgh-jkmn";
// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");


// Polls until check gives something other than undefined, or fails at the deadline.
async function waitFor(what, check, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The real program in a folder of its own, its relay off, with the access
// code set; resolves once its API answers.
async function startProgram(t, { settings = {}, overrides, setup } = {}) {
  assert.ok(PROGRAM, "TOVAN_BINARY names the program");
  const dir = mkdtempSync(path.join(tmpdir(), "tovan-mcp-"));
  for (const sub of ["appdata", "home", "runtime", "bin", "tmp"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const env = { ...process.env, APPDATA: path.join(dir, "appdata"), HOME: path.join(dir, "home"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"), XDG_CONFIG_HOME: path.join(dir, "home"), TMPDIR: path.join(dir, "tmp") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Its scheduler calls reach a fake that refuses them.
  writeFileSync(path.join(dir, "bin", "systemctl"), "#!/bin/sh\nexit 1\n");
  chmodSync(path.join(dir, "bin", "systemctl"), 0o700);
  env.PATH = `${path.join(dir, "bin")}:${env.PATH}`;
  const data = path.join(dir, "appdata", "com.kemro.tovan.desktop");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const port = await freePort();
  writeFileSync(path.join(data, "settings.json"), JSON.stringify({
    port, use_bridge: false, ollama_url: "http://127.0.0.1:1", access_code: CODE, ...settings,
  }));
  if (overrides) {
    writeFileSync(path.join(dir, "overrides.json"), JSON.stringify(overrides));
    env.TOVAN_TEST_OVERRIDES = path.join(dir, "overrides.json");
  }
  if (setup) setup(dir, env);
  const { child, errors } = spawnForTest(t, PROGRAM, ["--minimized"], { env, dir, stdout: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(`the program to listen (its errors: ${errors()})`, async () => {
    if (child.exitCode !== null) throw new Error(`the program ended (${child.exitCode}); its errors: ${errors()}`);
    try {
      await fetch(`${base}/`);
      return true;
    } catch {
      return undefined;
    }
  });
  return { base, dir, pid: child.pid };
}

// A connected client; every exchange of its transport is logged.
async function connect(t, base) {
  const exchanges = [];
  const logged = async (url, init = {}) => {
    const res = await fetch(url, init);
    let method;
    try {
      method = JSON.parse(init.body).method;
    } catch {
      method = undefined;
    }
    exchanges.push({ verb: init.method ?? "GET", method, status: res.status });
    return res;
  };
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/v1/tovan/tools/mcp`), { fetch: logged });
  const client = new Client({ name: "tovan-conformance", version: "1.0.0" });
  const errors = [];
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  t.after(() => client.close());
  return { client, exchanges, errors };
}

// The text of a tool's one content item.
function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// As the phone: the access code on every call.
async function phone(base, where, body) {
  const init = { headers: { Authorization: `Bearer ${CODE}` } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(`${base}${where}`, init);
  assert.equal(res.status, 200, `${where}: ${res.status}`);
  return res.json();
}

test("the official client connects, lists the tools and calls each", async (t) => {
  const { base, dir } = await startProgram(t);
  const { client, exchanges, errors } = await connect(t, base);

  // The handshake: initialize, the initialized notification (accepted with no
  // body), and the client's GET for a stream of its own, which has none.
  await waitFor("the client's GET", () => (exchanges.some((e) => e.verb === "GET") ? true : undefined));
  assert.deepEqual(exchanges.slice(0, 3), [
    { verb: "POST", method: "initialize", status: 200 },
    { verb: "POST", method: "notifications/initialized", status: 202 },
    { verb: "GET", method: undefined, status: 405 },
  ]);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getServerVersion().name, "tovan");
  await client.ping();

  const golden = JSON.parse(readFileSync(GOLDEN, "utf8"));
  assert.deepEqual(await client.listTools(), golden);

  // browser_start: a bad request is the agent's to read, a good one makes a job.
  const bad = await client.callTool({ name: "browser_start", arguments: { acceptance: "x" } });
  assert.equal(bad.isError, true);
  assert.equal(textOf(bad), "Give the browser job a clear goal.");
  const request = { goal: "Download the March invoice", acceptance: "invoice-03.pdf is downloaded",
    scope: { sites: ["example.com"] } };
  const started = await client.callTool({ name: "browser_start", arguments: request });
  assert.equal(started.isError, undefined);
  const job = JSON.parse(textOf(started));
  assert.equal(job.status, "pending");
  assert.equal(job.goal, request.goal);

  const status = await client.callTool({ name: "browser_status", arguments: { job_id: job.id } });
  assert.deepEqual(JSON.parse(textOf(status)), job);
  const missing = await client.callTool({ name: "browser_status", arguments: { job_id: "nope" } });
  assert.equal(missing.isError, true);
  assert.equal(textOf(missing), "No browser job with that id.");

  // Nothing runs before the extension approves; then it reports the page it is on.
  const early = await client.callTool({ name: "browser_action",
    arguments: { job_id: job.id, idempotency_key: "open", action: "navigate", args: { url: "https://example.com/" } } });
  assert.equal(early.isError, true);
  assert.equal(textOf(early), "That browser job is pending. Check its status before sending an action.");

  const approved = await phone(base, "/v1/tovan/browser/extension/approve", { job_id: job.id, allow: true });
  assert.equal(approved.status, "running");
  await phone(base, "/v1/tovan/browser/extension/report",
    { job_id: job.id, page: { url: "https://example.com/invoices", title: "Invoices" } });
  const done = await client.callTool({ name: "browser_complete",
    arguments: { job_id: job.id, summary: "Downloaded the invoice" } });
  assert.equal(done.isError, undefined, textOf(done));
  assert.equal(JSON.parse(textOf(done)).status, "completed");

  const other = JSON.parse(textOf(await client.callTool({ name: "browser_start", arguments: request })));
  const cancelled = await client.callTool({ name: "browser_cancel", arguments: { job_id: other.id } });
  assert.equal(cancelled.isError, undefined);
  const after = JSON.parse(textOf(cancelled));
  assert.equal(after.status, "blocked");
  assert.equal(after.error.code, "cancelled");

  const unknown = await client.callTool({ name: "Route", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(textOf(unknown), "No tool called Route");

  // make_image, with the test as the phone: once the app has polled, the
  // request waits for it, and the picture it sends is saved.
  assert.deepEqual(await phone(base, "/v1/tovan/pictures/wanted"), { wanted: [] });
  const saveTo = path.join(dir, "pictures", "cat.png");
  const making = client.callTool({ name: "make_image", arguments: { prompt: "a cat on a mat", save_to: saveTo } });
  const wanted = await waitFor("the picture request", async () => {
    const { wanted } = await phone(base, "/v1/tovan/pictures/wanted");
    return wanted.length > 0 ? wanted : undefined;
  });
  assert.equal(wanted.length, 1);
  assert.equal(wanted[0].prompt, "a cat on a mat");
  assert.deepEqual(await phone(base, "/v1/tovan/pictures/done", { id: wanted[0].id, image: PNG.toString("base64") }),
    { taken: true });
  const made = await making;
  assert.equal(made.isError, undefined, textOf(made));
  assert.equal(textOf(made), `Saved the picture to ${saveTo}`);
  assert.deepEqual(readFileSync(saveTo), PNG);

  assert.deepEqual(errors, []);
});

// A loopback server posing as the geocoding and routing services.
async function fakeMapServices(t) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, agent: req.headers["user-agent"] });
    res.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/search?")) {
      res.end(JSON.stringify(req.url.endsWith("q=Nowhere") ? [] : [{ lat: "52.5", lon: "13.4", display_name: "Berlin, Deutschland" }]));
    } else {
      res.end(JSON.stringify({ routes: [{ duration: 90, distance: 3218.688,
        legs: [{ steps: [{ distance: 2000, name: "A 9" }, { distance: 800, name: "Short" }] }] }] }));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}`, seen };
}

test("the file, PC, chat and route tools answer through the program", async (t) => {
  const maps = await fakeMapServices(t);
  let sent;
  const { base, dir } = await startProgram(t, {
    // Two-step verification on: the program's calls to its own API still pass.
    settings: { require_2fa: true, totp_secret: "JBSWY3DPEHPK3PXP", claude_reply_dir: "" },
    overrides: { services: { geocoding: maps.base, routing: maps.base } },
    setup: (dir) => {
      sent = path.join(dir, "sent");
      mkdirSync(path.join(sent, "tovan-up-1"), { recursive: true });
      writeFileSync(path.join(sent, "tovan-up-1", "scan.pdf"), "pdf");
      writeFileSync(path.join(sent, "tovan-up-1", "film.mp4.part"), "half");
      const settingsFile = path.join(dir, "appdata", "com.kemro.tovan.desktop", "settings.json");
      const settings = JSON.parse(readFileSync(settingsFile, "utf8"));
      writeFileSync(settingsFile, JSON.stringify({ ...settings, claude_reply_dir: sent }));
      // A Claude Code chat of this PC, which list_chats reads back through the program's own API.
      const project = path.join(dir, "home", ".claude", "projects", "-work-x");
      mkdirSync(project, { recursive: true });
      writeFileSync(path.join(project, "s1.jsonl"),
        JSON.stringify({ type: "user", message: { role: "user", content: "Tidy the notes" } }) + "\n");
      const lp = path.join(dir, "bin", "lp");
      writeFileSync(lp, `#!/bin/sh\n[ -z "$2" ] && { echo "lp: no file given" >&2; exit 1; }\nprintf '%s' "$2" > '${path.join(dir, "printed")}'\n`);
      chmodSync(lp, 0o700);
    },
  });
  const { client, errors } = await connect(t, base);
  const golden = JSON.parse(readFileSync(GOLDEN, "utf8"));
  assert.deepEqual(await client.listTools(), golden);
  const call = (name, args) => client.callTool({ name, arguments: args });

  const files = await call("phone_files", { limit: "many" });
  assert.equal(files.isError, undefined, textOf(files));
  assert.equal(textOf(files), `${path.join(sent, "tovan-up-1", "scan.pdf")} | 1 MB | just now`);

  assert.equal(textOf(await call("list_machines", {})), "Machines: none yet");
  const unknown = await call("send_file", { machine: "Desk", path: "/etc/hostname" });
  assert.equal(unknown.isError, true);
  assert.equal(textOf(unknown), 'No machine called "Desk". Known machines: none yet');

  const target = path.join(dir, "a file.pdf");
  const printed = await call("print_file", { path: target });
  assert.equal(textOf(printed), `Sent ${target} to the printer`);
  assert.equal(readFileSync(path.join(dir, "printed"), "utf8"), target);
  const unprinted = await call("print_file", {});
  assert.equal(unprinted.isError, true);
  assert.equal(textOf(unprinted), "The printer wouldn't take it: lp: no file given");

  const chats = await call("list_chats", { limit: 5 });
  assert.equal(chats.isError, undefined);
  assert.doesNotMatch(textOf(chats), /Not answering just now/);
  assert.match(textOf(chats), /^Claude CLI on .+: "Tidy the notes" \(chat: cli:s1@this\)$/m);
  for (const [args, text] of [
    [{ chat: "desktop:abc@this", text: "  " }, "There was no message to send."],
    [{ chat: "desktop:abc@ffff", text: "hi" }, "That computer isn't linked to this one."],
    [{ chat: "Desktop:abc@this", text: "hi" }, "That isn't a chat from list_chats."],
  ]) {
    const refused = await call("send_to_chat", args);
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), text);
  }

  const route = await call("route", { from: "Berlin", to: " 48, 11 " });
  assert.equal(route.isError, undefined, textOf(route));
  assert.equal(textOf(route), "2 min, 2.0 miles by car.\nFrom: Berlin, Deutschland\nTo: 48, 11\nMain roads: A 9\n" +
    "Map: https://www.google.com/maps/dir/?api=1&origin=52.5,13.4&destination=48,11&travelmode=driving");
  assert.deepEqual(maps.seen.map((s) => s.url),
    ["/search?format=json&limit=1&q=Berlin", "/route/v1/driving/13.4,52.5;11,48?overview=false&steps=true"]);
  assert.match(maps.seen[0].agent, /^TovanDesktop\/1 \(/);
  const nowhere = await call("route", { from: "Nowhere", to: "Berlin" });
  assert.equal(nowhere.isError, true);
  assert.equal(textOf(nowhere), 'Couldn\'t find "Nowhere". Try a fuller address.');
  assert.equal(textOf(await call("route", { from: "Berlin" })), "Give both from and to.");

  assert.deepEqual(errors, []);
});

const DRIVE_TOKEN = "drive-access-1";
const BIG = 200 * 1024 * 1024;

// A process's peak resident memory (VmHWM) in bytes.
function peakMemory(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmHWM:"));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// A loopback server posing as Google Drive's v3 interface: a search, file
// facts, a Sheets file exported as PDF, a folder, and a 200 MiB file sent in
// 1 MiB pieces as the client takes them.
async function fakeDrive(t) {
  const seen = [];
  const facts = {
    s1: { name: "Budget", mimeType: "application/vnd.google-apps.spreadsheet" },
    d1: { name: "Taxes", mimeType: "application/vnd.google-apps.folder" },
    big: { name: "film/cut.mp4", mimeType: "video/mp4" },
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://drive");
    const query = Object.fromEntries(url.searchParams);
    seen.push({ path: url.pathname, query });
    const json = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.headers.authorization !== `Bearer ${DRIVE_TOKEN}`) return json(401, { error: { message: "Who are you?" } });
    if (url.pathname === "/drive/v3/files") {
      return json(200, { files: [{ id: "s1", name: "Budget", mimeType: facts.s1.mimeType, modifiedTime: "2026-12-01T10:00:00Z" }] });
    }
    const [, id, exported] = url.pathname.match(/^\/drive\/v3\/files\/([^/]+)(\/export)?$/) ?? [];
    if (!facts[id]) return json(404, { error: { code: 404, message: `File not found: ${id}.` } });
    if (exported) {
      res.writeHead(200, { "Content-Type": "application/pdf" });
      return res.end("%PDF-1.4 budget");
    }
    if (query.fields) return json(200, facts[id]);
    const piece = Buffer.alloc(1024 * 1024, 0x61);
    res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": String(BIG) });
    let sent = 0;
    const more = () => {
      while (sent < BIG) {
        sent += piece.length;
        if (!res.write(piece)) return res.once("drain", more);
      }
      res.end();
    };
    more();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}`, seen };
}

test("the Drive tools search, download and export through the program", async (t) => {
  const drive = await fakeDrive(t);
  const { base, dir, pid } = await startProgram(t, {
    overrides: { services: { drive: drive.base } },
    setup: (dir, env) => {
      // The address sanitizer holds freed memory back (256 MiB by default)
      // before reusing it; a small hold keeps the peak measuring the program.
      env.ASAN_OPTIONS = [env.ASAN_OPTIONS, "quarantine_size_mb=4"].filter(Boolean).join(":");
      writeFileSync(path.join(dir, "appdata", "com.kemro.tovan.desktop", "gdrive.json"), JSON.stringify({
        client_id: "client", client_secret: "secret", refresh: "refresh-1", access: DRIVE_TOKEN,
        expires_at: 4102444800000, email: "me@example.test",
      }), { mode: 0o600 });
    },
  });
  const { client, errors } = await connect(t, base);
  assert.equal((await client.listTools()).tools.length, 15);
  const call = (name, args) => client.callTool({ name, arguments: args });

  const found = await call("drive_search", { query: "it's" });
  assert.equal(found.isError, undefined, textOf(found));
  assert.equal(textOf(found), "s1 | Budget | application/vnd.google-apps.spreadsheet | 2026-12-01T10:00:00Z");
  assert.deepEqual(drive.seen.at(-1).query, {
    q: "trashed = false and (name contains 'it\\'s' or fullText contains 'it\\'s')",
    orderBy: "modifiedTime desc", pageSize: "15", fields: "files(id,name,mimeType,modifiedTime)",
  });
  // A query that isn't a text is no query: the newest files.
  await call("drive_search", { query: 42 });
  assert.equal(drive.seen.at(-1).query.q, "trashed = false");

  const folder = path.join(dir, "home", "Documents", "Tovan", "Drive");
  const sheet = await call("drive_download", { file_id: " s1 " });
  assert.equal(sheet.isError, undefined, textOf(sheet));
  assert.equal(textOf(sheet), `Saved to ${path.join(folder, "Budget.pdf")}`);
  assert.equal(readFileSync(path.join(folder, "Budget.pdf"), "utf8"), "%PDF-1.4 budget");
  assert.deepEqual(drive.seen.at(-1), { path: "/drive/v3/files/s1/export", query: { mimeType: "application/pdf" } });

  for (const [args, text] of [
    [{}, "That isn't a Drive file id. Use one from drive_search."],
    [{ file_id: "s1/../x" }, "That isn't a Drive file id. Use one from drive_search."],
    [{ file_id: "d1" }, "That is a folder. Search inside it for its files."],
    [{ file_id: "zz" }, "Google Drive: File not found: zz."],
  ]) {
    const refused = await call("drive_download", args);
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), text);
  }

  // 200 MiB go to the disk as they come: the program's peak memory hardly moves.
  const before = peakMemory(pid);
  const big = await call("drive_download", { file_id: "big" });
  assert.equal(big.isError, undefined, textOf(big));
  const saved = path.join(folder, "film_cut.mp4");
  assert.equal(textOf(big), `Saved to ${saved}`);
  assert.equal(statSync(saved).size, BIG);
  const grown = peakMemory(pid) - before;
  assert.ok(grown < 48 * 1024 * 1024, `the peak memory grew by ${grown} bytes`);
  assert.deepEqual(readdirSync(folder).sort(), ["Budget.pdf", "film_cut.mp4"]);
  assert.equal(existsSync(`${saved}.part`), false);

  assert.deepEqual(errors, []);
});
