/*
 * Lists and serves the PNG files of the created folder, hands wanted pictures to the phone and
 * takes its answers, and has a picture made from a prompt. The list and the single file judge
 * names by the same png_name test, and both touch the disk on the blocking pool. image_route reads
 * its own body, takes the prompt and any input pictures from it, awaits make_image and checks the
 * base64 text that comes back before decoding it.
 */
#include "server/routes/pictures.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/pictures.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/created_pictures.h"
#include "platform/files.h"
#include "server/file_reply.h"
#include "server/guard.h"
#include "server/router.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

Response png_response(std::string bytes) {
  Response res = empty_response(200);
  res.set_header("content-type", "image/png");
  res.body = std::move(bytes);
  return res;
}

// A body that is no object, a missing key and a value that is no string all give nullopt, so
// callers need no type checks of their own.
std::optional<std::string> optional_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

namespace {

bool png_name(std::string_view name) {
  std::string lower(name);
  // The lambda takes an unsigned char because tolower is undefined for the negative values a plain
  // char can hold in UTF-8 names.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".png");
}

}  // namespace

std::optional<CreatedEntry> created_entry(const fs::path& file) {
  const std::string name = utf8_lossy(file.filename().string());
  if (!png_name(name)) return std::nullopt;
  const auto info = platform::file_info(file, false);
  // The kind test drops folders and other non-files even when they are named like a PNG.
  if (!info || info->kind != platform::FileKind::file || info->modified_ns < 0) return std::nullopt;
  // Nanoseconds become whole milliseconds: 1'500'000'000 gives 1500.
  return CreatedEntry{name, info->modified_ns / 1'000'000};
}

std::vector<CreatedEntry> list_created(const fs::path& folder) {
  std::vector<CreatedEntry> out;
  for (const auto& entry : platform::list_dir(folder))
    if (auto e = created_entry(entry.path)) out.push_back(std::move(*e));
  // Stable, so files with the same millisecond keep the order the folder listing gave them.
  std::stable_sort(out.begin(), out.end(), [](const CreatedEntry& a, const CreatedEntry& b) { return a.time > b.time; });
  return out;
}

Task<Response> created_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto scan = [] { return list_created(created_dir()); };
  const auto entries = co_await on_blocking_pool(std::move(scan));
  Json pictures = Json::array();
  for (const auto& e : entries) pictures.push_back({{"name", e.name}, {"time", e.time}});
  co_return json_response(200, Json{{"pictures", std::move(pictures)}});
}

Task<Response> created_file(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string name = query_value(*req, "name").value_or("");
  // With no separator and no ".." the name can't lead out of the created folder when it is joined
  // to it below. This also refuses a harmless name such as a..b.png.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
    co_return error_response(*state, 400, "Not a picture name.");
  // Only a picture the list could show, and never through a link planted in the folder.
  if (!png_name(name)) co_return error_response(*state, 404, "That picture isn't on the PC any more.");
  auto open = [name] { return file_response(created_dir() / name, "image/png", false); };
  auto reply = co_await on_blocking_pool(std::move(open));
  if (!reply) co_return error_response(*state, 404, "That picture isn't on the PC any more.");
  co_return std::move(*reply);
}

Task<Response> pictures_wanted(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  co_return json_response(200, Json{{"wanted", hand_out_wanted_pictures()}});
}

Task<Response> pictures_done(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = optional_text(req->json, "id").value_or("");
  // The answer starts as the stock error and is replaced by the image, or failing that by the
  // phone's own error text. When both are sent, the image wins.
  std::expected<std::string, std::string> answer = std::unexpected(std::string(k_no_phone_picture));
  if (auto image = optional_text(req->json, "image"))
    answer = std::move(*image);
  else if (auto error = optional_text(req->json, "error"))
    answer = std::unexpected(std::move(*error));
  co_return json_response(200, Json{{"taken", answer_wanted_picture(id, std::move(answer))}});
}

Task<Response> image_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // The body is read here only when the request carries a reader; otherwise req->body is used as
  // it stands.
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(k_body_limit);
    if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
  }
  // The whole body is the prompt until a JSON object with a "prompt" string replaces it, so plain
  // text needs no special case.
  std::string prompt = utf8_lossy(req->body);
  std::vector<std::string> images;
  // Parsing runs without exceptions: text that isn't JSON gives a discarded value, which fails the
  // is_object test below.
  const auto body = Json::parse(prompt, nullptr, false);
  if (body.is_object()) {
    if (auto p = optional_text(body, "prompt")) prompt = std::move(*p);
    // The single image goes in ahead of those from the list, and list items that aren't strings
    // are passed over.
    if (auto image = optional_text(body, "image")) images.push_back(std::move(*image));
    if (auto list = body.find("images"); list != body.end() && list->is_array())
      for (const auto& item : *list)
        if (item.is_string()) images.push_back(item.get<std::string>());
  }
  if (trim_white(prompt).empty()) co_return error_response(*state, 400, "Say what to draw: send the prompt as the body.");
  app_log(*state, "in", fmt::format("Picture asked for on this PC: {}", squash_and_clip(prompt, 120)));

  auto made = co_await make_image(state, std::move(prompt), std::move(images), req->caller_gone());
  if (!made) co_return error_response(*state, 502, made.error());
  const std::string text = trim_white(*made);
  // This check has to come before the decode below, whose result is dereferenced without a test.
  if (auto problem = base64_problem(text))
    co_return error_response(*state, 502, fmt::format("The picture came back unreadable: {}", *problem));
  co_return png_response(*base64_decode_strict(text));
}

}  // namespace tovan
