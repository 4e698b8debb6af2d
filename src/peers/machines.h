#pragma once
// The other PCs this one is linked with (machines.json beside settings.json):
// the list, its changes, the name a newly linked PC gets and the base address
// of a linked PC's API.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace tovan {

struct Machine {
  std::string name;   // unique without regard to ASCII letter case
  std::string reach;  // "host:port", a PC id (through the relay), or a base address
  std::string code;   // that PC's access code
};

std::filesystem::path machines_path(const std::filesystem::path& settings_path);

// The stored list in file order; empty when the file is missing, unreadable
// or damaged.
std::vector<Machine> load_machines(const std::filesystem::path& settings_path);

// Adds (or replaces, by name without regard to ASCII letter case) a machine at
// the end of the list. A message when a field is blank or the list can't be
// saved.
std::expected<void, std::string> add_machine(AppState& state, std::string_view name, std::string_view reach,
                                             std::string_view code);
// Adds, in one load-change-save, each machine that no stored one matches by
// both reach and code (exactly); a stored machine of the same name (ASCII
// letter case ignored) is replaced. The names of those added, in order.
std::expected<std::vector<std::string>, std::string> add_new_machines(AppState& state,
                                                                      const std::vector<Machine>& wanted);
// Removes every machine of that name (trimmed, ASCII letter case ignored);
// whether one was removed. The file is written either way.
std::expected<bool, std::string> remove_machine(AppState& state, std::string_view name);

// The name a PC linking on the local network is stored under: the name, or
// "name (reach)" when a stored machine of that name lives at another reach.
std::string unique_machine_name(const std::filesystem::path& settings_path, std::string_view name,
                                std::string_view reach);
// The same against a given list.
std::string unique_machine_name_in(const std::vector<Machine>& machines, std::string_view name,
                                   std::string_view reach);

// The base address of the PC's API, ending in "/v1": through the relay for a
// PC id, else direct (port 8787 when a bare host gives none).
std::string machine_base_url(AppState& state, std::string_view reach);
std::string machine_base_url_with(std::string_view relay, std::string_view reach);

// The stored names joined with ", ", or "none yet".
std::string machine_names(const std::filesystem::path& settings_path);

// A size for people: "0 MB", "1 MB" ... "1.5 GB".
std::string size_text(uint64_t bytes);

// Messages of the store.
inline constexpr std::string_view k_machine_needs_all = "A machine needs a name, where to reach it, and its access code.";

}  // namespace tovan
