// Cursor's chats read from a state.vscdb that the test builds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "bridges/desktop/cursor_db.h"
#include "cursor_fixture.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::cursor {
namespace {

using nlohmann::json;
using test::CursorStateDb;
using test::ScopedEnv;
using test::TempDir;

// The parameter picks the journal mode of the database: true for WAL, false for a rollback
// journal. Locking and file times differ between the two, so the tests run under both.
class CursorDbTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  CursorStateDb db{dir.path(), GetParam()};
};

std::vector<std::string> roles(const CursorConversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.role);
  return out;
}

// Nine rows go in and four come out, newest first. The archived, subagent and never-updated rows
// carry some of the highest times, so they would show up near the top if they weren't filtered
// out. A header that is damaged or null doesn't cost the chat its place in the list.
TEST_P(CursorDbTest, ListsLiveChatsWithTitlesStatusAndModel) {
  db.header({.id = "blank", .updated = 9'000, .value = R"({"name":"   "})"});
  db.header({.id = "padded", .updated = 8'000, .value = R"({"name":"  Trip  "})"});
  db.header({.id = "draft", .updated = 7'000, .value = R"({"name":"d","isDraft":true})"});
  db.header({.id = "ephemeral", .updated = 7'000, .value = R"({"name":"e","isEphemeral":true})"});
  db.header({.id = "never-updated", .created = 9'999, .updated = std::nullopt, .value = R"({"name":"n"})"});
  db.header({.id = "archived", .updated = 9'500, .archived = 1, .value = R"({"name":"a"})"});
  db.header({.id = "sub", .updated = 9'500, .subagent = 1, .value = R"({"name":"s"})"});
  db.header({.id = "damaged", .updated = 6'000, .value = "{not json"});
  db.header({.id = "null-header", .updated = 5'000, .value = std::nullopt});
  // Status "generating" is shown as Running, and the model name "default" as "auto". A chat that
  // has data but no model name, like "damaged", is given "auto" as well.
  db.composer("blank", {}, "generating", "default");
  db.composer("padded", {}, "completed", "claude-4");
  db.composer("damaged", {}, "completed", std::nullopt);

  auto list = list_cursor_chats();
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // Comparing the dumped text also fixes the order of the keys, which isn't alphabetical. A blank
  // name is replaced by "New chat", but a padded name is passed on with its blanks.
  EXPECT_EQ(list[0].dump(), R"({"title":"New chat","id":"cursor:blank","status":"Running","lastActivity":9000,"model":"auto"})");
  EXPECT_EQ(list[1]["title"], "  Trip  ");
  EXPECT_EQ(list[1]["model"], "claude-4");
  EXPECT_EQ(list[2]["id"], "cursor:damaged");
  EXPECT_EQ(list[2]["model"], "auto");
  EXPECT_EQ(list[3]["id"], "cursor:null-header");
  EXPECT_EQ(list[3]["status"], "Idle");
  // This chat has no data row at all, so its model is empty and not "auto", and its status is
  // Idle.
  EXPECT_EQ(list[3]["model"], "");
}

// An archived chat is followed to the newest live chat with the same name. The damaged row has the
// highest time and the subagent row the next, but the first has no readable name and the second
// doesn't count, so neither may be chosen or stop the search.
TEST_P(CursorDbTest, ArchivedChatFollowsTheNewestLiveChatOfItsNamePastADamagedRow) {
  db.header({.id = "old", .updated = 1'000, .archived = 1, .value = R"({"name":"Plan"})"});
  db.header({.id = "broken", .updated = 9'999, .value = "{broken"});
  db.header({.id = "live-1", .updated = 2'000, .value = R"({"name":"Plan"})"});
  // Without an update time the creation time counts: 5'000 here beats the 2'000 of live-1.
  db.header({.id = "live-2", .created = 5'000, .updated = std::nullopt, .value = R"({"name":"Plan"})"});
  db.header({.id = "sub", .updated = 8'000, .subagent = 1, .value = R"({"name":"Plan"})"});
  db.header({.id = "lonely", .updated = 1'000, .archived = 1, .value = R"({"name":"Nobody"})"});
  db.header({.id = "nameless", .updated = 1'000, .archived = 1, .value = R"({"title":"x"})"});

  EXPECT_EQ(current_cursor_chat("old"), "live-2");
  // Without a live chat of the same name the id comes back unchanged, and so do an archived chat
  // with no name, a chat that is itself live (even if a newer namesake exists) and an unknown id.
  // The caller thus gets an id in all these cases.
  EXPECT_EQ(current_cursor_chat("lonely"), "lonely");
  EXPECT_EQ(current_cursor_chat("nameless"), "nameless");
  EXPECT_EQ(current_cursor_chat("live-1"), "live-1");
  EXPECT_EQ(current_cursor_chat("unknown"), "unknown");
}

TEST_P(CursorDbTest, BuildsTheConversationFromBubbles) {
  db.chat("c", "Chat");
  // This list decides the order of the messages. "missing" has no row of its own and "blank" has
  // only spaces as text; both are passed over without breaking the chat.
  db.composer("c", {"u1", "blank", "missing", "a1", "t1", "t2", "a2", "t3"}, "completed", "gpt-5");
  db.bubble("c", "u1", {{"type", 1}, {"text", "  hello  "}, {"createdAt", "2026-01-01T00:00:00Z"}});
  db.bubble("c", "blank", {{"type", 1}, {"text", "   "}});
  // One bubble can give up to three messages, in the order thinking, step, answer. This one is
  // stored as a blob, which must read the same as a text value.
  db.bubble("c", "a1", {{"type", 2}, {"text", "answer"}, {"thinking", {{"text", " hmm "}}},
                        {"toolFormerData", {{"name", "read_file"}, {"rawArgs", R"({"target_file":"a.txt"})"}}}},
            /*blob=*/true);
  db.bubble("c", "t1", {{"type", 2}, {"toolFormerData", {{"name", "grep"}, {"params", R"({"pattern":"x"})"}, {"result", {{"n", 1}}}}}});
  // A tool entry without a name still counts as a step and is shown as "tool". Since t1 and t2
  // follow each other directly, they are merged into one step message with two lines.
  db.bubble("c", "t2", {{"type", 2}, {"toolFormerData", json::object()}});
  db.bubble("c", "a2", {{"type", 2}, {"text", "done"}});
  db.bubble("c", "t3", {{"type", 2}, {"toolFormerData", {{"name", "x"}}}});
  // Invalid UTF-8 in a text value costs one character, not the message.
  db.kv("bubbleId:c:u1", std::string(R"({"type":1,"text":"caf)") + "\xff" + R"(","createdAt":"t"})");

  auto conversation = read_cursor_conversation("c");
  ASSERT_TRUE(conversation) << conversation.error();
  EXPECT_EQ(conversation->model, "gpt-5");
  EXPECT_EQ(roles(*conversation), (std::vector<std::string>{"user", "thinking", "step", "assistant", "step", "assistant", "step"}));
  EXPECT_EQ(conversation->messages[0].text, "caf\uFFFD");
  EXPECT_EQ(conversation->messages[0].at, "t");
  EXPECT_EQ(conversation->messages[1].text, "hmm");
  EXPECT_EQ(conversation->messages[2].text, "Read a.txt");
  EXPECT_EQ(conversation->messages[4].text, "Searched x\ntool");
  // A merged step keeps one entry in details and in sizes for each of its lines, so the lists stay
  // in line with the text. The first entry is the tool's result, which goes before its params; the
  // second tool had neither.
  EXPECT_EQ(conversation->messages[4].details, (std::vector<std::string>{R"({"n":1})", ""}));
  EXPECT_EQ(conversation->messages[4].sizes, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(conversation->messages[5].text, "done");
  // Each answer carries the chat's model; the user's messages none.
  EXPECT_EQ(conversation->messages[3].model, "gpt-5");
  EXPECT_EQ(conversation->messages[5].model, "gpt-5");
  EXPECT_EQ(conversation->messages[0].model, "");
}

TEST(CursorDbBig, ReadsABigBubbleWhole) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  CursorStateDb db(dir.path());
  db.chat("c", "Chat");
  db.composer("c", {"big"});
  // 40 MiB in a single value. The length check below would show a text that was cut off on the
  // way.
  std::string big(40u << 20, 'x');
  db.bubble("c", "big", {{"type", 2}, {"text", big}});
  auto conversation = read_cursor_conversation("c");
  ASSERT_TRUE(conversation) << conversation.error();
  ASSERT_EQ(conversation->messages.size(), 1u);
  EXPECT_EQ(conversation->messages[0].text.size(), big.size());
}

TEST(CursorDbBig, AHeaderOverTheCeilingDropsThatChatAlone) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  CursorStateDb db(dir.path());
  db.chat("before", "Before", 3'000);
  // The blob is 300 MiB (314572800 bytes), built inside SQLite by zeroblob. Its time of 2000
  // places it between the two other chats, so the list must go on past the failing row and not end
  // there.
  db.exec("INSERT INTO composerHeaders VALUES ('huge', 1, 2000, 0, 0, zeroblob(314572800))");
  db.chat("after", "After", 1'000);
  auto list = list_cursor_chats();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "cursor:before");
  EXPECT_EQ(list[1]["id"], "cursor:after");
}

TEST_P(CursorDbTest, AnUnchangedChatIsNotReadAgain) {
  db.chat("k", "Kept");
  db.composer("k", {"a1"}, "completed", "gpt-5");
  db.bubble("k", "a1", {{"type", 2}, {"text", "first"}});
  // The status is "completed", so this read is kept; the next check depends on that.
  ASSERT_EQ(read_cursor_conversation("k")->messages.at(0).text, "first");
  // A bubble changed behind an unchanged chat value is not looked at...
  db.bubble("k", "a1", {{"type", 2}, {"text", "changed"}});
  EXPECT_EQ(read_cursor_conversation("k")->messages.at(0).text, "first");
  // ...until the chat's value changes, as it does with every new bubble.
  db.composer("k", {"a1", "a2"}, "completed", "gpt-5");
  // The chat names a2 before its row exists. That does no harm here, as nothing reads the chat
  // between the two writes.
  db.bubble("k", "a2", {{"type", 2}, {"text", "second"}});
  auto read = read_cursor_conversation("k");
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].text, "changed");
  // While Cursor writes an answer the chat is read every time.
  db.composer("k", {"a1", "a2"}, "generating", "gpt-5");
  EXPECT_EQ(read_cursor_conversation("k")->messages[1].text, "second");
  db.bubble("k", "a2", {{"type", 2}, {"text", "second, longer"}});
  EXPECT_EQ(read_cursor_conversation("k")->messages[1].text, "second, longer");
}

// The first read leaves the bubbles in the cache. Each row then changes the list, and the messages
// must be built again from old and new bubbles together, with steps merged or split by their new
// neighbours.
TEST_P(CursorDbTest, AGainedBubbleJoinsTheBubblesReadBefore) {
  db.chat("g", "Grows");
  db.bubble("g", "u1", {{"type", 1}, {"text", "hi"}});
  db.bubble("g", "t1", {{"type", 2}, {"toolFormerData", {{"name", "grep"}, {"params", R"({"pattern":"x"})"}}}});
  const std::string big(2u << 20, 'b');
  db.bubble("g", "big", {{"type", 2}, {"text", big}});
  db.composer("g", {"u1", "t1", "big"}, "completed", "gpt-5");
  ASSERT_EQ(roles(*read_cursor_conversation("g")), (std::vector<std::string>{"user", "step", "assistant"}));
  // Each row: the chat's bubbles after a change, the roles, the step's text.
  struct Case {
    std::vector<std::string> bubbles;
    std::vector<std::string> roles;
    std::string step;
  };
  // Without "big" between them t1 and t2 become one step; with it they stay two. A bubble named
  // twice is shown twice, and a changed order changes the lines inside the step, so merged steps
  // can't be kept as they were.
  const std::vector<Case> cases = {
      {{"u1", "t1", "t2"}, {"user", "step"}, "Searched x\nRead a.txt"},
      {{"u1", "t1", "big", "t2"}, {"user", "step", "assistant", "step"}, "Searched x"},
      {{"u1", "t1", "t2", "u1"}, {"user", "step", "user"}, "Searched x\nRead a.txt"},
      {{"t2", "t1", "big"}, {"step", "assistant"}, "Read a.txt\nSearched x"},
  };
  // Written after the first read, so t2 is not among the bubbles already kept.
  db.bubble("g", "t2", {{"type", 2}, {"toolFormerData", {{"name", "read_file"}, {"rawArgs", R"({"target_file":"a.txt"})"}}}});
  for (const auto& c : cases) {
    db.composer("g", c.bubbles, "completed", "gpt-5");
    auto read = read_cursor_conversation("g");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(roles(*read), c.roles) << c.bubbles.size();
    for (const auto& m : read->messages) {
      if (m.role == "step") {
        EXPECT_EQ(m.text, c.step);
        // Only the first step is compared: the row with "big" in the middle has a second step with
        // another text.
        break;
      }
    }
    for (const auto& m : read->messages) {
      if (m.role == "assistant") {
        EXPECT_EQ(m.text.size(), big.size());
      }
    }
  }
}

// Once the chat's value changes every bubble is looked at again, the old ones
// too: each row is a change made behind the chat's value, then the texts the
// history and the whole conversation show.
TEST_P(CursorDbTest, AChangedChatSeesEveryChangedBubble) {
  db.chat("r", "Rewrites");
  std::vector<std::string> ids;
  for (int b = 0; b < 6; ++b) {
    ids.push_back(fmt::format("b{}", b));
    db.bubble("r", ids.back(), {{"type", 2}, {"text", fmt::format("text {}", b)}});
  }
  db.composer("r", ids);
  struct Case {
    std::string change;
    std::function<void()> make;
    std::vector<std::string> texts;
  };
  // The rows build on each other: each change is made to the database and to ids as the rows
  // before left them, so they can't be reordered or run alone. "TEXT 1" is as long as "text 1", so
  // comparing lengths wouldn't notice the change. After the deletion ids still names b2, which
  // then has no row.
  const std::vector<Case> cases = {
      {"an old bubble rewritten with the same length",
       [&] { db.bubble("r", "b1", {{"type", 2}, {"text", "TEXT 1"}}); },
       {"text 0", "TEXT 1", "text 2", "text 3", "text 4", "text 5"}},
      {"its bytes back as they were", [&] { db.bubble("r", "b1", {{"type", 2}, {"text", "text 1"}}); },
       {"text 0", "text 1", "text 2", "text 3", "text 4", "text 5"}},
      {"a bubble deleted", [&] { db.exec("DELETE FROM cursorDiskKV WHERE key = 'bubbleId:r:b2'"); },
       {"text 0", "text 1", "text 3", "text 4", "text 5"}},
      {"a bubble added", [&] { db.bubble("r", "b6", {{"type", 2}, {"text", "text 6"}}); ids.push_back("b6"); },
       {"text 0", "text 1", "text 3", "text 4", "text 5", "text 6"}},
      {"the first and the last rewritten with the same length",
       [&] {
         db.bubble("r", "b0", {{"type", 2}, {"text", "text A"}});
         db.bubble("r", "b6", {{"type", 2}, {"text", "text B"}});
       },
       {"text A", "text 1", "text 3", "text 4", "text 5", "text B"}},
      {"the order changed", [&] { std::swap(ids[0], ids[1]); },
       {"text 1", "text A", "text 3", "text 4", "text 5", "text B"}},
  };
  // Takes just the texts, so that a row can state its expectation as a plain list.
  auto texts_of = [](const std::vector<histories::HistoryMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
  };
  // The phone's reply, as it is sent.
  auto reply_texts = [](const histories::HistoryReply& reply) {
    const json body = json::parse(histories::history_reply_body(reply));
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) out.push_back(m["text"]);
    return out;
  };
  for (const auto& c : cases) {
    // Both readers run before the change so that both have something kept. Without these reads the
    // checks below would pass even if stale bubbles were served.
    auto before = read_cursor_history("r", 0, false);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(read_cursor_conversation("r"));
    c.make();
    // Cursor writes the chat's value with every change of its bubbles; the
    // status tells one writing apart from the next.
    db.composer("r", ids, c.change);
    auto history = read_cursor_history("r", 0, false);
    // The history and the whole conversation are read by separate calls, and each has to notice
    // the change by itself.
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(reply_texts(*history), c.texts) << c.change;
    auto whole = read_cursor_conversation("r");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(texts_of(whole->messages), c.texts) << c.change;
  }
}

// The phone's history of a chat writes out only the messages it shows; its
// bytes equal the reply made of the whole conversation, wherever the shown
// range starts (inside a run of steps, at a bubble's thinking, past a big
// bubble), as the chat grows and when it is asked again unchanged.
TEST_P(CursorDbTest, HistoryReplyEqualsTheWholeConversationsReply) {
  db.chat("h", "History");
  // The kinds cover what can move the borders between messages: bubbles with several messages,
  // steps that merge with their neighbours, a blank text and an array in place of an object, which
  // give no message.
  const std::vector<json> kinds = {
      {{"type", 1}, {"text", "question"}, {"createdAt", "2026-01-01T00:00:00Z"}},
      {{"type", 2}, {"text", "answer"}, {"thinking", {{"text", "hmm"}}},
       {"toolFormerData", {{"name", "read_file"}, {"rawArgs", R"({"target_file":"a.txt"})"}}}},
      {{"type", 2}, {"toolFormerData", {{"name", "grep"}, {"params", R"({"pattern":"x"})"}, {"result", "3 hits"}}}},
      {{"type", 2}, {"toolFormerData", json::object()}},
      {{"type", 2}, {"text", "  plain  "}},
      {{"type", 2}, {"thinking", {{"text", "only thought"}}}},
      {{"type", 2}, {"text", "after a tool"}, {"toolFormerData", {{"name", "x"}}}},
      {{"type", 1}, {"text", "   "}},
      json::array({1, 2}),
  };
  std::vector<std::string> ids;
  // The values ask for the chat from its start, from points inside it and from beyond its end: 220
  // bubbles of these kinds give far fewer than 1000 messages.
  const std::vector<uint64_t> afters = {0, 1, 3, 5, 50, 199, 200, 201, 1000};
  // 7 and 9 share no factor, so b * 7 % 9 runs through all nine kinds in any nine bubbles in a row
  // (0, 7, 5, 3, 1, 8, 6, 4, 2). Neighbours thus vary, and a shown range can start at many
  // different places.
  for (int b = 0; b < 220; ++b) {
    const std::string id = fmt::format("b{}", b);
    // A text a little over 1 MiB in the middle of the chat, so that ranges start both before and
    // after a big bubble.
    if (b == 70)
      db.bubble("h", id, {{"type", 2}, {"text", std::string((1u << 20) + 1000, 'w')}});
    else
      db.bubble("h", id, kinds[static_cast<size_t>(b * 7 % 9)]);
    ids.push_back(id);
    // The replies are compared only when the chat has 41, 132, 188 and 220 bubbles. Between these
    // stops it grows unread, so each stop adds many bubbles at once to what was kept.
    if (b != 40 && b != 131 && b != 187 && b != 219) continue;
    db.composer("h", ids, "completed", "gpt-5");
    // The second round asks the same again with nothing written in between, which tests the
    // replies made from kept data.
    for (int again = 0; again < 2; ++again) {
      for (const bool keep_steps : {false, true}) {
        for (const uint64_t after : afters) {
          auto got = read_cursor_history("h", after, keep_steps);
          ASSERT_TRUE(got) << got.error();
          auto whole = read_cursor_conversation("h");
          ASSERT_TRUE(whole) << whole.error();
          // The expected reply comes from the full conversation. history_reply is given only the
          // messages and knows no model, so the model is filled in from the conversation before
          // the bodies are compared.
          auto want = histories::history_reply(whole->messages, after, keep_steps);
          want.model = whole->model;
          ASSERT_EQ(histories::history_reply_body(*got), histories::history_reply_body(want))
              << "bubbles " << ids.size() << ", after " << after << ", steps " << keep_steps;
        }
      }
    }
  }
  // Generating, the chat is read afresh every time and nothing is kept.
  db.composer("h", ids, "generating", "gpt-5");
  // From here only the bubble changes and the chat's value stays the same. For a finished chat
  // that change would go unseen; while generating, it has to show at the next read.
  db.bubble("h", "b219", {{"type", 2}, {"text", "growing"}});
  auto live = read_cursor_history("h", 0, false);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->messages.back().text, "growing");
  db.bubble("h", "b219", {{"type", 2}, {"text", "growing more"}});
  EXPECT_EQ(read_cursor_history("h", 0, false)->messages.back().text, "growing more");
  EXPECT_EQ(read_cursor_history("gone", 0, false).error(), k_chat_gone);
}

// A chat's other members never change its history, one the quick reader
// refuses (an integer past 64 bits) included: that value is read whole.
TEST_P(CursorDbTest, HistoryReadsOnlyTheChatsOrderModelAndStatus) {
  db.chat("m", "Members");
  db.bubble("m", "q", {{"type", 1}, {"text", "question"}});
  db.bubble("m", "a", {{"type", 2}, {"text", "answer"}});
  // The members that matter come after the extra one, so a reader that gives up at the extra
  // member would lose the order and the model.
  const std::string rest =
      R"("fullConversationHeadersOnly":[{"bubbleId":"q","type":1},{"bubbleId":"a","type":2}],)"
      R"("modelConfig":{"modelName":"gpt-5"},"status":"completed"})";
  // The third row gives "status" twice, first as generating and then, in the rest, as completed.
  // The chat must still read normally.
  for (const std::string extra : {R"("richText":{"root":[1,{"x":[2,3]}]})", R"("count":123456789012345678901234567890)",
                                  R"("status":"generating")"}) {
    // The value is put together as text because a JSON object could hold neither a repeated key
    // nor that long integer exactly.
    db.kv("composerData:m", "{" + extra + "," + rest);
    auto got = read_cursor_history("m", 0, false);
    ASSERT_TRUE(got) << extra << ": " << got.error();
    EXPECT_EQ(got->model, "gpt-5") << extra;
    const std::string body = histories::history_reply_body(*got);
    // The body is searched as text, so the keys around each message must be in exactly this order.
    // "total" counts both messages and closes the body.
    EXPECT_NE(body.find(R"("role":"user","sizes":[],"text":"question")"), std::string::npos) << extra << body;
    EXPECT_NE(body.find(R"("role":"assistant","sizes":[],"text":"answer")"), std::string::npos) << extra << body;
    EXPECT_NE(body.find(R"("total":2})"), std::string::npos) << extra << body;
  }
}

// A big bubble's text is decoded apart from the rest of it; each row's
// members give the same messages in a big bubble as in a small one.
TEST(CursorDbBig, ABigBubbleReadsAsASmallOneDoes) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  CursorStateDb db(dir.path());
  const std::vector<std::string> members = {
      R"("text":"  plain  ")",
      R"("text":"esc \" \\ \/ \b \f \n \r \t end")",
      R"("text":"\u00e9 \u20AC \ud83d\ude00 \u0041")",
      R"("text" : "spaced" , "thinking" : {"text":"inner"})",
      R"("toolFormerData":{"name":"grep","text":"nested"},"text":"after nested")",
      R"("text":"first","text":"second")",
      R"("text":42)",
      R"("text":"lone \udc00")",
      R"("text":"high \ud800 alone")",
      R"("text":"bad \x escape")",
      "\"text\":\"raw\ttab\"",
      R"("te\u0078t":"escaped key")",
      R"("list":["a",{"b":"}"}],"text":"after a list")",
      R"("thinking":{"text":"only a thought"})",
  };
  // 1.2 million bytes of padding make the value big without touching the message.
  const std::string pad(1'200'000, 'p');
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string small = "s" + std::to_string(i), big = "b" + std::to_string(i);
    for (const auto& id : {small, big}) {
      db.chat(id, id);
      db.composer(id, {"x"});
    }
    db.kv("bubbleId:" + small + ":x", "{\"type\":2," + members[i] + "}");
    // The padding stands before the members, so the text lies far into the value. Apart from that
    // the two bubbles are the same, and the small one's messages serve as the expectation.
    db.kv("bubbleId:" + big + ":x", "{\"type\":2,\"pad\":\"" + pad + "\"," + members[i] + "}");
    auto want = read_cursor_conversation(small);
    auto got = read_cursor_conversation(big);
    ASSERT_TRUE(want && got) << i;
    // This has to be an ASSERT: with different roles the two lists could differ in length, and the
    // loop below indexes both by the same number.
    ASSERT_EQ(roles(*got), roles(*want)) << members[i];
    for (size_t m = 0; m < want->messages.size(); ++m) EXPECT_EQ(got->messages[m].text, want->messages[m].text) << members[i];
  }
}

// The bubbles come from one range of keys: a chat whose id starts like
// another's never takes the other's bubbles, and bubbles no header names stay
// out.
TEST_P(CursorDbTest, BubblesComeFromTheChatsOwnKeysAlone) {
  // The bubble keys are "bubbleId:<chat>:<bubble>", so the bubble of chat "c:x" also begins with
  // "bubbleId:c:". All three chats call their bubble b1, and only the text tells whose it is.
  for (const std::string id : {"c", "c2", "c:x"}) {
    db.chat(id, "Chat " + id);
    db.composer(id, {"b1"});
    db.bubble(id, "b1", {{"type", 2}, {"text", "from " + id}});
  }
  // The row lies within the range of chat c but isn't in its list, so it must not become a
  // message.
  db.bubble("c", "stray", {{"type", 2}, {"text", "named by no header"}});
  for (const std::string id : {"c", "c2", "c:x"}) {
    auto read = read_cursor_conversation(id);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->messages.size(), 1u) << id;
    EXPECT_EQ(read->messages[0].text, "from " + id);
  }
}

// Bubbles are parsed as the JSON parser reads them: a repeated key keeps its
// later value, and a value that is not one JSON document shows nothing.
TEST_P(CursorDbTest, BubbleValuesParseAsJson) {
  struct Case {
    std::string value;
    std::vector<std::string> texts;  // the messages' texts
  };
  // A cut-off object, text after the object, an array and a lone surrogate make the value
  // unusable, so the bubble shows nothing while the read itself still succeeds. Where the value is
  // good, thinking comes before the text and both ends are trimmed.
  const std::vector<Case> cases = {
      {R"({"type":2,"text":"first","text":"second"})", {"second"}},
      {R"({"type":2,"text":" a\u00e9\ud83d\ude00 ","x":[{"y":[1,2.5,null,true]},[]],"thinking":{"text":"t"}})",
       {"t", "aé😀"}},
      {R"({"type":1,"text":"user \"quoted\""})", {"user \"quoted\""}},
      {R"({"type":2,"text":"cut")", {}},
      {R"({"type":2,"text":"x"} trailing)", {}},
      {R"(["not", "an object"])", {}},
      {R"({"type":2,"text":"\ud800"})", {}},
  };
  for (const auto& c : cases) {
    db.chat("p", "Parse");
    // Every row uses the same chat id and the same chat value. Only the status "generating" makes
    // each round read the bubble again and not return the row before.
    db.composer("p", {"b"}, "generating");
    db.kv("bubbleId:p:b", c.value);
    auto read = read_cursor_conversation("p");
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> texts;
    for (const auto& m : read->messages) texts.push_back(m.text);
    EXPECT_EQ(texts, c.texts) << c.value;
  }
}

// Waiting for an answer looks only at bubbles the chat gained since the
// message was sent.
TEST_P(CursorDbTest, AnswersSinceTheBubblesSeen) {
  db.chat("w", "Wait");
  db.bubble("w", "u1", {{"type", 1}, {"text", "first question"}});
  db.bubble("w", "a1", {{"type", 2}, {"text", "first answer"}});
  db.composer("w", {"u1", "a1"});
  // Taken before the second question is written. This set is what later calls compare against, so
  // it has to be read before a message is sent, or the answer could already be in it.
  auto seen = cursor_bubble_ids("w");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (std::set<std::string>{"u1", "a1"}));
  struct Case {
    std::vector<std::string> bubbles;
    std::string status;
    std::vector<std::string> answers;
    bool generating;
  };
  db.bubble("w", "u2", {{"type", 1}, {"text", "second question"}});
  // A tool bubble with a blank text is new to the chat but is not an answer.
  db.bubble("w", "t2", {{"type", 2}, {"toolFormerData", {{"name", "grep"}}}, {"text", "  "}});
  db.bubble("w", "a2", {{"type", 2}, {"text", " second answer \n"}, {"thinking", {{"text", "hmm"}}}});
  db.bubble("w", "a3", {{"type", 2}, {"text", "and more"}});
  // New bubbles are told by their id and not by their place: in the last row they stand before the
  // old ones and a2 is still found. The user's own u2 is not reported, and a2 comes back trimmed
  // and without its thinking.
  const std::vector<Case> cases = {
      {{"u1", "a1"}, "completed", {}, false},
      {{"u1", "a1", "u2"}, "generating", {}, true},
      {{"u1", "a1", "u2", "t2", "a2"}, "generating", {"second answer"}, true},
      {{"u1", "a1", "u2", "t2", "a2", "a3"}, "completed", {"second answer", "and more"}, false},
      {{"u2", "a2", "u1", "a1"}, "completed", {"second answer"}, false},
  };
  for (const auto& c : cases) {
    db.composer("w", c.bubbles, c.status);
    auto look = read_cursor_answers_since("w", *seen);
    ASSERT_TRUE(look) << look.error();
    EXPECT_EQ(look->answers, c.answers) << c.bubbles.size();
    EXPECT_EQ(look->generating, c.generating);
  }
  EXPECT_EQ(read_cursor_answers_since("gone", *seen).error(), "That chat isn't in Cursor on this PC any more.");
  EXPECT_EQ(cursor_bubble_ids("gone").error(), "That chat isn't in Cursor on this PC any more.");
}

TEST_P(CursorDbTest, ChatWithoutDataIsGone) {
  // A header alone isn't enough to read a chat. Without a data row, or with one that isn't JSON,
  // the chat is reported as gone and not as a read error.
  db.chat("c", "Chat");
  EXPECT_EQ(read_cursor_conversation("c").error(), "That chat isn't in Cursor on this PC any more.");
  db.kv("composerData:d", "not json");
  EXPECT_EQ(read_cursor_conversation("d").error(), "That chat isn't in Cursor on this PC any more.");
}

TEST_P(CursorDbTest, LockedDatabaseIsUnreadableAfterTheBusyTime) {
  // The limit on waiting for a lock is set low, so the refused read below comes back soon.
  test::ScopedTimings timings{{"sqlite_busy_limit", 50}};
  db.chat("c", "Chat");
  db.composer("c", {});
  db.hold_lock();
  auto read = read_cursor_conversation("c");
  if (GetParam()) {
    // A WAL writer, Cursor's way, never blocks readers.
    EXPECT_TRUE(read);
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Couldn't read Cursor's chats: ")) << read.error();
  // These calls have no way to report an error, so a locked database looks to them like one
  // without chats, and the id passed to current_cursor_chat comes back unchanged.
  EXPECT_TRUE(list_cursor_chats().empty());
  EXPECT_TRUE(cursor_composer_ids().empty());
  EXPECT_EQ(current_cursor_chat("c"), "c");
  // Once the lock is released the same calls work again: a failed read must not be kept as the
  // chat's answer.
  db.release_lock();
  EXPECT_TRUE(read_cursor_conversation("c"));
  EXPECT_EQ(cursor_composer_ids(), (std::set<std::string>{"c"}));
}

// Sets the database's file and its WAL file, where there is one, to a time
// long past: files nobody has written for a while.
void set_database_time(const std::filesystem::path& db, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const auto& file : {db, std::filesystem::path(db.native() + "-wal")}) {
    // With a rollback journal there is no -wal file, and that is no error.
    if (std::filesystem::exists(file)) {
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
  }
}

// The phone polls a chat every few seconds: while the database and its WAL
// file are unchanged, the poll answers with the last reply without opening
// the database; a write is read at the next poll, and a file written just
// now is read at every poll (its time can't yet tell a later write apart).
TEST_P(CursorDbTest, PollOfAnUnchangedDatabaseOpensNothing) {
  db.chat("p", "Poll");
  db.composer("p", {"u", "a"});
  db.bubble("p", "u", {{"type", 1}, {"text", "question"}});
  db.bubble("p", "a", {{"type", 2}, {"text", "answer"}});
  // The times must lie well in the past: a file written a moment ago could change again without
  // its time showing it, and its reply would not be kept by time.
  set_database_time(db.path(), 1'700'000'000);
  auto first = read_current_cursor_history("p", 0, false);
  ASSERT_TRUE(first) << first.error();
  const std::string body = histories::history_reply_body(*first);
  EXPECT_NE(body.find(R"("text":"question")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("text":"answer")"), std::string::npos) << body;

  // The count of opens so far. The three polls below must leave it as it is, which shows that they
  // were answered without the database.
  const uint64_t opens = cursor_db_opens_for_tests();
  for (int again = 0; again < 3; ++again) {
    auto kept = read_current_cursor_history("p", 0, false);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(histories::history_reply_body(*kept), body);
  }
  EXPECT_EQ(cursor_db_opens_for_tests(), opens);
  // Another query of the same chat is a reply of its own.
  auto after = read_current_cursor_history("p", 1, false);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(histories::history_reply_body(*after).find("question"), std::string::npos);
  // One connection both follows an archived chat and reads it.
  EXPECT_EQ(cursor_db_opens_for_tests(), opens + 1);

  // Two commits with the current time, so the settled reply from before no longer fits.
  db.bubble("p", "b", {{"type", 2}, {"text", "more"}});
  db.composer("p", {"u", "a", "b"});
  // Written just now. While Cursor keeps its WAL, the header of the WAL's
  // index tells every commit apart: read once, then kept. Without one, read
  // at every poll.
  const bool wal = GetParam();
  for (int again = 0; again < 2; ++again) {
    const uint64_t before = cursor_db_opens_for_tests();
    auto fresh = read_current_cursor_history("p", 0, false);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(histories::history_reply_body(*fresh).find(R"("text":"more")"), std::string::npos);
    // In WAL mode the first round opens the database once and the second not at all. With a
    // rollback journal each round opens it once.
    if (wal && again > 0)
      EXPECT_EQ(cursor_db_opens_for_tests(), before);
    else
      EXPECT_EQ(cursor_db_opens_for_tests(), before + 1);
  }
  if (wal) {
    // Commits that leave the files' times as they were are each seen at the
    // next poll: the times tell nothing here.
    std::vector<std::string> ids = {"u", "a", "b"};
    for (const char* text : {"c1", "c2"}) {
      set_database_time(db.path(), 1'700'000'050);
      // This read makes a reply to keep for the time just set. Without it the poll after the write
      // would have nothing stale to serve.
      ASSERT_TRUE(read_current_cursor_history("p", 0, false));
      db.bubble("p", text, {{"type", 2}, {"text", text}});
      ids.push_back(text);
      db.composer("p", ids);
      // The write changed the files' times; setting them back makes them equal to those of the
      // kept reply, so only the WAL index can show the new commit.
      set_database_time(db.path(), 1'700'000'050);
      auto seen = read_current_cursor_history("p", 0, false);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_NE(histories::history_reply_body(*seen).find(fmt::format(R"("text":"{}")", text)), std::string::npos)
          << text;
    }
  }
  // Settled at another time: read once, then kept.
  set_database_time(db.path(), 1'700'000'100);
  auto settled = read_current_cursor_history("p", 0, false);
  ASSERT_TRUE(settled) << settled.error();
  // Counted after the settled read, which may open the database itself. The poll that follows must
  // not.
  const uint64_t kept_opens = cursor_db_opens_for_tests();
  auto kept = read_current_cursor_history("p", 0, false);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(histories::history_reply_body(*kept), histories::history_reply_body(*settled));
  EXPECT_EQ(cursor_db_opens_for_tests(), kept_opens);

  // A chat Cursor is still writing is never kept.
  db.composer("p", {"u", "a", "b"}, "generating");
  // The files look settled again, so the status "generating" is the only reason left to open the
  // database at each poll.
  set_database_time(db.path(), 1'700'000'200);
  for (int again = 0; again < 2; ++again) {
    const uint64_t before = cursor_db_opens_for_tests();
    ASSERT_TRUE(read_current_cursor_history("p", 0, false));
    EXPECT_GT(cursor_db_opens_for_tests(), before);
  }
}

// Runs every TEST_P of the suite once per journal mode and puts the mode's name at the end of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Journals, CursorDbTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wal" : "Rollback"; });

TEST(CursorDbFile, MissingAndDamagedFiles) {
  TempDir dir;
  {
    // Limited to this block, so that APPDATA can be taken away below and the other variable gets
    // its turn.
    ScopedEnv appdata("APPDATA", dir.path().c_str());
    EXPECT_FALSE(cursor_db_path());
    EXPECT_EQ(read_cursor_conversation("c").error(), "Cursor isn't installed on this PC");
    // With no database at all the list is empty and an id stays as it is; only reading a
    // conversation has an error to give.
    EXPECT_TRUE(list_cursor_chats().empty());
    EXPECT_EQ(current_cursor_chat("c"), "c");

    auto folder = dir.path() / "Cursor" / "User" / "globalStorage";
    std::filesystem::create_directories(folder);
    // The file exists but doesn't begin with SQLite's header. The path is therefore found, and the
    // error comes from reading and is worded differently from the one for a missing install.
    std::ofstream(folder / "state.vscdb") << std::string(4096, '\x5a') << "random bytes";
    ASSERT_TRUE(cursor_db_path());
    auto read = read_cursor_conversation("c");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Couldn't read Cursor's chats: ")) << read.error();
    EXPECT_TRUE(list_cursor_chats().empty());
  }
  // Without APPDATA the folder is taken from XDG_CONFIG_HOME. The file written above is still in
  // the directory, so the path is found there.
  ScopedEnv no_appdata("APPDATA", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_EQ(cursor_db_path(), dir.path() / "Cursor" / "User" / "globalStorage" / "state.vscdb");
}

// One tool call as JSON text, with the line shown for it and the details that belong to that line.
struct ToolCase {
  const char* tool;
  const char* line;
  const char* details;
};

TEST(CursorToolLines, Table) {
  std::string long_result(7000, 'r');
  // The line uses the first line of a command only. Blank rawArgs give way to params, a path that
  // isn't a string gives way to rootPath, and arguments that aren't an object leave the verb
  // alone. Names are matched by case, so "multiedit" is shown as it stands. The details are the
  // result if there is one, else the arguments.
  const ToolCase cases[] = {
      {R"({"name":"run_terminal_cmd","rawArgs":"{\"command\":\"ls -l\\nrm x\"}"})", "Ran ls -l", R"({"command":"ls -l\nrm x"})"},
      {R"({})", "tool", ""},
      {R"({"name":"web_search","params":"{\"query\":\"weather\"}"})", "Searched the web for weather", R"({"query":"weather"})"},
      {R"({"name":"MultiEdit","rawArgs":"   ","params":"{\"file_path\":\"a.cpp\"}"})", "Edited a.cpp", R"({"file_path":"a.cpp"})"},
      {R"({"name":"multiedit","rawArgs":"{}"})", "multiedit", "{}"},
      {R"({"name":"list_dir","rawArgs":"{\"path\":7,\"rootPath\":\"/src\"}","result":null})", "Listed /src", R"({"path":7,"rootPath":"/src"})"},
      {R"({"name":"fetch","rawArgs":"[1]","result":"page"})", "Fetched", "page"},
  };
  for (const auto& c : cases) {
    json tool = json::parse(c.tool);
    EXPECT_EQ(cursor_tool_line(tool), c.line) << c.tool;
    EXPECT_EQ(cursor_tool_details(tool), c.details) << c.tool;
  }
  json long_tool = {{"name", "grep"}, {"rawArgs", json{{"query", std::string(300, 'q')}}.dump()}, {"result", long_result}};
  // "Searched " has 9 characters, so 191 of the 300 letters fit before the line reaches 200; then
  // the ellipsis follows.
  EXPECT_EQ(cursor_tool_line(long_tool), "Searched " + std::string(191, 'q') + "…");
  // The result goes before the arguments here too. Of its 7000 characters 6000 are kept, and an
  // ellipsis on a line of its own marks the cut.
  EXPECT_EQ(cursor_tool_details(long_tool), std::string(6000, 'r') + "\n…");
}

}  // namespace
}  // namespace tovan::cursor
