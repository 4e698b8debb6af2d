// A large unread range is parsed in pieces at once: the entries, the
// outlines, the places parsed again from and every reply must come out as a
// read straight through gives them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "claude_fixture.h"
#include "histories/history_reply.h"
#include "histories/transcript_reader.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::assistant_line;
using test::image_part;
using test::line;
using test::text_part;
using test::tool_result;
using test::tool_use;
using test::user_line;
using tovan::test::TempDir;
using tovan::test::append_file;
using tovan::test::write_file;

// Lines of every kind whose entry depends on the lines before it: replies and
// steps that join, pictures waiting for the next reply, questions and their
// answers, compaction notices after steps, a local command's output, and
// lines that show nothing, chosen by a fixed sequence so runs agree.
class TranscriptMaker {
 public:
  TranscriptMaker(fs::path folder, uint32_t seed) : folder_(std::move(folder)), seed_(seed) {}

  std::string lines(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += next_line() + "\n";
    return out;
  }

 private:
  uint32_t roll(uint32_t n) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return (seed_ >> 8) % n;
  }
  std::string picture() { return (folder_ / fmt::format("p{}.png", roll(3))).string(); }
  std::string id() { return fmt::format("t{}", ++ids_); }

  std::string next_line() {
    const std::string at = fmt::format("2025-01-01T10:{:02}:00.000Z", roll(60));
    switch (roll(22)) {
      case 0: return user_line(fmt::format("Look at {} please", picture()), at);
      case 1:
      case 2: return assistant_line(json::array({text_part(fmt::format("Reply {}", roll(1000)))}), "claude-a", at);
      case 3:
        return assistant_line(json::array({text_part("Done")}), roll(2) ? "claude-b" : "<synthetic>", at,
                              {{"usage", {{"input_tokens", roll(5000)}, {"output_tokens", 1 + roll(90)}}}});
      case 4: return assistant_line(json::array({text_part("   ")}), "claude-a", at);  // blank
      case 5: return assistant_line(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}}), "claude-a", at);
      case 6:
      case 7: return assistant_line(json::array({tool_use("Bash", {{"command", fmt::format("ls {}", roll(9))}}, id())}));
      case 8: return user_line(json::array({tool_result(fmt::format("t{}", ids_), "made " + picture())}), at);
      case 9:
        return user_line(json::array({tool_result(fmt::format("t{}", ids_),
                                                  json::array({image_part(fmt::format("aW1n{}", roll(50)))}))}));
      case 10: return assistant_line(json::array({tool_use("Read", {{"file_path", picture()}}, id())}));
      case 11: {
        const json options = json::array({{{"label", "Yes"}}, {{"label", fmt::format("No {}", roll(4))}}});
        return assistant_line(json::array({tool_use(
            "AskUserQuestion", {{"questions", json::array({{{"question", "Go on?"}, {"options", options}}})}}, id())}));
      }
      case 12: return user_line(json::array({tool_result(fmt::format("t{}", ids_), "Shown in the next-step box")}));
      case 13:
        return line({{"type", "system"},
                     {"subtype", "compact_boundary"},
                     {"compactMetadata", {{"preTokens", 5000 + roll(90000)}, {"postTokens", 900}}},
                     {"timestamp", at}});
      case 14:
        return line({{"type", "user"}, {"isCompactSummary", true}, {"message", {{"content", "So far, so good"}}}});
      case 15: return std::string("{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\xfe byte\"}}");
      case 16:  // a long line
        return assistant_line(json::array({text_part(std::string(2000 + roll(8000), 'x'))}), "claude-a", at);
      case 17: return user_line("<command-name>/cost</command-name>", at);
      case 18: return user_line("<local-command-stdout>Total: $1</local-command-stdout>", at);
      case 19:
        return line({{"type", "assistant"},
                     {"isSidechain", true},
                     {"message", {{"content", json::array({text_part("aside"), tool_use("Grep", {{"pattern", "x"}})})}}}});
      case 20: return roll(2) ? std::string("not json at all") : line({{"type", "user"}, {"isMeta", true}});
      default: return user_line(json::array({text_part("[Request interrupted by user]")}), at);
    }
  }

  fs::path folder_;
  uint32_t seed_;
  int ids_ = 0;
};

class TranscriptPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) write_file(dir / fmt::format("p{}.png", i), "png");
    reset_transcript_cache_for_tests();
  }
  void TearDown() override {
    set_transcript_pieces_for_tests(0, 0);
    set_transcript_checkpoint_bytes_for_tests(0);
    set_transcript_window_bytes_for_tests(0);
  }

  // Everything a later read or a reply may take from the cached state of the
  // file at `path`, read after each of the appends.
  std::vector<std::string> reads_of(const fs::path& path, const std::vector<std::string>& appends) {
    std::vector<std::string> seen;
    write_file(path, "");
    for (const auto& more : appends) {
      append_file(path, more);
      // The first read after an append is the one that parses the new bytes.
      for (bool keep_steps : {true, false})
        for (uint64_t after : {uint64_t{0}, uint64_t{5}, uint64_t{40}, uint64_t{1000}}) {
          auto reply = transcript_history_reply(path, after, keep_steps, false);
          EXPECT_TRUE(reply) << reply.error();
          if (reply) seen.push_back(history_reply_body(*reply));
        }
      auto all = read_transcript(path, std::numeric_limits<size_t>::max());
      EXPECT_TRUE(all) << all.error();
      if (!all) continue;
      const size_t n = all->size();
      for (size_t first : {size_t{0}, n / 3, n / 2, n - std::min<size_t>(n, 4), n}) {
        auto items = read_transcript(path, first);
        EXPECT_TRUE(items) << items.error();
        if (!items) continue;
        std::string text = fmt::format("from {}:", first);
        for (const auto& item : values_of(*items))
          text += fmt::format("\n{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", item.role, item.text, fmt::join(item.images, ","),
                              fmt::join(item.details, ","), fmt::join(item.sizes, ","), item.at, item.model,
                              fmt::join(item.looked, ","), fmt::join(item.choices, ","), item.ask_id, item.context);
        seen.push_back(std::move(text));
      }
    }
    return seen;
  }

  TempDir dir;
};

TEST_F(TranscriptPieces, ReadsInPiecesMatchAReadStraightThrough) {
  struct Case {
    uint32_t seed;
    size_t pieces;
    size_t agree_lines;  // 0: the normal number
    uint64_t every;      // bytes between places to parse again from
    uint64_t window;     // bytes of older entries kept whole
  };
  const Case cases[] = {
      {1, 2, 0, 0, 0},          // the normal places and window: one place a piece at most
      {2, 4, 0, 3000, 20000},   // places in every piece, a window over several
      {3, 7, 0, 1500, 1},       // a window of one entry at most
      {4, 3, 1, 2000, 8000},    // states seldom agree after one line: pieces are parsed again
      {5, 5, 2, 500, 100000},
      {6, 16, 0, 800, 3000},    // pieces of a few lines
  };
  int joined = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("seed {}, {} pieces, {} lines to agree, a place every {} bytes, a window of {} bytes",
                             c.seed, c.pieces, c.agree_lines, c.every, c.window));
    TranscriptMaker maker(dir.path(), c.seed);
    // A first large read, small appends, then another large one.
    const std::vector<std::string> appends{maker.lines(400), maker.lines(3), maker.lines(1), maker.lines(250),
                                           maker.lines(40)};
    set_transcript_checkpoint_bytes_for_tests(c.every);
    set_transcript_window_bytes_for_tests(c.window);

    set_transcript_pieces_for_tests(0, 1);
    const auto straight = reads_of(dir / fmt::format("straight{}.jsonl", c.seed), appends);

    set_transcript_pieces_for_tests(4096, c.pieces, c.agree_lines);
    const uint64_t before = transcript_pieces_joined_for_tests();
    const auto pieces = reads_of(dir / fmt::format("pieces{}.jsonl", c.seed), appends);
    joined += static_cast<int>(transcript_pieces_joined_for_tests() - before);

    ASSERT_EQ(pieces.size(), straight.size());
    for (size_t i = 0; i < straight.size(); ++i) EXPECT_EQ(pieces[i], straight[i]) << "read " << i;
    reset_transcript_cache_for_tests();
  }
  // Most pieces were taken over as parsed, not parsed again.
  EXPECT_GT(joined, 20);
}

}  // namespace
}  // namespace tovan::histories
