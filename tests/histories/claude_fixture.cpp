#include "claude_fixture.h"

#include <chrono>

namespace tovan::histories::test {

using tovan::test::ScopedEnv;

ClaudeHome::ClaudeHome() {
  for (const auto& d : {home(), appdata(), local(), root() / "run"}) fs::create_directories(d);
  env_.push_back(std::make_unique<ScopedEnv>("USERPROFILE", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("APPDATA", appdata().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local().c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (root() / "run").c_str()));
}

fs::path ClaudeHome::transcript(const std::string& id, const std::vector<std::string>& lines,
                                const std::string& project) const {
  const fs::path dir = projects() / project;
  fs::create_directories(dir);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const fs::path path = dir / (id + ".jsonl");
  tovan::test::write_file(path, text);
  return path;
}

fs::path ClaudeHome::session(const std::string& account, const std::string& workspace, const std::string& file,
                             const json& value, const fs::path& sessions_dir) const {
  const fs::path dir = (sessions_dir.empty() ? sessions() : sessions_dir) / account / workspace;
  fs::create_directories(dir);
  tovan::test::write_file(dir / file, value.dump());
  return dir / file;
}

void ClaudeHome::config(const json& value, const fs::path& sessions_dir) const {
  const fs::path dir = (sessions_dir.empty() ? sessions() : sessions_dir).parent_path();
  fs::create_directories(dir);
  tovan::test::write_file(dir / "config.json", value.dump());
}

std::string line(const json& value) { return value.dump(); }

std::string user_line(const json& content, const std::string& at) {
  return line({{"type", "user"}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", content}}}});
}

std::string assistant_line(const json& content, const std::string& model, const std::string& at, const json& extra) {
  json msg = {{"role", "assistant"}, {"model", model}, {"content", content}};
  json v = {{"type", "assistant"}, {"timestamp", at}, {"message", msg}};
  for (auto& [k, val] : extra.items()) {
    if (k == "usage" || k == "stop_reason")
      v["message"][k] = val;
    else
      v[k] = val;
  }
  return line(v);
}

json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json tool_use(const std::string& name, const json& input, const std::string& id) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

json tool_result(const std::string& id, const json& content) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
}

json image_part(const std::string& base64, const std::string& media_type) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", base64}}}};
}

void set_file_time_ms(const fs::path& path, int64_t ms) {
  const auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

}  // namespace tovan::histories::test
