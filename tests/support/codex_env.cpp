/*
 * Builds a Codex home on disk for a fake codex program: the constructor makes the folders and sets
 * CODEX_HOME, and the writers fill in the files below it. The static functions only return JSON
 * lines, which a test collects and passes to rollout().
 */
#include "support/codex_env.h"

#include "core/settings.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {

namespace fs = std::filesystem;
using nlohmann::json;

CodexEnv::CodexEnv() : env_("codex", FAKE_CODEX_BINARY, "FAKE_CODEX_SCRIPT", "codex-script.json") {
  fs::create_directories(codex_home());
  fs::create_directories(work());
  env_.set_env("CODEX_HOME", codex_home().c_str());
}

fs::path CodexEnv::rollout(const std::string& id, const std::vector<json>& lines, const std::string& folder) const {
  const fs::path dir = codex_home() / "sessions" / folder;
  fs::create_directories(dir);
  std::string text;
  // A string is written as it stands, without JSON quotes, so a test can put a broken line into
  // the file.
  for (const auto& l : lines) text += (l.is_string() ? l.get<std::string>() : l.dump()) + "\n";
  // The time in the name is fixed, so a second rollout with the same id and folder replaces the
  // first.
  const fs::path file = dir / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl");
  write_file(file, text);
  return file;
}

json CodexEnv::session_meta(const std::string& id, const std::string& cwd) {
  return {{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}}}};
}

json CodexEnv::message_line(const std::string& role, const std::string& text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", role},
            {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}}}}}};
}

json CodexEnv::event_line(const std::string& type) { return {{"type", "event_msg"}, {"payload", {{"type", type}}}}; }

void CodexEnv::session_index(const std::vector<json>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l.dump() + "\n";
  write_file(codex_home() / "session_index.jsonl", text);
}

void CodexEnv::models_cache(const json& value) const { write_file(codex_home() / "models_cache.json", value.dump()); }

fs::path CodexEnv::generated_image(const std::string& session, const std::string& item) const {
  const fs::path dir = codex_home() / "generated_images" / session;
  fs::create_directories(dir);
  // Only the first bytes look like a PNG. It can't be decoded as a picture.
  write_file(dir / (item + ".png"), "\x89PNG picture");
  return dir / (item + ".png");
}

}  // namespace tovan::test
