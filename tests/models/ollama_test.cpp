#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "models/ollama.h"
#include "models_fixture.h"
#include "platform/process_control.h"
#include "platform/system.h"
#include "support/fake_http.h"
#include "support/program.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct OllamaTest : test::ModelsFixture {
  test::ScopedTimings timings{{"ollama_start_pause", 10}, {"ollama_stop_pause", 10}, {"ollama_stop_grace", 300}};
  test::FakeOllama ollama;
  OllamaTest() { state->settings.ollama_url = ollama.base_url() + "//"; }
  void ollama_down() { state->settings.ollama_url = "http://127.0.0.1:" + std::to_string(test::refusing_tcp_port()); }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "{}");
  }
};

TEST_F(OllamaTest, StatusListsTheModelsOnDiskAndWhetherOllamaAnswers) {
  const auto store = dir / "store";
  const auto library = store / "manifests" / "registry.ollama.ai" / "library";
  touch(library / "qwen" / "7b");
  touch(library / "qwen" / "3b");
  touch(library / "llama3.2" / "latest");
  touch(store / "manifests" / "other.registry" / "library" / "elsewhere" / "latest");
  touch(dir / "home" / ".ollama" / "models" / "manifests" / "registry.ollama.ai" / "library" / "home" / "latest");
  test::ScopedEnv profile("USERPROFILE", nullptr);
  test::ScopedEnv home("HOME", (dir / "home").c_str());
  {
    test::ScopedEnv models("OLLAMA_MODELS", store.c_str());
    auto reply = test::run_task(ollama_status(state));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"models":["llama3.2:latest","qwen:3b","qwen:7b"],"running":true})");
  }
  test::ScopedEnv no_models("OLLAMA_MODELS", nullptr);
  EXPECT_EQ(test::run_task(ollama_status(state)).body, R"({"models":["home:latest"],"running":true})");
  ollama_down();
  test::ScopedEnv nowhere("HOME", (dir / "nowhere").c_str());
  EXPECT_EQ(test::run_task(ollama_status(state)).body, R"({"models":[],"running":false})");
  EXPECT_EQ(ollama.server.requests().at(0).path, "/api/version");
}

TEST_F(OllamaTest, PsPassesOllamasJsonThroughElseAnEmptyList) {
  const std::string loaded = R"({"models":[{"name":"llama3.2:latest","size":2000000000}]})";
  EXPECT_EQ(test::run_task(ollama_ps(state)).body, loaded);
  ollama.set("GET", "/api/ps", test::error_answer(500, R"({"error":"busy"})"));
  auto error_json = test::run_task(ollama_ps(state));
  EXPECT_EQ(error_json.status, 200);
  EXPECT_EQ(error_json.body, R"({"error":"busy"})");
  ollama.set("GET", "/api/ps", test::error_answer(200, "not json", "text/plain"));
  EXPECT_EQ(test::run_task(ollama_ps(state)).body, R"({"models":[]})");
  ollama_down();
  EXPECT_EQ(test::run_task(ollama_ps(state)).body, R"({"models":[]})");
}

TEST_F(OllamaTest, LoadAndUnloadSendKeepAliveAndAnswerTheirTwoErrors) {
  struct Case {
    json body;
    std::string sent;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {json::object(), R"({"keep_alive":-1,"model":"","stream":false})", "Loaded  for the phone"},
      {json{{"model", "llama3.2"}, {"on", "false"}}, R"({"keep_alive":-1,"model":"llama3.2","stream":false})",
       "Loaded llama3.2 for the phone"},
      {json{{"model", "llama3.2"}, {"on", false}}, R"({"keep_alive":0,"model":"llama3.2","stream":false})",
       "Unloaded llama3.2 for the phone"},
      {json::array(), R"({"keep_alive":-1,"model":"","stream":false})", "Loaded  for the phone"},
  };
  for (const auto& c : cases) {
    ollama.server.clear_requests();
    auto reply = test::run_task(ollama_load(state, c.body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    ASSERT_EQ(ollama.server.requests().size(), 1u);
    EXPECT_EQ(ollama.server.requests()[0].path, "/api/generate");
    EXPECT_EQ(ollama.server.requests()[0].body, c.sent);
    EXPECT_EQ(log_lines("info").back(), c.logged);
  }
  clear_log_ring(*state);
  const std::string refusal = "model \u201cnope\u201d not found " + std::string(400, 'z');
  ollama.set("POST", "/api/generate", test::error_answer(404, refusal, "text/plain"));
  auto refused = test::run_task(ollama_load(state, json{{"model", "nope"}}));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, json({{"error", {{"message", "Ollama said: " + refusal.substr(0, 304)}}}}).dump());
  ollama_down();
  auto down = test::run_task(ollama_load(state, json{{"model", "x"}}));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"error":{"message":"Ollama isn't running on this PC."}})");
  EXPECT_TRUE(log_ring_copy(*state).empty());  // neither error is logged
}

// A stand-in "ollama" on PATH that writes its arguments to a file and stays
// running until it is ended; with IGNORE_TERM it shrugs off SIGTERM.
struct FakeOllamaProgram {
  test::TempDir bin;
  fs::path log = bin / "started";
  std::string path_value;
  explicit FakeOllamaProgram(bool ignore_term) {
    const auto script = bin / "ollama";
    test::write_file(script, std::string("#!/bin/sh\n") + (ignore_term ? "trap '' TERM\n" : "") +
                                 "echo \"$@\" >> '" + log.string() + "'\nwhile :; do sleep 0.05; done\n");
    fs::permissions(script, fs::perms::owner_all);
    path_value = bin.path().string() + ":" + platform::env("PATH").value_or("/usr/bin:/bin");
  }
};

size_t processes_named_ollama() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    if (name == "ollama" && !zombie) ++n;
  }
  return n;
}

using test::wait_until;

TEST_F(OllamaTest, StartRunsOllamaServeDetachedAndStopEndsIt) {
  // The stop ends every "ollama" of this user: leave a real one alone.
  if (processes_named_ollama() != 0) GTEST_SKIP() << "an ollama process of this user is running";
  for (bool ignore_term : {false, true}) {
    FakeOllamaProgram program(ignore_term);
    test::ScopedEnv path("PATH", program.path_value.c_str());
    auto started = test::run_task(ollama_start(state));
    EXPECT_EQ(started.body, R"({"running":true})");
    ASSERT_TRUE(wait_until([&] { return fs::exists(program.log); }));
    EXPECT_EQ(test::read_file(program.log), "serve\n");
    ASSERT_TRUE(wait_until([] { return processes_named_ollama() == 1; }));

    ollama_down();
    auto stopped = test::run_task(ollama_stop(state));
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, R"({"running":false})");
    EXPECT_TRUE(wait_until([] { return processes_named_ollama() == 0; })) << "ignore TERM " << ignore_term;
    state->settings.ollama_url = ollama.base_url();
  }
  EXPECT_EQ(log_lines("info"), (std::vector<std::string>{"Started Ollama for the phone", "Stopped Ollama for the phone",
                                                         "Started Ollama for the phone",
                                                         "Stopped Ollama for the phone"}));
}

TEST_F(OllamaTest, StartWithoutOllamaSaysSoAndWaitsForIt) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  ollama_down();
  auto reply = test::run_task(ollama_start(state));
  EXPECT_EQ(reply.body, R"({"running":false})");
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{"Couldn't start Ollama"});
}

}  // namespace
}  // namespace tovan
