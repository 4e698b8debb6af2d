/*
 * Runs ChatGPT requests against a local server that plays back prepared events, and checks the
 * reply in its whole and streamed forms, the pictures saved to disk and the log lines. The fixture
 * signs the state in, points the service at the fake server and moves the profile folder to a
 * temporary one. Expected bodies contain the session id that the code under test made up, so they
 * can be built only after the request has reached the server. The last test needs no server, as it
 * compares just the request body built from a chat's messages.
 */
#include <gtest/gtest.h>

#include "models/chatgpt_chat.h"
#include "chatgpt_support.h"
#include "models/created_pictures.h"
#include "models_fixture.h"

namespace tovan {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;

const std::string k_path = "/backend-api/codex/responses";

// The blank line ends the event. Several of these strings can be joined into one piece to test
// events that arrive together.
std::string ev(const json& event) { return "data: " + event.dump() + "\n\n"; }
std::string delta(const std::string& text) { return ev({{"type", "response.output_text.delta"}, {"delta", text}}); }
std::string picture_part(const std::string& base64) {
  return ev({{"type", "response.output_item.done"}, {"item", {{"type", "image_generation_call"}, {"result", base64}}}});
}
const std::string k_completed = ev({{"type", "response.completed"}, {"response", {{"id", "r"}}}});

// Every string becomes a piece of its own in a chunked body, so a case controls how the events are
// divided over the network.
FakeAnswer event_stream(std::vector<std::string> pieces) {
  FakeAnswer a;
  a.content_type = "text/event-stream";
  a.chunked = true;
  for (auto& p : pieces) a.pieces.push_back({0, std::move(p)});
  return a;
}

struct ChatgptChatTest : test::ModelsFixture {
  // The declaration order matters: the services take the address of the running server, and the
  // variable below takes the path of the temporary folder. Destruction runs in reverse, so the
  // variable is put back before its folder goes.
  FakeHttpServer backend;
  test::ChatgptServices services{backend.base_url()};
  test::TempDir profile;
  test::ScopedEnv userprofile{"USERPROFILE", profile.path().c_str()};
  const json request = {{"model", "chatgpt/gpt-5"}, {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}};

  ChatgptChatTest() {
    // The settings are shared with the code under test, so they are changed under their mutex,
    // here and where a test signs out.
    std::lock_guard lock(state->settings_mutex);
    // The time is 3,600,000 ms, one hour, after the fake present, which keeps the sign-in current
    // during the tests.
    state->settings.chatgpt = Tokens{"acc-token", "ref-token", "", "acct-1", test::ChatgptServices::k_now + 3'600'000};
  }
  // An omitted body is JSON null, and null stands for the fixture's request. An empty object would
  // be sent as it is.
  ChatReply chat(bool stream, json body = {}) {
    return test::run_task(chat_via_chatgpt(state, "gpt-5", body.is_null() ? request : body, stream));
  }
  // Written out by hand because the replies are compared as text and their keys are not in
  // alphabetical order, the order in which dump() would write them. The delta and the finish
  // reason are inserted as raw JSON, so a caller passes null bare and "stop" with its quotes.
  std::string chunk(const std::string& sid, const std::string& delta_json, const std::string& finish) {
    return "data: {\"id\":\"chatcmpl-" + sid + "\",\"object\":\"chat.completion.chunk\",\"created\":1800000000,"
           "\"model\":\"chatgpt/gpt-5\",\"choices\":[{\"index\":0,\"delta\":" + delta_json +
           ",\"finish_reason\":" + finish + "}]}\n\n";
  }
  // Reads the id from the latest request, so it has to be called after the chat it belongs to and
  // before the next one.
  std::string session_id() {
    const auto requests = backend.requests();
    return requests.empty() ? std::string() : requests.back().header("session_id").value_or("");
  }
  std::vector<std::filesystem::path> saved_pictures() {
    std::vector<std::filesystem::path> out;
    // The folder may not exist before a picture is saved, and iterating over a missing folder
    // throws.
    if (std::filesystem::exists(created_dir()))
      for (const auto& e : std::filesystem::directory_iterator(created_dir())) out.push_back(e.path());
    return out;
  }
};

TEST_F(ChatgptChatTest, WholeReplyJoinsTheTextKeepsThePicturesAndStopsAtCompletion) {
  // The unknown event and the line that isn't JSON are skipped, so "Hel" and "lo" join to "Hello".
  // The text after the completion is ignored although it arrives in the same piece.
  backend.on("POST", k_path,
             event_stream({delta("Hel"), ev({{"type", "response.in_progress"}}), "data: not json\n\n",
                           delta("lo") + picture_part("UE5HREFUQQ=="), k_completed + delta(" after the end")}));
  auto reply = chat(false);
  ASSERT_EQ(reply.status, 200) << reply.body;

  const auto sent = backend.requests().at(0);
  // One id serves three purposes: the session_id header, the prompt_cache_key in the body and the
  // end of the reply's chatcmpl id.
  const std::string sid = session_id();
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(sent.header("Authorization"), "Bearer acc-token");
  EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(sent.header("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(sent.header("originator"), "codex_cli_rs");
  EXPECT_EQ(sent.header("Accept"), "text/event-stream");
  EXPECT_EQ(json::parse(sent.body)["prompt_cache_key"], sid);

  // The reply passes the picture on as the base64 text it came in, while the file below holds the
  // decoded bytes, "PNGDATA".
  EXPECT_EQ(reply.body, "{\"id\":\"chatcmpl-" + sid +
                            "\",\"object\":\"chat.completion\",\"created\":1800000000,\"model\":\"chatgpt/gpt-5\","
                            "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Hello\"},"
                            "\"finish_reason\":\"stop\"}],\"tovan_images\":[\"UE5HREFUQQ==\"]}");
  const auto files = saved_pictures();
  ASSERT_EQ(files.size(), 1u);
  // The name carries the fake time in milliseconds, where the reply's "created" has it in seconds.
  // The four characters after it vary, so just the length is compared.
  EXPECT_TRUE(files[0].filename().string().starts_with("made-1800000000000-"));
  EXPECT_EQ(files[0].filename().string().size(), std::string("made-1800000000000-abcd.png").size());
  EXPECT_EQ(test::read_file(files[0]), "PNGDATA");
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"chatgpt/gpt-5 \u2192 Hello"});
}

TEST_F(ChatgptChatTest, StreamedReplyChunksInOrderAndEndsWithStopOrTheErrorEvent) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    // The pieces after the first chunk; {stop} is the final chunk and [DONE].
    std::vector<std::string> want;
    std::string log;
  };
  // A body that ends without a completion event still finishes with the stop chunk and [DONE]. An
  // error event ends the stream without either, and the text that follows it is dropped. A failure
  // that brings no message gets a fixed one, which depends on the event's type.
  const std::vector<Case> cases = {
      {"completed", {delta("Hi"), picture_part("UE5H"), k_completed}, {"Hi", "picture", "{stop}"}, "out chatgpt/gpt-5 \u2192 Hi"},
      {"body ends early", {delta("a") + delta("b")}, {"a", "b", "{stop}"}, "out chatgpt/gpt-5 \u2192 ab"},
      {"error event", {delta("a"), ev({{"type", "error"}, {"message", "overloaded"}}), delta("never")},
       {"a", "error ChatGPT: overloaded"}, "err chatgpt/gpt-5: overloaded"},
      {"failed without message", {ev({{"type", "response.failed"}, {"response", {{"error", nullptr}}}})},
       {"error ChatGPT: Response failed"}, "err chatgpt/gpt-5: Response failed"},
      {"error without message", {ev({{"type", "error"}})}, {"error ChatGPT: Stream error"},
       "err chatgpt/gpt-5: Stream error"},
  };
  for (const auto& c : cases) {
    // The cases share one state, so lines logged for an earlier case would otherwise turn up in
    // this one's comparison.
    clear_log_ring(*state);
    backend.on("POST", k_path, event_stream(c.events));
    auto reply = chat(true);
    // The status is 200 even for the cases that fail, because the error comes after the stream has
    // begun.
    ASSERT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.content_type, "text/event-stream");
    const std::string body = [&] {
      std::string all;
      for (const auto& p : test::read_body(reply.stream)) all += p;
      return all;
    }();
    const std::string sid = session_id();
    // The role chunk with empty content opens the stream in each case, also when the first event
    // is an error.
    std::string want = chunk(sid, R"({"role":"assistant","content":""})", "null");
    for (const auto& w : c.want) {
      if (w == "{stop}")
        want += chunk(sid, "{}", "\"stop\"") + "data: [DONE]\n\n";
      else if (w == "picture")
        want += "data: {\"tovan_image\":\"UE5H\"}\n\n";
      else if (w.starts_with("error "))
        want += "data: " + json{{"error", {{"message", w.substr(6)}}}}.dump() + "\n\n";
      else
        want += chunk(sid, json{{"content", w}}.dump(), "null");
    }
    EXPECT_EQ(body, want) << c.name;
    std::vector<std::string> logged;
    for (const auto& e : log_ring_copy(*state))
      if (e.kind == "out" || e.kind == "err") logged.push_back(e.kind + " " + e.text);
    EXPECT_EQ(logged, std::vector<std::string>{c.log}) << c.name;
  }
  // Just the first case sends a picture, so one file is expected after the whole loop.
  EXPECT_EQ(saved_pictures().size(), 1u);
}

TEST_F(ChatgptChatTest, AStreamReadsOnAfterThePhoneLeaves) {
  FakeAnswer slow = event_stream({delta("one")});
  slow.pieces.push_back({300, picture_part("UE5H")});
  slow.pieces.push_back({0, delta(" two") + k_completed});
  backend.on("POST", k_path, slow);
  auto reply = chat(true);
  ASSERT_EQ(reply.status, 200);
  {
    test::BodyReader phone(std::move(reply.stream));
    // The two pieces are the role chunk and "one". The phone then leaves, and the picture, " two"
    // and the completion still have to be read.
    ASSERT_TRUE(phone.wait_for_pieces(2));
    phone.stop();
  }
  // Nobody is left to receive an end of stream, so the log line is the sign that reading has
  // finished. Its "one two" shows that the text after the phone left was collected too.
  test::wait_until([&] { return !log_lines("out").empty(); });
  EXPECT_EQ(log_lines("out"), std::vector<std::string>{"chatgpt/gpt-5 \u2192 one two"});
  EXPECT_EQ(saved_pictures().size(), 1u);
}

TEST_F(ChatgptChatTest, RefusalsAndFailuresAnswerJsonErrors) {
  struct Case {
    std::string name;
    std::optional<FakeAnswer> answer;  // none: the back end cannot be reached
    bool stream;
    int status;
    std::string message;
  };
  // A refusal keeps the status the server gave and takes its message from "detail", from
  // "error.message" or from the plain text with its spaces folded. The first case asks for a
  // stream and still gets JSON, since the refusal comes before any event. A failure event after a
  // good status becomes a 502, and the "x" received before it is dropped.
  const std::vector<Case> cases = {
      {"detail", test::error_answer(401, R"({"detail":"Unauthorized"})"), true, 401, "ChatGPT: Unauthorized"},
      {"error.message", test::error_answer(429, R"({"error":{"message":"Slow down"}})"), false, 429, "ChatGPT: Slow down"},
      {"plain text", test::error_answer(500, "  upstream\n\n exploded  ", "text/plain"), false, 500,
       "ChatGPT: upstream exploded"},
      {"failure event", event_stream({delta("x"), ev({{"type", "response.failed"}, {"response", {{"error", {{"message", "boom"}}}}}})}),
       false, 502, "ChatGPT: boom"},
  };
  for (const auto& c : cases) {
    backend.on("POST", k_path, *c.answer);
    auto reply = chat(c.stream);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.content_type, "application/json") << c.name;
    EXPECT_EQ(json::parse(reply.body)["error"]["message"], c.message) << c.name;
  }

  // Points the service at a local port where no server is expected, so connecting fails. The right
  // address is put back straight after the call.
  services.urls.set("chatgpt", "http://127.0.0.1:1/backend-api");
  auto unreachable = chat(false);
  services.urls.set("chatgpt", backend.base_url() + "/backend-api");
  EXPECT_EQ(unreachable.status, 502);
  // Just the beginning is compared, since the rest describes the network failure and can differ
  // between systems.
  EXPECT_TRUE(json::parse(unreachable.body)["error"]["message"].get<std::string>().starts_with("Couldn't reach ChatGPT: "));

  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.chatgpt.reset();
  }
  auto signed_out = chat(true);
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(json::parse(signed_out.body)["error"]["message"], "Not signed in to ChatGPT. Open Tovan Desktop and sign in.");
  // The log was not cleared during this test, so the search for the access token covers the lines
  // of the failures above as well.
  for (const auto& e : log_ring_copy(*state)) EXPECT_EQ(e.text.find("acc-token"), std::string::npos) << e.text;
}

TEST(ChatgptRequestBody, MessagesBecomeInputItemsAndSystemTextsTheInstructions) {
  // This text follows the instructions in every case, whether they come from the chat or are the
  // default.
  const std::string hints =
      " Search the web yourself when a question needs current information. Don't include links or source citations "
      "unless the user asks for them. When the user asks for a picture, drawing, logo or any image, create it with the "
      "image generation tool.";
  struct Case {
    std::string name;
    json messages;
    std::string instructions;
    json input;
  };
  // System and developer texts are joined by a blank line, keep their own spaces and add nothing
  // to the input; when they are all blank the default takes over. A message without a role counts
  // as the user's, and a tool's message is sent as the user's too. An assistant message keeps its
  // text and loses its picture. A picture's address may be an object or a bare string, but not a
  // number. A text part without text becomes an empty one, and content that is an empty array,
  // null or a number yields no item.
  const std::vector<Case> cases = {
      {"only system texts",
       {{{"role", "system"}, {"content", " A"}}, {{"role", "developer"}, {"content", {{{"type", "text"}, {"text", "B"}}}}}},
       " A\n\nB" + hints, json::array()},
      {"blank system texts", {{{"role", "system"}, {"content", " "}}, {{"role", "system"}, {"content", "\n"}}},
       std::string(k_chatgpt_default_instructions) + hints, json::array()},
      {"parts",
       {{{"content", ""}},
        {{"role", "assistant"},
         {"content", {{{"type", "text"}, {"text", "sure"}}, {{"type", "image_url"}, {"image_url", {{"url", "u0"}}}}}}},
        {{"role", "tool"},
         {"content",
          {{{"type", "image_url"}, {"image_url", {{"url", "u1"}}}},
           {{"type", "image_url"}, {"image_url", "u2"}},
           {{"type", "image_url"}, {"image_url", 3}},
           {{"type", "text"}},
           {{"type", "file"}, {"file", {{"file_path", "x"}}}}}}},
        {{"role", "user"}, {"content", json::array()}},
        {{"role", "user"}, {"content", nullptr}},
        {{"role", "user"}, {"content", 4}},
        "not a message"},
       std::string(k_chatgpt_default_instructions) + hints,
       {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", ""}}}}},
        {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "sure"}}}}},
        {{"type", "message"},
         {"role", "user"},
         {"content",
          {{{"type", "input_image"}, {"image_url", "u1"}},
           {{"type", "input_image"}, {"image_url", "u2"}},
           {{"type", "input_text"}, {"text", ""}}}}}}},
  };
  for (const auto& c : cases) {
    // The session id is passed in and not created inside, so the body depends on the arguments
    // alone and can be compared exactly.
    const auto body = chatgpt_request_body("gpt-5", {{"messages", c.messages}}, "SID");
    EXPECT_EQ(body["instructions"], c.instructions) << c.name;
    EXPECT_EQ(body["input"], c.input) << c.name;
  }
  const auto body = chatgpt_request_body("gpt-5", json::object(), "SID");
  // The body asks the server for a stream whatever the phone wanted, as the function isn't told. A
  // whole reply is put together from the events afterwards.
  EXPECT_EQ(body, (json{{"model", "gpt-5"},
                        {"instructions", std::string(k_chatgpt_default_instructions) + hints},
                        {"input", json::array()},
                        {"tools", {{{"type", "image_generation"}, {"size", "auto"}}, {{"type", "web_search"}}}},
                        {"tool_choice", "auto"},
                        {"parallel_tool_calls", false},
                        {"store", false},
                        {"stream", true},
                        {"include", json::array()},
                        {"prompt_cache_key", "SID"}}));
  // Catches an accidental edit that changes the default text's length, which the comparisons above
  // would miss because they use the same constant.
  EXPECT_EQ(k_chatgpt_default_instructions.size(), 250u);
}

}  // namespace
}  // namespace tovan
