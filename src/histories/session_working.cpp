#include "histories/session_working.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "histories/chat_folders.h"
#include "histories/file_tail.h"
#include "core/json_fields.h"
#include "core/clock.h"
#include "core/text_utils.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {
// A transcript changed longer ago than this is not being worked on.
constexpr int64_t k_stale_seconds = 600;
// Lines that say nothing certain count as work only while the file is this fresh.
constexpr int64_t k_fresh_seconds = 15;
constexpr uint64_t k_tail_bytes = 262'144;
constexpr int64_t k_clock_slack_ms = 1'000;
}  // namespace

std::optional<json> last_relevant_line(std::string_view text) {
  const auto lines = text_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    json v = parse_json_or_discarded(*it);
    if (!v.is_object()) continue;
    const auto type = text_field(v, "type");
    if (type != "assistant" && type != "user") continue;
    if (true_field(v, "isSidechain") || true_field(v, "isMeta")) continue;
    return v;
  }
  return std::nullopt;
}

namespace {

// What the verdict needs of a transcript's last relevant line.
struct LastLine {
  std::string type;
  std::string stop;
  std::string text_start;  // the first text's first bytes: the verdict looks at prefixes only
};

constexpr size_t k_text_start_bytes = 32;

LastLine summary_of(const json& line) {
  LastLine out;
  out.type = std::string(text_field(line, "type"));
  const json* message = field(line, "message");
  const json& msg = message ? *message : null_json();
  out.stop = std::string(text_field(msg, "stop_reason"));
  std::string_view text;
  if (const json* content = field(msg, "content")) {
    if (content->is_string())
      text = content->get_ref<const std::string&>();
    else if (content->is_array() && !content->empty())
      text = text_field((*content)[0], "text");
  }
  out.text_start = std::string(text.substr(0, k_text_start_bytes));
  return out;
}

bool says_working(const LastLine& line, int64_t age) {
  const std::string_view type = line.type, stop = line.stop, text = line.text_start;
  if (type == "user" && text.starts_with("[Request interrupted")) return false;
  if (type == "assistant" && stop == "end_turn") return false;
  if (type == "user" &&
      (text.starts_with("<command-name>") || text.starts_with("<command-message>") || text.starts_with("<local-command")))
    return age < k_fresh_seconds;
  if (age < k_fresh_seconds) return true;
  if (type == "user") return true;
  if (type == "assistant" && stop == "tool_use") return true;
  return false;
}

// The last relevant line of each transcript as last read, by the file's
// identity, size and time: a poll of an unchanged file reads nothing.
struct KeptLastLine {
  uint64_t file_id = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::optional<LastLine> line;
};

constexpr size_t k_kept_last_lines = 256;
std::mutex g_last_lines_mutex;
std::map<std::string, KeptLastLine, std::less<>> g_last_lines;

// The transcript's last relevant line; nothing when it has none or can't be read (`read` false).
std::optional<LastLine> last_line_of(const fs::path& path, const platform::FileInfo& info, bool& read) {
  read = true;
  const std::string key = path.string();
  {
    std::lock_guard lock(g_last_lines_mutex);
    auto it = g_last_lines.find(key);
    if (it != g_last_lines.end() && it->second.file_id == info.file_id && it->second.size == info.size &&
        it->second.modified_ns == info.modified_ns)
      return it->second.line;
  }
  const auto tail = read_file_tail(path, info.size, k_tail_bytes);
  if (!tail) {
    read = false;
    return std::nullopt;
  }
  std::optional<LastLine> line;
  if (auto v = last_relevant_line(*tail)) line = summary_of(*v);
  // A file changed this very moment may change again within its time's tick.
  if (!changed_too_recently(info.modified_ns)) {
    std::lock_guard lock(g_last_lines_mutex);
    if (!g_last_lines.contains(key) && g_last_lines.size() >= k_kept_last_lines) g_last_lines.erase(g_last_lines.begin());
    g_last_lines[key] = KeptLastLine{info.file_id, info.size, info.modified_ns, line};
  }
  return line;
}

}  // namespace

bool line_says_working(const json& line, int64_t age) { return says_working(summary_of(line), age); }

bool transcript_working(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info || info->kind != platform::FileKind::file) return false;
  // Both on the program's clock in milliseconds: a file written earlier in
  // this very millisecond is not "in the future". A time up to a second ahead
  // (clocks that disagree a little) counts as now; further ahead, as
  // infinitely old.
  const int64_t modified_ms = info->modified_ns / 1'000'000;
  const int64_t now = now_ms();
  if (modified_ms > now + k_clock_slack_ms) return false;
  const int64_t age = std::max<int64_t>(0, now - modified_ms) / 1'000;
  if (age > k_stale_seconds) return false;
  bool read = false;
  const auto line = last_line_of(path, *info, read);
  if (!read) return false;
  if (!line) return age < k_fresh_seconds;
  return says_working(*line, age);
}

bool cli_session_working(std::string_view session_id) {
  const auto path = find_cli_transcript(session_id);
  if (!path) return false;
  return transcript_working(*path);
}

std::set<std::string> working_sessions_job(const std::vector<std::string>& session_ids) {
  std::set<std::string> out;
  for (const auto& id : session_ids)
    if (cli_session_working(id)) out.insert(id);
  return out;
}

bool session_working_job(std::string_view session_id) { return cli_session_working(session_id); }

}  // namespace tovan::histories
