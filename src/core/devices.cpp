#include "core/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr JsonField<SeenDevice> k_seen_device_fields[] = {
    json_field<&SeenDevice::id>("id", true),
    json_field<&SeenDevice::name>("name", true),
    json_field<&SeenDevice::first_seen>("first_seen", true),
    json_field<&SeenDevice::last_seen>("last_seen", true),
    json_field<&SeenDevice::old_ids>("old_ids"),
};

// A record, from an object or from the array of its values in field order.
std::optional<SeenDevice> device_from_json(const Json& item) {
  SeenDevice d;
  if (!read_record<SeenDevice>(item, k_seen_device_fields, d, RecordForm::object_or_array)) return std::nullopt;
  return d;
}

std::optional<DeviceStore> parse_store(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  auto json = parse_strict_json(text);
  if (!json) return std::nullopt;
  // The store itself is a record too: {"devices", "blocked"} or [devices, blocked].
  const Json* devices = nullptr;
  const Json* blocked = nullptr;
  if (json->is_object()) {
    if (auto it = json->find("devices"); it != json->end()) devices = &*it;
    if (auto it = json->find("blocked"); it != json->end()) blocked = &*it;
  } else if (json->is_array() && json->size() <= 2) {
    if (json->size() > 0) devices = &(*json)[0];
    if (json->size() > 1) blocked = &(*json)[1];
  } else {
    return std::nullopt;
  }
  DeviceStore store;
  if (devices) {
    if (!devices->is_array()) return std::nullopt;
    for (const auto& item : *devices) {
      auto d = device_from_json(item);
      if (!d) return std::nullopt;
      store.devices.push_back(std::move(*d));
    }
  }
  if (blocked && !read_json(*blocked, store.blocked)) return std::nullopt;
  return store;
}

void add_blocked(std::vector<std::string>& blocked, std::string id) {
  if (std::find(blocked.begin(), blocked.end(), id) == blocked.end()) blocked.push_back(std::move(id));
}

// Reads JSON events up to the first damage and keeps what is whole by then:
// every record whose closing bracket came, every blocked id whose closing
// quote came. The store's lists are found by key ("devices", "blocked") or,
// in the array form, by place; with blocked_at_root the text is the blocked
// list alone.
class Salvage {
 public:
  Salvage(DeviceStore& out, bool blocked_at_root) : out_(out), blocked_at_root_(blocked_at_root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) {
    if (in_list(k_blocked)) add_blocked(out_.blocked, v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return begin_container(Json::object()); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return begin_container(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    damage_at_ = position;
    return false;
  }

  size_t damage_at() const { return damage_at_; }

 private:
  enum List { k_devices, k_blocked };

  // The slot the next value takes in the innermost open container.
  std::string slot() const {
    const Json& parent = open_.back();
    return parent.is_object() ? keys_.back() : std::to_string(parent.size());
  }
  // The value about to be put is an item of that list.
  bool in_list(List list) const {
    if (blocked_at_root_) return list == k_blocked && open_.size() == 1 && open_[0].is_array();
    if (open_.size() != 2) return false;
    const std::string& where = roles_[1];
    if (open_[0].is_object()) return where == (list == k_devices ? "devices" : "blocked");
    return where == (list == k_devices ? "0" : "1");
  }
  bool put(Json v) {
    if (open_.empty()) return true;  // a bare value: nothing to keep
    if (in_list(k_devices))
      if (auto d = device_from_json(v)) out_.devices.push_back(std::move(*d));
    Json& parent = open_.back();
    if (parent.is_object())
      parent[keys_.back()] = std::move(v);
    else
      parent.push_back(std::move(v));
    return true;
  }
  bool begin_container(Json container) {
    if (open_.size() >= 16) return false;  // deeper than any store's record
    roles_.push_back(open_.empty() ? std::string() : slot());
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    roles_.pop_back();
    if (!open_.empty()) return put(std::move(done));
    return true;
  }

  DeviceStore& out_;
  bool blocked_at_root_;
  std::vector<Json> open_;
  std::vector<std::string> keys_;
  std::vector<std::string> roles_;
  size_t damage_at_ = std::string::npos;
};

// What a damaged file still holds: the whole records and blocked ids before
// the damage, and a blocked list that still reads after it.
DeviceStore salvage_store(std::string_view text) {
  DeviceStore store;
  Salvage whole(store, false);
  (void)Json::sax_parse(text, &whole, Json::input_format_t::json, true);
  const size_t damage = whole.damage_at();
  if (damage == std::string::npos || damage >= text.size()) return store;
  for (size_t at = text.find("\"blocked\"", damage); at != std::string_view::npos;
       at = text.find("\"blocked\"", at + 1)) {
    size_t i = at + 9;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '[') continue;
    Salvage list(store, true);
    (void)Json::sax_parse(text.substr(i), &list, Json::input_format_t::json, false);
  }
  return store;
}

StoreFile device_file(const fs::path& settings_path) { return StoreFile(devices_path(settings_path)); }

void sort_newest_first(std::vector<SeenDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const SeenDevice& a, const SeenDevice& b) { return a.last_seen > b.last_seen; });
}

using KeptDevices = KeptStore<DeviceStore>;

// The store of each settings path, loaded once and kept for the run (never
// destroyed: a write left behind may still run while the process ends).
KeptDevices& kept_devices(const fs::path& settings_path) {
  // Looked up several times by every guarded request: each thread keeps the
  // last store it found, so requests on several threads don't queue on the
  // table's lock.
  thread_local std::string last_path;
  thread_local KeptDevices* last = nullptr;
  if (last && last_path == settings_path.native()) return *last;
  static auto& mutex = *new std::mutex;
  static auto& table = *new std::map<std::string, std::unique_ptr<KeptDevices>, std::less<>>;
  std::lock_guard lock(mutex);
  auto& slot = table[settings_path.native()];
  if (!slot)
    slot = std::make_unique<KeptDevices>(devices_path(settings_path), parse_store, device_store_text, salvage_store);
  last_path = settings_path.native();
  last = slot.get();
  return *slot;
}

}  // namespace

fs::path devices_path(const fs::path& settings_path) {
  const auto parent = settings_path.parent_path();
  return parent.empty() ? fs::path("devices.json") : parent / "devices.json";
}

DeviceStore load_device_store(const fs::path& settings_path) {
  const auto file = device_file(settings_path);
  const auto held = file.lock();
  auto bytes = file.read();
  if (!bytes || !*bytes) return {};
  if (auto store = parse_store(**bytes)) return std::move(*store);
  file.keep_bad_copy(held);
  return salvage_store(**bytes);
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
  auto saved = kept_devices(state.settings_path).change([&](DeviceStore& kept) { kept = store; });
  if (!saved) return std::unexpected(std::move(saved.error().text));
  return {};
}

bool devices_loaded(const fs::path& settings_path) { return kept_devices(settings_path).loaded(); }

void load_devices(const fs::path& settings_path) { (void)kept_devices(settings_path).load(); }

void wait_for_device_writes(const fs::path& settings_path) { kept_devices(settings_path).wait_for_writes(); }

std::vector<SeenDevice> devices_newest_first(const fs::path& settings_path) {
  auto devices = kept_devices(settings_path).read([](const DeviceStore& s) { return s.devices; });
  sort_newest_first(devices);
  return devices;
}

void visit_devices_newest_first(const fs::path& settings_path, const std::function<void(const SeenDevice&)>& visit) {
  // Every change leaves the records sorted; only a store as loaded may not be.
  const bool visited = kept_devices(settings_path).read([&](const DeviceStore& s) {
    if (!std::is_sorted(s.devices.begin(), s.devices.end(),
                        [](const SeenDevice& a, const SeenDevice& b) { return a.last_seen > b.last_seen; }))
      return false;
    for (const auto& d : s.devices) visit(d);
    return true;
  });
  if (visited) return;
  for (const auto& d : devices_newest_first(settings_path)) visit(d);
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
  std::optional<std::string> name;
  auto saved = kept_devices(state.settings_path).change([&](DeviceStore& store) {
    auto it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
    if (it == store.devices.end()) return false;
    SeenDevice gone = std::move(*it);
    store.devices.erase(it);
    add_blocked(store.blocked, gone.id);
    for (auto& old : gone.old_ids) add_blocked(store.blocked, old);
    if (store.blocked.size() > k_blocked_kept)
      store.blocked.erase(store.blocked.begin(), store.blocked.end() - k_blocked_kept);
    name = std::move(gone.name);
    return true;
  });
  // A failed save still leaves the device blocked for this run; the next
  // change of the store writes it again.
  if (!saved) {
    app_log(state, "err", saved.error().text);
    return std::unexpected(std::move(saved.error().text));
  }
  if (name) app_log(state, "info", fmt::format("{} was unlinked from this PC", *name));
  return name;
}

bool device_is_blocked(AppState& state, const std::string& id) {
  return kept_devices(state.settings_path).read([&](const DeviceStore& store) {
    return std::find(store.blocked.begin(), store.blocked.end(), id) != store.blocked.end();
  });
}

void record_device(AppState& state, const std::string& id, const std::optional<std::string>& name,
                   std::weak_ptr<AppState> owner) {
  std::optional<std::string> linked;
  const int64_t now = now_ms();
  const std::string new_name = name.value_or("");
  // Nothing to record: an id unlinked while this request was on its way
  // stays unlinked, and a phone seen within the quiet time under the same
  // name is left as it is.
  auto nothing_new = [&](const DeviceStore& store) {
    if (std::find(store.blocked.begin(), store.blocked.end(), id) != store.blocked.end()) return true;
    auto it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
    return it != store.devices.end() && now - it->last_seen < k_device_quiet_ms &&
           (new_name.empty() || new_name == it->name);
  };
  auto& kept = kept_devices(state.settings_path);
  // Nearly every request is such a one: found under the shared lock, the
  // requests of several threads don't queue on the exclusive one.
  if (kept.read(nothing_new)) return;
  auto change = [&](DeviceStore& store) {
    if (nothing_new(store)) return false;
    auto it = std::find_if(store.devices.begin(), store.devices.end(), [&](const SeenDevice& d) { return d.id == id; });
    if (it != store.devices.end()) {
      if (!new_name.empty() && new_name != it->name) {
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
    return true;
  };
  // The request that caused it never waits for the write, and its failure
  // never fails that request: it is said once and retried with the next change.
  // The write may outlive the request: a state that is shared is held only
  // weakly, and one that is not must outlive its writes.
  AppState* plain = owner.expired() ? &state : nullptr;
  auto failed = [plain, owner = std::move(owner)](const FileError& error) {
    const std::string_view end = error.text.ends_with('.') ? "" : ".";
    const auto text = fmt::format("{}{} It is tried again with the next change.", error.text, end);
    if (auto shared = owner.lock())
      app_log(*shared, "err", text);
    else if (plain)
      app_log(*plain, "err", text);
  };
  if (!kept.change_behind(change, failed)) return;  // unreadable: the load logged why
  if (linked) app_log(state, "info", fmt::format("{} linked to this PC", *linked));
}

}  // namespace tovan
