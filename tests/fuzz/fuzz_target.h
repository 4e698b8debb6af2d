#pragma once
// One fuzz target: runs one input through a reader of outside input and
// checks what can be checked (no crash, pieces and whole agree, written
// values read back). A failed check aborts, so every driver sees it as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovan::fuzz {

// Defined by each target.
void run_one(std::string_view input);

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace tovan::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::tovan::fuzz::check_failed(#condition, __FILE__, __LINE__))
