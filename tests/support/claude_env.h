#pragma once
// A profile folder, a fake `claude` on PATH and a shared state for the tests of
// the Claude Code chats, the folder picker and the runner.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

namespace tovan::test {

namespace fs = std::filesystem;
using nlohmann::json;

class ClaudeEnv {
 public:
  ClaudeEnv();

  fs::path home() const { return env_.home(); }
  fs::path projects() const { return home() / ".claude" / "projects"; }
  fs::path attachments() const { return home() / "Tovan" / "attachments"; }
  fs::path bin() const { return env_.bin(); }
  fs::path record_path() const { return env_.record_path(); }
  const fs::path& root() const { return env_.root(); }
  AppState& state() { return env_.state(); }
  std::shared_ptr<AppState> shared_state() { return env_.shared_state(); }

  // What the fake does on its next runs (the record file is added).
  void script(json value) { env_.script(std::move(value)); }
  // What the fake's last run recorded; null when it wrote nothing.
  json record() const { return env_.record(); }
  // Waits until the record holds the key.
  json wait_for_record(const std::string& key, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return env_.wait_for_record(key, limit);
  }
  void forget_record() const { env_.forget_record(); }
  // Writes <projects>/<project>/<id>.jsonl.
  fs::path transcript(const std::string& project, const std::string& id, const std::vector<json>& lines) const;
  // Takes the fake off PATH.
  void remove_claude() { env_.remove_program(); }

 private:
  ProgramEnv env_;
};

// A folder whose path has only letters, digits and "/", so the project folder
// name Claude Code gives it decodes back to it.
class PlainDir {
 public:
  const fs::path& path() const { return dir_.path(); }
  // The project folder name Claude Code gives a working folder.
  static std::string project_name(const fs::path& folder);

 private:
  TempDir dir_{"/tmp", "tovanplain"};
};

// True once the process is gone or a zombie.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovan::test
