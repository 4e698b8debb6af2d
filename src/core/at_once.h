#pragma once
// Work split in a few parts that run at the same time, on threads of their
// own (never a pool's, whose jobs must not wait on each other).
#include <cstddef>
#include <functional>
#include <string>

namespace tovan {

// Runs job(0) .. job(count - 1) at once: job(0) on the calling thread, each
// other on a named helper thread of its own under the crash guard (or on the
// calling thread after job(0) when no thread can be made). Returns once all
// are done; an exception from job(0) goes on to the caller after that.
void run_at_once(const std::string& name, size_t count, const std::function<void(size_t)>& job);

}  // namespace tovan
