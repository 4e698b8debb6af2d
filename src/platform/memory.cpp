#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovan::platform {

namespace {

std::atomic<int64_t> last_release_ms{0};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void limit_memory_arenas(int arenas) {
  (void)::mallopt(M_ARENA_MAX, arenas);
  // The large-block threshold stays glibc's own, which rises to the largest
  // block freed so far. Fixed low, every large block (a list reply, a chat's
  // text, a read buffer) was a fresh mapping whose every page faulted in:
  // lists and downloads ran several times slower for a few MB less.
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
