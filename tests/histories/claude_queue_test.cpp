#include "histories/claude_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "histories/picture_names.h"
#include "claude_fixture.h"
#include "core/rfc3339.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

using nlohmann::json;
using tovan::test::TempDir;
using tovan::test::write_file;
using V = std::vector<std::string>;

constexpr int64_t k_t0 = 1'750'000'000'000;

std::string op(const std::string& operation, const json& content = nullptr, int64_t at = k_t0) {
  json v = {{"type", "queue-operation"}, {"operation", operation}, {"timestamp", ms_to_rfc3339(at)}, {"sessionId", "s"}};
  if (!content.is_null()) v["content"] = content;
  return v.dump();
}

class ClaudeQueue : public ::testing::Test {
 protected:
  V texts(const std::vector<std::string>& lines, const chats::TypedInLookup& typed = nullptr) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    write_file(dir / "t.jsonl", body);
    return queued_texts(dir / "t.jsonl", typed);
  }
  TempDir dir;
};

TEST_F(ClaudeQueue, ReplaysTheOperations) {
  EXPECT_EQ(texts({op("enqueue", "A"), op("enqueue", "B"), op("dequeue")}), V{"B"});
  EXPECT_EQ(texts({op("enqueue", "A"), op("enqueue", "B"), op("remove", " B ")}), V{"A"});
  EXPECT_EQ(texts({op("enqueue", "A"), op("remove", "C")}), V{});
  EXPECT_EQ(texts({op("enqueue", "A"), op("enqueue", "B"), op("popAll"), op("enqueue", "C")}), V{"C"});
  EXPECT_EQ(texts({op("dequeue"), op("enqueue", "A"), op("rename", "A"), "not json \"queue-operation\""}), V{"A"});
  // Without the quotes around it the word does not mark a queue line.
  EXPECT_EQ(texts({R"({"type":"queue_operation","note":"a queue-operation line","operation":"enqueue","content":"X"})"}), V{});
  EXPECT_EQ(queued_texts(dir / "missing.jsonl", nullptr), V{});
}

TEST_F(ClaudeQueue, TakesTheTextTypedInNearTheLineWhenItHasNone) {
  const std::vector<chats::TypedIn> typed = {{k_t0 - 40'000, "old"}, {k_t0 - 4000, "earlier"}, {k_t0 + 4000, "later"}};
  chats::TypedInLookup lookup = [&](int64_t t) { return chats::nearest_typed_in(typed, t); };
  EXPECT_EQ(texts({op("enqueue", nullptr, k_t0)}, lookup), V{"later"});
  EXPECT_EQ(texts({op("enqueue", "", k_t0 - 30'000)}, lookup), V{"old"});
  EXPECT_EQ(texts({op("enqueue", nullptr, k_t0 + 20'000)}, lookup), V{""});

  const std::vector<chats::TypedIn> one = {{k_t0, "T"}};
  EXPECT_EQ(chats::nearest_typed_in(one, k_t0 + 10'000), "T");
  EXPECT_EQ(chats::nearest_typed_in(one, k_t0 + 14'999), "T");
  EXPECT_EQ(chats::nearest_typed_in(one, k_t0 + 15'000), std::nullopt);
  EXPECT_EQ(chats::nearest_typed_in(one, k_t0 + 20'000), std::nullopt);
}

TEST_F(ClaudeQueue, PhoneNotesBecomePictures) {
  const std::string path = "C:\\Users\\x\\Tovan\\attachments\\photo-a1.jpg";
  write_file(dir / "t.jsonl", op("enqueue", "Look\nSent from the phone, saved on this PC: " + path + "\n") + "\n");
  const auto queue = read_queue_operations(dir / "t.jsonl", nullptr);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].text, "Look");
  EXPECT_EQ(queue[0].pictures, V{picture_key(path)});
  EXPECT_EQ(queued_pictures(dir / "t.jsonl", nullptr), std::vector<V>{{picture_key(path)}});
}

TEST_F(ClaudeQueue, ReadsOnlyTheLastTwoMegabytes) {
  // 3,000,000 bytes: the window starts at byte 902,848 and its first line is cut.
  std::string body = op("enqueue", "before") + "\n";
  const std::string cut_line = op("enqueue", std::string(1'000'000, 'c'));
  body += cut_line + "\n";
  const std::string tail = op("enqueue", "after") + "\n" + op("dequeue", "before") + "\n";
  const std::string filler_line = R"({"type":"user","pad":")";
  const size_t filler = 3'000'000 - body.size() - tail.size() - filler_line.size() - 3;
  body += filler_line + std::string(filler, 'p') + "\"}\n" + tail;
  ASSERT_EQ(body.size(), 3'000'000u);
  const size_t cut_start = op("enqueue", "before").size() + 1;
  ASSERT_LT(cut_start, 902'848u);
  ASSERT_GT(cut_start + cut_line.size(), 902'848u);
  write_file(dir / "t.jsonl", body);
  // "before" was never seen, so its dequeue removes the oldest entry seen: "after".
  EXPECT_EQ(queued_texts(dir / "t.jsonl", nullptr), V{});
}

// A transcript that grows is read from where the last read ended; each
// answer equals a first read of the same bytes (a copy under another name)
// as lines come, a line is half written, the window moves past the old lines,
// and when the file is written anew instead of appended to.
TEST_F(ClaudeQueue, AGrowingTranscriptGivesWhatAFirstReadGives) {
  const auto grown = dir / "grown.jsonl";
  const std::string dequeue = op("dequeue");
  const std::string pad = R"({"type":"user","pad":")" + std::string(1'200'000, 'p') + "\"}\n";
  const std::vector<std::string> appends = {
      op("enqueue", "A") + "\n", op("enqueue", "B") + "\n",  dequeue.substr(0, 20), dequeue.substr(20) + "\n",
      op("enqueue", "C"),        "\n",                      pad,                   op("enqueue", "D") + "\r\n",
      pad,                       op("remove", "D") + "\n",  op("enqueue", "E") + "\n"};
  int copies = 0;
  auto first_read = [&] {
    const auto copy = dir / ("copy" + std::to_string(++copies) + ".jsonl");
    std::filesystem::copy_file(grown, copy);
    return queued_texts(copy, nullptr);
  };
  write_file(grown, "");
  for (const auto& more : appends) {
    {
      std::ofstream out(grown, std::ios::binary | std::ios::app);
      out << more;
    }
    const V want = first_read();
    EXPECT_EQ(queued_texts(grown, nullptr), want) << copies;
  }
  EXPECT_EQ(queued_texts(grown, nullptr), V{"E"});
  // Written anew, longer: nothing of the old reading is kept.
  write_file(grown, op("enqueue", "Z") + "\n" + pad + pad + pad);
  EXPECT_EQ(queued_texts(grown, nullptr), V{});
  write_file(grown, op("enqueue", "Y") + "\n" + pad + op("enqueue", "X") + "\n" + std::string(1000, ' ') + "\n");
  EXPECT_EQ(queued_texts(grown, nullptr), (V{"Y", "X"}));
}

}  // namespace
}  // namespace tovan::histories
