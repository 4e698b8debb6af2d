/*
 * Lets the phone list, cancel or send at once the messages held in the queue store. Each handler
 * loads, changes and saves the queue inside one block that owns the hold, and leaves that block
 * before it awaits anything. queue_send_now takes its message out first, types it with no hold,
 * and takes a new hold to put it back if the typing failed.
 */
#include "server/routes/queue.h"

#include "bridges/claude/claude_send.h"
#include "core/json_fields.h"
#include "histories/desktop_chats.h"
#include "server/guard.h"
#include "server/queue_store.h"

namespace tovan {

namespace {

// A body that is no JSON object yields an empty id instead of an error.
std::string queue_body_id(const Request& req) { return req.json.is_object() ? string_or_empty(req.json, "id") : ""; }

}  // namespace

Task<Response> queue_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string chat = query_value(*req, "chat").value_or("");
  Json list = Json::array();
  {
    auto held = hold_queue();
    for (const auto& q : load_queue(*state, held))
      if (q.chat == chat) list.push_back(Json{{"id", q.id}, {"at", q.at}});
  }
  co_return json_response(200, Json{{"queued", std::move(list)}});
}

Task<Response> queue_cancel(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = queue_body_id(*req);
  size_t removed = 0;
  {
    auto held = hold_queue();
    auto queue = load_queue(*state, held);
    removed = std::erase_if(queue, [&](const Queued& q) { return q.id == id; });
    // The store is written only when something was removed; an id that has already gone answers
    // cancelled: false.
    if (removed) save_queue(*state, held, std::move(queue));
  }
  if (removed) app_log(*state, "info", "A waiting message was called back from the phone");
  co_return json_response(200, Json{{"cancelled", removed > 0}});
}

Task<Response> queue_send_now(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = queue_body_id(*req);
  std::optional<Queued> record;
  {
    auto held = hold_queue();
    auto queue = load_queue(*state, held);
    auto it = std::ranges::find_if(queue, [&](const Queued& q) { return q.id == id; });
    if (it != queue.end()) {
      // The message leaves the queue before the typing starts, so another handler that loads the
      // queue meanwhile won't find it and type it a second time.
      record = std::move(*it);
      queue.erase(it);
      save_queue(*state, held, std::move(queue));
      // The id is noted as typed under the same hold as the removal, and the failure path below
      // takes the note back.
      save_typed(*state, held, add_typed(load_typed(*state, held), id, now_unix_ms()));
    }
  }
  if (!record) co_return json_response(200, Json{{"sent", false}});

  std::optional<std::string> title;
  try {
    auto look = [chat = record->chat] { return histories::desktop_chat_title(chat, picked_claude_accounts()); };
    title = co_await on_blocking_pool(std::move(look));
  } catch (...) {
    // A failed lookup counts as no title, which skips the typing and puts the message back.
    title.reset();
  }
  bool typed = false;
  if (title) {
    auto end = std::make_shared<TypingEnd>();
    auto reply = co_await send_to_claude_desktop(state, *title, record->body, end);
    typed = reply.status >= 200 && reply.status <= 299;
    // A typing that outlived the answer's limit may still go in: the message
    // goes back only once it has surely failed.
    if (!typed) typed = co_await typing_ended(end);
  }
  if (!typed) {
    {
      auto held = hold_queue();
      auto typed_list = load_typed(*state, held);
      // Undoes both halves of the removal under one hold: the typed note goes, and the message
      // returns to the front with a fresh time and no tries counted.
      std::erase_if(typed_list, [&](const TypedEntry& e) { return e.id == id; });
      save_typed(*state, held, std::move(typed_list));
      auto queue = load_queue(*state, held);
      record->at = now_unix_ms();
      record->tries = 0;
      queue.insert(queue.begin(), std::move(*record));
      save_queue(*state, held, std::move(queue));
    }
    co_return error_response(*state, 502, "Couldn't type it into Claude Desktop; it is still waiting");
  }

  bool pressed = false;
  try {
    auto press = [state] { return press_send_now_job(*state); };
    pressed = co_await on_blocking_pool(std::move(press));
  } catch (...) {
    // The text is already typed by now, so a failed press only turns "now" false; the message is
    // not put back.
    pressed = false;
  }
  app_log(*state, "info",
          pressed ? "Sent a waiting message now, from the phone"
                  : "Typed in a waiting message from the phone; Claude Desktop holds it until Claude finishes");
  co_return json_response(200, Json{{"sent", true}, {"now", pressed}});
}

}  // namespace tovan
