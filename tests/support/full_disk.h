#pragma once
// A full disk for the whole test program while the object lives: no file
// grows past a few bytes, so a write fails part way with "File too large" as
// it would on a disk with no room left. Every thread sees it, so saves made
// on a server's own threads fail too. Files already there stay readable.
#include <sys/resource.h>

#include <csignal>

namespace tovan::test {

class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes = 16) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tovan::test
