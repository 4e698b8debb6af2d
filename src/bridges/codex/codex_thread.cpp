/*
 * Turns a Codex rollout file into a list of user and assistant messages with their pictures, and
 * remembers where it stopped so that the next call parses only appended lines. read_codex_thread
 * picks a database row, takes the cached state for that file, and drops it if the file no longer
 * matches. Each new line then goes through parse_line, which hands texts to add_user or
 * add_assistant and tracks whether a turn is running. The state goes back into the cache, which
 * one mutex guards for the whole read. codex_picture_sources builds on the same path and adds the
 * history from read_codex_history.
 */
#include "bridges/codex/codex_thread.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "bridges/codex/codex_desktop.h"
#include "bridges/codex/codex_history.h"
#include "bridges/codex/codex_locations.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/line_reader.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::codex {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// push drops the oldest message beyond this count, so a long thread shows only its latest part.
constexpr size_t k_kept_messages = 300;
constexpr size_t k_read_size = 4 * 1024 * 1024;
constexpr size_t k_longest_line = 16 * 1024 * 1024;
constexpr size_t k_cache_bytes = 64 * 1024 * 1024;
constexpr size_t k_compare_piece = 64 * 1024;

// An empty name counts as none: name '' with title 'Fix tests' gives 'Fix tests'.
constexpr std::string_view k_columns = "id, rollout_path, COALESCE(NULLIF(name, ''), title)";
// Used for the title and newest lookups only; an archived or subagent thread can still be read by
// its id.
constexpr std::string_view k_desktop_filter = "archived = 0 AND source NOT LIKE '%subagent%' AND source != 'exec'";
// The last fallback is in seconds, so it is scaled to match the others: 1700000000 becomes
// 1700000000000. When threads share a title, the newest wins.
constexpr std::string_view k_newest_order =
    "ORDER BY COALESCE(recency_at_ms, updated_at_ms, updated_at * 1000) DESC LIMIT 1";

const std::string& by_id_sql() {
  static const std::string s = std::string("SELECT ").append(k_columns).append(" FROM threads WHERE id = ?1");
  return s;
}
const std::string& by_title_sql() {
  static const std::string s = std::string("SELECT ").append(k_columns).append(" FROM threads WHERE ")
                                   .append(k_desktop_filter).append(" AND (name = ?1 OR title = ?1) ").append(k_newest_order);
  return s;
}
const std::string& newest_sql() {
  // "?1 = ?1" holds for any bound text. It filters nothing, but gives this query the same single
  // parameter as the other two, so query_thread_row serves all three.
  static const std::string s = std::string("SELECT ").append(k_columns).append(" FROM threads WHERE ")
                                   .append(k_desktop_filter).append(" AND ?1 = ?1 ").append(k_newest_order);
  return s;
}

struct Message {
  bool user = false;
  std::string text;
  std::vector<std::string> images;
  Json at;  // user messages: the line's timestamp
};

// All that is needed to resume parsing: the position, the mark that proves the file is still the
// same, and the results so far. bytes is an estimate kept in step with messages, for trim_cache.
struct ThreadState {
  LineScan scan;
  ReadMark mark;  // the file where the scan stopped
  bool working = false;
  std::deque<Message> messages;
  size_t bytes = 0;
};

struct Cache {
  std::mutex lock;
  // Keyed by rollout path and thread id; the number beside each state is the clock value of its
  // last use.
  std::map<std::pair<std::string, std::string>, std::pair<ThreadState, uint64_t>> states;
  uint64_t clock = 0;
  uint64_t bytes_read = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Ids become parts of a path, so separators, "." and ".." are refused. The length 3 is given
// because the set itself holds a NUL, which would otherwise end it early.
bool plain_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

size_t message_bytes(const Message& m) {
  // The fixed 64 makes empty messages count too: a 10-byte text with one 20-byte path is 94.
  size_t n = m.text.size() + 64;
  for (const auto& i : m.images) n += i.size();
  return n;
}

void push(ThreadState& st, Message m) {
  // Measured before the move below empties m.
  st.bytes += message_bytes(m);
  st.messages.push_back(std::move(m));
  if (st.messages.size() > k_kept_messages) {
    // std::min keeps the unsigned count from wrapping below zero.
    st.bytes -= std::min(st.bytes, message_bytes(st.messages.front()));
    st.messages.pop_front();
  }
}

// A generated picture can be recorded before the reply's text and then stands as an assistant
// message without text. This finds such a message so that the next text or picture joins it; a
// user message in between ends the pairing.
bool last_is_empty_assistant(const ThreadState& st) {
  return !st.messages.empty() && !st.messages.back().user && st.messages.back().text.empty();
}

// Same size and the same bytes, read in pieces.
bool same_content(const std::string& a, const std::string& b) {
  auto fa = platform::OpenFile::open(a), fb = platform::OpenFile::open(b);
  if (!fa || !fb || !fa->is_regular() || !fb->is_regular() || fa->size() != fb->size()) return false;
  std::string pa(k_compare_piece, '\0'), pb(k_compare_piece, '\0');
  for (uint64_t at = 0; at < fa->size();) {
    auto na = fa->read_at(at, std::span<char>(pa.data(), pa.size()));
    auto nb = fb->read_at(at, std::span<char>(pb.data(), pb.size()));
    // A read of zero bytes before the end must stop the loop, since at would no longer advance.
    if (!na || !nb || *na != *nb || *na == 0) return false;
    if (std::string_view(pa.data(), *na) != std::string_view(pb.data(), *nb)) return false;
    at += *na;
  }
  return true;
}

// Paths are compared first, which saves reading the files; the content check also catches a copy
// saved under another path. Pictures added here count as known for the rest of more, so its own
// duplicates drop out too.
void merge_pictures(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& p : more) {
    const bool known = std::any_of(into.begin(), into.end(), [&](const std::string& have) {
      return ascii_equal_ignoring_case(have, p) || same_content(have, p);
    });
    if (!known) into.push_back(p);
  }
}

// The desktop app's "# Files mentioned by the user" block: its pictures and
// the request it wraps.
std::string unwrap_attachment_block(const std::string& text, std::vector<std::string>& pictures) {
  const auto lines = text_lines(text);
  // Written as i + 1 < size because each heading needs a line after it, and size - 1 would wrap
  // for an empty list.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("## ") || trim_white_view(lines[i + 1]) != "Image attachment: true") continue;
    const auto rest = lines[i].substr(3);
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) continue;
    // "## photo.png: /tmp/photo.png" gives "/tmp/photo.png".
    pictures.push_back(trim_white(rest.substr(colon + 2)));
  }
  // Without either heading the request stays empty, and the message then consists of its pictures
  // alone.
  std::string_view request;
  for (std::string_view heading : {"## My request for Codex:", "## My request:"})
    if (const size_t at = text.find(heading); at != std::string::npos) {
      request = std::string_view(text).substr(at + heading.size());
      break;
    }
  // "Fix this\n<image ..." is cut to "Fix this".
  if (const size_t cut = request.find("\n<image"); cut != std::string_view::npos) request = request.substr(0, cut);
  return trim_white(request);
}

void add_user(ThreadState& st, std::string text, const Json& line) {
  if (text.starts_with('<') || text.starts_with("# AGENTS.md")) return;
  std::vector<std::string> pictures;
  // Unwrapped first, so the loop below also finds phone notes inside the wrapped request.
  if (text.starts_with("# Files mentioned by the user")) text = unwrap_attachment_block(text, pictures);
  constexpr std::string_view note = "Sent from the phone, saved on this PC: ";
  std::string kept;
  bool first = true;
  for (auto l : text_lines(text)) {
    const auto trimmed = trim_white_view(l);
    if (trimmed.starts_with(note)) {
      const std::string path = trim_white(trimmed.substr(note.size()));
      // A note whose file is gone stays in the text as an ordinary line.
      if (!path.empty() && platform::is_file(path)) {
        pictures.push_back(path);
        continue;
      }
    }
    if (!first) kept += '\n';
    kept.append(l);
    first = false;
  }
  std::string clean = trim_white(kept);
  if (clean.empty() && pictures.empty()) return;
  const Json* at = field(line, "timestamp");
  push(st, Message{true, std::move(clean), std::move(pictures), at ? *at : Json()});
}

void add_assistant(ThreadState& st, const std::string& text) {
  auto [clean, pictures] = split_picture_links(text);
  if (clean.empty() && pictures.empty()) return;
  // The text completes the waiting picture message instead of opening a second one. If this reply
  // holds only pictures, the message stays open for the next.
  if (last_is_empty_assistant(st)) {
    Message& last = st.messages.back();
    st.bytes += clean.size();
    last.text = std::move(clean);
    merge_pictures(last.images, pictures);
    return;
  }
  push(st, Message{false, std::move(clean), std::move(pictures), Json()});
}

// "event_msg" lines set the working flag and add generated pictures; "response_item" lines add the
// texts. Lines that are not JSON objects or have no payload change nothing.
void parse_line(ThreadState& st, std::string_view line, const std::string& thread, const fs::path& home) {
  const Json value = parse_other_json(line);
  if (!value.is_object()) return;
  const std::string_view type = text_field(value, "type");
  const Json* payload = field(value, "payload");
  if (payload == nullptr) return;
  if (type == "event_msg") {
    const std::string_view kind = text_field(*payload, "type");
    // The last start or end event read decides: a file whose latest such event is task_started
    // counts as working. An aborted turn counts as ended.
    if (kind == "task_started" || kind == "turn_started") st.working = true;
    else if (kind == "task_complete" || kind == "turn_complete" || kind == "turn_aborted") st.working = false;
    else if (kind == "item_completed") {
      const Json* item = field(*payload, "item");
      if (item == nullptr || text_field(*item, "kind") != "image_gen.generation" || text_field(*item, "status") != "completed")
        return;
      const std::string* item_id = string_field(*item, "id");
      if (item_id == nullptr || !plain_name(*item_id) || !plain_name(thread)) return;
      // Thread "t1" and item "ig_5" give generated_images/t1/ig_5.png under the Codex home.
      const fs::path file = home / "generated_images" / thread / (*item_id + ".png");
      auto info = platform::file_info(file, false);
      if (!info || info->kind != platform::FileKind::file) return;
      std::string path = utf8_lossy(file.native());
      // Pictures generated one after another gather in a single message.
      if (last_is_empty_assistant(st)) {
        st.bytes += path.size();
        st.messages.back().images.push_back(std::move(path));
      } else {
        push(st, Message{false, "", {std::move(path)}, Json()});
      }
    }
  } else if (type == "response_item") {
    if (text_field(*payload, "type") != "message") return;
    const std::string* role = string_field(*payload, "role");
    if (role == nullptr) return;
    std::string joined;
    bool first = true;
    // Text parts are joined by line breaks, "a" and "b" giving "a\nb"; content that is not an
    // array leaves the text empty, and the message is dropped.
    if (const Json* content = field(*payload, "content"); content != nullptr && content->is_array())
      for (const auto& part : *content)
        if (const std::string* t = string_field(part, "text")) {
          if (!first) joined += '\n';
          joined += *t;
          first = false;
        }
    std::string text = trim_white(joined);
    // Assistant texts on the analysis channel are left out, and other roles add nothing.
    if (*role == "user") add_user(st, std::move(text), value);
    else if (*role == "assistant" && text_field(*payload, "channel") != "analysis") add_assistant(st, text);
  }
}

// Parses the whole lines appended since st.scan.offset.
void read_appended(ThreadState& st, const platform::OpenFile& file, const std::string& thread, const fs::path& home,
                   uint64_t& bytes_read) {
  LineBuffer buffer(k_read_size);
  auto read = read_lines(file, st.scan, file.size(), k_longest_line, buffer, [&](std::string_view line, uint64_t) {
    // A valid line is parsed in place; only one with broken UTF-8 is copied and repaired.
    if (utf8_valid(line)) parse_line(st, line, thread, home);
    else parse_line(st, utf8_lossy(line), thread, home);
  });
  if (read) bytes_read += read->bytes;
}

Json message_json(const Message& m) {
  if (m.user) return Json{{"role", "user"}, {"text", m.text}, {"images", m.images}, {"at", m.at}};
  return Json{{"role", "assistant"}, {"text", m.text}, {"images", m.images}};
}

// Evicts the least recently used states until the estimate fits. The state just stored has the
// highest clock and goes last, but it goes too if it alone exceeds the limit; the next call then
// parses that file from its start.
void trim_cache(Cache& c) {
  size_t total = 0;
  for (const auto& [key, entry] : c.states) total += entry.first.bytes;
  while (total > k_cache_bytes && !c.states.empty()) {
    auto oldest = std::min_element(c.states.begin(), c.states.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    total -= std::min(total, oldest->second.first.bytes);
    c.states.erase(oldest);
  }
}

bool is_picture_file(const std::string& path) {
  static constexpr std::string_view kinds[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  const auto dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a folder: "/a.b/c" has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const std::string kind = ascii_lower(std::string_view(path).substr(dot + 1));
  if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds)) return false;
  auto info = platform::file_info(path, false);
  return info && info->kind == platform::FileKind::file;
}

// Reduces each message's images to picture files that exist now, leaving everything else as it
// was. A value that is not an object becomes an empty one.
Json only_picture_files(Json history) {
  if (!history.is_object()) return Json::object();
  auto messages = history.find("messages");
  if (messages == history.end() || !messages->is_array()) return history;
  for (auto& m : *messages) {
    if (!m.is_object()) continue;
    auto images = m.find("images");
    if (images == m.end() || !images->is_array()) continue;
    Json kept = Json::array();
    for (const auto& p : *images)
      if (p.is_string() && is_picture_file(p.get<std::string>())) kept.push_back(p);
    *images = std::move(kept);
  }
  return history;
}

}  // namespace

// Tries the id, then the title, then the newest thread, so an unknown id can return another
// thread. Callers that need exactly this id must compare the returned "id", as
// codex_picture_sources does.
Json read_codex_thread(const std::string& id, const std::string& title) {
  Json empty{{"messages", Json::array()}};
  auto db = codex_state_db();
  if (!db) return empty;
  std::optional<ThreadRow> row;
  if (!id.empty()) row = query_thread_row(*db, by_id_sql(), id);
  const std::string wanted = trim_white(title);
  if (!row && !wanted.empty()) row = query_thread_row(*db, by_title_sql(), wanted);
  if (!row) row = query_thread_row(*db, newest_sql(), "");
  if (!row) return empty;
  db.reset();

  // If the rollout can't be opened, the answer has no "working" key.
  Json out{{"messages", Json::array()}, {"id", row->id}, {"title", row->title}};
  auto file = platform::OpenFile::open(row->rollout_path, false);
  if (!file || !file->is_regular()) return out;

  const fs::path home = codex_home();
  auto& c = cache();
  // Held through the read: a second call for the same thread would find its state taken out and
  // parse the file from the start.
  std::lock_guard guard(c.lock);
  ThreadState st;
  const auto key = std::make_pair(row->rollout_path, row->id);
  if (auto it = c.states.find(key); it != c.states.end()) {
    st = std::move(it->second.first);
    c.states.erase(it);
  }
  // A file that shrank, or holds other bytes where the last read stopped,
  // was rewritten or replaced: read anew.
  if (!mark_still_holds(*file, st.mark, st.scan.offset)) st = ThreadState{};
  read_appended(st, *file, row->id, home, c.bytes_read);
  // Taken after the read, because the mark must describe the bytes at the new offset.
  st.mark = read_mark(*file, st.scan.offset);
  for (const auto& m : st.messages) out["messages"].push_back(message_json(m));
  out["working"] = st.working;
  // st is moved away here, so the answer had to be filled above. The key was erased earlier, so
  // emplace does insert.
  c.states.emplace(key, std::make_pair(std::move(st), ++c.clock));
  trim_cache(c);
  return out;
}

// Items that are not strings are skipped: [1, "a"] gives ["a"]. Nothing is returned only for a
// missing value or one that is not an array; an empty array gives an empty list.
std::optional<std::vector<std::string>> json_string_list(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Json codex_picture_sources(const std::string& id) {
  Json desktop = read_codex_thread(id, "");
  // Drops a thread that the title or newest fallback supplied for an unknown id.
  if (const std::string* found = string_field(desktop, "id"); found == nullptr || *found != id) desktop = Json::object();
  Json cli = Json::object();
  if (auto history = read_codex_history(id)) cli = std::move(*history);
  // The order is fixed, desktop first; a source with nothing to offer leaves an empty object in
  // its place.
  return Json::array({only_picture_files(std::move(desktop)), only_picture_files(std::move(cli))});
}

// Waits while a thread is being read, since both use the cache's mutex.
uint64_t codex_thread_cache_bytes() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  uint64_t total = 0;
  for (const auto& [key, entry] : c.states) total += entry.first.bytes;
  return total;
}

#ifdef TOVAN_TEST_HOOKS
uint64_t thread_bytes_read_for_tests() {
  std::lock_guard guard(cache().lock);
  return cache().bytes_read;
}
// The clock keeps counting, which is harmless because only the order of its values matters.
void reset_thread_cache_for_tests() {
  std::lock_guard guard(cache().lock);
  cache().states.clear();
  cache().bytes_read = 0;
}
#endif

}  // namespace tovan::codex
