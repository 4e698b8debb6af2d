#include "server/routes/devices.h"

#include "core/devices.h"
#include "server/guard.h"

namespace tovan {

Task<Response> devices_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const auto caller = read_device_headers(*req).id;
  if (!devices_loaded(state->settings_path)) {
    auto load = [path = state->settings_path] { load_devices(path); };
    co_await on_blocking_pool(std::move(load));
  }
  const auto devices = devices_newest_first(state->settings_path);
  Json list = Json::array();
  for (const auto& d : devices) {
    Json row = Json::object();
    row["first_seen"] = d.first_seen;
    row["id"] = d.id;
    row["last_seen"] = d.last_seen;
    row["name"] = d.name;
    row["this"] = !caller.empty() && d.id == caller;
    list.push_back(std::move(row));
  }
  Json reply = Json::object();
  reply["devices"] = std::move(list);
  co_return json_response(200, reply);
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
