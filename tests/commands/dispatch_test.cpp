/*
 * Drives the command dispatcher the way a window does, with a command name and its arguments as
 * text, and reads back the JSON text it answers with. call() turns the answer callback into a
 * future, so commands that answer at once and commands that answer later are tested alike. The
 * tests of the suite share one state, so each sets the settings, keys or lists it depends on
 * before it calls. The command table and the argument checks are also tested directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/commands.h"
#include "commands/dispatch.h"
#include "core/runtime.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

// json is the raw text of the answer, so a string result still has its quotes and is compared with
// them.
struct Answer {
  bool ok;
  std::string json;
};

// Returns as soon as the command is dispatched, with handled already filled in; the answer itself
// may come later through the future. The promise is shared with the callback, so it lives on after
// this function returns.
std::future<Answer> call(const std::string& name, const std::string& args, bool* handled = nullptr) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  const bool h = dispatch_command(platform::CommandCall{
      name, args, [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }});
  if (handled) *handled = h;
  return future;
}

class Dispatch : public testing::Test {
 protected:
  // Runs once for the whole suite. The folder is static because the state keeps a settings path
  // inside it.
  static void SetUpTestSuite() {
    start_runtime();
    static test::TempDir dir;
    auto state = std::make_shared<AppState>();
    state->settings_path = dir / "settings.json";
    manage_state(state);
  }
  // Asks for the registered state each time and doesn't keep the one made above, since another
  // test file in the same program may have registered its own first.
  AppState& state() { return *managed_state(); }
};

TEST_F(Dispatch, TheTableHoldsEveryCommandOnceWithItsKind) {
  const auto table = command_table();
  // Both totals are exact, so adding or removing a command, or changing its kind, means changing
  // them here.
  EXPECT_EQ(table.size(), 97u);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& r) { return r.run == CommandRun::sync; }), 42);
  std::set<std::string_view> names;
  for (const auto& r : table) {
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_TRUE(r.name.size() >= 7 && r.name.size() <= 22) << r.name;
    // A row may have neither function set; what is checked is that one which is set agrees with
    // the row's kind.
    if (r.sync) { EXPECT_EQ(r.run, CommandRun::sync) << r.name; }
    if (r.async) { EXPECT_EQ(r.run, CommandRun::async) << r.name; }
  }
}

// Names are matched with their case. An unknown command is reported as not handled, yet the
// callback still gets an answer, so a caller that waits is not left hanging.
TEST_F(Dispatch, UnknownAndCapitalisedNamesAreNotFound) {
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {"no_such_command", "\"Command no_such_command not found\""},
      {"Get_logs", "\"Command Get_logs not found\""},
      {"GET_LOGS", "\"Command GET_LOGS not found\""},
  };
  for (const auto& c : cases) {
    bool handled = true;
    auto answer = call(c.name, "{}", &handled).get();
    EXPECT_FALSE(handled) << c.name;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
  }
}

TEST_F(Dispatch, MakePictureAsksXaiForGrok) {
  test::FakeHttpServer xai;
  xai.on("POST", "/v1/images/generations",
         test::FakeAnswer{200, "application/json", {}, 0, {{0, R"({"data":[{"b64_json":"QUJD"}]})"}}});
  // Sends the xai service to the fake server for the rest of this test.
  test::ScopedServices services{{"xai", xai.base_url()}};
  {
    std::lock_guard lock(state().settings_mutex);
    // The state is shared, so a key left from elsewhere has to go before the refusal can be
    // tested.
    state().settings.api_keys.erase("grok");
  }
  auto refused = call("make_picture", R"({"prompt":"a fox","images":[],"maker":"grok"})").get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"Add a Grok key first\"");
  {
    std::lock_guard lock(state().settings_mutex);
    state().settings.api_keys["grok"] = "xai-key";
  }
  auto made = call("make_picture", R"({"prompt":"a fox","images":["QUJD"],"maker":"grok"})").get();
  EXPECT_TRUE(made.ok) << made.json;
  EXPECT_EQ(made.json, "\"QUJD\"");
  // Two calls were made but only one request arrived: the call without a key was refused before
  // anything was sent.
  ASSERT_EQ(xai.requests().size(), 1u);
  EXPECT_EQ(xai.requests()[0].header("authorization"), "Bearer xai-key");
}

TEST_F(Dispatch, ArgumentsThatAreNotAnObjectAreRefused) {
  // Broken JSON and valid JSON of another type get the same refusal. The word null is refused too,
  // while an empty string counts as no arguments.
  for (const std::string args : {"{bad", "[1,2]", "\"id\"", "7", "null"}) {
    for (const std::string name : {"get_state", "get_logs", "my_chats"}) {
      bool handled = false;
      auto answer = call(name, args, &handled).get();
      EXPECT_TRUE(handled) << name << " " << args;
      EXPECT_FALSE(answer.ok) << name << " " << args;
      EXPECT_EQ(answer.json, "\"invalid args\"") << name << " " << args;
    }
  }
  // No arguments at all is the empty object.
  EXPECT_TRUE(call("get_logs", "").get().ok);
}

TEST_F(Dispatch, GetLogsKeepsTheNewest300AndClearLogsEmptiesTheRing) {
  for (int i = 0; i < 350; ++i) app_log(state(), "info", "line " + std::to_string(i));
  auto answer = call("get_logs", "{}").get();
  ASSERT_TRUE(answer.ok);
  const auto rows = nlohmann::json::parse(answer.json);
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows.front()["text"], "line 50");
  EXPECT_EQ(rows.back()["text"], "line 349");
  // Checked on the raw text because the parsed object sorts its keys and would hide that time is
  // written first.
  EXPECT_EQ(answer.json.substr(0, 10), "[{\"time\":\"");
  // Ignored unknown keys and no arguments object at all are both fine.
  EXPECT_EQ(call("clear_logs", "{\"extra\":1}").get().json, "null");
  EXPECT_EQ(call("get_logs", "").get().json, "[]");
  app_log(state(), "err", "again");
  EXPECT_EQ(nlohmann::json::parse(call("get_logs", "{}").get().json).size(), 1u);
}

TEST(CommandArgs, RefusesMissingAndIllTypedKeysWithTheirTexts) {
  // Each value is picked for one check: a number where text is wanted, a real boolean, and a
  // negative integer, which number() refuses.
  const CommandArgs args("remove_device", nlohmann::json{{"id", 5}, {"on", true}, {"after", -1}});
  try {
    (void)args.text("missing");
    // Reached only when the call above didn't throw.
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message, "command remove_device missing required key missing");
  }
  try {
    (void)args.text("id");
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message, "invalid args `id` for command `remove_device`: invalid type: integer `5`, expected a string");
  }
  EXPECT_THROW((void)args.number("after"), ArgumentError);
  EXPECT_TRUE(args.flag("on"));
  // The or_null readers give nullopt for a missing key, where text() throws.
  EXPECT_EQ(args.text_or_null("folder"), std::nullopt);
  EXPECT_EQ(args.value_or_null("body"), std::nullopt);
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

TEST_F(Dispatch, AnAsyncCommandRefusesAMissingArgumentThroughItsPromise) {
  bool handled = false;
  auto answer = call("set_keep_running", "{}", &handled);
  EXPECT_TRUE(handled);  // reported handled at once; the refusal comes later
  // The wait has a limit, so a refusal that never comes fails the test instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"command set_keep_running missing required key on\"");
  auto typed = call("set_keep_running", R"({"on":"yes"})").get();
  // The refusal quotes the value it was given, and the whole message is a JSON string itself, so
  // the inner quotes come back escaped.
  EXPECT_EQ(typed.json,
            "\"invalid args `on` for command `set_keep_running`: invalid type: string \\\"yes\\\", expected a boolean\"");
}


TEST_F(Dispatch, SetModelEnabledChangesTheDisabledListAndTheListedModel) {
  {
    std::lock_guard lock(state().models_mutex);
    state().models = {{"openai/gpt-4o", "openai", "gpt-4o", true}, {"ollama/qwen3:8b", "ollama", "qwen3:8b", true}};
  }
  // Looks a model up under the lock and gives true for an id that isn't listed.
  auto enabled_of = [&](const std::string& id) {
    std::lock_guard lock(state().models_mutex);
    for (const auto& m : state().models)
      if (m.id == id) return m.enabled;
    return true;
  };
  // One call and what must hold after it. The steps run in order on the same state, so each
  // disabled list is the sum of the calls so far, and the first step counts on that list being
  // empty at the start.
  struct Step {
    std::string args;
    std::vector<std::string> disabled;
    bool gpt_4o_on;
  };
  const std::vector<Step> steps = {
      {R"({"id":"openai/gpt-4o","enabled":false})", {"openai/gpt-4o"}, false},
      {R"({"id":"openai/gpt-4o","enabled":false})", {"openai/gpt-4o"}, false},  // never twice
      {R"({"id":"openai/none","enabled":false})", {"openai/gpt-4o", "openai/none"}, false},  // not listed: still kept
      {R"({"id":"openai/gpt-4o","enabled":true})", {"openai/none"}, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call("set_model_enabled", step.args).get().json, "null") << step.args;
    EXPECT_EQ(settings_snapshot(state()).disabled, step.disabled) << step.args;
    EXPECT_EQ(enabled_of("openai/gpt-4o"), step.gpt_4o_on) << step.args;
  }
  // The other listed model was never named and must keep its value.
  EXPECT_TRUE(enabled_of("ollama/qwen3:8b"));
  EXPECT_NE(test::read_file(state().settings_path).find("openai/none"), std::string::npos);  // saved
  EXPECT_EQ(call("set_model_enabled", R"({"id":"x"})").get().json,
            "\"command set_model_enabled missing required key enabled\"");
}

TEST_F(Dispatch, RefreshModelsAnswersNullOnceItsRefreshHasEnded) {
  {
    std::lock_guard lock(state().settings_mutex);
    auto& s = state().settings;
    s.use_claude_desktop = s.use_chatgpt = s.use_openai = s.use_ollama = false;
  }
  {
    std::lock_guard lock(state().backends_mutex);
    // Emptied first, so the entries counted at the end can only come from a refresh made after
    // this.
    state().backends.clear();
  }
  // Both calls are sent before either is waited for, so the second may find the first still
  // running. Each must get an answer of its own.
  auto first = call("refresh_models", "{}");
  auto second = call("refresh_models", "");
  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto a = answer->get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
  }
  // Locked only once both answers are in; holding the lock during the waits could keep the refresh
  // from filling this map.
  std::lock_guard lock(state().backends_mutex);
  EXPECT_EQ(state().backends.size(), 15u);
  EXPECT_EQ(state().backends["ollama"], "Off");
}

}  // namespace
}  // namespace tovan
