/*
 * Finds Codex's program, home folder and rollouts, and builds the argument lists that start it.
 * codex_exe picks the program and hidden_command resolves its name, both for the installed check
 * and for codex_command. find_rollout checks the session id before it searches the files below the
 * home that codex_home gives. The code keeps no state of its own, so a changed environment or disk
 * can change the next answer.
 */
#include "bridges/codex/codex_locations.h"

#include <fmt/format.h>

#include "core/services.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Any one of the three execute bits is enough: 0755 passes, 0644 doesn't.
bool is_executable_file(const fs::path& path) {
  auto info = platform::file_info(path);
  return info && info->kind == platform::FileKind::file && (info->mode & 0111) != 0;
}

}  // namespace

ProcessCommand hidden_command(const std::string& program) {
  ProcessCommand command;
  command.program = program;
  // Only a bare name is looked up; with a slash in it, it is already a path.
  if (program.find('/') == std::string::npos)
    if (auto found = platform::find_program(program)) command.program = found->string();
  return command;
}

std::optional<std::string> find_program_file(const std::string& candidate,
                                             const std::function<bool(const std::string&)>& is_file) {
  // A dot in the name may count as an extension: "tool.v2" is tried as it is first, then as
  // "tool.v2.exe" and so on.
  if (fs::path(candidate).has_extension() && is_file(candidate)) return candidate;
  for (const char* ext : {"exe", "cmd", "bat", "com"})
    if (std::string with = candidate + "." + ext; is_file(with)) return with;
  return std::nullopt;
}

bool kill_process_tree(pid_t pid) { return platform::kill_process_group(pid); }

fs::path home_dir() {
  auto profile = platform::profile_dir();
  // A relative profile folder would depend on the current directory, so it is treated like none.
  if (profile && profile->is_absolute()) return *profile;
  return fs::path(k_no_home);
}

fs::path codex_home() {
  if (auto home = platform::env("CODEX_HOME")) return fs::path(*home);
  return home_dir() / ".codex";
}

std::string codex_exe() {
  const fs::path own = home_dir() / ".local/bin/codex";
  return is_executable_file(own) ? own.string() : std::string("codex");
}

bool codex_cli_installed() {
  const ProcessCommand command = hidden_command(codex_exe());
  auto child = platform::spawn_process({command.program, "--version"});
  if (!child) return false;
  auto code = platform::wait_process_for(child->pid, std::chrono::milliseconds(timing_ms("codex_check_limit")));
  if (code) return *code == 0;
  // A program that never answers is no Codex we can use.
  platform::kill_process_group(child->pid);
  // Reaps the killed child, which would otherwise stay behind as a zombie.
  platform::wait_process(child->pid);
  return false;
}

ProcessCommand codex_command(const std::string& program, const fs::path& folder, const std::string& model,
                             const std::optional<std::string>& session) {
  ProcessCommand command = hidden_command(program);
  command.cwd = folder;
  command.args = {"exec"};
  if (session) command.args.push_back("resume");
  command.args.insert(command.args.end(), {"--json", "--skip-git-repo-check", "--model", model});
  if (session) command.args.push_back(*session);
  // The "-" comes last, in the prompt's place: run_codex writes the prompt to the child's standard
  // input, so it never appears among the arguments.
  command.args.push_back("-");
  return command;
}

std::string default_codex_folder(AppState& state) {
  const std::string chosen = trim_white(settings_snapshot(state).claude_cli_dir);
  if (!chosen.empty() && platform::is_dir(chosen)) return chosen;
  return home_dir().string();
}

bool is_valid_session_id(std::string_view text) {
  // The id is passed as an argument, where a leading "-" would read as an option. It also becomes
  // part of file names, which is why no dot or slash is let through below.
  if (text.empty() || text.size() > 128 || text.front() == '-') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void collect_jsonl_files(const fs::path& folder, std::vector<fs::path>& list) {
  (void)platform::walk_dir(folder, {.recursive = true, .follow_links = false}, [&](const platform::DirEntry& e) {
    // Returning true keeps the walk going after every entry, collected or not.
    if (!e.is_link && e.kind == platform::FileKind::file && e.path.extension() == ".jsonl") list.push_back(e.path);
    return true;
  });
}

std::expected<fs::path, std::string> find_rollout(const fs::path& home, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::unexpected(std::string(k_not_a_session_id));
  std::vector<fs::path> files;
  collect_jsonl_files(home / "sessions", files);
  // The dash before the id makes it match from a word's start: "bc" doesn't find a file ending
  // "-abc.jsonl".
  const std::string ending = fmt::format("-{}.jsonl", session_id);
  for (const auto& file : files)
    if (utf8_lossy(file.filename().native()).ends_with(ending)) return file;
  return std::unexpected(std::string(k_session_not_here));
}

// Elements without a text slug, or whose visibility isn't "list", are left out. A model without a
// display name shows its slug, and "codex-cli/" before the id marks which backend it belongs to.
std::vector<json> codex_model_entries(const json& models) {
  std::vector<json> rows;
  if (!models.is_array()) return rows;
  for (const auto& element : models) {
    if (!element.is_object()) continue;
    auto slug = element.find("slug");
    auto visibility = element.find("visibility");
    if (slug == element.end() || !slug->is_string()) continue;
    if (visibility == element.end() || !visibility->is_string() || visibility->get_ref<const std::string&>() != "list")
      continue;
    const std::string& id = slug->get_ref<const std::string&>();
    auto display = element.find("display_name");
    const std::string name = display != element.end() && display->is_string() ? display->get<std::string>() : id;
    rows.push_back(json{{"id", "codex-cli/" + id}, {"object", "model"}, {"owned_by", "codex-cli"}, {"name", name}});
  }
  return rows;
}

}  // namespace tovan::codex
