/*
 * Searches the user's Google Drive and saves single files from it to disk. Both tools first get an
 * access token, then build their requests with drive_url and drive_request and run the blocking
 * HTTP work on the pool. Searches and file facts go through fetch_json, which holds the whole
 * answer in memory under a cap, while a file's content goes to disk through http_download. A
 * download needs two requests in order, because the facts from the first decide the file's name
 * and whether the second exports or fetches it.
 */
#include "agents/drive_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agents/route_tool.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/drive.h"
#include "peers/inbox.h"
#include "peers/peer_http.h"
#include "platform/url_text.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The four members drive_search prints for each file; a column added there must be asked for here
// too.
constexpr std::string_view k_search_fields = "files(id,name,mimeType,modifiedTime)";
// The trailing dot matters: what follows it names the kind of Google document, such as "folder".
constexpr std::string_view k_google_apps = "application/vnd.google-apps.";

using Query = std::vector<std::pair<std::string_view, std::string_view>>;

// The query holds only views, so the strings behind it must live until this returns; the URL
// itself is a full copy. Values are encoded, but path and keys go in as they are. The path "/abc"
// with alt=media ends as "/drive/v3/files/abc?alt=media".
std::string drive_url(std::string_view path, const Query& query) {
  std::string url = fmt::format("{}/drive/v3/files{}", service_url("drive"), path);
  char joint = '?';
  for (const auto& [key, value] : query) {
    url += joint;
    url += key;
    url += '=';
    url += platform::form_encode(value);
    joint = '&';
  }
  return url;
}

HttpRequest drive_request(const std::string& token, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"authorization", fmt::format("Bearer {}", token)}};
  return request;
}

// A search or a file's facts: the whole answer, whatever its status, read
// only up to the cap so Drive (or whatever answers in its place) can't fill
// memory.
struct WholeAnswer {
  std::string reach_error;  // the request couldn't be sent or got no answer
  std::string read_error;   // the answer came but couldn't be read as JSON
  json body;
};

// Blocks, so it belongs on the pool. At most one of the two errors is set, and body is meaningful
// only when both are empty. The HTTP status isn't passed on: callers find a refusal by looking for
// the error object with drive_error.
WholeAnswer fetch_json(const HttpRequest& request) {
  WholeAnswer out;
  auto answer = send_with_capped_answer(HttpClientConfig{}, request, k_tool_answer_cap, true);
  if (!answer) {
    // Once the response head has arrived Drive was reached, so a later failure is one of reading,
    // not of connecting.
    if (answer.error().head_received())
      out.read_error = answer.error().message;
    else
      out.reach_error = answer.error().message;
    return out;
  }
  // Must come before parsing, or an oversized answer would be taken for broken JSON.
  if (answer->over) {
    out.read_error = "the answer is larger than 16 MiB";
    return out;
  }
  out.body = json::parse(answer->response.body, nullptr, false);
  if (out.body.is_discarded())
    out.read_error = answer->response.body.empty() ? "the answer was empty" : "the answer is not JSON";
  return out;
}

// Google's error object: its message when it has one.
std::optional<std::string> drive_error(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// A missing member reads as empty, so a result line keeps its four columns.
std::string member_text(const json& item, std::string_view key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Letters, digits, "_" and "-" need no escaping in a URL path. With "/", "?" and "." ruled out,
// the id stays a single path segment.
bool drive_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Works on code points, not bytes, because the control characters from U+0080 to U+009F take two
// bytes in UTF-8.
bool refused_in_name(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' ||
         cp == '>' || cp == '?' || cp == '\\' || cp == '|';
}

}  // namespace

// Blank words list everything that isn't in the trash. Otherwise the words match either the name
// or the content.
std::string drive_search_q(std::string_view query) {
  const std::string_view trimmed = trim_white_view(query);
  if (trimmed.empty()) return "trashed = false";
  std::string text;
  for (char c : trimmed) {
    // Both tests look at the original character, so an added backslash isn't escaped again: it's
    // becomes it\'s, and a\b becomes a\\b.
    if (c == '\\') text += '\\';
    if (c == '\'') text += '\\';
    text += c;
  }
  return fmt::format("trashed = false and (name contains '{}' or fullText contains '{}')", text, text);
}

// The text is made valid UTF-8 first so it can be walked by code point; utf8_next moves i forward
// itself. "Q1/Q2?.pdf" becomes "Q1_Q2_.pdf".
std::string drive_file_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = utf8_next(text, i);
    if (refused_in_name(cp))
      kept += '_';
    else
      utf8_append(kept, cp);
  }
  // "." and ".." mean folders, not files, so they can't serve as a name.
  if (kept.empty() || kept == "." || kept == "..") return "file";
  return clip_file_name(std::move(kept));
}

fs::path drive_download_dir() { return documents_dir() / "Tovan" / "Drive"; }

Task<std::expected<std::string, std::string>> drive_search(std::shared_ptr<AppState> state, std::string query) {
  auto token = co_await drive_access_token(state);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Kept in a local because the query pairs below only view it while the URL is built.
  const std::string q = drive_search_q(query);
  auto job = [request = drive_request(*token, drive_url("", {{"q", q},
                                                             {"orderBy", "modifiedTime desc"},
                                                             {"pageSize", "15"},
                                                             {"fields", k_search_fields}}))] {
    return fetch_json(request);
  };
  const WholeAnswer answer = co_await on_blocking_pool(std::move(job));
  // The two errors come before the body is looked at, since it holds no reply when either is set.
  if (!answer.reach_error.empty())
    co_return std::unexpected(fmt::format("Couldn't reach Google Drive: {}", answer.reach_error));
  if (!answer.read_error.empty())
    co_return std::unexpected(fmt::format("Couldn't read Google Drive's answer: {}", answer.read_error));
  if (auto message = drive_error(answer.body)) co_return std::unexpected(fmt::format("Google Drive: {}", *message));
  // Points into answer.body, which lives to the end of the function. No files array reads the same
  // as an empty one.
  const json* files = nullptr;
  if (answer.body.is_object())
    if (auto it = answer.body.find("files"); it != answer.body.end() && it->is_array()) files = &*it;
  if (!files || files->empty()) co_return std::string(k_drive_no_files);
  std::string out;
  for (const auto& file : *files) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} | {} | {} | {}", member_text(file, "id"), member_text(file, "name"),
                       member_text(file, "mimeType"), member_text(file, "modifiedTime"));
  }
  co_return out;
}

Task<std::expected<std::string, std::string>> drive_download(std::shared_ptr<AppState> state, std::string file_id,
                                                             std::string save_to) {
  auto token = co_await drive_access_token(state);
  if (!token) co_return std::unexpected(std::move(token.error()));
  const std::string id(trim_white_view(file_id));
  // Checked before the id is put into any URL; spaces around it are forgiven, anything else
  // outside the id alphabet is refused.
  if (id.empty() || !std::all_of(id.begin(), id.end(), drive_id_char))
    co_return std::unexpected(std::string(k_drive_bad_file_id));

  auto facts_job = [request = drive_request(*token, drive_url("/" + id, {{"fields", "name,mimeType"}}))] {
    return fetch_json(request);
  };
  const WholeAnswer facts = co_await on_blocking_pool(std::move(facts_job));
  if (!facts.reach_error.empty())
    co_return std::unexpected(fmt::format("Couldn't reach Google Drive: {}", facts.reach_error));
  if (!facts.read_error.empty()) co_return std::unexpected(facts.read_error);
  if (auto message = drive_error(facts.body)) co_return std::unexpected(fmt::format("Google Drive: {}", *message));
  // Stands when the facts carry no name, so there is always something to save under.
  std::string name = "file";
  if (facts.body.is_object())
    if (auto it = facts.body.find("name"); it != facts.body.end() && it->is_string()) name = it->get<std::string>();
  const std::string mime = member_text(facts.body, "mimeType");

  std::string url;
  if (mime.starts_with(k_google_apps)) {
    // Folders carry the same type prefix as Google's documents, so they must be turned away before
    // the export is chosen.
    if (mime.ends_with(".folder")) co_return std::unexpected(std::string(k_drive_folder_refused));
    // Google's own documents have no bytes of their own: they come down as PDF.
    if (!ascii_lower(name).ends_with(".pdf")) name += ".pdf";
    // "Plan" is saved as "Plan.pdf", while "Plan.PDF" keeps its name because the ending is
    // compared in lower case.
    url = drive_url("/" + id + "/export", {{"mimeType", "application/pdf"}});
  } else {
    url = drive_url("/" + id, {{"alt", "media"}});
  }

  const std::string trimmed(trim_white_view(save_to));
  // A blank save_to means the default folder, with Drive's name for the file put through
  // drive_file_name first.
  const fs::path target = trimmed.empty() ? drive_download_dir() / drive_file_name(name) : fs::path(trimmed);
  const std::string shown = utf8_lossy(target.string());
  HttpRequest request = drive_request(*token, std::move(url));
  // The download has its own time limit, apart from the two small JSON requests.
  request.timeout_ms = timing_ms("drive_download_limit");
  // The body goes to "<target>.part" as it comes and takes the target's name
  // only when whole, so a download that breaks off leaves nothing behind.
  auto download = [request = std::move(request), target]() -> HttpResult<HttpResponse> {
    std::error_code ignored;
    // An error here is left for the download to meet, since it can't write into a folder that
    // doesn't exist. A bare file name has no parent to create.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ignored);
    return http_download(HttpClientConfig{}, request, target);
  };
  const auto saved = co_await on_blocking_pool(std::move(download));
  if (!saved) {
    const HttpError& e = saved.error();
    // A local write failure is tested first because it can also happen after a 2xx head, where the
    // next test would blame the connection.
    if (!e.file_error.empty()) co_return std::unexpected(fmt::format("Couldn't save {}: {}", shown, e.file_error));
    if (e.head_received() && e.status >= 200 && e.status <= 299)
      co_return std::unexpected(fmt::format("The download broke off: {}", e.message));
    co_return std::unexpected(fmt::format("The download failed: {}", e.message));
  }
  // The transfer itself worked but the status was a refusal, so only the number is reported.
  if (!saved->ok()) co_return std::unexpected(fmt::format("Google Drive wouldn't give the file ({}).", saved->status));
  app_log(*state, "in", fmt::format("Downloaded {} from Google Drive", name));
  co_return fmt::format("Saved to {}", shown);
}

}  // namespace tovan
