#pragma once
// The crash guard: an exception that escapes a thread or a job is written to the
// file log at level "crash" as "in thread {name}: {message}", and the process
// goes on; on the main thread the process ends with 101.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tovan {

inline constexpr int k_crash_exit_code = 101;

// Installs the terminate hook (the last resort for exceptions no guard caught)
// and calls the calling thread "main" in crash lines, without renaming it for
// the system.
void install_crash_hook();

void set_thread_name(std::string name);
// The calling thread's name: its own, "main" for the main thread, else "unnamed".
std::string current_thread_name();

// Writes the crash line for the calling thread.
void log_crash(std::string_view message) noexcept;
// The message of the exception being handled (inside a catch block).
std::string current_exception_message();

// Runs f; an escaping exception is logged as a crash and swallowed.
void run_guarded(const std::function<void()>& f) noexcept;

// Runs the main thread's body: an escaping exception is logged as a crash and
// gives the exit code 101.
int run_main_guarded(const std::function<int()>& body) noexcept;

// A named thread whose body runs under the crash guard.
std::thread spawn_guarded_thread(std::string name, std::function<void()> body);

}  // namespace tovan
