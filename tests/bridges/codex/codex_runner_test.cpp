#include "bridges/codex/codex_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include <fmt/format.h>

#include "bridges/codex/codex_history.h"
#include "bridges/codex/codex_stores.h"
#include "core/base64.h"
#include "core/services.h"
#include "support/claude_env.h"
#include "support/codex_env.h"
#include "support/wait.h"

namespace tovan::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexEnv;

json user_message(const json& content) { return {{"role", "user"}, {"content", content}}; }
json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
json chat(json messages, json extra = json::object()) {
  extra["messages"] = std::move(messages);
  return extra;
}
std::string error_of(const ToolOutcome& o, const std::string& otherwise) { return o ? otherwise : o.error(); }
std::vector<std::string> args_of(const json& record) { return record["argv"].get<std::vector<std::string>>(); }

class CodexRunner : public testing::Test {
 protected:
  void SetUp() override {
    set_timing_for_tests("codex_poll", 20);
    set_timing_for_tests("codex_output_grace", 300);
    env_.state().settings.claude_reply_dir = (env_.root() / "attachments").string();
  }
  void TearDown() override {
    set_timing_for_tests("codex_poll", std::nullopt);
    set_timing_for_tests("codex_output_grace", std::nullopt);
  }
  ToolOutcome run(const json& body, const std::string& model = "gpt-x") { return run_codex(env_.state(), model, body); }
  json sessions() const { return json::parse(test::read_file(env_.data() / "codex-sessions.json"), nullptr, false); }

  CodexEnv env_;
};

TEST(CodexRunnerRules, ModelNamesKeysAndFailureTexts) {
  const struct {
    const char* model;
    bool valid;
  } models[] = {{"gpt-5.1-codex_mini", true}, {"", false}, {"-x", false}, {"gpt x", false}, {"gpt/x", false}, {"gpt\xc3\xa9", false}};
  for (const auto& m : models) EXPECT_EQ(is_valid_codex_model(m.model), m.valid) << m.model;

  const std::string key = request_chat_key();
  ASSERT_EQ(key.size(), 8 + 36u);
  EXPECT_TRUE(key.starts_with("request:"));
  EXPECT_EQ(key[8 + 14], '4');
  EXPECT_NE(std::string("89ab").find(key[8 + 19]), std::string::npos);
  EXPECT_NE(key, request_chat_key());

  EXPECT_FALSE(session_id_mismatch(std::nullopt, std::string("a")));
  EXPECT_TRUE(session_id_mismatch(std::string("a"), std::nullopt));
  EXPECT_TRUE(session_id_mismatch(std::string("a"), std::string("b")));
  EXPECT_FALSE(session_id_mismatch(std::string("a"), std::string("a")));

  EXPECT_EQ(codex_failure_text(std::string("bad"), "err", "exit code 1"), "bad");
  EXPECT_EQ(codex_failure_text(std::nullopt, std::string(400, 'e'), "exit code 1"),
            "Codex ended without a reply (exit code 1). " + std::string(300, 'e'));
}

TEST_F(CodexRunner, ANewChatThenItsNextMessageResumesTheSession) {
  env_.script({{"thread", "s1"}, {"reply", "hello there"}, {"rollout", true}});
  auto first = run(chat({user_message("hi")}, {{"tovan_session", "chat-1"}}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "hello there");
  auto record = env_.record();
  EXPECT_EQ(args_of(record), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", "gpt-x", "-"}));
  EXPECT_EQ(record["stdin"], "hi");
  EXPECT_EQ(record["cwd"], env_.home().string());
  EXPECT_EQ(sessions(), json({{"tovan:chat-1", "s1"}}));
  EXPECT_FALSE(fs::exists(env_.data() / "codex-sessions.json.tmp"));

  env_.script({{"thread", "$resume"}, {"reply", "again"}, {"rollout", true}});
  auto second = run(chat({user_message("hi"), assistant("hello there"), user_message("more")}, {{"tovan_session", "chat-1"}}));
  ASSERT_TRUE(second.has_value()) << second.error();
  record = env_.record();
  EXPECT_EQ(args_of(record),
            (std::vector<std::string>{"exec", "resume", "--json", "--skip-git-repo-check", "--model", "gpt-x", "s1", "-"}));
  const std::string prompt = record["stdin"];
  EXPECT_NE(prompt.find("hello there"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nReply to the last message, as the assistant. Write only your reply."));
  EXPECT_EQ((*codex_run_state_of("s1"))["error"], "");
  EXPECT_FALSE(codex_run_active("s1"));
  EXPECT_FALSE(codex_run_active("tovan:chat-1"));
}

TEST_F(CodexRunner, ARequestWithoutAChatKeepsNoMappingAndSystemTextsGoFirst) {
  env_.script({{"thread", "s2"}, {"reply", "ok"}});
  ASSERT_TRUE(run(chat({{{"role", "system"}, {"content", "Be brief."}}, user_message("hi")})).has_value());
  EXPECT_EQ(env_.record()["stdin"], "Be brief.\n\nhi");
  EXPECT_FALSE(fs::exists(env_.data() / "codex-sessions.json"));
}

TEST_F(CodexRunner, AnExplicitSessionGetsOnlyTheLastUserMessageWithItsAttachments) {
  env_.rollout("s3", {CodexEnv::session_meta("s3", env_.work().string())});
  env_.script({{"thread", "$resume"}, {"reply", "seen"}});
  const json content = json::array({json{{"type", "text"}, {"text", "look"}},
                                    json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode("png")}}}},
                                    json{{"type", "file"}, {"file", {{"filename", "a:b.txt"}, {"file_data", "data:text/plain;base64," + base64_encode("t")}}}}});
  auto reply = run(chat({user_message("old"), user_message(content)}, {{"codex_session", "s3"}}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string prompt = env_.record()["stdin"];
  EXPECT_TRUE(prompt.starts_with("look\n\n[Pictures attached: ")) << prompt;
  EXPECT_NE(prompt.find("picture-2.jpg]\n\n[Files attached, saved on this computer: "), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("a_b.txt]")) << prompt;
  EXPECT_EQ(env_.record()["cwd"], env_.work().string());
}

TEST_F(CodexRunner, FolderAndMessageRules) {
  env_.rollout("s4", {CodexEnv::session_meta("s4", env_.work().string())});
  env_.rollout("s5", {CodexEnv::session_meta("s5", (env_.root() / "gone").string())});
  fs::create_directories(env_.root() / "other");
  env_.script({{"thread", "$resume"}, {"reply", "ok"}});
  const struct {
    json body;
    std::string model;
    std::string error;  // empty: it runs
  } cases[] = {
      {chat({user_message("x")}), "-bad", "Choose a valid Codex model."},
      {chat({user_message("x")}, {{"codex_session", "-x"}}), "gpt-x", "That isn't a Codex session id."},
      {chat({user_message("x")}, {{"codex_session", "nope"}}), "gpt-x", "That Codex session isn't on this computer."},
      {chat({user_message("x")}, {{"tovan_folder", (env_.root() / "missing").string()}}), "gpt-x",
       "The selected Codex working folder is unavailable."},
      {chat({user_message("x")}, {{"codex_session", "s5"}}), "gpt-x", "The Codex session's working folder is unavailable."},
      {chat({user_message("x")}, {{"codex_session", "s4"}, {"tovan_folder", (env_.root() / "other").string()}}), "gpt-x",
       fmt::format("This Codex session belongs to {}. Start a new chat to use a different folder.", env_.work().string())},
      {chat({user_message("x")}, {{"codex_session", "s4"}, {"tovan_folder", " " + (env_.work() / ".").string() + " "}}), "gpt-x", ""},
      {json{{"messages", "hi"}}, "gpt-x", "No message for Codex."},
      {chat({assistant("x")}), "gpt-x", "No user message for Codex."},
  };
  for (const auto& c : cases) {
    env_.forget_record();
    auto got = run(c.body, c.model);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.body.dump() << (got ? "" : got.error());
    } else {
      EXPECT_EQ(error_of(got, ""), c.error) << c.body.dump();
      EXPECT_TRUE(env_.record().is_null()) << "started for " << c.body.dump();
    }
  }
}

TEST_F(CodexRunner, OutcomeTable) {
  env_.rollout("s6", {CodexEnv::session_meta("s6", env_.work().string())});
  const json failed = {{"type", "turn.failed"}, {"error", {{"message", "quota reached"}}}};
  const struct {
    json script;
    json body;
    std::string want;  // the reply, or "!" and the error
  } cases[] = {
      {{{"thread", "n1"}, {"stdout", {failed, json{{"type", "turn.completed"}},
                                      json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "x"}}}}}}},
       chat({user_message("a")}), "!quota reached"},
      {{{"thread", "n2"}, {"stdout", {json{{"type", "error"}, {"message", "own"}}}}, {"reply", "x"}}, chat({user_message("a")}), "!own"},
      {{{"thread", "n3"}, {"stdout", {json{{"type", "error"}}}}, {"reply", "x"}}, chat({user_message("a")}), "!Codex run failed"},
      {{{"thread", "n4"}, {"reply", "  \n"}, {"stderr", "why"}}, chat({user_message("a")}), "!Codex ended without a reply (exit code 0). why"},
      {{{"reply", "x"}}, chat({user_message("a")}), "!Codex ended without a reply (exit code 0). "},
      {{{"thread", "n5"}, {"reply", "x"}, {"exit_code", 2}}, chat({user_message("a")}), "!Codex ended without a reply (exit code 2). "},
      {{{"thread", "n6"}, {"stdout", {"garbage", json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "first"}}}}}},
        {"reply", "last"}}, chat({user_message("a")}), "last"},
      {{{"thread", "n7"}, {"stdout_base64", base64_encode(json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "caf__"}}}}.dump())}},
       chat({user_message("a")}), "!Codex ended without a reply (exit code 0). "},
      {{{"thread", "n8"}, {"stdout_partial", "{\"type\":\"turn.comp"}, {"signal", SIGKILL}}, chat({user_message("a")}),
       "!Codex ended without a reply (ended by a signal). "},
      {{{"thread", "other"}, {"reply", "x"}}, chat({user_message("a")}, {{"codex_session", "s6"}}),
       "!Codex returned a different or invalid session id; refusing to switch chats."},
      {{{"thread", "bad id"}, {"reply", "x"}}, chat({user_message("a")}), "!Codex returned a different or invalid session id; refusing to switch chats."},
  };
  for (const auto& c : cases) {
    env_.script(c.script);
    auto got = run(c.body);
    if (c.want.starts_with("!"))
      EXPECT_EQ(error_of(got, "<reply>"), c.want.substr(1)) << c.script.dump();
    else
      EXPECT_EQ(got.value_or("<error>"), c.want) << c.script.dump();
  }
  // A resumed session that never announced itself still has its failure recorded.
  env_.script({{"reply", "x"}});
  EXPECT_FALSE(run(chat({user_message("a")}, {{"codex_session", "s6"}})).has_value());
  EXPECT_NE((*codex_run_state_of("s6"))["error"].get<std::string>().find("without a reply"), std::string::npos);
}

TEST_F(CodexRunner, BrokenBytesAreReplacedNotLost) {
  const std::string line = "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"caf\xe9\"}}\n";
  env_.script({{"thread", "u1"}, {"stdout_base64", base64_encode(line + "{\"type\":\"turn.completed\"}\n")}});
  EXPECT_EQ(run(chat({user_message("a")})).value_or("<error>"), "caf\xef\xbf\xbd");
}

TEST_F(CodexRunner, AMismatchedSessionLeavesTheMappingAlone) {
  ASSERT_EQ(save_codex_sessions("tovan:chat-m", "s7"), std::nullopt);
  env_.rollout("s7", {CodexEnv::session_meta("s7", env_.work().string())});
  env_.rollout("x7", {CodexEnv::session_meta("x7", env_.work().string())});
  env_.script({{"thread", "x7"}, {"reply", "x"}});
  auto got = run(chat({user_message("a")}, {{"tovan_session", "chat-m"}}));
  EXPECT_EQ(error_of(got, ""), "Codex returned a different or invalid session id; refusing to switch chats.");
  EXPECT_EQ(codex_session_of("tovan:chat-m"), "s7");
  EXPECT_EQ((*codex_run_state_of("x7"))["error"], error_of(got, ""));
}

TEST_F(CodexRunner, ASecondMessageWaitsItsTurnAndAStopEndsTheRun) {
  // Codex has not named its session yet: the chat key alone holds the run.
  env_.script({{"stall", true}});
  auto first = std::async(std::launch::async, [&] { return run(chat({user_message("a")}, {{"tovan_session", "busy"}})); });
  ASSERT_TRUE(env_.wait_for_record("pid").is_object());
  ASSERT_TRUE(test::wait_until([] { return codex_run_active("tovan:busy"); }, std::chrono::seconds(10)));
  EXPECT_EQ(error_of(run(chat({user_message("b")}, {{"tovan_session", "busy"}})), ""), "Codex is already working in that chat.");
  EXPECT_TRUE(stop_codex_run("tovan:busy"));
  auto ended = first.get();
  EXPECT_EQ(error_of(ended, ""), "Codex ended without a reply (ended by a signal). ");
  EXPECT_FALSE(codex_run_active("tovan:busy"));
  // The run has reaped its child: nothing is left to signal.
  EXPECT_FALSE(stop_codex_run("tovan:busy"));
}

TEST_F(CodexRunner, ASessionAtWorkIsNotResumedTwice) {
  env_.rollout("w2", {CodexEnv::session_meta("w2", env_.work().string())});
  env_.script({{"thread", "$resume"}, {"stall", true}});
  auto first = std::async(std::launch::async, [&] { return run(chat({user_message("a")}, {{"codex_session", "w2"}})); });
  ASSERT_TRUE(env_.wait_for_record("pid").is_object());
  ASSERT_TRUE(test::wait_until([] { return codex_run_active("w2"); }, std::chrono::seconds(10)));
  EXPECT_EQ(error_of(run(chat({user_message("b")}, {{"codex_session", "w2"}})), ""),
            "That Codex session is still working. Wait for it to finish or stop its current run first.");
  EXPECT_TRUE(stop_codex_run("w2"));
  EXPECT_FALSE(first.get().has_value());
  EXPECT_NE((*codex_run_state_of("w2"))["error"].get<std::string>().find("ended by a signal"), std::string::npos);
}

TEST_F(CodexRunner, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  env_.script({{"thread", "g1"}, {"reply", "done"}, {"grandchild", true}, {"stderr", "note"}});
  EXPECT_EQ(run(chat({user_message("a")})).value_or("<error>"), "done");
  const json record = env_.record();
  ASSERT_TRUE(record.contains("grandchild"));
  EXPECT_TRUE(test::process_gone(record["grandchild"].get<pid_t>()));
}

}  // namespace
}  // namespace tovan::codex
