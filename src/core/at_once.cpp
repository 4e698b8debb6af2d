/*
 * Fans a job out over threads, keeps each index's exception in its own slot, so without a lock,
 * and rethrows only after the threads are joined.
 */
#include "core/at_once.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/crash.h"

namespace tovan {

void run_at_once(const std::string& name, size_t count, const std::function<void(size_t)>& job) {
  std::vector<std::exception_ptr> failed(count);
  const auto run = [&](size_t k) {
    try {
      job(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  {
    // Joining in the destructor also covers leaving by an exception: the threads use run and
    // failed by reference.
    struct Helpers {
      std::vector<std::thread> threads;
      ~Helpers() {
        for (auto& thread : threads) thread.join();
      }
    } helpers;
    for (size_t k = 0; k < count; ++k) {
      bool started = false;
      try {
        helpers.threads.push_back(spawn_guarded_thread(name, [&run, k] { run(k); }));
        started = true;
      } catch (const std::system_error&) {
      }
      if (!started) run(k);
    }
  }
  // The lowest index wins, not the earliest failure: if jobs 1 and 3 threw, 3's exception is
  // dropped.
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace tovan
