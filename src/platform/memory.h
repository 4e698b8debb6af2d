#pragma once
// Giving memory back to the system. glibc keeps freed memory in its arenas
// (one per busy thread, up to eight per core) and hands little of it back on
// its own, so a large parse or read leaves the process big long after.
//
// Handing it back has a price: a release walks every free block of every
// arena, and each page it returns is faulted in again by the next piece of
// work. So memory goes back only once work has been quiet for a while, and
// only when the process has grown enough since the last release to be worth
// the walk.

#include <cstdint>

namespace tovan::platform {

// Caps the allocator's arenas; called once at start-up, before threads start.
void limit_memory_arenas(int arenas);

// Gives the calling thread its arena now. glibc hands a thread its arena at
// the thread's first allocation: a new one while there are fewer than the
// cap, otherwise the next one in turn that isn't locked at that moment. Two
// busy threads that end up on one arena wait on its lock whenever their
// per-thread caches run over, which cost busy connection threads a fifth to
// half of their speed in the starts where it happened. Threads that take
// their arena here one after another, before other threads allocate, each
// get one of their own.
void take_memory_arena() noexcept;

// Blocks up to this size come from the arenas (larger ones are mappings of
// their own, given back when freed): glibc's own threshold rises toward it
// with every larger block freed, and a lower fixed one made every large
// block (a list reply, a chat's text, a read buffer) a fresh mapping whose
// every page faulted in.
inline constexpr int k_large_block = 32 * 1024 * 1024;
// Free memory at the top of a heap past this goes back when a block is freed.
inline constexpr int k_heap_top_kept = 16 * 1024 * 1024;

// Sets the two sizes above; called once at start-up, before threads start.
void set_memory_thresholds();

// How much the resident size must have grown since the last release left it
// before a quiet moment hands memory back again.
inline constexpr uint64_t k_release_growth = 8 * 1024 * 1024;

// Whether a release is worth its cost: the process holds at least
// k_release_growth bytes more than right after the last release.
bool release_worth_it(uint64_t resident_now, uint64_t resident_after_last_release);

// The process's resident size in bytes; 0 when it can't be read.
uint64_t resident_bytes() noexcept;

// Hands the free memory of every arena back to the system now.
void release_free_memory() noexcept;

// Releases free memory when the process grew enough since the last release
// (release_worth_it) and no release ran within the last second; false when
// it did nothing. A process that has shrunk below the last measure (large
// blocks given back whole) is measured from there on. For threads that have gone quiet after work, such as the
// blocking pool's once it has been idle for a while.
bool release_free_memory_if_due() noexcept;

}  // namespace tovan::platform
