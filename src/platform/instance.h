#pragma once
// One running copy per user: a lock file and a socket through which a second
// start asks the running copy to show its window. Both live in a private folder.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tovan::platform {

// $XDG_RUNTIME_DIR/tovan-desktop, else /tmp/tovan-desktop-<uid>: created 0700
// and checked to be a real folder owned by this user.
std::expected<std::filesystem::path, std::string> instance_dir();

// The one-copy lock, held until the process ends (or the object goes).
class OneCopyLock {
 public:
  // nullopt when another process holds the lock; an error text when the lock
  // file cannot be opened.
  static std::expected<std::optional<OneCopyLock>, std::string> try_take(const std::filesystem::path& dir);
  // Whether some process holds the lock right now.
  static bool held_elsewhere(const std::filesystem::path& dir);
  OneCopyLock(OneCopyLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OneCopyLock& operator=(OneCopyLock&&) = delete;
  ~OneCopyLock();
  int fd() const { return fd_; }

 private:
  explicit OneCopyLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Listens on the show-window socket; each connection of this user gets the
// handler's answer (the window's address) written back.
class ShowWindowListener {
 public:
  using Handler = std::function<std::string()>;
  static std::expected<std::unique_ptr<ShowWindowListener>, std::string> start(const std::filesystem::path& dir,
                                                                               Handler handler);
  ~ShowWindowListener();
  int fd() const { return fd_; }

 private:
  ShowWindowListener(int fd, Handler handler);
  void loop();
  int fd_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Asks the running copy to show its window; returns what it answered.
std::expected<std::string, std::string> ask_running_copy_to_show(const std::filesystem::path& dir);

}  // namespace tovan::platform
