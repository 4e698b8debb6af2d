/*
 * Hands an address to xdg-open as a child process and reaps that child on a detached thread, so
 * the caller has its answer once the child is spawned; test builds can put a function in its
 * place.
 */
#include "platform/opener.h"

#include <mutex>
#include <thread>

#include "platform/process.h"

namespace tovan::platform {

namespace {

#ifdef TOVAN_TEST_HOOKS
std::mutex g_mutex;
std::function<std::expected<void, std::string>(const std::string&)> g_test_browser;
#endif

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url) {
#ifdef TOVAN_TEST_HOOKS
  {
    std::function<std::expected<void, std::string>(const std::string&)> browser;
    {
      // Copied under the lock but called after its release, so the replacement may itself call
      // set_browser_for_tests without a deadlock.
      std::lock_guard lock(g_mutex);
      browser = g_test_browser;
    }
    if (browser) return browser(url);
  }
#endif
  auto child = spawn_process({"xdg-open", url});
  if (!child) return std::unexpected(child.error());
  // xdg-open may stay until the browser it started ends.
  std::thread([pid = child->pid] { wait_process(pid); }).detach();
  return {};
}

#ifdef TOVAN_TEST_HOOKS
void set_browser_for_tests(std::function<std::expected<void, std::string>(const std::string& url)> open) {
  std::lock_guard lock(g_mutex);
  g_test_browser = std::move(open);
}
#endif

}  // namespace tovan::platform
