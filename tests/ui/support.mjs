// What the page and tool-server tests share: a free port, a started
// program's orderly stop, and a headless Chromium with its own profile.
import { spawn } from "node:child_process";
import { rmSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TOVAN_CHROMIUM || "/usr/bin/chromium";

// A free loopback port for the program's API, so a test never takes 8787.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Call right after spawn: gives a stop() that ends the child in order
// (SIGTERM, SIGKILL after 15 s) and waits until it has gone, since the
// program still writes its last lines as it stops.
export function orderlyStop(child) {
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const killer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await ended;
      clearTimeout(killer);
    }
  };
}

// Starts a program for one test. Its standard error is kept for failure
// messages (errors()); when the test ends it is stopped in order, and only
// then is its folder `dir` removed, since it writes its last lines as it stops.
export function spawnForTest(t, program, args, { env, dir, stdout = "pipe" }) {
  const child = spawn(program, args, { env, stdio: ["ignore", stdout, "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const stop = orderlyStop(child);
  t.after(async () => {
    await stop();
    rmSync(dir, { recursive: true, force: true });
  });
  return { child, errors: () => errors };
}

// Headless Chromium that reaches nothing but loopback; closed and its
// profile removed when the test ends.
export async function startBrowser(t, options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "tovan-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
    ...options,
  });
  t.after(async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  });
  return context;
}
