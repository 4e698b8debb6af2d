/*
 * Builds the chat list from two sources, the session index and the rollout files under the
 * sessions folder. The first lines of a rollout show whether its chat belongs in the list. The
 * index supplies title and time, and where it lacks the id an entry is made from the rollout.
 * Index entries without an accepted rollout are dropped; the rest are sorted, cut to the limit and
 * marked as running or not.
 */
#include "bridges/codex/codex_cli_chats.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "bridges/codex/codex_locations.h"
#include "bridges/codex/codex_stores.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::codex {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both windows are served by one read of 80 lines per rollout, so raising this one above
// k_request_window would gain nothing.
constexpr size_t k_session_line_window = 12;
constexpr size_t k_request_window = 80;
constexpr size_t k_longest_line = 16 * 1024 * 1024;
constexpr size_t k_read_piece = 64 * 1024;
constexpr size_t k_most_chats = 200;
constexpr size_t k_title_chars = 60;
constexpr std::string_view k_default_title = "Codex chat";
constexpr std::string_view k_own_transcript = "Conversation supplied by Tovan as JSON";

// Lines are cut at "\n" alone, so a file with "\r\n" endings leaves a "\r" to drop here.
std::string decoded(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return utf8_valid(line) ? std::string(line) : utf8_lossy(line);
}

// The session id the line names when it is this rollout's own, main-agent
// session line; its payload comes back through meta.
bool is_own_session_line(const std::string& line, const std::string& file_name, std::string& id, Json& meta) {
  // This plain text search spares parsing the lines that can't match; the parsed type then
  // decides, as the words may also occur inside other content.
  if (line.find("\"session_meta\"") == std::string::npos) return false;
  Json value = parse_other_json(line);
  if (!value.is_object() || text_field(value, "type") != "session_meta") return false;
  const Json* payload = field(value, "payload");
  if (payload == nullptr) return false;
  const std::string* sid = string_field(*payload, "id");
  // The file name has to end with this very id, so a session line naming another session doesn't
  // count. The dash makes the whole id match: "bc" is not taken for a file ending in "-abc.jsonl".
  if (sid == nullptr || !file_name.ends_with("-" + *sid + ".jsonl")) return false;
  // Either a parent thread or a source object with a "subagent" key marks a sub-agent. A source
  // that is plain text passes.
  if (string_field(*payload, "parent_thread_id") != nullptr) return false;
  if (const Json* source = field(*payload, "source"); source != nullptr && source->is_object() && source->contains("subagent"))
    return false;
  // The outputs are set only on success, so a refused line leaves the caller's values as they
  // were.
  id = *sid;
  meta = *payload;
  return true;
}

// The first user message that is not a context block ("<...>").
std::optional<std::string> first_request(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find("\"user\"") == std::string::npos) continue;
    const Json value = parse_other_json(line);
    if (text_field(value, "type") != "response_item") continue;
    const Json* payload = field(value, "payload");
    if (payload == nullptr || text_field(*payload, "type") != "message" || text_field(*payload, "role") != "user") continue;
    std::string joined;
    bool first = true;
    if (const Json* content = field(*payload, "content"); content != nullptr && content->is_array())
      for (const auto& part : *content)
        if (const std::string* t = string_field(part, "text")) {
          if (!first) joined += '\n';
          joined += *t;
          first = false;
        }
    std::string text = trim_white(joined);
    if (!text.empty() && !text.starts_with('<')) return text;
  }
  return std::nullopt;
}

// Takes the first line that isn't blank: "\n Fix the build \nmore" gives "Fix the build".
std::string title_of(const std::optional<std::string>& request) {
  if (!request) return std::string(k_default_title);
  std::string_view rest = *request;
  std::string line;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    line = trim_white(rest.substr(0, nl));
    if (!line.empty() || nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (line.empty()) return std::string(k_default_title);
  // The limit counts characters, not bytes. A line of 75 becomes its first 60, less any blanks at
  // the cut, plus the ellipsis.
  if (char_count(line) <= k_title_chars) return line;
  std::string cut(first_chars(line, k_title_chars));
  return std::string(trim_white_view(cut)) + "…";
}

}  // namespace

std::vector<std::string> head_lines(const fs::path& file, size_t max_lines) {
  std::vector<std::string> lines;
  auto opened = platform::OpenFile::open(file, false);
  if (!opened || !opened->is_regular() || max_lines == 0) return lines;
  std::string piece(k_read_piece, '\0');
  // Holds the unfinished line across reads: when one piece ends in "ab" and the next starts with
  // "c\n", the line is "abc".
  std::string current;
  bool too_long = false;
  uint64_t offset = 0;
  for (;;) {
    auto got = opened->read_at(offset, std::span<char>(piece.data(), piece.size()));
    // A read error is treated like the end of the file, and the lines gathered so far are kept.
    if (!got || *got == 0) break;
    offset += *got;
    std::string_view data(piece.data(), *got);
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const auto part = data.substr(0, nl);
      if (!too_long) {
        // The size is tested before appending, so the buffered line never passes the limit. The
        // rest of an over-long line is skipped up to its line break.
        if (current.size() + part.size() > k_longest_line) {
          too_long = true;
          current.clear();
          current.shrink_to_fit();
        } else {
          current.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // An over-long line leaves an empty one in its place, so the caller's line windows still
      // count it.
      lines.push_back(too_long ? std::string() : decoded(current));
      current.clear();
      too_long = false;
      if (lines.size() >= max_lines) return lines;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without a line break is kept too, unless it ran over the limit.
  if (!current.empty() && !too_long) lines.push_back(decoded(current));
  return lines;
}

Json list_codex_cli_chats() {
  const fs::path home = codex_home();
  std::map<std::string, Json> index;
  {
    // Every line of the index, however many: read in pieces like the heads.
    for (auto& line : head_lines(home / "session_index.jsonl", SIZE_MAX)) {
      Json value = parse_other_json(line);
      const std::string* id = string_field(value, "id");
      if (id == nullptr) continue;
      // The id is copied first because the pointer leads into the value that is moved away next.
      // When an id occurs twice, the later line replaces the earlier one.
      const std::string key = *id;
      index[key] = std::move(value);
    }
  }

  std::vector<fs::path> rollouts;
  collect_jsonl_files(home / "sessions", rollouts);
  std::set<std::string> found;
  for (const auto& rollout : rollouts) {
    const auto lines = head_lines(rollout, k_request_window);
    const std::string file_name = rollout.filename().string();
    std::string id;
    Json meta;
    bool own = false;
    // The loop stops at the first accepted line, which leaves id and meta filled from it.
    for (size_t i = 0; i < lines.size() && i < k_session_line_window && !own; ++i)
      own = is_own_session_line(lines[i], file_name, id, meta);
    if (!own) continue;
    if (const std::string* origin = string_field(meta, "originator"); origin && ascii_lower(*origin).find("desktop") != std::string::npos)
      continue;
    const auto request = first_request(lines);
    if (request && request->starts_with(k_own_transcript)) continue;
    found.insert(id);
    if (!index.contains(id)) {
      const Json* stamp = field(meta, "timestamp");
      // Without a timestamp the time is null, which sorts the chat behind those that have one.
      index[id] = Json{{"id", id}, {"thread_name", title_of(request)}, {"updated_at", stamp ? *stamp : Json()}};
    }
  }

  std::vector<const Json*> entries;
  for (const auto& [id, entry] : index)
    if (found.contains(id)) entries.push_back(&entry);
  // Times are compared as text, which is time order only while they share one fixed-width form
  // with the largest unit first. Entries without a text time go last, and ties stay in id order,
  // as the map delivered them.
  std::stable_sort(entries.begin(), entries.end(), [](const Json* a, const Json* b) {
    const std::string* ta = string_field(*a, "updated_at");
    const std::string* tb = string_field(*b, "updated_at");
    if (ta && tb) return *ta > *tb;
    return ta != nullptr && tb == nullptr;
  });
  // Cutting after the sort keeps the newest and limits how often codex_run_active is called below.
  if (entries.size() > k_most_chats) entries.resize(k_most_chats);

  Json chats = Json::array();
  for (const Json* e : entries) {
    Json item = Json::object();
    // The key is sure to exist, because both ways of filling the index store an entry with its id;
    // at() would throw otherwise.
    item["id"] = e->at("id");
    const std::string* name = string_field(*e, "thread_name");
    item["title"] = name ? *name : std::string(k_default_title);
    const Json* updated = field(*e, "updated_at");
    item["updated_at"] = updated ? *updated : Json();
    item["running"] = codex_run_active(string_or_empty(*e, "id"));
    chats.push_back(std::move(item));
  }
  return Json{{"chats", std::move(chats)}};
}

}  // namespace tovan::codex
