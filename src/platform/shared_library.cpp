/*
 * Opens a shared library and looks up its functions, keeping the first failure as a sentence that
 * done() hands back after the lookups.
 */
#include "platform/shared_library.h"

namespace tovan::platform {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = std::string("Couldn't load ") + soname + ": " + (why ? why : "unknown error") + ".";
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* found = ::dlsym(handle_, name);
  // Only the first missing name is kept; later ones don't overwrite it.
  if (!found && error_.empty()) error_ = std::string(soname_) + " has no " + name + ".";
  return found;
}

std::expected<void, std::string> SharedLibrary::done() const {
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

}  // namespace tovan::platform
