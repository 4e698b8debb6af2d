#include "support/codex_env.h"

#include <cstdlib>

#include "core/settings.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {

namespace fs = std::filesystem;
using nlohmann::json;

CodexEnv::CodexEnv() {
  fs::create_directories(codex_home());
  fs::create_directories(work());
  fs::create_directories(bin());
  fs::create_symlink(FAKE_CODEX_BINARY, bin() / "codex");
  const std::string path = bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("USERPROFILE", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("CODEX_HOME", codex_home().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("APPDATA", (root() / "appdata").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_CODEX_SCRIPT", (root() / "codex-script.json").c_str()));
  script(json::object());
  state_ = std::make_shared<AppState>();
  state_->settings_path = data() / "settings.json";
  state_->settings = default_settings();
}

CodexEnv::~CodexEnv() = default;

void CodexEnv::script(json value) {
  value["record"] = record_path().string();
  write_file(root() / "codex-script.json", value.dump());
}

json CodexEnv::record() const {
  std::error_code ec;
  if (!fs::exists(record_path(), ec)) return json();
  return json::parse(read_file(record_path()), nullptr, false);
}

json CodexEnv::wait_for_record(const std::string& key, std::chrono::milliseconds limit) const {
  json r;
  if (wait_until([&] {
        r = record();
        return r.is_object() && r.contains(key);
      }, limit))
    return r;
  return json();
}

void CodexEnv::forget_record() const {
  std::error_code ec;
  fs::remove(record_path(), ec);
}

fs::path CodexEnv::rollout(const std::string& id, const std::vector<json>& lines, const std::string& folder) const {
  const fs::path dir = codex_home() / "sessions" / folder;
  fs::create_directories(dir);
  std::string text;
  for (const auto& l : lines) text += (l.is_string() ? l.get<std::string>() : l.dump()) + "\n";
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
  write_file(dir / (item + ".png"), "\x89PNG picture");
  return dir / (item + ".png");
}

}  // namespace tovan::test
