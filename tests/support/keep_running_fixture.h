/*
 * Gives each test its own temporary folder, points the environment at it and puts a scripted
 * systemctl first on PATH. SetUp() then fills the folder and the shared state with defaults, and a
 * test can call fake_systemctl() again to change the answers.
 */
#pragma once
// A data folder and a fake systemctl on PATH that records its arguments and
// answers is-enabled, for the keep-running switch and its start-up repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/state.h"
#include "support/temp_dir.h"

namespace tovan::test {

namespace fs = std::filesystem;

struct KeepRunning : testing::Test {
  // Declared first, as the members below build their values from it.
  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "appdata").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ScopedEnv path{"PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  fs::path calls = dir / "calls";
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "appdata");
    fake_systemctl("enabled", 0);
    state->settings_path = dir / "appdata" / "settings.json";
    state->settings = default_settings();
  }
  // The call is logged before the case, so a failing enable is recorded too. The operation is read
  // from the second argument, as in "--user enable x"; only fail_enable 1 makes it fail.
  void fake_systemctl(const std::string& is_enabled, int fail_enable) {
    write_file(dir / "bin" / "systemctl",
                     "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                         "'\ncase \"$2\" in\n  is-enabled) echo " + is_enabled + ";;\n  enable) [ " +
                         std::to_string(fail_enable) + " = 1 ] && { echo 'Failed to connect to bus' >&2; exit 1; };;\nesac\nexit 0\n");
    fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
  }
  fs::path unit(const char* ext) { return dir / "config" / "systemd" / "user" / (std::string("tovan-desktop-keep-running") + ext); }
};

}  // namespace tovan::test
