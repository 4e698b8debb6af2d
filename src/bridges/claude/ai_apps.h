#pragma once
// The AI apps found on this PC for the window: running processes, installed
// desktop entries (system, Flatpak, the user's own) and the claude and ollama
// programs on PATH, each with how far this program can work with it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

struct AiApp {
  std::string id;
  std::string name;
  std::string where_found;
  bool running = false;
  std::string control;  // "full", "api" or "none"
  bool operator==(const AiApp&) const = default;
};
// The list as JSON, each app's keys in field order.
std::string ai_apps_json(const std::vector<AiApp>& apps);

// Apps by id while a scan runs; the first entry for an id stays.
using AiAppTable = std::map<std::string, AiApp>;

// Adds one found program when its name marks it as an AI app. Running names
// are lower-cased process names.
void classify_ai_apps(AiAppTable& table, const std::vector<std::string>& running, std::string_view name,
                      std::string_view where_found);

// The Name of an entry's [Desktop Entry] group when it is an application not
// hidden; localised names and other groups do not count.
std::optional<std::string> desktop_entry_name(std::string_view text);

// Where a scan looks; ai_app_places() fills it from the environment.
struct AiAppPlaces {
  std::vector<std::filesystem::path> installed;  // "applications" folders of the XDG data folders
  std::vector<std::filesystem::path> flatpak;    // the system's and the user's Flatpak exports
  std::optional<std::filesystem::path> user;     // $XDG_DATA_HOME/applications
  std::optional<std::string> path;               // PATH
  std::filesystem::path proc = "/proc";
};
AiAppPlaces ai_app_places();

// Never fails: a place that cannot be read adds nothing. Blocking.
std::vector<AiApp> scan_ai_apps(const AiAppPlaces& places);
std::vector<AiApp> scan_ai_apps();

// The first regular, executable file of that name in the folders of a PATH text.
std::optional<std::filesystem::path> program_on_path(std::string_view path_text, std::string_view name);

}  // namespace tovan
