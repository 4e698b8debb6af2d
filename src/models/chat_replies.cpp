#include "models/chat_replies.h"
#include "core/json_fields.h"

#include <mutex>
#include <stdexcept>

#include "core/async.h"
#include "core/services.h"
#include "core/text.h"

namespace tovan {

using nlohmann::json;


ChatReply json_reply(int status, const json& value) {
  ChatReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = compact_json(value);
  return reply;
}

ChatReply error_reply(AppState& state, int status, std::string_view text) {
  app_log(state, "err", text);
  return json_reply(status, json{{"error", {{"message", text}, {"type", "tovan_desktop"}}}});
}

ChatReply event_stream_reply(BodyStream stream) {
  ChatReply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream";
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.stream = std::move(stream);
  return reply;
}

json chat_completion(std::string_view label, std::string_view text) {
  json reply = {
      {"object", "chat.completion"},
      {"choices",
       json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
  };
  if (!label.empty()) reply["model"] = label;
  return reply;
}

json whole_answer_chunk(std::string_view label, std::string_view text) {
  return {
      {"object", "chat.completion.chunk"},
      {"model", label},
      {"choices",
       json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
  };
}

// ---- whole-answer tools on the blocking pool

// Why a wait on a tool woke: it ended, the keep-alive period passed, or the caller went away.
enum Wake : int { k_tool_ended = 0, k_keepalive_due = 1, k_caller_gone = 2 };
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

class ToolRun {
 public:
  void finish(ToolOutcome outcome) {
    std::vector<std::shared_ptr<WakeChannel>> waiting;
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w->try_send(boost::system::error_code{}, k_tool_ended);
  }
  std::optional<ToolOutcome> outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  // Sends k_tool_ended on the channel once the job has ended (at once when it has).
  void notify_end(std::shared_ptr<WakeChannel> wake) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        waiting_.push_back(std::move(wake));
        return;
      }
    }
    wake->try_send(boost::system::error_code{}, k_tool_ended);
  }
  Task<void> ended() {
    auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    notify_end(wake);
    co_await wake->async_receive(asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  std::optional<ToolOutcome> outcome_;
  std::vector<std::shared_ptr<WakeChannel>> waiting_;
};

std::shared_ptr<ToolRun> start_tool_run(std::function<ToolOutcome()> job) {
  auto run = std::make_shared<ToolRun>();
  submit_blocking([run, job = std::move(job)] {
    ToolOutcome outcome;
    try {
      outcome = job();
    } catch (...) {
      outcome = std::unexpected(current_exception_message());
    }
    run->finish(std::move(outcome));
  });
  return run;
}

namespace {
Task<void> wait_on_run_time(int64_t ms) { co_await sleep_ms(ms); }
}  // namespace

WaitFn real_wait() { return [](int64_t ms) { return wait_on_run_time(ms); }; }

const ToolOutcome& log_phone_reply(const ReplyLabel& label, AppState& state, const ToolOutcome& outcome) {
  if (outcome)
    app_log(state, "out", label.label + " \u2192 phone: " + squash_and_clip(*outcome, 160));
  else
    app_log(state, "err", label.name + ": " + outcome.error());
  return outcome;
}

namespace {

// Rings the channel when the caller goes away (at once when it has).
void ring_when_gone(const std::shared_ptr<StopSignal>& gone, const std::shared_ptr<WakeChannel>& wake) {
  if (!gone) return;
  gone->on_fire([weak = std::weak_ptr<WakeChannel>(wake)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{}, k_caller_gone);
  });
}

}  // namespace

Task<ChatReply> whole_answer_reply(ReplyLabel label, std::shared_ptr<AppState> state, std::shared_ptr<ToolRun> run,
                                   std::shared_ptr<StopSignal> caller_gone) {
  auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 2);
  run->notify_end(wake);
  ring_when_gone(caller_gone, wake);
  const int why = co_await wake->async_receive(asio::use_awaitable);
  // Nobody reads this reply any more; it writes no log line.
  if (why == k_caller_gone) co_return json_reply(503, json::object());
  const auto outcome = *run->outcome();
  if (!outcome) co_return error_reply(*state, 502, label.name + ": " + outcome.error());
  log_phone_reply(label, *state, outcome);
  co_return json_reply(200, chat_completion(label.label, *outcome));
}

namespace {

struct KeptAlive {
  ReplyLabel label;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ToolRun> run;
  WaitFn wait;
  std::shared_ptr<StopSignal> caller_gone;  // may be null
  int64_t period_ms = 0;
  bool answered = false;
};

// Rings the channel when the keep-alive period has passed. Left running when
// the tool ends first; its ring then goes to a channel nobody reads.
Task<void> ring_when_due(std::shared_ptr<WakeChannel> wake, WaitFn wait, int64_t ms) {
  co_await wait(ms);
  wake->try_send(boost::system::error_code{}, k_keepalive_due);
}

Task<std::optional<std::string>> next_kept_alive_piece(std::shared_ptr<KeptAlive> s) {
  if (s->answered) co_return std::nullopt;
  // The writer breaks the body off; the tool runs on, and nobody hears of its end.
  if (s->caller_gone && s->caller_gone->fired()) throw std::runtime_error("The caller went away.");
  if (!s->run->outcome()) {
    // Whichever comes first: the tool's end or the next keep-alive comment. (No
    // race of two awaited operations: the one left over would have to be
    // cancelled, and a cancellation that comes before it started is lost.)
    auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 2);
    s->run->notify_end(wake);
    ring_when_gone(s->caller_gone, wake);
    spawn_task(ring_when_due(wake, s->wait, s->period_ms));
    const int why = co_await wake->async_receive(asio::use_awaitable);
    if (why == k_caller_gone) throw std::runtime_error("The caller went away.");
    if (why == k_keepalive_due) co_return std::string(": still thinking\n\n");
  }
  s->answered = true;
  const auto outcome = *s->run->outcome();
  log_phone_reply(s->label, *s->state, outcome);
  const json event = outcome ? whole_answer_chunk(s->label.label, *outcome)
                             : json{{"error", {{"message", s->label.name + ": " + outcome.error()}}}};
  co_return "data: " + compact_json(event) + "\n\ndata: [DONE]\n\n";
}

}  // namespace

BodyStream completion_stream(ReplyLabel label, std::shared_ptr<AppState> state, std::shared_ptr<ToolRun> run,
                             WaitFn wait, std::shared_ptr<StopSignal> caller_gone) {
  auto s = std::make_shared<KeptAlive>();
  s->label = std::move(label);
  s->state = std::move(state);
  s->run = std::move(run);
  s->wait = std::move(wait);
  s->caller_gone = std::move(caller_gone);
  s->period_ms = timing_ms("chat_keepalive");
  return [s] { return next_kept_alive_piece(s); };
}

}  // namespace tovan
