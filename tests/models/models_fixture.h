#pragma once
// Shared by the tests of src/models: a state in a temporary data folder, a
// clock for the keep-alive waits that the test moves by hand, and helpers that
// run tasks and read streamed bodies from the test's thread.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/state.h"
#include "models/chat_backends.h"
#include "models/chat_replies.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan::test {

struct ModelsFixture : testing::Test {
  TempDir dir;
  ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  std::shared_ptr<AppState> state = [this] {
    start_runtime();
    auto s = std::make_shared<AppState>();
    s->settings_path = dir / "com.kemro.tovan.desktop" / "settings.json";
    s->settings = default_settings();
    return s;
  }();
  ModelsFixture() {
    change_chat_backends([](ChatBackends& b) { b = {}; });
  }
  ~ModelsFixture() override {
    change_chat_backends([](ChatBackends& b) { b = {}; });
  }
  void set_models(std::vector<ModelEntry> models) {
    std::lock_guard lock(state->models_mutex);
    state->models = std::move(models);
  }
  // The log lines of a kind, in order.
  std::vector<std::string> log_lines(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(*state))
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
};

// Runs a task on the run time and waits for its result.
template <class T>
T run_task(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  start_runtime();
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  asio::co_spawn(io(), std::move(task), [promise](std::exception_ptr e, T value) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value(std::move(value));
  });
  if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
  return result.get();
}

// Reads a whole streamed body.
Task<std::vector<std::string>> drain_body(BodyStream stream);
std::vector<std::string> read_body(const BodyStream& stream);

// Reads a streamed body on the run time piece by piece while the test looks
// on; stop() cancels the read that waits and drops the body (the caller going away).
class BodyReader {
 public:
  explicit BodyReader(BodyStream stream);
  ~BodyReader();
  // Waits until at least n pieces arrived (or the end); false on timeout.
  bool wait_for_pieces(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> pieces();
  std::string text();
  bool ended();
  std::optional<std::string> error();  // what broke the body off
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A clock for WaitFn that only moves when the test says so.
class ManualClock : public std::enable_shared_from_this<ManualClock> {
 public:
  WaitFn wait_fn();
  void advance(int64_t ms);
  // Waits until n waits are pending.
  bool wait_for_waiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t waiters();

  struct Waiter;
  void add(std::shared_ptr<Waiter> w);
  void remove(const std::shared_ptr<Waiter>& w);
  int64_t now();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

std::optional<std::string> header_of(const ChatReply& reply, std::string_view name);

}  // namespace tovan::test
