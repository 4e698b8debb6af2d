// The ChatGPT/Codex window: which window is chosen, which processes a reopen
// stops, and starting, reopening, the mode switch and the viewer on scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "bridges/desktop/gpt_screen.h"
#include "bridges/desktop/gpt_window.h"
#include "support/desktop_scene.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

using nlohmann::json;
using platform::Rect;
using namespace tovan::gpt;

constexpr const char* k_store_image = R"(C:\Program Files\WindowsApps\OpenAI.Codex_1.4.2.0_x64__2p2nqsd0c76g0\app\ChatGPT.exe)";
constexpr const char* k_plain_image = R"(C:\Users\me\AppData\Local\Programs\ChatGPT\ChatGPT.exe)";

bool logged(const ScopedDesktop& d, std::string_view line) {
  const auto lines = d->input_lines();
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(line); });
}

TEST(GptWindowChoice, ScoresWindowsByStoreAppThenSize) {
  const GptWindowCandidate store_small{1, "Chrome_WidgetWin_1", "Codex", true, Rect{0, 0, 300, 200}, k_store_image};
  const GptWindowCandidate plain_large{2, "Chrome_WidgetWin_1", "ChatGPT", true, Rect{0, 0, 1900, 1000}, k_plain_image};
  struct Case {
    const char* what;
    std::vector<GptWindowCandidate> candidates;
    std::optional<platform::WindowId> chosen;
  };
  auto with = [](GptWindowCandidate c, auto change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"the Store bonus beats any size", {plain_large, store_small}, 1},
      {"without a Store window the plain one wins", {plain_large}, 2},
      {"the larger Store window wins",
       {store_small, with(store_small, [](auto& c) { c.window = 3, c.rect = Rect{0, 0, 800, 600}; })}, 3},
      {"a tie goes to the later window", {store_small, with(store_small, [](auto& c) { c.window = 4; })}, 4},
      {"a tie goes to the later window, either order",
       {with(store_small, [](auto& c) { c.window = 4; }), store_small}, 1},
      {"codex.exe counts", {with(plain_large, [](auto& c) { c.path = R"(D:\tools\CODEX.EXE)"; })}, 2},
      {"a class that is not Chromium's", {with(plain_large, [](auto& c) { c.class_name = "Chrome_RenderWidgetHostHWND"; })}, {}},
      {"the bare Chromium prefix is long enough", {with(plain_large, [](auto& c) { c.class_name = "Chrome_WidgetWin"; })}, 2},
      {"a shorter one is not", {with(plain_large, [](auto& c) { c.class_name = "Chrome_Widget"; })}, {}},
      {"an empty title", {with(plain_large, [](auto& c) { c.title.clear(); })}, {}},
      {"an invisible window", {with(plain_large, [](auto& c) { c.visible = false; })}, {}},
      {"no rectangle", {with(plain_large, [](auto& c) { c.rect.reset(); })}, {}},
      {"another program", {with(plain_large, [](auto& c) { c.path = R"(C:\x\chatgpt.exe.bak)"; })}, {}},
      {"an unknown program file", {with(plain_large, [](auto& c) { c.path.clear(); })}, {}},
      {"a bare file name", {with(plain_large, [](auto& c) { c.path = "ChatGPT.exe"; })}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(best_gpt_window(c.candidates), c.chosen) << c.what;
  EXPECT_EQ(*gpt_window_score(store_small), 1'000'000'000'000 + 300 * 200);
}

TEST(GptWindowChoice, FindsTheStoreWindowAmongOthersOnTheDesktop) {
  auto scene = gpt_desktop_scene({.rect = {0, 0, 400, 300}});
  scene.window({.id = 310, .title = "ChatGPT", .rect = {0, 0, 1800, 1000}, .pid = 6000});
  scene.mutable_json()["windows"].back()["class"] = "Chrome_WidgetWin_1";
  scene.process(6000, k_plain_image);
  scene.window({.id = 320, .title = "Codex", .rect = {0, 0, 1900, 1000}, .pid = 6100});
  scene.mutable_json()["windows"].back()["class"] = "Codex main window";
  scene.process(6100, R"(C:\tools\codex.exe)");
  {
    ScopedDesktop d(scene);
    EXPECT_EQ(find_gpt_window(), 300u);
    EXPECT_TRUE(codex_window_open());
  }
  scene.mutable_json()["windows"].erase(scene.mutable_json()["windows"].begin());
  ScopedDesktop d(scene);
  EXPECT_EQ(find_gpt_window(), 310u);
  EXPECT_FALSE(codex_window_open());
  scene.mutable_json()["windows"].erase(scene.mutable_json()["windows"].begin());
  ScopedDesktop none(scene);
  EXPECT_EQ(find_gpt_window(), std::unexpected(std::string(k_no_gpt_window)));
}

TEST(GptReopen, PlansFromTheProcessTable) {
  using P = platform::Desktop::ProcessEntry;
  const std::string store = k_store_image;
  const std::string store_codex = R"(C:\Program Files\WindowsApps\OPENAI.CODEX_2.0.0.0_x64__x\app\Codex.exe)";
  struct Case {
    const char* what;
    std::vector<P> processes;
    std::string outcome;
    std::vector<platform::ProcessId> stop;
  };
  const std::vector<Case> cases = {
      {"nothing runs", {}, "none", {}},
      {"only a plain ChatGPT.exe", {{1, "ChatGPT.exe", k_plain_image, "\"ChatGPT.exe\""}}, "none", {}},
      {"only helpers", {{2, "ChatGPT.exe", store, "x --type=gpu-process"}}, "none", {}},
      {"a Store path under another name", {{3, "Other.exe", store, ""}}, "none", {}},
      {"the switch already there",
       {{4, "ChatGPT.exe", store, "x --force-renderer-accessibility"}, {5, "ChatGPT.exe", store, "x"}}, "flag", {}},
      {"without the switch: main processes stop, helpers don't",
       {{6, "ChatGPT.exe", store, "x"},
        {7, "ChatGPT.exe", store, "x --type=renderer --force-renderer-accessibility"},
        {8, "codex.exe", store_codex, ""},
        {9, "ChatGPT.exe", k_plain_image, "x"}},
       "closed",
       {6, 8}},
  };
  for (const auto& c : cases) {
    const auto plan = codex_reopen_plan(c.processes);
    EXPECT_EQ(plan.outcome, c.outcome) << c.what;
    EXPECT_EQ(plan.stop, c.stop) << c.what;
  }
}

TEST(GptStart, StartsTheStoreAppWithTheSwitchAndWaitsForItsWindow) {
  {
    ScopedDesktop d(gpt_desktop_scene());
    EXPECT_EQ(start_codex_app(), false);
    EXPECT_EQ(d->now(), 0);
    EXPECT_FALSE(logged(d, "start store app"));
  }
  {
    ScopedDesktop d(gpt_desktop_scene({.running = false, .store_package = false}));
    EXPECT_EQ(start_codex_app(), std::unexpected(std::string(k_codex_not_installed)));
    EXPECT_EQ(d->now(), 0);
  }
  {
    ScopedDesktop d(gpt_desktop_scene({.running = false, .opens_after_ms = 2'200}));
    EXPECT_EQ(start_codex_app(), true);
    EXPECT_TRUE(logged(d, "start store app OpenAI.Codex_2p2nqsd0c76g0!App --force-renderer-accessibility"));
    EXPECT_EQ(d->now(), 2'500 + 4'000);  // the fifth look sees it, then it settles
    EXPECT_TRUE(gpt_screen().has_value());
  }
  {
    ScopedDesktop d(gpt_desktop_scene({.running = false, .opens_after_ms = std::nullopt}));
    EXPECT_EQ(start_codex_app(), std::unexpected(std::string(k_codex_did_not_open)));
    EXPECT_EQ(d->now(), 30'000);
  }
}

TEST(GptStart, ACallerArrivingDuringAStartTakesItsOutcome) {
  ScopedDesktop d(gpt_desktop_scene({.running = false}));
  // The Store start takes a moment of real time: the second caller comes meanwhile.
  d->fail({.call = "start_store_app", .times = 1, .error = std::nullopt, .stall_ms = 300});
  std::expected<bool, std::string> first, second;
  std::thread a([&] { first = start_codex_app(); });
  std::thread b([&] { second = start_codex_app(); });
  a.join();
  b.join();
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  const auto lines = d->input_lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("start store app"); }), 1);
}

TEST(GptReopen, RestartsOnlyAnAppWithoutTheSwitch) {
  {
    ScopedDesktop d(gpt_desktop_scene({.running = false}));
    EXPECT_EQ(reopen_codex_accessible(), false);
    EXPECT_FALSE(logged(d, "start store app"));
  }
  {
    ScopedDesktop d(gpt_desktop_scene());
    EXPECT_EQ(reopen_codex_accessible(), false);
    EXPECT_FALSE(logged(d, "stop process"));
  }
  ScopedDesktop d(gpt_desktop_scene({.with_switch = false}));
  EXPECT_EQ(gpt_screen(), std::unexpected(std::string(k_no_controls)));
  EXPECT_EQ(reopen_codex_accessible(), true);
  EXPECT_TRUE(logged(d, "stop process 5150"));
  EXPECT_FALSE(logged(d, "stop process 5151"));  // the helper goes with its app, not by us
  EXPECT_TRUE(logged(d, "start store app OpenAI.Codex_2p2nqsd0c76g0!App --force-renderer-accessibility"));
  auto screen = gpt_screen();
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_EQ((*screen)["window"], "300");
}

TEST(GptModeSwitch, PressesOnlyANewCodexEntry) {
  {
    ScopedDesktop d(gpt_desktop_scene({.mode = "Codex  "}));
    EXPECT_EQ(switch_to_codex_mode(), false);
    EXPECT_FALSE(logged(d, "invoke switch"));
  }
  {
    ScopedDesktop d(gpt_desktop_scene({.mode = ""}));
    EXPECT_EQ(switch_to_codex_mode(), false);
  }
  auto scene = gpt_desktop_scene({.mode = "Chat"});
  scene.add(300, SceneElement::button("Codex tasks").id("old-entry").rect(10, 600, 200, 630));
  // The menu draws its entries a while after the switch was pressed: the third list sees them.
  scene.react("invoke", "switch",
              json::array({{{"add", SceneElement::menu_item("Codex").id("too-short-is-fine").rect(10, 640, 200, 670).json()},
                            {"window", 300}},
                           {{"add", SceneElement::menu_item("Codex agent").id("new-entry").rect(10, 680, 200, 710).json()},
                            {"window", 300}}}),
              600);
  scene.react("invoke", "new-entry", json::array({{{"set_name", "switch"}, {"to", "Switch mode, current mode: Codex"}}}));
  ScopedDesktop d(scene);
  EXPECT_EQ(switch_to_codex_mode(), true);
  EXPECT_TRUE(logged(d, "invoke switch"));
  EXPECT_TRUE(logged(d, "invoke too-short-is-fine"));  // "Codex" itself is 5 bytes: the first new one
  EXPECT_FALSE(logged(d, "invoke old-entry"));
  EXPECT_EQ(d->now(), 750 + 1'200);
  // Still "Chat" (the entry pressed renames nothing here), but every entry the
  // switch shows was there before this press: none is pressed.
  EXPECT_EQ(switch_to_codex_mode(), false);

  // No new entry in ten lists: nothing more is pressed.
  ScopedDesktop quiet(gpt_desktop_scene({.mode = "Chat"}));
  EXPECT_EQ(switch_to_codex_mode(), false);
  EXPECT_EQ(quiet->now(), 2'500);
}

TEST(GptViewer, ClosesOnlyTheFirstViewerThroughInvoke) {
  {
    ScopedDesktop d(gpt_desktop_scene({.viewer = true}));
    EXPECT_EQ(close_gpt_viewer(), true);
    EXPECT_TRUE(logged(d, "invoke viewer"));
    EXPECT_EQ(d->now(), 800);
  }
  {
    ScopedDesktop d(gpt_desktop_scene());
    EXPECT_EQ(close_gpt_viewer(), false);
  }
  auto scene = gpt_desktop_scene();
  scene.add(300, SceneElement(platform::k_type_button, "Close viewer", "button").id("no-invoke").patterns({"toggle"}));
  scene.add(300, SceneElement::button("Close viewer").id("second"));
  ScopedDesktop d(scene);
  EXPECT_EQ(close_gpt_viewer(), false);
  EXPECT_FALSE(logged(d, "invoke second"));
  EXPECT_FALSE(logged(d, "toggle no-invoke"));
}

TEST(GptWindowLock, AHeldLockMakesJobsBusyAndAThrowingJobReleasesIt) {
  ScopedDesktop d(gpt_desktop_scene());
  ScopedTimings timings({{"gpt_lock_wait", 30}});
  {
    auto hold = take_gpt_remote_lock();
    ASSERT_TRUE(hold);
    std::expected<json, std::string> busy;
    std::thread other([&] { busy = gpt_screen(); });
    other.join();
    EXPECT_EQ(busy, std::unexpected(std::string(k_gpt_busy)));
  }
  EXPECT_THROW(
      {
        auto hold = take_gpt_remote_lock();
        throw std::runtime_error("a job that ends abnormally");
      },
      std::runtime_error);
  EXPECT_TRUE(gpt_screen().has_value());
}

}  // namespace
}  // namespace tovan::test
