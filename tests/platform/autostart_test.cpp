/*
 * Turns autostart on and off in a temporary config folder and checks the desktop entry written
 * there, so the user's own entry is never touched.
 */
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

TEST(Autostart, WritesAQuotedEntryAndRemovesIt) {
  test::TempDir dir;
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(enable_autostart("/opt/My Apps/tovan-desktop", {"--minimized"}).has_value());
  EXPECT_TRUE(autostart_enabled());
  const auto text = test::read_file(dir / "autostart" / "tovan-desktop.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/tovan-desktop\" \"--minimized\"\n"), std::string::npos) << text;
  // In an Exec line %% stands for a plain percent sign, and the dollar sign needs two backslashes
  // in the file.
  EXPECT_NE(autostart_entry_text("/a/100%$x", {}).find("Exec=\"/a/100%%\\\\$x\""), std::string::npos);
  ASSERT_TRUE(disable_autostart().has_value());
  EXPECT_FALSE(autostart_enabled());
  EXPECT_TRUE(disable_autostart().has_value());  // nothing to remove is fine
}

}  // namespace
}  // namespace tovan::platform
