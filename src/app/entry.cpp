/*
 * Takes the program from its command line to the end of the shell's run loop. The starts that end
 * early come first: the approval helper, a scheduled start that finds the quit marker, and a start
 * while another copy holds the lock. Only the copy that gets the lock clears the marker, logs its
 * start and builds the App, after which setup_app does the rest and calls back into here for the
 * window's side.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/startup.h"
#include "app/update.h"
#include "app/window_front.h"
#include "bridges/claude/approval_helper.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/services.h"
#include "platform/instance.h"
#include "platform/system.h"
#include "platform/web_shell.h"

namespace tovan {

namespace fs = std::filesystem;

// The whole argument has to match, so "--minimized=1" isn't taken for "--minimized".
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

bool started_minimized(const std::vector<std::string>& argv_with_program) {
  return has_switch(argv_with_program, "--minimized");
}

std::string start_line(const std::vector<std::string>& args) {
  std::string line = fmt::format("Started {} {}", k_product_name, app_version);
  if (!args.empty()) {
    line += " (";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) line += ' ';
      line += args[i];
    }
    line += ')';
  }
  return line;
}

namespace {

// The configuration is assembled on a thread with an 8 MiB stack.
AppContext assemble_context() {
  // The job lives on the caller's stack, which holds because pthread_join returns before it is
  // read. An exception that left the thread function would end the program, so its text is carried
  // back in error instead.
  struct Job {
    std::optional<AppContext> result;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    set_thread_name("config");
    try {
      j->result = generated_context();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and starts no thread on failure, so there is nothing to
  // join here.
  if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "error while assembling the application configuration: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(k_crash_exit_code);
  }
  return std::move(*job.result);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// The result is the exit code: 0 also for a start that gives way to a running copy or to the quit
// marker, 1 when the lock's folder or the lock itself can't be had.
int run_main(int argc, char** argv, std::function<bool(platform::CommandCall)> command_hook) {
  // Claude Code's approval helper: no lock, no log line, no marker.
  if (argc > 1 && argv[1] == k_approval_helper_switch)
    return run_approval_helper_main(std::vector<std::string>(argv + 2, argv + argc));
  install_crash_hook();
  platform::block_stop_signals();
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  const bool keep_running = has_switch(args, "--keep-running");

  if (keep_running) {
    std::error_code ec;
    if (auto marker = quit_marker_path(); marker && fs::symlink_status(*marker, ec).type() != fs::file_type::not_found &&
                                          !ec)
      return 0;
  }

  auto lock_dir = platform::instance_dir();
  if (!lock_dir) {
    std::fprintf(stderr, "Tovan Desktop can't start: %s\n", lock_dir.error().c_str());
    return 1;
  }

  if (has_switch(args, "--after-update")) {
    // The copy that started this one may still hold the lock while it ends. The wait is bounded at
    // 480 pauses; after that try_take decides, whether or not the other copy has gone.
    const auto pause = std::chrono::milliseconds(timing_ms("after_update_wait"));
    for (int i = 0; i < 480 && platform::OneCopyLock::held_elsewhere(*lock_dir); ++i) std::this_thread::sleep_for(pause);
  }

  auto lock = platform::OneCopyLock::try_take(*lock_dir);
  if (!lock) {
    std::fprintf(stderr, "Tovan Desktop can't start: %s\n", lock.error().c_str());
    return 1;
  }
  // try_take has three outcomes: an error, handled above, an empty value when another copy holds
  // the lock, and the lock itself.
  if (!lock->has_value()) {
    // Another copy runs: a scheduled or minimized start ends quietly, any
    // other start asks that copy to show its window.
    if (keep_running || has_switch(args, "--minimized")) return 0;
    if (auto answer = platform::ask_running_copy_to_show(*lock_dir); answer && !answer->empty())
      std::printf("%.*s%s\n", static_cast<int>(platform::k_window_address_prefix.size()),
                  platform::k_window_address_prefix.data(), answer->c_str());
    return 0;
  }

  // Only a start without --keep-running clears the marker, and only once it holds the lock; until
  // then every scheduled start ends at the check above.
  if (!keep_running)
    if (auto marker = quit_marker_path()) remove_quietly(*marker);
  file_log("info", start_line(args));
  // swap_in_update leaves the replaced program under this name; the next start that gets the lock
  // deletes it, and a failure is ignored.
  if (auto self = platform::own_program_path()) remove_quietly(old_copy_path(*self));

  App app{.context = {}, .shell = platform::Shell({std::string(k_main_window_label)}), .args = args, .window_address = {}};
  platform::route_stop_signals_to(app.shell);
  install_shell_handlers(app);
  app.shell.on_command = std::move(command_hook);

  // The window's side is set up while the phone's port is being bound.
  std::unique_ptr<platform::ShowWindowListener> listener;
  // The callback runs inside setup_app, after the background work has started; app.context is
  // empty until then. The listener's callback refers to app, so listener is declared after app and
  // is destroyed before it.
  setup_app(app, all, [&] {
    app.context = assemble_context();
    start_window_front(app);
    auto started = platform::ShowWindowListener::start(*lock_dir, [&app] {
      app.shell.post([&app] { show_main_window(app); });
      return app.window_address ? app.window_address() : std::string();
    });
    if (started)
      listener = std::move(*started);
    else
      file_log("err", started.error());
  });
  return app.shell.run();
}

}  // namespace tovan
