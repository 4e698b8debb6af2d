#include "server/routes/devices.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/devices.h"
#include "server/guard.h"

namespace tovan {

namespace {

// Plain text as a JSON string; anything that needs escaping or may not be
// valid UTF-8 goes through the generic writer, so the bytes match it.
void append_json_text(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte >= 0x20 && byte < 0x7f && ch != '"' && ch != '\\';
  });
  if (!plain) {
    out += compact_json(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_number(std::string& out, int64_t value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

}  // namespace

Task<Response> devices_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const auto caller = read_device_headers(*req).id;
  if (!devices_loaded(state->settings_path)) {
    auto load = [path = state->settings_path] { load_devices(path); };
    co_await on_blocking_pool(std::move(load));
  }
  // Asked for with every look at the phone's device list: written straight
  // out, byte for byte what the generic JSON writer gives (keys in ascending order).
  std::string body = "{\"devices\":[";
  body.reserve(2048);  // ten phones and more
  bool first = true;
  visit_devices_newest_first(state->settings_path, [&](const SeenDevice& d) {
    if (!first) body += ',';
    first = false;
    body += "{\"first_seen\":";
    append_number(body, d.first_seen);
    body += ",\"id\":";
    append_json_text(body, d.id);
    body += ",\"last_seen\":";
    append_number(body, d.last_seen);
    body += ",\"name\":";
    append_json_text(body, d.name);
    body += !caller.empty() && d.id == caller ? ",\"this\":true}" : ",\"this\":false}";
  });
  body += "]}";
  Response res;
  res.status = 200;
  res.headers.push_back({"content-type", "application/json"});
  res.body = std::move(body);
  co_return res;
}

Task<Response> devices_unlink(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string id;
  if (req->json.is_object()) {
    auto it = req->json.find("id");
    if (it != req->json.end() && it->is_string()) id = it->get<std::string>();
  }
  auto unlink = [state, id] { return block_device(*state, id); };
  const auto unlinked = co_await on_blocking_pool(std::move(unlink));
  if (!unlinked) co_return error_response(*state, 500, unlinked.error());
  const auto& name = *unlinked;
  if (!name) co_return error_response(*state, 404, "That device isn't linked to this PC.");
  Json reply = Json::object();
  reply["name"] = *name;
  reply["ok"] = true;
  co_return json_response(200, reply);
}

}  // namespace tovan
