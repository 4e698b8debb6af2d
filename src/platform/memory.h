#pragma once
// Giving memory back to the system. glibc keeps freed memory in its arenas
// (one per busy thread, up to eight per core) and hands little of it back on
// its own, so a large parse or read leaves the process big long after.

namespace tovan::platform {

// Caps the allocator's arenas; called once at start-up, before threads start.
void limit_memory_arenas(int arenas);

// Hands the free memory of every arena back to the system now.
void release_free_memory() noexcept;

// Releases free memory unless that was done within the last second (false
// then); for threads that have gone quiet after work, such as the blocking
// pool's a moment after a large parse or read.
bool release_free_memory_if_due() noexcept;

}  // namespace tovan::platform
