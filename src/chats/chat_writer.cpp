#include "chats/chat_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/crash.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/runtime.h"
#include "core/services.h"
#include "core/state.h"
#include "core/store.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace tovan::chats {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::chrono::milliseconds save_gap() { return std::chrono::milliseconds(timing_ms("chat_save_gap")); }
std::chrono::milliseconds stream_save_gap() { return std::chrono::milliseconds(timing_ms("chat_stream_save_gap")); }
std::chrono::milliseconds keep_quiet() { return std::chrono::milliseconds(timing_ms("chat_keep_quiet")); }

struct FileKey {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t file_id = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> key_of(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) return std::nullopt;
  return FileKey{info->size, info->modified_ns, info->file_id};
}

// Times below are steady_ms() figures. A chat not written since it was
// taken up has no last save: its first queued change is saved at once, not a
// save gap after the steady clock's start (which is the machine's boot).
constexpr int64_t k_never = std::numeric_limits<int64_t>::min();
// The clock thread looks again at least this often (ms), so a wait is never
// one long figure.
constexpr int64_t k_longest_wait = 3'600'000;

struct ChatEntry {
  explicit ChatEntry(fs::path path) : file(std::move(path)) {}
  const StoreFile file;

  // The only lock a queued change takes.
  std::mutex queue_mutex;
  std::vector<QueuedChange> queued;
  // When the save that will take the queue is due: none once a save took
  // it. A change that cannot wait as long asks for an earlier one; the
  // clock's later turn is then passed over.
  std::optional<int64_t> save_due;

  std::atomic<int64_t> last_used{steady_ms()};
  std::atomic<int64_t> last_save{k_never};  // when the last write of the file began

  std::mutex mutex;   // everything below but the save lock's
  bool held = false;  // chat is the file's value with the applied changes
  StoredChat chat;
  MessagePlaces places;
  uint64_t version = 0;        // changes applied to chat
  uint64_t saved_version = 0;  // the last of them on disk
  bool saving = false;
  std::optional<FileKey> disk;  // the file as last read or written here

  std::mutex save_lock;  // one save at a time, in version order
  uint64_t written = 0;  // under save_lock: the newest version on disk
  // Under save_lock: the text this writer last put in the file, and the
  // file's key just after, so the next save can rewrite only what differs.
  ChatFilePieces on_disk;
  uint64_t on_disk_size = 0;
  int64_t on_disk_since = 0;  // steady ms of that write
  std::optional<FileKey> on_disk_key;
  // Sizes the file had under its present inode, with when each was
  // replaced by an end rewritten in place (steady ms).
  std::vector<std::pair<uint64_t, int64_t>> earlier_sizes;
  bool journal_left = false;  // an end rewrite failed and may have left its journal
};

// A file's state is told by its size, modification time and inode (the
// list's index, the list cache). An end rewritten in place keeps the inode and
// may fall in the same tick of the file system's clock as the state before:
// within this long, a rewrite that would give back an earlier size of the same
// inode writes the file whole instead.
constexpr int64_t k_same_tick_ms = 100;

std::shared_mutex& chat_file_rewrites() {
  static auto* lock = new std::shared_mutex;
  return *lock;
}

struct Writers {
  std::mutex mutex;  // the map only: a request looks its chat up here
  std::unordered_map<std::string, std::shared_ptr<ChatEntry>> chats;  // by path
};

// Never destroyed: queued jobs may outlive static destruction.
Writers& writers() {
  static auto* all = new Writers;
  return *all;
}

// Starts the saves that are due and lets quiet chats go.
struct SaveClock {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<int64_t, std::shared_ptr<ChatEntry>> due;
  bool running = false;
};

SaveClock& save_clock() {
  static auto* clock = new SaveClock;
  return *clock;
}

std::vector<QueuedChange> take_queue(ChatEntry& entry, bool for_save) {
  std::lock_guard lock(entry.queue_mutex);
  if (for_save) entry.save_due.reset();  // a change from now on asks for another save
  return std::exchange(entry.queued, {});
}

bool has_queued(ChatEntry& entry) {
  std::lock_guard lock(entry.queue_mutex);
  return !entry.queued.empty();
}

struct DamagedChats {
  std::mutex mutex;
  std::vector<DamagedChat> found;
};

DamagedChats& damaged_chats() {
  static auto* all = new DamagedChats;
  return *all;
}

void note_damaged_chat(const fs::path& file, const StoredChat& salvaged) {
  DamagedChat found{file, file.stem().string(), salvaged ? salvaged->value("messages", json::array()).size() : 0,
                    salvaged.has_value()};
  if (salvaged)
    if (const std::string* id = string_field(*salvaged, "id"); id && !id->empty()) found.id = *id;
  std::lock_guard lock(damaged_chats().mutex);
  if (damaged_chats().found.size() < 100) damaged_chats().found.push_back(std::move(found));
}

// Brings the held chat up to date under the entry's lock: loads it when not
// held (or when the file was changed by someone else while nothing here was
// unwritten), then applies the queued changes. An error when the file is
// there but cannot be read: the queued changes are dropped, as a write would
// have failed.
std::expected<void, std::string> bring_up_to_date(ChatEntry& entry, bool for_save = false) {
  auto changes = take_queue(entry, for_save);
  if (entry.held && !entry.saving && entry.version == entry.saved_version && entry.disk != key_of(entry.file.path()))
    entry.held = false;
  if (!entry.held) {
    entry.places.clear();
    const auto store = entry.file.lock();
    // An end left half rewritten (this process failed or stopped half way) is put in place first.
    if (const auto journal = chat_end_journal(entry.file.path()); platform::is_file(journal)) {
      std::unique_lock rewrites(chat_file_rewrites());
      (void)platform::finish_file_end_rewrite(entry.file.path(), journal);
    }
    bool damaged = false;
    auto loaded = load_store<json>(entry.file, store, parse_chat_text, salvage_chat_text, damaged);
    if (!loaded)
      return std::unexpected(fmt::format("Couldn't read the stored copy of that chat: {}", loaded.error().system_text()));
    entry.chat = std::move(*loaded);
    entry.disk = key_of(entry.file.path());
    entry.held = true;
    if (damaged) {
      // What could be read is written back in place of the damaged file
      // (kept as ".bad"), so the chat stays and the damage is told once.
      if (entry.chat) ++entry.version;
      note_damaged_chat(entry.file.path(), entry.chat);
    }
  }
  if (changes.empty()) return {};
  for (auto& change : changes) {
    try {
      change(entry.chat, entry.places);
    } catch (...) {
      // One bad change never stops the others.
      entry.places.clear();
    }
  }
  ++entry.version;
  return {};
}

// Where the file's text and the new text first differ (bytes in common).
// Each side is a number of pieces and the piece at an index; a message text
// kept from the last save is the same string on both sides and is skipped
// without a look at its bytes.
template <typename PiecesA, typename PiecesB>
uint64_t common_start(size_t count_a, const PiecesA& a, size_t count_b, const PiecesB& b) {
  uint64_t same = 0;
  size_t i = 0, j = 0, at_a = 0, at_b = 0;
  std::string_view piece_a = count_a ? a(0) : std::string_view(), piece_b = count_b ? b(0) : std::string_view();
  while (i < count_a && j < count_b) {
    if (at_a == 0 && at_b == 0 && piece_a.data() == piece_b.data() && piece_a.size() == piece_b.size()) {
      same += piece_a.size();  // the same kept text
      if (++i < count_a) piece_a = a(i);
      if (++j < count_b) piece_b = b(j);
      continue;
    }
    const size_t n = std::min(piece_a.size() - at_a, piece_b.size() - at_b);
    const char* pa = piece_a.data() + at_a;
    const auto diff = std::mismatch(pa, pa + n, piece_b.data() + at_b);
    const auto equal = static_cast<size_t>(diff.first - pa);
    same += equal;
    if (equal < n) return same;
    at_a += n, at_b += n;
    if (at_a == piece_a.size() && ++i < count_a) piece_a = a(i), at_a = 0;
    if (at_b == piece_b.size() && ++j < count_b) piece_b = b(j), at_b = 0;
  }
  return same;
}

// The pieces from byte offset on.
std::vector<std::string_view> pieces_from(const std::vector<std::string_view>& pieces, uint64_t offset) {
  std::vector<std::string_view> out;
  for (const auto piece : pieces) {
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    out.push_back(piece.substr(static_cast<size_t>(offset)));
    offset = 0;
  }
  return out;
}

enum class EndRewrite { none, unchanged, done };

// Rewrites only the file's end when this writer wrote the file last, the
// beginning is unchanged and the end is small beside the whole.
EndRewrite rewrite_end(ChatEntry& entry, const std::vector<std::string_view>& views, uint64_t length) {
  if (!entry.on_disk_key || length < k_in_place_least_file) return EndRewrite::none;
  if (key_of(entry.file.path()) != entry.on_disk_key) return EndRewrite::none;  // changed by someone else
  // The file's pieces are read in place: only the new ones are laid out.
  const ChatFilePieces& old = entry.on_disk;
  const uint64_t same = common_start(
      old.view_count(), [&](size_t k) { return old.view(k); }, views.size(), [&](size_t k) { return views[k]; });
  if (same == length && length == entry.on_disk_size) return EndRewrite::unchanged;
  if (length - same > length / 2) return EndRewrite::none;
  const int64_t now = steady_ms();
  std::erase_if(entry.earlier_sizes, [&](const auto& earlier) { return now - earlier.second >= k_same_tick_ms; });
  if ((length == entry.on_disk_size && now - entry.on_disk_since < k_same_tick_ms) ||
      std::any_of(entry.earlier_sizes.begin(), entry.earlier_sizes.end(), [&](const auto& e) { return e.first == length; }))
    return EndRewrite::none;
  const auto end = pieces_from(views, same);
  std::unique_lock rewrites(chat_file_rewrites());
  if (!platform::rewrite_file_end(entry.file.path(), same, end, chat_end_journal(entry.file.path()))) {
    entry.journal_left = true;
    return EndRewrite::none;  // written whole instead, which replaces whatever was left
  }
  entry.earlier_sizes.emplace_back(entry.on_disk_size, now);
  return EndRewrite::done;
}

// Writes the chat's text to its file: only its end when that will do, else
// whole. Under the save lock and the file's store lock.
std::expected<void, std::string> write_chat_file(ChatEntry& entry, const StoreLock& store, ChatFilePieces pieces) {
  const auto views = pieces.views();
  uint64_t length = 0;
  for (const auto view : views) length += view.size();
  const EndRewrite rewritten = rewrite_end(entry, views, length);
  if (rewritten == EndRewrite::unchanged) {
    entry.on_disk = std::move(pieces);  // the same bytes, with the texts kept now
    return {};
  }
  if (rewritten == EndRewrite::none) {
    entry.on_disk_key.reset();
    entry.earlier_sizes.clear();
    // The messages' kept texts go to the file as they are, never joined
    // into one copy of the whole chat first.
    if (auto saved = entry.file.save(store, views); !saved) return std::unexpected(saved.error().system_text());
    if (std::exchange(entry.journal_left, false)) (void)platform::remove_file(chat_end_journal(entry.file.path()));
  }
  entry.on_disk = std::move(pieces);
  entry.on_disk_size = length;
  entry.on_disk_since = steady_ms();
  entry.on_disk_key = key_of(entry.file.path());
  return {};
}

// Writes the held chat when it has unwritten changes. Called without the
// entry's lock; the error is the system's text.
std::expected<void, std::string> save_entry(ChatEntry& entry) {
  // One save at a time, each taking the newest version: a save that waited
  // for another writes what came meanwhile, or finds it written.
  std::lock_guard saves(entry.save_lock);
  ChatFilePieces pieces;
  bool present = false;
  uint64_t version = 0;
  {
    std::lock_guard lock(entry.mutex);
    if (!entry.held || entry.version == entry.saved_version) return {};
    version = entry.version;
    if (entry.chat) {
      try {
        pieces = chat_file_pieces(*entry.chat, entry.places);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
      present = true;
    }
    entry.saving = true;
  }
  entry.last_save.store(steady_ms());  // every write of the file starts a save gap
  std::expected<void, std::string> result;
  std::optional<FileKey> disk;
  if (version > entry.written) {
    const auto store = entry.file.lock();
    if (present) {
      result = write_chat_file(entry, store, std::move(pieces));
    } else {
      (void)platform::remove_file(entry.file.path());
      entry.on_disk_key.reset();
    }
    if (result) entry.written = version;
    disk = key_of(entry.file.path());
  }
  std::lock_guard lock(entry.mutex);
  entry.saving = false;
  if (result && version > entry.saved_version) {
    entry.saved_version = version;
    if (version == entry.version) entry.disk = disk;
  }
  return result;
}

// The clock's save that was due at `due`: everything queued so far, in one
// write. A turn that an earlier save has taken over does nothing.
void save_queued(const std::shared_ptr<ChatEntry>& entry, int64_t due) {
  {
    std::lock_guard queue(entry->queue_mutex);
    if (entry->save_due != due) return;
  }
  {
    std::lock_guard lock(entry->mutex);
    (void)bring_up_to_date(*entry, true);
  }
  (void)save_entry(*entry);
}

// Writes what the writers hold, chat by chat, until the deadline; false when
// some chat was left unwritten.
bool settle_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::shared_ptr<ChatEntry>> all_entries;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    for (const auto& [path, entry] : all.chats) all_entries.push_back(entry);
  }
  bool all_written = true;
  for (const auto& entry : all_entries) {
    {
      std::lock_guard lock(entry->mutex);
      if (!has_queued(*entry) && entry->version == entry->saved_version) continue;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        all_written = false;
        continue;
      }
      (void)bring_up_to_date(*entry);
    }
    all_written = save_entry(*entry).has_value() && all_written;
  }
  return all_written;
}

void run_clock() {
  auto& clock = save_clock();
  std::unique_lock lock(clock.mutex);
  auto next_sweep = steady_ms() + keep_quiet().count() / 4;
  for (;;) {
    const auto now = steady_ms();
    while (!clock.due.empty() && clock.due.begin()->first <= now) {
      const int64_t due = clock.due.begin()->first;
      auto entry = std::move(clock.due.begin()->second);
      clock.due.erase(clock.due.begin());
      lock.unlock();
      try {
        submit_blocking([entry, due] { save_queued(entry, due); });
      } catch (...) {
        save_queued(entry, due);
      }
      entry.reset();
      lock.lock();
    }
    if (now >= next_sweep) {
      lock.unlock();
      run_guarded([] { drop_quiet_chats(keep_quiet()); });  // a failed sweep never stops the saves
      lock.lock();
      next_sweep = steady_ms() + keep_quiet().count() / 4;
    }
    auto until = next_sweep;
    if (!clock.due.empty()) until = std::min(until, clock.due.begin()->first);
    clock.wake.wait_for(lock, std::chrono::milliseconds(std::clamp<int64_t>(until - steady_ms(), 0, k_longest_wait)));
  }
}

void start_clock() {
  auto& clock = save_clock();
  {
    std::lock_guard lock(clock.mutex);
    if (clock.running) return;
    clock.running = true;
  }
  try {
    spawn_guarded_thread("chat writer", run_clock).detach();
  } catch (...) {
    std::lock_guard lock(clock.mutex);
    clock.running = false;
  }
}

// When a save of the chat may start: at once when it was not written since
// it was taken up, else a gap after its last write began.
int64_t save_time(const ChatEntry& entry, std::chrono::milliseconds gap) {
  const auto now = steady_ms();
  const auto last = entry.last_save.load();
  return last == k_never ? now : std::max(now, last + gap.count());
}

void ask_for_save(std::shared_ptr<ChatEntry> entry, int64_t at) {
  auto& clock = save_clock();
  {
    std::lock_guard lock(clock.mutex);
    clock.due.emplace(at, std::move(entry));
  }
  clock.wake.notify_one();
}

std::shared_ptr<ChatEntry> entry_for(const fs::path& file) {
  static std::once_flag once;
  std::call_once(once, [] {
    start_clock();
    // An orderly stop writes what is still queued.
    store_detail::add_flush(&writers(), [](std::chrono::steady_clock::time_point deadline) { return settle_until(deadline); });
  });
  auto& all = writers();
  std::lock_guard lock(all.mutex);
  auto& slot = all.chats[file.native()];
  if (!slot) slot = std::make_shared<ChatEntry>(file);
  return slot;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_chat_files_for_reading() { return std::shared_lock(chat_file_rewrites()); }

fs::path chat_end_journal(const fs::path& file) {
  fs::path journal = file;
  journal += ".tail";
  return journal;
}

size_t finish_chat_file_rewrites(const fs::path& folder) {
  size_t mended = 0;
  std::unique_lock rewrites(chat_file_rewrites());
  for (const auto& entry : platform::list_dir(folder)) {
    const std::string name = entry.path.filename().string();
    if (entry.kind != platform::FileKind::file || !name.ends_with(".json.tail")) continue;
    fs::path target = entry.path;
    target.replace_extension();  // "<name>.json"
    if (auto done = platform::finish_file_end_rewrite(target, entry.path); done && *done) ++mended;
  }
  return mended;
}

namespace {
constexpr std::string_view k_comma = ",";
}  // namespace

std::vector<std::string_view> ChatFilePieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(view_count());
  out.emplace_back(head);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(k_comma);
    out.emplace_back(*messages[i]);
  }
  out.emplace_back(tail);
  return out;
}

size_t ChatFilePieces::view_count() const { return messages.empty() ? 2 : messages.size() * 2 + 1; }

std::string_view ChatFilePieces::view(size_t k) const {
  if (k == 0) return head;
  if (k + 1 == view_count()) return tail;
  // head, message 0, ",", message 1, ",", …
  return (k - 1) % 2 ? k_comma : std::string_view(*messages[(k - 1) / 2]);
}

std::string ChatFilePieces::joined() const {
  size_t size = head.size() + tail.size();
  for (const auto& text : messages) size += text->size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto view : views()) out += view;
  return out;
}

ChatFilePieces chat_file_pieces(const json& chat, MessagePlaces& places) {
  ChatFilePieces out;
  if (!places.valid || !chat.is_object()) {
    out.head = fast_compact_json(chat);
    return out;
  }
  const auto messages = chat.find("messages");
  if (messages == chat.end() || !messages->is_array() || messages->size() != places.messages) {
    out.head = fast_compact_json(chat);
    return out;
  }
  const auto& list = messages->get_ref<const json::array_t&>();
  const auto text_of = [](const json& message) { return std::make_shared<const std::string>(fast_compact_json(message)); };
  if (!places.texts_ready) {
    places.texts.clear();
    places.texts.reserve(list.size());
    for (const auto& message : list) places.texts.push_back(text_of(message));
    places.texts_ready = true;
  } else {
    places.texts.resize(list.size());
    for (size_t at : places.touched)
      if (at < list.size()) places.texts[at] = text_of(list[at]);
    // No message writes as nothing: one a change failed to note is written
    // afresh. (A kept text is never empty: the least message is "{}".)
    for (size_t i = 0; i < list.size(); ++i)
      if (!places.texts[i]) places.texts[i] = text_of(list[i]);
  }
  places.touched.clear();
  out.messages = places.texts;
  // The object as the compact writer lays it out: keys in ascending byte order.
  std::string* part = &out.head;
  *part += '{';
  bool first = true;
  for (const auto& [key, value] : chat.get_ref<const json::object_t&>()) {
    if (!first) *part += ',';
    first = false;
    append_compact_json(*part, json(key));
    *part += ':';
    if (&value != &*messages) {
      append_compact_json(*part, value);
      continue;
    }
    *part += '[';
    part = &out.tail;
    *part += ']';
  }
  *part += '}';
  return out;
}

std::string chat_file_text(const json& chat, MessagePlaces& places) { return chat_file_pieces(chat, places).joined(); }

std::optional<json> parse_chat_text(std::string_view bytes) {
  if (!utf8_valid(bytes)) return std::nullopt;
  json value = parse_other_json(bytes);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> salvage_chat_text(std::string_view bytes) {
  // Broken bytes become U+FFFD, so a damaged byte does not cost what follows.
  const std::string text = utf8_valid(bytes) ? std::string(bytes) : utf8_lossy(bytes);
  if (json whole = parse_other_json(text); whole.is_object()) return whole;
  // Places where the text can be cut and closed: just after a whole member of
  // the chat, or a whole element of one of its lists (a message), never
  // inside a message.
  struct Cut {
    size_t at;
    std::string closers;
  };
  std::vector<Cut> cuts;
  std::string open;  // the containers open, '{' or '['
  const auto closers = [&] {
    std::string out;
    for (auto it = open.rbegin(); it != open.rend(); ++it) out += *it == '{' ? '}' : ']';
    return out;
  };
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.empty()) break;
      open.pop_back();
      if (!open.empty() && open.size() <= 2) cuts.push_back({i + 1, closers()});
    } else if (c == ',' && !open.empty() && open.size() <= 2) {
      cuts.push_back({i, closers()});
    }
  }
  // The last few places, latest first: the first that reads as a chat wins.
  for (size_t tried = 0; tried < 4 && !cuts.empty(); ++tried, cuts.pop_back()) {
    const Cut& cut = cuts.back();
    json value = parse_other_json(text.substr(0, cut.at) + cut.closers);
    if (value.is_object()) return value;
  }
  return std::nullopt;
}

std::vector<DamagedChat> take_damaged_chats() {
  std::lock_guard lock(damaged_chats().mutex);
  return std::exchange(damaged_chats().found, {});
}

void change_chat_behind(const fs::path& file, QueuedChange change, SaveUrgency urgency) {
  auto entry = entry_for(file);
  entry->last_used.store(steady_ms());
  const int64_t at = save_time(*entry, urgency == SaveUrgency::streaming ? stream_save_gap() : save_gap());
  bool ask = false;
  {
    std::lock_guard lock(entry->queue_mutex);
    entry->queued.push_back(std::move(change));
    if (!entry->save_due || at < *entry->save_due) {
      entry->save_due = at;
      ask = true;
    }
  }
  if (ask) ask_for_save(std::move(entry), at);
}

std::expected<json, std::string> change_chat_in_place(const fs::path& file, const InPlaceChange& change) {
  auto entry = entry_for(file);
  entry->last_used.store(steady_ms());
  json result;
  // The chat as it was, kept only while it holds changes not on disk: with
  // none, a change that fails is undone by reading the file again.
  std::optional<StoredChat> before;
  uint64_t version = 0;
  const auto undo = [&] {
    if (before) {
      entry->chat = std::move(*before);
    } else {
      entry->held = false;
      entry->chat.reset();
      entry->saved_version = entry->version;
    }
    entry->places.clear();
  };
  {
    std::lock_guard lock(entry->mutex);
    if (auto ready = bring_up_to_date(*entry); !ready) return std::unexpected(ready.error());
    if (entry->saving || entry->version != entry->saved_version) before = entry->chat;
    std::expected<void, std::string> changed;
    try {
      changed = change(entry->chat, entry->places);
    } catch (const std::exception& e) {
      undo();
      return std::unexpected(std::string(e.what()));
    }
    if (!changed) return std::unexpected(changed.error());
    if (entry->chat) result = *entry->chat;
    version = ++entry->version;
  }
  if (auto saved = save_entry(*entry); !saved) {
    // A change answered with an error is not kept; what was queued before it is.
    std::lock_guard lock(entry->mutex);
    if (entry->version == version) undo();
    return std::unexpected(unsaved_change_text(saved.error()));
  }
  return result;
}

std::expected<json, std::string> change_chat_now(
    const fs::path& file, const std::function<std::expected<json, std::string>(StoredChat&)>& change) {
  return change_chat_in_place(file, [&](StoredChat& stored, MessagePlaces& places) -> std::expected<void, std::string> {
    StoredChat working = stored;
    auto changed = change(working);
    if (!changed) return std::unexpected(changed.error());
    stored = std::move(*changed);
    places.clear();
    return {};
  });
}

std::expected<void, std::string> remove_chat_now(const fs::path& file) {
  auto entry = entry_for(file);
  bool unwritten = false;
  {
    std::lock_guard lock(entry->mutex);
    (void)take_queue(*entry, false);
    unwritten = entry->held && entry->chat && entry->version != entry->saved_version;
    entry->chat.reset();
    entry->places.clear();
    entry->held = true;
    ++entry->version;
  }
  entry->last_save.store(steady_ms());
  std::expected<void, std::string> result;
  {
    std::lock_guard saves(entry->save_lock);
    const auto store = entry->file.lock();
    if (auto removed = platform::remove_file(file); !removed && !unwritten)
      result = std::unexpected(removed.error().system_text());
    entry->on_disk_key.reset();
    std::lock_guard lock(entry->mutex);
    entry->written = entry->saved_version = entry->version;
    entry->disk.reset();
  }
  return result;
}

bool held_chat(const fs::path& file, StoredChat& chat) {
  std::shared_ptr<ChatEntry> entry;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    if (auto it = all.chats.find(file.native()); it != all.chats.end()) entry = it->second;
  }
  if (!entry) return false;
  std::lock_guard lock(entry->mutex);
  if (!entry->held && !has_queued(*entry)) return false;
  chat = bring_up_to_date(*entry) ? entry->chat : std::nullopt;
  return true;
}

StoredChat read_chat(const fs::path& file) {
  std::shared_ptr<ChatEntry> entry;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    if (auto it = all.chats.find(file.native()); it != all.chats.end()) entry = it->second;
  }
  if (entry) {
    std::lock_guard lock(entry->mutex);
    if (entry->held || has_queued(*entry)) {
      if (!bring_up_to_date(*entry)) return std::nullopt;
      return entry->chat;
    }
  }
  platform::FileResult<std::optional<std::string>> bytes;
  {
    const auto reading = hold_chat_files_for_reading();
    bytes = platform::read_file_if_present(file);
  }
  if (!bytes || !*bytes) return std::nullopt;
  if (auto chat = parse_chat_text(**bytes)) return chat;
  // Nothing to keep: as good as no chat until a write keeps the file aside.
  if (!salvage_chat_text(**bytes)) return std::nullopt;
  // Damaged: the writer keeps it aside and writes back what it still holds.
  entry = entry_for(file);
  entry->last_used.store(steady_ms());
  StoredChat chat;
  {
    std::lock_guard lock(entry->mutex);
    if (!bring_up_to_date(*entry)) return std::nullopt;
    chat = entry->chat;
  }
  (void)save_entry(*entry);
  return chat;
}

void visit_unwritten_chats(const std::function<void(const fs::path&, const StoredChat&)>& see) {
  std::vector<std::shared_ptr<ChatEntry>> all_entries;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    for (const auto& [path, entry] : all.chats) all_entries.push_back(entry);
  }
  for (const auto& entry : all_entries) {
    std::lock_guard lock(entry->mutex);
    if (!has_queued(*entry) && entry->version == entry->saved_version) continue;
    if (!bring_up_to_date(*entry)) continue;
    see(entry->file.path(), entry->chat);
  }
}

void settle_chat_writes() { (void)settle_until(std::nullopt); }

void drop_quiet_chats(std::chrono::milliseconds quiet) {
  std::vector<StoredChat> dropped;  // freed after the map's lock: a request looks its chat up there
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    const auto now = steady_ms();
    std::erase_if(all.chats, [&](auto& item) {
      ChatEntry& entry = *item.second;
      if (now - entry.last_used.load() < quiet.count()) return false;
      std::unique_lock held(entry.mutex, std::try_to_lock);
      if (!held || entry.saving || entry.version != entry.saved_version || has_queued(entry)) return false;
      std::unique_lock saves(entry.save_lock, std::try_to_lock);
      if (!saves) return false;
      // What the file holds is forgotten with the chat: the next save writes it whole.
      entry.on_disk = {};
      entry.on_disk_key.reset();
      if (entry.held && entry.chat) dropped.push_back(std::move(entry.chat));
      entry.held = false;
      entry.chat.reset();
      entry.places.clear();
      // Gone from the map only when no job or caller has it any more.
      return item.second.use_count() == 1;
    });
  }
  if (dropped.empty()) return;
  dropped.clear();
  platform::release_free_memory();
}

size_t held_chat_count() {
  auto& all = writers();
  std::lock_guard lock(all.mutex);
  size_t count = 0;
  for (const auto& [path, entry] : all.chats) {
    std::lock_guard held(entry->mutex);
    if (entry->held) ++count;
  }
  return count;
}

}  // namespace tovan::chats
