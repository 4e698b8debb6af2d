/*
 * Checks that reading a JSON-lines transcript gives the same history entries however its bytes
 * arrive: in small reads, across appends, after a shrink, or parsed again from a place in the
 * middle. The tests write files in a temporary directory, read them through read_transcript or
 * transcript_history_reply, and compare the result with one read of the same bytes. Between reads
 * the reader keeps a cache, and its settings and byte counters are shared by the whole program. So
 * the order matters: a test resets the cache or uses a new path when it wants a first read, and
 * reads the same path again when it wants the cached state to be continued.
 */
#include "histories/transcript_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "histories/history_reply.h"
#include "histories/picture_names.h"
#include "core/text_utils.h"
#include "claude_fixture.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::assistant_line;
using test::image_part;
using test::text_part;
using test::tool_result;
using test::tool_use;
using test::user_line;
using tovan::test::TempDir;
using tovan::test::append_file;
using tovan::test::write_file;

// Copies the entries out, so that two reads compare by value and not by pointer. A failed read is
// recorded without stopping the test and gives an empty list, so callers that need the first entry
// use at(0), which throws on an empty list.
std::vector<HistoryItem> read_values(const fs::path& path) {
  auto items = read_transcript(path);
  EXPECT_TRUE(items) << items.error();
  return items ? values_of(*items) : std::vector<HistoryItem>{};
}

// Gives each test an empty cache and its own directory. The settings outlive a test object, so
// they are put back in TearDown, which GoogleTest also runs when an ASSERT has ended the test
// early.
class TranscriptReader : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transcript_cache_for_tests();
    set_transcript_read_size_for_tests(0);
  }
  void TearDown() override {
    set_transcript_read_size_for_tests(0);
    set_transcript_cache_limit_for_tests(0);
    set_transcript_checkpoint_bytes_for_tests(0);
    set_transcript_window_bytes_for_tests(0);
    // The hook may capture a test's local variables by reference, so it must not stay set once
    // that test is over.
    set_transcript_read_hook_for_tests(nullptr);
  }
  TempDir dir;
};

// A transcript touching every kind of entry, with multi-byte text, a picture
// waiting for a reply, a question and an invalid byte.
std::string sample_transcript(const std::string& picture) {
  // Lines and entries do not match one to one: these six lines are expected to give seven entries.
  std::string t;
  for (const auto& l : {user_line("Grüße, look at " + picture + " please"),
                        assistant_line(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, text_part("Sure — ok"),
                                                    tool_use("Read", {{"file_path", picture}}, "r1")})),
                        user_line(json::array({tool_result("r1", "read it")})),
                        assistant_line(json::array({text_part("Done 😀")}), "m", "t", {{"usage", {{"output_tokens", 9}}}}),
                        std::string("{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}"),
                        assistant_line(json::array({tool_use("AskUserQuestion",
                                                             {{"questions", {{{"question", "Q?"},
                                                                              {"options", {{{"label", "Y"}}}}}}}},
                                                             "q1")}))})
    t += l + "\n";
  return t;
}

TEST_F(TranscriptReader, SameEntriesWhateverTheChunkingOfTheRead) {
  const fs::path pic = dir / "p.png";
  // Three bytes of text stand for the picture. Its key is still expected below, so the content
  // need not be a real image.
  write_file(pic, "png");
  const fs::path path = dir / "s.jsonl";
  const std::string text = sample_transcript(pic.string());
  write_file(path, text);
  auto whole = read_transcript(path);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 7u);
  // The lone 0xff byte is not valid UTF-8. It becomes the replacement character, and the line is
  // kept.
  EXPECT_EQ((*whole)[5]->text, "bad \uFFFD byte");
  EXPECT_EQ((*whole)[2]->images, std::vector<std::string>{picture_key(pic.string())});
  EXPECT_EQ((*whole)[0]->looked, std::vector<std::string>{picture_key(pic.string())});
  // Sizes 1 to 3 cut inside characters as well as lines: the ü takes two bytes, the long dash
  // three and the emoji four.
  for (size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    // Without the reset the cached entries would answer, no byte would be read, and the new read
    // size would go untested.
    reset_transcript_cache_for_tests();
    set_transcript_read_size_for_tests(chunk);
    EXPECT_EQ(read_values(path), values_of(*whole)) << "read size " << chunk;
  }
  // Growing the file a few bytes at a time gives the same entries too.
  reset_transcript_cache_for_tests();
  set_transcript_read_size_for_tests(0);
  const fs::path growing = dir / "g.jsonl";
  write_file(growing, "");
  // Each read continues from the state the one before it left, with lines cut wherever a multiple
  // of 37 bytes falls. The comparison after the loop therefore checks entries built up over many
  // reads.
  for (size_t at = 0; at < text.size(); at += 37) {
    append_file(growing, text.substr(at, 37));
    ASSERT_TRUE(read_transcript(growing));
  }
  EXPECT_EQ(read_values(growing), values_of(*whole));
}

// A longer transcript: pictures opened and replied to, questions answered,
// blank replies, steps and thinking, one picture shown twice.
std::string long_transcript(const fs::path& dir) {
  // Twelve rounds of seven lines, plus a summary in rounds 3 and 9, make 86 lines.
  std::string t;
  for (int k = 0; k < 12; ++k) {
    // Four files serve twelve rounds, so each comes back every fourth round: p1.png in rounds 1, 5
    // and 9.
    const std::string pic = (dir / fmt::format("p{}.png", k % 4)).string();
    // The ids of a round differ by suffix (t4, t4b), so each tool result pairs with its own call.
    const std::string id = fmt::format("t{}", k);
    // Different divisors mix the variants. The first reply carries the synthetic model name in
    // rounds 0, 3, 6 and 9, the Read result is plain text in odd rounds and an inline picture in
    // even ones, the later reply is only spaces in rounds 1, 5 and 9, and a question takes the
    // place of the thanks in rounds 2 and 7.
    for (const auto& l :
         {user_line(fmt::format("Look at {} please, round {}", pic, k)),
          assistant_line(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, text_part("On it"),
                                      tool_use("Read", {{"file_path", pic}}, id)}),
                         k % 3 ? "claude-a" : "<synthetic>"),
          user_line(json::array({tool_result(id, k % 2 ? json("read it")
                                                       : json::array({image_part(fmt::format("aW1n{}", k))}))})),
          assistant_line(json::array({tool_use("Bash", {{"command", "ls"}}, id + "b")})),
          user_line(json::array({tool_result(id + "b", "made " + pic)})),  // waits for the next reply
          assistant_line(json::array({text_part(k % 4 == 1 ? "  " : fmt::format("Answer {}", k))}), "claude-b",
                         "2025-01-01T10:00:01.000Z", {{"usage", {{"output_tokens", 9 + k}}}}),
          k % 5 == 2 ? assistant_line(json::array({tool_use("AskUserQuestion",
                                                            {{"questions", {{{"question", "Q?"},
                                                                             {"options", {{{"label", "Y"}}}}}}}},
                                                            id + "q")}))
                     : user_line(fmt::format("Thanks {}", k))})
      t += l + "\n";
    // Now and then a compacted session's summary.
    if (k % 6 == 3) t += json({{"type", "user"}, {"isCompactSummary", true}, {"message", {{"content", "So far"}}}}).dump() + "\n";
  }
  return t;
}

// Entries from index first onward must be complete. Earlier ones may be outlines, which promise
// only some fields, and a later request for them in full has to parse the file again from a marked
// place. Each pair of settings is checked for every possible first and then through the reply
// built on top.
TEST_F(TranscriptReader, OutlinesAndEntriesParsedAgainMatchOneWholeRead) {
  for (int i = 0; i < 4; ++i) write_file(dir / fmt::format("p{}.png", i), "png");
  const fs::path path = dir / "long.jsonl";
  const std::string text = long_transcript(dir.path());
  write_file(path, text);
  set_transcript_checkpoint_bytes_for_tests(uint64_t{1} << 40);  // one whole read: no places to start again
  auto whole = read_transcript(path);
  ASSERT_TRUE(whole) << whole.error();
  const auto full = values_of(*whole);
  const size_t n = full.size();
  // Guards the test data: with few entries the loops below would pass without crossing many marked
  // places.
  ASSERT_GT(n, 60u);
  const struct {
    uint64_t every;   // bytes between places to parse again from
    uint64_t window;  // bytes of older entries kept whole
  } settings[] = {{1, 1}, {300, 1}, {2000, 1}, {300, 3000}, {300, 0}};
  for (const auto [every, window] : settings) {
    SCOPED_TRACE(fmt::format("a place to start again every {} bytes, {} bytes kept whole", every, window));
    reset_transcript_cache_for_tests();
    set_transcript_checkpoint_bytes_for_tests(every);
    set_transcript_window_bytes_for_tests(window);
    // Read as the file grows, so places are marked across reads.
    write_file(path, "");
    // The step is a third of the text plus one byte, which gives three appends: 1000 bytes would
    // be cut at 334 and 668.
    for (size_t at = 0; at < text.size(); at += text.size() / 3 + 1) {
      append_file(path, text.substr(at, text.size() / 3 + 1));
      // The largest index asks for no entry in full, so the reader is free to keep outlines that
      // the loop below then has to complete.
      ASSERT_TRUE(read_transcript(path, std::numeric_limits<size_t>::max()));
    }
    // Runs up to n itself, where no entry is promised in full.
    for (size_t first = 0; first <= n; ++first) {
      auto items = read_transcript(path, first);
      ASSERT_TRUE(items) << items.error();
      ASSERT_EQ(items->size(), n);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(fmt::format("entry {} of {} from {}", i, n, first));
        const HistoryItem& got = *(*items)[i];
        if (i >= first) {
          EXPECT_EQ(got, full[i]);
          continue;
        }
        EXPECT_EQ(got.role, full[i].role);
        EXPECT_EQ(got.images, full[i].images);
        EXPECT_EQ(got.model, full[i].model);
        EXPECT_EQ(got.context, full[i].context);
        // An outline need not carry the real text, but it must still tell whether there is any;
        // text made only of white space counts as none.
        EXPECT_EQ(got.text.empty(), trim_white_view(full[i].text).empty());
      }
    }
    for (bool keep_steps : {true, false}) {
      // Covers the start, the middle, the last entry and a position past the end, which must get
      // the same answer as history_reply gives over the whole list.
      for (uint64_t after : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{n / 2}, uint64_t{n - 1}, uint64_t{n + 3}}) {
        auto reply = transcript_history_reply(path, after, keep_steps);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(to_json(*reply), to_json(history_reply(*whole, after, keep_steps))) << after << " " << keep_steps;
      }
    }
  }
  set_transcript_checkpoint_bytes_for_tests(0);
}

// A reply made after each append (lines cut anywhere, places to parse again
// passing by) is the reply of a first read of the same bytes, and so is one
// made after the file was replaced by a shorter one.
TEST_F(TranscriptReader, RepliesAfterEachAppendMatchAFirstRead) {
  for (int i = 0; i < 4; ++i) write_file(dir / fmt::format("p{}.png", i), "png");
  const fs::path path = dir / "grow.jsonl";
  const std::string text = long_transcript(dir.path());
  // Marks, window and the 997-byte pieces have unrelated sizes, so appends end at changing
  // distances from a marked place.
  set_transcript_checkpoint_bytes_for_tests(700);
  set_transcript_window_bytes_for_tests(1500);
  int step = 0;
  // The growing file is read only through transcript_history_reply in here, so its cache advances
  // one append at a time. An ASSERT that fails leaves just this lambda, and the loop goes on with
  // the next piece.
  const auto check = [&](const std::string& now) {
    // A new name for each call keeps the cache from knowing the file, which makes the read below a
    // true first read.
    const fs::path fresh = dir / fmt::format("fresh{}.jsonl", step++);
    write_file(fresh, now);
    auto whole = read_transcript(fresh);
    ASSERT_TRUE(whole) << whole.error();
    const uint64_t n = whole->size();
    for (bool keep_steps : {true, false}) {
      for (uint64_t after : {uint64_t{0}, uint64_t{3}, n / 2, n + 1}) {
        auto reply = transcript_history_reply(path, after, keep_steps);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(history_reply_body(*reply), history_reply_body(history_reply(*whole, after, keep_steps)))
            << now.size() << " bytes, after " << after << ", steps " << keep_steps;
      }
    }
  };
  write_file(path, "");
  constexpr size_t k_piece = 997;
  for (size_t at = 0; at < text.size(); at += k_piece) {
    append_file(path, text.substr(at, k_piece));
    // substr stops at the end of the text, so the last, shorter piece needs no special case.
    check(text.substr(0, at + k_piece));
  }
  const std::string half = text.substr(0, text.size() / 2);
  // The cached state now reaches past the end of the file, so nothing remembered from the longer
  // text may show in the reply.
  write_file(path, half);
  check(half);
  set_transcript_checkpoint_bytes_for_tests(0);
  set_transcript_window_bytes_for_tests(0);
}

TEST_F(TranscriptReader, ReadsOnlyNewBytesAndWaitsForTheLineBreak) {
  const fs::path path = dir / "s.jsonl";
  write_file(path, "");
  auto empty = read_transcript(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty file is a successful read with no entries, and it still takes a place in the cache.
  EXPECT_EQ(transcript_cache_size_for_tests(), 1u);

  const std::string first = user_line("one") + "\n";
  const std::string second = assistant_line(json::array({text_part("two")}));
  write_file(path, first + second);
  auto items = read_transcript(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);  // the unfinished line waits
  const uint64_t read_before = transcript_bytes_read_for_tests();

  append_file(path, "\n");
  items = read_transcript(path);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1]->text, "two");
  // The second read starts after the first complete line.
  EXPECT_EQ(transcript_bytes_read_for_tests() - read_before, second.size() + 1);

  const uint64_t read_after = transcript_bytes_read_for_tests();
  EXPECT_EQ(read_values(path), values_of(*items));
  EXPECT_EQ(transcript_bytes_read_for_tests(), read_after);  // nothing new, nothing read
}

TEST_F(TranscriptReader, HandedOutEntriesNeverChangeUnderTheirReader) {
  const fs::path path = dir / "s.jsonl";
  write_file(path, user_line("q") + "\n" + assistant_line(json::array({text_part("one")})) + "\n");
  // The list shares its entries with the cache while kept holds copies, so a change made in place
  // would show up as a difference between the two.
  const auto first = *read_transcript(path);
  const auto kept = values_of(first);
  // The next line merges into the reply that was last.
  append_file(path, assistant_line(json::array({text_part("two")})) + "\n");
  const auto second = *read_transcript(path);
  EXPECT_EQ(values_of(first), kept);
  // Merging has to build a new entry for the reply, since the old one is still in the hands of the
  // first reader.
  EXPECT_EQ(second[1]->text, "one\n\ntwo");
  // Settled entries are shared, not copied, between reads.
  EXPECT_EQ(first[0].get(), second[0].get());
}

TEST_F(TranscriptReader, AShrunkFileIsReadAgainFromItsStart) {
  const fs::path path = dir / "s.jsonl";
  write_file(path, user_line("one") + "\n" + user_line("two") + "\n");
  ASSERT_EQ(read_transcript(path)->size(), 2u);
  // One line is shorter than the two already read, and the smaller size is what this test relies
  // on. Entries carried over would make the count larger than one.
  write_file(path, user_line("three") + "\n");
  auto items = read_transcript(path);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->text, "three");
}

TEST_F(TranscriptReader, AnOverLongLineIsParsedAcrossReads) {
  // At 4096 bytes a read, the line of 50,000 characters needs at least 13 reads before its line
  // break is seen.
  set_transcript_read_size_for_tests(4096);
  const fs::path path = dir / "s.jsonl";
  const std::string big(50'000, 'x');
  write_file(path, user_line("a") + "\n" + assistant_line(json::array({text_part(big)})) + "\n" + user_line("b") + "\n");
  auto items = read_transcript(path);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1]->text, big);
}

// A line holding a value nested past the JSON depth limit is a line that does
// not parse: skipped, with the lines around it read as usual.
TEST_F(TranscriptReader, ALineNestedTooDeepIsSkipped) {
  // The brackets balance, so the value is well formed and only its depth can make the parse fail.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string placeholder = "\"@deep@\"";
  // The quotes belong to the placeholder, so the string value as a whole turns into a bare array.
  // Swapping it into the finished text spares the helpers from building so deep a value. The
  // placeholder must be present, or replace throws.
  auto with_deep = [&](std::string line) { return line.replace(line.find(placeholder), placeholder.size(), deep); };
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"tool input", assistant_line(json::array({tool_use("Read", "@deep@", "d1")}))},
      {"message content", user_line("@deep@")},
      {"tool result", user_line(json::array({tool_result("r1", "@deep@")}))},
      {"picture in a tool result",
       user_line(json::array({tool_result("r1", json::array({image_part("aGk="), "@deep@"}))}))},
  };
  const std::string before = user_line("before") + "\n";
  const std::string after = assistant_line(json::array({text_part("after")})) + "\n";
  write_file(dir / "plain.jsonl", before + after);
  // The expected result is the two outer lines alone; an entry left by the deep line, or a merge
  // caused by it, would break the equality.
  const auto plain = read_values(dir / "plain.jsonl");
  ASSERT_EQ(plain.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".jsonl");
    write_file(path, before + with_deep(c.line) + "\n" + after);
    EXPECT_EQ(read_values(path), plain);
  }
}

TEST_F(TranscriptReader, CacheIsBoundedInBytesAndDropsTheLeastRecentlyReadFirst) {
  const auto name = [&](int i) { return dir / (std::to_string(i) + ".jsonl"); };
  for (int i = 0; i < 3; ++i) {
    write_file(name(i), user_line(std::string(20'000, 'a' + i)) + "\n");
    ASSERT_TRUE(read_transcript(name(i)));
  }
  EXPECT_EQ(transcript_cache_size_for_tests(), 3u);
  const uint64_t three = transcript_cache_bytes_for_tests();
  EXPECT_GT(three, 60'000u);  // the texts are counted
  // Room for about three: reading 0 again makes 1 the least recent, so a
  // fourth file pushes out 1 and keeps 0.
  set_transcript_cache_limit_for_tests(three + 1000);
  ASSERT_TRUE(read_transcript(name(0)));
  write_file(name(3), user_line(std::string(20'000, 'd')) + "\n");
  ASSERT_TRUE(read_transcript(name(3)));
  EXPECT_EQ(transcript_cache_size_for_tests(), 3u);
  EXPECT_LE(transcript_cache_bytes_for_tests(), three + 1000);
  uint64_t before = transcript_bytes_read_for_tests();
  ASSERT_TRUE(read_transcript(name(0)));
  EXPECT_EQ(transcript_bytes_read_for_tests(), before);  // still cached: nothing read
  ASSERT_TRUE(read_transcript(name(1)));
  EXPECT_GT(transcript_bytes_read_for_tests(), before);  // dropped: read again
  // A transcript larger than the whole bound is read but not kept.
  set_transcript_cache_limit_for_tests(1000);
  // One text of 20,000 characters exceeds the bound by itself. The entries still come back to the
  // caller, and the older files go as well, leaving the cache empty.
  EXPECT_EQ(read_values(name(2)).at(0).text, std::string(20'000, 'c'));
  EXPECT_EQ(transcript_cache_size_for_tests(), 0u);
  EXPECT_EQ(transcript_cache_bytes_for_tests(), 0u);
  // Zero does not mean a cache without room: the next read is kept, as the count of one at the end
  // shows.
  set_transcript_cache_limit_for_tests(0);
  // A file that does not exist leaves the cache as it was.
  ASSERT_TRUE(read_transcript(name(3)));
  auto missing = read_transcript(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(transcript_cache_size_for_tests(), 1u);
}

TEST_F(TranscriptReader, AReadOfOneFileDoesNotWaitForAnotherFilesRead) {
  const fs::path slow = dir / "slow.jsonl", quick = dir / "quick.jsonl";
  write_file(slow, user_line("slow") + "\n");
  write_file(quick, user_line("quick") + "\n");
  std::mutex lock;
  std::condition_variable changed;
  bool slow_inside = false, released = false;
  // Runs on whichever thread is reading, so it lets other files pass at once and holds only the
  // slow one.
  set_transcript_read_hook_for_tests([&](const fs::path& path) {
    if (path != slow) return;
    std::unique_lock held(lock);
    slow_inside = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test thread set released. The time limit keeps a
    // failed test from hanging forever.
    changed.wait_for(held, std::chrono::seconds(30), [&] { return released; });
  });
  std::thread reader([&] { EXPECT_EQ(read_values(slow).at(0).text, "slow"); });
  {
    std::unique_lock held(lock);
    // The predicate also covers the case where the hook notified before this wait began.
    ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return slow_inside; }));
  }
  // The slow file's read is stopped inside its parse; another file is read meanwhile.
  auto quick_read = std::async(std::launch::async, [&] { return read_values(quick); });
  // The 20 seconds here are shorter than the 30 the hook may wait. If the quick read depended on
  // the slow one, this would fail before the hook's own time limit could free it.
  EXPECT_EQ(quick_read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    std::lock_guard held(lock);
    released = true;
  }
  changed.notify_all();
  // The hook uses the mutex and flags of this function by reference, so the reader thread has to
  // end before they go away.
  reader.join();
  EXPECT_EQ(quick_read.get().at(0).text, "quick");
}

TEST_F(TranscriptReader, OnlyTheFinalEntryOffersAQuestionAndPendingPictures) {
  const fs::path pic = dir / "p.png";
  write_file(pic, "png");
  const fs::path path = dir / "s.jsonl";
  const json ask = tool_use("AskUserQuestion", {{"questions", {{{"question", "Q?"}, {"options", {{{"label", "Y"}}}}}}}}, "q");
  write_file(path, assistant_line(json::array({ask})) + "\n");
  auto items = read_transcript(path);
  EXPECT_EQ(items->back()->choices, std::vector<std::string>{"Y"});
  // Any entry after the question makes it no longer the final one, so its choices and id must
  // disappear from an entry that was already read.
  append_file(path, user_line("no") + "\n");
  items = read_transcript(path);
  EXPECT_TRUE((*items)[0]->choices.empty());
  EXPECT_EQ((*items)[0]->ask_id, "");

  // A picture a tool result showed waits while a step entry is last.
  append_file(path, assistant_line(json::array({text_part("look")})) + "\n");
  append_file(path, assistant_line(json::array({tool_use("Bash", {{"command", "x"}}, "b1")})) + "\n");
  append_file(path, user_line(json::array({tool_result("b1", "made " + pic.string())})) + "\n");
  items = read_transcript(path);
  for (const auto& item : *items) EXPECT_TRUE(item->images.empty()) << item->text;
  append_file(path, assistant_line(json::array({text_part("there")})) + "\n");
  items = read_transcript(path);
  // The next reply with text takes the waiting picture, even though the tool result arrived in an
  // earlier read.
  EXPECT_EQ(items->back()->images, std::vector<std::string>{picture_key(pic.string())});
}

}  // namespace
}  // namespace tovan::histories
