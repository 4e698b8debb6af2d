#pragma once
// Keeping the program running: a task of the system's scheduler starts it at
// login and every 5 minutes with "--minimized --keep-running".
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/state.h"

namespace tovan {

inline constexpr std::string_view k_keep_running_task = "TovanDesktopKeepRunning";

// The scheduler scripts of a Windows build, one PowerShell line each. Every
// "'" of the path or name is doubled so it cannot end the quoted string.
std::string keep_running_register_script(std::string_view program_path, std::string_view task);
std::string keep_running_check_script(std::string_view task);
std::string keep_running_remove_script(std::string_view task);

// Runs one PowerShell command line and gives its trimmed output, or its
// trimmed error output when it fails.
std::expected<std::string, std::string> run_powershell(const std::string& script);

// The three operations on this system's scheduler (a systemd user timer here).
std::expected<void, std::string> register_keep_running(const std::filesystem::path& program);
// "yes" when the task is present and of the expected form.
std::expected<std::string, std::string> check_keep_running();
std::expected<void, std::string> remove_keep_running();

// The switch: saves the setting, then registers or removes the task.
std::expected<void, std::string> apply_keep_running(AppState& state, bool on);
// At start: while the switch is on, registers the task again when it is
// missing or not of the expected form.
void keep_running_check(AppState& state);
void start_keep_running_check(std::shared_ptr<AppState> state);

}  // namespace tovan
