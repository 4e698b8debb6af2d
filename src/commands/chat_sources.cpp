// The Claude chats on this PC as the chat search and the text copies read
// them. Transcripts are read here afresh, line by line, rather than through
// the history reader: a search or a round of copies reads hundreds of them
// once, and must not push the chats the phone has open out of its cache.
#include <algorithm>

#include "bridges/claude/cli_chats.h"
#include "chats/claude_sources.h"
#include "commands/commands.h"
#include "core/utf8.h"
#include "histories/chat_folders.h"
#include "histories/desktop_chats.h"
#include "histories/history_reply.h"
#include "histories/transcript_parser.h"
#include "platform/files.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t k_transcript_read = 4ull * 1024 * 1024;
// A longer line is no message anyone could read; it is passed over.
constexpr size_t k_transcript_line_limit = 64ull * 1024 * 1024;

// Reads the transcript line by line into state. With `settled`, every entry
// but the last (the only one a later line can still change) is handed to it
// as soon as a line settles it, and the last one at the end, so state never
// holds more than one.
bool read_transcript_lines(const fs::path& path, histories::TranscriptState& state,
                           const std::function<void(histories::HistoryItem&&)>& settled = {}) {
  auto file = platform::OpenFile::open(path);
  if (!file || !file->is_regular()) return false;
  std::string carry;
  bool skipping = false;  // inside a line past the limit
  auto hand_over = [&](size_t keep) {
    if (!settled || state.items.size() <= keep) return;
    const auto end = state.items.end() - static_cast<std::ptrdiff_t>(keep);
    for (auto it = state.items.begin(); it != end; ++it) settled(std::move(**it));
    state.items.erase(state.items.begin(), end);
  };
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    histories::parse_transcript_file_line(state, line);
    hand_over(1);
  };
  for (uint64_t at = 0;;) {
    auto piece = file->read_range(at, k_transcript_read);
    if (!piece) return false;
    if (piece->empty()) break;
    at += piece->size();
    std::string_view rest = *piece;
    for (;;) {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      if (skipping) {
        skipping = false;
      } else if (carry.empty()) {
        take_line(rest.substr(0, end));
      } else {
        carry.append(rest.substr(0, end));
        take_line(carry);
        carry.clear();
      }
      rest.remove_prefix(end + 1);
    }
    if (!skipping) carry.append(rest);
    if (carry.size() > k_transcript_line_limit) {
      carry.clear();
      skipping = true;
    }
  }
  // A last line without its line break is still being written: left for later.
  hand_over(0);
  return true;
}

std::optional<histories::TranscriptItems> read_transcript_afresh(const fs::path& path) {
  histories::TranscriptState state;
  if (!read_transcript_lines(path, state)) return std::nullopt;
  return histories::TranscriptItems(state.items.begin(), state.items.end());
}

chats::ClaudeEntries entries_of(const histories::TranscriptItems& items) {
  chats::ClaudeEntries out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back({item->role, item->text, item->images.size()});
  return out;
}

}  // namespace

chats::ClaudeChatSources claude_chat_sources_here() {
  chats::ClaudeChatSources sources;
  sources.desktop_chats = [] {
    std::vector<chats::DesktopChatRef> refs;
    for (auto& chat : histories::list_desktop_chats(picked_claude_accounts()))
      refs.push_back({std::move(chat.id), std::move(chat.title), chat.when});
    return refs;
  };
  sources.desktop_transcript = [](std::string_view id) { return histories::find_cli_transcript(id); };
  // One look at Claude Code's index gives the list and every transcript:
  // looking each chat up again would refresh the index once per chat.
  sources.cli_chats = [] {
    chats::CliChatList list;
    for (auto& session : scan_cli_sessions()) {
      list.chats.push_back({{"id", session.id}, {"title", session.title}, {"lastActivity", session.last_activity}});
      list.transcripts.emplace(std::move(session.id), std::move(session.path));
    }
    return list;
  };
  sources.cli_messages = [](const fs::path& transcript) -> std::optional<chats::ClaudeEntries> {
    auto items = read_transcript_afresh(transcript);
    if (!items) return std::nullopt;
    const auto reply = histories::history_reply(*items, 0, true);
    chats::ClaudeEntries out;
    for (const auto& message : reply.messages) out.push_back({message.role, message.text, message.images.size()});
    return out;
  };
  sources.cli_sessions = [] {
    std::vector<chats::CliSessionRef> refs;
    for (auto& session : scan_cli_sessions()) refs.push_back({std::move(session.title), std::move(session.path)});
    return refs;
  };
  sources.transcript_entries = [](const fs::path& path) -> std::optional<chats::ClaudeEntries> {
    auto items = read_transcript_afresh(path);
    if (!items) return std::nullopt;
    return entries_of(*items);
  };
  sources.each_transcript_entry = [](const fs::path& path, const std::function<void(chats::ClaudeEntry&&)>& take) {
    histories::TranscriptState state;
    return read_transcript_lines(path, state, [&take](histories::HistoryItem&& item) {
      take({std::move(item.role), std::move(item.text), item.images.size()});
    });
  };
  return sources;
}

}  // namespace tovan
