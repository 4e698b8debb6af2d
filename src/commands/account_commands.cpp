/*
 * Runs the window's commands for signing in to the account, linking other PCs and Google Drive.
 * The four account commands go through account_request, which builds one HTTP call, runs it on the
 * blocking pool and turns its outcome into JSON or a sentence for the user. Signing in takes two
 * commands in order: one requests a code for an email, the next trades that code for a token,
 * saves it and registers this PC. The token and email live in the settings, which refresh and
 * sign-out read and change. The peer and Drive commands hand their arguments on and shape the
 * reply.
 */
#include "commands/account_commands.h"

#include <fmt/format.h>

#include "core/async.h"
#include "core/codes.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/account_link.h"
#include "peers/drive.h"

namespace tovan {

namespace {

constexpr std::string_view k_no_sign_in = "Tovan didn't hand back a sign-in.";
constexpr std::string_view k_pc_refused = "Tovan wouldn't take this PC just now.";

// Trailing slashes are cut from bridge_url first, so the path is joined by a single slash however
// the setting was typed.
std::string account_address(AppState& state, std::string_view op) {
  return fmt::format("{}/account/{}", without_trailing_slashes(settings_snapshot(state).bridge_url), op);
}

std::string reach_failure(const HttpError& error) { return fmt::format("Couldn't reach Tovan: {}", error.message); }

// The service's own words for a refusal, when it gave them.
std::string refusal_text(const nlohmann::json& value) {
  // Looks for {"error":{"message":"..."}} and checks the type at each step, so a body of another
  // shape, or the null that account_request puts in place of a non-JSON one, falls through to the
  // general sentence.
  if (value.is_object())
    if (auto error = value.find("error"); error != value.end() && error->is_object())
      if (auto message = error->find("message"); message != error->end() && message->is_string())
        return message->get<std::string>();
  return "That didn't work.";
}

// A missing key, a value that isn't a string and a non-object all give an empty string, so callers
// test only for empty.
std::string text_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid UTF-8 is written as the replacement character; the default error handler would throw
// from dump instead.
std::string account_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive its caller's arguments across
// a suspension.
Task<std::expected<nlohmann::json, std::string>> account_request(std::shared_ptr<AppState> state, std::string op,
                                                                 std::optional<nlohmann::json> body, std::string token) {
  HttpRequest request;
  request.url = account_address(*state, op);
  if (body) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = account_json_text(*body);
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.timeout_ms = timing_ms("account_request_limit");
  // The job holds state as a shared_ptr, so http_client stays alive while a pool thread is using
  // it.
  auto send = [state, request = std::move(request)] {
    return send_to_service(state->http_client, request);
  };
  auto answer = co_await on_blocking_pool(std::move(send));
  if (!answer) co_return std::unexpected(reach_failure(answer.error()));
  // Parsing without exceptions gives a discarded value for bad JSON, which is turned into null.
  // This comes before the status check because a refusal's body may hold the sentence to show.
  auto value = nlohmann::json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (!answer->ok()) co_return std::unexpected(refusal_text(value));
  co_return value;
}

Task<CommandResult> cmd_account_code(std::shared_ptr<AppState> state, CommandArgs args) {
  nlohmann::json body = {{"email", trim_white(args.text("email"))}};
  auto answer = co_await account_request(state, "code", std::move(body), "");
  if (!answer) co_return std::unexpected(answer.error());
  // Only a JSON true counts as a new account: a missing key, 1 or "true" all answer "false".
  const bool fresh = answer->is_object() && answer->value("newAccount", nlohmann::json()) == true;
  co_return std::string(fresh ? "true" : "false");
}

// Order matters here: the token is checked, then saved, then used to register this PC, and the
// linked PCs are synced last.
Task<CommandResult> cmd_account_verify(std::shared_ptr<AppState> state, CommandArgs args) {
  const std::string email = trim_white(args.text("email"));
  nlohmann::json body = {
      {"code", trim_white(args.text("code"))}, {"email", email}, {"username", trim_white(args.text("username"))}};
  auto answer = co_await account_request(state, "verify", std::move(body), "");
  if (!answer) co_return std::unexpected(answer.error());
  const std::string token = text_at(*answer, "token");
  if (token.empty()) co_return std::unexpected(std::string(k_no_sign_in));
  // The typed email is the fallback; the account's own spelling replaces it when the answer has
  // one.
  std::string account_email = email;
  if (answer->is_object())
    if (auto account = answer->find("account"); account != answer->end() && account->is_object())
      if (auto e = account->find("email"); e != account->end() && e->is_string()) account_email = e->get<std::string>();

  // Token and email are set in one change, so no snapshot taken between them shows one without the
  // other.
  auto stored = change_settings(*state, [&](Settings& s) {
    s.account_token = token;
    s.account_email = account_email;
  });
  // A sign-in the next start would forget is not reported as done.
  if (!stored) co_return std::unexpected(unsaved_change_text(stored.error()));

  // Read again after the save, so the registration sends the settings as they stand now; if the
  // token is empty by then, the registration is skipped.
  const Settings now = settings_snapshot(*state);
  if (!now.account_token.empty()) {
    HttpRequest request;
    request.method = "POST";
    request.url = account_address(*state, "pc");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + now.account_token}};
    request.body = account_json_text({{"code", now.access_code}, {"name", pc_name()}, {"pc", now.pc_id}});
    request.timeout_ms = timing_ms("account_request_limit");
    auto send = [state, request = std::move(request)] {
      return send_to_service(state->http_client, request);
    };
    // The sign-in is already saved at this point. A failure below is returned as an error and
    // doesn't take the saved token back out.
    auto registered = co_await on_blocking_pool(std::move(send));
    if (!registered) co_return std::unexpected(reach_failure(registered.error()));
    if (!registered->ok()) co_return std::unexpected(std::string(k_pc_refused));
  }
  co_await sync_account_pcs(state);
  app_log(*state, "info",
          fmt::format("Signed in to Tovan as {}; devices on this account can reach this PC", account_email));
  co_return json_string(account_email);
}

// Without a token this answers "" and sends nothing. An answer without an email also gives "" and
// leaves the saved email alone, so only a real address overwrites it.
Task<CommandResult> cmd_account_refresh(std::shared_ptr<AppState> state, CommandArgs) {
  const std::string token = settings_snapshot(*state).account_token;
  if (token.empty()) co_return json_string("");
  auto answer = co_await account_request(state, "me", std::nullopt, token);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string email = text_at(*answer, "email");
  if (email.empty()) co_return json_string("");
  auto stored = change_settings(*state, [&](Settings& s) { s.account_email = email; });
  if (!stored) co_return std::unexpected(unsaved_change_text(stored.error()));
  co_return json_string(email);
}

// Signs out here first and tells the service second, so being offline can't keep this PC signed
// in.
Task<CommandResult> cmd_account_sign_out(std::shared_ptr<AppState> state, CommandArgs) {
  std::string kept;
  // Cleared here whatever the save does: the failed save is logged by it.
  (void)change_settings(*state, [&](Settings& s) {
    // The token is copied before it is cleared, because the service still needs it to know which
    // sign-in to end.
    kept = s.account_token;
    s.account_token.clear();
    s.account_email.clear();
  });
  // The service's answer is ignored: the command replies null either way. With no token kept there
  // is nothing to end, so no request goes out.
  if (!kept.empty()) (void)co_await account_request(state, "signout", nlohmann::json::object(), kept);
  co_return std::string("null");
}

Task<CommandResult> cmd_peer_link_code(std::shared_ptr<AppState> state, CommandArgs args) {
  auto linked = co_await peer_link_code(state, args.text("code"));
  if (!linked) co_return std::unexpected(linked.error());
  co_return json_string(*linked);
}

Task<CommandResult> cmd_linked_pcs(std::shared_ptr<AppState> state, CommandArgs) {
  const auto rows = co_await linked_pcs(state);
  co_return linked_pcs_json(rows);
}

// Answers "true" only when the removal succeeded and reported true; a failure and a plain false
// both read as "false".
CommandResult cmd_forget_pc(AppState& state, const CommandArgs& args) {
  const auto removed = remove_machine(state, args.text("name"));
  return std::string(removed && *removed ? "true" : "false");
}

CommandResult cmd_gdrive_status(AppState& state, const CommandArgs&) { return gdrive_status(state).dump(); }

CommandResult cmd_gdrive_save_client(AppState& state, const CommandArgs& args) {
  gdrive_save_client(state, args.text("id"), args.text("secret"));
  return std::string("null");
}

// Replies with the email as a JSON string, or passes on the error sentence of the sign-in.
Task<CommandResult> cmd_gdrive_sign_in(std::shared_ptr<AppState> state, CommandArgs) {
  auto email = co_await gdrive_sign_in(state);
  if (!email) co_return std::unexpected(email.error());
  co_return json_string(*email);
}

CommandResult cmd_gdrive_sign_out(AppState& state, const CommandArgs&) {
  gdrive_sign_out(state);
  return std::string("null");
}

}  // namespace tovan
