/*
 * Keeps the linked PCs as one JSON array in a file beside the settings file, and turns a stored
 * reach into the base address of that PC's API. Changes go through change_machines, which loads,
 * edits and saves the whole list under the store's lock, while load_machines reads without taking
 * it. Names match without regard to ASCII letter case, and an entry that replaces another moves to
 * the end of the list.
 */
#include "peers/machines.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/store.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

using Ordered = nlohmann::ordered_json;

// Takes the list whole or not at all: one entry that isn't an object with three text fields gives
// nullopt. Other keys are ignored, so the next save drops them.
std::optional<std::vector<Machine>> parse_machines(std::string_view text) {
  // The false turns exceptions off, so broken JSON comes back as a discarded value.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<Machine> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_object()) return std::nullopt;
    const auto name = item.find("name"), reach = item.find("reach"), code = item.find("code");
    if (name == item.end() || reach == item.end() || code == item.end() || !name->is_string() ||
        !reach->is_string() || !code->is_string())
      return std::nullopt;
    out.push_back({name->get<std::string>(), reach->get<std::string>(), code->get<std::string>()});
  }
  return out;
}

std::string machines_text(const std::vector<Machine>& machines) {
  Ordered list = Ordered::array();
  for (const auto& m : machines) {
    Ordered item = Ordered::object();
    item["name"] = m.name;
    item["reach"] = m.reach;
    item["code"] = m.code;
    list.push_back(std::move(item));
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
  // throw.
  return list.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string save_failure(const platform::FileError& error) {
  return fmt::format("Couldn't save the list of linked PCs: {}", error.system_text());
}

// One load-change-save under the file's lock. The change returns whether the
// list is to be written.
template <class Change>
std::expected<void, std::string> change_machines(AppState& state, Change&& change) {
  const StoreFile store(machines_path(state.settings_path));
  // Held until the function returns, so no other holder of this lock can save between the load and
  // the save below.
  auto held = store.lock();
  auto loaded = load_store<std::vector<Machine>>(store, held, parse_machines);
  // A failed load ends here, before the change and the save, so the file isn't rewritten from an
  // empty list.
  if (!loaded) return std::unexpected(save_failure(loaded.error()));
  std::vector<Machine> machines = loaded->value_or(std::vector<Machine>{});
  change(machines);
  if (auto saved = store.save(held, machines_text(machines)); !saved) return std::unexpected(save_failure(saved.error()));
  return {};
}

// Digits and lower-case letters only: a dot, colon, hyphen or capital makes the reach an address
// instead.
bool pc_id_form(std::string_view r) {
  return r.size() >= 6 && r.size() <= 32 &&
         std::all_of(r.begin(), r.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

fs::path machines_path(const fs::path& settings_path) {
  const auto parent = settings_path.parent_path();
  // A bare "settings.json" has no parent and gives the relative path "machines.json".
  return parent.empty() ? fs::path("machines.json") : parent / "machines.json";
}

std::vector<Machine> load_machines(const fs::path& settings_path) {
  const StoreFile store(machines_path(settings_path));
  auto bytes = store.read();
  if (!bytes || !*bytes) return {};
  return parse_machines(**bytes).value_or(std::vector<Machine>{});
}

std::expected<void, std::string> add_machine(AppState& state, std::string_view name, std::string_view reach,
                                             std::string_view code) {
  Machine machine{trim_white(name), trim_white(reach), trim_white(code)};
  // Checked after trimming, so a field of blanks is refused before the file is touched.
  if (machine.name.empty() || machine.reach.empty() || machine.code.empty())
    return std::unexpected(std::string(k_machine_needs_all));
  return change_machines(state, [&](std::vector<Machine>& machines) {
    std::erase_if(machines, [&](const Machine& m) { return ascii_equal_ignoring_case(m.name, machine.name); });
    machines.push_back(std::move(machine));
  });
}

std::expected<std::vector<std::string>, std::string> add_new_machines(AppState& state,
                                                                      const std::vector<Machine>& wanted) {
  std::vector<std::string> added;
  auto changed = change_machines(state, [&](std::vector<Machine>& machines) {
    for (const auto& w : wanted) {
      Machine machine{trim_white(w.name), trim_white(w.reach), trim_white(w.code)};
      if (machine.name.empty() || machine.reach.empty() || machine.code.empty()) continue;
      const bool known = std::any_of(machines.begin(), machines.end(),
                                     [&](const Machine& m) { return m.reach == w.reach && m.code == w.code; });
      if (known) continue;
      // The list grows during the loop, so this can also replace an entry added a few rounds
      // earlier.
      std::erase_if(machines, [&](const Machine& m) { return ascii_equal_ignoring_case(m.name, machine.name); });
      // Copied before the move below, after which machine.name can't be relied on.
      added.push_back(machine.name);
      machines.push_back(std::move(machine));
    }
  });
  // When the save fails, the names gathered so far are dropped and only the message returns.
  if (!changed) return std::unexpected(changed.error());
  return added;
}

std::expected<bool, std::string> remove_machine(AppState& state, std::string_view name) {
  const std::string wanted = trim_white(name);
  bool removed = false;
  auto changed = change_machines(state, [&](std::vector<Machine>& machines) {
    removed = std::erase_if(machines, [&](const Machine& m) { return ascii_equal_ignoring_case(m.name, wanted); }) > 0;
  });
  if (!changed) return std::unexpected(changed.error());
  return removed;
}

std::string unique_machine_name_in(const std::vector<Machine>& machines, std::string_view name, std::string_view reach) {
  const std::string n = trim_white(name), r = trim_white(reach);
  for (const auto& m : machines)
    if (ascii_equal_ignoring_case(m.name, n) && !ascii_equal_ignoring_case(m.reach, r)) return fmt::format("{} ({})", n, r);
  return n;
}

std::string unique_machine_name(const fs::path& settings_path, std::string_view name, std::string_view reach) {
  return unique_machine_name_in(load_machines(settings_path), name, reach);
}

std::string machine_base_url_with(std::string_view relay, std::string_view reach) {
  std::string r = trim_white(reach);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // Tested before a scheme is added, since the colon and slashes would fail the form.
  if (pc_id_form(r)) {
    std::string base(relay);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return fmt::format("{}/p/{}/v1", base, r);
  }
  const bool has_scheme = r.starts_with("http://") || r.starts_with("https://");
  std::string url = has_scheme ? r : "http://" + r;
  const size_t host_start = url.find("://") + 3;
  // Without a slash after the host, find gives npos, the largest size_t, and min picks the end of
  // the text.
  const size_t host_end = std::min(url.find('/', host_start), url.size());
  const std::string_view host = std::string_view(url).substr(host_start, host_end - host_start);
  // Only a bare host gets the port: "pc.lan" becomes host "pc.lan" with 8787, while a reach with a
  // scheme, path or port of its own is left alone.
  if (r.find("://") == std::string::npos && r.find('/') == std::string::npos && host.find(':') == std::string_view::npos)
    url.insert(host_end, ":8787");
  // A reach that already ends in "/v1" doesn't get it twice.
  if (!url.ends_with("/v1")) url += "/v1";
  return url;
}

std::string machine_base_url(AppState& state, std::string_view reach) {
  return machine_base_url_with(settings_snapshot(state).bridge_url, reach);
}

std::string machine_names(const fs::path& settings_path) {
  const auto machines = load_machines(settings_path);
  if (machines.empty()) return "none yet";
  std::string out;
  for (const auto& m : machines) {
    if (!out.empty()) out += ", ";
    out += m.name;
  }
  return out;
}

// Units are powers of 1024: 1610612736 bytes are 1536 MB, shown as "1.5 GB". A single byte shows
// as "1 MB", so only zero reads as "0 MB".
std::string size_text(uint64_t bytes) {
  const double m = static_cast<double>(bytes) / 1048576.0;
  if (m >= 1024) return fmt::format("{:.1f} GB", m / 1024);
  return fmt::format("{:.0f} MB", bytes == 0 ? 0.0 : std::max(m, 1.0));
}

}  // namespace tovan
