/*
 * Writes small rollout files and a state database into a temporary home, reads them back through
 * read_codex_thread and codex_picture_sources, and compares the JSON that comes out. A test first
 * puts JSON lines into a rollout, then registers the file's path on a thread row, and only then
 * reads. The reader keeps what it has read between calls, so the fixture clears that cache before
 * each test, while several tests read one thread twice on purpose to see what the second read
 * takes from it.
 */
#include "bridges/codex/codex_thread.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/codex_env.h"
#include "support/sqlite_files.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;
using test::CodexStateDb;
using test::StateThread;

// A null stamp adds no "timestamp" key; messages built that way are expected to come back with
// "at" null.
json user_line(const std::string& text, json stamp = nullptr) {
  json line = CodexEnv::message_line("user", text);
  if (!stamp.is_null()) line["timestamp"] = stamp;
  return line;
}
json assistant_line(const std::string& text) { return CodexEnv::message_line("assistant", text); }
// The event carries an item id and no path, so the reader has to find the picture file from the id
// itself.
json thread_image_event(const std::string& item) {
  return {{"type", "event_msg"},
          {"payload", {{"type", "item_completed"}, {"item", {{"kind", "image_gen.generation"}, {"status", "completed"}, {"id", item}}}}}};
}

class CodexThread : public testing::Test {
 protected:
  // The cache belongs to the process and not to the fixture, so without the reset a thread "t"
  // kept by one test could answer for the "t" of the next.
  void SetUp() override {
    fs::create_directories(env_.codex_home() / "desk");
    reset_thread_cache_for_tests();
  }
  fs::path write_rollout(const std::string& name, const std::vector<json>& lines) const {
    const fs::path file = env_.codex_home() / "desk" / name;
    std::string text;
    // A JSON string goes out as its bare text, which lets a test write lines that aren't JSON;
    // anything else is dumped. Each line gets its newline, so a rollout written here has no
    // unfinished last line.
    for (const auto& l : lines) text += (l.is_string() ? l.get<std::string>() : l.dump()) + "\n";
    test::write_file(file, text);
    return file;
  }
  // env_ has to stay above db_: members are built in the order they are declared, and db_ takes
  // its path from env_.
  CodexEnv env_;
  CodexStateDb db_{env_.codex_home() / "state_5.sqlite"};
};

TEST_F(CodexThread, FindsTheThreadByIdThenTitleThenTheNewest) {
  EXPECT_EQ(read_codex_thread("x", ""), json({{"messages", json::array()}}));
  const auto a = write_rollout("a.jsonl", {user_line("in a")});
  const auto b = write_rollout("b.jsonl", {user_line("in b")});
  db_.thread({.id = "a", .name = "Alpha", .title = "auto a", .rollout_path = a.string(), .updated_at = 1});
  db_.thread({.id = "b", .name = "", .title = "Beta", .rollout_path = b.string(), .updated_at = 2});
  // This row has the highest updated_at but is archived. The fallback to the newest thread must
  // pass over it and pick b (2), while asking for it by id still finds it.
  db_.thread({.id = "old", .title = "Archived one", .rollout_path = a.string(), .updated_at = 3, .archived = 1});
  db_.thread({.id = "nofile", .title = "Lost", .rollout_path = (env_.root() / "none.jsonl").string(), .updated_at = 0});
  // An id that matches wins even over another thread's title ("a" with "Beta" gives a). An unknown
  // id falls back to the title, compared after trimming and against both name and title, and when
  // neither matches the newest live thread is taken.
  const struct {
    const char* id;
    const char* title;
    const char* found;
  } cases[] = {
      {"a", "", "a"},         {"a", "Beta", "a"},      {"", "  Beta\n", "b"},     {"zz", "Alpha", "a"},
      {"zz", "", "b"},        {"", "auto a", "a"},     {"old", "", "old"},        {"", "Archived one", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}", c.id, c.title));
    EXPECT_EQ(read_codex_thread(c.id, c.title)["id"], c.found);
  }
  const json a_read = read_codex_thread("a", "");
  // Thread a has both a name and a title; the name is the one reported.
  EXPECT_EQ(a_read["title"], "Alpha");
  EXPECT_EQ(a_read["working"], false);
  EXPECT_EQ(a_read["messages"], json::parse(R"([{"role":"user","text":"in a","images":[],"at":null}])"));
  // A thread whose rollout file doesn't exist still gives its id and title with an empty message
  // list, and has no "working" key.
  EXPECT_EQ(read_codex_thread("nofile", ""), json({{"messages", json::array()}, {"id", "nofile"}, {"title", "Lost"}}));
}

TEST_F(CodexThread, UserMessagesAreUnwrapped) {
  const auto pic = env_.root() / "shot.png";
  test::write_file(pic, "png");
  const std::string block = "# Files mentioned by the user:\n\n## shot.png: " + pic.string() +
                            "\nImage attachment: true\n\n## notes.txt: /tmp/notes.txt\n\n## My request for Codex:\n  Fix the layout \n<image name=x>\n";
  // Of these eight lines three become messages. The context and AGENTS.md blocks, the file list
  // with neither a request nor a picture, the developer message and the line that isn't JSON give
  // nothing.
  const std::vector<json> lines = {
      user_line("<environment_context>cwd</environment_context>"),
      user_line("# AGENTS.md instructions"),
      user_line(block, "2026-01-01T00:00:00Z"),
      user_line("# Files mentioned by the user:\n\n## a.txt: /tmp/a.txt\n"),
      user_line("# Files mentioned by the user:\n\n## b.png: /nowhere/b.png\nImage attachment: true\n## My request:\nshort"),
      user_line("Look at this\n  Sent from the phone, saved on this PC: " + pic.string() +
                "\nSent from the phone, saved on this PC: /nowhere/gone.png"),
      json{{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "developer"}, {"content", {{{"text", "dev"}}}}}}},
      "not json",
  };
  db_.thread({.id = "t", .title = "t", .rollout_path = write_rollout("t.jsonl", lines).string(), .updated_at = 1});
  const json messages = read_codex_thread("t", "")["messages"];
  // An attachment is listed even if its file is gone (/nowhere/b.png), but a "Sent from the phone"
  // line is turned into a picture only when the file exists. The line naming gone.png therefore
  // stays in the text.
  const json want = {
      {{"role", "user"}, {"text", "Fix the layout"}, {"images", {pic.string()}}, {"at", "2026-01-01T00:00:00Z"}},
      {{"role", "user"}, {"text", "short"}, {"images", {"/nowhere/b.png"}}, {"at", nullptr}},
      {{"role", "user"},
       {"text", "Look at this\nSent from the phone, saved on this PC: /nowhere/gone.png"},
       {"images", {pic.string()}},
       {"at", nullptr}},
  };
  EXPECT_EQ(messages, want);
}

TEST_F(CodexThread, AssistantPicturesMergeAndTheNewest300AreKept) {
  const auto made = env_.generated_image("t", "ig_1");
  std::string upper = made.string();
  // toupper is undefined for negative values, so a char has to pass through unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto copy = env_.root() / "copy.png";
  fs::copy_file(made, copy);
  std::vector<json> lines = {
      json{{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}},
      thread_image_event("ig_1"),
      thread_image_event("../escape"),
      assistant_line("Here it is ![pic](" + upper + ") and ![again](" + copy.string() + ")"),
      json{{"type", "response_item"},
           {"payload", {{"type", "message"}, {"role", "assistant"}, {"channel", "analysis"}, {"content", {{{"text", "hidden"}}}}}}},
  };
  // With the "Here it is" message in front there are 351 to show. Keeping the newest 300 drops
  // that one and m0 to m49, so the list starts at m50.
  for (int i = 0; i < 350; ++i) lines.push_back(assistant_line(fmt::format("m{}", i)));
  const auto file = write_rollout("t.jsonl", lines);
  db_.thread({.id = "t", .title = "t", .rollout_path = file.string(), .updated_at = 1});
  // Upper case only names the same file where the file system ignores case.
  const bool folds_case = fs::exists(upper);
  json h = read_codex_thread("t", "");
  ASSERT_EQ(h["messages"].size(), 300u);
  EXPECT_EQ(h["messages"][0]["text"], "m50");
  // The rollout has a task_started event and nothing after it that ends the task, so the thread
  // counts as working.
  EXPECT_EQ(h["working"], true);

  // The file is emptied and then written again with just the picture event and the assistant line.
  // It is now shorter than what was read before, so the old messages must go and the two lines
  // must merge into one message.
  fs::resize_file(file, 0);
  write_rollout("t.jsonl", {lines[1], lines[3]});
  h = read_codex_thread("t", "");
  ASSERT_EQ(h["messages"].size(), 1u) << h.dump();
  // A link leaves the text only when its path names an existing file. The upper-case path does so
  // only where case is ignored, while the link to the copy is removed either way.
  EXPECT_EQ(h["messages"][0]["text"], folds_case ? "Here it is  and" : "Here it is ![pic](" + upper + ") and");
  EXPECT_EQ(h["messages"][0]["images"], json::array({made.string()}));  // the copy has the same bytes
  EXPECT_FALSE(h.contains("model"));
}

TEST_F(CodexThread, OnlyAppendedBytesAreRead) {
  const auto file = write_rollout("t.jsonl", {user_line("one")});
  db_.thread({.id = "t", .title = "t", .rollout_path = file.string(), .updated_at = 1});
  ASSERT_EQ(read_codex_thread("t", "")["messages"].size(), 1u);
  const uint64_t first = thread_bytes_read_for_tests();
  const std::string more = user_line("two").dump() + "\n";
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the next read.
  std::ofstream(file, std::ios::app) << more << "{\"partial";
  EXPECT_EQ(read_codex_thread("t", "")["messages"].size(), 2u);
  // The second read takes in the new line with its newline plus the 9 bytes of {"partial, and none
  // of the earlier bytes. The unfinished line is read but gives no message yet.
  EXPECT_EQ(thread_bytes_read_for_tests() - first, more.size() + 9);
}

// A message line one byte over 16 MiB is passed over, not parsed whole when
// its line end comes in a later read; a rollout copied over in place with the
// same first bytes and a larger size is read anew.
TEST_F(CodexThread, LinesOverTheLimitAreSkippedAndARewrittenRolloutIsReadAnew) {
  // The frame is the length of a line with empty text. Each 'o' adds one byte, so a text of 16 MiB
  // + 1 - frame makes a line of exactly 16 MiB + 1 bytes.
  const size_t frame = user_line("").dump().size();
  const std::string one_over = user_line(std::string(16 * 1024 * 1024 + 1 - frame, 'o')).dump();
  ASSERT_EQ(one_over.size(), 16u * 1024 * 1024 + 1);
  // Both rollouts start with this same long line, so comparing their first bytes alone can't tell
  // that the file was replaced.
  const auto head = user_line(std::string(300, 'h'));
  const auto file = write_rollout("t.jsonl", {head, one_over, user_line("after")});
  db_.thread({.id = "t", .title = "t", .rollout_path = file.string(), .updated_at = 1});
  auto messages = read_codex_thread("t", "")["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["text"], "after");
  // The blanks form a line over the limit and give no message; they make this rollout larger than
  // the first, so it looks like one that merely grew. Seeing "other" in second place shows that it
  // was read from the start.
  write_rollout("t.jsonl", {head, user_line("other"), user_line("and more"), std::string(16 * 1024 * 1024 + 1, ' ')});
  messages = read_codex_thread("t", "")["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["text"], "other");
  EXPECT_EQ(messages[2]["text"], "and more");
}

TEST_F(CodexThread, PictureSourcesKeepOnlyPictureFilesOfThatVeryThread) {
  const auto pic = env_.root() / "p.png";
  test::write_file(pic, "png");
  const auto text_file = env_.root() / "secret.txt";
  test::write_file(text_file, "secret");
  // The link has a picture's name but leads to a text file, so checking the extension of the path
  // alone would let it through.
  fs::create_symlink(text_file, env_.root() / "link.png");
  const std::string block = "# Files mentioned by the user:\n## p: " + pic.string() + "\nImage attachment: true\n## s: " +
                            text_file.string() + "\nImage attachment: true\n## l: " + (env_.root() / "link.png").string() +
                            "\nImage attachment: true\n## m: /nowhere/m.png\nImage attachment: true\n## My request:\nhi";
  db_.thread({.id = "t", .title = "t", .rollout_path = write_rollout("t.jsonl", {user_line(block)}).string(), .updated_at = 1});
  // Reading the thread lists all four attachments as written; the check of the files happens only
  // in codex_picture_sources, which keeps p.png alone.
  EXPECT_EQ(read_codex_thread("t", "")["messages"][0]["images"].size(), 4u);
  const json sources = codex_picture_sources("t");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]["messages"][0]["images"], json::array({pic.string()}));
  EXPECT_EQ(sources[1], json::object());
  const json other = codex_picture_sources("unknown");
  EXPECT_EQ(other[0], json::object());  // the newest-thread fallback is not that thread

  // The function takes a pointer, and null gives no value at all, which differs from an empty
  // list. In an array, entries that aren't strings are skipped and the order is kept.
  EXPECT_FALSE(json_string_list(nullptr).has_value());
  const json mixed = json::array({"a", 1, json::object(), "b"});
  EXPECT_EQ(json_string_list(&mixed), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tovan::codex
