#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/memory.h"

namespace tovan::platform {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

TEST(MemoryRelease, WorthItOnlyOnceTheProcessGrewEnoughSinceTheLastRelease) {
  const struct {
    uint64_t now;
    uint64_t after_last;
    bool worth_it;
  } cases[] = {
      {20 * MiB, 0, true},                                        // never released
      {20 * MiB, 20 * MiB, false},                                // nothing grew
      {20 * MiB + k_release_growth - 1, 20 * MiB, false},         // just short of the growth
      {20 * MiB + k_release_growth, 20 * MiB, true},              // exactly the growth
      {300 * MiB, 20 * MiB, true},                                // after a large read
      {10 * MiB, 20 * MiB, false},                                // smaller than after the last release
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_worth_it(c.now, c.after_last), c.worth_it) << c.now << " after " << c.after_last;
}

TEST(MemoryRelease, AQuietMomentReleasesAfterGrowthAndNotAgainUntilTheProcessGrowsAgain) {
  using namespace std::chrono_literals;
  release_free_memory();
  const uint64_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  // Held and touched: the process is larger by it until the end of the test.
  const size_t size = 3 * k_release_growth;
  auto held = std::make_unique<char[]>(size);
  std::memset(held.get(), 1, size);
  EXPECT_GE(resident_bytes(), before + k_release_growth);
  // Releases are at least a second apart.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(release_free_memory_if_due());
  std::this_thread::sleep_for(1100ms);
  // Nothing grew since: the walk over the arenas is spared.
  EXPECT_FALSE(release_free_memory_if_due());
  EXPECT_EQ(held[size - 1], 1);
}

}  // namespace
}  // namespace tovan::platform
