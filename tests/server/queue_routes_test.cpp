// The queue routes and the deliveries with the phone's message id, through
// the running server.
#include <nlohmann/json.hpp>

#include "server/deliveries.h"
#include "server/fixture.h"
#include "server/queue_store.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Talks to a running server over HTTP, then compares its replies with the queue, the typed list
// and the info log. The tests and the server share one state, so a test seeds it with
// enqueue_message or mark_typed and reads it back with waiting, was_typed and is_queued.
// QueueRoutes puts no desktop scene up, so its deliveries are refused or fail; QueueDeliveries
// adds a simulated window and a session file, so that typing can succeed. The last test needs no
// server and checks only how a message's text is put together.
constexpr const char* k_empty_choices =
    R"("choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"object":"chat.completion")";

class QueueRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The store outlives a single test, so it is emptied before the server starts and again once
    // the server is down. Otherwise messages from one test would be waiting in the next.
    forget_queue_store_for_tests();
    register_queue_deliveries();
    // Few looks with short waits keep the unknown-chat test quick, since its 404 comes only after
    // these looks are used up.
    timings_.set("claude_arrival_looks", 2);
    timings_.set("claude_arrival_wait", 10);
    start_server();
  }
  void TearDown() override {
    ServerTest::TearDown();
    forget_queue_store_for_tests();
  }
  // The headers are taken by value, so adding the content type doesn't touch the caller's list.
  // Passing {} leaves out the code, which is how the 401 cases are made.
  HttpReply post(const std::string& path, const json& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body.dump());
  }
  HttpReply chat(const std::string& model, const std::string& id, bool queue, const std::string& text = "Hello") {
    json body = {{"model", model},
                 {"messages", json::array({{{"role", "user"}, {"content", text}}})},
                 {"tovan_msg_id", id}};
    // Without queueing the key is left out altogether rather than sent as false.
    if (queue) body["tovan_queue"] = true;
    return post("/v1/chat/completions", body);
  }
  // The info lines after the server's own start line.
  std::vector<std::string> info_lines() {
    auto lines = log_lines("info");
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("Ready for the phone"); });
    return lines;
  }
  // Loading needs the hold as proof that the queue is held. The result is a snapshot: it doesn't
  // follow later changes, so tests call this again after each step.
  std::vector<Queued> waiting() {
    auto held = hold_queue();
    return load_queue(*state_, held);
  }

  ClaudeEnv env_;
  ScopedTimings timings_;
};

TEST_F(QueueRoutes, ListCancelAndSendNowWorkOnTheWaitingMessages) {
  // The id "x" isn't waiting, yet the answer is 401 and not "cancelled": false, so the code is
  // checked before the id matters.
  for (const char* path : {"/v1/tovan/queue/cancel", "/v1/tovan/queue/now"})
    EXPECT_EQ(post(path, json{{"id", "x"}}, {}).status, 401) << path;
  EXPECT_EQ(call("GET", "/v1/tovan/queue?chat=A", {}).status, 401);

  // The message for chat B sits between the two for A, so the list below must filter by chat and
  // still keep the queue's order.
  ASSERT_EQ(enqueue_message(*state_, "a1", "A", json{{"n", 1}}), Enqueued::added);
  ASSERT_EQ(enqueue_message(*state_, "b1", "B", json{{"n", 2}}), Enqueued::added);
  ASSERT_EQ(enqueue_message(*state_, "a2", "A", json{{"n", 3}}), Enqueued::added);
  const auto before = waiting();

  auto list = call("GET", "/v1/tovan/queue?chat=A", with_code());
  ASSERT_EQ(list.status, 200);
  // The times are stamped while enqueuing, so the expected text takes them from the snapshot: a1
  // is at index 0 and a2 at index 2, with b1 between them. Only the time and id are listed, not
  // the body.
  EXPECT_EQ(list.body, fmt::format(R"({{"queued":[{{"at":{},"id":"a1"}},{{"at":{},"id":"a2"}}]}})", before[0].at,
                                   before[2].at));
  // Without a chat the list is empty; it doesn't fall back to the whole queue.
  EXPECT_EQ(call("GET", "/v1/tovan/queue", with_code()).body, R"({"queued":[]})");

  // Cancel: true once, then false; a number is the empty id.
  EXPECT_EQ(post("/v1/tovan/queue/cancel", json{{"id", 5}}).body, R"({"cancelled":false})");
  EXPECT_EQ(post("/v1/tovan/queue/cancel", json{{"id", "b1"}}).body, R"({"cancelled":true})");
  EXPECT_EQ(post("/v1/tovan/queue/cancel", json{{"id", "b1"}}).body, R"({"cancelled":false})");
  // Three cancel calls leave one line, because only the one that removed something is logged.
  EXPECT_EQ(info_lines(), std::vector<std::string>{"A waiting message was called back from the phone"});

  EXPECT_EQ(post("/v1/tovan/queue/now", json{{"id", "absent"}}).body, R"({"sent":false})");
  // Claude Desktop has no chat "A": the message goes back to the front,
  // stamped now, and is off the typed list.
  auto now = post("/v1/tovan/queue/now", json{{"id", "a2"}});
  EXPECT_EQ(now.status, 502);
  EXPECT_EQ(json::parse(now.body)["error"]["message"], "Couldn't type it into Claude Desktop; it is still waiting");
  auto after = waiting();
  // b1 was cancelled, so a1 and a2 are left, and a2 now stands ahead of a1.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "a2");
  // Equal is allowed because both stamps may fall on the same clock tick.
  EXPECT_GE(after[0].at, before[2].at);
  // A failed send-now doesn't count as a try.
  EXPECT_EQ(after[0].tries, 0u);
  EXPECT_FALSE(was_typed(*state_, "a2"));
}

TEST_F(QueueRoutes, AMessageForABusyChatWaitsOnceAndIsListed) {
  // A message already waiting makes the chat busy.
  ASSERT_EQ(enqueue_message(*state_, "first", "chat-1", json{{"n", 1}}), Enqueued::added);
  // The second round repeats the same id, as a phone would after losing the answer. It gets the
  // same reply, and the queue stays at two messages.
  for (int round = 0; round < 2; ++round) {
    auto reply = chat("claude-desktop-id/chat-1", "second", true);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The constant has no outer braces, so a flag can be added as the last key. The keys are in
    // byte order, and both "tovan_queued" and "tovan_repeat" sort after "object".
    EXPECT_EQ(reply.body, std::string("{") + k_empty_choices + R"(,"tovan_queued":true})");
  }
  ASSERT_EQ(waiting().size(), 2u);
  // The whole request is stored as the body, so the phone's id can be read back from inside it.
  EXPECT_EQ(waiting()[1].body["tovan_msg_id"], "second");
  EXPECT_FALSE(was_typed(*state_, "second"));
  auto list = json::parse(call("GET", "/v1/tovan/queue?chat=chat-1", with_code()).body);
  EXPECT_EQ(list["queued"].size(), 2u);
  EXPECT_EQ(info_lines().size(), 1u);
}

TEST_F(QueueRoutes, TheRefusalsOfTheQueueAndTheRepeats) {
  // An id of 257 bytes is refused whether or not queueing was asked for.
  EXPECT_EQ(chat("claude-desktop-id/chat-1", std::string(257, 'i'), true).status, 400);
  EXPECT_EQ(json::parse(chat("claude-desktop-id/c", std::string(257, 'i'), false).body)["error"]["message"],
            "That message id is too long.");

  // The store takes 100 messages, so the next request is the 101st. It finds its chat busy and the
  // queue full.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(enqueue_message(*state_, "w" + std::to_string(i), "chat-1", 1), Enqueued::added);
  auto full = chat("claude-desktop-id/chat-1", "one-more", true);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(json::parse(full.body)["error"]["message"], "Too many messages are waiting on this PC. Try again later.");
  // The refusal leaves no trace of the id, so the phone can send the same one again later.
  EXPECT_FALSE(was_typed(*state_, "one-more"));
  EXPECT_FALSE(is_queued(*state_, "one-more"));

  // Typed in already: not again, on every road.
  ASSERT_TRUE(mark_typed(*state_, "done"));
  for (const char* model : {"claude-desktop-id/chat-2", "claude-desktop/My chat", "claude-desktop-id/cursor:c1"}) {
    auto repeat = chat(model, "done", true);
    EXPECT_EQ(repeat.status, 200) << model;
    EXPECT_EQ(repeat.body, std::string("{") + k_empty_choices + R"(,"tovan_repeat":true})") << model;
  }
  // One line for each of the three repeats; the refusals above added no info lines. The queue is
  // still full here, and the repeats are answered with 200 all the same.
  EXPECT_EQ(info_lines(), std::vector<std::string>(3, "Already typed in; not again"));
}

TEST_F(QueueRoutes, AnUnknownChatIsRefusedAfterTheArrivalLooksAndUnmarked) {
  auto reply = chat("claude-desktop-id/no-such-chat", "m1", false);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(json::parse(reply.body)["error"]["message"], "That chat isn't open on this PC any more.");
  // The id must not stay marked after a failure, or the phone's next attempt would be answered as
  // a repeat and the message lost.
  EXPECT_FALSE(was_typed(*state_, "m1"));
  EXPECT_EQ(info_lines().back(), "It didn't go in; it may be sent again");

  // Cursor: no window; the id is free again for the phone's repeat.
  auto cursor = chat("claude-desktop-id/cursor:c1", "m2", false);
  EXPECT_EQ(cursor.status, 502);
  EXPECT_TRUE(json::parse(cursor.body)["error"]["message"].get<std::string>().starts_with("Cursor: "));
  EXPECT_FALSE(was_typed(*state_, "m2"));
}

// Claude Desktop on the simulated desktop, with the session file that names
// its chat "sess-1" "Plan the trip".
class QueueDeliveries : public QueueRoutes {
 protected:
  // The base class starts the server first, so the session file appears while it is already
  // running and has to be found at delivery time.
  void SetUp() override {
    QueueRoutes::SetUp();
    timings_.set("claude_send_now_pause", 10);
    const auto folder = env_.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc-1" / "ws";
    fs::create_directories(folder);
    // The title links the two halves: the model names "sess-1", this file turns that into "Plan
    // the trip", and the scene has a row with exactly that title.
    write_file(folder / "sess-1.json",
               json{{"cliSessionId", "sess-1"}, {"title", "Plan the trip"}, {"lastActivityAt", 1'000}}.dump());
  }
  // One flag governs both the Send button and the Enter key, so with false the message can't leave
  // by either way.
  static DesktopScene scene(bool send_enabled = true) {
    return claude_desktop_scene({.rows = {{"Plan the trip", ""}},
                                 .open_chat = "Plan the trip",
                                 .send_enabled = send_enabled,
                                 .enter_sends = send_enabled});
  }
};

TEST_F(QueueDeliveries, AMessageIdIsTypedOnceAndAWaitingMessageCanBeSentNow) {
  auto with_send_now = scene();
  with_send_now.add(100, SceneElement::button("Send now").id("send-now").rect(600, 600, 700, 640));
  ScopedDesktop desktop(with_send_now);

  auto first = chat("claude-desktop-id/sess-1", "d1", false, "Hello there");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"delivered":true})");
  // The repeat asks for queueing while the first didn't. It is recognised by its id alone and
  // answered in the chat-completion form, and the window has still taken one message.
  auto repeat = chat("claude-desktop-id/sess-1", "d1", true, "Hello there");
  EXPECT_EQ(repeat.body, std::string("{") + k_empty_choices + R"(,"tovan_repeat":true})");
  ASSERT_EQ(desktop->taken().size(), 1u);
  EXPECT_EQ(desktop->taken()[0].text, "Hello there");

  json waiting_body = {{"model", "claude-desktop-id/sess-1"},
                       {"messages", json::array({{{"role", "user"}, {"content", "Later one"}}})}};
  ASSERT_EQ(enqueue_message(*state_, "q1", "sess-1", waiting_body), Enqueued::added);
  auto now = post("/v1/tovan/queue/now", json{{"id", "q1"}});
  ASSERT_EQ(now.status, 200) << now.body;
  // "sent" says the message was typed in, "now" that the Send now button was pressed as well.
  EXPECT_EQ(now.body, R"({"now":true,"sent":true})");
  ASSERT_EQ(desktop->taken().size(), 2u);
  EXPECT_EQ(desktop->taken()[1].text, "Later one");
  // On success the id moves from the queue to the typed list, so a late repeat from the phone
  // isn't typed again.
  EXPECT_TRUE(was_typed(*state_, "q1"));
  EXPECT_FALSE(is_queued(*state_, "q1"));
  auto lines = info_lines();
  EXPECT_NE(std::ranges::find(lines, "Pressed \u201cSend now\u201d in Claude Desktop"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "Sent a waiting message now, from the phone"), lines.end());
}

TEST_F(QueueDeliveries, ATypingThatFailsLeavesTheIdFreeAndSendNowWithoutTheButtonHoldsIt) {
  {
    // The inner block takes this desktop down before the next one, with a working Send, is put up.
    ScopedDesktop desktop(scene(false));
    auto failed = chat("claude-desktop-id/sess-1", "d2", false, "Hello there");
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_FALSE(was_typed(*state_, "d2"));
    EXPECT_TRUE(desktop->taken().empty());
  }
  ScopedDesktop desktop(scene());
  // The same id goes through this time, which works only because the failure took its mark away.
  auto again = chat("claude-desktop-id/sess-1", "d2", false, "Hello there");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(desktop->taken().size(), 1u);

  // This body has no model, so the chat to type into comes from the queue entry, not from the
  // stored request.
  ASSERT_EQ(enqueue_message(*state_, "q2", "sess-1",
                            json{{"messages", json::array({{{"role", "user"}, {"content", "Held"}}})}}),
            Enqueued::added);
  EXPECT_EQ(post("/v1/tovan/queue/now", json{{"id", "q2"}}).body, R"({"now":false,"sent":true})");
  EXPECT_EQ(info_lines().back(),
            "Typed in a waiting message from the phone; Claude Desktop holds it until Claude finishes");
}

TEST_F(QueueDeliveries, ATypingHeldPastThePhonesLimitIsWaitedForByTheRepeat) {
  // The limit of 200 is well below the 700 ms stall set further down, so the answer gives up while
  // the press is still under way. With no error set, that press then succeeds.
  timings_.set("claude_type_limit", 200);
  ScopedDesktop desktop(scene());
  // Send is pressed only after the phone's answer gave up on it.
  desktop->fail({.call = "invoke", .target = "send", .times = 1, .error = std::nullopt, .stall_ms = 700});
  auto late = chat("claude-desktop-id/sess-1", "slow", false, "Hello there");
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(json::parse(late.body)["error"]["message"],
            "Claude Desktop didn't take the message. Its window may be covered or the PC locked.");
  // The phone's retry waits for the typing's end instead of typing it again.
  auto retry = chat("claude-desktop-id/sess-1", "slow", false, "Hello there");
  // The first answer was a 502, yet the retry is told it is a repeat: the id stays marked while a
  // typing may still go in, unlike after a typing that has ended in failure.
  EXPECT_EQ(retry.body, std::string("{") + k_empty_choices + R"(,"tovan_repeat":true})");
  EXPECT_EQ(desktop->taken().size(), 1u);
  EXPECT_TRUE(was_typed(*state_, "slow"));
}

TEST(CursorDeliveryText, NamesEachSavedFileUnderTheMessage) {
  // Spaces around the message are trimmed, and without files no heading is added.
  EXPECT_EQ(cursor_delivery_text("  Look at these ", {}), "Look at these");
  EXPECT_EQ(cursor_delivery_text("Look", {"/a/photo-1.jpg", "/a/photo-2.png"}),
            "Look\n\nSent from the phone, saved on this PC:\n- /a/photo-1.jpg\n- /a/photo-2.png");
  // With no text the heading comes first, without the blank line that otherwise separates it from
  // the message.
  EXPECT_EQ(cursor_delivery_text("", {"/a/x.pdf"}), "Sent from the phone, saved on this PC:\n- /a/x.pdf");
}

}  // namespace
}  // namespace tovan::test
