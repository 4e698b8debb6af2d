#pragma once
// What the chat search and the text copies read of the Claude chats on this
// PC. Those readers live in folders that build on this one, so the program
// hands them in once at start (use_claude_chat_sources); until then, and in
// programs that never set them, there are no Claude chats.
//
// Each call of a listing walks its source once; the per-chat calls find one
// chat from what is already known and read its file without keeping anything
// of it, so a round over hundreds of chats neither walks a folder per chat nor
// fills the phone's transcript cache.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::chats {

// One entry of a Claude chat's history as the search and the copies use it.
struct ClaudeEntry {
  std::string role;  // "user", "assistant", "thinking", "step", "handoff"
  std::string text;
  size_t pictures = 0;
};
using ClaudeEntries = std::vector<ClaudeEntry>;

struct DesktopChatRef {
  std::string id;
  std::string title;
  int64_t when = 0;
};

struct CliSessionRef {
  std::string title;
  std::filesystem::path transcript;
};

// Claude Code's chat list with where each listed chat's transcript is, from
// one look at its index.
struct CliChatList {
  nlohmann::json chats = nlohmann::json::array();  // [{id, title, lastActivity, ...}], the list's order
  std::map<std::string, std::filesystem::path> transcripts;  // by id
};

struct ClaudeChatSources {
  // Claude Desktop's chats that are not archived, newest first.
  std::function<std::vector<DesktopChatRef>()> desktop_chats;
  // The transcript of a Claude Desktop chat by its id.
  std::function<std::optional<std::filesystem::path>(std::string_view id)> desktop_transcript;
  std::function<CliChatList()> cli_chats;
  // The last messages a Claude Code chat shows (its history's first page).
  std::function<std::optional<ClaudeEntries>(const std::filesystem::path& transcript)> cli_messages;
  // The Claude Code sessions the copies are made of, in the list's order.
  std::function<std::vector<CliSessionRef>()> cli_sessions;
  // Every entry of a transcript, read afresh.
  std::function<std::optional<ClaudeEntries>(const std::filesystem::path& transcript)> transcript_entries;
  // The same entries handed over one at a time as the file is read, each once
  // it can change no more, so that nothing holds a long transcript whole:
  // false when the file could not be read (some entries may have been handed
  // over by then).
  std::function<bool(const std::filesystem::path& transcript, const std::function<void(ClaudeEntry&&)>& take)>
      each_transcript_entry;
};

void use_claude_chat_sources(ClaudeChatSources sources);
// A copy of the sources handed in; empty functions are "no chats".
ClaudeChatSources claude_chat_sources();

}  // namespace tovan::chats
