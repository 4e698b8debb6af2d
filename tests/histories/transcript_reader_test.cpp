#include "histories/transcript_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "histories/picture_names.h"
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
using tovan::test::write_file;

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

std::vector<HistoryItem> read_values(const fs::path& path) {
  auto items = read_transcript(path);
  EXPECT_TRUE(items) << items.error();
  return items ? values_of(*items) : std::vector<HistoryItem>{};
}

class TranscriptReader : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transcript_cache_for_tests();
    set_transcript_read_size_for_tests(0);
  }
  void TearDown() override { set_transcript_read_size_for_tests(0); }
  TempDir dir;
};

// A transcript touching every kind of entry, with multi-byte text, a picture
// waiting for a reply, a question and an invalid byte.
std::string sample_transcript(const std::string& picture) {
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
  write_file(pic, "png");
  const fs::path path = dir / "s.jsonl";
  const std::string text = sample_transcript(pic.string());
  write_file(path, text);
  auto whole = read_transcript(path);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 7u);
  EXPECT_EQ((*whole)[5]->text, "bad \uFFFD byte");
  EXPECT_EQ((*whole)[2]->images, std::vector<std::string>{picture_key(pic.string())});
  EXPECT_EQ((*whole)[0]->looked, std::vector<std::string>{picture_key(pic.string())});
  for (size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    reset_transcript_cache_for_tests();
    set_transcript_read_size_for_tests(chunk);
    EXPECT_EQ(read_values(path), values_of(*whole)) << "read size " << chunk;
  }
  // Growing the file a few bytes at a time gives the same entries too.
  reset_transcript_cache_for_tests();
  set_transcript_read_size_for_tests(0);
  const fs::path growing = dir / "g.jsonl";
  write_file(growing, "");
  for (size_t at = 0; at < text.size(); at += 37) {
    append(growing, text.substr(at, 37));
    ASSERT_TRUE(read_transcript(growing));
  }
  EXPECT_EQ(read_values(growing), values_of(*whole));
}

TEST_F(TranscriptReader, ReadsOnlyNewBytesAndWaitsForTheLineBreak) {
  const fs::path path = dir / "s.jsonl";
  write_file(path, "");
  auto empty = read_transcript(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(transcript_cache_size_for_tests(), 1u);

  const std::string first = user_line("one") + "\n";
  const std::string second = assistant_line(json::array({text_part("two")}));
  write_file(path, first + second);
  auto items = read_transcript(path);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);  // the unfinished line waits
  const uint64_t read_before = transcript_bytes_read_for_tests();

  append(path, "\n");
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
  const auto first = *read_transcript(path);
  const auto kept = values_of(first);
  // The next line merges into the reply that was last.
  append(path, assistant_line(json::array({text_part("two")})) + "\n");
  const auto second = *read_transcript(path);
  EXPECT_EQ(values_of(first), kept);
  EXPECT_EQ(second[1]->text, "one\n\ntwo");
  // Settled entries are shared, not copied, between reads.
  EXPECT_EQ(first[0].get(), second[0].get());
}

TEST_F(TranscriptReader, AShrunkFileIsReadAgainFromItsStart) {
  const fs::path path = dir / "s.jsonl";
  write_file(path, user_line("one") + "\n" + user_line("two") + "\n");
  ASSERT_EQ(read_transcript(path)->size(), 2u);
  write_file(path, user_line("three") + "\n");
  auto items = read_transcript(path);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->text, "three");
}

TEST_F(TranscriptReader, AnOverLongLineIsParsedAcrossReads) {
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
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string placeholder = "\"@deep@\"";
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
  const auto plain = read_values(dir / "plain.jsonl");
  ASSERT_EQ(plain.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".jsonl");
    write_file(path, before + with_deep(c.line) + "\n" + after);
    EXPECT_EQ(read_values(path), plain);
  }
}

TEST_F(TranscriptReader, CacheKeepsAtMostSixFiles) {
  for (int i = 0; i < 6; ++i) {
    write_file(dir / (std::to_string(i) + ".jsonl"), user_line("x") + "\n");
    ASSERT_TRUE(read_transcript(dir / (std::to_string(i) + ".jsonl")));
  }
  EXPECT_EQ(transcript_cache_size_for_tests(), 6u);
  write_file(dir / "7.jsonl", user_line("x") + "\n");
  ASSERT_TRUE(read_transcript(dir / "7.jsonl"));
  EXPECT_EQ(transcript_cache_size_for_tests(), 1u);
  // A file that does not exist leaves the cache as it was.
  auto missing = read_transcript(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(transcript_cache_size_for_tests(), 1u);
}

TEST_F(TranscriptReader, OnlyTheFinalEntryOffersAQuestionAndPendingPictures) {
  const fs::path pic = dir / "p.png";
  write_file(pic, "png");
  const fs::path path = dir / "s.jsonl";
  const json ask = tool_use("AskUserQuestion", {{"questions", {{{"question", "Q?"}, {"options", {{{"label", "Y"}}}}}}}}, "q");
  write_file(path, assistant_line(json::array({ask})) + "\n");
  auto items = read_transcript(path);
  EXPECT_EQ(items->back()->choices, std::vector<std::string>{"Y"});
  append(path, user_line("no") + "\n");
  items = read_transcript(path);
  EXPECT_TRUE((*items)[0]->choices.empty());
  EXPECT_EQ((*items)[0]->ask_id, "");

  // A picture a tool result showed waits while a step entry is last.
  append(path, assistant_line(json::array({text_part("look")})) + "\n");
  append(path, assistant_line(json::array({tool_use("Bash", {{"command", "x"}}, "b1")})) + "\n");
  append(path, user_line(json::array({tool_result("b1", "made " + pic.string())})) + "\n");
  items = read_transcript(path);
  for (const auto& item : *items) EXPECT_TRUE(item->images.empty()) << item->text;
  append(path, assistant_line(json::array({text_part("there")})) + "\n");
  items = read_transcript(path);
  EXPECT_EQ(items->back()->images, std::vector<std::string>{picture_key(pic.string())});
}

}  // namespace
}  // namespace tovan::histories
