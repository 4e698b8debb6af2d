// The waiting-message queue and the typed list: their files byte for byte,
// the strict reader, and what a broken or full disk does to them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/queue_store.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the store on three levels: the text writers and strict readers on plain strings, the
// trimming of the typed list on values in memory, and the public calls on files in a temporary
// folder. The store keeps what it has read in memory apart from AppState, so the fixture makes it
// forget before and after each test. Some tests also do this midway, so that the next call must
// read the disk. Failures come from damaged files written in advance, a simulated full disk and a
// lowered byte limit.
class QueueStore : public testing::Test {
 protected:
  void SetUp() override {
    forget_queue_store_for_tests();
    state_ = std::make_shared<AppState>();
    // The store places both of its files beside the settings file, so pointing this path into the
    // temporary folder keeps the test away from real data.
    state_->settings_path = dir_ / "settings.json";
  }
  void TearDown() override { forget_queue_store_for_tests(); }
  std::vector<std::string> log_lines(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(*state_))
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  // Reads the raw bytes on disk, past the store's memory, to show what was really saved.
  std::string queue_file() { return read_file(dir_ / "queue.json"); }
  std::string typed_file() { return read_file(dir_ / "queue-typed.json"); }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST(QueueFiles, WriteTheirLayoutsByteForByte) {
  EXPECT_EQ(queue_file_text({}), "[]");
  EXPECT_EQ(typed_file_text({}), "[]");

  // Body keys in byte order, whatever order they came in.
  auto body = json::parse(R"({"stream":false,"model":"claude-desktop-id/c1","messages":[{"role":"user","content":"hi"}]})");
  // A negative time and the largest 32-bit count show that "at" is written signed and "tries"
  // unsigned.
  EXPECT_EQ(queue_file_text({{"m1", "c1", body, -5, 4'294'967'295u}}),
            R"([{"id":"m1","chat":"c1","body":{"messages":[{"content":"hi","role":"user"}],"model":"claude-desktop-id/c1","stream":false},"at":-5,"tries":4294967295}])");
  // The smallest 64-bit value is built as a subtraction because its digits without the sign don't
  // fit a signed 64-bit literal.
  EXPECT_EQ(typed_file_text({{"a", 1}, {"b", -9'223'372'036'854'775'807 - 1}}),
            R"([["a",1],["b",-9223372036854775808]])");

  struct Case {
    std::string text;
    std::string written;
  };
  const Case escapes[] = {
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : escapes) {
    EXPECT_EQ(typed_file_text({{c.text, 0}}), "[[" + c.written + ",0]]") << c.written;
    // Reading back what was written must give the same bytes, the zero byte included.
    auto back = read_typed_text(typed_file_text({{c.text, 7}}));
    ASSERT_TRUE(back) << c.written;
    EXPECT_EQ(back->at(0).id, c.text);
  }
}

TEST(QueueFiles, TheReaderTakesBothRecordFormsAndRefusesEveryDeviation) {
  // The object form takes its keys in any order and ignores unknown ones. The array form goes by
  // position: id, chat, body, at and an optional tries, so the entry that ends in -1 reads as zero
  // tries.
  auto read = read_queue_text(
      R"( [ {"tries":3,"at":12,"body":{"b":1},"chat":"c","id":"i","extra":[1,{"x":2}]},
          ["j","d",null,-1], ["k","e","text",2,0] ] )");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].id, "i");
  EXPECT_EQ((*read)[0].tries, 3u);
  EXPECT_EQ((*read)[0].at, 12);
  EXPECT_EQ((*read)[1].tries, 0u);
  // A null body is a valid body; only a missing one is refused, as the list below shows.
  EXPECT_TRUE((*read)[1].body.is_null());
  EXPECT_EQ((*read)[2].body, "text");
  auto without_tries = read_queue_text(R"([{"id":"i","chat":"c","body":1,"at":5}])");
  ASSERT_TRUE(without_tries);
  EXPECT_EQ(without_tries->at(0).tries, 0u);

  // One bad record refuses the whole text. Numbers must be plain integers in range: 1e3 fails
  // although its value is whole, and 4294967296 is one past the largest 32-bit count. Arrays of
  // three or six items fall outside the allowed four or five.
  const char* refused_queues[] = {
      R"({})",
      R"([{"id":"i","chat":"c","body":1,"at":"5"}])",                 // at as a string
      R"([{"id":"i","chat":"c","body":1,"at":1.5}])",
      R"([{"id":"i","chat":"c","body":1,"at":1e3}])",
      R"([{"id":"i","chat":"c","body":1,"at":9223372036854775808}])",  // 2^63
      R"([{"id":"i","chat":"c","body":1,"at":1,"tries":-1}])",
      R"([{"id":"i","chat":"c","body":1,"at":1,"tries":4294967296}])",
      R"([{"id":"i","id":"j","chat":"c","body":1,"at":1}])",          // a key twice
      R"([{"id":"i","chat":"c","at":1}])",                            // no body
      R"([{"id":5,"chat":"c","body":1,"at":1}])",
      R"([["i","c",1]])",
      R"([["i","c",1,2,3,4]])",
      R"([] x)",
      "\xef\xbb\xbf[]",                                              // a byte-order mark
      "[{\"id\":\"\xff\",\"chat\":\"c\",\"body\":1,\"at\":1}]",       // not UTF-8
  };
  for (const char* text : refused_queues) EXPECT_FALSE(read_queue_text(text)) << text;

  // Both ends of the signed 64-bit range are accepted; one past the upper end is refused below.
  EXPECT_TRUE(read_typed_text(R"([["a",-9223372036854775808],["b",9223372036854775807]])"));
  for (const char* text : {R"([["a"]])", R"([["a",1,2]])", R"([["a",1.5]])", R"([["a",9223372036854775808]])",
                           R"([[1,1]])", R"([{"a":1}])", "\xef\xbb\xbf[]", "[[\"\xc3\",1]]"})
    EXPECT_FALSE(read_typed_text(text)) << text;
}

TEST(QueueFiles, AddTypedKeepsSevenDaysAndFiveThousand) {
  constexpr int64_t now = 1'800'000'000'000;
  // The limit is exact: an entry as old as k_typed_keep_ms goes, and one a millisecond younger
  // stays. "again" is already listed, so its old entry is removed and a new one with the current
  // time goes to the end.
  auto typed = add_typed({{"old", now - k_typed_keep_ms},
                          {"young", now - k_typed_keep_ms + 1},
                          {"again", now - 10},
                          {"future", now + 5'000}},
                         "again", now);
  EXPECT_EQ(typed, (std::vector<TypedEntry>{{"young", now - k_typed_keep_ms + 1}, {"future", now + 5'000}, {"again", now}}));

  std::vector<TypedEntry> full;
  // Adding to 5,000 entries makes 5,001, so the one at the front, id0, is dropped. All share the
  // same time, so age plays no part here.
  for (int i = 0; i < 5'000; ++i) full.push_back({"id" + std::to_string(i), now});
  full = add_typed(std::move(full), "newest", now);
  ASSERT_EQ(full.size(), 5'000u);
  EXPECT_EQ(full.front().id, "id1");
  EXPECT_EQ(full.back().id, "newest");
  // Far-apart times wrap round (the age reads -1, an entry from the future)
  // rather than overflow.
  EXPECT_EQ(add_typed({{"a", INT64_MIN}}, "b", INT64_MAX).size(), 2u);
}

TEST_F(QueueStore, MarksAndQueuesAreWrittenThroughAndReadBack) {
  EXPECT_FALSE(fs::exists(dir_ / "queue.json"));
  EXPECT_EQ(enqueue_message(*state_, "m1", "c1", json{{"n", 1}}), Enqueued::added);
  // An id is unique across chats. The first message stays as it was, which the reload below
  // confirms with chat c1 and n = 1.
  EXPECT_EQ(enqueue_message(*state_, "m1", "c2", json{{"n", 2}}), Enqueued::already_there);
  EXPECT_TRUE(is_queued(*state_, "m1"));
  EXPECT_FALSE(is_queued(*state_, "M1"));  // ids are exact bytes

  EXPECT_TRUE(mark_typed(*state_, "t1"));
  const std::string typed = typed_file();
  EXPECT_FALSE(mark_typed(*state_, "t1"));
  // A refused mark leaves the file as it was, with the time of the first mark.
  EXPECT_EQ(typed_file(), typed);
  EXPECT_TRUE(was_typed(*state_, "t1"));

  forget_queue_store_for_tests();  // as after a restart
  {
    auto held = hold_queue();
    auto queue = load_queue(*state_, held);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].chat, "c1");
    EXPECT_EQ(queue[0].body, json({{"n", 1}}));
  }
  EXPECT_TRUE(was_typed(*state_, "t1"));
  unmark_typed(*state_, "t1");
  // Unmarking an id that isn't listed does nothing.
  unmark_typed(*state_, "absent");
  EXPECT_EQ(typed_file(), "[]");
}

TEST_F(QueueStore, ABrokenFileIsKeptAsBadBeforeItIsReplaced) {
  const std::string broken = R"([{"id":"m1","chat":"c","body":1,"at":"yesterday"}])";
  write_file(dir_ / "queue.json", broken);
  // The list after the byte-order mark would be a valid empty one, but the reader refuses the mark
  // itself.
  write_file(dir_ / "queue-typed.json", "\xef\xbb\xbf[]");
  // This first look loads the file. Nothing is salvaged from a broken one: m1 isn't queued, and
  // the original bytes go to the .bad file.
  EXPECT_FALSE(is_queued(*state_, "m1"));
  EXPECT_EQ(read_file(dir_ / "queue.json.bad"), broken);
  EXPECT_TRUE(mark_typed(*state_, "t"));
  EXPECT_EQ(read_file(dir_ / "queue-typed.json.bad"), "\xef\xbb\xbf[]");
  // One error for each of the two files.
  EXPECT_EQ(log_lines("err").size(), 2u);

  EXPECT_EQ(enqueue_message(*state_, "m2", "c", 1), Enqueued::added);
  EXPECT_EQ(read_queue_text(queue_file())->size(), 1u);
  // The later save replaces queue.json only and leaves the kept copy alone.
  EXPECT_EQ(read_file(dir_ / "queue.json.bad"), broken);
}

TEST_F(QueueStore, AFailedSaveIsLoggedKeptInMemoryAndWrittenWithTheNextChange) {
  ASSERT_EQ(enqueue_message(*state_, "small", "c", 1), Enqueued::added);
  {
    // The 100-character id and the 200-character body are both too big for this disk. The calls
    // still report success, because memory has taken the change and only the save failed.
    FullDisk full(64);
    EXPECT_TRUE(mark_typed(*state_, std::string(100, 'x')));
    EXPECT_EQ(enqueue_message(*state_, "big", "c", std::string(200, 'b')), Enqueued::added);
  }
  EXPECT_EQ(log_lines("err").size(), 2u);
  // Memory still refuses a second typing.
  EXPECT_FALSE(mark_typed(*state_, std::string(100, 'x')));
  EXPECT_TRUE(is_queued(*state_, "big"));
  EXPECT_TRUE(mark_typed(*state_, "next"));
  // Each save writes the whole list, so the mark for "next" also brings the long id to disk, which
  // makes two entries.
  EXPECT_EQ(read_typed_text(typed_file())->size(), 2u);
}

TEST_F(QueueStore, RefusesMoreThanAHundredMessagesOrTooManyBytes) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(enqueue_message(*state_, "m" + std::to_string(i), "c", i), Enqueued::added);
  EXPECT_EQ(enqueue_message(*state_, "m100", "c", 1), Enqueued::full);
  // The duplicate check comes before the count, so a repeat of a waiting message isn't told that
  // the queue is full.
  EXPECT_EQ(enqueue_message(*state_, "m5", "c", 1), Enqueued::already_there);
  EXPECT_FALSE(is_queued(*state_, "m100"));

  // Forgetting alone isn't enough: the hundred messages would be read back from the file, so that
  // goes too.
  forget_queue_store_for_tests();
  fs::remove(dir_ / "queue.json");
  set_queue_byte_limit_for_tests(4'000);
  // Against a limit of 4,000, "a" brings 1,900 and fits. "b" would add 3,800, for 5,700, and is
  // refused without using up room, so "c" still fits at about 3,800. The 200 of "d" would bring
  // the bodies alone to 4,000, and it is refused.
  const std::string half(1'900, 'p');
  EXPECT_EQ(enqueue_message(*state_, "a", "c", half), Enqueued::added);
  EXPECT_EQ(enqueue_message(*state_, "b", "c", half + half), Enqueued::full);
  EXPECT_EQ(enqueue_message(*state_, "c", "c", half), Enqueued::added);
  EXPECT_EQ(enqueue_message(*state_, "d", "c", std::string(200, 's')), Enqueued::full);
}

}  // namespace
}  // namespace tovan::test
