// Starts the Release program for a page benchmark in a folder of its own:
// APPDATA, HOME and XDG folders under root, a refusing systemctl on PATH (the
// keep-running switch must not touch this machine's services) and no display.
// Resolves to the window's one-time address and the orderly stop.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { orderlyStop } from "../tests/ui/support.mjs";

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
