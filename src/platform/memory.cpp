#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovan::platform {

namespace {

std::atomic<int64_t> last_release_ms{0};

constexpr int k_own_pages_from = 128 * 1024;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void limit_memory_arenas(int arenas) {
  (void)::mallopt(M_ARENA_MAX, arenas);
  // Large blocks (a chat file's text, its serialised copy, read buffers) get
  // pages of their own that go back when freed. Left to itself glibc raises
  // this bound to the largest block freed so far, and later ones land in the
  // arenas between small ones, where a trim cannot reach them.
  (void)::mallopt(M_MMAP_THRESHOLD, k_own_pages_from);
}

void release_free_memory() noexcept {
  (void)::malloc_trim(0);
  last_release_ms.store(now_ms(), std::memory_order_relaxed);
}

bool release_free_memory_if_due() noexcept {
  const auto now = now_ms();
  auto last = last_release_ms.load(std::memory_order_relaxed);
  // One thread wins the slot; the others skip.
  if (now - last < 1000 || !last_release_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  (void)::malloc_trim(0);
  return true;
}

}  // namespace tovan::platform
