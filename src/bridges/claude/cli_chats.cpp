#include "bridges/claude/cli_chats.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/at_once.h"
#include "core/clock.h"
#include "core/crash.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/line_reader.h"
#include "core/list_cache.h"
#include "core/log.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "histories/chat_folders.h"
#include "histories/file_tail.h"
#include "histories/transcript_reader.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t k_title_lines = 60;
constexpr size_t k_title_chars = 60;
constexpr uint64_t k_folder_tail_bytes = 4'194'304;
constexpr size_t k_index_read_size = 1024 * 1024;
// A larger range of a transcript is tested for UTF-8 in up to this many
// ranges at once.
constexpr uint64_t k_utf8_at_once_bytes = 8 * 1024 * 1024;
constexpr size_t k_utf8_most_ranges = 4;

// What a file was when it was last looked at: a request re-reads only files
// whose key moved. The inode tells a replaced file from an appended one.
struct FileKey {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t file_id = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const platform::FileInfo& info) { return {info.size, info.modified_ns, info.file_id}; }

// The title of one transcript line, when it is a user line that says something.
std::optional<std::string> line_title(std::string_view line) {
  auto value = parse_other_json(line);
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") return std::nullopt;
  if (auto meta = value.find("isMeta"); meta != value.end() && meta->is_boolean() && meta->get<bool>())
    return std::nullopt;
  std::string said;
  if (auto message = value.find("message"); message != value.end() && message->is_object()) {
    if (auto content = message->find("content"); content != message->end()) {
      if (content->is_string()) {
        said = content->get<std::string>();
      } else if (content->is_array()) {
        std::vector<std::string> parts;
        for (const auto& part : *content)
          if (part.is_object())
            if (auto t = part.find("text"); t != part.end() && t->is_string()) parts.push_back(t->get<std::string>());
        for (size_t i = 0; i < parts.size(); ++i) said += (i ? " " : "") + parts[i];
      }
    }
  }
  said = trim_white(said);
  if (said.empty() || said.starts_with("<") || said.starts_with("Caveat:")) return std::nullopt;
  std::string_view first = said;
  first = first.substr(0, first.find('\n'));
  return trim_white(first_chars(first, k_title_chars));
}

// One transcript as the list knows it. The UTF-8 test covers the bytes up to
// utf8_checked (just after a line break, which never sits inside a sequence)
// once; later requests test only what was appended since.
struct TranscriptEntry {
  FileKey key;
  std::string id;
  std::string folder;
  fs::path path;
  bool readable = false;
  uint64_t utf8_checked = 0;
  bool utf8_head_ok = true;
  bool utf8_ok = false;
  std::optional<std::string> title;
  // A title from a finished line, or 60 finished lines without one: appends
  // cannot change it any more.
  bool title_settled = false;
  uint64_t seen_in_scan = 0;
  // The list entry as the reply writes it, around what changes with time:
  // {"folder":…,"id":…,"lastActivity":  and  ,"title":…}
  std::string head_text;
  std::string title_text;
  CachedFileKey disk_key;  // as the index cache on disk keeps it
};

std::string json_text(const std::string& text) { return compact_json(json(text)); }

struct DesktopEntry {
  FileKey key;
  std::optional<std::string> cli_id;
  uint64_t seen_in_scan = 0;
};

struct CliIndex {
  // Held for a whole scan: a request that comes while another scans waits and
  // then finds the index current.
  std::mutex lock;
  std::unordered_map<std::string, TranscriptEntry> transcripts;  // by path
  std::unordered_map<std::string, DesktopEntry> desktop;         // by path
  std::set<std::string> desktop_ids;
  // Notices for every folder the last scan walked: while none arrives and
  // the folders to look in stay the same, nothing is walked again.
  platform::FolderWatch watch;
  std::vector<fs::path> roots;
  uint64_t scan = 0;
  std::vector<const TranscriptEntry*> order;  // every transcript, in the last scan's order
  std::vector<const TranscriptEntry*> listed;  // what the list shows, in its order
  bool scanned = false;
  // The last list reply, valid while the sessions stay and no status turns.
  std::shared_ptr<const std::string> body;
  int64_t body_from = 0;
  int64_t body_until = 0;
  // What the transcripts read since the last request mean for the cache on disk.
  ListCacheChange cache_change;
  fs::path cache_folder;  // the projects folder the cache's rows belong to
};

CliIndex& cli_index() {
  static CliIndex index;
  return index;
}

#ifdef TOVAN_TEST_HOOKS
std::atomic<uint64_t> g_index_bytes_read{0};
std::atomic<uint64_t> g_utf8_at_once_bytes{0};
std::atomic<size_t> g_utf8_ranges{0};
#endif

// Reads the file's bytes from offset up to end, one piece at a time, into
// the scan's one buffer.
template <class Visit>
bool read_pieces(const platform::OpenFile& file, uint64_t offset, uint64_t end, LineBuffer& buffer, Visit visit) {
  while (offset < end) {
    auto room = buffer.take(end - offset);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - offset, room.size()));
    auto n = file.read_at(offset, room.first(want));
    if (!n || *n == 0) return false;
#ifdef TOVAN_TEST_HOOKS
    g_index_bytes_read += *n;
#endif
    offset += *n;
    if (!visit(std::string_view(room.data(), *n), offset == end)) break;
  }
  return true;
}

// Where a UTF-8 test of a file's bytes stands.
struct Utf8Check {
  uint64_t checked = 0;  // bytes tested: up to just after a line break
  bool head_ok = true;   // those bytes are UTF-8
  bool tail_ok = true;   // and so are those after them, when the test reached the end
};

// Tests the bytes from check.checked up to end, stopping at the first piece
// that is not UTF-8; false when a read failed. A line break never sits inside
// a character, so the bytes between two of them are tested where they lie;
// only a line cut by the end of a piece is carried to the next.
bool check_utf8(Utf8Check& check, const platform::OpenFile& file, uint64_t end, LineBuffer& buffer) {
  std::string carry;
  check.tail_ok = true;
  return read_pieces(file, check.checked, end, buffer, [&](std::string_view piece, bool last) {
    const size_t last_nl = piece.rfind('\n');
    if (last_nl == std::string_view::npos) {
      carry.append(piece);
    } else {
      std::string_view whole = piece.substr(0, last_nl + 1);
      if (!carry.empty()) {
        const size_t first_nl = whole.find('\n');
        carry.append(whole.substr(0, first_nl + 1));
        if (check.head_ok && !utf8_valid(carry)) check.head_ok = false;
        check.checked += carry.size();
        whole.remove_prefix(first_nl + 1);
        carry.clear();
      }
      if (check.head_ok && !utf8_valid(whole)) check.head_ok = false;
      check.checked += whole.size();
      carry.assign(piece.substr(last_nl + 1));
    }
    if (last) check.tail_ok = utf8_valid(carry);
    return check.head_ok;
  });
}

// A large range tested in a few ranges at once, cut at line breaks; nothing
// when a read failed or a range is not UTF-8 (the test straight through then
// tells where it stops, as it always did).
std::optional<Utf8Check> check_utf8_at_once(const platform::OpenFile& file, uint64_t from, uint64_t end) {
  size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, k_utf8_most_ranges);
#ifdef TOVAN_TEST_HOOKS
  if (g_utf8_ranges) count = g_utf8_ranges;
#endif
  if (count < 2) return std::nullopt;
  uint64_t searched = 0;
  const auto cuts = line_cuts(file, from, end, count, searched);
#ifdef TOVAN_TEST_HOOKS
  g_index_bytes_read += searched;
#endif
  if (cuts.size() < 3) return std::nullopt;
  const size_t ranges = cuts.size() - 1;
  std::vector<Utf8Check> checks(ranges);
  std::vector<char> read(ranges, 0);
  run_at_once("utf-8 check", ranges, [&](size_t k) {
    LineBuffer buffer(k_index_read_size);
    checks[k].checked = cuts[k];
    read[k] = check_utf8(checks[k], file, cuts[k + 1], buffer);
  });
  // Ranges before the last end with a line break: their tails are empty.
  for (size_t k = 0; k < ranges; ++k)
    if (!read[k] || !checks[k].head_ok || !checks[k].tail_ok) return std::nullopt;
  return checks.back();
}

// Brings the UTF-8 test up to the file's new end: only the bytes after the
// last tested line break are read.
bool update_utf8(TranscriptEntry& e, const platform::OpenFile& file, uint64_t size, LineBuffer& buffer) {
  uint64_t at_once_bytes = k_utf8_at_once_bytes;
#ifdef TOVAN_TEST_HOOKS
  if (g_utf8_at_once_bytes) at_once_bytes = g_utf8_at_once_bytes;
#endif
  if (e.utf8_head_ok && size > e.utf8_checked && size - e.utf8_checked > at_once_bytes)
    if (auto whole = check_utf8_at_once(file, e.utf8_checked, size)) {
      e.utf8_checked = whole->checked;
      e.utf8_ok = true;
      return true;
    }
  Utf8Check check{e.utf8_checked, e.utf8_head_ok};
  const bool read = check_utf8(check, file, size, buffer);
  e.utf8_checked = check.checked;
  e.utf8_head_ok = check.head_ok;
  e.utf8_ok = read && check.head_ok && check.tail_ok;
  return read;
}

// The title from the file's first 60 lines, read from its head only as far
// as needed.
bool update_title(TranscriptEntry& e, const platform::OpenFile& file, uint64_t size, LineBuffer& buffer) {
  e.title.reset();
  e.title_settled = false;
  std::string pending;
  size_t lines = 0;
  bool done = false;
  const bool read = read_pieces(file, 0, size, buffer, [&](std::string_view piece, bool last) {
    pending.append(piece);
    size_t start = 0;
    for (size_t nl; !done && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      if (auto title = line_title(std::string_view(pending).substr(start, end - start))) {
        e.title = std::move(title);
        e.title_settled = done = true;
      } else if (++lines >= k_title_lines) {
        e.title_settled = done = true;
      }
    }
    pending.erase(0, done ? pending.size() : start);
    // The unfinished last line counts as a line too, but may still change.
    if (!done && last && !pending.empty()) e.title = line_title(pending);
    return !done;
  });
  return read;
}

// Looks at a transcript again after its key moved.
void refresh_transcript(TranscriptEntry& e, const platform::FileStat& stat, LineBuffer& buffer) {
  const auto& info = stat.info;
  const FileKey key = key_of(info);
  e.disk_key = cached_file_key(stat);
  const bool appended = e.readable && info.file_id == e.key.file_id && info.size >= e.key.size;
  if (!appended) {
    e.utf8_checked = 0;
    e.utf8_head_ok = true;
    e.title_settled = false;
  }
  e.key = key;
  e.readable = false;
  auto file = platform::OpenFile::open(e.path);
  if (!file) return;
  if (!update_utf8(e, *file, info.size, buffer)) return;
  if (!e.title_settled && !update_title(e, *file, info.size, buffer)) return;
  if (e.title) e.title_text = fmt::format(",\"title\":{}}}", json_text(*e.title));
  e.readable = true;
}

// A transcript's row in the index cache: what its reads found, so that a
// later start neither reads it again nor, after an append, reads more than
// the appended bytes. Nothing for one that could not be read.
std::optional<CachedListItem> cache_row(const TranscriptEntry& e) {
  if (!e.readable) return std::nullopt;
  json value = {{"checked", e.utf8_checked},
                {"head_ok", e.utf8_head_ok},
                {"ok", e.utf8_ok},
                {"settled", e.title_settled},
                {"title", e.title ? json(*e.title) : json(nullptr)}};
  return CachedListItem{e.disk_key, compact_json(value), 0};
}

// Takes a transcript's state from its cached row when the file is unchanged.
bool take_cached(TranscriptEntry& e, const platform::FileStat& stat, const CachedListItem& row) {
  if (row.key != cached_file_key(stat) || !row.value) return false;
  const auto& info = stat.info;
  const json value = parse_other_json(*row.value);
  if (!value.is_object()) return false;
  const json* checked = field(value, "checked");
  if (!checked || !checked->is_number_unsigned() || checked->get<uint64_t>() > info.size) return false;
  const auto flag = [&](const char* key) {
    const json* f = field(value, key);
    return f && f->is_boolean() && f->get<bool>();
  };
  e.key = key_of(info);
  e.disk_key = row.key;
  e.utf8_checked = checked->get<uint64_t>();
  e.utf8_head_ok = flag("head_ok");
  e.utf8_ok = flag("ok");
  e.title_settled = flag("settled");
  e.title.reset();
  if (const json* title = field(value, "title"); title && title->is_string()) e.title = title->get<std::string>();
  e.title_text = e.title ? fmt::format(",\"title\":{}}}", json_text(*e.title)) : std::string();
  e.readable = true;
  return true;
}

void note_read(CliIndex& index, const TranscriptEntry& e) {
  if (auto row = cache_row(e))
    index.cache_change.changed.emplace_back(e.path.native(), std::move(*row));
  else
    index.cache_change.gone.push_back(e.path.native());
}

// Hands what changed to the cache on disk, written behind the reply.
void write_cache_change(CliIndex& index) {
  if (index.cache_change.empty() || index.cache_folder.empty()) return;
  const auto dir = data_dir();
  if (!dir) return;
  update_list_cache_later(*dir / k_list_cache_name, "transcripts", index.cache_folder,
                          std::exchange(index.cache_change, {}));
}

void read_desktop_entry(DesktopEntry& e, const fs::path& path, const platform::FileInfo& info) {
  e.key = key_of(info);
  e.cli_id.reset();
  if (auto text = platform::read_small_file(path)) {
    auto value = parse_other_json(*text);
    if (value.is_object())
      if (auto id = value.find("cliSessionId"); id != value.end() && id->is_string())
        e.cli_id = id->get<std::string>();
  }
}

void refresh_desktop_ids(CliIndex& index, const std::vector<fs::path>& dirs) {
  std::set<std::string> ids;
  for (const auto& dir : dirs) {
    index.watch.add(dir);
    (void)platform::walk_dir(dir, {.recursive = true}, [&](const platform::DirEntry& entry) {
      if (entry.kind == platform::FileKind::folder && !entry.is_link) index.watch.add(entry.path);
      // A linked file is read; a linked folder is not entered.
      const bool file = entry.kind == platform::FileKind::file || (entry.is_link && platform::is_file(entry.path));
      if (!file || entry.path.extension() != ".json") return true;
      if (entry.is_link) index.watch.give_up();
      auto info = platform::file_info(entry.path);
      if (!info) return true;
      auto& e = index.desktop[entry.path.native()];
      e.seen_in_scan = index.scan;
      if (e.key != key_of(*info) || e.key == FileKey{}) read_desktop_entry(e, entry.path, *info);
      if (e.cli_id) ids.insert(*e.cli_id);
      return true;
    });
  }
  std::erase_if(index.desktop, [&](const auto& item) { return item.second.seen_in_scan != index.scan; });
  index.desktop_ids = std::move(ids);
}

// The sessions in the order of the last scan, without those Claude Desktop
// holds and those that are not listed, newest first.
int64_t last_activity_of(const TranscriptEntry& e) { return e.key.modified_ns < 0 ? 0 : e.key.modified_ns / 1'000'000; }

CliSession session_of(const TranscriptEntry& e) { return {e.id, *e.title, e.folder, e.path, last_activity_of(e)}; }

void build_sessions(CliIndex& index) {
  std::vector<const TranscriptEntry*> listed;
  for (const TranscriptEntry* e : index.order) {
    if (e->id.empty() || index.desktop_ids.contains(e->id)) continue;
    if (!e->readable || !e->utf8_ok || !e->title) continue;
    listed.push_back(e);
  }
  std::stable_sort(listed.begin(), listed.end(), [](const TranscriptEntry* a, const TranscriptEntry* b) {
    return last_activity_of(*a) > last_activity_of(*b);
  });
  index.listed = std::move(listed);
  index.body.reset();
}

// Looks again at only the files the notices name; nothing when a full scan
// is needed (a file the index does not know, or one gone).
std::optional<bool> refresh_files(CliIndex& index, const std::vector<fs::path>& files) {
  bool changed = false, desktop_changed = false;
  LineBuffer buffer(k_index_read_size);  // one for every file read here
  for (const auto& path : files) {
    const auto extension = path.extension();
    if (extension != ".jsonl" && extension != ".json") continue;
    auto stat = platform::file_stat(path);
    const platform::FileInfo* info = stat ? &stat->info : nullptr;
    if (!info || info->kind != platform::FileKind::file) return std::nullopt;
    if (auto t = index.transcripts.find(path.native()); t != index.transcripts.end()) {
      if (t->second.key != key_of(*info)) {
        refresh_transcript(t->second, *stat, buffer);
        note_read(index, t->second);
        changed = true;
      }
    } else if (auto d = index.desktop.find(path.native()); d != index.desktop.end()) {
      if (d->second.key != key_of(*info)) {
        read_desktop_entry(d->second, path, *info);
        desktop_changed = true;
      }
    } else {
      return std::nullopt;
    }
  }
  if (desktop_changed) {
    std::set<std::string> ids;
    for (const auto& [path, e] : index.desktop)
      if (e.cli_id) ids.insert(*e.cli_id);
    changed |= ids != index.desktop_ids;
    index.desktop_ids = std::move(ids);
  }
  if (changed) build_sessions(index);
  return changed;
}

// Brings the index up to date with the files; true when the sessions changed.
bool scan_locked(CliIndex& index) {
  const auto projects = histories::cli_projects_dirs();
  const auto desktop = histories::desktop_sessions_dirs();
  std::vector<fs::path> roots = desktop;
  if (!projects.empty()) roots.insert(roots.begin(), projects.front());
  if (roots != index.roots) {
    index.watch.clear();
    index.roots = std::move(roots);
  }
  if (index.scanned) {
    const auto changes = index.watch.changes();
    if (!changes.any) return false;
    if (changes.only_files)
      if (auto changed = refresh_files(index, changes.files)) return *changed;
  }

  ++index.scan;
  bool changed = !index.scanned;
  // The first scan of a projects folder starts from the cache on disk: only
  // transcripts changed since it was written are read.
  std::unordered_map<std::string, CachedListItem> cached;
  const fs::path cache_folder = projects.empty() ? fs::path() : projects.front();
  if (cache_folder != index.cache_folder) {
    index.cache_change = {};
    index.cache_folder = cache_folder;
    if (const auto dir = data_dir(); dir && !cache_folder.empty())
      cached = load_list_cache(*dir / k_list_cache_name, "transcripts", cache_folder);
  }
  index.scanned = true;
  auto before_ids = std::move(index.desktop_ids);
  refresh_desktop_ids(index, desktop);
  changed |= before_ids != index.desktop_ids;
  std::vector<const TranscriptEntry*> found;
  LineBuffer buffer(k_index_read_size);  // one for every transcript this scan reads
  if (!projects.empty()) {
    index.watch.add(projects.front());
    for (const auto& project : platform::list_dir(projects.front(), {.follow_links = true})) {
      if (project.kind != platform::FileKind::folder) continue;
      index.watch.add(project.path);
      std::optional<std::string> folder;
      for (const auto& file : platform::list_dir(project.path)) {
        if (file.path.extension() != ".jsonl") continue;
        if (file.is_link) index.watch.give_up();
        auto stat = platform::file_stat(file.path);
        const platform::FileInfo* info = stat ? &stat->info : nullptr;
        if (!info || info->kind != platform::FileKind::file) continue;
        auto [it, fresh] = index.transcripts.try_emplace(file.path.native());
        TranscriptEntry& e = it->second;
        e.seen_in_scan = index.scan;
        if (fresh) {
          if (!folder) folder = decode_project_folder(histories::entry_name_text(project.path));
          e.id = histories::entry_name_text(file.path.stem());
          e.folder = *folder;
          e.path = file.path;
          e.head_text = fmt::format("{{\"folder\":{},\"id\":{},\"lastActivity\":", json_text(e.folder), json_text(e.id));
        }
        if (fresh) {
          auto row = cached.find(it->first);
          const bool taken = row != cached.end() && take_cached(e, *stat, row->second);
          if (row != cached.end()) cached.erase(row);
          if (taken) {
            changed = true;
            found.push_back(&e);
            continue;
          }
        }
        if (fresh || e.key != key_of(*info)) {
          refresh_transcript(e, *stat, buffer);
          note_read(index, e);
          changed = true;
        }
        found.push_back(&e);
      }
    }
  }
  for (auto& [path, row] : cached) index.cache_change.gone.push_back(path);
  const size_t known = index.transcripts.size();
  std::erase_if(index.transcripts, [&](const auto& item) {
    if (item.second.seen_in_scan == index.scan) return false;
    index.cache_change.gone.push_back(item.first);
    return true;
  });
  changed |= known != index.transcripts.size();
  index.order = std::move(found);
  if (!changed) return false;
  build_sessions(index);
  return true;
}

json chats_json(const std::vector<CliSession>& sessions, int64_t now) {
  json chats_list = json::array();
  for (const auto& s : sessions) {
    chats_list.push_back({{"id", s.id},
                          {"title", s.title},
                          {"folder", s.folder},
                          {"lastActivity", s.last_activity},
                          {"status", now - s.last_activity < k_cli_recent_ms ? "Recent" : "Idle"}});
  }
  return json{{"chats", std::move(chats_list)}};
}

}  // namespace

std::string decode_project_folder(std::string_view name) {
  const bool drive = name.size() > 3 && name[1] == '-' && name[2] == '-' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::string(1, name[0]) + ":\\" + replace_all(name.substr(3), "-", "\\");
  return replace_all(name, "-", "/");
}

std::vector<CliSession> scan_cli_sessions() {
  auto& index = cli_index();
  std::lock_guard guard(index.lock);
  scan_locked(index);
  write_cache_change(index);
  std::vector<CliSession> sessions;
  sessions.reserve(index.listed.size());
  for (const TranscriptEntry* e : index.listed) sessions.push_back(session_of(*e));
  return sessions;
}

std::optional<CliSession> find_cli_session(std::string_view id) {
  auto& index = cli_index();
  std::lock_guard guard(index.lock);
  scan_locked(index);
  write_cache_change(index);
  for (const TranscriptEntry* e : index.listed)
    if (e->id == id) return session_of(*e);
  return std::nullopt;
}

json list_cli_chats() {
  const int64_t now = now_ms();
  return chats_json(scan_cli_sessions(), now);
}

std::shared_ptr<const std::string> cli_chats_body() {
  auto& index = cli_index();
  std::lock_guard guard(index.lock);
  scan_locked(index);
  write_cache_change(index);
  const int64_t now = now_ms();
  if (index.body && now >= index.body_from && now < index.body_until) return index.body;
  int64_t until = std::numeric_limits<int64_t>::max();
  // Written from each entry's own texts: the same bytes as chats_json's.
  std::string text = "{\"chats\":[";
  for (size_t i = 0; i < index.listed.size(); ++i) {
    const TranscriptEntry& e = *index.listed[i];
    const int64_t last = last_activity_of(e);
    const bool recent = now - last < k_cli_recent_ms;
    // The moment this chat's status turns from "Recent" to "Idle".
    if (recent) until = std::min(until, last + k_cli_recent_ms);
    if (i) text += ',';
    text += e.head_text;
    text += fmt::format("{},\"status\":\"{}\"", last, recent ? "Recent" : "Idle");
    text += e.title_text;
  }
  text += "]}";
  index.body = std::make_shared<const std::string>(std::move(text));
  index.body_from = now;
  index.body_until = until;
  return index.body;
}

std::expected<histories::HistoryReply, std::string> read_cli_history(std::string_view id, uint64_t after) {
  auto session = find_cli_session(id);
  if (!session) return std::unexpected(std::string("Bad connection — couldn't read that chat just now."));
  return histories::transcript_history_reply(session->path, after, true);
}

#ifdef TOVAN_TEST_HOOKS
uint64_t cli_index_bytes_read_for_tests() { return g_index_bytes_read.load(); }
void set_cli_utf8_at_once_for_tests(uint64_t bytes, size_t ranges) {
  g_utf8_at_once_bytes = bytes;
  g_utf8_ranges = ranges;
}
#endif

std::optional<std::string> transcript_working_folder(const fs::path& transcript) {
  std::error_code ec;
  auto size = fs::file_size(transcript, ec);
  if (ec) size = 0;
  auto tail = histories::read_file_tail(transcript, size, k_folder_tail_bytes);
  if (!tail) return std::nullopt;
  for (auto line : text_lines(*tail)) {
    if (line.find("cwd") == std::string_view::npos) continue;
    auto value = parse_other_json(line);
    if (!value.is_object()) continue;
    if (auto entry = value.find("entrypoint"); entry != value.end() && entry->is_string() &&
                                               entry->get_ref<const std::string&>() == "sdk-cli")
      continue;
    if (auto cwd = value.find("cwd"); cwd != value.end() && cwd->is_string()) return cwd->get<std::string>();
  }
  return std::nullopt;
}

std::expected<void, std::string> say_in_cli_chat(AppState& state, std::string_view id, const std::string& text) {
  auto session = find_cli_session(id);
  if (!session) return std::unexpected(fmt::format("Bad connection — couldn't reach that chat just now ({}).", id));
  if (auto folder = transcript_working_folder(session->path); folder && platform::is_dir(*folder))
    return spawn_claude_print(state, *folder, session->id, text);
  if (platform::is_dir(session->folder)) return spawn_claude_print(state, session->folder, session->id, text);
  return std::unexpected(std::string("couldn't find the folder that chat works in"));
}

std::expected<void, std::string> spawn_claude_print(AppState& state, const std::string& folder,
                                                    std::optional<std::string> session_id, const std::string& text) {
  if (!platform::is_dir(folder)) return std::unexpected(fmt::format("{} isn't a folder on this PC.", folder));
  std::vector<std::string> argv{"claude", "--print"};
  if (session_id) {
    argv.push_back("--resume");
    argv.push_back(*session_id);
  }
  argv.push_back("--");
  argv.push_back(text);
  platform::SpawnOptions options;
  options.cwd = fs::path(folder);
  auto child = platform::spawn_process(argv, options);
  if (!child)
    return std::unexpected(
        fmt::format("Couldn't start Claude Code: {}. Is the `claude` command installed?", child.error()));
  // It runs on its own; a thread only collects its end so it leaves no zombie.
  spawn_guarded_thread("claude print", [pid = child->pid] { platform::wait_process(pid); }).detach();
  app_log(state, "info", fmt::format("Phone sent a message to a Claude Code chat in {}", folder));
  return {};
}

std::expected<void, std::string> cli_send_job(AppState& state, const std::string& id, const std::string& folder,
                                              const std::string& text) {
  if (!id.empty()) return say_in_cli_chat(state, id, text);
  return spawn_claude_print(state, folder, std::nullopt, text);
}

std::optional<CliAccount> cli_account() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  auto text = platform::read_small_file(*profile / ".claude.json");
  if (!text) return std::nullopt;
  auto value = parse_other_json(*text);
  if (!value.is_object()) return std::nullopt;
  auto account = value.find("oauthAccount");
  if (account == value.end() || !account->is_object()) return std::nullopt;
  auto uuid = account->find("accountUuid");
  if (uuid == account->end() || !uuid->is_string()) return std::nullopt;
  CliAccount out{uuid->get<std::string>(), {}};
  if (auto email = account->find("emailAddress"); email != account->end() && email->is_string())
    out.email = email->get<std::string>();
  return out;
}

bool check_claude_cli() {
  auto child = platform::spawn_process({"claude", "--version"});
  if (!child) return false;
  auto code = platform::wait_process_for(child->pid, std::chrono::milliseconds(timing_ms("claude_check_limit")));
  if (!code) {
    // A `claude` that hangs counts as not installed.
    platform::kill_process_group(child->pid);
    platform::wait_process(child->pid);
    return false;
  }
  return *code == 0;
}

}  // namespace tovan
