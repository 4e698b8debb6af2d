#include "histories/claude_queue.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "histories/file_tail.h"
#include "core/json_fields.h"
#include "histories/picture_names.h"
#include "histories/transcript_parser.h"
#include "core/rfc3339.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {
constexpr uint64_t k_queue_window = 2'097'152;
constexpr std::string_view k_queue_marker = "\"queue-operation\"";
}  // namespace

namespace {

// One queue-operation line as read. An enqueue line without text keeps only
// its time: the typed-in list changes without the transcript, so its text is
// looked up afresh at every replay.
struct QueueLine {
  std::string operation;
  std::optional<int64_t> time;
  std::optional<std::string> text;    // trimmed, the phone's note lines taken out
  std::vector<std::string> pictures;  // of the note lines
};

struct QueueLines {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t parsed_to = 0;  // the end of the last whole line read
  std::string before_end;  // the bytes just before parsed_to: a file rewritten, not appended to, differs there
  std::vector<std::pair<uint64_t, QueueLine>> lines;  // by where each starts
};

constexpr size_t k_queue_check_bytes = 64;

constexpr size_t k_queue_cache_entries = 128;
std::mutex g_queue_mutex;
std::map<std::string, QueueLines, std::less<>> g_queue_cache;

void set_text(QueueLine& line, std::string text) {
  for (const auto& path : phone_note_paths(text)) line.pictures.push_back(picture_key(path));
  line.text = std::string(trim_white_view(strip_phone_note_lines(text)));
}

// The queue operation one line of the transcript holds, if any.
std::optional<QueueLine> queue_line(std::string_view raw) {
  if (raw.find(k_queue_marker) == std::string_view::npos) return std::nullopt;
  std::string decoded;
  if (!utf8_valid(raw)) {
    decoded = utf8_lossy(raw);
    raw = decoded;
  }
  const json line = parse_json_or_discarded(raw);
  if (line.is_discarded()) return std::nullopt;
  QueueLine q;
  q.operation = std::string(text_field(line, "operation"));
  if (const std::string* ts = string_field(line, "timestamp")) q.time = rfc3339_to_ms(*ts);
  if (const std::string* c = string_field(line, "content")) {
    auto t = trim_white_view(*c);
    if (!t.empty()) set_text(q, std::string(t));
  }
  return q;
}

// The queue operations of the transcript's last k_queue_window bytes, whose
// first line (cut by the window) doesn't count. A transcript that only grew
// is read from the end of its last whole line: polling a long chat reads
// what was appended, not the whole window again.
std::vector<QueueLine> cached_queue_lines(const fs::path& transcript) {
  auto info = platform::file_info(transcript);
  if (!info) return {};
  const uint64_t size = info->size;
  const std::string key = transcript.string();
  const uint64_t window = size > k_queue_window ? size - k_queue_window : 0;
  auto values = [window](const QueueLines& kept) {
    std::vector<QueueLine> out;
    for (const auto& [start, line] : kept.lines)
      if (window == 0 || start > window) out.push_back(line);
    return out;
  };
  std::lock_guard lock(g_queue_mutex);
  auto it = g_queue_cache.find(key);
  if (it != g_queue_cache.end() && it->second.size == size && it->second.modified_ns == info->modified_ns)
    return values(it->second);
  bool appended = it != g_queue_cache.end() && size > it->second.size && it->second.parsed_to <= size &&
                  it->second.parsed_to >= window;
  const uint64_t check = appended ? it->second.before_end.size() : 0;
  uint64_t from = appended ? it->second.parsed_to : window;
  auto bytes = read_file_range(transcript, from - check, size - from + check);
  if (bytes && appended && std::string_view(*bytes).substr(0, check) != it->second.before_end) {
    appended = false;
    from = window;
    bytes = read_file_range(transcript, from, size - from);
  }
  if (!bytes) {
    if (it != g_queue_cache.end()) g_queue_cache.erase(it);
    return {};
  }
  QueueLines kept = appended ? std::move(it->second) : QueueLines{};
  const std::string_view text = std::string_view(*bytes).substr(appended ? check : 0);
  size_t at = 0;
  // A window read afresh starts inside a line, unless it starts at the file's start.
  bool cut = !appended && window > 0;
  std::optional<QueueLine> last;  // a last line not ended yet, for this answer only
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      if (!cut) last = queue_line(text.substr(at));
      break;
    }
    size_t end = nl;
    if (end > at && text[end - 1] == '\r') --end;
    if (!cut)
      if (auto q = queue_line(text.substr(at, end - at))) kept.lines.emplace_back(from + at, std::move(*q));
    cut = false;
    at = nl + 1;
    kept.parsed_to = from + at;
  }
  if (!appended && kept.parsed_to < from) kept.parsed_to = from;
  if (kept.parsed_to > from || !appended) {
    // The bytes before parsed_to, from what was just read where it holds them.
    const std::string_view all = *bytes;
    const uint64_t read_from = from - (appended ? check : 0);
    const uint64_t end = kept.parsed_to - read_from;
    const uint64_t keep = std::min<uint64_t>(k_queue_check_bytes, end);
    kept.before_end = std::string(all.substr(end - keep, keep));
  }
  std::erase_if(kept.lines, [window](const auto& line) { return window > 0 && line.first <= window; });
  auto out = values(kept);
  if (last) out.push_back(std::move(*last));
  kept.size = size;
  // A file changed this very moment keeps what was read, but is looked at again.
  kept.modified_ns = changed_too_recently(info->modified_ns) || last ? -1 : info->modified_ns;
  if (it == g_queue_cache.end() && g_queue_cache.size() >= k_queue_cache_entries)
    g_queue_cache.erase(g_queue_cache.begin());
  g_queue_cache[key] = std::move(kept);
  return out;
}

}  // namespace

std::vector<QueuedPrompt> read_queue_operations(const fs::path& transcript, const chats::TypedInLookup& typed_in) {
  std::vector<QueuedPrompt> queue;
  for (auto& line : cached_queue_lines(transcript)) {
    if (!line.text && line.operation == "enqueue" && line.time && typed_in)
      if (auto typed = typed_in(*line.time)) set_text(line, std::move(*typed));
    const std::optional<std::string>& line_text = line.text;
    if (line.operation == "enqueue") {
      queue.push_back({line_text.value_or(""), std::move(line.pictures)});
    } else if (line.operation == "popAll") {
      queue.clear();
    } else if (line.operation == "dequeue" || line.operation == "remove") {
      if (queue.empty()) continue;
      auto it = queue.end();
      if (line_text)
        it = std::find_if(queue.begin(), queue.end(), [&](const QueuedPrompt& q) { return q.text == *line_text; });
      queue.erase(it == queue.end() ? queue.begin() : it);
    }
  }
  return queue;
}

std::vector<std::string> queued_texts(const fs::path& transcript, const chats::TypedInLookup& typed_in) {
  std::vector<std::string> out;
  for (auto& q : read_queue_operations(transcript, typed_in)) out.push_back(std::move(q.text));
  return out;
}

std::vector<std::vector<std::string>> queued_pictures(const fs::path& transcript, const chats::TypedInLookup& typed_in) {
  std::vector<std::vector<std::string>> out;
  for (auto& q : read_queue_operations(transcript, typed_in)) out.push_back(std::move(q.pictures));
  return out;
}

}  // namespace tovan::histories
