/*
 * Turns HTTP requests into browser job calls on the blocking pool and maps each result to JSON
 * text or an error status. The closures hold the shared state and, where they need it, the
 * request, so both outlive the wait for the pool. The extension's poll does more: for an upload
 * command that names a path, it opens the file and streams the reply through UploadPieces. The
 * agent tool route reads its own body and hands the text to handle_tools_rpc.
 */
#include "server/routes/browser.h"
#include "server/routes/file_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agents/browser_jobs.h"
#include "agents/tools.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "server/guard.h"
#include "server/limits.h"
#include "server/router.h"

namespace tovan {

namespace {

using nlohmann::json;

// Compared with the error text of browser_extension_approve to choose 404, so the wording must
// match exactly.
constexpr std::string_view k_no_job = "No browser job with that id.";
// A multiple of 3, so every piece encodes without padding but the last.
constexpr uint64_t k_upload_piece = 3 * 256 * 1024;

// A body that isn't an object, a missing key and a value that isn't text all give an empty string.
std::string text_or_empty(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response json_text_response(std::string text) {
  Response res = empty_response(200);
  res.set_header("content-type", "application/json");
  res.body = std::move(text);
  return res;
}

// error_status counts only when the reply holds an error; a good reply is sent as 200 with its
// text unchanged.
Response answer(AppState& state, const BrowserReply& reply, int error_status) {
  if (reply) return json_text_response(*reply);
  return error_response(state, error_status, reply.error());
}

// ---- the upload step ----

struct UploadPieces {
  platform::OpenFile file;
  std::string prefix;
  std::string suffix;
  // File bytes already encoded; the next read starts here.
  uint64_t offset = 0;
  int stage = 0;  // prefix, file, suffix, done
};

// A file that changes size meanwhile breaks the reply off: its announced
// length can no longer be kept.
std::optional<std::string> next_upload_piece_now(UploadPieces& up) {
  // Each call gives one piece: the prefix, then one per read while stage stays 1, then the suffix,
  // then nullopt to end the body. A file of 1,000,000 bytes takes two reads, of 786,432 and
  // 213,568 bytes. An empty file goes straight from prefix to suffix.
  switch (up.stage) {
    case 0:
      up.stage = 1;
      return std::move(up.prefix);
    case 1: {
      const uint64_t size = up.file.size();
      if (up.offset < size) {
        const uint64_t want = std::min(k_upload_piece, size - up.offset);
        auto bytes = up.file.read_range(up.offset, want);
        if (!bytes || bytes->size() != want) throw BodyBrokenOff("the file to upload shrank while it was sent");
        up.offset += want;
        return base64_encode(*bytes);
      }
      // Asks for one byte just past the expected end; reading none means the file hasn't grown.
      std::array<char, 1> probe{};
      auto more = up.file.read_at(size, probe);
      if (!more || *more != 0) throw BodyBrokenOff("the file to upload grew while it was sent");
      up.stage = 2;
      return std::move(up.suffix);
    }
    default:
      return std::nullopt;
  }
}

// Calls must follow one another, since stage and offset change without a lock.
Task<std::optional<std::string>> next_upload_piece(std::shared_ptr<UploadPieces> up) {
  auto read = [up] { return next_upload_piece_now(*up); };
  co_return co_await on_blocking_pool(std::move(read));
}

// Only a regular file is read: a pipe or a device would never end.
std::expected<platform::OpenFile, std::string> open_upload(const std::string& path) {
  const auto info = platform::file_info(path);
  if (!info) return std::unexpected(info.error().system_text());
  if (info->kind != platform::FileKind::file) return std::unexpected("it is not a regular file");
  auto file = platform::OpenFile::open(path, true);
  if (!file) return std::unexpected(file.error().system_text());
  // Checked again on the opened file, because the path may have come to name something else since
  // file_info looked at it.
  if (!file->is_regular()) return std::unexpected("it is not a regular file");
  return std::move(*file);
}

// Keeps the last part of the path: "/data/report.pdf" gives "report.pdf". A path that ends in a
// slash has no file name and gives "upload.bin".
std::string upload_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = utf8_lossy(p.filename().string());
  if (name.empty() || name == "." || name == "..") return "upload.bin";
  return name;
}

bool nonempty_text(const json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Random, so no text the agent queued can hold it.
std::string upload_marker() { return fmt::format("tovan-upload-{}", random_code(24)); }

}  // namespace

Task<Response> handle_extension_next(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto poll = [state] { return browser_extension_next(*state); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(poll));
  if (!reply) co_return error_response(*state, 500, reply.error());
  json value = json::parse(*reply);
  if (value["kind"] != "command") co_return json_text_response(*reply);
  // A reference into value, so what is set on args below appears when value is written out again.
  // A key that is missing gets added as null, which the early returns don't show because they send
  // the original text.
  json& args = value["command"]["args"];
  // Base64 text already in the command wins over the path; the file is opened only when there is
  // none.
  if (value["command"]["action"] != "upload" || !args.is_object() || !args.contains("path") ||
      !args["path"].is_string() || nonempty_text(args, "base64"))
    co_return json_text_response(*reply);

  const std::string path = args["path"].get<std::string>();
  auto open = [path] { return open_upload(path); };
  auto file = co_await on_blocking_pool(std::move(open));
  // A file that can't be opened doesn't fail the poll: the extension gets the command as it was
  // queued, and the reason goes to the log.
  if (!file) {
    app_log(*state, "err", fmt::format("Browser upload: couldn't read {}: {}", utf8_lossy(path), file.error()));
    co_return json_text_response(*reply);
  }
  const std::string name = upload_name(path);
  // Values the command already has are kept. The fallback type follows the path's own file name,
  // even if file_name differs.
  if (!nonempty_text(args, "file_name")) args["file_name"] = name;
  if (!nonempty_text(args, "mime")) args["mime"] = mime_for_path(name);
  // The reply is written with a marker where the Base64 goes, and the file
  // is encoded piece by piece as it is sent: memory stays flat however large
  // the file is.
  const std::string marker = upload_marker();
  args["base64"] = marker;
  const std::string text = compact_json(value);
  // Cuts the JSON around the marker. The quotes stay in prefix and suffix, so the Base64 sent
  // between them forms one string.
  const auto at = text.find(marker);
  auto up = std::make_shared<UploadPieces>(UploadPieces{std::move(*file), text.substr(0, at),
                                                        text.substr(at + marker.size())});
  const uint64_t size = up->file.size();
  Response res = empty_response(200);
  res.set_header("content-type", "application/json");
  // Base64 writes 4 characters for every 3 bytes begun: 4 file bytes give 4 * ((4 + 2) / 3) = 8.
  // The sum must equal what next_upload_piece_now sends in total.
  res.stream_length = up->prefix.size() + 4 * ((size + 2) / 3) + up->suffix.size();
  res.stream = [up] { return next_upload_piece(up); };
  co_return res;
}

Task<Response> handle_extension_approve(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Passed on with whatever type it came in; a missing value becomes null.
  const json allow = req->json.is_object() && req->json.contains("allow") ? req->json["allow"] : json();
  auto job = [state, id = text_or_empty(req->json, "job_id"), allow] {
    return browser_extension_approve(*state, id, allow);
  };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  // The leading test of reply keeps error() from being called on a reply that holds a value; the
  // 404 it then yields is ignored by answer(). For errors, an unknown job gives 404 and the rest
  // 500.
  co_return answer(*state, reply, reply || reply.error() == k_no_job ? 404 : 500);
}

Task<Response> handle_extension_report(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Checked before anything changes, so an oversized report leaves the job as it was.
  const auto too_large = [](const Json& v) {
    // Exactly 4,194,304 bytes still pass.
    return compact_json(v).size() > k_browser_report_part_limit;
  };
  if (req->json.is_object()) {
    for (const char* key : {"page", "result", "error"})
      if (auto it = req->json.find(key); it != req->json.end() && too_large(*it))
        co_return error_response(*state, 400, k_browser_report_too_large);
    // Evidence is measured entry by entry, not as a whole.
    if (auto it = req->json.find("evidence"); it != req->json.end() && it->is_array())
      for (const auto& entry : *it)
        if (too_large(entry)) co_return error_response(*state, 400, k_browser_report_too_large);
  }
  auto job = [state, req] { return browser_extension_report(*state, req->json); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 400);
}

Task<Response> handle_browser_pending(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto list = [state] { return browser_waiting(*state); };
  co_return json_text_response(co_await on_blocking_pool(std::move(list)));
}

Task<Response> handle_browser_status(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // The id is copied out of the query before the work moves to the pool; a missing one is passed
  // as an empty string.
  auto job = [state, id = query_value(*req, "id").value_or("")] { return browser_status(*state, id); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 404);
}

Task<Response> handle_browser_create(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [state, req] { return browser_start(*state, req->json, "Tovan Mobile"); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 400);
}

Task<Response> handle_browser_action(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [state, req] { return browser_action(*state, text_or_empty(req->json, "job_id"), req->json); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 409);
}

Task<Response> handle_browser_complete(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [state, req] {
    return browser_complete(*state, text_or_empty(req->json, "job_id"), text_or_empty(req->json, "summary"));
  };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 409);
}

Task<Response> handle_browser_cancel(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // Differs from handle_browser_revoke only in the last argument, false here and true there.
  auto job = [state, req] { return browser_cancel(*state, text_or_empty(req->json, "job_id"), false); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 404);
}

Task<Response> handle_browser_revoke(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto job = [state, req] { return browser_cancel(*state, text_or_empty(req->json, "job_id"), true); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return answer(*state, reply, 404);
}

Task<Response> tools_rpc_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // When read_body is set, the body is fetched here, before req->body is used.
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(k_body_limit);
    if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
  }
  std::string text = utf8_lossy(req->body);
  // Nesting too deep to parse safely is no message the server can read.
  if (measure_json(text).too_deep) text = "{";
  const ToolsRpcReply reply = co_await handle_tools_rpc(state, std::move(text));
  // A 202 goes out without a body or content type; other statuses carry the reply's body as JSON.
  if (reply.status == 202) co_return empty_response(202);
  Response res = empty_response(reply.status);
  res.set_header("content-type", "application/json");
  res.body = reply.body;
  co_return res;
}

}  // namespace tovan
