#include <gtest/gtest.h>

#include "chats/chat_sync.h"
#include "core/fast_json.h"
#include "models/chat_route.h"
#include "models/provider_relay.h"
#include "models_fixture.h"
#include "support/fake_http.h"
#include "support/program.h"

namespace tovan {
namespace {

using nlohmann::json;
using test::FakeAnswer;

// The chat route against a loopback provider that poses as the OpenAI API,
// an API provider or Ollama.
struct RelayTest : test::ModelsFixture {
  test::FakeProvider fake{"/v1"};
  test::ScopedServices services{{"openai", fake.server.base_url()}};
  RelayTest() { state->settings.openai_key = "sk-openai-secret"; }
  ChatReply ask(json body) {
    ChatCall call{"192.168.1.20", std::nullopt, std::move(body)};
    return test::run_task(answer_chat_request(state, std::move(call)));
  }
  // No log line holds a key.
  void expect_no_key_logged() {
    for (const auto& e : log_ring_copy(*state)) EXPECT_EQ(e.text.find("secret"), std::string::npos) << e.text;
  }
};

const json k_question = {{"role", "user"}, {"content", "Hi"}};

TEST_F(RelayTest, AWholeAnswerComesBackAsJsonWithTheBodyPassedOn) {
  state->settings.use_openai = false;  // the route leaves the switches to the model list
  auto reply = ask(json{{"model", "openai/gpt-5"},
                        {"messages", {k_question}},
                        {"temperature", 0.5},
                        {"tovan_chat", ""},
                        {"tovan_folder", "/w"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  const auto sent = json::parse(test::openai_whole_answer("Hello from the fake.").pieces[0].bytes);
  EXPECT_EQ(reply.body, sent.dump());  // rewritten compactly, keys in byte order

  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-openai-secret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"model", "gpt-5"},
                                                 {"messages", {k_question}},
                                                 {"temperature", 0.5},
                                                 {"tovan_chat", ""},
                                                 {"tovan_folder", "/w"}}));
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"openai/gpt-5 \u2192 Hello from the fake."});
  expect_no_key_logged();
}

TEST_F(RelayTest, AStreamPassesThroughByteForByteAndIsReadForTheLog) {
  // A data line split across pieces, and a character split between them.
  const std::string first = test::openai_chunk_event("caf\u00e9 ");
  const std::string second = test::openai_chunk_event("au lait");
  FakeAnswer answer;
  answer.content_type = "text/event-stream";
  answer.chunked = true;
  const size_t cut = first.find("\u00e9") + 1;
  answer.pieces = {{0, first.substr(0, cut)}, {20, first.substr(cut) + second.substr(0, 10)},
                   {20, second.substr(10) + ": keep-alive\n\n"}, {0, "data: [DONE]\n\n"}};
  fake.answer(answer);
  auto reply = ask(json{{"model", "openai/gpt-5"}, {"stream", true}, {"messages", {k_question}}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  EXPECT_EQ(test::header_of(reply, "Cache-Control"), "no-cache");
  std::string got;
  for (const auto& piece : test::read_body(reply.stream)) got += piece;
  EXPECT_EQ(got, first + second + ": keep-alive\n\ndata: [DONE]\n\n");
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"openai/gpt-5 \u2192 caf\u00e9 au lait"});
}

TEST_F(RelayTest, UpstreamErrorsKeepTheirStatusAndMessage) {
  services.set("anthropic", fake.server.base_url());
  state->settings.api_keys["claude"] = "sk-ant-secret";
  const std::string long_text = "Bad\n\n gateway " + std::string(400, 'x');
  struct Case {
    FakeAnswer answer;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {test::error_answer(401, R"({"error":{"message":"Invalid API key.","type":"auth"}})"), 401,
       "Claude API: Invalid API key."},
      {test::error_answer(429, R"({"error":"Slow down."})"), 429, "Claude API: Slow down."},
      {test::error_answer(500, long_text, "text/plain"), 500,
       "Claude API: Bad gateway " + std::string(288, 'x') + "\u2026"},
      {test::error_answer(404, R"({"error":{"message":7}})"), 404, R"(Claude API: {"error":{"message":7}})"},
  };
  for (const auto& c : cases) {
    fake.answer(c.answer);
    for (bool stream : {false, true}) {
      auto reply = ask(json{{"model", "claude/opus"}, {"stream", stream}});
      EXPECT_EQ(reply.status, c.status);
      EXPECT_FALSE(reply.stream);
      EXPECT_EQ(json::parse(reply.body)["error"]["message"], c.message);
      EXPECT_EQ(json::parse(reply.body)["error"]["type"], "tovan_desktop");
    }
  }
  EXPECT_EQ(fake.server.requests().back().header("Authorization"), "Bearer sk-ant-secret");
  expect_no_key_logged();
}

TEST_F(RelayTest, AnUnreachableUpstreamIs502WithTheHintOnlyForOllama) {
  const int closed = test::free_tcp_port();
  state->settings.ollama_url = "http://127.0.0.1:" + std::to_string(closed) + "//";
  services.set("openai", "http://127.0.0.1:" + std::to_string(closed));
  auto ollama = ask(json{{"model", "ollama/llama3.2"}});
  EXPECT_EQ(ollama.status, 502);
  EXPECT_EQ(json::parse(ollama.body)["error"]["message"],
            "Couldn't reach Ollama. Is Ollama running? (Couldn't connect to 127.0.0.1.)");
  auto openai = ask(json{{"model", "openai/gpt"}, {"stream", true}});
  EXPECT_EQ(openai.status, 502);
  EXPECT_EQ(json::parse(openai.body)["error"]["message"], "Couldn't reach OpenAI. (Couldn't connect to 127.0.0.1.)");
}

TEST_F(RelayTest, ProvidersOllamaAndCustomGetTheirAddressesAndKeys) {
  test::FakeProvider gemini{"/v1beta/openai"};
  test::FakeProvider custom{"/any/v1"};
  test::FakeOllama ollama;
  services.set("gemini", gemini.server.base_url());
  state->settings.api_keys["gemini"] = "g-secret";
  state->settings.custom_url = " " + custom.base_url() + "/ ";
  state->settings.ollama_url = ollama.base_url() + "/";
  EXPECT_EQ(ask(json{{"model", "gemini/gemini-2.5-flash"}}).status, 200);
  EXPECT_EQ(ask(json{{"model", "custom/local-model"}}).status, 200);
  auto from_ollama = ask(json{{"model", "ollama/llama3.2"}, {"stream", true}});
  test::read_body(from_ollama.stream);

  EXPECT_EQ(gemini.server.requests().at(0).header("Authorization"), "Bearer g-secret");
  EXPECT_EQ(custom.server.requests().at(0).path, "/any/v1/chat/completions");
  EXPECT_EQ(custom.server.requests().at(0).header("Authorization"), std::nullopt);
  const auto to_ollama = ollama.server.requests().at(0);
  EXPECT_EQ(to_ollama.path, "/v1/chat/completions");
  EXPECT_EQ(to_ollama.header("Authorization"), std::nullopt);
  EXPECT_EQ(json::parse(to_ollama.body)["model"], "llama3.2");
  EXPECT_EQ(log_lines("out"), (std::vector<std::string>{"gemini/gemini-2.5-flash \u2192 Hello from the fake.",
                                                        "custom/local-model \u2192 Hello from the fake.",
                                                        "ollama/llama3.2 \u2192 Hello"}));
}

TEST_F(RelayTest, OddUpstreamAnswers) {
  // A stream request answered with plain JSON passes through as it came.
  fake.answer(test::openai_whole_answer("plain"));
  auto plain = ask(json{{"model", "openai/gpt"}, {"stream", true}});
  ASSERT_TRUE(plain.stream);
  std::string got;
  for (const auto& p : test::read_body(plain.stream)) got += p;
  EXPECT_EQ(got, test::openai_whole_answer("plain").pieces[0].bytes);
  EXPECT_EQ(log_lines("err"), std::vector<std::string>{"openai/gpt sent an empty reply"});

  // A whole answer that is not JSON.
  fake.answer(test::error_answer(200, "<html>oops</html>", "text/html"));
  auto unreadable = ask(json{{"model", "openai/gpt"}});
  EXPECT_EQ(unreadable.status, 502);
  EXPECT_TRUE(json::parse(unreadable.body)["error"]["message"].get<std::string>().starts_with(
      "OpenAI sent something unreadable: "));

  // A stream cut short breaks the reply off and logs nothing.
  clear_log_ring(*state);
  auto cut = test::openai_stream({"a", "b"});
  cut.pieces.pop_back();
  cut.cut_short = true;
  fake.answer(cut);
  auto broken = ask(json{{"model", "openai/gpt"}, {"stream", true}});
  test::BodyReader reader(broken.stream);
  ASSERT_TRUE(reader.wait_for_end());
  EXPECT_TRUE(reader.error());
  EXPECT_EQ(reader.text(), test::openai_chunk_event("a") + test::openai_chunk_event("b"));
  EXPECT_TRUE(log_lines("out").empty());
  EXPECT_TRUE(log_lines("err").empty());
}

std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A whole answer that nests too deep reads as one that does not parse; the
// deepest one admitted is written back as it came.
TEST_F(RelayTest, AnAnswerNestedTooDeepIsUnreadable) {
  test::FakeProvider custom{"/v1"};
  state->settings.custom_url = custom.base_url();
  const struct {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"a hundred thousand deep", "{\"choices\":" + nested_arrays(100'000) + "}", 502},
      {"past the limit", nested_arrays(k_json_depth_limit + 1, "0"), 502},
      {"at the limit", "{\"choices\":" + nested_arrays(k_json_depth_limit - 1, "\"x\"") + "}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    custom.answer(test::error_answer(200, c.body));
    const auto reply = ask(json{{"model", "custom/local-model"}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    } else {
      const auto error = json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(error.is_object()) << reply.body.substr(0, 200);
      EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("Custom API (OpenAI-compatible) sent something unreadable: "))
          << error.dump();
    }
  }
  // Still answering after the deep ones.
  custom.answer(test::openai_whole_answer("still here"));
  EXPECT_EQ(ask(json{{"model", "custom/local-model"}}).status, 200);
}

TEST_F(RelayTest, PiecesArePassedOnAsTheyArriveAndACallerWhoLeavesCancelsTheUpstream) {
  auto slow = test::openai_stream({"first", "second"}, 30'000);
  slow.head_delay_ms = 200;  // a slow first byte
  fake.answer(slow);
  auto reply = ask(json{{"model", "openai/gpt"}, {"stream", true}});
  ASSERT_TRUE(reply.stream);
  test::BodyReader reader(reply.stream);
  reply.stream = nullptr;
  // The first piece arrives while the upstream is silent for the next 30 s.
  ASSERT_TRUE(reader.wait_for_pieces(1, std::chrono::seconds(5)));
  EXPECT_EQ(reader.text(), test::openai_chunk_event("first"));
  reader.stop();
  EXPECT_TRUE(fake.server.wait_for_abandoned(1, std::chrono::seconds(5)));
  EXPECT_TRUE(log_lines("out").empty());
}

TEST_F(RelayTest, TheLiveCopyWritesAStreamedAnswerIntoTheSyncedChat) {
  fake.answer(test::openai_stream({"Bon", "jour"}, 10));
  auto reply = ask(json{{"model", "openai/gpt"},
                        {"stream", true},
                        {"tovan_chat", "chat-1"},
                        {"tovan_reply", "r1"},
                        {"tovan_said", "u1"},
                        {"messages", {k_question}}});
  test::read_body(reply.stream);
  std::optional<json> chat;
  test::wait_until([&] {
    chat = chats::load_synced_chat(state->settings_path, "chat-1");
    return chat && (*chat)["messages"].size() == 2;
  });
  ASSERT_TRUE(chat);
  ASSERT_EQ((*chat)["messages"].size(), 2u);
  EXPECT_EQ((*chat)["messages"][0]["text"], "Hi");
  EXPECT_EQ((*chat)["messages"][1]["id"], "r1");
  EXPECT_EQ((*chat)["messages"][1]["text"], "Bonjour");
  EXPECT_FALSE((*chat)["messages"][1].contains("unfinished"));
  EXPECT_EQ(json::parse(fake.server.requests().at(0).body)["tovan_reply"], "r1");  // tovan_ keys go upstream
}

TEST(RelayText, UpstreamErrorMessagesAndAnswerTexts) {
  EXPECT_EQ(upstream_error_message(R"({"error":{"message":"m"}})"), "m");
  EXPECT_EQ(upstream_error_message(R"({"error":"s"})"), "s");
  EXPECT_EQ(upstream_error_message("  a \n b  "), "a b");
  EXPECT_EQ(upstream_error_message("bad \xff"), "bad \ufffd");
  EXPECT_EQ(whole_answer_text(json::parse(R"({"choices":[{"message":{"content":"x"}}]})")), "x");
  EXPECT_EQ(whole_answer_text(json::parse(R"({"choices":[]})")), "");
  EXPECT_EQ(whole_answer_text(json::parse(R"({"choices":[{"message":{"content":null}}]})")), "");
  EXPECT_EQ(delta_text(R"({"choices":[{"delta":{"content":"d"}}]})"), "d");
  EXPECT_EQ(delta_text(R"({"choices":[{"delta":{"role":"assistant"}}]})"), std::nullopt);
  EXPECT_EQ(delta_text("not json"), std::nullopt);
}

}  // namespace
}  // namespace tovan
