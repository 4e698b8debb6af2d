#pragma once
// The Claude Code chats (sessions) on this PC: listing, reading, sending into
// one or starting one, the signed-in account, and whether `claude` is here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "histories/history_reply.h"
#include "core/state.h"

namespace tovan {

struct CliSession {
  std::string id;
  std::string title;
  std::string folder;  // decoded from the project folder's name
  std::filesystem::path path;
  int64_t last_activity = 0;
};

struct CliAccount {
  std::string uuid;
  std::string email;
};

// A transcript changed less than this long ago counts as "Recent".
inline constexpr int64_t k_cli_recent_ms = 120'000;

// The chat folder a project folder's name stands for.
std::string decode_project_folder(std::string_view name);

// The sessions of the first projects folder, newest first, without those that
// Claude Desktop holds.
std::vector<CliSession> scan_cli_sessions();
std::optional<CliSession> find_cli_session(std::string_view id);
// {"chats": [{folder, id, lastActivity, status, title}]}.
nlohmann::json list_cli_chats();
// The same list as the reply's bytes, kept while nothing it shows changed.
std::shared_ptr<const std::string> cli_chats_body();
std::expected<histories::HistoryReply, std::string> read_cli_history(std::string_view id, uint64_t after);
std::expected<void, std::string> say_in_cli_chat(AppState& state, std::string_view id, const std::string& text);
// Starts `claude --print [--resume id] -- text` in the folder and lets it run.
std::expected<void, std::string> spawn_claude_print(AppState& state, const std::string& folder,
                                                    std::optional<std::string> session_id, const std::string& text);
// The phone's send: into the chat with that id, or, without an id, as the
// first message of a new chat in the folder.
std::expected<void, std::string> cli_send_job(AppState& state, const std::string& id, const std::string& folder,
                                              const std::string& text);
std::optional<CliAccount> cli_account();
// `claude --version` ends with 0 within the short-check time limit.
bool check_claude_cli();

// The folder recorded in a transcript's tail (runs of the SDK passed over).
std::optional<std::string> transcript_working_folder(const std::filesystem::path& transcript);

#ifdef TOVAN_TEST_HOOKS
// Bytes the chat list's index has read from transcripts since the start.
uint64_t cli_index_bytes_read_for_tests();
// Ranges of a transcript larger than `bytes` (0: 8 MiB) are tested for UTF-8
// in `ranges` at once (0: as many as the processor runs, up to 4).
void set_cli_utf8_at_once_for_tests(uint64_t bytes, size_t ranges);
#endif

}  // namespace tovan
