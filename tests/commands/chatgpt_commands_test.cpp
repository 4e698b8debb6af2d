/*
 * Sends the ChatGPT sign-out through the command dispatcher and checks its answer against what is
 * left in memory, in the settings file and in the log. The dispatcher answers through a callback
 * that fulfils a promise, and the test blocks on the matching future. Both tests work on one
 * shared state, so each puts its own tokens in before it dispatches.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.h"
#include "core/state.h"

#include <nlohmann/json.hpp>
#include "core/runtime.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

// The dispatcher's state: the one registered first in this test program.
std::shared_ptr<AppState> dispatch_state() {
  // Static, so the folder stays for as long as the shared state holds a settings path inside it.
  static test::TempDir dir;
  if (!managed_state()) {
    auto state = std::make_shared<AppState>();
    state->settings_path = dir / "settings.json";
    manage_state(state);
  }
  return managed_state();
}

TEST(ChatgptCommands, SignOutDropsTheSignInSavesAndSaysSo) {
  start_runtime();
  auto state = dispatch_state();
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.chatgpt = Tokens{"access", "refresh", "id", "acct", 1};
  }
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(dispatch_command(platform::CommandCall{
      "chatgpt_sign_out", "{}", [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }}));
  EXPECT_EQ(answer.get(), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(settings_snapshot(*state).chatgpt);
  const auto saved = nlohmann::json::parse(test::read_file(state->settings_path));
  // A sign-in that is gone may be written as null or left out altogether; both count as dropped.
  EXPECT_TRUE(!saved.contains("chatgpt") || saved["chatgpt"].is_null()) << saved.dump();
  const auto log = log_ring_copy(*state);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const LogEntry& e) {
    return e.kind == "info" && e.text == "Signed out of ChatGPT";
  }));
}

TEST(ChatgptCommands, ASignOutThatCouldNotBeSavedIsNotReportedAsDone) {
  start_runtime();
  auto state = dispatch_state();
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.chatgpt = Tokens{"access", "refresh", "id", "acct", 1};
  }
  clear_log_ring(*state);  // the state is shared with the other tests here
  // A directory that isn't empty takes the name of the temporary settings file, so the save can
  // neither write a file there nor replace it.
  const auto blocker = state->settings_path.parent_path() / "settings.json.tmp";
  std::filesystem::create_directories(blocker / "x");
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(dispatch_command(platform::CommandCall{
      "chatgpt_sign_out", "{}", [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }}));
  const auto [ok, text] = answer.get();
  // Removed before the checks, because later saves to the same settings path would fail as well.
  std::filesystem::remove_all(blocker);
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("The change wasn't saved"), std::string::npos) << text;
  for (const auto& e : log_ring_copy(*state)) EXPECT_NE(e.text, "Signed out of ChatGPT");
}

}  // namespace
}  // namespace tovan
