// The outgoing queue of a relay connection: data waits for room, nothing else does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peers/relay_fixture.h"
#include "peers/relay_queue.h"

namespace tovan::test {
namespace {

TEST(RelayQueue, DataWaitsForRoomWhileOtherFramesGoAtOnce) {
  std::atomic<int> wakes{0};
  RelayQueue queue(10, [&] { ++wakes; });
  RelayRequestHandle big, other;
  ASSERT_TRUE(queue.push_waiting(std::string(12, 'a'), big));  // over the limit now
  std::atomic<bool> second_in{false};
  std::thread producer([&] { second_in = queue.push_waiting("bb", big); });
  EXPECT_TRUE(wait_until([&] { return queue.waiting() == 1; }));
  EXPECT_FALSE(second_in);
  // Heads, ends and other control frames are never held back.
  EXPECT_TRUE(queue.push("head", &other));
  EXPECT_EQ(queue.pop(), std::string(12, 'a'));
  producer.join();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(queue.pop(), "head");
  EXPECT_EQ(queue.pop(), "bb");  // order within the queue is the order queued
  EXPECT_FALSE(queue.pop());
  EXPECT_GE(wakes.load(), 3);
}

TEST(RelayQueue, AbortAndCloseReleaseAWaitingRequest) {
  for (bool abort : {true, false}) {
    RelayQueue queue(1, [] {});
    RelayRequestHandle request;
    ASSERT_TRUE(queue.push_waiting("xx", request));
    std::atomic<int> result{-1};
    std::thread producer([&] { result = queue.push_waiting("yy", request) ? 1 : 0; });
    EXPECT_TRUE(wait_until([&] { return queue.waiting() == 1; })) << abort;
    if (abort)
      queue.abort(request);
    else
      queue.close();
    producer.join();
    EXPECT_EQ(result, 0) << abort;
    EXPECT_FALSE(queue.push("end", &request)) << abort;  // nothing more after the end
    EXPECT_EQ(queue.pop(), "xx");
    EXPECT_EQ(request.cancel->cancelled(), abort);
  }
}

}  // namespace
}  // namespace tovan::test
