// The test programs' main. Like the program itself, a test program ends with
// _Exit once its tests are done: background tasks a test started (a model
// refresh after a sign-out, a relay connection winding down) may still run,
// and must not meet static objects being destroyed under them. What those
// objects keep in the temporary folder is removed here instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVAN_HAS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOVAN_HAS_LSAN 1
#endif
#ifdef TOVAN_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "support/main/own_folders.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // A filter that matches nothing (a renamed test) must not pass unnoticed;
  // a shard may be empty when a program has fewer tests than shards.
  const auto& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.test_to_run_count() == 0 && !GTEST_FLAG_GET(list_tests) &&
      std::getenv("GTEST_TOTAL_SHARDS") == nullptr) {
    std::fprintf(stderr, "No test matches the filter \"%s\".\n", GTEST_FLAG_GET(filter).c_str());
    result = 1;
  }
  tovan::test::remove_test_leftovers();
  tovan::test::remove_own_folders();
  std::fflush(nullptr);
#ifdef TOVAN_HAS_LSAN
  // _Exit skips the leak check that would run at exit; run it here.
  __lsan_do_leak_check();
#endif
  std::_Exit(result);
}
