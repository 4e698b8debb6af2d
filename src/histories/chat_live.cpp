#include "histories/chat_live.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chats/typed_in.h"
#include "core/json_fields.h"
#include "core/rfc3339.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "histories/claude_queue.h"
#include "histories/desktop_chats.h"
#include "histories/file_tail.h"
#include "histories/session_working.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

// ---- liveTokens ----

// What was counted of one transcript: the assistant lines since the last user
// line, by where they start, so the window's start can be applied afresh.
struct TokenCount {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t parsed_to = 0;  // the end of the last whole line read
  std::vector<std::pair<uint64_t, uint64_t>> counted;  // (line start, output tokens)
  uint64_t answer = 0;
};

constexpr size_t k_token_cache_entries = 256;

std::mutex g_tokens_mutex;
std::unordered_map<std::string, TokenCount> g_tokens;
std::atomic<uint64_t> g_tokens_bytes_read{0};

enum class LineKind { other, user, assistant };

// Only lines that name one of the two types are parsed at all.
std::pair<LineKind, uint64_t> judge_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find("\"user\"") == std::string_view::npos && line.find("\"assistant\"") == std::string_view::npos)
    return {LineKind::other, 0};
  const json v = parse_json_or_discarded(line);
  if (!v.is_object() || true_field(v, "isSidechain") || true_field(v, "isMeta")) return {LineKind::other, 0};
  const auto type = text_field(v, "type");
  if (type == "user") return {LineKind::user, 0};
  if (type != "assistant") return {LineKind::other, 0};
  const json& usage = field_or_null(field_or_null(v, "message"), "usage");
  const json* tokens = field(usage, "output_tokens");
  if (tokens && tokens->is_number_unsigned()) return {LineKind::assistant, tokens->get<uint64_t>()};
  if (tokens && tokens->is_number_integer() && tokens->get<int64_t>() >= 0)
    return {LineKind::assistant, static_cast<uint64_t>(tokens->get<int64_t>())};
  return {LineKind::assistant, 0};
}

void apply_line(std::vector<std::pair<uint64_t, uint64_t>>& counted, uint64_t start, std::string_view line) {
  const auto [kind, tokens] = judge_line(line);
  if (kind == LineKind::user) counted.clear();
  if (kind == LineKind::assistant) counted.emplace_back(start, tokens);
}

uint64_t window_start(uint64_t size) { return size > k_live_tokens_window ? size - k_live_tokens_window : 0; }

// Reads [from, size) and applies its whole lines; the last line, when it has
// no line break yet, is judged for this answer only.
std::optional<uint64_t> count_from(const fs::path& path, TokenCount& count, uint64_t from, uint64_t size) {
  auto bytes = read_file_range(path, from, size - from);
  if (!bytes) return std::nullopt;
  g_tokens_bytes_read += bytes->size();
  std::string text = utf8_valid(*bytes) ? std::move(*bytes) : utf8_lossy(*bytes);
  // A lossy decoding can change lengths; offsets then follow the decoded text,
  // which only shifts where the window starts by the bytes replaced.
  size_t at = 0;
  while (true) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    apply_line(count.counted, from + at, std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  count.parsed_to = from + at;
  auto counted = count.counted;
  if (at < text.size()) apply_line(counted, from + at, std::string_view(text).substr(at));
  const uint64_t first = window_start(size);
  std::erase_if(count.counted, [&](const auto& c) { return c.first < first; });
  uint64_t sum = 0;
  for (const auto& [start, tokens] : counted)
    if (start >= first) sum += tokens;
  return sum;
}

// ---- the model shown ----

struct ModelMemory {
  std::string desktop;
  std::string transcript;
  std::string shown;
};

std::mutex chat_model_memory_mutex;
std::map<std::string, ModelMemory, std::less<>> chat_model_memory;

std::string collapse_words(std::string_view text) {
  std::string out;
  for (const auto& word : split_white(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

uint64_t live_tokens(const fs::path& transcript) {
  auto info = platform::file_info(transcript);
  if (!info) return 0;
  const uint64_t size = info->size;
  const int64_t modified = info->modified_ns;
  const std::string key = transcript.string();
  std::lock_guard lock(g_tokens_mutex);
  auto it = g_tokens.find(key);
  if (it != g_tokens.end() && it->second.size == size && it->second.modified_ns == modified) return it->second.answer;
  // A file that shrank, was rewritten in place, or grew by more than the
  // window is read afresh from the window's start.
  const bool appended = it != g_tokens.end() && size > it->second.size && it->second.parsed_to <= size &&
                        size - it->second.parsed_to <= k_live_tokens_window;
  TokenCount count = appended ? it->second : TokenCount{};
  uint64_t from = count.parsed_to;
  // The window's first line is cut unless it starts right at the window; a
  // cut line is no JSON and is passed over like any other such line.
  if (!appended) from = window_start(size);
  auto answer = count_from(transcript, count, from, size);
  if (!answer) return 0;
  count.size = size;
  count.modified_ns = modified;
  count.answer = *answer;
  // A file changed this very moment keeps what was counted, but is looked at
  // again next time.
  if (changed_too_recently(modified)) count.modified_ns = -1;
  if (it == g_tokens.end() && g_tokens.size() >= k_token_cache_entries) g_tokens.erase(g_tokens.begin());
  g_tokens[key] = std::move(count);
  return *answer;
}

std::string sticky_chat_model(std::string_view id, std::string_view t, const PickedAccounts& picked) {
  // Read before the lock: it walks Claude Desktop's session files.
  const std::string d = desktop_chat_model(id, picked);
  std::lock_guard lock(chat_model_memory_mutex);
  std::string shown;
  if (auto it = chat_model_memory.find(id); it != chat_model_memory.end()) {
    const ModelMemory& m = it->second;
    if (!d.empty() && d != m.desktop)
      shown = d;
    else if (!t.empty() && t != m.transcript)
      shown = std::string(t);
    else
      shown = m.shown;
  } else {
    shown = !t.empty() ? std::string(t) : d;
  }
  chat_model_memory[std::string(id)] = ModelMemory{d, std::string(t), shown};
  return shown;
}

std::expected<HistoryReply, std::string> chat_live_state(std::string_view id, uint64_t after, bool keep_steps,
                                                         const PickedAccounts& picked, bool written) {
  const auto path = find_cli_transcript(id);
  if (!path) {
    std::string model = desktop_chat_model(id, picked);
    if (model.empty()) return std::unexpected(std::string(k_chat_not_on_pc));
    HistoryReply reply = history_reply(TranscriptItems{}, after, keep_steps);
    reply.model = std::move(model);
    return reply;
  }
  auto reply = transcript_history_reply(*path, after, keep_steps, written);
  if (!reply) return reply;
  reply->live_tokens = live_tokens(*path);
  const auto typed_in = chats::typed_in_lookup();
  auto queue = read_queue_operations(*path, typed_in);
  reply->queued.emplace();
  reply->queued_pics.emplace();
  for (auto& q : queue) {
    reply->queued->push_back(std::move(q.text));
    reply->queued_pics->push_back(std::move(q.pictures));
  }
  reply->running = transcript_working(*path);
  reply->model = sticky_chat_model(id, reply->model, picked);
  return reply;
}

std::expected<HistoryReply, std::string> desktop_title_history(std::string_view title, uint64_t after, bool keep_steps,
                                                               const PickedAccounts& picked, bool written) {
  const auto session = find_desktop_chat_by_title(title, picked);
  if (session && !find_cli_transcript(*session)) return chat_live_state(*session, after, keep_steps, picked, written);
  auto path = desktop_transcript_by_title(title, picked);
  if (!path) return std::unexpected(std::move(path.error()));
  auto reply = transcript_history_reply(*path, after, keep_steps, written);
  if (!reply) return reply;
  auto queue = read_queue_operations(*path, chats::typed_in_lookup());
  reply->queued.emplace();
  reply->queued_pics.emplace();
  for (auto& q : queue) {
    reply->queued->push_back(std::move(q.text));
    reply->queued_pics->push_back(std::move(q.pictures));
  }
  if (session) {
    reply->model = sticky_chat_model(*session, reply->model, picked);
    reply->running = cli_session_working(*session);
  }
  return reply;
}

bool message_arrived_job(std::string_view id, std::string_view text, int64_t sent_at, const PickedAccounts& picked) {
  const std::string needle(first_chars(collapse_words(text), 40));
  if (needle.empty()) return false;
  const int64_t looks = timing_ms("claude_arrival_looks");
  constexpr size_t k_latest = 6;
  for (int64_t look = 0; look < looks; ++look) {
    if (auto reply = chat_live_state(id, 0, false, picked)) {
      const auto& messages = reply->messages;
      const size_t n = std::min(messages.size(), k_latest);
      for (size_t i = 0; i < n; ++i) {
        const HistoryMessage& m = messages[messages.size() - 1 - i];
        if (m.role != "user") continue;
        if (rfc3339_to_ms(m.at).value_or(0) < sent_at - 5'000) continue;
        if (collapse_words(m.text).find(needle) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_ms("claude_arrival_wait")));
  }
  return false;
}

#ifdef TOVAN_TEST_HOOKS
void reset_chat_live_for_tests() {
  {
    std::lock_guard lock(g_tokens_mutex);
    g_tokens.clear();
    g_tokens_bytes_read = 0;
  }
  std::lock_guard lock(chat_model_memory_mutex);
  chat_model_memory.clear();
}

uint64_t live_tokens_bytes_read_for_tests() { return g_tokens_bytes_read; }
#endif

}  // namespace tovan::histories
