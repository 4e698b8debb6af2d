/*
 * Checks how chats are read from, and found in, the sidebar of a simulated Claude window.
 * parse_sidebar_sessions turns a flat list of button names into titles with statuses;
 * find_sidebar_chat looks for one title and, if need be, scrolls, wheels and presses "Show
 * sidebar" or "Back" to bring it in. The jobs above them add a second look when the list is empty,
 * and share one running read between callers. A found row is identified by pressing it and reading
 * the id from the input log. Durations come from the desktop's own clock, so expected waits are
 * exact.
 */
#include "bridges/claude/claude_sidebar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/desktop_scene.h"
#include "support/wait.h"

namespace tovan {
namespace {

using platform::FailRule;
using test::claude_desktop_scene;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr platform::WindowId k_sidebar_window = 100;

// Button i gets the id "b" and its index, and a strip 200 wide and 30 high at i * 30. So b1 spans
// 30 to 60, which gives the centre 100,45 expected further down.
DesktopScene buttons_scene(const std::vector<std::string>& names) {
  std::vector<SceneElement> elements;
  for (size_t i = 0; i < names.size(); ++i)
    elements.push_back(SceneElement::button(names[i]).id("b" + std::to_string(i)).rect(0, int32_t(i) * 30, 200,
                                                                                       int32_t(i) * 30 + 30));
  DesktopScene scene;
  scene.window({.id = k_sidebar_window, .title = "Claude", .rect = {0, 0, 1000, 800}, .pid = 42}, std::move(elements));
  scene.process(42, R"(C:\Claude\claude.exe)");
  return scene;
}

// Which scene element a found row is: the id its press names in the input log.
std::string pressed_id(platform::SimulatedDesktop& desktop, const platform::ElementRef& element) {
  if (!invoke_element(element)) return "<not pressed>";
  auto lines = desktop.input_lines();
  // The press just made is the last line of the log. "invoke " has seven characters, so "invoke
  // b1" gives "b1"; a last line of another kind counts as no press.
  return lines.empty() || !lines.back().starts_with("invoke ") ? "<not pressed>" : lines.back().substr(7);
}

Pairs parsed(platform::WindowId window) {
  auto sessions = parse_sidebar_sessions(window);
  EXPECT_TRUE(sessions) << sessions.error();
  Pairs out;
  if (sessions)
    for (const auto& s : *sessions) out.emplace_back(s.title, s.status);
  return out;
}

TEST(SidebarSessions, RowsAreMatchedByTheFourRulesInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    Pairs sessions;
    std::string row_id;  // the row button the first session holds
  };
  // Each title comes from a "More options for" button, and the row that belongs to it is then
  // sought by the rules in order. With "T Idle" before "T", rule 1 still picks "T", so b1. The
  // result follows the order of the "More options" buttons: in the last case A comes first
  // although B's row stands above it.
  const Case cases[] = {
      {"rule 1: the title alone", {"T", "More options for T"}, {{"T", ""}}, "b0"},
      {"rule 2: the title and a status word", {"T Unread response", "More options for T"}, {{"T", "Unread response"}}, "b0"},
      {"rule 2 wants a status word", {"T Whatever", "More options for T"}, {}, ""},
      {"rule 1 before rule 2 whatever the order", {"T Idle", "T", "More options for T"}, {{"T", ""}}, "b1"},
      {"rule 3: words before the title", {"Awaiting input T", "More options for T"}, {{"T", "Awaiting input"}}, "b0"},
      {"rule 3 refuses a comma", {"Now, T", "More options for T"}, {}, ""},
      {"rule 3 refuses four words", {"one two three four T", "More options for T"}, {}, ""},
      {"rule 3 takes three words", {"one two three T", "More options for T"}, {{"T", "one two three"}}, "b0"},
      {"rule 3 decoys",
       {"More options T", "3 nested sessions T", "Received message from T", "Sent message to T", "More options for T"},
       {},
       ""},
      {"rule 4: Started by", {"Idle T Started by you at noon", "More options for T"}, {{"T", "Idle"}}, "b0"},
      {"rule 4: the title then Started by", {"T Started by you", "More options for T"}, {{"T", ""}}, "b0"},
      {"two More options buttons of one title give one session",
       {"T", "More options for T", "More options for T"},
       {{"T", ""}},
       "b0"},
      {"an empty title", {"More options for ", ""}, {{"", ""}}, "b1"},
      {"sidebar order", {"B", "A Running", "More options for A", "More options for B"}, {{"A", "Running"}, {"B", ""}}, "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDesktop desktop(buttons_scene(c.names));
    EXPECT_EQ(parsed(k_sidebar_window), c.sessions);
    if (c.row_id.empty()) continue;
    // parsed() keeps titles and statuses alone, so the sidebar is read again to get at the element
    // and learn which button it stands for.
    auto sessions = parse_sidebar_sessions(k_sidebar_window);
    ASSERT_TRUE(sessions && !sessions->empty());
    EXPECT_EQ(pressed_id(*desktop, sessions->front().element), c.row_id);
  }
}

TEST(SidebarSessions, AFailedListingIsItsError) {
  ScopedDesktop desktop(buttons_scene({"T", "More options for T"}));
  desktop->fail({.call = "window_elements"});
  // The rule sets no error of its own, so this is the simulated desktop's default failure, passed
  // on as text. The waiting form has no room for an error and gives an empty optional.
  EXPECT_EQ(parse_sidebar_sessions(k_sidebar_window).error(), "Unspecified error (0x80004005)");
  EXPECT_EQ(wait_for_sidebar_session(k_sidebar_window, "T", 0), std::nullopt);
}

std::vector<test::SidebarRowInScene> rows(int n) {
  std::vector<test::SidebarRowInScene> out;
  for (int i = 0; i < n; ++i) out.push_back({"Chat " + std::to_string(i), ""});
  return out;
}

int count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(FindSidebarChat, FoundAtOnceWithoutScrolling) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = rows(3)}));
  const int64_t start = desktop->now();
  auto chat = find_sidebar_chat(k_sidebar_window, "Chat 2");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(pressed_id(*desktop, chat->element), "open-2");
  // The clock hasn't moved: a chat in view is returned from the first look with no pause.
  EXPECT_EQ(desktop->now(), start);
}

TEST(FindSidebarChat, ScrollsUntilAVirtualisedRowComesIn) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = rows(30), .rows_in_view = 5}));
  const int64_t start = desktop->now();
  auto chat = find_sidebar_chat(k_sidebar_window, "Chat 17");
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(pressed_id(*desktop, chat->element), "open-17");
  // Offsets 0, 1, 3, 4, 5, 6, 8, 9, 10, 11, 13 of 25: the eleventh step (rows 13 to 17) shows it.
  EXPECT_EQ(desktop->now() - start, 1'200 + 11 * 150);
  EXPECT_EQ(count_lines(desktop->input_lines(), "wheel"), 0);
}

TEST(FindSidebarChat, WheelsWhenNothingScrollsByUiAutomation) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = rows(30), .rows_in_view = 10}));
  desktop->fail({.call = "set_scroll_percent"});
  auto chat = find_sidebar_chat(k_sidebar_window, "Chat 15");
  ASSERT_TRUE(chat) << chat.error();
  const auto lines = desktop->input_lines();
  // One big turn upwards brings the list to its top, so the steps of three rows downwards start
  // from row 0. Chat 15 is the last row of the third view, hence two steps.
  EXPECT_EQ(count_lines(lines, "wheel 40"), 1);
  EXPECT_EQ(count_lines(lines, "wheel -3"), 2);  // 0..9, 3..12, 6..15
  EXPECT_THAT(lines, testing::Contains("move 120,450"));
}

TEST(FindSidebarChat, AnUnreadableWindowRectangleEndsTheWheelPhase) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = rows(2)}));
  desktop->fail({.call = "set_scroll_percent"});
  // With no rectangle there is no point to aim the wheel at, so the search stops with this error
  // and not with the one for a missing chat.
  desktop->fail({.call = "window_rect", .target = "100"});
  EXPECT_EQ(find_sidebar_chat(k_sidebar_window, "Elsewhere").error(), "couldn't find where Claude's window is");
}

TEST(FindSidebarChat, OpensTheSidebarThenGivesUpWithTheRightWords) {
  {
    // Show sidebar brings the chat in.
    auto scene = claude_desktop_scene({.rows = rows(1)});
    scene.add(k_sidebar_window, SceneElement::button("Show sidebar").id("show"));
    // A row needs its "More options" button as well, so the press adds both; the name button alone
    // wouldn't be read as a chat.
    scene.react("invoke", "show",
                nlohmann::json::array({{{"add", SceneElement::button("Hidden").id("hidden").json()}, {"window", k_sidebar_window}},
                                       {{"add", SceneElement::button("More options for Hidden").json()},
                                        {"window", k_sidebar_window}}}));
    ScopedDesktop desktop(scene);
    auto chat = find_sidebar_chat(k_sidebar_window, "Hidden");
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(pressed_id(*desktop, chat->element), "hidden");
  }
  {
    // Back brings it in.
    auto scene = claude_desktop_scene({.rows = rows(1)});
    scene.add(k_sidebar_window, SceneElement::button("Back").id("back"));
    scene.react("invoke", "back",
                nlohmann::json::array({{{"add", SceneElement::button("Hidden").id("hidden").json()}, {"window", k_sidebar_window}},
                                       {{"add", SceneElement::button("More options for Hidden").json()},
                                        {"window", k_sidebar_window}}}));
    ScopedDesktop desktop(scene);
    ASSERT_TRUE(find_sidebar_chat(k_sidebar_window, "Hidden"));
  }
  {
    ScopedDesktop desktop(claude_desktop_scene({.rows = rows(2)}));
    // The two endings differ by what was seen: with other chats listed the advice is to try again,
    // with an empty list, as in the next block, it is to restart.
    EXPECT_EQ(find_sidebar_chat(k_sidebar_window, "Gone").error(), "Bad connection — couldn't reach “Gone” just now. Try again.");
  }
  {
    ScopedDesktop desktop(claude_desktop_scene({}));
    EXPECT_EQ(find_sidebar_chat(k_sidebar_window, "Gone").error(),
              "Claude Desktop's chat list can't be read just now. Restarting Claude Desktop fixes it.");
  }
}

TEST(SidebarButtons, ElementCenterAndPresses) {
  auto scene = buttons_scene({"Allow", "Stop ⎋", "Allow", "Allow once  Enter"});
  scene.add(k_sidebar_window, SceneElement::menu_item("rename").id("menu-rename"));
  scene.add(k_sidebar_window, SceneElement::list_item("Gone row").id("empty").rect(0, 0, 0, 0));
  ScopedDesktop desktop(scene);

  // The key drops case, outer spaces and a shortcut at the end of the label, so an offered name
  // matches a button that shows "Enter" or "⎋" after its text.
  EXPECT_EQ(button_label_key("Allow once  Enter"), "allow once");
  EXPECT_EQ(button_label_key("  Stop ⎋ "), "stop");
  EXPECT_EQ(button_label_key("Send Ctrl+Enter"), "send");

  ASSERT_TRUE(press_offered_button(k_sidebar_window, "stop"));
  // Two buttons read "Allow", b0 and b2. The later one is pressed, which the checks on the log
  // below confirm from both sides.
  ASSERT_TRUE(press_offered_button(k_sidebar_window, "Allow"));
  ASSERT_TRUE(press_offered_button(k_sidebar_window, "allow once"));
  EXPECT_EQ(press_offered_button(k_sidebar_window, "Deny").error(), "Claude isn't offering “Deny” right now");
  ASSERT_TRUE(press_menu_entry(k_sidebar_window, "Rename"));
  EXPECT_EQ(press_menu_entry(k_sidebar_window, "Archive").error(), "couldn't find “Archive” in Claude Desktop");
  EXPECT_THAT(desktop->input_lines(), testing::IsSupersetOf({"invoke b1", "invoke b2", "invoke b3", "invoke menu-rename"}));
  EXPECT_THAT(desktop->input_lines(), testing::Not(testing::Contains("invoke b0")));

  EXPECT_EQ(element_center(desktop->element("empty")).error(), "that chat isn't visible in Claude's sidebar");
  EXPECT_EQ(element_center(desktop->element("b1")), (ScreenPoint{100, 45}));
}

TEST(SidebarChatsJob, LooksTwiceThenSaysTheSidebarIsHidden) {
  {
    ScopedDesktop desktop(claude_desktop_scene({.rows = {{"A", ""}, {"B", ""}}}));
    EXPECT_EQ(sidebar_chats_job(), (Pairs{{"A", ""}, {"B", ""}}));
  }
  {
    auto scene = claude_desktop_scene({});
    ScopedDesktop desktop(scene);
    const int64_t start = desktop->now();
    EXPECT_EQ(sidebar_chats_job().error(), "Couldn't see Claude's chat list. Is the sidebar showing?");
    // 1'500 ms is the pause between the two looks. A missing window, in the next block, is told
    // apart by its own error.
    EXPECT_EQ(desktop->now() - start, 1'500);
  }
  {
    ScopedDesktop desktop(DesktopScene{});
    EXPECT_EQ(sidebar_chats_job().error(), "Claude Desktop isn't open");
  }
}

TEST(SidebarStatuses, CallersDuringARunningReadShareIt) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = {{"A", ""}, {"B", ""}}}));
  // The first read is held inside its element listing until the others have come.
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  int listings = 0;
  // Wraps the scene's desktop and calls the lambda with the name of each call. The lambda blocks
  // the listing itself, so the first read is still unfinished while the others arrive.
  platform::set_desktop_for_tests(std::make_shared<test::WatchedDesktop>(desktop.get(), [&](std::string_view call) {
    if (call != "window_elements") return;
    std::unique_lock lock(mutex);
    ++listings;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
  }));
  const Pairs rows = {{"A", ""}, {"B", ""}};
  auto first = std::async(std::launch::async, [] { return read_sidebar_statuses(); });
  {
    std::unique_lock lock(mutex);
    // Waits until the first read is inside its listing; callers started earlier might become the
    // first reader themselves.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return listings == 1; }));
  }
  std::atomic<int> entered = 0;
  std::vector<std::future<std::expected<Pairs, std::string>>> others;
  for (int i = 0; i < 5; ++i)
    others.push_back(std::async(std::launch::async, [&] {
      ++entered;
      return read_sidebar_statuses();
    }));
  EXPECT_TRUE(test::wait_until([&] { return entered == 5; }, std::chrono::seconds(30)));
  // Callers that started reads of their own would be listing by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    // Still one listing with six callers under way: the five joined the first read. Clearing hold
    // under the same mutex keeps the waiting reader from missing the change.
    EXPECT_EQ(listings, 1);
    hold = false;
  }
  changed.notify_all();
  const auto read = first.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, rows);
  for (auto& other : others) {
    const auto shared = other.get();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(*shared, rows);
  }

  // Once it is done, the next caller reads afresh.
  ScopedDesktop later(claude_desktop_scene({.rows = {{"C", ""}}}));
  EXPECT_EQ(read_sidebar_statuses(), (Pairs{{"C", ""}}));
}

}  // namespace
}  // namespace tovan

#include "bridges/claude/claude_send.h"
#include "models/model_sources.h"

namespace tovan {
namespace {

// Registering hands model_sources() the sidebar reader. It reads at the time of the call, not at
// registration: the scene is put up afterwards, and once it is gone the same function reports the
// missing window.
TEST(ClaudeDesktopRegistration, TheModelRefreshCountsTheSidebarsChats) {
  register_claude_desktop_backend();
  {
    ScopedDesktop desktop(test::claude_desktop_scene({.rows = {{"A", ""}, {"B", "Running"}}}));
    auto rows = model_sources().read_sidebar_statuses();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 2u);
  }
  EXPECT_EQ(model_sources().read_sidebar_statuses().error(), "Claude Desktop isn't open");
}

}  // namespace
}  // namespace tovan
