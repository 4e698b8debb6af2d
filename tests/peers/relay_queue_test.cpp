// The outgoing queue of a relay connection: data waits for room, nothing else
// does, and a waiting request holds no thread.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "peers/relay_frames.h"
#include "peers/relay_queue.h"

namespace tovan::test {
namespace {

TEST(RelayQueue, DataWaitsForRoomWhileOtherFramesGoAtOnce) {
  int wakes = 0;
  RelayQueue queue(10, [&] { ++wakes; });
  RelayRequestHandle big, other, third;
  std::vector<std::string> let_in;
  auto note = [&](std::string name) { return [&let_in, name](bool queued) { let_in.push_back(name + (queued ? "+" : "-")); }; };
  EXPECT_EQ(queue.push_when_room(std::string(12, 'a'), big, note("a")), true);  // over the limit now
  EXPECT_EQ(queue.push_when_room("bb", big, note("bb")), std::nullopt);
  EXPECT_EQ(queue.push_when_room("cc", third, note("cc")), std::nullopt);
  EXPECT_EQ(queue.waiting(), 2u);
  // Heads, ends and other control frames are never held back.
  EXPECT_TRUE(queue.push("head", &other));
  EXPECT_TRUE(let_in.empty());
  EXPECT_EQ(queue.pop(), std::string(12, 'a'));
  // Both fit under the limit again, and go in in the order they waited.
  EXPECT_EQ(let_in, (std::vector<std::string>{"bb+", "cc+"}));
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_EQ(queue.pop(), "head");
  EXPECT_EQ(queue.pop(), "bb");  // order within the queue is the order queued
  EXPECT_EQ(queue.pop(), "cc");
  EXPECT_FALSE(queue.pop());
  EXPECT_EQ(queue.queued_bytes(), 0u);
  EXPECT_GE(wakes, 3);
}

// The spare frame buffers of an answer are kept while frames flow, so a large
// answer reuses its memory, and go back once the queue has been quiet.
TEST(RelayQueue, QuietOnlyWithNothingQueuedAndNothingTakenSinceLastLook) {
  RelayQueue queue(1 << 20, [] {});
  uint64_t seen = 0;
  EXPECT_TRUE(queue.quiet_since(seen));
  ASSERT_TRUE(queue.push("a"));
  EXPECT_FALSE(queue.quiet_since(seen));  // a frame waits
  ASSERT_TRUE(queue.pop());
  EXPECT_FALSE(queue.quiet_since(seen));  // one went out since the last look
  EXPECT_TRUE(queue.quiet_since(seen));
  for (int i = 0; i < 4; ++i) {
    std::string spent;
    spent.reserve(350 * 1024);
    queue.spares().recycle(std::move(spent));
  }
  int kept = 0;
  while (queue.spares().take().capacity() >= 350 * 1024) ++kept;
  EXPECT_EQ(kept, 4) << "a run of spent frames comes back for reuse";
  queue.spares().recycle(std::string(1000, 'x'));
  queue.spares().clear();
  EXPECT_LT(queue.spares().take().capacity(), size_t{1000});
}

// A large answer to a relay that takes frames in bursts: the queue fills to
// its limit, the writer empties it, and again. After the first fill every
// frame is built in a spent one; a frame made in fresh memory costs a page
// fault per 4 KiB and cold caches for its encoding.
TEST(RelayQueue, AQueueThatFillsAndDrainsBuildsItsFramesInSpentOnes) {
  RelayQueue queue(k_relay_queue_limit, [] {});
  RelayRequestHandle answer;
  const std::string piece(k_relay_piece, 'p');
  const size_t frame_size = relay_data_frame("r1", piece).size();
  size_t fresh = 0;
  bool waiting = false;
  // Builds frames until one has to wait for room.
  auto fill = [&] {
    while (!waiting) {
      auto spare = queue.spares().take();
      if (spare.capacity() < frame_size) ++fresh;
      auto frame = relay_data_frame("r1", piece, std::move(spare));
      if (!queue.push_when_room(std::move(frame), answer, [&](bool) { waiting = false; })) waiting = true;
    }
  };
  fill();
  const size_t first_fill = fresh;
  ASSERT_GT(first_fill, 1u);
  for (int round = 0; round < 20; ++round) {
    // The writer sends everything queued, the waiting frame included.
    while (auto sent = queue.pop()) queue.spares().recycle(std::move(*sent));
    ASSERT_FALSE(waiting);
    fill();
  }
  EXPECT_EQ(fresh - first_fill, 0u) << "frames made in fresh memory after the first fill; " << first_fill
                                    << " frames fill the queue";
}

TEST(RelayQueue, AbortAndCloseReleaseAWaitingRequest) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    RelayQueue queue(1, [] {});
    RelayRequestHandle request, bystander;
    int stops = 0;
    ASSERT_TRUE(queue.on_abort(request, [&] { ++stops; }));
    ASSERT_EQ(queue.push_when_room("xx", request, [](bool) {}), true);
    std::vector<int> results;
    ASSERT_EQ(queue.push_when_room("yy", request, [&](bool q) { results.push_back(q); }), std::nullopt);
    ASSERT_EQ(queue.push_when_room("zz", bystander, [&](bool q) { results.push_back(10 + q); }), std::nullopt);
    if (abort)
      queue.abort(request);
    else
      queue.close();
    // An abort releases only its own request; a close releases everyone.
    EXPECT_EQ(results, (abort ? std::vector<int>{0} : std::vector<int>{0, 10}));
    EXPECT_EQ(stops, abort ? 1 : 0);
    EXPECT_FALSE(queue.push("end", &request));  // nothing more after the end
    EXPECT_EQ(queue.push_when_room("more", request, [](bool) { ADD_FAILURE(); }), false);
    EXPECT_EQ(queue.pop(), "xx");
    EXPECT_EQ(request.cancel->cancelled(), abort);
    if (abort) {
      EXPECT_EQ(results, (std::vector<int>{0, 11}));  // the bystander got its room
      queue.abort(request);
      EXPECT_EQ(stops, 1);  // stopped once
      EXPECT_FALSE(queue.on_abort(request, [] {}));
    }
  }
}

}  // namespace
}  // namespace tovan::test
