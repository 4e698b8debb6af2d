#pragma once
// What this program relies on of Claude Code and Claude Desktop, two programs of
// their own on the user's PC: the folder and file names they leave on disk and
// the keys read from their files. The readers name these surfaces only here.
#include <string_view>

namespace tovan::histories::claude {

// Claude Code: <profile>\.claude\projects\<project>\<session id>.jsonl
inline constexpr std::string_view k_code_home = ".claude";
inline constexpr std::string_view k_projects = "projects";
inline constexpr std::string_view k_transcript_ext = ".jsonl";

// Store-app copies of either program keep their data under
// <local app data>\Packages\Claude_<suffix>\LocalCache\{Roaming,Local}.
inline constexpr std::string_view k_packages = "Packages";
inline constexpr std::string_view k_package_prefix = "Claude_";
inline constexpr std::string_view k_local_cache = "LocalCache";
inline constexpr std::string_view k_roaming = "Roaming";
inline constexpr std::string_view k_local = "Local";

// Claude Desktop: <app data>\Claude\claude-code-sessions\<account>\<workspace>\<session>.json,
// and config.json beside claude-code-sessions.
inline constexpr std::string_view k_desktop_home = "Claude";
inline constexpr std::string_view k_desktop_data = "Claude-Data";
inline constexpr std::string_view k_sessions = "claude-code-sessions";
inline constexpr std::string_view k_desktop_config = "config.json";
inline constexpr std::string_view k_last_account_key = "lastKnownAccountUuid";

// Keys of a Claude Desktop session file.
inline constexpr std::string_view k_cli_session_id = "cliSessionId";
inline constexpr std::string_view k_title = "title";
inline constexpr std::string_view k_archived = "isArchived";
inline constexpr std::string_view k_last_activity = "lastActivityAt";
inline constexpr std::string_view k_model = "model";
inline constexpr std::string_view k_session_id = "sessionId";

}  // namespace tovan::histories::claude
