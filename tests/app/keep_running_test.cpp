#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/keep_running.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(KeepRunningScripts, AreTheSchedulerLinesWithQuotesDoubled) {
  EXPECT_EQ(keep_running_check_script("TovanDesktopKeepRunning"),
            "$t = Get-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -ErrorAction SilentlyContinue; if ($t -and "
            "$t.Actions[0].Execute.StartsWith('\"') -and $t.Actions[0].Arguments -like '*--keep-running*') { 'yes' } "
            "else { 'no' }");
  EXPECT_EQ(keep_running_remove_script("TovanDesktopKeepRunning"),
            "Unregister-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -Confirm:$false");
  const auto reg = keep_running_register_script("C:\\Users\\O'Brien\\Tovan Desktop.exe", "TovanDesktopKeepRunning");
  EXPECT_TRUE(reg.starts_with("$ErrorActionPreference = 'Stop'; $me = \"$env:USERDOMAIN\\$env:USERNAME\"; $a = "
                              "New-ScheduledTaskAction -Execute '\"C:\\Users\\O''Brien\\Tovan Desktop.exe\"' -Argument "
                              "'--minimized --keep-running'; "))
      << reg;
  EXPECT_TRUE(reg.ends_with("Register-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -Action $a -Trigger $t1,$t2 "
                            "-Settings $s -Principal $p -Force | Out-Null; 'ok'"));
}

// A fake systemctl on PATH that records its arguments and answers is-enabled.
struct KeepRunning : testing::Test {
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", (dir / "appdata").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  test::ScopedEnv path{"PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  fs::path calls = dir / "calls";
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "appdata");
    fake_systemctl("enabled", 0);
    state->settings_path = dir / "appdata" / "settings.json";
    state->settings = default_settings();
  }
  void fake_systemctl(const std::string& is_enabled, int fail_enable) {
    test::write_file(dir / "bin" / "systemctl",
                     "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                         "'\ncase \"$2\" in\n  is-enabled) echo " + is_enabled + ";;\n  enable) [ " +
                         std::to_string(fail_enable) + " = 1 ] && { echo 'Failed to connect to bus' >&2; exit 1; };;\nesac\nexit 0\n");
    fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
  }
  fs::path unit(const char* ext) { return dir / "config" / "systemd" / "user" / (std::string("tovan-desktop-keep-running") + ext); }
};

TEST_F(KeepRunning, SwitchingOnRegistersATimerThatStartsTheProgramQuoted) {
  ASSERT_TRUE(apply_keep_running(*state, true).has_value());
  EXPECT_TRUE(settings_snapshot(*state).keep_running);
  const auto service = read_file(unit(".service"));
  EXPECT_NE(service.find("ExecStart=\"/"), std::string::npos) << service;
  EXPECT_NE(service.find("\" --minimized --keep-running\n"), std::string::npos);
  EXPECT_NE(read_file(unit(".timer")).find("OnUnitActiveSec=5min"), std::string::npos);
  EXPECT_NE(read_file(calls).find("--user enable --now tovan-desktop-keep-running.timer"), std::string::npos);
  EXPECT_EQ(log_ring_copy(*state).back().text, "Tovan will start with Windows and put itself back if it stops");
  EXPECT_EQ(check_keep_running().value(), "yes");

  ASSERT_TRUE(apply_keep_running(*state, false).has_value());
  EXPECT_FALSE(fs::exists(unit(".service")));
  EXPECT_EQ(log_ring_copy(*state).back().text, "Tovan will no longer restart itself");
}

TEST_F(KeepRunning, AFailedRegistrationKeepsTheSettingOnAndSaysWhy) {
  fake_systemctl("disabled", 1);
  auto r = apply_keep_running(*state, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to connect to bus");
  EXPECT_TRUE(settings_snapshot(*state).keep_running);
}

TEST_F(KeepRunning, TheStartCheckRepairsAMissingTaskOnlyWhileTheSwitchIsOn) {
  keep_running_check(*state);  // off: nothing runs
  EXPECT_FALSE(fs::exists(calls));

  change_settings(*state, [](Settings& s) { s.keep_running = true; });
  keep_running_check(*state);  // no unit file yet: registered again
  auto log = log_ring_copy(*state);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].text, "Tovan will start with Windows and put itself back if it stops");
  EXPECT_EQ(log.back().text, "Put back the setting that keeps Tovan running");

  fake_systemctl("disabled", 1);
  test::write_file(unit(".service"), "[Service]\nExecStart=/no/quotes --keep-running\n");
  keep_running_check(*state);
  EXPECT_EQ(log_ring_copy(*state).back().text, "Couldn't set Tovan to restart itself: Failed to connect to bus");
}

TEST(KeepRunningSwitch, WithoutTheServiceManagerFailsClearly) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(register_keep_running("/x").error(), "Keeping Tovan running is not available on this system.");
}

}  // namespace
}  // namespace tovan
