#include "histories/session_working.h"

#include <algorithm>
#include <system_error>

#include "histories/chat_folders.h"
#include "histories/file_tail.h"
#include "core/json_fields.h"
#include "core/clock.h"
#include "core/text_utils.h"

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

bool line_says_working(const json& line, int64_t age) {
  const auto type = text_field(line, "type");
  const json* message = field(line, "message");
  const json& msg = message ? *message : null_json();
  const auto stop = text_field(msg, "stop_reason");
  std::string_view text;
  if (const json* content = field(msg, "content")) {
    if (content->is_string())
      text = content->get_ref<const std::string&>();
    else if (content->is_array() && !content->empty())
      text = text_field((*content)[0], "text");
  }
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

bool cli_session_working(std::string_view session_id) {
  const auto path = find_cli_transcript(session_id);
  if (!path) return false;
  std::error_code ec;
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return false;
  const auto modified = file_time_ns(*path);
  if (!modified) return false;
  // Both on the program's clock in milliseconds: a file written earlier in
  // this very millisecond is not "in the future". A time up to a second ahead
  // (clocks that disagree a little) counts as now; further ahead, as
  // infinitely old.
  const int64_t modified_ms = *modified / 1'000'000;
  const int64_t now = now_ms();
  if (modified_ms > now + k_clock_slack_ms) return false;
  const int64_t age = std::max<int64_t>(0, now - modified_ms) / 1'000;
  if (age > k_stale_seconds) return false;
  const auto tail = read_file_tail(*path, size, k_tail_bytes);
  if (!tail) return false;
  const auto line = last_relevant_line(*tail);
  if (!line) return age < k_fresh_seconds;
  return line_says_working(*line, age);
}

std::set<std::string> working_sessions_job(const std::vector<std::string>& session_ids) {
  std::set<std::string> out;
  for (const auto& id : session_ids)
    if (cli_session_working(id)) out.insert(id);
  return out;
}

bool session_working_job(std::string_view session_id) { return cli_session_working(session_id); }

}  // namespace tovan::histories
