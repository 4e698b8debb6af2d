/*
 * Delivers waiting messages to their chats in the background. Each pass takes the first waiting
 * message of every chat and, if the chat is idle, moves it from the queue to the typed list before
 * sending it. The outcome then decides: it stays on the typed list, goes back to the front of the
 * queue, or is dropped. DeliveryGuard does the matching bookkeeping for a single delivery,
 * published by message id in g_running so that others can find it while it runs.
 */
#include "server/queue_worker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/services.h"
#include "histories/desktop_chats.h"
#include "histories/session_working.h"
#include "server/queue_store.h"

namespace tovan {

using nlohmann::json;

namespace {

std::atomic<bool> g_started{false};

std::mutex g_parts_mutex;
std::optional<QueueWorkerParts> g_test_parts;

std::mutex g_running_mutex;
// std::less<> lets running_delivery look up a string_view without building a string.
std::map<std::string, std::shared_ptr<TypingEnd>, std::less<>> g_running;

// The error text of an error reply, or its status.
std::string worker_reply_message(const ChatReply& reply) {
  // Parsing without exceptions: a body that isn't JSON gives a value that is no object, so a plain
  // 502 reply reads "status 502".
  auto parsed = json::parse(reply.body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const auto& error = parsed["error"];
    if (error.contains("message") && error["message"].is_string()) return error["message"].get<std::string>();
  }
  return fmt::format("status {}", reply.status);
}

bool worker_success(int status) { return status >= 200 && status <= 299; }

// Back at the front of the queue and off the typed list.
void put_back_waiting(AppState& state, Queued record) {
  // One hold over both lists, so nobody who takes the lock finds the id in both or in neither. The
  // front matters: a pass takes a chat's first message, so this one stays ahead of later ones.
  auto held = hold_queue();
  auto typed = load_typed(state, held);
  std::erase_if(typed, [&](const TypedEntry& e) { return e.id == record.id; });
  save_typed(state, held, std::move(typed));
  auto queue = load_queue(state, held);
  queue.insert(queue.begin(), std::move(record));
  save_queue(state, held, std::move(queue));
}

// Out of the queue and onto the typed list; false when it no longer waits.
bool take_waiting(AppState& state, const std::string& id) {
  auto held = hold_queue();
  auto queue = load_queue(state, held);
  const auto removed = std::erase_if(queue, [&](const Queued& q) { return q.id == id; });
  save_queue(state, held, std::move(queue));
  if (removed == 0) return false;
  save_typed(state, held, add_typed(load_typed(state, held), id, now_unix_ms()));
  return true;
}

// The worker's handling of one chosen record.
Task<void> handle_chosen(std::shared_ptr<AppState> state, QueueWorkerTable& table, QueueWorkerParts parts,
                         Queued record) {
  // Only attempts that took a message out of the queue are stamped; finding the chat busy doesn't
  // start the spacing.
  if (auto last = table.last_attempts.find(record.chat);
      last != table.last_attempts.end() && steady_ms() - last->second < timing_ms("queue_chat_spacing"))
    co_return;

  bool busy = true;
  try {
    auto job = [busy_fn = parts.busy, chat = record.chat] { return busy_fn(chat); };
    busy = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    // A failed check counts as busy, which leaves the message waiting untouched.
    busy = true;
  }
  if (busy) co_return;

  // The record is a copy from the start of the pass, and the lock was free since then. If the
  // message has left the queue meanwhile, it must not be sent.
  if (!take_waiting(*state, record.id)) co_return;
  table.last_attempts[record.chat] = steady_ms();

  std::optional<std::string> title;
  try {
    auto job = [find = parts.find_title, chat = record.chat] { return find(chat); };
    title = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    title.reset();
  }

  if (!title) {
    // If the limit were 3, the misses with tries at 0, 1 and 2 would put the message back with 1,
    // 2 and 3, and the fourth would drop it. A lookup that threw counts as a miss.
    if (record.tries >= timing_ms("queue_missing_tries")) {
      unmark_typed(*state, record.id);
      app_log(*state, "err", "A waiting message's chat no longer exists in Claude Desktop; it was dropped");
      co_return;
    }
    ++record.tries;
    put_back_waiting(*state, std::move(record));
    co_return;
  }

  // Shared with send, so the end of the typing can still be awaited after the reply has come.
  auto end = std::make_shared<TypingEnd>();
  auto send = parts.send;
  ChatReply reply = co_await send(state, *title, record.body, end);
  bool typed = worker_success(reply.status);
  if (!typed && reply.status >= 400 && reply.status <= 499) {
    // Refused for what it is: trying again would hold the chat's later
    // messages behind it for ever.
    unmark_typed(*state, record.id);
    app_log(*state, "err",
            fmt::format("A waiting message couldn't be typed in and was dropped: {}", worker_reply_message(reply)));
    co_return;
  }
  // A typing that outlived the answer's limit may still go in.
  if (!typed) typed = co_await typing_ended(end);
  if (typed) {
    app_log(*state, "info", "Typed in a message that waited for Claude to finish");
    co_return;
  }
  // The chat was found, so the row of misses is broken and the count starts again.
  record.tries = 0;
  put_back_waiting(*state, std::move(record));
}

}  // namespace

QueueWorkerParts real_queue_worker_parts() {
  QueueWorkerParts parts;
  parts.busy = [](const std::string& chat) { return histories::cli_session_working(chat); };
  parts.find_title = [](const std::string& chat) {
    return histories::desktop_chat_title(chat, picked_claude_accounts());
  };
  parts.send = send_to_claude_desktop;
  return parts;
}

Task<void> queue_worker_pass(std::shared_ptr<AppState> state, QueueWorkerTable& table, QueueWorkerParts parts) {
  std::vector<Queued> chosen;
  {
    // The hold ends with this block; take_waiting locks the same mutex later. For messages a1 and
    // a2 of chat A and b1 of chat B, a1 and b1 are chosen.
    auto held = hold_queue();
    std::set<std::string, std::less<>> chats;
    for (auto& q : load_queue(*state, held))
      if (chats.insert(q.chat).second) chosen.push_back(std::move(q));
  }
  // One after another: a slow typing holds up the chats after it, and an exception leaves the rest
  // waiting for the next pass.
  for (auto& record : chosen) co_await handle_chosen(state, table, parts, std::move(record));
}

Task<void> run_queue_worker(std::shared_ptr<AppState> state) {
  // Lives as long as the loop, so the spacing between attempts holds across passes.
  QueueWorkerTable table;
  for (;;) {
    co_await sleep_ms(timing_ms("queue_worker_period"));
    QueueWorkerParts parts;
    {
      std::lock_guard lock(g_parts_mutex);
      parts = g_test_parts ? *g_test_parts : real_queue_worker_parts();
    }
    try {
      co_await queue_worker_pass(state, table, std::move(parts));
    } catch (...) {
      app_log(*state, "err", "The message queue's pass failed: " + current_exception_message());
    }
  }
}

void start_queue_worker(std::shared_ptr<AppState> state) {
  if (g_started.exchange(true)) return;
  spawn_task(run_queue_worker(std::move(state)));
}

bool queue_worker_started() { return g_started.load(); }

// A message still waiting makes the chat busy too, so a new one can't overtake it. The lock is
// released before the session check.
bool chat_busy(AppState& state, const std::string& chat) {
  {
    auto held = hold_queue();
    auto queue = load_queue(state, held);
    if (std::ranges::any_of(queue, [&](const Queued& q) { return q.chat == chat; })) return true;
  }
  return histories::cli_session_working(chat);
}

DeliveryGuard::DeliveryGuard(std::shared_ptr<AppState> state, std::string id, bool note)
    : state_(std::move(state)), id_(std::move(id)), note_(note) {
  settled_->start();
  std::lock_guard lock(g_running_mutex);
  g_running[id_] = settled_;
}

// The callback holds copies instead of this, so it doesn't depend on the guard still existing.
// finish comes last: whoever waits on it then finds the id already off the typed list if the
// message didn't go in. Exceptions stop here, since one leaving a destructor would end the
// program.
DeliveryGuard::~DeliveryGuard() {
  auto settle = [state = state_, id = id_, note = note_, settled = settled_](bool keep) {
    if (!keep) {
      unmark_typed(*state, id);
      if (note) app_log(*state, "info", "It didn't go in; it may be sent again");
    }
    {
      std::lock_guard lock(g_running_mutex);
      // A later guard for the same id may have replaced the entry; only this guard's own is
      // removed.
      if (auto it = g_running.find(id); it != g_running.end() && it->second == settled) g_running.erase(it);
    }
    settled->finish(keep);
  };
  try {
    if (delivered_) settle(true);
    else typing_->settle(settle);
  } catch (...) {
  }
}

// The shared pointer stays usable after the entry is erased; null means no delivery of that id is
// running.
std::shared_ptr<TypingEnd> running_delivery(std::string_view id) {
  std::lock_guard lock(g_running_mutex);
  auto it = g_running.find(id);
  return it == g_running.end() ? nullptr : it->second;
}

#ifdef TOVAN_TEST_HOOKS
// Takes effect from the next pass, as the worker copies its parts before each one; nullopt brings
// the real ones back.
void set_queue_worker_parts_for_tests(std::optional<QueueWorkerParts> parts) {
  std::lock_guard lock(g_parts_mutex);
  g_test_parts = std::move(parts);
}
#endif

}  // namespace tovan
