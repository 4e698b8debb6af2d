#pragma once
// This program's own stored files (settings, identity, devices, pins, chats,
// and every store to come): written whole through the store's "<name>.tmp"
// sibling (0600, flushed, renamed over it), with one lock per stored file that
// a load-change-save holds for the whole cycle. A file that is there but fails
// its strict read is copied to "<name>.bad" before anything overwrites it.
#include <algorithm>
#include <chrono>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runtime.h"
#include "platform/files.h"

namespace tovan {

using platform::FileError;
using platform::FileResult;

// A stored file's lock, held. Saves ask for it, so a save outside a held
// cycle does not compile.
class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  friend class StoreFile;
  explicit StoreLock(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// One stored file and its lock (every StoreFile of the same path in this
// process shares the one lock).
class StoreFile {
 public:
  explicit StoreFile(std::filesystem::path file);

  const std::filesystem::path& path() const { return file_; }
  // "<name>.tmp" beside it: "<name>.json.tmp" for a JSON store.
  std::filesystem::path temp_path() const;

  // Held over a whole load-change-save.
  [[nodiscard]] StoreLock lock() const { return StoreLock(mutex_); }

  // The file's bytes as they are now; nothing when it does not exist. Needs no
  // lock: a save replaces the file in one step.
  FileResult<std::optional<std::string>> read() const;

  // Writes the store whole through temp_path(); the old file stays whole when
  // anything fails, and the failure comes back.
  FileResult<void> save(const StoreLock& held, std::string_view bytes) const;
  // The same with the bytes given as pieces in order (a large file's parts,
  // written without joining them).
  FileResult<void> save(const StoreLock& held, std::span<const std::string_view> pieces) const;

  // Copies the file as it is now to "<name>.bad" (replacing an older copy) and
  // logs what it did; false when no copy could be made.
  bool keep_bad_copy(const StoreLock& held) const noexcept;

 private:
  bool holds(const StoreLock& held) const { return held.mutex_ == mutex_ && held.lock_.owns_lock(); }
  std::filesystem::path file_;
  std::shared_ptr<std::mutex> mutex_;
};

namespace store_detail {
// Logs a store that could not be read, naming the file only.
void log_unreadable(const std::filesystem::path& file, const FileError& error) noexcept;
// The kept stores of the run, for flush_kept_stores.
using Flush = std::function<bool(std::chrono::steady_clock::time_point)>;
void add_flush(const void* store, Flush flush);
void remove_flush(const void* store);
}  // namespace store_detail

// For the program's orderly stop: every kept store's writes left behind are
// finished, and a change whose write failed is tried once more, before the
// deadline. False when some store's write did not finish in time.
bool flush_kept_stores(std::chrono::steady_clock::time_point deadline);
// How long the stop waits for them.
inline constexpr std::chrono::milliseconds k_stop_flush_limit{3000};

// Removes what a store's write left behind when the program stopped half way
// (a crash, a power cut) from the folder: files of the stores' own naming
// only, "<name>.json.tmp" and ".<name>.json.XXXXXX.tmp", never anything else
// (nor a link). Returns how many went.
size_t remove_leftover_store_temps(const std::filesystem::path& folder);

template <class T>
using Loaded = FileResult<std::optional<T>>;

// The stored value, read under the store's lock: nothing when the file is
// missing, or when it is there but parse (text -> std::optional<T>) refuses
// it; such a file is kept as "<name>.bad" first. A file that cannot be read is
// an error (and logged), so a save never overwrites it blind.
template <class T, class Parse>
Loaded<T> load_store(const StoreFile& store, const StoreLock& held, Parse&& parse);

// A store read on hot paths: loaded from its file once, read under a shared
// lock, changed under the exclusive lock and written through. A write that
// failed is tried again with the next change; the value in memory keeps the
// change either way. While the file is there but cannot be read, reads see the
// empty value and changes are refused, so the file is never overwritten blind.
// A file that fails its strict read is kept aside and, when a salvage is
// given, the store starts from what the salvage still finds in it.
//
// Lock order: the write order, then the value's lock, then the file's lock.
template <class T>
class KeptStore {
 public:
  using Parse = std::function<std::optional<T>(std::string_view)>;
  using Write = std::function<std::string(const T&)>;
  using Salvage = std::function<T(std::string_view)>;
  // Told (on the writer's thread) when a write left behind fails after the
  // last one went through; not again until one has gone through.
  using Failed = std::function<void(const FileError&)>;

  KeptStore(std::filesystem::path file, Parse parse, Write write, Salvage salvage = {})
      : file_(std::move(file)), parse_(std::move(parse)), write_(std::move(write)), salvage_(std::move(salvage)) {
    store_detail::add_flush(this, [this](std::chrono::steady_clock::time_point deadline) { return flush(deadline); });
  }
  ~KeptStore() {
    store_detail::remove_flush(this);
    wait_for_writes();
  }
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;

  // What read(value) returns, called under the shared lock.
  template <class F>
  auto read(F&& f) const {
    {
      std::shared_lock lock(mutex_);
      if (loaded_) return std::forward<F>(f)(*value_);
    }
    std::unique_lock lock(mutex_);
    (void)load_locked();
    return std::forward<F>(f)(*value_);
  }

  // Loads the file unless that is done; an error while it cannot be read.
  FileResult<void> load() const {
    std::unique_lock lock(mutex_);
    return load_locked();
  }
  bool loaded() const {
    std::shared_lock lock(mutex_);
    return loaded_;
  }

  // Calls change(value) under the exclusive lock, then writes the store when
  // the change says it changed something (returns true, or returns nothing),
  // or when an earlier write failed.
  template <class F>
  FileResult<void> change(F&& f) {
    std::lock_guard order(write_order_);
    std::string bytes;
    uint64_t version = 0;
    {
      std::unique_lock lock(mutex_);
      if (auto loaded = load_locked(); !loaded) return loaded;
      if (!apply(std::forward<F>(f)) && !unsaved_) return {};
      version = ++version_;
      bytes = write_(*value_);
    }
    auto saved = save(bytes);
    std::unique_lock lock(mutex_);
    note_saved(version, saved);
    return saved;
  }

  // The same change, but the write is handed to the store's writer and not
  // waited for: writes left behind coalesce, a failed one is told to failed
  // and tried again with the next change. An error only when the change was
  // refused (the file cannot be read).
  template <class F>
  FileResult<void> change_behind(F&& f, Failed failed = {}) {
    {
      std::unique_lock lock(mutex_);
      if (auto loaded = load_locked(); !loaded) return loaded;
      if (!apply(std::forward<F>(f)) && !unsaved_) return {};
      ++version_;
    }
    std::lock_guard writer(writer_mutex_);
    if (failed) failed_ = std::move(failed);
    if (write_queued_) return {};
    write_queued_ = true;
    ++writes_in_flight_;
    submit_blocking([this] { write_behind(); });
    return {};
  }

  // Returns once every write left behind so far has been tried.
  void wait_for_writes() const {
    std::unique_lock writer(writer_mutex_);
    writes_done_.wait(writer, [&] { return writes_in_flight_ == 0; });
  }

  // Waits for the writes left behind until the deadline, then writes what is
  // still not on disk (a change whose write failed). False when a write did
  // not finish in time or failed again.
  bool flush(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock writer(writer_mutex_);
      if (!writes_done_.wait_until(writer, deadline, [&] { return writes_in_flight_ == 0; })) return false;
    }
    std::unique_lock order(write_order_, deadline);
    if (!order.owns_lock()) return false;
    std::string bytes;
    uint64_t version = 0;
    {
      std::shared_lock lock(mutex_);
      if (!loaded_ || (version_ == saved_version_ && !unsaved_)) return true;
      version = version_;
      bytes = write_(*value_);
    }
    auto saved = save(bytes);
    std::unique_lock lock(mutex_);
    note_saved(version, saved);
    return static_cast<bool>(saved);
  }

  // A write has failed and no later one has gone through yet.
  bool unsaved() const {
    std::shared_lock lock(mutex_);
    return unsaved_;
  }

 private:
  template <class F>
  bool apply(F&& f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(*value_);
      return true;
    } else {
      return static_cast<bool>(std::forward<F>(f)(*value_));
    }
  }

  FileResult<void> save(const std::string& bytes) const {
    auto held = file_.lock();
    return file_.save(held, bytes);
  }

  // Under the exclusive lock; true when this write is the first to fail.
  bool note_saved(uint64_t version, const FileResult<void>& saved) {
    if (saved) {
      saved_version_ = std::max(saved_version_, version);
      unsaved_ = false;
      return false;
    }
    const bool first = !unsaved_;
    unsaved_ = true;
    return first;
  }

  void write_behind() {
    std::lock_guard order(write_order_);
    Failed failed;
    {
      std::lock_guard writer(writer_mutex_);
      write_queued_ = false;  // a change from now on needs another write
      failed = failed_;
    }
    std::string bytes;
    uint64_t version = 0;
    {
      std::shared_lock lock(mutex_);
      version = version_;
      if (version != saved_version_ || unsaved_) bytes = write_(*value_);
    }
    if (!bytes.empty()) {
      auto saved = save(bytes);
      bool first_failure = false;
      {
        std::unique_lock lock(mutex_);
        first_failure = note_saved(version, saved);
      }
      if (first_failure && failed) failed(saved.error());
    }
    std::lock_guard writer(writer_mutex_);
    --writes_in_flight_;
    writes_done_.notify_all();
  }

  // Under the exclusive lock; the store's own lock is only ever taken after it.
  FileResult<void> load_locked() const {
    if (loaded_) return {};
    auto held = file_.lock();
    auto bytes = file_.read();
    if (!bytes) {
      store_detail::log_unreadable(file_.path(), bytes.error());
      if (!value_) value_ = T{};
      return std::unexpected(std::move(bytes.error()));
    }
    std::optional<T> value;
    if (*bytes) {
      value = parse_(std::string_view(**bytes));
      if (!value) {
        file_.keep_bad_copy(held);
        if (salvage_) value = salvage_(std::string_view(**bytes));
      }
    }
    value_ = value ? std::move(*value) : T{};
    loaded_ = true;
    return {};
  }

  StoreFile file_;
  Parse parse_;
  Write write_;
  Salvage salvage_;
  std::timed_mutex write_order_;  // one write at a time, each of a value no older than the last
  mutable std::shared_mutex mutex_;
  mutable std::optional<T> value_;
  mutable bool loaded_ = false;
  bool unsaved_ = false;
  uint64_t version_ = 0;        // changes made
  uint64_t saved_version_ = 0;  // the newest change on disk
  mutable std::mutex writer_mutex_;
  mutable std::condition_variable writes_done_;
  Failed failed_;
  bool write_queued_ = false;
  int writes_in_flight_ = 0;
};

// As load_store, but a file that parse refuses is kept aside and then read
// by salvage (text -> std::optional<T>) for what it still holds; damaged
// tells the caller it happened.
template <class T, class Parse, class Salvage>
Loaded<T> load_store(const StoreFile& store, const StoreLock& held, Parse&& parse, Salvage&& salvage, bool& damaged);

// ---- templates ----

template <class T, class Parse>
Loaded<T> load_store(const StoreFile& store, const StoreLock& held, Parse&& parse) {
  auto bytes = store.read();
  if (!bytes) {
    store_detail::log_unreadable(store.path(), bytes.error());
    return std::unexpected(std::move(bytes.error()));
  }
  if (!*bytes) return std::optional<T>{};
  std::optional<T> value = std::forward<Parse>(parse)(std::string_view(**bytes));
  if (!value) store.keep_bad_copy(held);
  return value;
}

template <class T, class Parse, class Salvage>
Loaded<T> load_store(const StoreFile& store, const StoreLock& held, Parse&& parse, Salvage&& salvage, bool& damaged) {
  damaged = false;
  auto bytes = store.read();
  if (!bytes) {
    store_detail::log_unreadable(store.path(), bytes.error());
    return std::unexpected(std::move(bytes.error()));
  }
  if (!*bytes) return std::optional<T>{};
  std::optional<T> value = std::forward<Parse>(parse)(std::string_view(**bytes));
  if (value) return value;
  damaged = true;
  store.keep_bad_copy(held);
  return std::optional<T>(std::forward<Salvage>(salvage)(std::string_view(**bytes)));
}

}  // namespace tovan
