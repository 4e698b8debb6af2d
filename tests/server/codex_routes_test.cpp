// The Codex CLI routes and the codex-cli chat backend through the running
// server, with a fake `codex` on PATH.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bridges/codex/codex_runner.h"
#include "bridges/codex/codex_stores.h"
#include "core/services.h"
#include "server/fixture.h"
#include "support/claude_env.h"
#include "support/codex_env.h"
#include "support/sqlite_files.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the Codex CLI and Codex Desktop routes over HTTP, with env_ standing in for the
// machine's Codex data: rollouts, state databases, pictures and the script the fake codex plays. A
// test first arranges that data, then sends a request through post() or call(), and afterwards
// compares the reply with what the fake recorded about its arguments and input. The arranging has
// to come before the request it serves, because several tests first ask with nothing in place to
// see the refusal or the empty answer.
class CodexRoutes : public ServerTest {
 protected:
  // The backend is registered and the timings shortened before start_server(), so the first
  // request already finds both.
  void SetUp() override {
    ServerTest::SetUp();
    codex::register_codex_backend();
    set_timing_for_tests("codex_poll", 20);
    set_timing_for_tests("codex_output_grace", 300);
    start_server();
  }
  // The overrides outlive a test, so they are cleared here, where an early return from a failed
  // ASSERT still passes. That is why chat_keepalive is cleared too, though just one test sets it.
  void TearDown() override {
    set_timing_for_tests("codex_poll", std::nullopt);
    set_timing_for_tests("codex_output_grace", std::nullopt);
    set_timing_for_tests("chat_keepalive", std::nullopt);
    ServerTest::TearDown();
  }
  // The headers default to a valid access code and are taken by value so the content type can be
  // added. Passing {} gives a JSON request without the code.
  HttpReply post(const std::string& path, const std::string& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body);
  }
  HttpReply post(const std::string& path, const json& body) { return post(path, body.dump()); }
  // With exceptions off, a reply that isn't JSON becomes a discarded value, which fails the
  // comparison instead of throwing.
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // A reply without a string at error.message throws on the conversion, and the test fails there.
  static std::string error(const HttpReply& r) { return body(r)["error"]["message"]; }

  CodexEnv env_;
};

TEST_F(CodexRoutes, ChatCompletionsWholeThenStreamedInTheSameSession) {
  env_.script({{"thread", "c1"}, {"reply", "first answer"}, {"rollout", true}});
  // The session map lives in this test program's data folder: a chat of its own.
  const std::string chat = "phone-" + env_.root().filename().string();
  // The same tovan_session goes out in both requests; it is what ties the second one to thread c1.
  const json ask{{"model", "codex-cli/gpt-x"}, {"tovan_session", chat}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto whole = post("/v1/chat/completions", ask);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(body(whole)["model"], "codex-cli/gpt-x");
  EXPECT_EQ(body(whole)["choices"][0]["message"]["content"], "first answer");

  // The keep-alive comes due at 50 while the fake takes 400 ms to answer, so a waiting line has to
  // go out before the answer.
  set_timing_for_tests("chat_keepalive", 50);
  env_.script({{"thread", "$resume"}, {"reply", "second answer"}, {"rollout", true}, {"sleep_ms", 400}});
  // The second request repeats the whole conversation and adds to it, so only the session name can
  // lead to a resume.
  json streamed = ask;
  streamed["stream"] = true;
  streamed["messages"].push_back({{"role", "assistant"}, {"content", "first answer"}});
  streamed["messages"].push_back({{"role", "user"}, {"content", "more"}});
  auto reply = post("/v1/chat/completions", streamed);
  ASSERT_EQ(reply.status, 200);
  // A line that starts with a colon is a comment in an event stream, so clients skip it and it
  // can't end up in the answer.
  EXPECT_NE(reply.body.find(": still thinking"), std::string::npos);
  EXPECT_NE(reply.body.find("second answer"), std::string::npos);
  EXPECT_NE(reply.body.find("data: [DONE]"), std::string::npos);
  // The record is of the second run. The resume word has a fixed place, but c1 is looked for among
  // all the arguments, so options may move around it.
  const auto args = env_.record()["argv"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], "resume");
  EXPECT_NE(std::find(args.begin(), args.end(), "c1"), args.end());
}

TEST_F(CodexRoutes, SendRefusesAndAnswers) {
  // Only the string overload takes headers, so a plain literal is enough here. With two arguments
  // a literal would fit both overloads, hence the explicit std::string two lines down.
  EXPECT_EQ(post("/v1/tovan/codex/send", R"({"id":"s1"})", {}).status, 401);
  // This goes round post(), so the content type and the code are both absent: 415 wins over 401 as
  // well as over the 400 for broken JSON.
  EXPECT_EQ(call("POST", "/v1/tovan/codex/send", {}, "{broken").status, 415);  // the head is checked first
  EXPECT_EQ(post("/v1/tovan/codex/send", std::string("{broken")).status, 400);
  // Bodies that parse but can't be used. An id ends up among codex's arguments, where a leading
  // dash would read as an option; a number as id and a body that is no object get the same answer.
  // Text and model count as empty when they hold only white space.
  const struct {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({"id":"-abc","model":"gpt-x","text":"hi"})", "Choose a Codex CLI chat."},
      {json{{"id", std::string(129, 'a')}, {"model", "gpt-x"}, {"text", "hi"}}.dump(), "Choose a Codex CLI chat."},
      {R"({"id":12,"model":"gpt-x","text":"hi"})", "Choose a Codex CLI chat."},
      {R"(["s1"])", "Choose a Codex CLI chat."},
      {R"({"id":"s1","model":"gpt-x","text":" \n "})", "Choose a model and enter a message."},
      {R"({"id":"s1","model":"  ","text":"hi"})", "Choose a model and enter a message."},
  };
  for (const auto& r : refusals) {
    auto reply = post("/v1/tovan/codex/send", r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(error(reply), r.message) << r.body;
  }

  // A well-formed request for an unknown session fails in the backend, so it is a 502 with the
  // "Codex CLI: " prefix, where the history route gives a plain 404.
  auto missing = post("/v1/tovan/codex/send", json{{"id", "s1"}, {"model", "gpt-x"}, {"text", "hi"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error(missing), "Codex CLI: That Codex session isn't on this computer.");

  env_.rollout("s1", {CodexEnv::session_meta("s1", env_.work().string())});
  env_.script({{"thread", "$resume"}, {"reply", "sent"}});
  // The route answers with one whole completion even when the body asks for a stream.
  auto ok = post("/v1/tovan/codex/send", json{{"id", "s1"}, {"model", "gpt-x"}, {"text", "hi"}, {"stream", true}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok), json::parse(R"({"object":"chat.completion","model":"codex-cli/gpt-x",
    "choices":[{"index":0,"message":{"role":"assistant","content":"sent"},"finish_reason":"stop"}]})"));
  // The message reaches codex on standard input, not as an argument.
  EXPECT_EQ(env_.record()["stdin"], "hi");
  const auto out = log_lines("out");
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().starts_with("codex-cli/gpt-x → phone: sent"));
}

TEST_F(CodexRoutes, HistoryNamesItsPictures) {
  EXPECT_EQ(error(call("GET", "/v1/tovan/codex/history", with_code())), "That isn't a Codex session id.");
  auto none = call("GET", "/v1/tovan/codex/history?id=s9", with_code());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error(none), "That Codex session isn't on this computer.");
  const auto picture = env_.generated_image("s1", "ig_1");
  // Three rollout lines make two messages: the session line gives only the cwd, the user's line is
  // message 0, and the finished generation is message 1. Its id, ig_1, leads to the picture file
  // made above.
  env_.rollout("s1", {CodexEnv::session_meta("s1", "/w"), CodexEnv::message_line("user", "draw"),
                      json{{"type", "event_msg"},
                           {"payload", {{"type", "item_completed"},
                                        {"item", {{"kind", "image_gen.generation"}, {"status", "completed"}, {"id", "ig_1"}}}}}}});
  auto history = call("GET", "/v1/tovan/codex/history?id=s1", with_code());
  ASSERT_EQ(history.status, 200);
  const json h = body(history);
  EXPECT_TRUE(h["messages"][0]["images"].is_null());
  // A picture is named by session and path, "codex:s1|" and then the file.
  EXPECT_EQ(h["messages"][1]["images"][0], "codex:s1|" + picture.string());
  EXPECT_EQ(h["cwd"], "/w");
}

TEST_F(CodexRoutes, StopEndsAStalledRunWithItsGrandchild) {
  EXPECT_EQ(body(post("/v1/tovan/codex/stop", json{{"id", "nobody"}})), json({{"stopped", false}}));
  env_.rollout("st1", {CodexEnv::session_meta("st1", env_.work().string())});
  env_.script({{"thread", "$resume"}, {"stall", true}, {"grandchild", true}});
  // The send doesn't return until its run ends, so it needs a thread of its own. A deferred launch
  // would not start before get(), after the stop.
  auto sent = std::async(std::launch::async, [&] {
    return post("/v1/tovan/codex/send", json{{"id", "st1"}, {"model", "gpt-x"}, {"text", "work"}});
  });
  const json record = env_.wait_for_record("grandchild");
  ASSERT_TRUE(record.is_object());
  // The fake can be up before the server counts the run as active, and a stop sent in between
  // would find nothing to stop.
  ASSERT_TRUE(wait_until([] { return codex::codex_run_active("st1"); }, std::chrono::seconds(10)));
  EXPECT_EQ(body(post("/v1/tovan/codex/stop", json{{"id", "st1"}})), json({{"stopped", true}}));
  auto reply = sent.get();
  EXPECT_EQ(reply.status, 502);
  // Ending just the direct child would leave the process it started running, so both pids are
  // checked.
  EXPECT_TRUE(process_gone(record["grandchild"].get<pid_t>()));
  EXPECT_TRUE(process_gone(record["pid"].get<pid_t>()));
  EXPECT_EQ(body(post("/v1/tovan/codex/stop", json{{"id", "st1"}})), json({{"stopped", false}}));
}

TEST_F(CodexRoutes, CliChatsFromTheRollouts) {
  auto refused = call("GET", "/v1/tovan/codex/chats", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(error(refused).starts_with("Codex CLI: ")) << error(refused);
  EXPECT_EQ(body(call("GET", "/v1/tovan/codex/chats", with_code())), json({{"chats", json::array()}}));
  json meta = CodexEnv::session_meta("c1", "/w");
  // A fixed time in the session line makes updated_at predictable; the title comes from the user's
  // message.
  meta["payload"]["timestamp"] = "2026-03-01T10:00:00Z";
  env_.rollout("c1", {meta, CodexEnv::message_line("user", "Tidy the garage list")});
  auto listed = call("GET", "/v1/tovan/codex/chats", with_code());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body(listed), json::parse(
      R"({"chats":[{"id":"c1","title":"Tidy the garage list","updated_at":"2026-03-01T10:00:00Z","running":false}]})"));
}

TEST_F(CodexRoutes, DesktopChatsFromTheStateDatabase) {
  auto refused = call("GET", "/v1/tovan/codex-desktop/chats", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(error(refused).starts_with("Codex Desktop: ")) << error(refused);
  auto none = call("GET", "/v1/tovan/codex-desktop/chats", with_code());
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(body(none), json({{"chats", json::array()}}));

  // SQLite creates a database file but not the folders above it.
  fs::create_directories(env_.codex_home());
  // In WAL mode, committed rows may still be in the side file, so the route has to read that as
  // well as the main one.
  CodexStateDb db(env_.codex_home() / "state_4.sqlite", Journal::wal);
  db.project("p", "Site");
  db.root("/srv/site", "p");
  // The project is found by folder: /srv/site/web lies below the root /srv/site, which belongs to
  // p, named Site.
  db.thread({.id = "t1", .name = "Fix the header", .updated_at_ms = 1234, .pinned = 1, .cwd = "/srv/site/web"});
  auto listed = call("GET", "/v1/tovan/codex-desktop/chats", with_code());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body(listed), json::parse(
      R"({"chats":[{"id":"t1","title":"Fix the header","when":1234,"pinned":true,"project":"Site"}]})"));
}

TEST_F(CodexRoutes, DesktopHistoryTagsPicturesWithTheThreadFound) {
  auto refused = call("GET", "/v1/tovan/codex-desktop/history?id=t1", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(error(refused).starts_with("Codex Desktop: ")) << error(refused);
  EXPECT_EQ(body(call("GET", "/v1/tovan/codex-desktop/history?id=t1", with_code())), json({{"messages", json::array()}}));

  fs::create_directories(env_.codex_home());
  const auto picture = env_.generated_image("t1", "ig_9");
  // This rollout is found through the rollout_path in the thread's row, whatever its file name.
  const auto rollout = env_.root() / "t1.jsonl";
  write_file(rollout, CodexEnv::message_line("user", "draw a cat").dump() + "\n" +
                          json{{"type", "event_msg"},
                               {"payload", {{"type", "item_completed"},
                                            {"item", {{"kind", "image_gen.generation"}, {"status", "completed"}, {"id", "ig_9"}}}}}}
                              .dump() + "\n");
  CodexStateDb db(env_.codex_home() / "state_1.sqlite");
  db.thread({.id = "t1", .title = "Cats", .rollout_path = rollout.string(), .updated_at = 1});
  // An unknown id falls back to the newest thread, and its pictures carry that thread's id.
  auto reply = call("GET", "/v1/tovan/codex-desktop/history?id=zz&title=", with_code());
  ASSERT_EQ(reply.status, 200);
  const json h = body(reply);
  EXPECT_EQ(h["id"], "t1");
  EXPECT_EQ(h["title"], "Cats");
  EXPECT_EQ(h["working"], false);
  // A message without pictures has an empty list here, where the CLI history gives null.
  EXPECT_EQ(h["messages"][0]["images"], json::array());
  EXPECT_EQ(h["messages"][1]["images"], json::array({"codex:t1|" + picture.string()}));
}

}  // namespace
}  // namespace tovan::test
