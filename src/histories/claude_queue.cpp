#include "histories/claude_queue.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "histories/file_tail.h"
#include "core/json_fields.h"
#include "histories/picture_names.h"
#include "histories/transcript_parser.h"
#include "core/rfc3339.h"
#include "core/text_utils.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {
constexpr uint64_t k_queue_window = 2'097'152;
constexpr std::string_view k_queue_marker = "\"queue-operation\"";
}  // namespace

std::vector<QueuedPrompt> read_queue_operations(const fs::path& transcript, const chats::TypedInLookup& typed_in) {
  std::vector<QueuedPrompt> queue;
  std::error_code ec;
  uint64_t size = fs::file_size(transcript, ec);
  if (ec) size = 0;
  const auto text = read_file_tail(transcript, size, k_queue_window);
  if (!text) return queue;
  auto lines = text_lines(*text);
  // The window's first line was cut in two.
  if (size > k_queue_window && !lines.empty()) lines.erase(lines.begin());
  for (auto raw : lines) {
    if (raw.find(k_queue_marker) == std::string_view::npos) continue;
    const json line = parse_json_or_discarded(raw);
    if (line.is_discarded()) continue;
    std::optional<int64_t> time;
    if (const std::string* ts = string_field(line, "timestamp")) time = rfc3339_to_ms(*ts);
    std::optional<std::string> line_text;
    if (const std::string* c = string_field(line, "content")) {
      auto t = trim_white_view(*c);
      if (!t.empty()) line_text = std::string(t);
    }
    const auto operation = text_field(line, "operation");
    if (!line_text && operation == "enqueue" && time && typed_in) line_text = typed_in(*time);
    std::vector<std::string> pictures;
    if (line_text) {
      for (const auto& path : phone_note_paths(*line_text)) pictures.push_back(picture_key(path));
      line_text = std::string(trim_white_view(strip_phone_note_lines(*line_text)));
    }
    if (operation == "enqueue") {
      queue.push_back({line_text.value_or(""), std::move(pictures)});
    } else if (operation == "popAll") {
      queue.clear();
    } else if (operation == "dequeue" || operation == "remove") {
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
