/*
 * Answers a phone's requests to list, read and continue Claude Code chats, and to browse and
 * choose the folder for new ones. A handler takes its arguments from the query or the JSON body,
 * copies them into a job, awaits that job on the blocking pool and turns the result into JSON or
 * an error reply. Reading a history start index is split in two: number_in_query finds and decodes
 * the value, start_index makes it a number. The Claude Desktop history handler leans on the same
 * pair.
 */
#include "server/routes/claude_code.h"
#include "core/json_fields.h"

#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "bridges/claude/cli_chats.h"
#include "bridges/claude/folder_picker.h"
#include "core/crash.h"
#include "core/utf8.h"
#include "platform/url_text.h"
#include "server/guard.h"

namespace tovan {

namespace {

std::string query_text(const Request& req, std::string_view key) { return query_value(req.query, key).value_or(""); }

}  // namespace

// The first value of the key as sent, with its escapes decoded but a "+" kept:
// the start index may be led by one, which form decoding would make a space.
std::string number_in_query(const Request& req, std::string_view key) {
  std::string_view rest = req.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = piece.find('=');
    // Keys are form decoded but values are not: "after=%2B12&after=5" stops at the first pair and
    // gives "+12", which start_index reads as 12. Without a "=", eq is npos and the whole piece is
    // the key.
    if (platform::form_decode(piece.substr(0, eq)) != key) continue;
    // A bare key ends the search with an empty text; later pairs with the same key are not looked
    // at.
    if (eq == std::string_view::npos) return {};
    return platform::percent_decode(piece.substr(eq + 1)).value_or(std::string());
  }
  return {};
}

uint64_t start_index(std::string_view text) {
  // from_chars takes no plus sign, so one is cut off by hand: "+12" gives 12, while "++12" fails
  // at the second plus and gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, so "12a" is 0 and not 12. A number beyond 64 bits comes
  // back with an error code and is 0 too.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

Task<Response> cli_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string failure;
  try {
    auto job = [] { return cli_chats_body(); };
    auto body = co_await on_blocking_pool(std::move(job));
    Response res;
    res.headers.push_back({"content-type", "application/json"});
    res.body_parts = {std::move(body)};
    co_return res;
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, fmt::format("Couldn't read the Claude Code chats: {}", failure));
}

Task<Response> cli_history_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = query_text(*req, "id");
  const uint64_t after = start_index(number_in_query(*req, "after"));
  std::string failure;
  try {
    auto job = [id, after] { return read_cli_history(id, after); };
    auto history = co_await on_blocking_pool(std::move(job));
    if (!history) co_return error_response(*state, 404, history.error());
    co_return json_response(200, histories::to_json(*history));
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, fmt::format("Couldn't read that chat: {}", failure));
}

Task<Response> cli_send_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string text = string_or_empty(req->json, "text");
  if (trim_white(text).empty()) co_return error_response(*state, 400, "There was no message to send.");
  const std::string id = string_or_empty(req->json, "id");
  const std::string folder = string_or_empty(req->json, "folder");
  std::string failure;
  try {
    // The job runs on another thread, so it holds copies of the texts and its own share of the
    // state, which keeps *state valid until it is done.
    auto job = [state, id, folder, text] { return cli_send_job(*state, id, folder, text); };
    auto sent = co_await on_blocking_pool(std::move(job));
    // A refusal from the job is the caller's 400; only an exception gets to the 500 below.
    if (!sent) co_return error_response(*state, 400, sent.error());
    co_return json_response(200, Json{{"delivered", true}});
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, fmt::format("Couldn't send that: {}", failure));
}

Task<Response> cli_folders_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string path = query_text(*req, "path");
  std::string failure;
  try {
    auto job = [state, path] { return cli_folders_job(*state, path); };
    auto folders = co_await on_blocking_pool(std::move(job));
    co_return json_response(200, folders);
  } catch (...) {
    failure = current_exception_message();
  }
  co_return error_response(*state, 500, fmt::format("Couldn't read the folders: {}", failure));
}

Task<Response> cli_folder_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string path = string_or_empty(req->json, "path");
  // Saving the settings writes files: off the run time's threads.
  auto job = [state, path] { return choose_cli_folder(*state, path); };
  // Nothing is caught here, unlike in the handlers above: a refusal brings its own status, and an
  // exception leaves this coroutine.
  auto chosen = co_await on_blocking_pool(std::move(job));
  if (!chosen) co_return error_response(*state, chosen.error().status, chosen.error().text);
  co_return json_response(200, Json{{"ok", true}});
}

}  // namespace tovan
