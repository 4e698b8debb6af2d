#include "core/devices.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr JsonField<SeenDevice> k_device_fields[] = {
    json_field<&SeenDevice::id>("id", true),
    json_field<&SeenDevice::name>("name", true),
    json_field<&SeenDevice::first_seen>("first_seen", true),
    json_field<&SeenDevice::last_seen>("last_seen", true),
    json_field<&SeenDevice::old_ids>("old_ids"),
};

std::optional<DeviceStore> parse_store(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  auto json = parse_strict_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  DeviceStore store;
  if (auto it = json->find("devices"); it != json->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      SeenDevice d;
      if (!read_record<SeenDevice>(item, k_device_fields, d, RecordForm::object_only)) return std::nullopt;
      store.devices.push_back(std::move(d));
    }
  }
  if (!read_field(*json, "blocked", store.blocked)) return std::nullopt;
  return store;
}

// The stored devices; a missing or damaged file reads as the empty store (a
// damaged one is kept aside first). A file that cannot be read is an error.
FileResult<DeviceStore> load_locked(const StoreFile& file, const StoreLock& held) {
  auto store = load_store<DeviceStore>(file, held, parse_store);
  if (!store) return std::unexpected(std::move(store.error()));
  return store->value_or(DeviceStore{});
}

StoreFile device_file(const fs::path& settings_path) { return StoreFile(devices_path(settings_path)); }

void sort_newest_first(std::vector<SeenDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const SeenDevice& a, const SeenDevice& b) { return a.last_seen > b.last_seen; });
}

}  // namespace

fs::path devices_path(const fs::path& settings_path) {
  const auto parent = settings_path.parent_path();
  return parent.empty() ? fs::path("devices.json") : parent / "devices.json";
}

DeviceStore load_device_store(const fs::path& settings_path) {
  const auto file = device_file(settings_path);
  const auto held = file.lock();
  return load_locked(file, held).value_or(DeviceStore{});
}

std::string device_store_text(const DeviceStore& store) {
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : store.devices) {
    OrderedJson row = OrderedJson::object();
    row["id"] = d.id;
    row["name"] = d.name;
    row["first_seen"] = d.first_seen;
    row["last_seen"] = d.last_seen;
    if (!d.old_ids.empty()) row["old_ids"] = d.old_ids;
    devices.push_back(std::move(row));
  }
  OrderedJson out = OrderedJson::object();
  out["devices"] = std::move(devices);
  out["blocked"] = store.blocked;
  return pretty_json_text(out);
}

std::expected<void, std::string> save_device_store(AppState& state, const DeviceStore& store) {
  const auto file = device_file(state.settings_path);
  const auto held = file.lock();
  if (auto saved = file.save(held, device_store_text(store)); !saved) return std::unexpected(saved.error().text);
  return {};
}

std::vector<SeenDevice> devices_newest_first(const fs::path& settings_path) {
  auto devices = load_device_store(settings_path).devices;
  sort_newest_first(devices);
  return devices;
}

Pruned prune_devices(std::vector<SeenDevice>& devices, const std::string& id, const std::string& name) {
  Pruned out;
  if (name.empty()) return out;
  std::vector<SeenDevice> kept;
  for (auto& d : devices) {
    if (d.id == id || d.name != name) {
      kept.push_back(std::move(d));
      continue;
    }
    out.ids.push_back(d.id);
    out.ids.insert(out.ids.end(), d.old_ids.begin(), d.old_ids.end());
    if (!out.earliest_first_seen || d.first_seen < *out.earliest_first_seen) out.earliest_first_seen = d.first_seen;
  }
  devices = std::move(kept);
  return out;
}

std::expected<std::optional<std::string>, std::string> block_device(AppState& state, const std::string& id) {
  std::string name;
  {
    const auto file = device_file(state.settings_path);
    const auto held = file.lock();
    auto loaded = load_locked(file, held);
    if (!loaded) return std::unexpected(std::move(loaded.error().text));
    auto& store = *loaded;
    auto it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
    if (it == store.devices.end()) return std::optional<std::string>{};
    SeenDevice gone = std::move(*it);
    store.devices.erase(it);
    std::vector<std::string> ids{gone.id};
    ids.insert(ids.end(), gone.old_ids.begin(), gone.old_ids.end());
    for (auto& blocked_id : ids)
      if (std::find(store.blocked.begin(), store.blocked.end(), blocked_id) == store.blocked.end())
        store.blocked.push_back(blocked_id);
    if (store.blocked.size() > k_blocked_kept)
      store.blocked.erase(store.blocked.begin(), store.blocked.end() - k_blocked_kept);
    if (auto saved = file.save(held, device_store_text(store)); !saved) {
      app_log(state, "err", saved.error().text);
      return std::unexpected(std::move(saved.error().text));
    }
    name = gone.name;
  }
  app_log(state, "info", fmt::format("{} was unlinked from this PC", name));
  return std::optional<std::string>(name);
}

bool device_is_blocked(AppState& state, const std::string& id) {
  const auto store = load_device_store(state.settings_path);
  return std::find(store.blocked.begin(), store.blocked.end(), id) != store.blocked.end();
}

void record_device(AppState& state, const std::string& id, const std::optional<std::string>& name) {
  std::optional<std::string> linked;
  {
    const auto file = device_file(state.settings_path);
    const auto held = file.lock();
    auto loaded = load_locked(file, held);
    if (!loaded) return;  // never written over blind; the load logged why
    auto& store = *loaded;
    // An id unlinked while this request was on its way stays unlinked.
    if (std::find(store.blocked.begin(), store.blocked.end(), id) != store.blocked.end()) return;
    const int64_t now = now_ms();
    const std::string new_name = name.value_or("");
    auto it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
    if (it != store.devices.end()) {
      const bool renamed = !new_name.empty() && new_name != it->name;
      if (now - it->last_seen < k_device_quiet_ms && !renamed) return;
      if (renamed) {
        auto pruned = prune_devices(store.devices, id, new_name);
        it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
        it->name = new_name;
        it->old_ids.insert(it->old_ids.end(), pruned.ids.begin(), pruned.ids.end());
        if (pruned.earliest_first_seen) it->first_seen = std::min(it->first_seen, *pruned.earliest_first_seen);
      }
      it->last_seen = now;
    } else {
      auto pruned = prune_devices(store.devices, id, new_name);
      SeenDevice fresh{id, new_name.empty() ? "A device" : new_name, pruned.earliest_first_seen.value_or(now), now,
                       std::move(pruned.ids)};
      linked = fresh.name;
      store.devices.push_back(std::move(fresh));
    }
    sort_newest_first(store.devices);
    if (store.devices.size() > k_devices_kept) store.devices.resize(k_devices_kept);
    if (auto saved = file.save(held, device_store_text(store)); !saved) {
      file_log("err", saved.error().text);
      return;
    }
  }
  if (linked) app_log(state, "info", fmt::format("{} linked to this PC", *linked));
}

}  // namespace tovan
