#pragma once
// A home folder laid out as Claude Code and Claude Desktop leave theirs, in a
// temporary folder that the environment points every lookup at.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovan::histories::test {

namespace fs = std::filesystem;
using nlohmann::json;

class ClaudeHome {
 public:
  ClaudeHome();

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path appdata() const { return root() / "appdata"; }
  fs::path local() const { return root() / "local"; }
  fs::path projects() const { return home() / ".claude" / "projects"; }
  fs::path sessions() const { return appdata() / "Claude" / "claude-code-sessions"; }

  // Writes <projects>/<project>/<id>.jsonl with one line per element.
  fs::path transcript(const std::string& id, const std::vector<std::string>& lines,
                      const std::string& project = "-work-proj") const;
  // Writes a Claude Desktop session file under sessions()/<account>/<workspace>/<file>.
  fs::path session(const std::string& account, const std::string& workspace, const std::string& file,
                   const json& value, const fs::path& sessions_dir = {}) const;
  // Writes config.json beside a session folder (sessions() by default).
  void config(const json& value, const fs::path& sessions_dir = {}) const;

 private:
  tovan::test::TempDir dir_;
  std::vector<std::unique_ptr<tovan::test::ScopedEnv>> env_;
};

// Lines of a transcript, written compactly as Claude Code does.
std::string line(const json& value);
std::string user_line(const json& content, const std::string& at = "2025-01-01T10:00:00.000Z");
std::string assistant_line(const json& content, const std::string& model = "claude-x",
                           const std::string& at = "2025-01-01T10:00:01.000Z", const json& extra = json::object());
json text_part(const std::string& text);
json tool_use(const std::string& name, const json& input, const std::string& id = "toolu_1");
json tool_result(const std::string& id, const json& content);
json image_part(const std::string& base64, const std::string& media_type = "image/png");

// Sets a file's modification time to a Unix time in ms.
void set_file_time_ms(const fs::path& path, int64_t ms);

}  // namespace tovan::histories::test
