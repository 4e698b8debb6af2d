// The cursor-desktop backend: conversations handed to Cursor's Agents window
// on the simulated desktop, answers read from the fixture database.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bridges/desktop/cursor_chat.h"
#include "cursor_fixture.h"
#include "support/temp_dir.h"

namespace tovan::cursor {
namespace {

using nlohmann::json;
using test::CursorReply;
using test::CursorSceneOptions;
using test::CursorStateDb;
using test::ScopedEnv;
using test::TempDir;

std::vector<CursorChatMessage> msgs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<CursorChatMessage> out;
  for (const auto& [role, text] : list) out.push_back({role, text});
  return out;
}

json body(std::initializer_list<std::pair<const char*, const char*>> list) {
  json messages = json::array();
  for (const auto& [role, text] : list) messages.push_back({{"role", role}, {"content", text}});
  return {{"messages", messages}};
}

// Text is trimmed, a message without a role counts as the user's, and the string texts of a
// content array are joined by newlines whether or not a part names its type. Blank messages and
// entries that aren't objects are dropped, so six entries give three messages.
TEST(CursorConversation, MessagesFromTheRequest) {
  json messages = json::parse(R"([
    {"role": "system", "content": " be brief "},
    {"content": "no role"},
    {"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image_url"}, {"text": 5}, {"text": "b"}]},
    {"role": "user", "content": "   "},
    {"role": 7, "content": {"text": "object"}},
    "not an object"
  ])");
  EXPECT_EQ(cursor_chat_messages(messages), msgs({{"system", "be brief"}, {"user", "no role"}, {"user", "a\nb"}}));
  EXPECT_TRUE(cursor_chat_messages(json::object()).empty());
}

// The number is the index of the first message to send. From 0 the whole conversation goes out,
// with the assistant's part labelled. From 2 the range starts at the assistant's "hello", which is
// left out because the chat being continued already holds it. At or past the end (5, 9) there is
// no text.
TEST(CursorConversation, PromptTextFromZeroFromNAndBeyond) {
  auto c = msgs({{"system", "s"}, {"user", "hi"}, {"assistant", "hello"}, {"user", "more"}, {"user", "again"}});
  EXPECT_EQ(cursor_prompt_text(c, 0), "s\n\nhi\n\n(You said earlier:)\nhello\n\nmore\n\nagain");
  EXPECT_EQ(cursor_prompt_text(c, 2), "more\n\nagain");
  EXPECT_EQ(cursor_prompt_text(c, 5), "");
  EXPECT_EQ(cursor_prompt_text(c, 9), "");
}

// The key comes from the first user message, cut to 400 characters and not bytes, so a two-byte
// letter is not split. The system message adds nothing to its length.
TEST(CursorConversation, KeyAndDigest) {
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "é";
  auto a = msgs({{"system", "s"}, {"user", long_text.c_str()}});
  auto key = cursor_conversation_key(a);
  EXPECT_EQ(key.size(), 800u);  // 400 characters of two bytes each
  // Two chats that differ only in the assistant's reply share a key, so the key alone can't tell
  // them apart. The digest covers the first n messages: equal for n = 1, different for n = 3,
  // where the reply is included.
  auto hi_a = msgs({{"user", "hi"}, {"assistant", "A"}, {"user", "one"}});
  auto hi_b = msgs({{"user", "hi"}, {"assistant", "B"}, {"user", "one"}});
  EXPECT_EQ(cursor_conversation_key(hi_a), cursor_conversation_key(hi_b));
  EXPECT_EQ(cursor_conversation_digest(hi_a, 1), cursor_conversation_digest(hi_b, 1));
  EXPECT_NE(cursor_conversation_digest(hi_a, 3), cursor_conversation_digest(hi_b, 3));
}

// The backend remembers which Cursor chat belongs to which conversation for as long as the process
// runs. Both that memory and the installed desktop are global, so they are cleared around each
// test; otherwise a conversation starting with "hi" could continue a chat of an earlier test.
class CursorBackend : public ::testing::Test {
 protected:
  void SetUp() override { forget_cursor_chats_for_tests(); }
  void TearDown() override {
    platform::set_desktop_for_tests(nullptr);
    forget_cursor_chats_for_tests();
  }

  // The window with the given chats; Cursor plays the script.
  std::shared_ptr<platform::SimulatedDesktop> play(CursorSceneOptions options, std::vector<CursorReply> script,
                                                   std::vector<std::pair<int64_t, json>> later = {}) {
    // The clipboard starts out as "mine", so a test can see whether the user's own content is
    // there again after a send. The returned scene gives access to the clipboard and the recorded
    // input.
    auto scene = test::cursor_scene(options).clipboard("mine").build();
    platform::set_desktop_for_tests(
        test::cursor_playing_desktop(scene, db.path(), std::move(script), sent, std::move(later)));
    return scene;
  }

  // dir comes first because appdata and db are built from its path. Members are destroyed in
  // reverse order, so the folder outlives both.
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  CursorStateDb db{dir.path()};
  // Shared with the playing desktop, which adds each text sent to Cursor, so tests can check what
  // was really handed over and in which order.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
};

// No desktop is set up here, yet the error is about the chat and not about the window: the
// messages are checked before Cursor is looked for.
TEST_F(CursorBackend, NothingToAnswerIsRefusedFirst) {
  EXPECT_EQ(answer_with_cursor(body({{"system", "only"}})).error(), "There's nothing in the chat for Cursor to answer yet.");
  EXPECT_EQ(answer_with_cursor(json::object()).error(), "There's nothing in the chat for Cursor to answer yet.");
}

TEST_F(CursorBackend, NoWindowIsSaid) {
  db.chat("old", "Old");
  EXPECT_EQ(answer_with_cursor(body({{"user", "hi"}})).error(), "Cursor's Agents window isn't open on this PC.");
}

// The script is played in order: the first reply opens chat n1, the second answers inside it. A
// second new chat would not fit the script.
TEST_F(CursorBackend, NewChatThenTheSameChatContinued) {
  db.chat("old", "Old");
  auto scene = play({.chats = {{"n1", "Phone chat"}}},
                    {{.new_chat = "n1", .answers = {"one", "two"}}, {.chat = "n1", .answers = {"three"}}});

  auto first = answer_with_cursor(body({{"user", "hi"}}));
  ASSERT_TRUE(first) << first.error();
  // Cursor may answer in several bubbles; they come back as one text with a blank line between
  // them.
  EXPECT_EQ(*first, "one\n\ntwo");
  EXPECT_EQ(scene->clipboard_peek(), "mine");
  // Counted here so that the loop below looks only at the input of the second request.
  size_t lines_before = scene->input_lines().size();

  // The request repeats the whole conversation. Its first two messages match what chat n1 already
  // holds, so only "more" is sent.
  auto second = answer_with_cursor(body({{"user", "hi"}, {"assistant", "one\n\ntwo"}, {"user", "more"}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "three");
  EXPECT_EQ(*sent, (std::vector<std::string>{"hi", "more"}));
  // Sent through the box's value and the send button: no mouse, clipboard untouched.
  auto lines = scene->input_lines();
  for (size_t i = lines_before; i < lines.size(); ++i) EXPECT_FALSE(lines[i].starts_with("move")) << lines[i];
  EXPECT_EQ(scene->clipboard_peek(), "mine");

  // All messages of this request were handed over by the call before, so there is nothing left to
  // send and the caller gets an error, not an old answer.
  EXPECT_EQ(answer_with_cursor(body({{"user", "hi"}, {"assistant", "one\n\ntwo"}, {"user", "more"}})).error(),
            "Nothing new in the chat for Cursor.");
}

// The third request is again just "hi" and has the same key as the first, but chat n1 has moved on
// to "a" by then. It has to open n2 and bring back B1, or two phone chats would end up mixed in
// one Cursor chat.
TEST_F(CursorBackend, TwoPhoneChatsStartingAlikeGetChatsOfTheirOwn) {
  play({.chats = {{"n1", "Phone chat"}, {"n2", "Phone chat 2"}}},
       {{.new_chat = "n1", .answers = {"A1"}},
        {.chat = "n1", .answers = {"A2"}},
        {.new_chat = "n2", .answers = {"B1"}}});
  ASSERT_EQ(answer_with_cursor(body({{"user", "hi"}})).value_or(""), "A1");
  ASSERT_EQ(answer_with_cursor(body({{"user", "hi"}, {"assistant", "A1"}, {"user", "a"}})).value_or(""), "A2");
  // Another phone chat that also starts with "hi".
  auto other = answer_with_cursor(body({{"user", "hi"}}));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, "B1");
  EXPECT_EQ(sent->back(), "hi");
}

TEST_F(CursorBackend, DeletedChatIsReplacedWithTheWholeConversation) {
  play({.chats = {{"n1", "Phone chat"}}}, {{.new_chat = "n1", .answers = {"one"}}, {.new_chat = "n2", .answers = {"fresh"}}});
  ASSERT_EQ(answer_with_cursor(body({{"user", "hi"}})).value_or(""), "one");
  // Only the chat's data row is removed, and that is enough for the chat to count as gone. The
  // replacement chat knows nothing of the conversation, so it gets all of it, with the earlier
  // answer marked as Cursor's own, and not just "more".
  db.exec("DELETE FROM cursorDiskKV WHERE key = 'composerData:n1'");
  auto again = answer_with_cursor(body({{"user", "hi"}, {"assistant", "one"}, {"user", "more"}}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "fresh");
  EXPECT_EQ(sent->back(), "hi\n\n(You said earlier:)\none\n\nmore");
}

// Two waits end differently. A reply into chat "ghost" brings no new chat, so the wait for the
// chat to start runs out; a new chat without answers gets past that and runs into the 15-minute
// limit.
TEST_F(CursorBackend, LimitsOfTheWaits) {
  play({}, {{.chat = "ghost", .answers = {}}});
  EXPECT_EQ(answer_with_cursor(body({{"user", "hi"}})).error(), "Cursor didn't start the chat.");
  play({}, {{.new_chat = "n1", .answers = {}}});
  EXPECT_EQ(answer_with_cursor(body({{"user", "hi"}})).error(), "Cursor hasn't answered in 15 minutes.");
}

TEST_F(CursorBackend, CloudThatCannotBeSwitchedSendsNothing) {
  // This chat is set to the cloud and can't be switched to This PC. The send must stop before
  // anything is typed, and an Escape must be among the inputs.
  auto scene = play({.cloud = true, .this_pc = false}, {});
  EXPECT_EQ(new_cursor_chat("hi").error(),
            "Cursor's new chat is set to run in the cloud and couldn't be switched to This PC, so nothing was sent.");
  auto lines = scene->input_lines();
  EXPECT_NE(std::ranges::find(lines, std::string("down Escape")), lines.end());
  EXPECT_TRUE(sent->empty());

  // With this_pc left at its default the switch works, and the text is sent after it.
  play({.cloud = true}, {});
  ASSERT_TRUE(new_cursor_chat("hi"));
  EXPECT_EQ(*sent, (std::vector<std::string>{"hi"}));
}

// With value_box off the text can't be set on the box directly and goes through the clipboard. The
// user's content must be back there afterwards, both when the paste worked and when the copy
// failed.
TEST_F(CursorBackend, PastePathPutsTheClipboardBackAlsoAfterAFailedCopy) {
  db.chat("c1", "Plan");
  // An empty bubble list is enough: the chat needs a data row, or the send is refused because the
  // chat is gone.
  db.composer("c1", {});
  auto scene = play({.chats = {{"c1", "Plan"}}, .value_box = false}, {});
  ASSERT_TRUE(send_to_cursor_chat("c1", "typed"));
  EXPECT_EQ(*sent, (std::vector<std::string>{"typed"})) << testing::PrintToString(scene->input_lines());
  EXPECT_EQ(scene->clipboard_peek(), "mine");

  // One failure hits the copy of the second send. The error then names the clipboard, and "mine"
  // is still in it.
  scene->fail({.call = "put_clipboard_text", .times = 1});
  auto failed = send_to_cursor_chat("c1", "again");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("clipboard: ")) << failed.error();
  EXPECT_EQ(scene->clipboard_peek(), "mine");
}

// Enter goes to whatever has the focus, so the focus is checked again between the paste and the
// key. If it has moved, the text is not submitted.
TEST_F(CursorBackend, TheFocusLeavingTheBoxAfterThePasteHoldsBackTheEnter) {
  db.chat("c1", "Plan");
  db.composer("c1", {});
  auto described = test::cursor_scene({.chats = {{"c1", "Plan"}}, .value_box = false}).clipboard("mine");
  described.add(300, test::SceneElement::edit("Search").id("search").rect(10, 0, 200, 30));
  // The paste itself moves the focus to the search field, which puts the change exactly between
  // Control+v and Enter.
  described.react("key", "Control+v@prompt", json::array({{{"focus", "search"}}}), 0, true);
  auto scene = described.build();
  platform::set_desktop_for_tests(test::cursor_playing_desktop(scene, db.path(), {}, sent));
  EXPECT_EQ(send_to_cursor_chat("c1", "typed").error(), "Cursor's window isn't in front, so nothing was typed.");
  const auto lines = scene->input_lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("down Enter")), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(sent->empty());
  EXPECT_EQ(scene->clipboard_peek(), "mine");
}

// The window starts without its new-chat control. A single look would give up here, so the send
// has to look again before it reports a failure.
TEST_F(CursorBackend, NewChatDrawnLateIsWaitedFor) {
  // Drawn 1 s after the window was raised: after the first look, before the second.
  auto scene = play({.new_chat_late = true}, {}, {{1'000, test::new_chat_drawn()}});
  auto started = new_cursor_chat("hi");
  ASSERT_TRUE(started) << started.error() << "\n" << testing::PrintToString(scene->input_lines());
  EXPECT_EQ(*sent, (std::vector<std::string>{"hi"}));
}

// Both requests use the same window, so one has to finish before the other types. Which thread
// goes first is open; the checks therefore go by the first text in sent and do not assume A.
TEST_F(CursorBackend, OneRequestAtATime) {
  play({}, {{.new_chat = "n1", .answers = {"first"}}, {.new_chat = "n2", .answers = {"second"}}});
  std::expected<std::string, std::string> a, b;
  std::thread other([&] { b = answer_with_cursor(body({{"user", "from B"}})); });
  a = answer_with_cursor(body({{"user", "from A"}}));
  // b is written by the other thread and may only be read once the join is done.
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(sent->size(), 2u);
  // Whoever typed first got Cursor's first chat and its answer.
  EXPECT_EQ(*a, (*sent)[0] == "from A" ? "first" : "second");
  EXPECT_EQ(*b, (*sent)[0] == "from B" ? "first" : "second");
}

// The window is there but the database has no row for the chat; the send is refused on that
// ground.
TEST_F(CursorBackend, ChatMissingFromTheDatabase) {
  play({}, {});
  EXPECT_EQ(send_to_cursor_chat("nope", "x").error(), "That chat isn't in Cursor on this PC any more.");
}

}  // namespace
}  // namespace tovan::cursor
