// Starts the Release program for a page benchmark in a folder of its own:
// APPDATA, HOME and XDG folders under root, a refusing systemctl on PATH (the
// keep-running switch must not touch this machine's services) and no display.
// Resolves to the window's one-time address and the orderly stop.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { freePort, orderlyStop } from "../tests/ui/support.mjs";

export async function startBenchProgram(program, root, { home = path.join(root, "home"), waitMs = 20000 } = {}) {
  writeFileSync(path.join(root, "bin", "systemctl"), "#!/bin/sh\nexit 1\n", { mode: 0o700 });
  const env = { ...process.env, APPDATA: path.join(root, "appdata"), HOME: home, XDG_RUNTIME_DIR: path.join(root, "runtime"),
    XDG_CONFIG_HOME: home, PATH: `${path.join(root, "bin")}:${process.env.PATH}`, COMPUTERNAME: "Bench PC" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  const stop = orderlyStop(child);
  const address = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the program printed no address: ${errors}`)), waitMs);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Open the Tovan Desktop window: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}): ${errors}`)));
  });
  return { address, stop };
}

// The same with the API on a free loopback port: `writeSettings(port)` writes
// the round's settings. A port found free is closed again before the program
// binds it, so the window's own listener (an ephemeral port) can take it in
// between; the API would then be the window's server. Such a start is stopped
// and tried again on another port. Resolves to { address, stop, port }.
export async function startBenchProgramOnFreePort(program, root, writeSettings, options = {}) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    writeSettings(port);
    const started = await startBenchProgram(program, root, options);
    if (Number(new URL(started.address).port) !== port) return { ...started, port };
    await started.stop();
    if (attempt === 5) throw new Error(`the window's listener took the API's port ${attempt} times`);
  }
}
