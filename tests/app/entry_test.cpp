/*
 * Checks how the desktop program starts, shows itself and stops, at two levels. Some tests run the
 * real program as a child process in a sandbox folder and judge it by its exit code, output, log
 * and files; those that keep it running write settings with a free port, wait for a sign of life,
 * then end it and check the code. The TrayAndWindow tests drive an App inside the test process,
 * giving it user actions first and then calling run(). The others check plain functions and the
 * data built into the program.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/page_files.h"
#include "app/startup.h"
#include "platform/network.h"
#include "platform/web_shell.h"
#include "support/tray_watcher.h"
#include "support/wait.h"
#include "core/log.h"
#include "support/program.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::ProgramSandbox;
using test::read_file;

TEST(StartLine, ListsTheArgumentsWhenThereAreAny) {
  EXPECT_EQ(start_line({}), "Started Tovan Desktop 0.8.27");
  // Arguments are joined with single spaces and not quoted, so "x y" reads the same as two
  // arguments.
  EXPECT_EQ(start_line({"--minimized", "x y"}), "Started Tovan Desktop 0.8.27 (--minimized x y)");
}

TEST(Switches, MatchWholeArgumentsOnly) {
  EXPECT_TRUE(started_minimized({"/bin/tovan-desktop", "--minimized"}));
  for (const char* near : {"--Minimized", "-minimized", "--minimized=1", "--minimizedx", "minimized"})
    EXPECT_FALSE(started_minimized({"/bin/tovan-desktop", near})) << near;
}

TEST(Program, StartsOnceLogsAndStopsOnSigterm) {
  ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  const pid_t first = box.start({"--minimized"}, "first");
  // The first process must be fully up before the next ones start, or they would race it for the
  // right to run.
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop 0.8.27 (--minimized)\n"));

  // Second starts end at once with 0 and write nothing.
  EXPECT_EQ(box.run({"--minimized"}, std::chrono::seconds(20), "second"), 0);
  EXPECT_EQ(box.run({"--minimized", "--keep-running"}, std::chrono::seconds(20), "third"), 0);
  const auto log = read_file(box.log_file());
  // The second search begins one past the first hit, so finding nothing means the line was logged
  // exactly once.
  EXPECT_EQ(log.find("Started", log.find("Started") + 1), std::string::npos) << log;

  ::kill(first, SIGTERM);
  EXPECT_EQ(box.wait(first), 0);
  const auto end = read_file(box.log_file());
  const auto asked = end.find(" info  Asked to stop\n");
  ASSERT_NE(asked, std::string::npos) << end;
  // Searching from the position of "Asked to stop" also proves the order of the two lines.
  EXPECT_NE(end.find(" info  Stopped\n", asked), std::string::npos) << end;
}

// What a new user reads in the terminal, and what ps, top and pgrep show.
TEST(Program, PrintsTheBannerWithoutTheCodeAndKeepsItsNameForTheSystem) {
  ProgramSandbox box;
  const int port = test::free_tcp_port();
  box.write_default_settings(port);
  const pid_t pid = box.start({"--minimized"}, "banner");
  // This is the end of the expected output, so once it appears the whole banner is there and can
  // be compared exactly.
  const std::string how = "Start it again (without --minimized) to get the window's address.\n";
  ASSERT_TRUE(test::wait_until([&] { return box.output("banner").find(how) != std::string::npos; }))
      << box.output("banner");
  const auto out = box.output("banner");
  // The addresses differ from machine to machine, so the expected banner is built from what this
  // one has.
  const auto lan = platform::lan_addresses(platform::ipv4_addresses(), static_cast<uint16_t>(port));
  EXPECT_EQ(out, start_banner(static_cast<uint16_t>(port), lan, box.data_dir()) +
                     "Tovan Desktop runs without its window. " + how);
  EXPECT_NE(out.find(fmt::format("  http://127.0.0.1:{}/v1  this PC only\n", port)), std::string::npos);
  const auto settings = nlohmann::json::parse(read_file(box.data_dir() / "settings.json"));
  const auto code = settings["access_code"].get<std::string>();
  // An empty code would be found at position 0 of any text, so it is ruled out before the search.
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(out.find(code), std::string::npos) << "the access code itself is never printed";

  // The first thread keeps the program's name; no thread is called "main".
  const auto name = fs::path(test::program_path()).filename().string().substr(0, 15);
  EXPECT_EQ(read_file(fmt::format("/proc/{}/comm", pid)), name + "\n");
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid)))
    EXPECT_NE(read_file(task.path() / "comm"), "main\n") << task.path();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

// The tray icon on a session bus of the test's own, clicked the way a
// desktop's tray does.
TEST(Program, TheTrayIconOpensTheWindowAndQuits) {
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // The watcher must be on the bus before the program starts, so that the icon finds it there. The
  // bus address likewise goes into the sandbox's environment before the start.
  test::TrayWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  box.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const pid_t pid = box.start({"--minimized"}, "tray");
  const auto item = watcher.wait_for_item();
  ASSERT_FALSE(item.empty()) << read_file(box.log_file());
  EXPECT_EQ(watcher.tooltip_title(item), "Tovan Desktop");
  // One picture of 32 by 32 pixels at 4 bytes each: 32 * 32 * 4 = 4096.
  EXPECT_EQ(watcher.icon_pixmaps(item), (std::vector<std::tuple<int32_t, int32_t, size_t>>{{32, 32, 4096}}));
  const auto menu_path = watcher.object_property(item, "Menu");
  const auto entries = watcher.menu(item, menu_path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Tovan Desktop");
  EXPECT_EQ(entries[1].label, "Quit (stops answering the phone)");

  // "Open" and a left click each print a fresh one-time address.
  const std::string prefix(platform::k_window_address_prefix);
  // Reads the output afresh on each call, so it can be polled. Waiting for exactly 1 before the
  // next click keeps the two addresses apart.
  auto addresses = [&] {
    const auto out = box.output("tray");
    size_t n = 0;
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(addresses(), 0u);
  EXPECT_EQ(watcher.click_menu(item, menu_path, entries[0].id), "");
  EXPECT_TRUE(test::wait_until([&] { return addresses() == 1; })) << box.output("tray");
  EXPECT_TRUE(watcher.call_item(item, "Activate"));
  EXPECT_TRUE(test::wait_until([&] { return addresses() == 2; })) << box.output("tray");

  // No signal is sent here: the program has to end by itself, with 0, and leave the marker behind.
  EXPECT_EQ(watcher.click_menu(item, menu_path, entries[1].id), "");
  EXPECT_EQ(box.wait(pid), 0);
  EXPECT_TRUE(fs::exists(box.data_dir() / "quit-on-purpose"));
  const auto log = read_file(box.log_file());
  const auto quit = log.find("info  Quit from the tray menu\n");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_NE(log.find("info  Asked to stop (code 0)\n", quit), std::string::npos) << log;
  EXPECT_EQ(log.find("No tray icon"), std::string::npos) << log;
}

TEST(Program, WithoutASessionBusTheLogSaysOnceWhyThereIsNoIcon) {
  ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  const pid_t pid = box.start({"--minimized"}, "no-bus");
  ASSERT_TRUE(box.wait_for_log("No tray icon: there is no session bus to put it on ("));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
  const auto log = read_file(box.log_file());
  // Looked at after the program has ended, so a late second line would be seen too.
  EXPECT_EQ(log.find("No tray icon", log.find("No tray icon") + 1), std::string::npos) << log;
}

TEST(Program, AKeepRunningStartWithTheMarkerEndsAtOnceAndWritesNothing) {
  ProgramSandbox box;
  // No settings are written in this test, so the folder for the marker has to be made by hand.
  fs::create_directories(box.data_dir());
  test::write_file(box.data_dir() / "quit-on-purpose", "");
  EXPECT_EQ(box.run({"--minimized", "--keep-running"}), 0);
  // Having no log file at all shows that the marker is honoured before anything is logged. The
  // marker stays, so the next such start ends the same way.
  EXPECT_FALSE(fs::exists(box.log_file()));
  EXPECT_TRUE(fs::exists(box.data_dir() / "quit-on-purpose"));
}

TEST(Program, AStartByTheUserDeletesTheMarkerAndTheOldProgramFile) {
  ProgramSandbox box;
  box.write_default_settings(test::free_tcp_port());
  test::write_file(box.data_dir() / "quit-on-purpose", "");
  // The same marker as in the test above, but without --keep-running: this start goes ahead and
  // removes it.
  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  EXPECT_FALSE(fs::exists(box.data_dir() / "quit-on-purpose"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

TEST(Program, AnUnsafeLockFolderStopsTheStartWithAClearMessage) {
  ProgramSandbox box;
  fs::create_directories(box.root() / "elsewhere");
  // The link leads to a folder the same user has just made, so it is the link itself that must be
  // refused, not its target's owner.
  fs::create_symlink(box.root() / "elsewhere", box.root() / "runtime" / "tovan-desktop");
  EXPECT_EQ(box.run({"--minimized"}, std::chrono::seconds(20), "unsafe"), 1);
  EXPECT_NE(read_file(box.root() / "unsafe.err").find("is not a folder of this user"), std::string::npos);
}

class TrayAndWindow : public testing::Test {
 protected:
  void SetUp() override {
    install_shell_handlers(app_);
    std::filesystem::create_directories(dir_.path() / "com.kemro.tovan.desktop");
  }
  // The order of these members matters: APPDATA has to point into the folder before app_ is built,
  // and is restored only after app_ is gone.
  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  App app_;
};

TEST_F(TrayAndWindow, QuitWritesTheMarkerLogsAndEndsWithZero) {
  app_.shell.user_clicks_tray_item("quit");
  EXPECT_EQ(app_.shell.run(), 0);
  const auto folder = dir_.path() / "com.kemro.tovan.desktop";
  EXPECT_TRUE(fs::exists(folder / "quit-on-purpose"));
  // The marker is an empty file; its being there is the whole message.
  EXPECT_EQ(fs::file_size(folder / "quit-on-purpose"), 0u);
  const auto log = read_file(folder / "tovan-desktop.log");
  const auto quit = log.find("info  Quit from the tray menu\n");
  const auto asked = log.find("info  Asked to stop (code 0)\n");
  const auto stopped = log.find("info  Stopped\n");
  ASSERT_NE(quit, std::string::npos) << log;
  // npos is the largest value, so a missing "asked" passes this line but fails the next one. A
  // missing "stopped" would pass both, which is why it gets a check of its own at the end.
  EXPECT_LT(quit, asked);
  EXPECT_LT(asked, stopped);
  EXPECT_NE(stopped, std::string::npos);
}

TEST_F(TrayAndWindow, CloseHidesAndTheTrayBringsTheWindowBack) {
  show_main_window(app_);
  app_.shell.minimize("main");
  app_.shell.user_closes_window("main");
  // Posted so that it is checked in its turn among the actions; after run() the window is visible
  // again.
  app_.shell.post([&] { EXPECT_FALSE(app_.shell.window("main")->visible); });
  app_.shell.user_uses_tray_icon(platform::TrayIconEventKind::right_click);
  // Neither a right click nor pressing the left button may bring the window back; releasing the
  // left button does.
  app_.shell.user_uses_tray_icon(platform::TrayIconEventKind::left_down);
  app_.shell.post([&] { EXPECT_FALSE(app_.shell.window("main")->visible); });
  app_.shell.user_uses_tray_icon(platform::TrayIconEventKind::left_up);
  // With no code given, run() still returns 0, but the log line ends right after "stop" instead of
  // adding "(code 0)".
  app_.shell.request_exit(std::nullopt);
  EXPECT_EQ(app_.shell.run(), 0);
  const auto w = app_.shell.window("main");
  EXPECT_TRUE(w->visible);
  // The window was minimized before it was closed, so coming back has to undo both.
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  EXPECT_NE(read_file(dir_.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log").find("info  Asked to stop\n"),
            std::string::npos);
}

TEST(PageFiles, HoldTheStartPageAndDecodeToTheSourceFiles) {
  ASSERT_NE(find_page_file("/index.html"), nullptr);
  for (const auto& f : page_files()) {
    // Paths start with "/", and joining an absolute path would replace the folder before it, so
    // "/index.html" becomes "index.html" first. A source file changed without renewing the
    // built-in copy fails here.
    const auto source = read_file(fs::path(TOVAN_SOURCE_DIR) / "ui" / std::string(f.path).substr(1));
    EXPECT_EQ(decode_page_file(f), source) << f.path;
  }
  EXPECT_FALSE(decode_page_file("/nope.html").has_value());
  EXPECT_EQ(page_content_type("/main.js"), "text/javascript; charset=utf-8");
}

TEST(AppConfig, PolicyAndWindowAreFixed) {
  const auto ctx = generated_context();
  EXPECT_EQ(ctx.version, "0.8.27");
  EXPECT_EQ(ctx.identifier, "com.kemro.tovan.desktop");
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].title, "Tovan Desktop");
  EXPECT_FALSE(ctx.windows[0].visible);
  EXPECT_EQ(ctx.windows[0].min_width, 420);
  EXPECT_TRUE(ctx.content_security_policy.starts_with(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "));
  EXPECT_EQ(ctx.script_hashes.size(), page_script_sha256().size());
  // 53 is 8 characters for 'sha256- with its opening quote, 44 for a 32-byte hash in Base64, and 1
  // for the closing quote.
  for (const auto& h : ctx.script_hashes) EXPECT_TRUE(h.starts_with("'sha256-") && h.size() == 53) << h;
}

}  // namespace
}  // namespace tovan
