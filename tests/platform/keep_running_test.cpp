/*
 * Compares the generated PowerShell text for the scheduled task, and checks that registering
 * reports a plain error where the service manager can't be found. No script is run here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/keep_running.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

TEST(KeepRunningScripts, AreTheSchedulerLinesWithQuotesDoubled) {
  EXPECT_EQ(keep_running_check_script("TovanDesktopKeepRunning"),
            "$t = Get-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -ErrorAction SilentlyContinue; if ($t -and "
            "$t.Actions[0].Execute.StartsWith('\"') -and $t.Actions[0].Arguments -like '*--keep-running*') { 'yes' } "
            "else { 'no' }");
  EXPECT_EQ(keep_running_remove_script("TovanDesktopKeepRunning"),
            "Unregister-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -Confirm:$false");
  // The path sits in single-quoted PowerShell text, where a quote is written twice: O'Brien
  // becomes O''Brien. The double quotes inside belong to the stored value, and the check script
  // looks for that leading quote before it says yes.
  const auto reg = keep_running_register_script("C:\\Users\\O'Brien\\Tovan Desktop.exe", "TovanDesktopKeepRunning");
  EXPECT_TRUE(reg.starts_with("$ErrorActionPreference = 'Stop'; $me = \"$env:USERDOMAIN\\$env:USERNAME\"; $a = "
                              "New-ScheduledTaskAction -Execute '\"C:\\Users\\O''Brien\\Tovan Desktop.exe\"' -Argument "
                              "'--minimized --keep-running'; "))
      << reg;
  EXPECT_TRUE(reg.ends_with("Register-ScheduledTask -TaskName 'TovanDesktopKeepRunning' -Action $a -Trigger $t1,$t2 "
                            "-Settings $s -Principal $p -Force | Out-Null; 'ok'"));
}

TEST(KeepRunningSwitch, WithoutTheServiceManagerFailsClearly) {
  test::TempDir empty;
  // A PATH of one empty folder leaves no tool to be found by name.
  test::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(register_keep_running("/x").error(), "Keeping Tovan running is not available on this system.");
}

}  // namespace
}  // namespace tovan::platform
