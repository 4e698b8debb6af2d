#pragma once
// A shared library loaded on its first use instead of when the program
// starts, and the functions taken from it: all of them or none, so that a
// library of another version missing one of them is not used half way.
#include <dlfcn.h>

#include <expected>
#include <string>

namespace tovan::platform {

class SharedLibrary {
 public:
  // Loads the library (kept loaded for the rest of the run: what it handed
  // out may outlive any user).
  explicit SharedLibrary(const char* soname);

  // Sets slot to the named function; a missing one makes done() fail.
  template <class F>
  void take(F& slot, const char* name) {
    slot = reinterpret_cast<F>(symbol(name));
  }

  // Whether the library loaded with every function asked for, and if not,
  // one sentence on what was missing.
  std::expected<void, std::string> done() const;

 private:
  void* symbol(const char* name);

  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace tovan::platform
