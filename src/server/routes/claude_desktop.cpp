/*
 * Serves the phone's screen for desktop chats: listing them, reading history and pictures,
 * answering prompts, starting, stopping and renaming chats, and handling accounts. Requests that
 * act on one chat look at its id first: a "cursor:" prefix sends them to the Cursor driver,
 * anything else to Claude Desktop's. File and window work is handed to the blocking pool in jobs
 * that own copies of their arguments, and the handler awaits the outcome. A driver's refusal comes
 * back as an error value and an unexpected failure as an exception, and many handlers answer the
 * two with different statuses.
 */
#include "server/routes/claude_desktop.h"

#include <fmt/format.h>

#include "bridges/claude/claude_chat_ops.h"
#include "bridges/claude/claude_new_chat.h"
#include "bridges/claude/claude_rename.h"
#include "bridges/claude/claude_code.h"
#include "bridges/claude/claude_typing.h"
#include "bridges/claude/claude_usage.h"
#include "bridges/desktop/cursor_chat.h"
#include "bridges/desktop/cursor_ops.h"
#include "bridges/claude/claude_window.h"
#include "core/clock.h"
#include "core/crash.h"
#include "core/json_fields.h"
#include "core/runtime.h"
#include "core/text_utils.h"
#include "histories/desktop_accounts.h"
#include "models/attachments.h"
#include "platform/desktop.h"
#include "server/claude_screen.h"
#include "server/file_reply.h"
#include "server/guard.h"
#include "server/routes/claude_code.h"

namespace tovan {

namespace {

std::string screen_query_text(const Request& req, std::string_view key) { return query_value(req, key).value_or(""); }

// A body key that is a string, trimmed; anything else is empty.
std::string trimmed_string(const Json& body, std::string_view key) {
  // The text is copied within this one expression, so the result does not depend on the string the
  // trimmed view was cut from.
  return std::string(trim_white_view(string_or_empty(body, key)));
}

// A chat id of Cursor's: the composer id after "cursor:".
std::optional<std::string> cursor_composer(std::string_view chat) {
  constexpr std::string_view prefix = "cursor:";
  if (!chat.starts_with(prefix)) return std::nullopt;
  // "cursor:ab1" gives "ab1". A bare "cursor:" gives an empty id, not nullopt, so it still counts
  // as a Cursor chat and goes to that driver.
  return std::string(chat.substr(prefix.size()));
}

// A driver's failure as the phone sees it: 502 "Claude Desktop: …" or "Cursor: …".
Response driver_error(AppState& state, bool cursor, std::string_view error) {
  return error_response(state, 502, fmt::format("{}: {}", cursor ? "Cursor" : "Claude Desktop", error));
}

}  // namespace

// Joins two independent sources, the last usage report and the line read from the desktop app, and
// fails only when neither has anything. The report is fitted to the signed-in account before the
// line is read.
Task<Response> claude_usage(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  Json limits = latest_claude_usage();
  // A discarded value is the JSON library's mark for a failed parse and is not the same as null.
  // It is made null here because the choice of reply below tests is_null.
  if (limits.is_discarded()) limits = nullptr;
  std::optional<std::string> signed_in;
  try {
    auto job = [] { return histories::find_signed_in_account(); };
    signed_in = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    // Not knowing the account does not end the request: usage_limits_for is then called with no
    // account and decides what is left of the limits.
    signed_in.reset();
  }
  limits = usage_limits_for(std::move(limits), signed_in);
  // An expected needs a starting value; this one is replaced whether the read returns or throws.
  std::expected<std::string, std::string> label = std::unexpected(std::string(k_usage_not_shown));
  try {
    auto job = [] { return read_desktop_usage(); };
    label = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    label = std::unexpected(current_exception_message());
  }
  // With a label the reply is 200 even if limits is null. With limits alone the label is an empty
  // string, so both keys are there in either case. With neither, the label's error becomes the 503
  // text.
  if (label) co_return json_response(200, Json{{"label", *label}, {"limits", limits}});
  if (!limits.is_null()) co_return json_response(200, Json{{"label", ""}, {"limits", limits}});
  co_return error_response(*state, 503, label.error());
}

// A failed read is answered like a chat with no prompt, with 200 and empty choices, so the phone
// sees no error from this route. Cursor is asked about one composer, while the Claude Desktop read
// takes no chat id and the id sent has no effect on it.
Task<Response> claude_asking(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string chat = screen_query_text(*req, "chat");
  const auto composer = cursor_composer(chat);
  if (composer) {
    cursor::CursorAsking asking;
    try {
      auto job = [id = *composer] { return cursor::read_cursor_asking_shared(id); };
      asking = co_await on_blocking_pool(std::move(job));
    } catch (...) {
      // Resets whatever was there to an empty question with no choices. The Cursor reply keeps its
      // "question" key even then, while the Claude Desktop one leaves it out.
      asking = {};
    }
    co_return json_response(200, Json{{"choices", asking.choices}, {"question", asking.question}});
  }
  std::expected<PermissionPrompt, std::string> prompt = std::unexpected(std::string());
  try {
    auto job = [] { return read_claude_asking(); };
    prompt = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    prompt = std::unexpected(current_exception_message());
  }
  // Buttons without a question text are still a prompt the phone can answer.
  if (!prompt || prompt->choices.empty()) co_return json_response(200, Json{{"choices", Json::array()}});
  co_return json_response(200, Json{{"choices", prompt->choices}, {"question", prompt->question}});
}

Task<Response> claude_answer(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string chat = string_or_empty(req->json, "chat");
  const std::string choice = string_or_empty(req->json, "choice");
  // Only the check is trimmed; the driver gets the choice exactly as the phone sent it, spaces
  // included.
  if (trim_white_view(choice).empty()) co_return error_response(*state, 400, "Nothing to press.");
  const auto composer = cursor_composer(chat);
  std::string failure;
  try {
    // The return type is written out so that both drivers' results leave the job as one type.
    // Capturing composer as well as chat saves parsing the id again on the pool thread.
    auto job = [state, chat, choice, composer]() -> std::expected<void, std::string> {
      if (composer) return cursor::answer_cursor_prompt(*composer, choice);
      return answer_claude_job(*state, chat, choice);
    };
    auto pressed = co_await on_blocking_pool(std::move(job));
    // A driver that ran and refused gives 502 with the app's name in front; an exception gives 500
    // with the bare message.
    if (!pressed) co_return driver_error(*state, composer.has_value(), pressed.error());
    co_return json_response(200, Json{{"pressed", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, failure);
}

// An empty or missing chat has no Cursor prefix, so it goes to stop_claude_job as an empty text;
// no 400 is given here.
Task<Response> claude_stop(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string chat = string_or_empty(req->json, "chat");
  const auto composer = cursor_composer(chat);
  std::string failure;
  try {
    auto job = [state, chat, composer]() -> std::expected<void, std::string> {
      if (composer) return cursor::stop_cursor_chat(*composer);
      return stop_claude_job(*state, chat);
    };
    auto stopped = co_await on_blocking_pool(std::move(job));
    if (!stopped) co_return driver_error(*state, composer.has_value(), stopped.error());
    co_return json_response(200, Json{{"stopped", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, failure);
}

Task<Response> claude_new_chat(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // The text goes on as sent; only a blank one is refused.
  std::string text = string_or_empty(req->json, "text");
  if (trim_white_view(text).empty()) co_return error_response(*state, 400, "There was nothing to hand over.");
  // Only the exact text "cursor" picks Cursor. A missing app, another word or "Cursor" with a
  // capital starts a Claude Desktop chat.
  const bool cursor = string_or_empty(req->json, "app") == "cursor";
  std::string failure;
  try {
    // The click setting is read while the job is being built, so a settings change made while the
    // job waits for a thread does not affect this chat.
    auto job = [state, text = std::move(text), cursor,
                from_bottom = settings_snapshot(*state).claude_click_from_bottom]() -> std::expected<void, std::string> {
      if (cursor) return cursor::new_cursor_chat(text);
      return new_chat_job(*state, text, from_bottom);
    };
    auto started = co_await on_blocking_pool(std::move(job));
    if (!started) co_return driver_error(*state, cursor, started.error());
    co_return json_response(200, Json{{"started", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, failure);
}

// The new name is handed on unchecked, blank or not, so accepting or refusing it is up to the
// driver, whose refusal becomes the 502.
Task<Response> claude_rename(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string chat = string_or_empty(req->json, "chat");
  const std::string name = string_or_empty(req->json, "name");
  const auto composer = cursor_composer(chat);
  std::string failure;
  try {
    auto job = [state, chat, name, composer]() -> std::expected<void, std::string> {
      if (composer) return cursor::rename_cursor_chat(*composer, name);
      return rename_chat_job(*state, chat, name);
    };
    auto renamed = co_await on_blocking_pool(std::move(job));
    if (!renamed) co_return driver_error(*state, composer.has_value(), renamed.error());
    co_return json_response(200, Json{{"renamed", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, failure);
}

// Runs without the blocking pool, as the text is only handed to add_cancellation. A false return
// from it means the text was not taken, and the phone gets a 503 in place of "cancelled".
Task<Response> claude_cancel_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Anything but a text counts as empty, which calls back nothing.
  if (!add_cancellation(string_or_empty(req->json, "text"))) co_return error_response(*state, 503, k_too_many_cancels);
  app_log(*state, "info", "A message was called back from the phone");
  co_return json_response(200, Json{{"cancelled", true}});
}

// The order matters: the setting is checked before any window is looked for, so a switched-off
// bridge never starts the app. After that a missing window only triggers a start in the
// background, and the list is gathered without waiting for it.
Task<Response> claude_chats_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  if (!settings_snapshot(*state).use_claude_desktop)
    co_return error_response(*state, 403, k_claude_switched_off);
  // Where no window can be driven, nothing is started and the sidebar is not
  // read: the list is what the files say.
  const bool drives = platform::desktop()->drives_windows();
  std::string failure;
  try {
    if (drives) {
      auto look = [] { return find_claude_window().has_value(); };
      const bool open = co_await on_blocking_pool(std::move(look));
      // exchange sets the flag and returns its old value in one step, so when two requests both
      // find no window, only the one that gets false submits the start. This handler does not put
      // the flag back to false.
      if (!open && !claude_starting().exchange(true)) submit_blocking([state] { start_claude_for_chats(*state); });
    }
    // The picked accounts and the time are taken here and passed by value, so the job works from
    // one fixed picture of them.
    auto job = [picked = picked_claude_accounts(), drives, now = now_ms()] {
      return gather_claude_chats(picked, drives, now);
    };
    auto list = co_await on_blocking_pool(std::move(job));
    // The gathering reports its own status and text; 200 is the only one that leads to a list. An
    // exception is always a 503.
    if (list.status != 200) co_return error_response(*state, list.status, list.error);
    if (list.from_sessions)
      app_log(*state, "info", fmt::format("Phone opened Vizoze Rudaru ({} chats)", list.chats.size()));
    co_return json_response(200, Json{{"chats", std::move(list.chats)}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 503, failure);
}

Task<Response> claude_start(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  app_log(*state, "info", "Phone asked to start Claude Desktop");
  // Checked before the job is made: where windows can't be driven, no start is tried and the phone
  // gets the same 503 status as for a failed one.
  if (!platform::desktop()->drives_windows()) co_return error_response(*state, 503, k_claude_not_installed);
  std::string failure;
  try {
    auto job = [] { return start_claude_desktop_job(); };
    auto started = co_await on_blocking_pool(std::move(job));
    if (!started) co_return error_response(*state, 503, started.error());
    co_return json_response(200, Json{{"started", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 503, failure);
}

Task<Response> claude_history(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string id = screen_query_text(*req, "id");
  std::string title = screen_query_text(*req, "title");
  const uint64_t after = start_index(number_in_query(*req, "after"));
  // Steps are dropped only for exactly "steps=0". A missing key is nullopt, which differs from
  // "0", so steps stay; "steps=false" keeps them too.
  const bool keep_steps = query_value(*req, "steps") != std::optional<std::string>("0");
  std::string failure;
  try {
    auto job = [id = std::move(id), title = std::move(title), after, keep_steps, picked = picked_claude_accounts(),
                drives = platform::desktop()->drives_windows()] {
      return claude_history_job(id, title, after, keep_steps, picked, drives);
    };
    auto history = co_await on_blocking_pool(std::move(job));
    if (!history) co_return error_response(*state, 404, history.error());
    // Written straight from the reply: the same bytes as its JSON value, its
    // kept messages sent from where they are kept.
    Response res;
    res.headers.push_back({"content-type", "application/json"});
    res.body_parts = histories::history_reply_parts(*history);
    co_return res;
  } catch (...) {
    failure = current_exception_message();
  }
  // An exception is reported as 404 as well, so the phone has one status for a history it can't
  // get.
  co_return error_response(*state, 404, failure);
}

Task<Response> claude_picture(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Opening the file and building the reply around it both happen in the job, which keeps the file
  // access off the awaiting thread. The picture's file is moved into the response, which then owns
  // it.
  auto job = [name = screen_query_text(*req, "name"), chat = screen_query_text(*req, "chat"), picked = picked_claude_accounts(),
              folder = attachments_dir(*state)]() -> std::expected<Response, PictureRefusal> {
    auto picture = open_claude_picture(name, chat, picked, folder);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return file_response(std::move(picture->file), picture->content_type);
  };
  std::string failure;
  try {
    auto reply = co_await on_blocking_pool(std::move(job));
    // A refusal carries its own status, while an exception is always a 404.
    if (!reply) co_return error_response(*state, reply.error().status, reply.error().text);
    co_return std::move(*reply);
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 404, failure);
}

Task<Response> claude_accounts_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [state] { return claude_accounts_reply(*state); };
  auto reply = co_await on_blocking_pool(std::move(job));
  co_return json_response(200, reply);
}

Task<Response> claude_accounts_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  AccountChange change;
  change.id = trimmed_string(req->json, "id");
  // The name is touched only if the body has a string for it. Without one the field keeps its
  // default, while a name of spaces is set to an empty text, so the two cases stay apart for
  // change_claude_accounts.
  if (const std::string* name = string_field(req->json, "name")) change.name = std::string(trim_white_view(*name));
  change.choose = true_field(req->json, "choose");
  change.pick = true_field(req->json, "pick");
  auto job = [state, change] { return change_claude_accounts(*state, change); };
  auto changed = co_await on_blocking_pool(std::move(job));
  if (!changed) co_return error_response(*state, 500, changed.error());
  // The accounts are read again in a second job, started only once the change has succeeded, so
  // the reply shows the state after it and has the same form as the GET.
  auto reply_job = [state] { return claude_accounts_reply(*state); };
  auto reply = co_await on_blocking_pool(std::move(reply_job));
  co_return json_response(200, reply);
}

Task<Response> claude_accounts_chats(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [account = screen_query_text(*req, "account")] { return claude_account_chats(account); };
  auto reply = co_await on_blocking_pool(std::move(job));
  co_return json_response(200, reply);
}

// Refusals and exceptions both end in 409. On success the job's value is the chat's title, used
// for the log line and the reply.
Task<Response> claude_accounts_continue(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string failure;
  try {
    auto job = [account = trimmed_string(req->json, "account"), id = trimmed_string(req->json, "id")] {
      return histories::carry_chat_on(account, id);
    };
    auto carried = co_await on_blocking_pool(std::move(job));
    if (!carried) co_return error_response(*state, 409, carried.error());
    app_log(*state, "info", fmt::format("Phone carried \u201c{}\u201d on in the signed-in Claude account", *carried));
    co_return json_response(200, Json{{"ok", true}, {"title", *carried}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 409, failure);
}

}  // namespace tovan
