#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/codes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_fail_renames{false};

std::shared_ptr<std::mutex> target_mutex(const fs::path& target) {
  // Never destroyed: a background task may still save a file while the
  // process ends.
  static auto& table_mutex = *new std::mutex;
  static auto& table = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::error_code ec;
  auto key = fs::absolute(target, ec).lexically_normal().string();
  if (ec) key = target.string();
  std::lock_guard lock(table_mutex);
  auto& slot = table[key];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  if (table.size() > 256) {
    std::erase_if(table, [](const auto& kv) { return kv.second.expired(); });
  }
  return fresh;
}

bool write_whole(const fs::path& path, std::string_view bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (ok && sync && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  auto tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

void write_file_atomically(const fs::path& target, std::string_view bytes) noexcept {
  try {
    auto guard = target_mutex(target);
    std::lock_guard lock(*guard);
    const auto tmp = atomic_temp_path(target);
    if (!write_whole(tmp, bytes, true)) return;
    if (!g_fail_renames.load() && ::rename(tmp.c_str(), target.c_str()) == 0) {
      sync_dir(target.parent_path());
      return;
    }
    write_whole(target, bytes, true);
  } catch (...) {
  }
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path temp =
      target.parent_path() / (std::string(".") + target.filename().string() + "." + random_code(8) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  sync_dir(target.parent_path());
  return {};
}

bool create_private_dir(const fs::path& dir) noexcept {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

void keep_bad_copy(const fs::path& store) noexcept {
  std::error_code ec;
  auto bad = store;
  bad += ".bad";
  fs::copy_file(store, bad, fs::copy_options::overwrite_existing, ec);
  file_log("err", ec ? store.filename().string() + " could not be read and could not be kept aside."
                     : store.filename().string() + " could not be read; it was kept as " +
                           bad.filename().string() + ".");
}

std::expected<void, std::string> send_to_printer(const fs::path& file) {
  // The path travels as its own argument after "--", never inside a command text.
  auto result = platform::run_process({"lp", "--", file.string()}, "");
  if (!result) return std::unexpected("Couldn't start printing: " + result.error());
  if (result->exit_code == 0) return {};
  return std::unexpected("The printer wouldn't take it: " + trim_white(utf8_lossy(result->err)));
}

#ifdef TOVAN_TEST_HOOKS
void fail_atomic_renames_for_tests(bool fail) { g_fail_renames.store(fail); }
#endif

}  // namespace tovan
