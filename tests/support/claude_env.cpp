/*
 * Points the environment at a fake claude program, writes chat transcripts as one JSON value per
 * line, and polls /proc to learn when a process has ended.
 */
#include "support/claude_env.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "core/settings.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {

ClaudeEnv::ClaudeEnv() : env_("claude", FAKE_CLAUDE_BINARY, "FAKE_CLAUDE_SCRIPT", "script.json") {
  env_.set_env("LOCALAPPDATA", (root() / "local").c_str());
  env_.set_env("XDG_DATA_HOME", nullptr);
}

fs::path ClaudeEnv::transcript(const std::string& project, const std::string& id,
                               const std::vector<json>& lines) const {
  const fs::path dir = projects() / project;
  fs::create_directories(dir);
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  write_file(dir / (id + ".jsonl"), text);
  return dir / (id + ".jsonl");
}

std::string PlainDir::project_name(const fs::path& folder) {
  // "/tmp/a.b" becomes "-tmp-a-b". Different folders can share a name, since "/tmp/a/b" gives the
  // same.
  std::string out;
  for (char c : folder.string()) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until([&] {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The line reads like "12 (name) S ...", and the name may itself hold a ")", so the last one
    // is searched. The state letter stands two characters after it.
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
  }, limit);
}

}  // namespace tovan::test
