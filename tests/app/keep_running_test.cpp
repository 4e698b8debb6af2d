/*
 * Checks that the start-up check registers the keep-running unit again when it is missing and the
 * setting is on, and leaves things alone while it is off; the outcomes are read from the activity
 * log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/keep_running.h"
#include "support/keep_running_fixture.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::KeepRunning;

TEST_F(KeepRunning, TheStartCheckRepairsAMissingTaskOnlyWhileTheSwitchIsOn) {
  keep_running_check(*state);  // off: nothing runs
  EXPECT_FALSE(fs::exists(calls));

  change_settings(*state, [](Settings& s) { s.keep_running = true; });
  keep_running_check(*state);  // no unit file yet: registered again
  auto log = log_ring_copy(*state);
  // The newest two entries are compared, so this keeps size() - 2 from wrapping round on a shorter
  // log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].text, "Tovan will start when you log in and put itself back if it stops");
  EXPECT_EQ(log.back().text, "Put back the setting that keeps Tovan running");

  fake_systemctl("disabled", 1);
  test::write_file(unit(".service"), "[Service]\nExecStart=/no/quotes --keep-running\n");
  keep_running_check(*state);
  EXPECT_EQ(log_ring_copy(*state).back().text, "Couldn't set Tovan to restart itself: Failed to connect to bus");
}

}  // namespace
}  // namespace tovan
