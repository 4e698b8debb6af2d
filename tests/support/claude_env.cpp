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

ClaudeEnv::ClaudeEnv() {
  fs::create_directories(home());
  fs::create_directories(bin());
  fs::create_symlink(FAKE_CLAUDE_BINARY, bin() / "claude");
  const std::string path = bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("USERPROFILE", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("APPDATA", (root() / "appdata").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", (root() / "local").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_CLAUDE_SCRIPT", (root() / "script.json").c_str()));
  script(json::object());
  state_ = std::make_shared<AppState>();
  state_->settings_path = root() / "appdata" / "com.kemro.tovan.desktop" / "settings.json";
  state_->settings = default_settings();
}

ClaudeEnv::~ClaudeEnv() = default;

void ClaudeEnv::script(json value) {
  value["record"] = record_path().string();
  write_file(root() / "script.json", value.dump());
}

json ClaudeEnv::record() const {
  std::error_code ec;
  if (!fs::exists(record_path(), ec)) return json();
  return json::parse(read_file(record_path()), nullptr, false);
}

json ClaudeEnv::wait_for_record(const std::string& key, std::chrono::milliseconds limit) const {
  json r;
  if (wait_until([&] {
        r = record();
        return r.is_object() && r.contains(key);
      }, limit))
    return r;
  return json();
}

void ClaudeEnv::forget_record() const {
  std::error_code ec;
  fs::remove(record_path(), ec);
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

void ClaudeEnv::remove_claude() { fs::remove(bin() / "claude"); }

std::string PlainDir::project_name(const fs::path& folder) {
  std::string out;
  for (char c : folder.string()) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until([&] {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
  }, limit);
}

}  // namespace tovan::test
