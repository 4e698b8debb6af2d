/*
 * Checks how Claude Desktop's window is found and how the program is started when there is none.
 * find_claude_window picks among the open windows; ensure_claude_desktop returns that window or,
 * when allowed to start the program, tries the Store app first and then the program folders,
 * waiting for a window to show. start_claude_for_chats wraps this for the phone, adding log lines
 * and clearing the claude_starting flag. Everything runs on simulated scenes, so waits are
 * measured on the simulated clock and launches are read back from the input log.
 */
#include "bridges/claude/claude_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/claude_env.h"
#include "support/desktop_scene.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

using platform::DesktopError;
using platform::Rect;
using platform::WindowId;
using test::DesktopScene;
using test::ScopedDesktop;
using test::ScopedEnv;
using testing::ElementsAre;
using testing::Not;
using testing::Contains;

constexpr const char* k_claude = R"(C:\Users\me\AppData\Local\AnthropicClaude\app-1.0\claude.exe)";

struct Win {
  WindowId id;
  const char* title;
  bool visible;
  Rect rect;
  const char* image;  // nullptr: a process that cannot be opened
};

struct FindCase {
  const char* what;
  std::vector<Win> windows;  // topmost first
  std::optional<WindowId> found;
};

// A window counts if it is visible, has a title and belongs to a process whose image file is
// claude.exe in any letter case. Among those the largest area wins: big is 1600 * 1000 =
// 1'600'000, small 400 * 300 = 120'000.
TEST(FindClaudeWindow, Cases) {
  const Rect small{0, 0, 400, 300}, big{0, 0, 1600, 1000};
  const FindCase cases[] = {
      {"no windows", {}, std::nullopt},
      {"one Claude window", {{1, "Claude", true, small, k_claude}}, 1},
      {"an invisible one is never chosen, however large",
       {{1, "Claude", false, big, k_claude}, {2, "Claude", true, small, k_claude}}, 2},
      {"nor an untitled one", {{1, "", true, big, k_claude}, {2, "Claude", true, small, k_claude}}, 2},
      {"only untitled and invisible ones", {{1, "", true, big, k_claude}, {2, "Claude", false, big, k_claude}},
       std::nullopt},
      {"letters of the image name in any case", {{1, "Claude", true, small, R"(C:\Apps\Claude.EXE)"}}, 1},
      {"other image names",
       {{1, "Claude", true, big, R"(C:\Apps\claude.exe.old)"}, {2, "Claude", true, big, R"(C:\Apps\claude-desktop.exe)"}},
       std::nullopt},
      {"a process that can't be opened", {{1, "Claude", true, big, nullptr}, {2, "Claude", true, small, k_claude}}, 2},
      {"the largest area", {{1, "Claude", true, small, k_claude}, {2, "Claude", true, big, k_claude}}, 2},
      {"a tie goes to the one further back",
       {{1, "Claude", true, small, k_claude}, {2, "Claude", true, small, k_claude}, {3, "Notes", true, big,
                                                                                       R"(C:\notes.exe)"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopScene scene;
    for (const auto& w : c.windows) {
      // Each window gets a process of its own, so one window's image can't affect another's:
      // window 2 belongs to process 102.
      const auto pid = static_cast<platform::ProcessId>(100 + w.id);
      scene.window({.id = w.id, .title = w.title, .rect = w.rect, .pid = pid, .visible = w.visible});
      if (w.image)
        scene.process(pid, w.image);
      else
        scene.closed_process(pid);
    }
    ScopedDesktop desktop(scene);
    EXPECT_EQ(find_claude_window(), c.found);
  }
}

TEST(FindClaudeWindow, PassesOverAWindowWhoseRectangleCannotBeRead) {
  auto scene = test::claude_desktop_scene({.window = 5});
  ScopedDesktop desktop(scene);
  // The rule's target is the window's id written as text. It fails one read, so the first search
  // finds nothing and the second, which reads the rectangle afresh, succeeds.
  desktop->fail({.call = "window_rect", .target = "5", .times = 1});
  EXPECT_EQ(find_claude_window(), std::nullopt);
  EXPECT_EQ(find_claude_window(), 5u);
}

// LOCALAPPDATA and ProgramFiles for the program-file installs.
class EnsureClaudeDesktop : public testing::Test {
 protected:
  ScopedEnv local_{"LOCALAPPDATA", "/L"};
  ScopedEnv program_files_{"ProgramFiles", "/P"};
  // These three are in the order the folders are tried; the tests below depend on it.
  static constexpr const char* first = "/L/AnthropicClaude/claude.exe";
  static constexpr const char* second = "/L/Programs/claude/claude.exe";
  static constexpr const char* third = "/P/Claude/claude.exe";

  // Claude Desktop installed but not running: its window shows when started.
  static DesktopScene closed_claude() { return test::claude_desktop_scene({.window = 9, .shown = false}); }

  // Keeps just the lookups and launches from the input log, in order, so a test can tell which
  // places were tried and where the search stopped.
  static std::vector<std::string> launcher_lines(platform::SimulatedDesktop& d) {
    std::vector<std::string> out;
    for (auto& line : d.input_lines())
      if (line.starts_with("look for") || line.starts_with("start")) out.push_back(line);
    return out;
  }
};

// The Store app is registered too, so an empty launcher log shows that the open window was enough,
// even with starting allowed.
TEST_F(EnsureClaudeDesktop, AnOpenWindowComesBackAtOnce) {
  auto scene = test::claude_desktop_scene({.window = 9});
  scene.store_app("Claude_x!Claude", 9);
  ScopedDesktop desktop(scene);
  EXPECT_EQ(ensure_claude_desktop(true), 9u);
  EXPECT_EQ(ensure_claude_desktop(false), 9u);
  EXPECT_EQ(desktop->now(), 0);  // no settling wait
  EXPECT_TRUE(launcher_lines(*desktop).empty());
}

// The Store app could be started here, but passing false must rule out any launch.
TEST_F(EnsureClaudeDesktop, WithoutStartNoWindowIsAnError) {
  auto scene = closed_claude();
  scene.store_app("Claude_x!Claude", 9);
  ScopedDesktop desktop(scene);
  EXPECT_EQ(ensure_claude_desktop(false).error(), "Claude Desktop isn't open");
  EXPECT_TRUE(launcher_lines(*desktop).empty());
}

TEST_F(EnsureClaudeDesktop, AWindowThatShowsLaterIsUsedFiveSecondsAfterItIsSeen) {
  auto scene = closed_claude();
  scene.store_app("Claude_x!Claude", 9, 3'000);
  ScopedDesktop desktop(scene);
  EXPECT_EQ(ensure_claude_desktop(true), 9u);
  // 3'000 ms until the window shows plus 5'000 ms of settling. A window that was already open
  // skips the settling.
  EXPECT_EQ(desktop->now(), 8'000);
  EXPECT_THAT(launcher_lines(*desktop), ElementsAre("start store app Claude_x!Claude"));
}

TEST_F(EnsureClaudeDesktop, AStoreAppWithoutWindowGivesUpAfterFortyFiveSeconds) {
  auto scene = closed_claude();
  scene.store_app("Claude_x!Claude", std::nullopt);
  // An installed program file that would work, there to show that a Store app which started but
  // showed no window doesn't lead on to the folders.
  scene.program_file(first, 9);
  ScopedDesktop desktop(scene);
  EXPECT_EQ(ensure_claude_desktop(true).error(), "Claude Desktop didn't open");
  EXPECT_GE(desktop->now(), 45'000);
  // Leaves 500 ms beyond the limit for the last wait between two looks.
  EXPECT_LE(desktop->now(), 45'500);
  // The program folders are not tried.
  EXPECT_THAT(launcher_lines(*desktop), ElementsAre("start store app Claude_x!Claude"));
}

// The result is an expected value, so window ids and error texts go through the same comparison.
struct FolderCase {
  const char* what;
  std::vector<const char*> installed;
  std::vector<std::string> lines;
  std::expected<WindowId, std::string> result;
};

// The search stops at the first file found. In the second case the third folder is registered
// first, yet the second one is started and the third never looked for: the search order decides,
// not the order of installing.
TEST_F(EnsureClaudeDesktop, WithoutAStoreAppTheProgramFoldersAreTriedInOrder) {
  const FolderCase cases[] = {
      {"only the third", {third}, {"look for /L/AnthropicClaude/claude.exe", "look for /L/Programs/claude/claude.exe",
                                   "look for /P/Claude/claude.exe", "start program /P/Claude/claude.exe"}, 9},
      {"the second before the third", {third, second},
       {"look for /L/AnthropicClaude/claude.exe", "look for /L/Programs/claude/claude.exe",
        "start program /L/Programs/claude/claude.exe"}, 9},
      {"none", {}, {"look for /L/AnthropicClaude/claude.exe", "look for /L/Programs/claude/claude.exe",
                    "look for /P/Claude/claude.exe"}, std::unexpected("Claude Desktop isn't installed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto scene = closed_claude();
    for (const char* path : c.installed) scene.program_file(path, 9, 1'000);
    ScopedDesktop desktop(scene);
    EXPECT_EQ(ensure_claude_desktop(true), c.result);
    EXPECT_EQ(launcher_lines(*desktop), c.lines);
  }
}

TEST_F(EnsureClaudeDesktop, AProgramFileThatWontStart) {
  auto scene = closed_claude();
  // The system's message is passed on with its code added in hexadecimal.
  scene.program_file(first, 9, 0, "Access is denied.");
  ScopedDesktop desktop(scene);
  EXPECT_EQ(ensure_claude_desktop(true).error(), "couldn't start Claude Desktop: Access is denied. (0x80070005)");
}

TEST_F(EnsureClaudeDesktop, AStoreAppThatWontStartFallsBackToTheProgramFiles) {
  auto scene = closed_claude();
  scene.store_app("Claude_x!Claude", 9);
  scene.program_file(second, 9, 500);
  ScopedDesktop desktop(scene);
  // The start itself fails here, and that does lead on to the program folders, unlike a Store app
  // that starts without showing a window.
  desktop->fail({.call = "start_store_app"});
  EXPECT_EQ(ensure_claude_desktop(true), 9u);
  EXPECT_THAT(launcher_lines(*desktop), Contains("start program /L/Programs/claude/claude.exe"));
}

TEST_F(EnsureClaudeDesktop, TheStoreQuery) {
  {
    SCOPED_TRACE("a stalled query counts as no Store app");
    // Shortens the limit on the query so that the 10'000 ms stall below far exceeds it.
    test::ScopedTimings timings{{"claude_store_query_limit", 20}};
    auto scene = closed_claude();
    scene.store_app("Claude_x!Claude", 9);
    scene.program_file(third, 9);
    ScopedDesktop desktop(scene);
    // No error is set, so the rule only delays the answer. The late answer must not be used: the
    // program file is started, not the Store app.
    desktop->fail({.call = "store_app_id", .error = std::nullopt, .stall_ms = 10'000});
    EXPECT_EQ(ensure_claude_desktop(true), 9u);
    EXPECT_THAT(launcher_lines(*desktop), Not(Contains("start store app Claude_x!Claude")));
    EXPECT_THAT(launcher_lines(*desktop), Contains("start program /P/Claude/claude.exe"));
  }
  {
    SCOPED_TRACE("a query that can't run is the error");
    auto scene = closed_claude();
    scene.program_file(third, 9);
    ScopedDesktop desktop(scene);
    // A query that fails outright ends the attempt, while one that stalls is passed over. The
    // installed program file is not even looked for.
    desktop->fail({.call = "store_app_id", .error = DesktopError{0x80070002, "The system cannot find the file specified."}});
    EXPECT_EQ(ensure_claude_desktop(true).error(), "The system cannot find the file specified. (0x80070002)");
    EXPECT_TRUE(launcher_lines(*desktop).empty());
  }
}

TEST(StartClaudeForChats, LogsAndClearsTheFlagAfterAnError) {
  test::ClaudeEnv env;
  ScopedEnv local("LOCALAPPDATA", "/L");
  ScopedEnv no_program_files("ProgramFiles", nullptr);
  {
    ScopedDesktop desktop(test::claude_desktop_scene({.window = 9, .shown = false}));
    // The flag is raised here on the caller's behalf, since start_claude_for_chats is expected to
    // lower it, after a failure as well as a success. The assertion also makes sure no earlier
    // test left it up.
    ASSERT_FALSE(claude_starting().exchange(true));
    start_claude_for_chats(env.state());
    EXPECT_FALSE(claude_starting().load());
    auto log = log_ring_copy(env.state());
    ASSERT_GE(log.size(), 2u);
    // The last two entries are the start notice and then the failure; counting from the end leaves
    // room for earlier lines.
    EXPECT_EQ(log[log.size() - 2].kind, "info");
    EXPECT_EQ(log[log.size() - 2].text, "Starting Claude Desktop for the phone");
    EXPECT_EQ(log.back().kind, "err");
    EXPECT_EQ(log.back().text, "Couldn't start Claude Desktop: Claude Desktop isn't installed");
  }
  {
    auto scene = test::claude_desktop_scene({.window = 9, .shown = false});
    scene.program_file("/L/AnthropicClaude/claude.exe", 9, 2'000);
    ScopedDesktop desktop(scene);
    // The log already holds the first block's lines, so the check is on growth: one start notice
    // and nothing more.
    const auto before = log_ring_copy(env.state()).size();
    claude_starting().exchange(true);
    start_claude_for_chats(env.state());
    EXPECT_FALSE(claude_starting().load());
    EXPECT_EQ(log_ring_copy(env.state()).size(), before + 1);  // no failure line
    // The window is open by now, so the job returns it.
    EXPECT_EQ(start_claude_desktop_job(), 9u);
  }
}

TEST(ReleaseBuildDesktop, ClaudeDesktopIsNeitherOpenNorInstalled) {
  // With no simulated desktop set, the calls must still give ordinary answers: no window, no Store
  // app and no program file, ending in the same error texts as above.
  platform::set_desktop_for_tests(nullptr);
  ScopedEnv local("LOCALAPPDATA", "/L");
  EXPECT_EQ(find_claude_window(), std::nullopt);
  EXPECT_EQ(ensure_claude_desktop(false).error(), "Claude Desktop isn't open");
  EXPECT_EQ(ensure_claude_desktop(true).error(), "Claude Desktop isn't installed");
}

}  // namespace
}  // namespace tovan
