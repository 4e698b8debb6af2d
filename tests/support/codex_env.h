#pragma once
// A home folder with a Codex home (rollouts, session_index.jsonl,
// models_cache.json, generated_images), a fake `codex` on PATH and a shared
// state, for the tests of the Codex runner, its readers and its routes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "support/program_env.h"

namespace tovan::test {

class CodexEnv {
 public:
  CodexEnv();

  const std::filesystem::path& root() const { return env_.root(); }
  std::filesystem::path home() const { return env_.home(); }
  std::filesystem::path codex_home() const { return home() / ".codex"; }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path bin() const { return env_.bin(); }
  std::filesystem::path data() const { return env_.data(); }
  std::filesystem::path record_path() const { return env_.record_path(); }
  AppState& state() { return env_.state(); }
  std::shared_ptr<AppState> shared_state() { return env_.shared_state(); }

  // What the fake does on its next runs (the record file is added).
  void script(nlohmann::json value) { env_.script(std::move(value)); }
  // The fake's last record; null when it wrote none.
  nlohmann::json record() const { return env_.record(); }
  nlohmann::json wait_for_record(const std::string& key,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return env_.wait_for_record(key, limit);
  }
  void forget_record() const { env_.forget_record(); }

  // <codex home>/sessions/<folder>/rollout-<id>.jsonl, written whole.
  std::filesystem::path rollout(const std::string& id, const std::vector<nlohmann::json>& lines,
                                const std::string& folder = "2026/01/02") const;
  // Lines every rollout starts with: session_meta with the id and cwd.
  static nlohmann::json session_meta(const std::string& id, const std::string& cwd);
  static nlohmann::json message_line(const std::string& role, const std::string& text);
  static nlohmann::json event_line(const std::string& type);
  void session_index(const std::vector<nlohmann::json>& lines) const;
  void models_cache(const nlohmann::json& value) const;
  // <codex home>/generated_images/<session>/<item>.png
  std::filesystem::path generated_image(const std::string& session, const std::string& item) const;

 private:
  ProgramEnv env_;
};

}  // namespace tovan::test
