#pragma once
// How a thread stands against the others when it wakes.

namespace tovan::platform {

// Marks the calling thread as one that works behind the others: when it
// wakes, it waits for a processor to come free (or for the running thread's
// turn to end) instead of pushing the running thread aside; its share of the
// processors over time stays the same. For threads that write down what
// requests leave behind (the file log), so that waking them never holds a
// request up halfway. False when the system refused.
bool let_this_thread_work_behind() noexcept;

}  // namespace tovan::platform
