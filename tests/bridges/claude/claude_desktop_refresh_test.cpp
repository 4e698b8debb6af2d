// The model refresh with the claude-desktop backend registered: its status
// counts the chats in the sidebar of the window on the desktop.
#include <gtest/gtest.h>

#include <future>

#include "bridges/claude/claude_send.h"
#include "core/async.h"
#include "models/model_sources.h"
#include "models/models.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"

namespace tovan {
namespace {

std::string refreshed_status(const std::shared_ptr<AppState>& state) {
  start_runtime();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(io(), gather_models(state), [done](std::exception_ptr ep, std::vector<ModelEntry>) {
    if (ep) done->set_exception(ep);
    else done->set_value();
  });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  future.get();
  std::lock_guard lock(state->backends_mutex);
  auto it = state->backends.find("claude-desktop");
  return it == state->backends.end() ? "(none)" : it->second;
}

TEST(ClaudeDesktopRefresh, TheStatusCountsTheSidebarsChatsOfTheWindowShown) {
  test::ClaudeEnv env;
  {
    std::lock_guard lock(env.state().settings_mutex);
    auto& s = env.state().settings;
    s.use_chatgpt = s.use_openai = s.use_ollama = false;
    s.use_claude_desktop = true;
  }
  register_claude_desktop_backend();
  {
    test::ScopedDesktop desktop(test::claude_desktop_scene({.rows = {{"Plan the trip", ""}, {"Notes", "Running"}}}));
    EXPECT_EQ(refreshed_status(env.shared_state()), "2 chats (shown in the phone's Vizoze Rudaru)");
  }
  {
    test::ScopedDesktop desktop(test::DesktopScene{});
    EXPECT_EQ(refreshed_status(env.shared_state()), "Claude Desktop isn't open");
  }
  // Where other programs' windows can't be driven, the status says so.
  EXPECT_EQ(refreshed_status(env.shared_state()), platform::k_no_desktop_text);
  change_model_sources([](ModelSources& s) { s = {}; });
}

}  // namespace
}  // namespace tovan
