/*
 * Carries a phone message into a chat and uses its message id to keep it from being typed twice.
 * An id is first marked, then a DeliveryGuard accompanies the delivery and is told at the end
 * whether it succeeded; a second request with the same id waits for the running one and either
 * reports a repeat or takes over. Messages for a busy Claude Desktop chat may go to the queue
 * before any mark is made. Blocking work runs on the pool, and register_queue_deliveries has to
 * run before the chat route can reach these functions.
 */
#include "server/deliveries.h"

#include <fmt/format.h>

#include "bridges/claude/claude_send.h"
#include "bridges/desktop/cursor_chat.h"
#include "core/clock.h"
#include "core/crash.h"
#include "core/text.h"
#include "core/utf8.h"
#include "histories/chat_live.h"
#include "histories/desktop_chats.h"
#include "models/chat_messages.h"
#include "server/queue_store.h"
#include "server/queue_worker.h"

namespace tovan {

using nlohmann::json;

namespace {

bool delivery_success(int status) { return status >= 200 && status <= 299; }

// The empty completion, with the flag set when one is named.
ChatReply empty_delivery_completion(std::string_view flag = {}) {
  json value = chat_completion("", "");
  if (!flag.empty()) value[std::string(flag)] = true;
  return json_reply(200, value);
}

// A repeat is answered with status 200 and a flag, so the sender can treat the message as
// delivered.
ChatReply repeat_delivery_reply(AppState& state) {
  app_log(state, "info", "Already typed in; not again");
  return empty_delivery_completion("tovan_repeat");
}

// Whether the id stays marked once a delivery of it that still runs has
// settled.
Task<bool> typed_once_settled(std::shared_ptr<AppState> state, std::string id) {
  while (auto running = running_delivery(id)) co_await typing_ended(running);
  // Read only after the loop has found no running delivery, because a new one may have started
  // during each wait.
  co_return was_typed(*state, id);
}

// Marks the id for this delivery. False when it is typed in already; a
// delivery of it that still runs is waited for first, and when that one
// fails this one takes its place.
Task<bool> mark_for_delivery(std::shared_ptr<AppState> state, std::string id) {
  for (;;) {
    // mark_typed decides between requests that arrive together: the one for which it returns true
    // does the typing, the others go on below.
    if (mark_typed(*state, id)) co_return true;
    auto running = running_delivery(id);
    if (!running) {
      // Nothing runs, yet marking failed. Either an earlier delivery succeeded and its mark
      // remains, or the mark went away between the two calls and the loop tries again.
      if (was_typed(*state, id)) co_return false;
      continue;  // unmarked in between
    }
    co_await typing_ended(running);
  }
}

std::optional<std::string> delivery_chat_title(const std::string& chat) {
  return histories::desktop_chat_title(chat, picked_claude_accounts());
}

}  // namespace

Task<ChatReply> deliver_with_message_id(std::shared_ptr<AppState> state, json body, ChatDelivery where) {
  const std::string id = where.message_id;
  if (id.size() > k_message_id_most_bytes) co_return error_reply(*state, 400, "That message id is too long.");
  const bool by_id = where.backend == "claude-desktop-id";
  if (by_id && where.queue) {
    // The queue is asked before the marks, so a resent message that still waits for its turn is
    // reported as queued and not typed in beside the queue.
    if (is_queued(*state, id)) co_return empty_delivery_completion("tovan_queued");
    if (co_await typed_once_settled(state, id)) co_return repeat_delivery_reply(*state);
    bool busy = false;
    try {
      auto job = [state, chat = where.target] { return chat_busy(*state, chat); };
      busy = co_await on_blocking_pool(std::move(job));
    } catch (...) {
      // If the check fails the chat counts as idle, and the message is delivered directly instead
      // of being queued.
      busy = false;
    }
    if (busy) {
      // The id has not been marked yet at this point. The case already_there covers the same
      // message being queued by another request since the is_queued check; only a newly added one
      // is logged.
      switch (enqueue_message(*state, id, where.target, body)) {
        case Enqueued::added:
          app_log(*state, "info", "Claude is at work in that chat: the message waits on this PC for its turn");
          [[fallthrough]];
        case Enqueued::already_there:
          co_return empty_delivery_completion("tovan_queued");
        case Enqueued::full:
          co_return error_reply(*state, 503, "Too many messages are waiting on this PC. Try again later.");
      }
    }
  }

  if (!co_await mark_for_delivery(state, id)) co_return repeat_delivery_reply(*state);
  // Follows the mark directly, with no suspension in between, so a marked id has its guard from
  // the start.
  DeliveryGuard guard(state, id);
  // The time and the text are taken before sending because the arrival check below needs both: the
  // time must lie before the typing, and body is moved away by the send, after which the messages
  // pointer must not be used.
  const int64_t sent_at = now_ms();
  const json* messages = body.contains("messages") ? &body["messages"] : nullptr;
  const std::string text = user_message_text(last_user_message(messages)).value_or("");

  ChatReply reply;
  if (!by_id) {
    reply = co_await send_to_claude_desktop(state, where.target, std::move(body), guard.typing());
  } else {
    std::optional<std::string> title;
    try {
      auto look = [chat = where.target] { return delivery_chat_title(chat); };
      title = co_await on_blocking_pool(std::move(look));
    } catch (...) {
      title.reset();
    }
    if (!title) reply = error_reply(*state, 404, "That chat isn't open on this PC any more.");
    else reply = co_await send_to_claude_desktop(state, std::move(*title), std::move(body), guard.typing());
  }

  // An error reply doesn't prove that nothing was typed. The chat is searched for the same text
  // since sent_at, and a find turns the reply into a success, so the sender has no reason to send
  // it again. If the search throws, the error stands.
  if (by_id && !delivery_success(reply.status)) {
    bool arrived = false;
    try {
      auto look = [chat = where.target, text, sent_at] {
        return histories::message_arrived_job(chat, text, sent_at, picked_claude_accounts());
      };
      arrived = co_await on_blocking_pool(std::move(look));
    } catch (...) {
      arrived = false;
    }
    if (arrived) {
      app_log(*state, "info", "It went in after all");
      reply = empty_delivery_completion();
    }
  }
  // Comes after the correction above, so a message that did arrive counts as delivered.
  guard.set_delivered(delivery_success(reply.status));
  co_return reply;
}

std::string cursor_delivery_text(std::string_view message, const std::vector<std::filesystem::path>& saved) {
  std::string text(message);
  if (!saved.empty()) {
    text += "\n\nSent from the phone, saved on this PC:";
    for (const auto& line : bullet_lines(saved)) text += "\n" + line;
  }
  // With an empty message and one saved file, the trim removes the two leading line breaks and the
  // text begins with "Sent from the phone".
  return trim_white(text);
}

Task<ChatReply> deliver_to_cursor_chat(std::shared_ptr<AppState> state, json body, ChatDelivery where) {
  const std::string id = where.message_id;
  if (id.size() > k_message_id_most_bytes) co_return error_reply(*state, 400, "That message id is too long.");
  std::optional<DeliveryGuard> guard;
  // The id is optional here. Without one there is no mark and no guard, and a repeated request is
  // typed again.
  if (!id.empty()) {
    if (!co_await mark_for_delivery(state, id)) co_return repeat_delivery_reply(*state);
    guard.emplace(state, id, false);
  }

  std::string text;
  try {
    auto prepare = [state, body = std::move(body)] {
      const json* messages = body.contains("messages") ? &body["messages"] : nullptr;
      const json* message = last_user_message(messages);
      // When the attachments can't be saved the list is empty, and the message is still typed,
      // just without file lines.
      auto saved = save_user_attachments(message, *state).value_or(std::vector<std::filesystem::path>{});
      return cursor_delivery_text(user_message_text(message).value_or(""), saved);
    };
    text = co_await on_blocking_pool(std::move(prepare));
  } catch (...) {
    co_return error_reply(*state, 500, current_exception_message());
  }
  app_log(*state, "in", fmt::format("Phone → Cursor: {}", squash_and_clip(text, 160)));

  // The job runs to its end even when the phone goes away; the guard waits
  // for that end before it lets the id be typed again.
  using Outcome = std::expected<std::expected<void, std::string>, std::string>;
  // Outcome has two layers: the outer error is an exception from the job, the inner one a failure
  // reported by the Cursor call. No outcome at all means the wait ended without an answer. The
  // replies below keep these apart as 500, 502 and 500.
  auto answer = std::make_shared<OneShotAnswer<Outcome>>(co_await asio::this_coro::executor);
  // Without a guard a fresh TypingEnd takes its place, so the job needs no second path. It is
  // started before the job is submitted, so finish can't come before start.
  std::shared_ptr<TypingEnd> end = guard ? guard->typing() : std::make_shared<TypingEnd>();
  end->start();
  submit_blocking([answer, end, composer = where.target, text] {
    Outcome outcome;
    try {
      outcome = cursor::send_to_cursor_chat(composer, text);
    } catch (...) {
      outcome = std::unexpected(current_exception_message());
    }
    // Has to be read before the next line moves outcome away.
    const bool typed = outcome && *outcome;
    answer->set(std::move(outcome));
    end->finish(typed);
  });
  // A year is in effect no limit: the reply waits for the job.
  auto outcome = co_await OneShotAnswer<Outcome>::wait(answer, std::chrono::hours(24 * 365));
  ChatReply reply;
  if (!outcome) reply = error_reply(*state, 500, "The Cursor typing was cancelled.");
  else if (!*outcome) reply = error_reply(*state, 500, outcome->error());
  else if (!**outcome) reply = error_reply(*state, 502, fmt::format("Cursor: {}", (*outcome)->error()));
  else reply = empty_delivery_completion();
  if (guard) guard->set_delivered(delivery_success(reply.status));
  co_return reply;
}

void register_queue_deliveries() {
  change_chat_backends([](ChatBackends& b) {
    b.deliver_with_message_id = deliver_with_message_id;
    b.deliver_to_cursor_chat = deliver_to_cursor_chat;
  });
}

}  // namespace tovan
