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
  std::vector<QueueLine> lines;
};

constexpr size_t k_queue_cache_entries = 128;
std::mutex g_queue_mutex;
std::map<std::string, QueueLines, std::less<>> g_queue_cache;

void set_text(QueueLine& line, std::string text) {
  for (const auto& path : phone_note_paths(text)) line.pictures.push_back(picture_key(path));
  line.text = std::string(trim_white_view(strip_phone_note_lines(text)));
}

std::vector<QueueLine> read_queue_lines(const fs::path& transcript, uint64_t size) {
  std::vector<QueueLine> out;
  const auto text = read_file_tail(transcript, size, k_queue_window);
  if (!text) return out;
  auto lines = text_lines(*text);
  // The window's first line was cut in two.
  if (size > k_queue_window && !lines.empty()) lines.erase(lines.begin());
  for (auto raw : lines) {
    if (raw.find(k_queue_marker) == std::string_view::npos) continue;
    const json line = parse_json_or_discarded(raw);
    if (line.is_discarded()) continue;
    QueueLine q;
    q.operation = std::string(text_field(line, "operation"));
    if (const std::string* ts = string_field(line, "timestamp")) q.time = rfc3339_to_ms(*ts);
    if (const std::string* c = string_field(line, "content")) {
      auto t = trim_white_view(*c);
      if (!t.empty()) set_text(q, std::string(t));
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<QueueLine> cached_queue_lines(const fs::path& transcript) {
  auto info = platform::file_info(transcript);
  if (!info) return {};
  const std::string key = transcript.string();
  {
    std::lock_guard lock(g_queue_mutex);
    if (auto it = g_queue_cache.find(key);
        it != g_queue_cache.end() && it->second.size == info->size && it->second.modified_ns == info->modified_ns)
      return it->second.lines;
  }
  auto lines = read_queue_lines(transcript, info->size);
  std::lock_guard lock(g_queue_mutex);
  if (!g_queue_cache.contains(key) && g_queue_cache.size() >= k_queue_cache_entries)
    g_queue_cache.erase(g_queue_cache.begin());
  if (changed_too_recently(info->modified_ns))
    g_queue_cache.erase(key);
  else
    g_queue_cache[key] = QueueLines{info->size, info->modified_ns, lines};
  return lines;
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
