#include <gtest/gtest.h>

#include <filesystem>

#include "commands/commands.h"
#include "platform/keep_running.h"
#include "support/keep_running_fixture.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::KeepRunning;
using test::read_file;
using platform::check_keep_running;

TEST_F(KeepRunning, SwitchingOnRegistersATimerThatStartsTheProgramQuoted) {
  ASSERT_TRUE(apply_keep_running(*state, true).has_value());
  EXPECT_TRUE(settings_snapshot(*state).keep_running);
  const auto service = read_file(unit(".service"));
  EXPECT_NE(service.find("ExecStart=\"/"), std::string::npos) << service;
  EXPECT_NE(service.find("\" --minimized --keep-running\n"), std::string::npos);
  EXPECT_NE(read_file(unit(".timer")).find("OnUnitActiveSec=5min"), std::string::npos);
  EXPECT_NE(read_file(calls).find("--user enable --now tovan-desktop-keep-running.timer"), std::string::npos);
  EXPECT_EQ(log_ring_copy(*state).back().text, "Tovan will start when you log in and put itself back if it stops");
  EXPECT_EQ(check_keep_running().value(), "yes");

  ASSERT_TRUE(apply_keep_running(*state, false).has_value());
  EXPECT_FALSE(fs::exists(unit(".service")));
  EXPECT_EQ(log_ring_copy(*state).back().text, "Tovan will no longer restart itself");
}

TEST_F(KeepRunning, ASwitchThatCouldNotBeSavedSaysSo) {
  for (const bool on : {true, false}) {
    fs::create_directories(state->settings_path.parent_path() / "settings.json.tmp" / "x");
    auto r = apply_keep_running(*state, on);
    fs::remove_all(state->settings_path.parent_path() / "settings.json.tmp");
    ASSERT_FALSE(r.has_value()) << on;
    EXPECT_EQ(r.error(), "The change wasn't saved (Couldn't save settings.json: Is a directory).");
    EXPECT_EQ(settings_snapshot(*state).keep_running, on);
  }
}

TEST_F(KeepRunning, AFailedRegistrationKeepsTheSettingOnAndSaysWhy) {
  fake_systemctl("disabled", 1);
  auto r = apply_keep_running(*state, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to connect to bus");
  EXPECT_TRUE(settings_snapshot(*state).keep_running);
}

}  // namespace
}  // namespace tovan
