#pragma once
// The worker that types queued phone messages into Claude Desktop once their
// chat is free, the busy test of a chat, and the guard that takes a message id
// off the typed list again when its typing did not go in.
//
// At most once: an id is marked typed before its typing starts and unmarked
// only on the typing job's final failure. The phone's answer has a time limit,
// the job has not; so a guard whose typing still runs when its request ends
// (timed out, or the phone went away) settles when the job ends, and a repeat
// of that id waits for it (running_delivery) instead of typing a second copy.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridges/claude/claude_send.h"
#include "core/async.h"
#include "core/state.h"
#include "models/chat_replies.h"

namespace tovan {

// The server asks for the worker each time it has bound its port; only the
// first ask in the life of the process starts it.
void start_queue_worker(std::shared_ptr<AppState> state);
bool queue_worker_started();

// What the worker uses of Claude Desktop, so that tests can stand in for it.
struct QueueWorkerParts {
  // Blocking: the chat's Claude Code session still works.
  std::function<bool(const std::string& chat)> busy;
  // Blocking: the chat's title in Claude Desktop; nothing when it has none.
  std::function<std::optional<std::string>(const std::string& chat)> find_title;
  // send_to_claude_desktop.
  std::function<Task<ChatReply>(std::shared_ptr<AppState>, std::string title, nlohmann::json body,
                                std::shared_ptr<TypingEnd> end)>
      send;
};
QueueWorkerParts real_queue_worker_parts();

// When each chat last had a message taken for typing (steady_ms).
struct QueueWorkerTable {
  std::map<std::string, int64_t> last_attempts;
};

// One pass: the first waiting message of each chat, in queue order, typed in
// when its chat is free and was not tried within queue_chat_spacing.
Task<void> queue_worker_pass(std::shared_ptr<AppState> state, QueueWorkerTable& table, QueueWorkerParts parts);
// Passes queue_worker_period apart, for the life of the program.
Task<void> run_queue_worker(std::shared_ptr<AppState> state);

// Blocking: a message for the chat waits in the queue, or its session works.
bool chat_busy(AppState& state, const std::string& chat);

// Made once the message id is marked typed, before the typing. On its end
// (also when the request is dropped halfway) an undelivered message id is
// unmarked, at once when no typing job started, else when the job ends and
// only if it failed. Until then running_delivery(id) gives its settlement.
class DeliveryGuard {
 public:
  // note: log "It didn't go in; it may be sent again" when the id is unmarked.
  DeliveryGuard(std::shared_ptr<AppState> state, std::string id, bool note = true);
  ~DeliveryGuard();
  DeliveryGuard(const DeliveryGuard&) = delete;
  DeliveryGuard& operator=(const DeliveryGuard&) = delete;

  // Hand it to the typing: it tells the guard the job's own outcome.
  const std::shared_ptr<TypingEnd>& typing() const { return typing_; }
  // The reply about to leave is a success.
  void set_delivered(bool delivered) { delivered_ = delivered; }

 private:
  std::shared_ptr<AppState> state_;
  std::string id_;
  bool note_;
  bool delivered_ = false;
  std::shared_ptr<TypingEnd> typing_ = std::make_shared<TypingEnd>();
  std::shared_ptr<TypingEnd> settled_ = std::make_shared<TypingEnd>();  // ends typed when the id stays marked
};

// The settlement of a delivery of this id that has not settled yet.
std::shared_ptr<TypingEnd> running_delivery(std::string_view id);

#ifdef TOVAN_TEST_HOOKS
// The worker's passes use these instead of Claude Desktop.
void set_queue_worker_parts_for_tests(std::optional<QueueWorkerParts> parts);
#endif

}  // namespace tovan
