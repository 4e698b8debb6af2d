#include "core/crash.h"

#include <unistd.h>

#include <exception>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/files.h"

namespace tovan {

namespace {
thread_local std::string t_name;
std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (std::current_exception()) message = current_exception_message();
  log_crash(message);
  // The run time's default report to standard error, as the previous hook gave it.
  const auto line = fmt::format("thread '{}' crashed: {}\n", current_thread_name(), message);
  platform::write_to_descriptor(2, line);
  ::_exit(k_crash_exit_code);
}
}  // namespace

void install_crash_hook() {
  // Only the crash lines call it "main": the process's first thread keeps the
  // program's name, which ps, top, pgrep and ss show for the whole process.
  t_name = "main";
  g_previous = std::set_terminate(on_terminate);
}

void set_thread_name(std::string name) {
  t_name = std::move(name);
  if (!t_name.empty()) pthread_setname_np(pthread_self(), t_name.substr(0, 15).c_str());
}

std::string current_thread_name() { return t_name.empty() ? "unnamed" : t_name; }

void log_crash(std::string_view message) noexcept {
  try {
    file_log("crash", fmt::format("in thread {}: {}", current_thread_name(), message));
  } catch (...) {
  }
}

std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void run_guarded(const std::function<void()>& f) noexcept {
  try {
    f();
  } catch (...) {
    log_crash(current_exception_message());
  }
}

int run_main_guarded(const std::function<int()>& body) noexcept {
  try {
    return body();
  } catch (...) {
    log_crash(current_exception_message());
    return k_crash_exit_code;
  }
}

std::thread spawn_guarded_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(std::move(name));
    run_guarded(body);
  });
}

}  // namespace tovan
