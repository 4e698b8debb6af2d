/*
 * Lets the phone read, continue and stop Codex CLI chats, and read Codex Desktop ones. Reads run
 * as jobs on the blocking pool; sending starts a tool run and waits for its whole answer, which is
 * then copied into a plain response. The CLI history reports failures as 404, while the two chat
 * lists and the desktop history fall back to an empty result with 200. Histories have their
 * pictures tagged with a chat id before they are sent.
 */
#include "server/routes/codex.h"

#include <fmt/format.h>

#include "bridges/codex/codex_cli_chats.h"
#include "bridges/codex/codex_desktop.h"
#include "bridges/codex/codex_history.h"
#include "bridges/codex/codex_locations.h"
#include "bridges/codex/codex_runner.h"
#include "bridges/codex/codex_stores.h"
#include "bridges/codex/codex_thread.h"
#include "core/crash.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "models/chat_replies.h"
#include "server/guard.h"

namespace tovan {

Task<Response> codex_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = query_value(*req, "id").value_or("");
  std::string failure;
  try {
    auto job = [id] { return codex::read_codex_history(id); };
    auto history = co_await on_blocking_pool(std::move(job));
    if (!history) co_return error_response(*state, 404, history.error());
    // Tagged only after a successful read, with the id the phone asked for; the desktop history
    // uses the id found in the reply instead.
    codex::tag_codex_pictures(*history, id);
    co_return json_response(200, *history);
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 404, failure);
}

Task<Response> codex_send_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = string_or_empty(req->json, "id");
  // The id is checked before anything else, so a bad one is refused before a run can start,
  // whatever the model and text are.
  if (!codex::is_valid_session_id(id)) co_return error_response(*state, 400, "Choose a Codex CLI chat.");
  const std::string model = string_or_empty(req->json, "model");
  const std::string text = string_or_empty(req->json, "text");
  if (trim_white(text).empty() || trim_white(model).empty())
    co_return error_response(*state, 400, "Choose a model and enter a message.");
  // The new message is the only one in the body; the earlier chat is named by codex_session and
  // not sent along.
  Json body{{"codex_session", id}, {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}};
  // The job owns the body and a share of the state, because the run can outlast this request.
  std::function<ToolOutcome()> job = [state, model, body = std::move(body)] {
    return codex::run_codex(*state, model, body);
  };
  auto run = start_tool_run(std::move(job));
  ReplyLabel label{fmt::format("codex-cli/{}", model), std::string(k_codex_cli_label)};
  // A phone that leaves drops the reply; the run goes on and stays stoppable.
  auto gone = req->caller_gone();
  ChatReply reply = co_await whole_answer_reply(std::move(label), state, std::move(run), std::move(gone));
  Response res;
  res.status = reply.status;
  // An empty content type is left out, so no blank header is sent.
  if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.body = std::move(reply.body);
  co_return res;
}

Task<Response> codex_stop_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = string_or_empty(req->json, "id");
  // The reply is 200 either way; the flag alone tells whether a run was stopped.
  co_return json_response(200, Json{{"stopped", codex::stop_codex_run(id)}});
}

Task<Response> codex_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  (void)state;
  (void)req;
  // The empty list is set up first and replaced only once the job has returned, so an exception
  // leaves it as it was and the phone still gets a "chats" array.
  Json reply{{"chats", Json::array()}};
  try {
    auto job = [] { return codex::list_codex_cli_chats(); };
    reply = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    // The list is best effort: a failed job is an empty list.
  }
  co_return json_response(200, reply);
}

Task<Response> codex_desktop_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  (void)state;
  (void)req;
  // Keeps the same fallback as the CLI list: without a result from the job, this empty array is
  // the answer.
  Json reply{{"chats", Json::array()}};
  try {
    auto job = [] { return codex::list_codex_desktop_chats(); };
    reply = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    // The list is best effort: a failed job is an empty list.
  }
  co_return json_response(200, reply);
}

Task<Response> codex_desktop_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  (void)state;
  const std::string id = query_value(*req, "id").value_or("");
  const std::string title = query_value(*req, "title").value_or("");
  // This stands if the read throws. It has no "id", so the tagging below then gets an empty one,
  // with no messages to go through.
  Json reply{{"messages", Json::array()}};
  try {
    auto job = [id, title] { return codex::read_codex_thread(id, title); };
    reply = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    // Best effort: a failed job is an empty history.
  }
  // The thread found may not be the one asked for: its pictures go by its own id.
  codex::tag_codex_pictures(reply, string_or_empty(reply, "id"));
  co_return json_response(200, reply);
}

}  // namespace tovan
