#pragma once
// Opens an address in the user's default browser.
#include <expected>
#include <functional>
#include <string>

namespace tovan::platform {

// Starts xdg-open with the address as its one argument (never through a
// shell) and does not wait for the browser. The error is the system's text.
std::expected<void, std::string> open_in_browser(const std::string& url);

#ifdef TOVAN_TEST_HOOKS
// Replaces the browser for this process (an empty function: xdg-open again).
void set_browser_for_tests(std::function<std::expected<void, std::string>(const std::string& url)> open);
#endif

}  // namespace tovan::platform
