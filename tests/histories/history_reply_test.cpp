/*
 * Checks how transcript items become a history reply: which window of messages it holds, which
 * items and pictures fall away, and how it is written out. history_reply works on items in memory,
 * while chat_history_job and transcript_history_reply start from files that test::ClaudeHome lays
 * out. The JSON value from to_json, written by fast_compact_json, is the measure for the other
 * written forms, whether whole, in parts or with the messages written beforehand.
 */
#include "histories/history_reply.h"

#include <gtest/gtest.h>

#include <fstream>

#include "claude_fixture.h"
#include "core/fast_json.h"

namespace tovan::histories {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// Leaves model, context, looked and the other fields at their defaults, so a test sets on the
// result just what it is about.
HistoryItem item(std::string role, std::string text, V images = {}) {
  HistoryItem i;
  i.role = std::move(role);
  i.text = std::move(text);
  i.images = std::move(images);
  return i;
}

TEST(HistoryReply, ShowsTheLastTwoHundredByDefault) {
  std::vector<HistoryItem> items;
  // Each text is the item's own index, so the first message shown tells where the window starts:
  // 250 items less 200 give from 50 and text "50".
  for (int i = 0; i < 250; ++i) items.push_back(item(i % 2 ? "assistant" : "user", std::to_string(i)));
  auto r = history_reply(items, 0, true);
  EXPECT_EQ(r.total, 250u);
  EXPECT_EQ(r.from, 50u);
  ASSERT_EQ(r.messages.size(), 200u);
  EXPECT_EQ(r.messages[0].text, "50");

  // Exactly 200 items is the edge of the window: nothing is cut and from stays 0.
  items.resize(200);
  r = history_reply(items, 0, true);
  EXPECT_EQ(r.from, 0u);
  EXPECT_EQ(r.messages.size(), 200u);

  // An explicit after is taken as it is, also beyond the end.
  items.resize(250, item("user", "x"));
  r = history_reply(items, 300, true);
  EXPECT_EQ(r.total, 250u);
  EXPECT_EQ(r.from, 300u);
  EXPECT_TRUE(r.messages.empty());
  r = history_reply(items, 240, true);
  EXPECT_EQ(r.messages.size(), 10u);

  // Without items the reply still echoes the given after, and the lists and strings are written
  // empty rather than left out.
  r = history_reply(std::vector<HistoryItem>{}, 7, false);
  EXPECT_EQ(to_json(r), json::parse(R"({"messages":[],"total":0,"from":7,"model":"","context":0})"));
}

TEST(HistoryReply, DropsStepsRepeatsAndEmptyReplies) {
  auto step = item("step", "Read a", {"pc:1:a.png"});
  step.context = 900;
  auto think = item("thinking", "hmm");
  auto reply = item("assistant", "see", {"pc:2:b.png", "pc:1:a.png"});
  reply.looked = {"pc:1:a.png", "pc:2:b.png"};
  reply.model = "claude-a";
  reply.context = 500;
  // U+3000 is the ideographic space, so this text counts as empty only if trimming knows more than
  // the ASCII spaces.
  auto again = item("assistant", " \u3000\n", {"pc:2:b.png"});  // only an earlier picture: dropped
  auto odd_model = item("assistant", "x");
  // This model comes last in the list, yet the reply must go on naming claude-a from the earlier
  // item.
  odd_model.model = "<synthetic>";
  const std::vector<HistoryItem> items = {item("user", "hi"), reply, step, think, again, odd_model};

  // Without steps their pictures do not count as seen, but their context does.
  auto r = history_reply(items, 0, false);
  EXPECT_EQ(r.context, 900u);
  // The user message, reply and odd_model remain; the step and the thinking are left out and again
  // is dropped.
  ASSERT_EQ(r.total, 3u);
  EXPECT_EQ(r.messages[1].images, (V{"pc:2:b.png", "pc:1:a.png"}));
  EXPECT_EQ(r.model, "claude-a");

  auto with_steps = items;
  with_steps.push_back(step);
  r = history_reply(with_steps, 0, true);
  EXPECT_EQ(r.context, 900u);
  ASSERT_EQ(r.total, 6u);  // user, reply, step, thinking, odd_model, step
  EXPECT_EQ(r.messages[1].images, (V{"pc:2:b.png", "pc:1:a.png"}));
  EXPECT_EQ(r.messages[1].looked, (V{"pc:1:a.png", "pc:2:b.png"}));
  EXPECT_TRUE(r.messages[2].images.empty());  // a.png went with the reply

  // A name removed from images leaves looked too.
  auto first = item("user", "q", {"pc:1:a.png"});
  r = history_reply(std::vector<HistoryItem>{first, reply}, 0, true);
  EXPECT_EQ(r.messages[1].images, V{"pc:2:b.png"});
  EXPECT_EQ(r.messages[1].looked, V{"pc:2:b.png"});

  // Empty lists and strings keep their keys, ask_id is written as askId, and model and context
  // have no key in a message.
  const json m = to_json(r.messages[0]);
  EXPECT_EQ(m, json::parse(R"({"role":"user","text":"q","images":["pc:1:a.png"],"looked":[],"details":[],
                               "sizes":[],"at":"","choices":[],"askId":""})"));
}

TEST(HistoryReply, LiveKeysAppearOnlyWhenSet) {
  HistoryReply r;
  r.live_tokens = 150;
  r.queued = V{"a"};
  r.queued_pics = std::vector<V>{{"pc:1:x.png"}};
  r.running = true;
  const auto j = to_json(r);
  EXPECT_EQ(j.at("liveTokens"), 150);
  EXPECT_EQ(j.at("queuedPics"), json::parse(R"([["pc:1:x.png"]])"));
  EXPECT_EQ(j.at("running"), true);
  // A field that was not set has no key at all, rather than a null.
  EXPECT_FALSE(j.contains("doing"));
}

TEST(HistoryReply, ChatHistoryReadsTheDesktopChatByTitle) {
  test::ClaudeHome h;
  h.session("acc", "ws", "a.json", {{"title", "Trip"}, {"cliSessionId", "s1"}, {"lastActivityAt", 5}});
  h.transcript("s1", {test::user_line("hi"), test::assistant_line(json::array({test::text_part("hello")}), "m1")});
  // The title is stored as "Trip", so the lookup must not depend on case. The chat's cliSessionId
  // then leads to the transcript s1.
  auto r = chat_history_job("trip", 0, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, 2u);
  EXPECT_EQ(r->model, "m1");
  EXPECT_EQ(chat_history_job("Nope", 0, {}).error(), "Bad connection — couldn't read “Nope” just now");
}

// The reply written straight from its values must be the bytes of its JSON
// value as a reply writes them, whatever the texts hold.
TEST(HistoryReply, WrittenBodyIsTheJsonValuesBytes) {
  HistoryMessage plain{.role = "user", .text = "hi", .at = "2025-01-01T10:00:00.000Z"};
  // Holds what a hand-written escaper could treat differently from the JSON library: quotes,
  // control bytes, DEL, multi-byte characters and broken UTF-8. The spaces after \x07 and \xfe are
  // needed, since the next letters are hex digits and would join the escape.
  HistoryMessage odd{.role = "step",
                     .text = std::string("quote \" back \\ tab \t nl \n bell \x07 del \x7f é 😀 broken \xff\xfe end"),
                     .images = {"pc:1:a.png"},
                     .looked = {"pc:1:a.png"},
                     .details = {"d1", std::string("\xc3")},
                     .sizes = {"", "12 KB"},
                     .choices = {"Yes", "No “really”"},
                     .ask_id = "ask-1"};
  HistoryReply bare;
  HistoryReply full;
  full.messages = {plain, odd};
  full.total = 12;
  full.from = 10;
  full.model = "claude-x";
  full.context = 1234;
  full.live_tokens = 150;
  full.queued = std::vector<std::string>{"later", ""};
  full.queued_pics = std::vector<std::vector<std::string>>{{"pc:1:x.png"}, {}};
  full.running = false;
  full.doing = "Compacting conversation";
  // Leaves gaps among the optional keys, so that separators are checked where a key in between is
  // missing.
  HistoryReply some = full;
  some.doing.reset();
  some.queued_pics.reset();
  some.running = true;
  for (const HistoryReply* r : {&bare, &full, &some}) {
    EXPECT_EQ(history_reply_body(*r), fast_compact_json(to_json(*r)));
    // Written messages stand in for the messages, byte for byte.
    HistoryReply written = *r;
    written.messages_body = std::make_shared<const std::string>(history_messages_body(r->messages));
    // With the list emptied, the messages can come only from messages_body. The comparison below
    // therefore uses *r, which still has them.
    written.messages.clear();
    EXPECT_EQ(history_reply_body(written), fast_compact_json(to_json(*r)));
    // In parts, the same bytes, the written messages shared rather than copied.
    for (const HistoryReply* form : {r, static_cast<const HistoryReply*>(&written)}) {
      std::string joined;
      bool shared = false;
      for (const auto& part : history_reply_parts(*form)) {
        ASSERT_TRUE(part);
        joined += *part;
        // Compares pointers, not text: an equal copy of the messages would not count as shared.
        // For a form without messages_body the right side is null, and the parts were just
        // asserted to be non-null.
        shared = shared || part == form->messages_body;
      }
      EXPECT_EQ(joined, fast_compact_json(to_json(*r)));
      EXPECT_EQ(shared, form == &written);
    }
  }
}

// A transcript polled unchanged answers the kept reply; lines appended (or a
// new query) give a reply of their own.
TEST(HistoryReply, KeptReplyFollowsTheTranscript) {
  test::ClaudeHome h;
  const auto path = h.transcript("s1", {test::user_line("hi"), test::assistant_line(json::array({test::text_part("hello")}), "m1")});
  auto first = transcript_history_reply(path, 0, true, true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->messages_body);
  auto again = transcript_history_reply(path, 0, true, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages_body, first->messages_body);  // the kept bytes, not written again
  // Without the fourth argument the reply carries its messages unwritten, which makes it an
  // independent check on the kept one.
  auto fresh = transcript_history_reply(path, 0, true);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->messages_body);
  EXPECT_EQ(history_reply_body(*again), history_reply_body(*fresh));

  std::ofstream(path, std::ios::app) << test::user_line("again") << "\n";
  auto grown = transcript_history_reply(path, 0, true, true);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->total, 3u);
  EXPECT_EQ(history_reply_body(*grown), history_reply_body(*transcript_history_reply(path, 0, true)));
  // The same transcript with another after: of three messages one is left, so the bytes kept for
  // after 0 must not be given here.
  auto later = transcript_history_reply(path, 2, true, true);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->from, 2u);
  EXPECT_EQ(json::parse(*later->messages_body).size(), 1u);
}

}  // namespace
}  // namespace tovan::histories
