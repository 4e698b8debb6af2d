#include "histories/history_reply.h"

#include <gtest/gtest.h>

#include "claude_fixture.h"

namespace tovan::histories {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

HistoryItem item(std::string role, std::string text, V images = {}) {
  HistoryItem i;
  i.role = std::move(role);
  i.text = std::move(text);
  i.images = std::move(images);
  return i;
}

TEST(HistoryReply, ShowsTheLastTwoHundredByDefault) {
  std::vector<HistoryItem> items;
  for (int i = 0; i < 250; ++i) items.push_back(item(i % 2 ? "assistant" : "user", std::to_string(i)));
  auto r = history_reply(items, 0, true);
  EXPECT_EQ(r.total, 250u);
  EXPECT_EQ(r.from, 50u);
  ASSERT_EQ(r.messages.size(), 200u);
  EXPECT_EQ(r.messages[0].text, "50");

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
  auto again = item("assistant", " \u3000\n", {"pc:2:b.png"});  // only an earlier picture: dropped
  auto odd_model = item("assistant", "x");
  odd_model.model = "<synthetic>";
  const std::vector<HistoryItem> items = {item("user", "hi"), reply, step, think, again, odd_model};

  // Without steps their pictures do not count as seen, but their context does.
  auto r = history_reply(items, 0, false);
  EXPECT_EQ(r.context, 900u);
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
  EXPECT_FALSE(j.contains("doing"));
}

TEST(HistoryReply, ChatHistoryReadsTheDesktopChatByTitle) {
  test::ClaudeHome h;
  h.session("acc", "ws", "a.json", {{"title", "Trip"}, {"cliSessionId", "s1"}, {"lastActivityAt", 5}});
  h.transcript("s1", {test::user_line("hi"), test::assistant_line(json::array({test::text_part("hello")}), "m1")});
  auto r = chat_history_job("trip", 0, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, 2u);
  EXPECT_EQ(r->model, "m1");
  EXPECT_EQ(chat_history_job("Nope", 0, {}).error(), "Bad connection — couldn't read “Nope” just now");
}

}  // namespace
}  // namespace tovan::histories
