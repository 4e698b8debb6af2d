// Spent buffers kept for reuse: a few, none too large.
#include <gtest/gtest.h>

#include "core/spare_buffers.h"

namespace tovan {
namespace {

TEST(SpareBuffers, KeepsAFewOfTheSpentOnes) {
  SpareBuffers spares(4, 1 << 20);
  const size_t none = std::string().capacity();
  EXPECT_EQ(spares.take().capacity(), none);
  for (int i = 0; i < 6; ++i) {
    std::string spent;
    spent.reserve(300 * 1024);
    spares.recycle(std::move(spent));
  }
  std::string huge;
  huge.reserve(4 << 20);
  spares.recycle(std::move(huge));  // an odd large one is not kept
  int kept = 0;
  for (;;) {
    const auto buffer = spares.take();
    if (buffer.capacity() == none) break;
    EXPECT_GE(buffer.capacity(), 300u * 1024);
    EXPECT_LT(buffer.capacity(), 4u << 20);
    ++kept;
  }
  EXPECT_EQ(kept, 4);
}

}  // namespace
}  // namespace tovan
