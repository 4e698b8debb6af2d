/*
 * Turns a Codex rollout, a file of JSON lines, into a chat history, keeping the parse state so
 * that a later call can go on from where it stopped. read_codex_history finds the file, takes its
 * ParseState out of the cache, lets read_appended hand the new lines to parse_line and puts the
 * state back, all under the cache's one lock. Stamps, the run table and the stored run state then
 * decide whether the session is still busy. split_picture_links pulls local pictures out of an
 * assistant's words, and tag_codex_pictures is a separate step on the finished JSON.
 */
#include "bridges/codex/codex_history.h"

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "bridges/codex/codex_locations.h"
#include "bridges/codex/codex_stores.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/line_reader.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t k_kept_messages = 200;
constexpr size_t k_read_size = 4 * 1024 * 1024;
// A line longer than this is passed over without being held whole.
constexpr size_t k_longest_history_line = 16 * 1024 * 1024;
// What the cache of parse states may hold, roughly, in message bytes.
constexpr size_t k_cache_bytes = 64 * 1024 * 1024;

// An assistant message with empty text holds pictures only; while it is the newest, parse_line may
// still add pictures or words to it.
struct Message {
  std::string role;
  std::string text;
  std::string model;
  std::vector<std::string> images;
  bool has_images = false;  // an "images" key is shown
};

// What the rollout's lines up to `offset` gave.
struct ParseState {
  LineScan scan;
  ReadMark mark;  // the file where the scan stopped
  std::deque<Message> messages;
  // The model of the latest turn_context that named one; a message takes the value held when it is
  // created.
  std::string model;
  std::string cwd;
  bool working = false;
  size_t bytes = 0;  // message text held, for the cache's bound
};

struct CacheEntry {
  ParseState state;
  // The cache's clock when the entry was stored; the smallest value is dropped first.
  uint64_t used = 0;
};

struct Cache {
  std::mutex lock;
  // The session id is part of the key because parse_line's result depends on it, both for the cwd
  // and for the folder of generated pictures.
  std::map<std::pair<fs::path, std::string>, CacheEntry> states;
  uint64_t clock = 0;
  uint64_t bytes_read = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

bool text_is(const json& object, std::string_view key, std::string_view value) {
  const std::string* t = string_field(object, key);
  return t && *t == value;
}

// An item id names a picture only as a plain file name.
bool plain_name(std::string_view id) {
  // The length 3 is given because the last character is a NUL, at which a plain C string would
  // end.
  return id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A rough size, with a flat 64 for everything not measured: 100 bytes of text, a model name of 5
// and one path of 20 give 189.
size_t message_bytes(const Message& m) {
  size_t n = m.text.size() + m.model.size() + 64;
  for (const auto& i : m.images) n += i.size();
  return n;
}

void add_images(Message& to, const std::vector<std::string>& images) {
  for (const auto& i : images)
    if (std::find(to.images.begin(), to.images.end(), i) == to.images.end()) to.images.push_back(i);
  if (!images.empty()) to.has_images = true;
}

// The 201st message pushes out the oldest. A message may have grown since it was counted, and not
// by exactly what st.bytes was given, so the min keeps the unsigned sum from wrapping below zero.
void push_message(ParseState& st, Message m) {
  st.bytes += message_bytes(m);
  st.messages.push_back(std::move(m));
  if (st.messages.size() > k_kept_messages) {
    st.bytes -= std::min(st.bytes, message_bytes(st.messages.front()));
    st.messages.pop_front();
  }
}

// Applies one rollout line to the state. A line that isn't an object, or is of a kind not handled
// here, changes nothing, so new event kinds do no harm.
void parse_line(ParseState& st, std::string_view line, const std::string& session, const fs::path& home) {
  const json value = parse_other_json(line);
  if (!value.is_object()) return;
  const std::string* type = string_field(value, "type");
  if (!type) return;
  const json& payload = field_or_null(value, "payload");
  if (*type == "event_msg") {
    const std::string* kind = string_field(payload, "type");
    if (!kind) return;
    if (*kind == "item_completed") {
      const json& item = field_or_null(payload, "item");
      if (!text_is(item, "kind", "image_gen.generation") || !text_is(item, "status", "completed")) return;
      const std::string* id = string_field(item, "id");
      // The id becomes part of a path, so one with a separator could lead out of the session's
      // picture folder.
      if (id && !plain_name(*id)) return;
      const fs::path file = home / "generated_images" / session / ((id ? *id : std::string()) + ".png");
      auto info = platform::file_info(file, false);
      if (!info || info->kind != platform::FileKind::file) return;
      const std::string path = utf8_lossy(file.native());
      // Pictures made one after another gather in one wordless assistant message, which the next
      // assistant words then join: two pictures and a sentence end up as one message.
      if (!st.messages.empty() && st.messages.back().role == "assistant" && st.messages.back().text.empty()) {
        st.bytes += path.size();
        add_images(st.messages.back(), {path});
      } else {
        push_message(st, Message{"assistant", "", st.model, {path}, true});
      }
    } else if (*kind == "task_started" || *kind == "turn_started") {
      st.working = true;
    } else if (*kind == "task_complete" || *kind == "turn_complete" || *kind == "turn_aborted") {
      st.working = false;
    }
  } else if (*type == "session_meta") {
    // Only the entry with this session's own id sets the folder; if that entry has no cwd, an
    // earlier value is cleared.
    if (text_is(payload, "id", session)) {
      const std::string* cwd = string_field(payload, "cwd");
      st.cwd = cwd ? *cwd : std::string();
    }
  } else if (*type == "turn_context") {
    if (const std::string* model = string_field(payload, "model")) st.model = *model;
  } else if (*type == "response_item") {
    if (!text_is(payload, "type", "message") || text_is(payload, "channel", "analysis")) return;
    const std::string* role = string_field(payload, "role");
    if (!role || (*role != "user" && *role != "assistant")) return;
    const json& content = field_or_null(payload, "content");
    if (!content.is_array()) return;
    std::string joined;
    const auto texts = message_part_texts(content);
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    // Blank messages stop here, which keeps the rule that an empty text in st.messages stands for
    // pictures only.
    if (trim_white_view(joined).empty()) return;
    Message m{*role, std::move(joined), st.model, {}, false};
    if (m.role == "assistant") {
      auto [clean, pictures] = split_picture_links(m.text);
      // Without pictures the original text stays, since split_picture_links also trims and closes
      // up blank lines.
      if (!pictures.empty()) {
        m.text = std::move(clean);
        m.images = std::move(pictures);
        m.has_images = true;
      }
      if (!st.messages.empty() && st.messages.back().role == "assistant" && st.messages.back().text.empty()) {
        // Pictures made just before the words that go with them.
        Message& last = st.messages.back();
        // The words move into the waiting message, which keeps its place in the list and the model
        // it was created with.
        st.bytes += m.text.size();
        last.text = std::move(m.text);
        add_images(last, m.images);
        return;
      }
    }
    push_message(st, std::move(m));
  }
}

// Parses the whole lines appended to the file since st.scan.offset. A read
// error ends the history where it happened.
void read_appended(ParseState& st, const platform::OpenFile& file, const std::string& session, const fs::path& home,
                   uint64_t& bytes_read) {
  LineBuffer buffer(k_read_size);
  auto read = read_lines(file, st.scan, file.size(), k_longest_history_line, buffer,
                         [&](std::string_view line, uint64_t) {
                           // A valid line is parsed in place; only one with broken bytes pays for
                           // a repaired copy.
                           if (utf8_valid(line))
                             parse_line(st, line, session, home);
                           else
                             parse_line(st, utf8_lossy(line), session, home);
                         });
  if (read) bytes_read += read->bytes;
}

json message_json(const Message& m) {
  json out{{"role", m.role}, {"text", m.text}, {"model", m.model}};
  if (m.has_images) out["images"] = m.images;
  return out;
}

// Drops the longest unused states until the rest fit: 30, 25 and 20 MiB make 75, so the oldest
// goes, and if that is the 30 the loop ends at 45. It runs before the state just read is stored,
// so that one is neither counted nor dropped.
void trim_cache(Cache& c) {
  size_t total = 0;
  for (const auto& [key, entry] : c.states) total += entry.state.bytes;
  while (total > k_cache_bytes && !c.states.empty()) {
    auto oldest = std::min_element(c.states.begin(), c.states.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    total -= std::min(total, oldest->second.state.bytes);
    c.states.erase(oldest);
  }
}

}  // namespace

std::expected<json, std::string> read_codex_history(const std::string& session_id) {
  const fs::path home = codex_home();
  auto rollout = find_rollout(home, session_id);
  if (!rollout) return std::unexpected(rollout.error());
  // Taken before the file is opened and compared with a second stamp after the read, so writing
  // that happens in between shows.
  const auto first_stamp = rollout_stamp(*rollout);
  auto file = platform::OpenFile::open(*rollout, false);
  if (!file) return std::unexpected(file.error().system_text());
  if (!file->is_regular()) return std::unexpected(std::string(k_session_not_here));

  json messages = json::array();
  ParseState st;
  {
    auto& c = cache();
    // Held while the file is read, so two calls can't parse the same appended lines twice; calls
    // for other sessions wait as well.
    std::lock_guard guard(c.lock);
    const auto key = std::make_pair(*rollout, session_id);
    if (auto it = c.states.find(key); it != c.states.end()) {
      // The state leaves the cache for the time of the read. Should something throw, no
      // half-updated state stays behind, and the next call starts anew.
      st = std::move(it->second.state);
      c.states.erase(it);
    }
    // A file that shrank, or holds other bytes where the last read stopped,
    // was rewritten or replaced: read anew.
    if (!mark_still_holds(*file, st.mark, st.scan.offset)) st = ParseState{};
    read_appended(st, *file, session_id, home, c.bytes_read);
    // Must follow the read, because the next call checks this mark against the new offset.
    st.mark = read_mark(*file, st.scan.offset);
    for (const auto& m : st.messages) messages.push_back(message_json(m));
    trim_cache(c);
    // Stores a copy, as st is still needed for the answer. emplace never replaces an entry, so
    // this relies on the erase above.
    c.states.emplace(key, CacheEntry{st, ++c.clock});
  }

  std::string error;
  // True when the stored run state carries the rollout's present stamp. With another stamp, its
  // error belongs to an earlier state of the file and is left out.
  bool recorded = false;
  if (auto entry = codex_run_state_of(session_id); entry && first_stamp)
    if (const std::string* stamp = string_field(*entry, "stamp"); stamp && *stamp == *first_stamp) {
      recorded = true;
      if (const std::string* e = string_field(*entry, "error")) error = *e;
    }

  bool running = codex_run_active(session_id);
  // A run in the table counts as running at once. Otherwise a rollout that changed, appeared or
  // vanished during the read means someone is writing it. A quiet file is running only if its last
  // turn event was a start and no matching run state says the run is over, as after a killed run
  // that never wrote its end.
  if (!running) {
    const auto second_stamp = rollout_stamp(*rollout);
    if (first_stamp.has_value() != second_stamp.has_value() || (first_stamp && *first_stamp != *second_stamp))
      running = true;
    else
      running = st.working && !recorded;
  }
  return json{{"messages", std::move(messages)}, {"model", st.model}, {"cwd", st.cwd}, {"running", running},
              {"error", error}};
}

std::vector<std::string> message_part_texts(const json& parts) {
  std::vector<std::string> texts;
  if (!parts.is_array()) return texts;
  for (const auto& part : parts) {
    const std::string* type = string_field(part, "type");
    const std::string* text = string_field(part, "text");
    if (type && text && (*type == "input_text" || *type == "output_text")) texts.push_back(*text);
  }
  return texts;
}

// Walks from "[" to "[", copying plain text to kept and judging each link. If the file exists,
// "Here ![cat](/tmp/cat.png) ok" gives the path /tmp/cat.png and the text "Here  ok", with both
// spaces left.
std::pair<std::string, std::vector<std::string>> split_picture_links(std::string_view text) {
  static constexpr std::string_view k_picture_kinds[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  std::string kept;
  std::vector<std::string> pictures;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    // The "!" of a picture link belongs to what is cut out. Requiring open > pos avoids reading
    // before the text and taking back a character already dealt with.
    const size_t start = open > pos && text[open - 1] == '!' ? open - 1 : open;
    const size_t close = text.find(']', open);
    // Not a link, so only the text up to and including this "[" is copied. The search goes on
    // right behind it, which lets "[note] ![a](/tmp/a.png)" still find its picture.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') {
      kept.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    const size_t after = close + 2;
    std::string_view target;
    size_t end = std::string_view::npos;
    // In the "<...>" form only ">)" ends the target, so a path may hold a ")", as in "</tmp/a
    // (1).png>".
    if (after < text.size() && text[after] == '<') {
      const size_t stop = text.find(">)", after);
      if (stop != std::string_view::npos) {
        target = text.substr(after + 1, stop - after - 1);
        end = stop + 2;
      }
    } else {
      const size_t stop = text.find(')', after);
      if (stop != std::string_view::npos) {
        target = text.substr(after, stop - after);
        end = stop + 1;
      }
    }
    if (end == std::string_view::npos) {
      kept.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    std::string path(trim_white_view(target));
    // "file:///tmp/a.png" names /tmp/a.png here: the third slash is the root.
    if (path.starts_with("file:///")) path.erase(0, 7);
    path = replace_all(path, "%20", " ");
    const std::string name(last_path_component(path));
    const auto dot = name.rfind('.');
    // Taken after the last dot and lower-cased, so "A.PNG" counts as png; a name without a dot
    // matches no kind.
    const std::string kind = dot == std::string::npos ? std::string() : ascii_lower(name.substr(dot + 1));
    const bool picture = std::find(std::begin(k_picture_kinds), std::end(k_picture_kinds), kind) != std::end(k_picture_kinds);
    kept.append(text.substr(pos, start - pos));
    // Any other link, also one to a picture that isn't there, stays in the text word for word.
    if (picture && platform::is_file(path))
      pictures.push_back(path);
    else
      kept.append(text.substr(start, end - start));
    pos = end;
  }
  if (pos < text.size()) kept.append(text.substr(pos));

  std::vector<std::string> lines;
  for (auto line : text_lines(kept)) {
    std::string_view trimmed = trim_end_white(line);
    // A line such as "![a](/tmp/a.png)." leaves only its dot behind; such leftovers go, but only
    // if a picture was taken out.
    if (!pictures.empty() && (trim_white_view(trimmed) == "." || trim_white_view(trimmed) == "\u00b7")) continue;
    lines.emplace_back(trimmed);
  }
  // Removed links can leave gaps, so runs of blank lines shrink to one. The replacement is
  // repeated because one pass over a long run may leave three line ends in a row.
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  while (joined.find("\n\n\n") != std::string::npos) joined = replace_all(joined, "\n\n\n", "\n\n");
  return {trim_white(joined), std::move(pictures)};
}

// Changes the history in place; with id "abc", "/tmp/a.png" becomes "codex:abc|/tmp/a.png". Call
// it once per history, as a second call would put another prefix before the first.
void tag_codex_pictures(json& history, std::string_view id) {
  if (!history.is_object()) return;
  auto messages = history.find("messages");
  if (messages == history.end() || !messages->is_array()) return;
  for (auto& m : *messages) {
    if (!m.is_object()) continue;
    auto images = m.find("images");
    if (images == m.end()) {
      m["images"] = nullptr;
      continue;
    }
    if (!images->is_array()) continue;
    for (auto& item : *images) {
      // An item that isn't text gives an empty path after the "|".
      const std::string path = item.is_string() ? item.get<std::string>() : std::string();
      item = "codex:" + std::string(id) + "|" + path;
    }
  }
}

// Waits for the cache's lock, so it can block while a history is being read.
uint64_t codex_history_cache_bytes() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  uint64_t total = 0;
  for (const auto& [key, entry] : c.states) total += entry.state.bytes;
  return total;
}

#ifdef TOVAN_TEST_HOOKS
uint64_t rollout_bytes_read_for_tests() {
  std::lock_guard guard(cache().lock);
  return cache().bytes_read;
}
void reset_rollout_cache_for_tests() {
  std::lock_guard guard(cache().lock);
  cache().states.clear();
  cache().bytes_read = 0;
}
#endif

}  // namespace tovan::codex
