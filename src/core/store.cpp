/*
 * Gives each stored path one process-wide mutex and builds the file work of StoreFile on it. Reads
 * go straight to the platform layer, while saves and bad copies expect the caller to hold the
 * StoreLock made from that same mutex. A separate registry maps each kept store's address to its
 * flush function: stores enter and leave it through store_detail, and flush_kept_stores runs what
 * is registered. Leftover temp files are recognised by name alone, so the patterns must follow the
 * names the writers use.
 */
#include "core/store.h"

#include <algorithm>
#include <map>

#include "core/log.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// The one lock of each stored path. Never destroyed: a background task may
// still save a store while the process ends.
std::shared_ptr<std::mutex> lock_of(const fs::path& file) {
  static auto& table_mutex = *new std::mutex;
  // Weak pointers let a mutex go once no StoreFile or StoreLock owns it; an expired slot is
  // refilled on the next request.
  static auto& table = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  static size_t prune_at = 256;
  std::error_code ec;
  // Normalising makes "a/../b.json" and "b.json" share one lock.
  auto key = fs::absolute(file, ec).lexically_normal().string();
  if (ec) key = file.lexically_normal().string();
  std::lock_guard lock(table_mutex);
  auto& slot = table[key];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  if (table.size() > prune_at) {
    std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    // Doubling keeps full sweeps rare: if 257 entries shrink to 200, the next sweep waits until
    // the table exceeds 400.
    prune_at = std::max<size_t>(256, table.size() * 2);
  }
  return fresh;
}

}  // namespace

StoreFile::StoreFile(fs::path file) : file_(std::move(file)), mutex_(lock_of(file_)) {}

fs::path StoreFile::temp_path() const {
  auto temp = file_;
  temp += ".tmp";
  return temp;
}

FileResult<std::optional<std::string>> StoreFile::read() const { return platform::read_file_if_present(file_); }

FileResult<void> StoreFile::save(const StoreLock& held, std::string_view bytes) const {
  assert(holds(held));
  return platform::replace_file(file_, bytes, {.temp = temp_path()});
}

FileResult<void> StoreFile::save(const StoreLock& held, std::span<const std::string_view> pieces) const {
  assert(holds(held));
  auto replacement = platform::FileReplacement::start(file_, {.temp = temp_path()});
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (auto written = replacement->write(pieces); !written) return written;
  return replacement->commit();
}

bool StoreFile::keep_bad_copy(const StoreLock& held) const noexcept {
  assert(holds(held));
  // The function is noexcept, so an exception from building strings or logging must end here as
  // false rather than terminate the program.
  try {
    const std::string name = file_.filename().string();
    auto bad = file_;
    bad += ".bad";
    auto bytes = platform::read_file(file_);
    if (bytes) {
      if (auto copied = platform::replace_file(bad, *bytes); copied) {
        file_log("err", name + " could not be read; it was kept as " + bad.filename().string() + ".");
        return true;
      }
    }
    file_log("err", name + " could not be read and could not be kept aside.");
  } catch (...) {
  }
  return false;
}

namespace {

// "<name>.json.tmp", or a unique sibling ".<name>.json.XXXXXX.tmp".
bool is_store_temp_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  if (!name.starts_with('.')) return name.ends_with(".json.tmp");
  name.remove_suffix(4);
  // ".a.json.Ab12Cd.tmp" has lost ".tmp" by now; the dot seventh from the end starts the
  // six-character suffix, and removing it leaves ".a.json".
  if (name.size() < 7 || name[name.size() - 7] != '.') return false;
  name.remove_suffix(7);
  return name.ends_with(".json") && name.size() > 6;
}

}  // namespace

size_t remove_leftover_store_temps(const fs::path& folder) {
  size_t removed = 0;
  for (const auto& entry : platform::list_dir(folder)) {
    if (entry.is_link || entry.kind != platform::FileKind::file) continue;
    if (!is_store_temp_name(entry.path.filename().string())) continue;
    if (platform::remove_file(entry.path)) ++removed;
  }
  return removed;
}

namespace {

struct Flushes {
  std::mutex mutex;
  std::map<const void*, store_detail::Flush> table;
};

Flushes& flushes() {
  // Never destroyed: stores kept for the run may outlive static destruction.
  static auto* f = new Flushes();
  return *f;
}

}  // namespace

bool flush_kept_stores(std::chrono::steady_clock::time_point deadline) {
  auto& f = flushes();
  // Held through every flush, so remove_flush in a store's destructor waits and no store goes away
  // mid-flush. A flush must not add or remove stores, or it would deadlock.
  std::lock_guard lock(f.mutex);
  bool all = true;
  // flush comes before "&& all" so that one failure doesn't skip the remaining stores.
  for (auto& [store, flush] : f.table) all = flush(deadline) && all;
  return all;
}

namespace store_detail {

void add_flush(const void* store, Flush flush) {
  auto& f = flushes();
  std::lock_guard lock(f.mutex);
  f.table[store] = std::move(flush);
}

void remove_flush(const void* store) {
  auto& f = flushes();
  std::lock_guard lock(f.mutex);
  f.table.erase(store);
}

void log_unreadable(const fs::path& file, const FileError& error) noexcept {
  try {
    file_log("err", error.text);
  } catch (...) {
  }
}
}  // namespace store_detail

}  // namespace tovan
