#include "chats/chat_search.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "chats/chat_sync.h"
#include "chats/chat_writer.h"
#include "chats/claude_sources.h"
#include "core/fast_json.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::chats {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#ifdef TOVAN_TEST_HOOKS
std::atomic<uint64_t> g_synced_walks{0};
std::atomic<uint64_t> g_desktop_walks{0};
std::atomic<uint64_t> g_cli_walks{0};
void count_walk(std::atomic<uint64_t>& walks) { walks.fetch_add(1); }
#define TOVAN_COUNT_WALK(w) count_walk(w)
#else
#define TOVAN_COUNT_WALK(w) ((void)0)
#endif

std::mutex g_sources_mutex;
ClaudeChatSources g_sources;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool counted_role(std::string_view role) { return role == "user" || role == "assistant"; }

// An integer that fits signed 64 bits; nothing for any other value.
std::optional<int64_t> int_value(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(value.get<uint64_t>());
  return std::nullopt;
}

struct Hit {
  json value;
  uint64_t count = 0;
  std::optional<int64_t> when;
};

std::string synced_title(const json& chat) {
  if (auto custom = chat.find("customTitle"); custom != chat.end() && custom->is_string() &&
                                              !custom->get_ref<const std::string&>().empty())
    return custom->get<std::string>();
  if (auto title = chat.find("title"); title != chat.end() && title->is_string()) return title->get<std::string>();
  return "Chat";
}

void add_synced_hit(std::vector<Hit>& hits, const json& chat, uint64_t count) {
  if (!chat.is_object()) return;
  auto id = chat.find("id");
  if (id == chat.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
  const int64_t when = read_int_field(chat, "updatedAt");
  hits.push_back({json{{"kind", chat_kind(chat)},
                       {"tovan", true},
                       {"id", *id},
                       {"title", synced_title(chat)},
                       {"count", count},
                       {"when", when}},
                  count, when});
}

// Matches in one stored file, reading only the messages' roles and texts; the
// whole chat is parsed only for a file with matches.
void search_synced_file(std::vector<Hit>& hits, std::string_view key, std::string_view bytes) {
  static constexpr std::array<std::string_view, 2> k_keys = {"role", "text"};
  uint64_t count = 0;
  const bool read = visit_array_members(bytes, "messages", k_keys, [&](auto values) {
    if (values[0] && values[1] && counted_role(*values[0]) && text_matches(*values[1], key)) ++count;
  });
  if (read && count == 0) return;
  const json chat = parse_other_json(bytes);
  if (chat.is_discarded() || !chat.is_object()) return;
  if (!read) count = count_matching_messages(key, chat);
  if (count > 0) add_synced_hit(hits, chat, count);
}

void search_synced_chats(std::vector<Hit>& hits, const fs::path& settings_path, std::string_view key) {
  TOVAN_COUNT_WALK(g_synced_walks);
  // Changes the chats' writers hold and have not written yet count too.
  std::map<fs::path, StoredChat> unwritten;
  visit_unwritten_chats([&](const fs::path& file, const StoredChat& chat) { unwritten.emplace(file, chat); });
  const fs::path folder = synced_chats_dir(settings_path);
  for (const auto& entry : platform::list_dir(folder, {.follow_links = true})) {
    if (entry.kind != platform::FileKind::file || entry.path.extension() != ".json") continue;
    if (auto held = unwritten.find(entry.path); held != unwritten.end()) {
      if (held->second && held->second->is_object()) {
        const uint64_t count = count_matching_messages(key, *held->second);
        if (count > 0) add_synced_hit(hits, *held->second, count);
      }
      unwritten.erase(held);
      continue;
    }
    auto bytes = platform::read_file(entry.path);
    if (bytes) search_synced_file(hits, key, *bytes);
  }
  for (const auto& [file, chat] : unwritten) {
    if (file.parent_path() != folder || !chat || !chat->is_object()) continue;
    const uint64_t count = count_matching_messages(key, *chat);
    if (count > 0) add_synced_hit(hits, *chat, count);
  }
}

uint64_t count_entries(std::string_view key, const ClaudeEntries& entries) {
  uint64_t count = 0;
  for (const auto& entry : entries)
    if (counted_role(entry.role) && text_matches(entry.text, key)) ++count;
  return count;
}

void search_desktop_chats(std::vector<Hit>& hits, const ClaudeChatSources& sources, std::string_view key) {
  if (!sources.desktop_chats || !sources.desktop_transcript || !sources.transcript_entries) return;
  TOVAN_COUNT_WALK(g_desktop_walks);
  auto chats = sources.desktop_chats();
  std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
  if (chats.size() > k_search_desktop_chats) chats.resize(k_search_desktop_chats);
  for (const auto& chat : chats) {
    const auto transcript = sources.desktop_transcript(chat.id);
    if (!transcript) continue;
    const auto entries = sources.transcript_entries(*transcript);
    if (!entries) continue;
    const uint64_t count = count_entries(key, *entries);
    if (count == 0) continue;
    hits.push_back({json{{"kind", "claude-desktop"},
                         {"id", chat.id},
                         {"title", chat.title},
                         {"count", count},
                         {"when", chat.when}},
                    count, chat.when});
  }
}

void search_cli_chats(std::vector<Hit>& hits, const ClaudeChatSources& sources, std::string_view key) {
  if (!sources.cli_chats || !sources.cli_messages) return;
  TOVAN_COUNT_WALK(g_cli_walks);
  const CliChatList list = sources.cli_chats();
  if (!list.chats.is_array()) return;
  size_t seen = 0;
  for (const auto& chat : list.chats) {
    if (seen++ == k_search_cli_chats) break;
    if (!chat.is_object()) continue;
    const json id = chat.contains("id") && chat["id"].is_string() ? chat["id"] : json("");
    const auto transcript = list.transcripts.find(id.get<std::string>());
    if (transcript == list.transcripts.end()) continue;
    const auto messages = sources.cli_messages(transcript->second);
    if (!messages) continue;
    const uint64_t count = count_entries(key, *messages);
    if (count == 0) continue;
    const json title = chat.value("title", json());
    const json when = chat.value("lastActivity", json());
    hits.push_back({json{{"kind", "claude-cli"}, {"id", id}, {"title", title}, {"count", count}, {"when", when}},
                    count, int_value(when)});
  }
}

}  // namespace

void use_claude_chat_sources(ClaudeChatSources sources) {
  std::lock_guard lock(g_sources_mutex);
  g_sources = std::move(sources);
}

ClaudeChatSources claude_chat_sources() {
  std::lock_guard lock(g_sources_mutex);
  return g_sources;
}

std::string search_key(std::string_view query) {
  const std::string_view trimmed = trim_white_view(query);
  return is_ascii(trimmed) ? ascii_lower(trimmed) : lower_case(trimmed);
}

bool text_matches(std::string_view text, std::string_view key) {
  if (key.empty()) return true;
  if (text.size() < key.size() && is_ascii(text)) return false;
  // Lower-casing can only turn ASCII into ASCII, so an all-ASCII text needs
  // none of the Unicode tables; any other text is lower-cased whole (its
  // lower case may be longer, as "İ" becomes "i" and a combining dot).
  thread_local std::string lowered;
  if (is_ascii(text)) {
    lowered.resize(text.size());
    std::transform(text.begin(), text.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  } else {
    lowered = lower_case(text);
  }
  return ::memmem(lowered.data(), lowered.size(), key.data(), key.size()) != nullptr;
}

uint64_t count_matching_messages(std::string_view key, const json& chat) {
  if (!chat.is_object()) return 0;
  auto messages = chat.find("messages");
  if (messages == chat.end() || !messages->is_array()) return 0;
  uint64_t count = 0;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto role = message.find("role");
    auto text = message.find("text");
    if (role == message.end() || text == message.end() || !role->is_string() || !text->is_string()) continue;
    if (counted_role(role->get_ref<const std::string&>()) && text_matches(text->get_ref<const std::string&>(), key))
      ++count;
  }
  return count;
}

json search_all_chats(const fs::path& settings_path, std::string_view query) {
  const std::string key = search_key(query);
  json reply = {{"hits", json::array()}};
  if (key.empty()) return reply;
  std::vector<Hit> hits;
  search_synced_chats(hits, settings_path, key);
  const ClaudeChatSources sources = claude_chat_sources();
  search_desktop_chats(hits, sources, key);
  search_cli_chats(hits, sources, key);
  // A time that is not an integer sorts below every time.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.when.has_value() != b.when.has_value()) return a.when.has_value();
    return a.when && *a.when > *b.when;
  });
  auto& out = reply["hits"];
  for (auto& hit : hits) out.push_back(std::move(hit.value));
  return reply;
}

#ifdef TOVAN_TEST_HOOKS
SearchWalks search_walks_for_tests() { return {g_synced_walks.load(), g_desktop_walks.load(), g_cli_walks.load()}; }
#endif

}  // namespace tovan::chats
