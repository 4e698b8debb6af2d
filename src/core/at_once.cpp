#include "core/at_once.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/crash.h"

namespace tovan {

void run_at_once(const std::string& name, size_t count, const std::function<void(size_t)>& job) {
  struct Helpers {
    std::vector<std::thread> threads;
    ~Helpers() {
      for (auto& thread : threads) thread.join();
    }
  } helpers;
  size_t started = 1;
  for (; started < count; ++started) {
    try {
      helpers.threads.push_back(spawn_guarded_thread(name, [&job, started] { job(started); }));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (count > 0) job(0);
  for (size_t k = started; k < count; ++k) job(k);
}

}  // namespace tovan
