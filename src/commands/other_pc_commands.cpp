// The window's way to this PC's API and to other PCs' through the relay:
// pc_call, pc_picture and upload_file, the list of other PCs and their
// Claude chats.
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "commands/commands.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/fast_json.h"
#include "core/http_client.h"
#include "core/json_fields.h"
#include "core/local_call.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/url_text.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;

// A larger answer is not one the window can use.
constexpr size_t k_answer_limit = 64ull * 1024 * 1024;
// The most file bytes one upload request carries.
constexpr uint64_t k_upload_piece = 2 * 1024 * 1024;
// Another PC's chat list or history; a larger one is refused.
constexpr size_t k_other_pc_reply_limit = 16ull * 1024 * 1024;

// Holds its own copies of the address and code, so a job on the blocking pool can use it without
// going back to the settings.
struct Target {
  std::string base;   // ends in "/v1"
  std::string token;
  std::string label;  // for messages
  // Set only for the loopback address; auth_headers adds the local-call secret on the strength of
  // it.
  bool this_pc = false;
};

// A missing or empty pc means this PC, reached over loopback at the configured port. Any other
// value must equal the id of an entry in other_pcs, and the address is then built from the
// relay's.
std::expected<Target, std::string> resolve_target(AppState& state, const std::optional<std::string>& pc) {
  const Settings settings = settings_snapshot(state);
  if (!pc || pc->empty())
    return Target{fmt::format("http://127.0.0.1:{}/v1", settings.port), settings.access_code, "This PC", true};
  for (const auto& other : settings.other_pcs) {
    if (other.id != *pc) continue;
    // Slashes at the end are cut so that the join below doesn't double them.
    std::string relay = settings.bridge_url;
    while (!relay.empty() && relay.back() == '/') relay.pop_back();
    return Target{fmt::format("{}/p/{}/v1", relay, other.id), other.code,
                  other.name.empty() ? "That computer" : other.name, false};
  }
  return std::unexpected("That computer isn't known here");
}

HttpHeaders auth_headers(const Target& target) {
  HttpHeaders headers = {{"Authorization", "Bearer " + target.token}};
  // Only this PC's own server may learn the per-run secret.
  if (target.this_pc) headers.emplace_back(std::string(k_local_call_header), local_call_secret());
  return headers;
}

// 404 becomes "404 Not Found", while a code Beast has no name for, such as 299, stays a bare
// number. The clamp keeps a negative status from turning into a huge unsigned one.
std::string status_text(int status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(static_cast<unsigned>(std::clamp(status, 0, 999)));
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// The whole answer with a fresh client, refusing one over the limit.
HttpResult<HttpResponse> send_capped(HttpRequest request, size_t limit = k_answer_limit) {
  HttpResponse answer;
  bool too_large = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](int status, const HttpHeaders& headers) {
    answer.status = status;
    answer.headers = headers;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Checked before the append, so the body never grows past the limit; one of exactly limit
    // bytes still passes.
    if (answer.body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    answer.body.append(chunk);
    return true;
  };
  auto sent = http_stream(HttpClientConfig{0}, request, handlers);
  // Tested before sent, so that an answer cut off by on_chunk gets the size message whatever
  // http_stream reports for the stopped transfer.
  if (too_large)
    return std::unexpected(HttpError{fmt::format("The answer is larger than {} MiB.", limit / (1024 * 1024))});
  if (!sent) return std::unexpected(sent.error());
  return answer;
}

// Parses without exceptions: text that isn't JSON, such as an HTML error page, yields the
// fallback.
Json parse_or(const std::string& body, Json fallback) {
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

// Only POST is recognized, in any letter case; with every other method the request keeps
// HttpRequest's default method and the body is not sent. A failed status gives the server's own
// error message if the answer holds one, else the label and the status.
CommandResult pc_call(const Target& target, const std::string& method, const std::string& path,
                      const std::optional<Json>& body) {
  HttpRequest request;
  request.url = target.base + path;
  request.headers = auth_headers(target);
  if (ascii_equal_ignoring_case(method, "POST")) {
    request.method = "POST";
    // A missing or null body goes out as an empty object, so that the request still carries valid
    // JSON to match its content type.
    request.body = body && !body->is_null() ? compact_json(*body) : "{}";
    request.headers.emplace_back("Content-Type", "application/json");
  }
  // Chat completions have a time limit of their own. The text is looked for anywhere in the path,
  // so a query after it makes no difference.
  request.timeout_ms =
      timing_ms(path.find("/chat/completions") != std::string::npos ? "pc_call_chat_limit" : "pc_call_limit");
  auto answer = send_capped(std::move(request));
  if (!answer) return std::unexpected(fmt::format("{} didn't answer: {}", target.label, answer.error().message));
  // Parsed before the status is looked at, because a failed answer may carry a message. A
  // successful answer that isn't JSON comes back as "{}".
  const Json value = parse_or(answer->body, Json::object());
  if (answer->ok()) return compact_json(value);
  if (auto message = error_body_message(value)) return std::unexpected(*message);
  return std::unexpected(fmt::format("{} didn't answer ({})", target.label, status_text(answer->status)));
}

// Returns the picture as a JSON string holding a data URL, so the page needs neither the address
// nor the token to show it. Base64 adds a third: 3 MiB of picture become 4 MiB of text.
CommandResult pc_picture(const Target& target, const std::string& path) {
  HttpRequest request;
  request.url = target.base + path;
  request.headers = auth_headers(target);
  request.timeout_ms = timing_ms("pc_picture_limit");
  auto answer = send_capped(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->ok()) return std::unexpected(fmt::format("no picture ({})", status_text(answer->status)));
  std::string type = answer->header("content-type").value_or("");
  // The type becomes part of the data URL, so a missing one, or one with other characters than
  // visible ASCII, is replaced by the JPEG type.
  if (type.empty() || !is_visible_ascii(type)) type = "image/jpeg";
  return json_string(fmt::format("data:{};base64,{}", type, base64_encode(answer->body)));
}

// Sends the file in order, one request at a time; each names the same id, its own offset and the
// total. The loop ends at the answer that says done, or at the first error, and no piece is tried
// again.
CommandResult upload_file(const Target& target, const fs::path& path) {
  std::string name = utf8_lossy(path.filename().string());
  if (name.empty()) name = "file";
  auto file = platform::OpenFile::open(path);
  if (!file) return std::unexpected(file.error().system_text());
  // Taken once, so every piece reports the same total even if the file grows meanwhile.
  const uint64_t total = file->size();
  // An empty file has no piece to send, and the loop would take its first empty read for a file
  // cut short.
  if (total == 0) return std::unexpected("That file is empty.");
  const std::string id = random_code(16);
  uint64_t at = 0;
  for (;;) {
    auto piece = file->read_range(at, k_upload_piece);
    if (!piece) return std::unexpected(piece.error().system_text());
    // Reached when the file runs out before an answer has said done; without this check the loop
    // would post empty pieces on and on.
    if (piece->empty()) return std::unexpected("The file ended before it was all sent.");
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/tovan/upload?id={}&name={}&at={}&total={}", target.base, id,
                              platform::percent_encode(name), at, total);
    request.headers = auth_headers(target);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.body = std::move(*piece);
    request.timeout_ms = timing_ms("upload_piece_limit");
    // Must be taken before the request is moved into send_capped, as its body can't be relied on
    // afterwards.
    const uint64_t length = request.body.size();
    auto answer = send_capped(std::move(request));
    if (!answer) return std::unexpected(fmt::format("Couldn't send it: {}", answer.error().message));
    // Unreadable text becomes null, which error_body_message takes as no message and the check for
    // done as not finished.
    const Json value = parse_or(answer->body, Json());
    if (!answer->ok()) return std::unexpected(error_body_message(value).value_or("Couldn't send it"));
    // Moves on by the bytes sent, not by the piece size: with full reads, a 5 MiB file is read at
    // 0, 2097152 and 4194304, and the last piece is 1048576 bytes long.
    at += length;
    // Only a JSON true ends the upload. Comparing as Json makes a done of 1 or "true" count as
    // unfinished instead of throwing, and is_object comes first because value() throws on anything
    // else.
    if (value.is_object() && value.value("done", Json()) == Json(true)) {
      auto where = value.find("path");
      if (where == value.end() || !where->is_string()) return std::unexpected("Sent, but it didn't say where it went");
      return json_string(where->get<std::string>());
    }
  }
}

// A JSON reply of another PC, reached through the relay with its code.
CommandResult fetch_from_other_pc(AppState& state, const std::string& id, const std::string& path) {
  // A copy, so that known, which points into it, stays valid while the request runs even if the
  // settings change.
  const Settings settings = settings_snapshot(state);
  const auto known = std::find_if(settings.other_pcs.begin(), settings.other_pcs.end(),
                                  [&](const OtherPc& pc) { return pc.id == id; });
  if (known == settings.other_pcs.end()) return std::unexpected("That computer isn't known here");
  const std::string relay = without_trailing_slashes(settings.bridge_url);
  HttpRequest request;
  request.url = fmt::format("{}/p/{}/v1{}", relay, known->id, path);
  request.headers = {{"Authorization", "Bearer " + known->code}};
  request.timeout_ms = timing_ms("other_pc_fetch_limit");
  auto answer = send_capped(std::move(request), k_other_pc_reply_limit);
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->ok())
    return std::unexpected(fmt::format("{} didn't answer ({})", known->name.empty() ? "That computer" : known->name,
                                       status_text(answer->status)));
  // Unlike pc_call, which falls back to an empty object, a body that can't be read is an error
  // here.
  auto value = read_other_json(answer->body);
  if (!value) return std::unexpected(value.error());
  return compact_json(*value);
}

}  // namespace

// Takes the text out of {"error":{"message":"..."}} and gives nothing for any other shape. The
// type is checked at each level because the body comes from another program, and get<std::string>
// would throw on a message that is a number.
std::optional<std::string> error_body_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

CommandResult cmd_other_pcs(AppState& state, const CommandArgs&) {
  const Settings settings = settings_snapshot(state);
  Json pcs = Json::array();
  // The access codes are left out: the window names a PC by its id, and resolve_target looks up
  // the code when a call is made.
  for (const auto& pc : settings.other_pcs) pcs.push_back({{"id", pc.id}, {"kind", pc.kind}, {"name", pc.name}});
  return compact_json(Json{{"me", pc_name()}, {"pcs", std::move(pcs)}});
}

Task<CommandResult> cmd_other_pc_chats(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string id = args.text("id");
  // The job holds the shared pointer, which keeps the state alive until the fetch on the blocking
  // pool has finished.
  auto job = [state, id = std::move(id)] { return fetch_from_other_pc(*state, id, "/tovan/claude/chats"); };
  co_return co_await on_blocking_pool(std::move(job));
}

Task<CommandResult> cmd_other_pc_history(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string id = args.text("id");
  const std::string title = args.text("title");
  const std::string chat = args.text("chat");
  // Title and chat are free text inside a query, so both are encoded; otherwise an "&" in a title
  // would start a new parameter.
  std::string path = fmt::format("/tovan/claude/history?title={}&after=0&id={}", platform::percent_encode(title),
                                 platform::percent_encode(chat));
  auto job = [state, id = std::move(id), path = std::move(path)] { return fetch_from_other_pc(*state, id, path); };
  co_return co_await on_blocking_pool(std::move(job));
}

// The target is settled before the job is queued, so an unknown PC fails without taking up the
// pool. The job then owns everything it needs and doesn't touch the state.
Task<CommandResult> cmd_pc_call(std::shared_ptr<AppState> state, CommandArgs args) {
  const auto pc = args.text_or_null("pc");
  std::string method = args.text("method");
  std::string path = args.text("path");
  auto body = args.value_or_null("body");
  auto target = resolve_target(*state, pc);
  if (!target) co_return std::unexpected(target.error());
  auto job = [target = std::move(*target), method = std::move(method), path = std::move(path),
              body = std::move(body)] { return pc_call(target, method, path, body); };
  co_return co_await on_blocking_pool(std::move(job));
}

Task<CommandResult> cmd_pc_picture(std::shared_ptr<AppState> state, CommandArgs args) {
  const auto pc = args.text_or_null("pc");
  std::string path = args.text("path");
  auto target = resolve_target(*state, pc);
  if (!target) co_return std::unexpected(target.error());
  auto job = [target = std::move(*target), path = std::move(path)] { return pc_picture(target, path); };
  co_return co_await on_blocking_pool(std::move(job));
}

// Only the path goes to the pool; upload_file opens the file there, so a path that can't be opened
// is reported by the job.
Task<CommandResult> cmd_upload_file(std::shared_ptr<AppState> state, CommandArgs args) {
  const auto pc = args.text_or_null("pc");
  fs::path path = args.text("path");
  auto target = resolve_target(*state, pc);
  if (!target) co_return std::unexpected(target.error());
  auto job = [target = std::move(*target), path = std::move(path)] { return upload_file(target, path); };
  co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace tovan
