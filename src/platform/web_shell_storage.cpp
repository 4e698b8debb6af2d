// The page's storage and the dropped files of the window's page server: the
// snapshot and the writes by key, saved to one file at a steady pace, and each
// dropped file kept in a fresh private folder of its drop.
#include <pthread.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json_text.h"
#include "platform/new_file.h"
#include "platform/url_text.h"
#include "platform/utf8_bytes.h"
#include "platform/web_shell_internal.h"

namespace tovan::platform {

using namespace webshell;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The page sends writes in batches of about 4 Mi characters of JSON; the last
// write of one may be a key and a value of 1 MiB each, written as escapes.
constexpr uint64_t k_storage_body_limit = 32ull * 1024 * 1024;
// Drops the page never finished are forgotten past this many (their files
// stay until the end of the run).
constexpr size_t k_open_drop_limit = 16;
constexpr size_t k_drop_name_limit = 200;  // bytes; folders take names up to 255
constexpr std::string_view k_unnamed_drop = "dropped file";

constexpr std::string_view k_storage_shape = "Storage writes are a JSON list of [key, value] pairs.\n";

// "64 MiB" for a whole number of MiB, else the bytes.
std::string size_text(uint64_t bytes) {
  constexpr uint64_t mib = 1024 * 1024;
  // 67108864 bytes read "64 MiB", while 1572864 bytes (one and a half MiB) are not a whole number
  // and read "1572864 bytes".
  return bytes % mib == 0 ? fmt::format("{} MiB", bytes / mib) : fmt::format("{} bytes", bytes);
}
std::string too_many_files(const WebShellLimits& l) {
  return fmt::format("A drop can hold at most {} files.\n", l.drop_files);
}
std::string file_too_large(const WebShellLimits& l) {
  return fmt::format("A dropped file can be at most {}.\n", size_text(l.drop_file_bytes));
}
std::string drop_too_large(const WebShellLimits& l) {
  return fmt::format("A drop can hold at most {} in all.\n", size_text(l.drop_bytes));
}
constexpr std::string_view k_drop_gone = "This drop is no longer open; drop the files again.\n";

std::string plain(std::string_view text) { return std::string(text); }

// Control characters U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. Both
// bytes are checked, because 0xC2 also starts printable characters such as U+00A9. The caller must
// skip both bytes on a match.
bool is_c1_control(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// The file's name as a folder can hold it: the part after the last "/" or
// "\", control characters dropped, blanks trimmed, leading full stops removed,
// at most k_drop_name_limit bytes (the extension kept where it can be).
std::string clean_drop_name(std::string_view given) {
  // The steps below work byte by byte and the result ends up in a JSON reply, so the name is made
  // valid UTF-8 before anything else.
  const std::string text = valid_utf8_text(given);
  std::string_view name = text;
  // Both separators count, so "C:\pics\a.png" and "pics/a.png" each give "a.png", and no folder
  // part of the given name reaches the target path.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (is_c1_control(name, i)) {
      ++i;
      continue;
    }
    kept += name[i];
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!kept.empty() && blank(kept.back())) kept.pop_back();
  // Blanks and full stops are skipped together, so ". .profile" becomes "profile". A name such as
  // ".." has nothing left and falls back to k_unnamed_drop, so the result is never empty and never
  // points at a parent folder.
  size_t start = 0;
  while (start < kept.size() && (blank(kept[start]) || kept[start] == '.')) ++start;
  kept.erase(0, start);
  if (kept.empty()) return std::string(k_unnamed_drop);
  if (kept.size() <= k_drop_name_limit) return kept;
  // Cut the stem on a character's boundary and keep a short extension.
  std::string ext;
  // An extension counts only up to 16 bytes with its full stop. With a longer one the whole name
  // is treated as the stem and simply cut at the limit.
  if (const auto dot = kept.rfind('.'); dot != std::string::npos && kept.size() - dot <= 16) ext = kept.substr(dot);
  std::string stem = kept.substr(0, kept.size() - ext.size());
  size_t cut = 0;
  for (size_t i = 0; i < stem.size();) {
    // At least one byte is taken each round, so the loop moves on even if the length comes back as
    // 0. With ".png" the stem may take 196 bytes: a three-byte character starting at byte 195
    // would end at 198, so the cut stays at 195.
    const size_t len = std::max<size_t>(utf8_sequence_length(stem, i), 1);
    if (i + len > k_drop_name_limit - ext.size()) break;
    i += len;
    cut = i;
  }
  return stem.substr(0, cut) + ext;
}

// "name (2).ext" for the second file of that name in one drop.
std::string numbered(const std::string& name, int n) {
  // Only the last full stop counts: "a.tar.gz" with 2 becomes "a.tar (2).gz". The number adds at
  // most six bytes for n up to 100, so a name of 200 bytes still fits the 255 a folder takes.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Gives the first match as a view into the target, still percent-encoded, so the target must
// outlive it. For "/x?name=a%20b#c" the key "name" gives "a%20b". A key without "=" gives an empty
// value, and a missing key gives nothing.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A dropped file written off the serving thread, and how it went.
struct DropWrite {
  std::mutex mutex;
  bool done = false;
  // Holds an empty path until the job fills it in, so it means something only once done is true.
  std::expected<fs::path, std::string> result;
  Timer* waiter = nullptr;  // serving thread only
};

}  // namespace

// ---- the writer ----

namespace webshell {

FileWriter::FileWriter(std::function<void()> save_storage, std::chrono::milliseconds pace)
    : save_storage_(std::move(save_storage)), pace_(pace) {
  // The thread starts in the constructor's body, when all members are ready for loop() to use.
  // Thread names on Linux are limited to 15 characters.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "window-files");
    loop();
  });
}

FileWriter::~FileWriter() { stop(); }

void FileWriter::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// A change while a save is owed neither adds a second save nor moves the due time, so steady
// writing can't put the save off for ever. With a pace of 2 s and a last save at 10 s, a change at
// 10.5 s is due at 12 s and one at 15 s is due at once.
void FileWriter::storage_changed() {
  {
    std::lock_guard lock(mutex_);
    if (storage_owed_) return;
    storage_owed_ = true;
    const auto now = std::chrono::steady_clock::now();
    storage_due_ = last_save_ ? std::max(now, *last_save_ + pace_) : now;
  }
  wake_.notify_one();
}

// May be called more than once: the destructor calls it again after finish_storage_and_drops, and
// the joinable check makes the second call harmless. It blocks until the queue has run, so it must
// not be called from a job.
void FileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Queued jobs go first, then a save that is due, then the wait. When stopping, the loop returns
// only after the queue is empty and an owed save was tried, whatever its due time. The mutex is
// released around jobs and saves, so other threads can go on queueing while a file is written.
void FileWriter::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; nothing may end the writer.
      }
      lock.lock();
      continue;
    }
    if (storage_owed_ && (stopping_ || std::chrono::steady_clock::now() >= storage_due_)) {
      // Cleared before the save reads the values, so a change made during the save is owed again
      // and gets a save of its own.
      storage_owed_ = false;
      // The pace counts from the save's start: a change that comes while the
      // file is being written waits its pace like any other.
      last_save_ = std::chrono::steady_clock::now();
      lock.unlock();
      try {
        save_storage_();
      } catch (...) {
      }
      lock.lock();
      continue;
    }
    if (stopping_) return;
    // Neither wait tests a condition of its own. After any wake, even a spurious one, the loop
    // starts over and checks everything under the lock.
    if (storage_owed_)
      wake_.wait_until(lock, storage_due_);
    else
      wake_.wait(lock);
  }
}

// The bridge script and the token exchange are not listed, since a page has no secret yet when it
// asks for them. The drop path is matched exactly or with a "/" after it, so a path that merely
// begins with the same letters doesn't count.
bool needs_session(std::string_view path) {
  return path == k_events_path || path.starts_with(k_invoke_path) || path.starts_with(k_reply_path) ||
         path == k_storage_path || path == k_quit_path ||
         path == k_drop_path || path.starts_with(std::string(k_drop_path) + "/");
}

}  // namespace webshell

// ---- the storage ----

void WebShell::Core::prepare_storage_and_drops() {
  // Must come before requests are served: keep_dropped_file uses the writer without a null check.
  writer = std::make_unique<FileWriter>([this] { save_storage(); }, options.timings.storage_save_pace);

  if (auto dir = private_scratch_dir(options.drops_folder_name)) {
    drops_root = *dir;
    // Copies left by a run that did not end in order.
    for (const auto& entry : list_dir(drops_root)) {
      std::error_code ec;
      fs::remove_all(entry.path, ec);
    }
  } else {
    log("warn", fmt::format("Files dropped on the window can't be taken: {}", dir.error()));
  }

  const fs::path& file = options.storage_file;
  if (file.empty()) return;
  auto bytes = read_file_if_present(file);
  if (!bytes) {
    // An unreadable file may still hold good data, so save_storage leaves it alone for the whole
    // run. The page can still read and write its storage in memory.
    storage.savable = false;
    log("err", fmt::format("The window's storage wasn't read, so it won't be saved this run: {}", bytes.error().text));
    return;
  }
  if (!*bytes) return;
  // With exceptions off, broken JSON gives a discarded value, which is no object and so fails the
  // shape check along with lists and non-string values.
  json stored = json::parse(**bytes, nullptr, false);
  bool shaped = stored.is_object();
  if (shaped)
    for (const auto& [key, value] : stored.items()) shaped = shaped && value.is_string();
  if (!shaped) {
    fs::path bad = file;
    bad += ".bad";
    if (replace_file(bad, **bytes))
      log("err", fmt::format("{} could not be read; it was kept as {}.", file.filename().string(),
                             bad.filename().string()));
    else
      log("err", fmt::format("{} could not be read and could not be kept aside.", file.filename().string()));
    return;
  }
  for (const auto& [key, value] : stored.items()) {
    auto text = value.get<std::string>();
    // Counted as storage_writes counts, key and value bytes together, because its limit check
    // starts from this total.
    storage.bytes += key.size() + text.size();
    storage.values.emplace(key, std::move(text));
  }
}

void WebShell::Core::finish_storage_and_drops() {
  // The writer has to stop before the folders are removed, or a job still queued could write into
  // a folder that is going away. An owed storage save also happens here.
  if (writer) writer->stop();
  if (!drops_root.empty()) {
    for (const auto& entry : list_dir(drops_root)) {
      std::error_code ec;
      fs::remove_all(entry.path, ec);
    }
  }
}

void WebShell::Core::save_storage() {
  const fs::path& file = options.storage_file;
  if (file.empty()) return;
  std::string bytes;
  {
    // The lock covers only the copy into JSON text. The disk work below runs without it, so a slow
    // disk doesn't hold up the page's reads and writes.
    std::lock_guard lock(storage.mutex);
    if (!storage.savable) return;
    json all = json::object();
    for (const auto& [key, value] : storage.values) all[key] = value;
    bytes = compact_json(all);
  }
  if (!is_dir(file.parent_path()))
    if (auto made = create_private_dir(file.parent_path()); !made) {
      log("err", fmt::format("The window's storage wasn't saved: {}", made.error().text));
      return;
    }
  fs::path temp = file;
  temp += ".tmp";
  auto saved = replace_file(file, bytes, {.mode = 0600, .temp = temp});
  std::lock_guard lock(storage.mutex);
  if (!saved && !storage.failed) log("err", fmt::format("The window's storage wasn't saved: {}", saved.error().text));
  // Remembers the outcome so that a failure is logged once and not at every pace. After a save
  // that works, the next failure is logged again.
  storage.failed = !saved;
}

WebShell::Core::Response WebShell::Core::storage_snapshot(const Request& req) {
  if (req.method() != http::verb::get)
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  std::string body;
  {
    std::lock_guard lock(storage.mutex);
    json all = json::object();
    for (const auto& [key, value] : storage.values) all[key] = value;
    body = compact_json(all);
  }
  return reply(req, http::status::ok, "application/json", std::move(body));
}

WebShell::Core::Response WebShell::Core::storage_writes(const Request& req) {
  if (req.method() == http::verb::get || req.method() == http::verb::head) return storage_snapshot(req);
  if (req.method() != http::verb::post)
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  const json writes = json::parse(req.body(), nullptr, false);
  bool shaped = writes.is_array();
  // The whole list is checked before the first write is applied, so a malformed batch changes
  // nothing. A null value is allowed and means the key is removed.
  if (shaped)
    for (const auto& w : writes)
      shaped = shaped && w.is_array() && w.size() == 2 && w[0].is_string() && (w[1].is_string() || w[1].is_null());
  if (!shaped) return reply(req, http::status::bad_request, "text/plain; charset=utf-8", plain(k_storage_shape));

  size_t refused = 0;
  bool changed = false;
  {
    std::lock_guard lock(storage.mutex);
    for (const auto& w : writes) {
      const auto& key = w[0].get_ref<const std::string&>();
      const auto at = storage.values.find(key);
      // The entry's old size is taken off before the limit is checked: with 10 bytes stored,
      // changing "k" from "abc" to "abcdef" makes 10 - 4 + 7 = 13. Since bytes already includes
      // the old entry, the subtraction can't go below zero.
      const size_t old = at == storage.values.end() ? 0 : key.size() + at->second.size();
      if (w[1].is_null()) {
        if (at == storage.values.end()) continue;
        storage.bytes -= old;
        storage.values.erase(at);
        changed = true;
        continue;
      }
      const auto& value = w[1].get_ref<const std::string&>();
      const size_t now = key.size() + value.size();
      if (key.size() > options.limits.storage_value || value.size() > options.limits.storage_value ||
          storage.bytes - old + now > options.limits.storage_total) {
        // Only this write is skipped and an older value of the key stays. Later writes in the
        // batch are still tried, and the reply is 200 with the number refused.
        ++refused;
        continue;
      }
      // Writing the same value again is not a change, so it causes no save.
      if (at != storage.values.end() && at->second == value) continue;
      storage.bytes = storage.bytes - old + now;
      storage.values.insert_or_assign(key, value);
      changed = true;
    }
  }
  if (refused) log("warn", fmt::format("The window's storage refused {} write(s) past its limits.", refused));
  if (changed && writer) writer->storage_changed();
  return reply(req, http::status::ok, "application/json", fmt::format("{{\"refused\":{}}}", refused));
}

// ---- drops ----

WebShell::Core::Response WebShell::Core::begin_drop(const Request& req) {
  if (req.method() != http::verb::post)
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  const auto id = random_hex(16);
  if (drops_root.empty() || !id)
    return reply(req, http::status::service_unavailable, "text/plain; charset=utf-8",
                 "Dropped files can't be taken: there is no private folder for them.\n");
  // The folder's name is the drop's id, random and made here, so nothing the page sends takes part
  // in it.
  const fs::path folder = drops_root / *id;
  if (auto made = create_private_dir(folder); !made) {
    log("err", fmt::format("A drop on the window failed: {}", made.error().text));
    return reply(req, http::status::internal_server_error, "text/plain; charset=utf-8",
                 fmt::format("Couldn't take the dropped files: {}\n", made.error().system_text()));
  }
  // Past the limit the oldest drop is forgotten, and files sent for it later are answered with
  // k_drop_gone.
  drops.push_back({*id, folder, 0, 0});
  while (drops.size() > k_open_drop_limit) drops.pop_front();
  return reply(req, http::status::ok, "application/json", fmt::format("{{\"drop\":\"{}\"}}", *id));
}

webshell::Task<WebShell::Core::Response> WebShell::Core::keep_dropped_file(Request& req) {
  if (req.method() != http::verb::post)
    co_return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  // The caller must route only paths that begin with k_drop_path and "/" here, because substr
  // throws when the path is shorter than that.
  const std::string_view id = path_of(req.target()).substr(k_drop_path.size() + 1);
  auto drop = std::find_if(drops.begin(), drops.end(), [&](const OpenDrop& d) { return d.id == id; });
  if (drop == drops.end()) co_return reply(req, http::status::not_found, "text/plain; charset=utf-8", plain(k_drop_gone));
  const uint64_t size = req.body().size();
  const auto& limits = options.limits;
  if (size > limits.drop_file_bytes)
    co_return reply(req, http::status::payload_too_large, "text/plain; charset=utf-8", file_too_large(limits));
  if (drop->files >= limits.drop_files)
    co_return reply(req, http::status::payload_too_large, "text/plain; charset=utf-8", too_many_files(limits));
  if (drop->bytes + size > limits.drop_bytes)
    co_return reply(req, http::status::payload_too_large, "text/plain; charset=utf-8", drop_too_large(limits));

  const auto given = query_value(req.target(), "name");
  const auto decoded = given ? percent_decode(*given) : std::nullopt;
  // A missing name or one that can't be decoded becomes an empty string, which clean_drop_name
  // turns into k_unnamed_drop.
  const std::string name = clean_drop_name(decoded.value_or(std::string()));
  // Held before the write, so files arriving together cannot pass the limits.
  drop->files += 1;
  drop->bytes += size;
  // Id and folder are copied because other requests may add or forget drops while this one waits,
  // which makes the iterator invalid.
  const std::string drop_id = drop->id;
  const fs::path folder = drop->folder;

  // The size was read before this move, which leaves the request without its body. The shared
  // pointer keeps the bytes alive for the writer, even if the coroutine is destroyed first.
  auto bytes = std::make_shared<std::string>(std::move(req.body()));
  auto write = std::make_shared<DropWrite>();
  writer->run([this, bytes, write, folder, name] {
    std::expected<fs::path, std::string> result = std::unexpected(std::string("No name was free."));
    // A taken name (EEXIST) leads to the next number: "a.png", "a (2).png", up to "a (100).png".
    // Any other error ends the loop at once, since another name wouldn't help.
    for (int n = 1; n <= 100; ++n) {
      const fs::path target = folder / (n == 1 ? name : numbered(name, n));
      auto made = write_new_file(target, *bytes, 0600);
      if (made) {
        result = target;
        break;
      }
      if (made.error().code != EEXIST) {
        result = std::unexpected(made.error().system_text());
        break;
      }
    }
    {
      std::lock_guard lock(write->mutex);
      write->done = true;
      write->result = std::move(result);
    }
    // The timer may be touched only on the serving thread, so the wake-up is posted there. It
    // can't run between the check of done and the start of the wait, because the coroutine holds
    // that thread until it suspends.
    asio::post(io, [write] {
      std::lock_guard lock(write->mutex);
      if (write->waiter) write->waiter->cancel();
    });
  });

  // Set to the latest possible time, so in practice only the cancel posted by the job ends the
  // wait.
  Timer timer(io.get_executor(), Timer::time_point::max());
  {
    std::lock_guard lock(write->mutex);
    write->waiter = &timer;
  }
  // Clears the pointer to the local timer however the coroutine ends, also when its frame is
  // destroyed during the wait. A wake-up posted later then finds null and does nothing.
  AtExit forget{[&] {
    std::lock_guard lock(write->mutex);
    write->waiter = nullptr;
  }};
  for (;;) {
    {
      std::lock_guard lock(write->mutex);
      if (write->done) break;
    }
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>(), ec));
  }
  // Declared after forget and so released before it runs. Forget locks the same mutex, which would
  // deadlock if this lock were still held.
  std::lock_guard lock(write->mutex);
  if (!write->result) {
    log("err", fmt::format("A file dropped on the window wasn't kept: {}", write->result.error()));
    // The drop may still be open: what was held for this file is free again.
    for (auto& d : drops)
      if (d.id == drop_id) {
        d.files -= 1;
        d.bytes -= size;
      }
    co_return reply(req, http::status::internal_server_error, "text/plain; charset=utf-8",
                    fmt::format("Couldn't keep the dropped file: {}\n", write->result.error()));
  }
  co_return reply(req, http::status::ok, "application/json",
                  compact_json(json{{"path", write->result->string()}}));
}

std::string WebShell::Core::too_large_text(std::string_view path) const {
  if (path.starts_with(std::string(k_drop_path) + "/")) return file_too_large(options.limits);
  return "The request is too large.\n";
}

// A new drop's own request, without an id after the path, gets the small default; only the
// requests that carry a file get the file limit.
uint64_t WebShell::Core::body_limit_for(std::string_view path) const {
  if (path.starts_with(k_invoke_path)) return 64ull * 1024 * 1024;  // pictures and recordings as Base64
  if (path.starts_with(std::string(k_drop_path) + "/")) return options.limits.drop_file_bytes;
  if (path == k_storage_path) return k_storage_body_limit;
  return 16 * 1024;  // page requests carry no body to speak of
}

}  // namespace tovan::platform
