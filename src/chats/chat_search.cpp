#include "chats/chat_search.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>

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

unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// An ASCII text (lower case) sought in bytes with ASCII letters of either case:
// Horspool's skips, so a search touches a fraction of the bytes.
class FoldedNeedle {
 public:
  FoldedNeedle() = default;
  explicit FoldedNeedle(std::string lower) : lower_(std::move(lower)) {
    const size_t m = lower_.size();
    shift_.fill(m);
    for (size_t j = 0; j + 1 < m; ++j) {
      const auto c = static_cast<unsigned char>(lower_[j]);
      shift_[c] = m - 1 - j;
      if (c >= 'a' && c <= 'z') shift_[c - 32] = m - 1 - j;
    }
  }
  bool empty() const { return lower_.empty(); }
  bool found_in(std::string_view bytes) const {
    const size_t m = lower_.size();
    if (m == 0) return true;
    if (bytes.size() < m) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* p = reinterpret_cast<const unsigned char*>(lower_.data());
    const unsigned char last = p[m - 1];
    for (size_t i = 0; i + m <= bytes.size(); i += shift_[h[i + m - 1]]) {
      if (fold_ascii(h[i + m - 1]) != last) continue;
      size_t j = 0;
      while (j + 1 < m && fold_ascii(h[i + j]) == p[j]) ++j;
      if (j + 1 == m) return true;
    }
    return false;
  }

 private:
  std::string lower_;
  std::array<size_t, 256> shift_{};
};

// The only letters whose lower case holds an ASCII letter are İ (i and a
// combining dot) and the Kelvin sign (k): a text without them has ASCII in its
// lower case exactly where it had ASCII, letter for letter. With escapes, a
// JSON text's \u escape (which may stand for any letter) counts too.
bool may_lower_into_ascii(std::string_view bytes, bool escapes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto found_at = [&](size_t i) {
    if (p[i] == 0xC4) return i + 1 < n && p[i + 1] == 0xB0;
    if (p[i] == 0xE2) return i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA;
    return escapes && p[i] == '\\' && i + 1 < n && p[i + 1] == 'u';
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the lead bytes of both letters and the backslash.
  const __m128i lead_i = _mm_set1_epi8(static_cast<char>(0xC4));
  const __m128i lead_k = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i slash = _mm_set1_epi8(escapes ? '\\' : static_cast<char>(0xC4));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lead_i), _mm_cmpeq_epi8(v, lead_k)), _mm_cmpeq_epi8(v, slash))));
    for (; mask != 0; mask &= mask - 1)
      if (found_at(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
  }
#endif
  for (; i < n; ++i)
    if (found_at(i)) return true;
  return false;
}

// Matching against one key. Lower-casing through the Unicode tables is what
// a search costs most, so it is done only where ASCII cannot decide: an ASCII
// key is found in a text (without the two letters above) by comparing ASCII
// letters case aside; any other key first needs its longest ASCII run there.
class KeyMatcher {
 public:
  explicit KeyMatcher(std::string key) : key_(std::move(key)) {
    ascii_ = is_ascii(key_);
    if (ascii_) whole_ = FoldedNeedle(key_);
    // The longest run of characters a JSON writer puts into a string as they
    // are: no quote, backslash, slash, control character or non-ASCII.
    std::string_view best;
    size_t start = 0;
    for (size_t i = 0; i <= key_.size(); ++i) {
      if (i < key_.size() && plain_in_json(static_cast<unsigned char>(key_[i]))) continue;
      if (i - start > best.size()) best = std::string_view(key_).substr(start, i - start);
      start = i + 1;
    }
    plain_run_ = FoldedNeedle(std::string(best));
  }

  const std::string& key() const { return key_; }

  bool matches(std::string_view text) const {
    if (key_.empty()) return true;
    if (text.size() < key_.size() && is_ascii(text)) return false;
    // ASCII found case aside is found in the lower case too.
    if (ascii_ && whole_.found_in(text)) return true;
    const bool plain = !may_lower_into_ascii(text, false);
    if (plain && ascii_) return false;
    if (plain && !plain_run_.empty() && !plain_run_.found_in(text)) return false;
    // Any other text is lower-cased whole (its lower case may be longer, as
    // "İ" becomes "i" and a combining dot).
    thread_local std::string lowered;
    lowered = lower_case(text);
    return ::memmem(lowered.data(), lowered.size(), key_.data(), key_.size()) != nullptr;
  }

  // Whether a JSON document's bytes surely hold no string whose lower case
  // holds the key, so the document need not be parsed. Where escapes (\u)
  // or the letters above may hide a match, it cannot tell.
  bool rules_out_json(std::string_view bytes) const {
    if (plain_run_.empty() || plain_run_.found_in(bytes)) return false;
    return !may_lower_into_ascii(bytes, true);
  }

 private:
  static bool plain_in_json(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/'; }

  std::string key_;
  bool ascii_ = false;
  FoldedNeedle whole_;
  FoldedNeedle plain_run_;
};

// The matcher of the last key matched on this thread.
const KeyMatcher& matcher_for(std::string_view key) {
  thread_local std::optional<KeyMatcher> matcher;
  if (!matcher || matcher->key() != key) matcher.emplace(std::string(key));
  return *matcher;
}

uint64_t count_messages(const KeyMatcher& matcher, const json& chat) {
  if (!chat.is_object()) return 0;
  auto messages = chat.find("messages");
  if (messages == chat.end() || !messages->is_array()) return 0;
  uint64_t count = 0;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto role = message.find("role");
    auto text = message.find("text");
    if (role == message.end() || text == message.end() || !role->is_string() || !text->is_string()) continue;
    if (counted_role(role->get_ref<const std::string&>()) && matcher.matches(text->get_ref<const std::string&>()))
      ++count;
  }
  return count;
}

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
void search_synced_file(std::vector<Hit>& hits, const KeyMatcher& matcher, std::string_view bytes) {
  static constexpr std::array<std::string_view, 2> k_keys = {"role", "text"};
  // Most chats hold the key nowhere, not even in their raw bytes.
  if (matcher.rules_out_json(bytes)) return;
  uint64_t count = 0;
  const bool read = visit_array_members(bytes, "messages", k_keys, [&](auto values) {
    if (values[0] && values[1] && counted_role(*values[0]) && matcher.matches(*values[1])) ++count;
  });
  if (read && count == 0) return;
  const json chat = parse_other_json(bytes);
  if (chat.is_discarded() || !chat.is_object()) return;
  if (!read) count = count_messages(matcher, chat);
  if (count > 0) add_synced_hit(hits, chat, count);
}

// The whole file into out, whose room is kept from file to file.
bool read_into(const fs::path& path, std::string& out) {
  out.clear();
  auto file = platform::OpenFile::open(path);
  if (!file) return false;
  // The size when opened and one byte more, to see the end (or a file that grew).
  size_t want = static_cast<size_t>(file->size()) + 1;
  for (;;) {
    const size_t before = out.size();
    platform::FileResult<size_t> got = 0;
    out.resize_and_overwrite(before + want, [&](char* data, size_t) {
      got = file->read_at(before, std::span<char>(data + before, want));
      return before + (got ? *got : 0);
    });
    if (!got) return false;
    if (*got < want) return true;
    want = std::max<size_t>(out.size(), 64 * 1024);
  }
}

void search_synced_chats(std::vector<Hit>& hits, const fs::path& settings_path, const KeyMatcher& matcher) {
  TOVAN_COUNT_WALK(g_synced_walks);
  // Changes the chats' writers hold and have not written yet count too.
  std::map<fs::path, StoredChat> unwritten;
  visit_unwritten_chats([&](const fs::path& file, const StoredChat& chat) { unwritten.emplace(file, chat); });
  const fs::path folder = synced_chats_dir(settings_path);
  std::string bytes;  // one buffer for every file
  for (const auto& entry : platform::list_dir(folder, {.follow_links = true})) {
    if (entry.kind != platform::FileKind::file || entry.path.extension() != ".json") continue;
    if (auto held = unwritten.find(entry.path); held != unwritten.end()) {
      if (held->second && held->second->is_object()) {
        const uint64_t count = count_messages(matcher, *held->second);
        if (count > 0) add_synced_hit(hits, *held->second, count);
      }
      unwritten.erase(held);
      continue;
    }
    bool read = false;
    {
      const auto reading = hold_chat_files_for_reading();
      read = read_into(entry.path, bytes);
    }
    if (read) search_synced_file(hits, matcher, bytes);
  }
  for (const auto& [file, chat] : unwritten) {
    if (file.parent_path() != folder || !chat || !chat->is_object()) continue;
    const uint64_t count = count_messages(matcher, *chat);
    if (count > 0) add_synced_hit(hits, *chat, count);
  }
}

uint64_t count_entries(const KeyMatcher& matcher, const ClaudeEntries& entries) {
  uint64_t count = 0;
  for (const auto& entry : entries)
    if (counted_role(entry.role) && matcher.matches(entry.text)) ++count;
  return count;
}

void search_desktop_chats(std::vector<Hit>& hits, const ClaudeChatSources& sources, const KeyMatcher& matcher) {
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
    const uint64_t count = count_entries(matcher, *entries);
    if (count == 0) continue;
    hits.push_back({json{{"kind", "claude-desktop"},
                         {"id", chat.id},
                         {"title", chat.title},
                         {"count", count},
                         {"when", chat.when}},
                    count, chat.when});
  }
}

void search_cli_chats(std::vector<Hit>& hits, const ClaudeChatSources& sources, const KeyMatcher& matcher) {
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
    const uint64_t count = count_entries(matcher, *messages);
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

bool text_matches(std::string_view text, std::string_view key) { return matcher_for(key).matches(text); }

uint64_t count_matching_messages(std::string_view key, const json& chat) { return count_messages(matcher_for(key), chat); }

json search_all_chats(const fs::path& settings_path, std::string_view query) {
  const std::string key = search_key(query);
  json reply = {{"hits", json::array()}};
  if (key.empty()) return reply;
  const KeyMatcher matcher(key);
  std::vector<Hit> hits;
  search_synced_chats(hits, settings_path, matcher);
  const ClaudeChatSources sources = claude_chat_sources();
  search_desktop_chats(hits, sources, matcher);
  search_cli_chats(hits, sources, matcher);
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
