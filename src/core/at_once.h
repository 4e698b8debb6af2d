#pragma once
// Work split in a few parts that run at the same time, on threads of their
// own (never a pool's, whose jobs must not wait on each other).
#include <cstddef>
#include <functional>
#include <string>

namespace tovan {

// Runs job(0) .. job(count - 1) at once, each on a named helper thread of its
// own (on the calling thread when no thread can be made), and returns once
// all are done; the first exception a job threw then goes on to the caller.
// The calling thread only waits: a fresh thread parses faster than a pool's
// long-lived one, whose allocator memory other work shares.
void run_at_once(const std::string& name, size_t count, const std::function<void(size_t)>& job);

}  // namespace tovan
