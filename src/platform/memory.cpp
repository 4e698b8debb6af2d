#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tovan::platform {

namespace {

std::atomic<int64_t> last_release_ms{std::numeric_limits<int64_t>::min() / 2};
// Resident bytes right after the last release (0: none yet).
std::atomic<uint64_t> resident_after_release{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void release_now(int64_t at) noexcept {
  (void)::malloc_trim(0);
  last_release_ms.store(at, std::memory_order_relaxed);
  resident_after_release.store(resident_bytes(), std::memory_order_relaxed);
}

}  // namespace

void limit_memory_arenas(int arenas) {
  (void)::mallopt(M_ARENA_MAX, arenas);
}

void take_memory_arena() noexcept {
  // Kept through a volatile pointer: a malloc freed at once may be left out.
  void* volatile block = ::malloc(1);
  ::free(block);
}

void set_memory_thresholds() {
  // Left to glibc, the top's threshold follows the large-block one at twice
  // its size, 64 MiB: more than a thread arena's heap (64 MiB) can ever hold
  // free at its top, and malloc_trim trims only the main heap's top. What a
  // burst of work left at the top of a thread arena's heap then stayed
  // resident for good, whatever was released later. Setting either size
  // fixes both, so both are set.
  (void)::mallopt(M_MMAP_THRESHOLD, k_large_block);
  (void)::mallopt(M_TRIM_THRESHOLD, k_heap_top_kept);
}

bool release_worth_it(uint64_t resident_now, uint64_t resident_after_last_release) {
  return resident_now >= resident_after_last_release + k_release_growth;
}

uint64_t resident_bytes() noexcept {
  // statm: sizes in pages; the second field is the resident set.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const char* at = text;
  const char* end = text + n;
  while (at < end && *at != ' ') ++at;  // the whole size
  while (at < end && *at == ' ') ++at;
  uint64_t pages = 0;
  if (std::from_chars(at, end, pages).ec != std::errc()) return 0;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void release_free_memory() noexcept { release_now(now_ms()); }

bool release_free_memory_if_due() noexcept {
  const auto now = now_ms();
  auto last = last_release_ms.load(std::memory_order_relaxed);
  if (now - last < 1000) return false;
  const uint64_t resident = resident_bytes();
  // Unknown size: release as before rather than never.
  if (resident != 0 && !release_worth_it(resident, resident_after_release.load(std::memory_order_relaxed))) {
    // Shrunk below the last measure (large blocks went back whole): measure from here.
    if (resident < resident_after_release.load(std::memory_order_relaxed))
      resident_after_release.store(resident, std::memory_order_relaxed);
    return false;
  }
  // One thread wins the slot; the others skip.
  if (!last_release_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  release_now(now);
  return true;
}

}  // namespace tovan::platform
