// The window's web_research command, with a loopback search engine.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.h"
#include "core/runtime.h"
#include "core/state.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

// The json text is a serialized value in both cases: an object on success, a quoted string on
// failure.
struct ResearchAnswer {
  bool ok;
  std::string json;
};

ResearchAnswer run(const std::string& args) {
  // Shared with the callback, because an answer may come after the 20 s wait has given up and this
  // function has returned.
  auto promise = std::make_shared<std::promise<ResearchAnswer>>();
  auto future = promise->get_future();
  dispatch_command(platform::CommandCall{
      "web_research", args, [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }});
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer in time"};
  return future.get();
}

TEST(WebResearchCommand, AnswersThePromptAndSourcesOrTheFailure) {
  start_runtime();
  // Static, so the folder outlasts the test: the managed state keeps a path into it.
  static test::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "settings.json";
  manage_state(state);

  test::FakeHttpServer engine;
  test::FakeAnswer page;
  page.content_type = "text/html";
  page.pieces.push_back({0, "<html>No results.</html>"});
  engine.on("POST", "/html/", page);
  test::ScopedServices services{{"search", engine.base_url()}};

  const ResearchAnswer found = run(R"({"question":"is it raining"})");
  EXPECT_TRUE(found.ok);
  // With no results the prompt is the bare question and the sources are an empty list, which still
  // counts as success.
  EXPECT_EQ(found.json, R"({"prompt":"is it raining","sources":[]})");
  const ResearchAnswer missing = run("{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"("command web_research missing required key question")");

  // Nothing is expected to listen on port 1. The new address holds from the next call on, and the
  // message names the host without its port.
  services.set("search", "http://127.0.0.1:1");
  const ResearchAnswer failed = run(R"({"question":"is it raining"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("Couldn't connect to 127.0.0.1.")");
}

}  // namespace
}  // namespace tovan
