/*
 * Follows a chat request through the route: naming the sender, finding the backend for the model,
 * refusing what can't be served, handing the rest to a backend, and copying the exchange into the
 * synced chat. The route tests replace backends through change_chat_backends, and fakes that need
 * to report what they were given write it to the shared Calls. Fakes, models and settings have to
 * be in place before ask runs a request. The live copy is written apart from the reply, so the
 * tests that check for replies in the chat poll or pause before they look.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "chats/chat_sync.h"
#include "models/chat_backends.h"
#include "models/chat_route.h"
#include "models/providers.h"
#include "models_fixture.h"

namespace tovan {
namespace {

using nlohmann::json;

// The bridge header counts when the caller is on this machine and the header is plain printable
// text; otherwise the address is the label. A caller from the network can't rename itself this
// way.
TEST(SenderLabel, NamesTheBridgeClientOnlyForLoopbackCallers) {
  struct Case {
    std::string ip;
    std::optional<std::string> header;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", std::nullopt, "192.168.1.20"},
      {"127.0.0.1", std::string("Pixel 8"), "Pixel 8 (via bridge)"},
      {"127.4.5.6", std::string("a\tb"), "a\tb (via bridge)"},
      {"::1", std::string("phone"), "phone (via bridge)"},
      {"192.168.1.20", std::string("Pixel 8"), "192.168.1.20"},
      {"127.0.0.1", std::string("bad\x01"), "127.0.0.1"},
      {"127.0.0.1", std::string("caf\xc3\xa9"), "127.0.0.1"},
      {"128.0.0.1", std::string("x"), "128.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_label(c.ip, c.header), c.label) << c.ip;
}

TEST(ChatBackendTable, ListsTheBackendsInRefreshOrderAndTheChatIdPrefixApart) {
  std::vector<std::string> listed(listed_backend_ids().begin(), listed_backend_ids().end());
  EXPECT_EQ(listed, (std::vector<std::string>{"claude-desktop", "claude-cli", "codex-cli", "cursor-desktop", "chatgpt",
                                              "openai", "ollama", "claude", "deepseek", "kimi", "gemini", "grok",
                                              "perplexity", "openrouter", "custom"}));
  // This id is in the table, so requests can name it, but it is absent from the listed ids above.
  ASSERT_NE(find_chat_backend("claude-desktop-id"), nullptr);
  EXPECT_EQ(find_chat_backend("claude-desktop-id")->kind, BackendKind::chat_id);
  // Ids are compared with their case, so "Claude" is not the backend "claude".
  EXPECT_EQ(find_chat_backend("Claude"), nullptr);

  // insert reports false for an id that is already in the set, which is how a duplicate row shows.
  // Ids have to be unique because rows are looked up by them.
  std::set<std::string_view> ids;
  for (const auto& row : chat_backend_table()) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_FALSE(row.name.empty()) << row.id;
    EXPECT_NE(row.entry, nullptr) << row.id;
    // The API provider rows and the providers' own table name the same backends.
    EXPECT_EQ(row.kind == BackendKind::api_provider, find_api_provider(row.id) != nullptr) << row.id;
  }
  // The loop above starts from the rows and can't notice a provider that has no row. This one
  // starts from the providers and closes that gap.
  for (const auto& provider : api_providers()) EXPECT_NE(find_chat_backend(provider.id), nullptr) << provider.id;
}

struct RouteModelTest : test::ModelsFixture {};

TEST_F(RouteModelTest, PrefixesBareNamesAndNamesWithSlashes) {
  // The first entry's id has no slash, so there is nothing behind a prefix to match and the bare
  // name "ollama" finds no route.
  set_models({{"ollama", "ollama", "no slash", true},
              {"openrouter/meta/llama-4", "openrouter", "Llama 4", true},
              {"ollama/llama3.2", "ollama", "llama3.2", true},
              {"openai/llama3.2", "openai", "llama3.2", true},
              {"claude/opus", "claude", "Opus", false}});
  struct Case {
    std::string model;
    std::optional<RoutedModel> route;
  };
  // A known backend id before the first slash decides, and everything after that slash is the
  // model: openai/a/b gives openai and a/b. Otherwise the whole string is looked up among the
  // listed ids without their prefix: "meta" is no backend, so meta/llama-4 matches
  // openrouter/meta/llama-4. The match is on the id and not on the display name, which is why
  // "opus" finds the entry named "Opus".
  const std::vector<Case> cases = {
      {"openai/gpt-5", RoutedModel{"openai", "gpt-5"}},
      {"openai/a/b", RoutedModel{"openai", "a/b"}},
      {"custom/x", RoutedModel{"custom", "x"}},
      {"claude-desktop-id/abc-123", RoutedModel{"claude-desktop-id", "abc-123"}},
      {"claude-desktop-id/cursor:Fix bug", RoutedModel{"claude-desktop-id", "cursor:Fix bug"}},
      {"llama3.2", RoutedModel{"ollama", "llama3.2"}},  // first entry wins
      {"meta/llama-4", RoutedModel{"openrouter", "meta/llama-4"}},
      {"opus", RoutedModel{"claude", "opus"}},  // switched off is still routed
      {"openai/", std::nullopt},
      {"claude-desktop-id/", std::nullopt},
      {"OpenAI/gpt-5", std::nullopt},
      {"", std::nullopt},
      {"ollama", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route_model(c.model, *state), c.route) << c.model;
  // With nothing after its slash, "openai/" is not taken as a prefixed name and goes on to the
  // list. There it equals the id x/openai/ without its "x/". The backend comes from the entry's
  // own field, hence openrouter and not x.
  set_models({{"x/openai/", "openrouter", "", true}});
  EXPECT_EQ(route_model("openai/", *state), (RoutedModel{"openrouter", "openai/"}));
}

// The chat route with every backend that other subsystems build replaced by
// a recording fake.
struct ChatRouteTest : test::ModelsFixture {
  // The lock is there because a tool's job may run on another thread than the test. Tests read
  // seen directly, after the requests that fill it have returned.
  struct Calls {
    std::mutex m;
    std::vector<std::string> seen;
    void add(std::string s) {
      std::lock_guard g(m);
      seen.push_back(std::move(s));
    }
  };
  // Fakes capture a copy of this pointer, so the record lives as long as a fake that writes to it.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  // The ids of the synced chat's messages, in order.
  std::vector<std::string> chat_message_ids(const std::string& chat) {
    std::vector<std::string> ids;
    // A chat that isn't stored gives an empty list, and a message without an id shows as an empty
    // string, so neither ends the test with an exception.
    if (auto stored = chats::load_synced_chat(state->settings_path, chat))
      for (const auto& m : stored->value("messages", json::array())) ids.push_back(m.value("id", ""));
    return ids;
  }

  // The defaults describe a phone on the local network that sends no bridge header. The call
  // returns when the reply exists; a streamed body still has to be read by the test.
  ChatReply ask(json body, std::string ip = "192.168.1.20", std::optional<std::string> bridge = std::nullopt) {
    ChatCall call{std::move(ip), std::move(bridge), std::move(body)};
    return test::run_task(answer_chat_request(state, std::move(call)));
  }
};

// A free function and not a coroutine lambda: its parameters are copied into the coroutine's
// frame, while a lambda's captures stay in the lambda object and could be gone when the task
// resumes. The lambdas that install these fakes just forward to them.
Task<ChatReply> fake_delivery(std::shared_ptr<ChatRouteTest::Calls> calls, std::shared_ptr<AppState>, json body,
                              ChatDelivery where) {
  calls->add(fmt::format("with id {} {} {} {}", where.backend, where.target, where.message_id, where.queue));
  co_return json_reply(200, json{{"delivered", true}});
}
// The different opening words in the record show which of the two delivery backends the route
// picked.
Task<ChatReply> fake_plain_delivery(std::shared_ptr<ChatRouteTest::Calls> calls, std::shared_ptr<AppState>, json,
                                    ChatDelivery where) {
  calls->add(fmt::format("without id {} {}", where.backend, where.target));
  co_return json_reply(200, json{{"delivered", true}});
}
Task<ChatReply> fake_cursor(std::shared_ptr<ChatRouteTest::Calls> calls, std::shared_ptr<AppState>, json,
                            ChatDelivery where) {
  // The message id is written even when it is empty, so a request without one leaves a trailing
  // space in the record.
  calls->add(fmt::format("cursor {} {}", where.target, where.message_id));
  co_return json_reply(200, chat_completion("", ""));
}
// This backend is handed the bare model and the stream flag directly instead of a ChatDelivery.
Task<ChatReply> fake_chatgpt(std::shared_ptr<ChatRouteTest::Calls> calls, std::shared_ptr<AppState>,
                             std::string model, json body, bool stream) {
  calls->add(fmt::format("chatgpt {} {}", model, stream));
  co_return json_reply(200, json{{"via", "chatgpt"}});
}

TEST_F(ChatRouteTest, UnknownAndSwitchedOffModelsAreRefused) {
  set_models({{"openai/gpt", "openai", "gpt", true}, {"openai/gpt", "openai", "gpt", false}});
  auto unknown = ask(json{{"model", "mystery/thing"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            "{\"error\":{\"message\":\"Tovan Desktop doesn't know the model \u201cmystery/thing\u201d. Refresh "
            "the model list on the phone.\",\"type\":\"tovan_desktop\"}}");
  // A missing model is treated like an empty one: the refusal quotes nothing between its quotation
  // marks. A body that isn't an object ends in the same 404 and not in an exception.
  auto no_model = ask(json{{"messages", json::array()}});
  EXPECT_NE(no_model.body.find("the model \u201c\u201d."), std::string::npos);
  auto not_object = ask(json::array({1, 2}));
  EXPECT_EQ(not_object.status, 404);

  // The bare "gpt" is routed to openai/gpt first and refused after that, so the message can name
  // the full id. One of the two entries is on, yet the one that is off decides.
  auto off = ask(json{{"model", "gpt"}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, R"({"error":{"message":"openai/gpt is switched off in Tovan Desktop.","type":"tovan_desktop"}})");
  // None of these refusals wrote an activity line, so the line has to come after the checks for
  // unknown and switched-off models.
  EXPECT_TRUE(log_lines("in").empty());
}

TEST_F(ChatRouteTest, MissingKeysAreRefusedAndTheLiveCopyWritesNoReply) {
  state->settings.use_openai = true;
  // Blanks alone are no usable address, so custom/any below is refused just like a provider
  // without a key.
  state->settings.custom_url = "  ";
  struct Case {
    std::string model;
    std::string message;
  };
  // Numbers the ids so that each request leaves a message of its own in the chat: the first sends
  // u1 and r1, the second u2 and r2. With one shared id the three copies could not be told apart.
  int n = 0;
  for (const auto& c : std::vector<Case>{{"openai/gpt-5", "No OpenAI API key in Tovan Desktop."},
                                         {"claude/opus", "No API key for that in Tovan Desktop."},
                                         {"custom/any", "No API key for that in Tovan Desktop."}}) {
    ++n;
    auto reply = ask(json{{"model", c.model},
                          {"tovan_chat", "c1"},
                          {"tovan_reply", "r" + std::to_string(n)},
                          {"tovan_said", "u" + std::to_string(n)},
                          {"messages", {{{"role", "user"}, {"content", "hello"}}}}});
    EXPECT_EQ(reply.status, 401) << c.model;
    EXPECT_EQ(reply.body, "{\"error\":{\"message\":\"" + c.message + "\",\"type\":\"tovan_desktop\"}}");
  }
  // The user's messages went in when the copies started, before each answer;
  // no reply followed (the pause gives a wrong late write the time to show).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(chat_message_ids("c1"), (std::vector<std::string>{"u1", "u2", "u3"}));
}

TEST_F(ChatRouteTest, TheActivityLineNamesSenderBackendTextAndPhotos) {
  change_chat_backends([](ChatBackends& b) {
    b.run_claude_code = [](std::shared_ptr<AppState>, std::string, json) { return ToolOutcome("ok"); };
  });
  // Builds content made of pictures alone. The text is then empty, which explains the two spaces
  // before the photo count in the expected lines.
  auto pictures = [](int n) {
    json content = json::array();
    for (int i = 0; i < n; ++i) content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}});
    return content;
  };
  const std::string long_text(200, 'w');
  ask(json{{"model", "claude-cli/opus"}, {"messages", {{{"role", "user"}, {"content", pictures(3)}}}}});
  // The activity line describes the last user message even when an assistant message follows it.
  // The header is used here because the caller is on loopback, and a single picture is written in
  // the singular.
  ask(json{{"model", "claude-cli/opus"},
           {"messages", {{{"role", "user"}, {"content", pictures(1)}}, {{"role", "assistant"}, {"content", "x"}}}}},
      "127.0.0.1", "Pixel (bridge)");
  ask(json{{"model", "claude-cli/opus"}, {"messages", {{{"role", "user"}, {"content", "a\n  b " + long_text}}}}},
      "10.0.0.5", "ignored");
  // Messages of the wrong type don't stop the request; its line simply has no text.
  ask(json{{"model", "claude-cli/opus"}, {"messages", "not a list"}});
  EXPECT_EQ(log_lines("in"), (std::vector<std::string>{
                                 "192.168.1.20 \u2192 claude-cli/opus:  (+3 photos)",
                                 "Pixel (bridge) (via bridge) \u2192 claude-cli/opus:  (+1 photo)",
                                 "10.0.0.5 \u2192 claude-cli/opus: a b " + std::string(156, 'w') + "\u2026",
                                 "192.168.1.20 \u2192 claude-cli/opus: ",
                             }));
}

TEST_F(ChatRouteTest, TheLiveCopyWritesAToolsAnswerIntoTheSyncedChat) {
  change_chat_backends([](ChatBackends& b) {
    b.run_claude_code = [](std::shared_ptr<AppState>, std::string, json) { return ToolOutcome("the answer"); };
  });
  const json body = {{"model", "claude-cli/opus"}, {"tovan_chat", "c9"}, {"tovan_reply", "r1"},
                     {"tovan_said", "u1"}, {"messages", {{{"role", "user"}, {"content", "question"}}}}};
  ask(body);
  // The second request differs in the stream flag and in its two ids, so both ways of answering
  // are copied into the same chat.
  json streamed = body;
  streamed["stream"] = true;
  streamed["tovan_reply"] = "r2";
  streamed["tovan_said"] = "u2";
  auto reply = ask(streamed);
  test::read_body(reply.stream);
  std::optional<json> chat;
  // The copy may finish after the reply, so the chat is polled until it holds four messages, a
  // question and an answer for each request. The result of the wait is not checked; after a
  // timeout the comparison below shows what was stored.
  test::wait_until([&] {
    chat = chats::load_synced_chat(state->settings_path, "c9");
    return chat && chat->value("messages", json::array()).size() == 4;
  });
  ASSERT_TRUE(chat);
  std::vector<std::string> seen;
  for (const auto& m : (*chat)["messages"])
    seen.push_back(m.value("id", "") + " " + m.value("role", "") + " " + m.value("text", "") + " " +
                   m.value("model", ""));
  // A user message has no model, which leaves the trailing space in its string. The assistant's
  // messages carry the full id with its prefix, as the request sent it.
  EXPECT_EQ(seen, (std::vector<std::string>{"u1 user question ", "r1 assistant the answer claude-cli/opus",
                                            "u2 user question ", "r2 assistant the answer claude-cli/opus"}));
}

TEST_F(ChatRouteTest, ToolBackendsAnswerWholeOrAsAKeptAliveStream) {
  change_chat_backends([c = calls](ChatBackends& b) {
    b.run_codex = [c](std::shared_ptr<AppState>, std::string model, json body) {
      c->add("codex " + model + " " + body.value("tovan_folder", ""));
      return ToolOutcome("from codex");
    };
    b.ask_cursor_agent = [c](std::shared_ptr<AppState>, std::string, json) {
      return ToolOutcome(std::unexpected("No chat."));
    };
  });
  // The string "true" is not the boolean true, so the answer comes whole. The tool is given the
  // model without its prefix, while the reply repeats the full id from the request.
  auto whole = ask(json{{"model", "codex-cli/gpt-5-codex"}, {"tovan_folder", "/w"}, {"stream", "true"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.stream);
  EXPECT_EQ(json::parse(whole.body)["model"], "codex-cli/gpt-5-codex");
  EXPECT_EQ(calls->seen, std::vector<std::string>{"codex gpt-5-codex /w"});

  auto streamed = ask(json{{"model", "codex-cli/gpt-5-codex"}, {"stream", true}});
  ASSERT_TRUE(streamed.stream);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  // The tool answers before the first keep-alive comment is due, so the stream is one piece.
  auto pieces = test::read_body(streamed.stream);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_NE(pieces[0].find("\"content\":\"from codex\""), std::string::npos);

  // The part after cursor-desktop/ need not be a listed model for the request to reach the
  // backend. The failure becomes a 502 with the backend's display name in front.
  auto cursor = ask(json{{"model", "cursor-desktop/whatever"}});
  EXPECT_EQ(cursor.status, 502);
  EXPECT_EQ(cursor.body, R"({"error":{"message":"Cursor: No chat.","type":"tovan_desktop"}})");
}

TEST_F(ChatRouteTest, BackendsNotBuiltYetSayItThroughTheirReplies) {
  // No fakes are installed here: the test depends on the default backends, and a replacement left
  // in place by another test would break it.
  const std::string sentence = k_backend_not_built;
  struct Case {
    std::string model;
    int status;
    std::string message;
  };
  // A target that starts with "cursor:" is labelled Cursor although its backend id is
  // claude-desktop-id. ChatGPT answers 401, because the sign-in is missing before any backend
  // sentence can matter.
  for (const auto& c : std::vector<Case>{{"claude-cli/opus", 502, "Claude Code: " + sentence},
                                         {"codex-cli/x", 502, "Codex CLI: " + sentence},
                                         {"cursor-desktop/agent", 502, "Cursor: " + sentence},
                                         {"chatgpt/gpt-5", 401, "Not signed in to ChatGPT. Open Tovan Desktop and sign in."},
                                         {"claude-desktop/My chat", 502, "Claude Desktop: " + sentence},
                                         {"claude-desktop-id/abc", 502, "Claude Desktop: " + sentence},
                                         {"claude-desktop-id/cursor:Mine", 502, "Cursor: " + sentence}}) {
    // The message id sends the Claude Desktop cases to the delivery that takes one; the tool
    // backends answer the same way with it present.
    auto reply = ask(json{{"model", c.model}, {"tovan_msg_id", "m1"}});
    EXPECT_EQ(reply.status, c.status) << c.model;
    EXPECT_EQ(json::parse(reply.body)["error"]["message"], c.message) << c.model;
  }
  // A tool's failure in a streamed request arrives as an error event inside the body, where the
  // same request above got a 502.
  auto streamed = ask(json{{"model", "claude-cli/opus"}, {"stream", true}});
  EXPECT_EQ(test::read_body(streamed.stream),
            std::vector<std::string>{"data: {\"error\":{\"message\":\"Claude Code: " + sentence +
                                     "\"}}\n\ndata: [DONE]\n\n"});
}

TEST_F(ChatRouteTest, DeliveriesGetTheirTargetsAndOnlyPlainOnesALiveCopy) {
  // Each lambda copies the pointer to the record and returns the task of a free function, so
  // nothing the task uses depends on the lambda staying alive.
  change_chat_backends([c = calls](ChatBackends& b) {
    b.deliver_with_message_id = [c](auto s, json body, ChatDelivery where) {
      return fake_delivery(c, s, body, where);
    };
    b.deliver_without_message_id = [c](auto s, json body, ChatDelivery where) {
      return fake_plain_delivery(c, s, body, where);
    };
    b.deliver_to_cursor_chat = [c](auto s, json body, ChatDelivery where) { return fake_cursor(c, s, body, where); };
    b.chat_via_chatgpt = [c](auto s, std::string model, json body, bool stream) {
      return fake_chatgpt(c, s, model, body, stream);
    };
  });
  // Each request names the synced chat, so a started live copy shows as the
  // user's message (tovan_said) written into it.
  auto with = [](std::string said, json extra) {
    json body = {{"tovan_chat", "c1"}, {"tovan_reply", "r-" + said}, {"tovan_said", said},
                 {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    // The keys in extra are added last and would replace a shared key of the same name.
    body.update(extra);
    return body;
  };
  // Only a real boolean queues a message, so "yes" in the next request is recorded as false. The
  // third request's empty message id counts as none and takes the delivery without an id. In the
  // fourth, "cursor:" with nothing behind it still goes to the Cursor backend, with an empty
  // target.
  ask(with("a", {{"model", "claude-desktop/Work"}, {"tovan_msg_id", "m1"}, {"tovan_queue", true}}));
  ask(with("b", {{"model", "claude-desktop-id/s-1"}, {"tovan_msg_id", "m2"}, {"tovan_queue", "yes"}}));
  ask(with("c", {{"model", "claude-desktop/Work"}, {"tovan_msg_id", ""}}));
  ask(with("d", {{"model", "claude-desktop-id/cursor:"}, {"tovan_msg_id", "m3"}}));
  ask(with("e", {{"model", "claude-desktop-id/cursor:Fix it"}}));
  ask(with("f", {{"model", "chatgpt/gpt-5"}, {"stream", true}}));
  EXPECT_EQ(calls->seen, (std::vector<std::string>{
                             "with id claude-desktop Work m1 true",
                             "with id claude-desktop-id s-1 m2 false",
                             "without id claude-desktop Work",
                             "cursor  m3",
                             "cursor Fix it ",
                             "chatgpt gpt-5 true",
                         }));
  // Of the six requests, the plain delivery c and the ChatGPT request f started a live copy. Those
  // with a message id and those for Cursor did not write the user's message. A new kind of
  // delivery needs the same decision, or its messages are missing from the chat or copied against
  // this rule.
  EXPECT_EQ(chat_message_ids("c1"), (std::vector<std::string>{"c", "f"}));
  // The Cursor chat messages write no activity line of the route's own.
  const auto in = log_lines("in");
  // Six requests less the two for Cursor chats leave four lines.
  EXPECT_EQ(in.size(), 4u);
  for (const auto& line : in) EXPECT_EQ(line.find("cursor:"), std::string::npos) << line;
}

}  // namespace
}  // namespace tovan
