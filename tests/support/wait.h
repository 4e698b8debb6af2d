#pragma once
// Polls a condition until it holds or the time is up.
#include <chrono>
#include <functional>

namespace tovan::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tovan::test
