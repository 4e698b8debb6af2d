#pragma once
// Where Codex and its files are, how its program is started, and the small
// checks on the names it hands out.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan::codex {

// A program to start: argv only, never through a shell.
struct ProcessCommand {
  std::string program;  // a path, or a name that was not found in PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
};

// The program found in PATH (a bare name) or the name unchanged.
ProcessCommand hidden_command(const std::string& program);

// The program-file rule of systems that look programs up by extension: the
// candidate itself when it has an extension and is a file, else the candidate
// with ".exe", ".cmd", ".bat" or ".com" appended (never replacing an
// extension), the first that is a file.
std::optional<std::string> find_program_file(const std::string& candidate,
                                             const std::function<bool(const std::string&)>& is_file);

// Kills the process's whole group; true when the signal was delivered.
bool kill_process_tree(pid_t pid);

// The profile folder (USERPROFILE, else HOME) when absolute, else a folder
// that does not exist, so nothing is found under it.
std::filesystem::path home_dir();
inline constexpr const char* k_no_home = "/nonexistent-home";
// CODEX_HOME, else ".codex" in the home folder.
std::filesystem::path codex_home();
// The per-user install in the home folder when it can be run, else "codex".
std::string codex_exe();
// `codex --version` answers with exit code 0 in time. Blocks.
bool codex_cli_installed();
// codex exec [resume] --json --skip-git-repo-check --model M [session] -
ProcessCommand codex_command(const std::string& program, const std::filesystem::path& folder,
                             const std::string& model, const std::optional<std::string>& session);
// The chosen Claude Code folder when it exists, else the home folder.
std::string default_codex_folder(AppState& state);

// 1 to 128 ASCII letters, digits, "-" and "_", not beginning with "-".
bool is_valid_session_id(std::string_view text);
// Every regular file ending ".jsonl" below the folder, depth first; links are
// neither followed nor collected.
void collect_jsonl_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list);
inline constexpr const char* k_not_a_session_id = "That isn't a Codex session id.";
inline constexpr const char* k_session_not_here = "That Codex session isn't on this computer.";
// The first rollout below <home>/sessions whose name ends "-<id>.jsonl".
std::expected<std::filesystem::path, std::string> find_rollout(const std::filesystem::path& home,
                                                               std::string_view session_id);

// One {id, object, owned_by, name} per listed element of the models array.
std::vector<nlohmann::json> codex_model_entries(const nlohmann::json& models);

}  // namespace tovan::codex
