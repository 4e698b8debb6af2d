#pragma once
// Keeping the program running: a task of the system's scheduler starts it at
// login and every 5 minutes with "--minimized --keep-running". Here that task
// is a systemd user timer; the PowerShell lines of a Windows build are kept
// beside it. The setting and the start-up repair belong to their callers.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tovan::platform {

inline constexpr std::string_view k_keep_running_task = "TovanDesktopKeepRunning";

// The scheduler scripts of a Windows build, one PowerShell line each. Every
// "'" of the path or name is doubled so it cannot end the quoted string.
std::string keep_running_register_script(std::string_view program_path, std::string_view task);
std::string keep_running_check_script(std::string_view task);
std::string keep_running_remove_script(std::string_view task);

// Runs one PowerShell command line and gives its trimmed output, or its
// trimmed error output when it fails.
std::expected<std::string, std::string> run_powershell(const std::string& script);

// The three operations on this system's scheduler. Errors are the scheduler's
// own text (not checked for UTF-8).
std::expected<void, std::string> register_keep_running(const std::filesystem::path& program);
// "yes" when the task is present and of the expected form.
std::expected<std::string, std::string> check_keep_running();
std::expected<void, std::string> remove_keep_running();

// The activity-log line once the task is in place, saying when it starts the
// program on this system.
#ifdef _WIN32
inline constexpr std::string_view k_keep_running_on_text = "Tovan will start with Windows and put itself back if it stops";
#else
inline constexpr std::string_view k_keep_running_on_text =
    "Tovan will start when you log in and put itself back if it stops";
#endif

// Held by whoever changes the task together with the setting (the switch, the
// start-up repair), so a repair never undoes an "off" that landed while it ran.
std::mutex& keep_running_mutex();

}  // namespace tovan::platform
