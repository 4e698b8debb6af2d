/*
 * Checks the condition first, then about every 5 ms, so one that already holds succeeds even with
 * a zero timeout.
 */
#include "support/wait.h"

#include <thread>

namespace tovan::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tovan::test
