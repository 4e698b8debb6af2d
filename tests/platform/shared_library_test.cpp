#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tovan::platform {
namespace {

using Version = const char* (*)();

// zlib is on every system this runs on (the standard C++ library's own
// dependencies bring it), and its zlibVersion takes nothing.
TEST(SharedLibrary, AllFunctionsOrAReason) {
  struct Case {
    const char* soname;
    const char* function;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"libz.so.1", "zlibVersion", ""},
      {"libz.so.1", "no_such_function_here", "libz.so.1 has no no_such_function_here."},
      {"libtovan-no-such-library.so.9", "zlibVersion", "Couldn't load libtovan-no-such-library.so.9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.soname) + " " + c.function);
    SharedLibrary lib(c.soname);
    Version version = nullptr;
    Version again = nullptr;
    lib.take(version, c.function);
    lib.take(again, "zlibVersion");
    const auto done = lib.done();
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      ASSERT_NE(version, nullptr);
      EXPECT_GT(std::strlen(version()), 0u);
    } else {
      ASSERT_FALSE(done);
      // The first thing missing is named, in one sentence.
      EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      EXPECT_TRUE(done.error().ends_with(".")) << done.error();
    }
  }
}

}  // namespace
}  // namespace tovan::platform
