/*
 * Queues work and exit requests before run() starts and checks the order they are handled in, the
 * code that comes back and which event sinks hear an emit.
 */
#include <gtest/gtest.h>

#include "platform/shell.h"

namespace tovan::platform {
namespace {

TEST(Shell, RunsPostedWorkInOrderAndEndsWithTheExitCode) {
  Shell shell;
  std::vector<std::string> seen;
  shell.on_run_event = [&](RunEvent& e) {
    // A request made without a code would show as "requested:-1", so it can't be mistaken for code
    // 0.
    seen.push_back(e.kind == RunEventKind::exit ? "exit" : "requested:" + std::to_string(e.code.value_or(-1)));
  };
  shell.post([&] { seen.push_back("a"); });
  shell.post([&] { seen.push_back("b"); });
  shell.request_exit(3);
  EXPECT_EQ(shell.run(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "requested:3", "exit"}));
}

TEST(Shell, ARefusedExitRequestKeepsTheLoopRunning) {
  Shell shell;
  int requests = 0;
  shell.on_run_event = [&](RunEvent& e) {
    // Refuses the first request only; the second has to end the loop, or run() would not return
    // and the test would hang.
    if (e.kind == RunEventKind::exit_requested && ++requests == 1) e.prevent_exit = true;
  };
  shell.request_exit(std::nullopt);
  shell.request_exit(std::nullopt);
  EXPECT_EQ(shell.run(), 0);
  EXPECT_EQ(requests, 2);
}

TEST(Shell, EventsReachEverySink) {
  Shell shell;
  std::vector<std::string> got;
  const int a = shell.add_event_sink([&](const std::string& n, const std::string& p) { got.push_back(n + p); });
  shell.emit("log", "{}");
  shell.remove_event_sink(a);
  shell.emit("state-changed", "null");
  EXPECT_EQ(got, (std::vector<std::string>{"log{}"}));
}

}  // namespace
}  // namespace tovan::platform
