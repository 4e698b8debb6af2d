// Cursor answering through the scene's own reactions (what a scene file gives
// the program): the messages typed into the Agents window are written into
// state.vscdb on a connection of the scene's, and the backend reads them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "bridges/desktop/cursor_chat.h"
#include "bridges/desktop/cursor_db.h"
#include "cursor_fixture.h"
#include "support/temp_dir.h"

namespace tovan::cursor {
namespace {

using nlohmann::json;

// The braces make JSON objects by nlohmann's rule: a list whose items are all pairs starting with
// a string becomes an object. One pair {"user", "hi"} thus gives {"messages": [{"role": "user",
// "content": "hi"}]}.
json request_body(std::initializer_list<std::pair<const char*, const char*>> list) {
  json messages = json::array();
  for (const auto& [role, text] : list) messages.push_back({{"role", role}, {"content", text}});
  return {{"messages", messages}};
}

// Members are built in the order they are declared, so the folder exists before APPDATA points at
// it and before the database is created inside it. What the backend remembers of its chats
// outlives a test, so it is dropped both before and after each one.
class CursorSceneAnswers : public ::testing::Test {
 protected:
  CursorSceneAnswers() {
    forget_cursor_chats_for_tests();
    db.chat("c1", "Plan");
    db.composer("c1", {});
  }
  ~CursorSceneAnswers() override { forget_cursor_chats_for_tests(); }

  static bool no_failed_reaction(platform::SimulatedDesktop& d) {
    auto lines = d.input_lines();
    return std::ranges::none_of(lines, [](const std::string& l) { return l.starts_with("reaction failed"); });
  }

  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  test::CursorStateDb db{dir.path()};
};

TEST_F(CursorSceneAnswers, ANewChatThenAFollowUpWithTwoBubblesJoined) {
  // The first list holds the bubbles that answer the first message, the second list those that
  // answer the follow-up.
  test::ScopedDesktop desktop(test::cursor_answering_scene(db.path(), {"Hello from Cursor"}, {"Part one", "Part two"}));
  auto first = answer_with_cursor(request_body({{"user", "hi"}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Hello from Cursor");
  // The request repeats the whole talk, as chat clients do. The earlier turns match the first
  // exchange, so the follow-up goes into the same chat, and only its last message is typed.
  auto second = answer_with_cursor(request_body({{"user", "hi"}, {"assistant", "Hello from Cursor"}, {"user", "and more?"}}));
  ASSERT_TRUE(second) << second.error();
  // A blank line joins the bubbles in the answer, while the database keeps them as two assistant
  // messages, as the list further down shows.
  EXPECT_EQ(*second, "Part one\n\nPart two");
  EXPECT_TRUE(no_failed_reaction(*desktop));

  // The new chat's message went in by a paste and Enter in the box, the follow-up through the box's value.
  ASSERT_EQ(desktop->taken().size(), 2u);
  EXPECT_EQ(desktop->taken()[0].text, "hi");
  EXPECT_EQ(desktop->taken()[1].text, "and more?");
  EXPECT_THAT(desktop->input_lines(), testing::Contains("clipboard text hi"));
  auto read = read_cursor_conversation(test::k_scene_chat);
  ASSERT_TRUE(read) << read.error();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : read->messages) seen.emplace_back(m.role, m.text);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"user", "hi"},
                                                                    {"assistant", "Hello from Cursor"},
                                                                    {"user", "and more?"},
                                                                    {"assistant", "Part one"},
                                                                    {"assistant", "Part two"}}));
  auto db_now = open_cursor_db();
  ASSERT_TRUE(db_now);
  EXPECT_EQ(cursor_chat_name(**db_now, test::k_scene_chat), "Phone chat");
  EXPECT_FALSE(cursor_composer_state(**db_now, test::k_scene_chat)->generating);
}

TEST_F(CursorSceneAnswers, ACursorThatNeverAnswersRunsOutAtFifteenMinutes) {
  // With no bubbles for either message the scene takes the text but never finishes, so the chat is
  // still generating when the wait ends.
  test::ScopedDesktop desktop(test::cursor_answering_scene(db.path(), {}, {}));
  EXPECT_EQ(answer_with_cursor(request_body({{"user", "hi"}})).error(), "Cursor hasn't answered in 15 minutes.");
  // The desktop's own clock counts the wait in milliseconds: 15 * 60 * 1000 = 900,000.
  EXPECT_GE(desktop->now(), 900'000);
  EXPECT_TRUE(no_failed_reaction(*desktop));
  auto db_now = open_cursor_db();
  ASSERT_TRUE(db_now);
  EXPECT_TRUE(cursor_composer_state(**db_now, test::k_scene_chat)->generating);
}

}  // namespace
}  // namespace tovan::cursor
