#pragma once
// This program's own stored files (settings, identity, devices, pins, chats,
// and every store to come): written whole through the store's "<name>.tmp"
// sibling (0600, flushed, renamed over it), with one lock per stored file that
// a load-change-save holds for the whole cycle. A file that is there but fails
// its strict read is copied to "<name>.bad" before anything overwrites it.
#include <cassert>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

  // Copies the file as it is now to "<name>.bad" (replacing an older copy) and
  // logs that it did.
  void keep_bad_copy(const StoreLock& held) const noexcept;

 private:
  bool holds(const StoreLock& held) const { return held.mutex_ == mutex_ && held.lock_.owns_lock(); }
  std::filesystem::path file_;
  std::shared_ptr<std::mutex> mutex_;
};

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
template <class T>
class KeptStore {
 public:
  using Parse = std::function<std::optional<T>(std::string_view)>;
  using Write = std::function<std::string(const T&)>;

  KeptStore(std::filesystem::path file, Parse parse, Write write)
      : file_(std::move(file)), parse_(std::move(parse)), write_(std::move(write)) {}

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

  // Calls change(value) under the exclusive lock, then writes the store when
  // the change says it changed something (returns true, or returns nothing),
  // or when an earlier write failed.
  template <class F>
  FileResult<void> change(F&& f) {
    std::unique_lock lock(mutex_);
    if (auto loaded = load_locked(); !loaded) return loaded;
    bool changed = true;
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>)
      std::forward<F>(f)(*value_);
    else
      changed = static_cast<bool>(std::forward<F>(f)(*value_));
    if (!changed && !unsaved_) return {};
    const std::string bytes = write_(*value_);
    auto held = file_.lock();
    auto saved = file_.save(held, bytes);
    unsaved_ = !saved;
    return saved;
  }

  // A write has failed and no later one has gone through yet.
  bool unsaved() const {
    std::shared_lock lock(mutex_);
    return unsaved_;
  }

 private:
  // Under the exclusive lock; the store's own lock is only ever taken after it.
  FileResult<void> load_locked() const {
    if (loaded_) return {};
    auto held = file_.lock();
    auto stored = load_store<T>(file_, held, parse_);
    if (!stored) {
      if (!value_) value_ = T{};
      return std::unexpected(std::move(stored.error()));
    }
    value_ = stored->has_value() ? std::move(**stored) : T{};
    loaded_ = true;
    return {};
  }

  StoreFile file_;
  Parse parse_;
  Write write_;
  mutable std::shared_mutex mutex_;
  mutable std::optional<T> value_;
  mutable bool loaded_ = false;
  bool unsaved_ = false;
};

// ---- templates ----

namespace store_detail {
// Logs a store that could not be read, naming the file only.
void log_unreadable(const std::filesystem::path& file, const FileError& error) noexcept;
}  // namespace store_detail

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

}  // namespace tovan
