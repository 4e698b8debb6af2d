/*
 * Finds AI apps on this PC and tells which are running and how far each can be controlled.
 * ai_app_places works out the folders, and scan_ai_apps reads the process names, then gathers
 * candidates from installed entries, Flatpak exports, the user's own entries and PATH. Each
 * candidate goes through classify_ai_apps, which filters by word, tidies the name and adds it to a
 * table keyed by id. The first candidate with an id stays, so the order of the sources matters.
 * Only after that is the control level filled in and the list sorted.
 */
#include "bridges/claude/ai_apps.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Checked before k_ai_app_words, so "Llama Cleaner" is dropped although it contains "llama".
// Entries in these tables must be lower case, because they are searched for in lower-cased names.
constexpr std::array<std::string_view, 6> k_ai_app_skip_words{"llama cleaner", "uninstall", "readme",
                                                             "documentation", "website",   "help"};
constexpr std::array<std::string_view, 39> k_ai_app_words{
    "claude",     "anthropic", "chatgpt",   "openai",    "copilot",  "grok",       "gemini",  "bard",
    "perplexity", "deepseek",  "mistral",   "qwen",      "llama",    "ollama",     "lm studio", "lmstudio",
    "jan ai",     "msty",      "anythingllm", "gpt4all", "koboldcpp", "text generation", "oobabooga", "cursor",
    "windsurf",   "cody",      "tabnine",   "codeium",   "pieces",   "poe",        "you.com", "kimi",
    "moonshot",   "chatbox",   "librechat", "openwebui", "open webui", "sider",    "monica"};
constexpr std::array<std::string_view, 8> k_api_app_words{"deepseek", "kimi",       "moonshot", "gemini",
                                                          "grok",     "perplexity", "chatgpt",  "openai"};

// A scan walks at most this far below each applications folder, reads at
// most this much of one entry and looks at no more entries than this.
constexpr int k_walk_depth = 4;
constexpr uint64_t k_entry_bytes = 64 * 1024;
constexpr size_t k_scan_entries = 10'000;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Trimming from this position shortens the text only when white space starts exactly here. The
// position must be the start of a character.
bool is_white_at(std::string_view text, size_t at) {
  return trim_start_white(text.substr(at)).size() != text.size() - at;
}

// The words of a text, split at runs of (Unicode) white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (text = trim_start_white(text); !text.empty(); text = trim_start_white(text)) {
    size_t end = 0;
    while (end < text.size() && !is_white_at(text, end)) {
      // Steps over the UTF-8 continuation bytes (10xxxxxx), so the next white space test starts at
      // a whole character.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

bool has_white_space(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at)
    if (is_white_at(text, at)) return true;
  return false;
}

// Tells where the version part of a name begins: "LM Studio 0.3.5" and "LM Studio v2" both end
// before their last word, while "GPT4All" is kept because its digit isn't at the front.
bool ends_the_name(std::string_view word) {
  const auto lower = lower_case(word);
  if (lower == "version" || word.starts_with('(')) return true;
  if (!lower.empty() && is_ascii_digit(lower[0])) return true;
  return lower.size() >= 2 && lower[0] == 'v' && is_ascii_digit(lower[1]);
}

// Each run of other characters becomes one dash, with none at either end: "LM Studio (beta)" gives
// "lm-studio-beta". A name without ASCII letters or digits gives an empty id, which
// classify_ai_apps turns away.
std::string slug(std::string_view name) {
  std::string id;
  for (char c : ascii_lower(lower_case(name))) {
    if (is_ascii_alnum(c)) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

// "full" is tested first and wins over "api". The comparison with "cursor desktop" relies on
// classify_ai_apps having renamed a bare "Cursor". "ChatGPT" gives "api", "Msty" gives "none".
std::string control_for(std::string_view name) {
  const auto lower = lower_case(name);
  if (lower.find("claude") != lower.npos || lower.find("ollama") != lower.npos || lower == "cursor desktop" ||
      lower == "codex")
    return "full";
  return contains_any(lower, k_api_app_words) ? "api" : "none";
}

// Lower-cased comm and argv[0] base name of every process.
std::vector<std::string> running_names(const fs::path& proc) {
  // Both names are kept because Linux cuts comm to 15 bytes, while argv[0] can carry the longer
  // name. Processes whose files can't be read, such as those that end during the scan, are passed
  // over.
  std::vector<std::string> names;
  for (const auto& entry : platform::list_dir(proc)) {
    const auto pid = entry.path.filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), is_ascii_digit)) continue;
    if (auto comm = platform::read_small_file(entry.path / "comm")) {
      auto name = std::string(trim_white_view(utf8_lossy(*comm)));
      if (!name.empty()) names.push_back(lower_case(name));
    }
    if (auto cmdline = platform::read_small_file(entry.path / "cmdline")) {
      // Arguments in cmdline are separated by NUL bytes; without one, the whole text is taken.
      const auto first = std::string_view(*cmdline).substr(0, cmdline->find('\0'));
      const auto base = last_path_component(first);
      if (!base.empty()) names.push_back(lower_case(utf8_lossy(base)));
    }
  }
  return names;
}

// The budget of one scan, shared by its walks over installed, Flatpak and user folders: what an
// earlier walk uses up is gone for the later ones.
struct Walk {
  size_t entries_left = k_scan_entries;
};

// The desktop entries below an applications folder, depth first in listing
// order; links to files are read, links to folders not entered.
void walk_entries(const fs::path& folder, int depth, Walk& walk,
                  const std::function<void(const fs::path&, const std::string&)>& found) {
  for (const auto& entry : platform::list_dir(folder)) {
    if (walk.entries_left == 0) return;
    // Every listed item counts, including folders and files that aren't desktop entries, so a huge
    // folder of other files is bounded too.
    --walk.entries_left;
    if (entry.kind == platform::FileKind::folder && !entry.is_link) {
      // The applications folder itself is depth 0, so folders down to depth 4 are listed and those
      // below are not.
      if (depth < k_walk_depth) walk_entries(entry.path, depth + 1, walk, found);
      continue;
    }
    if (entry.path.extension() != ".desktop") continue;
    // A pipe must not hold the scan: entries are opened without waiting for a
    // writer, and a link only when it leads to a regular file.
    if (entry.is_link) {
      auto target = platform::file_info(entry.path);
      if (!target || target->kind != platform::FileKind::file) continue;
    }
    auto file = platform::OpenFile::open(entry.path, entry.is_link);
    // Checked again on the opened file, since the path may have come to name something else after
    // it was listed.
    if (!file || !file->is_regular()) continue;
    auto text = file->read_range(0, k_entry_bytes);
    if (!text) continue;
    if (auto name = desktop_entry_name(*text)) found(entry.path, *name);
  }
}

std::vector<std::pair<std::string, std::string>> entries_in(const std::vector<fs::path>& folders, Walk& walk,
                                                            const std::string& where) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& folder : folders)
    walk_entries(folder, 0, walk, [&](const fs::path&, const std::string& name) { out.emplace_back(name, where); });
  return out;
}

// Compares the end of the cleaned-up path, so "/var/lib/flatpak/exports/share/" matches with or
// without its last slash.
bool is_flatpak_export(const fs::path& data_dir) {
  const auto text = data_dir.lexically_normal().string();
  auto trimmed = std::string_view(text);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return trimmed.ends_with("/flatpak/exports/share");
}

// Splits at colons and drops empty parts: "/usr/share::data:/opt" gives "/usr/share" and "/opt".
// PATH goes through here as well, so its relative folders are not searched either.
std::vector<fs::path> split_dirs(std::string_view text) {
  std::vector<fs::path> dirs;
  for (;;) {
    const auto cut = text.find(':');
    const auto part = text.substr(0, cut);
    // Relative entries are invalid in the XDG lists and ignored.
    if (!part.empty() && part.front() == '/') dirs.emplace_back(part);
    if (cut == std::string_view::npos) return dirs;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

std::string ai_apps_json(const std::vector<AiApp>& apps) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& app : apps)
    list.push_back({{"id", app.id},
                    {"name", app.name},
                    {"where_found", app.where_found},
                    {"running", app.running},
                    {"control", app.control}});
  return compact_json(list);
}

// Adds at most one app to the table. The control field stays empty here; scan_ai_apps fills it at
// the end.
void classify_ai_apps(AiAppTable& table, const std::vector<std::string>& running, std::string_view name,
                      std::string_view where_found) {
  const auto lower = lower_case(name);
  if (contains_any(lower, k_ai_app_skip_words) || !contains_any(lower, k_ai_app_words)) return;

  // A name without blanks but with a dot is a package id: its last part names the app.
  std::string base(name);
  if (!has_white_space(name) && name.find('.') != name.npos) {
    // "com.example.LM-Studio" becomes "LM Studio", which then gets the same id as an entry with
    // the plain name.
    base = std::string(name.substr(name.rfind('.') + 1));
    std::replace(base.begin(), base.end(), '-', ' ');
  }

  std::string display;
  for (auto word : words_of(base)) {
    if (ends_the_name(word)) break;
    if (!display.empty()) display += ' ';
    display += word;
  }
  // Reached when the very first word already ends the name, as in "(Claude)"; the whole name is
  // then used.
  if (display.empty()) display = std::string(trim_white_view(base));
  const auto display_lower = lower_case(display);
  // A bare "Claude" gets the id "claude-desktop", which keeps it apart from the "claude-code"
  // found on PATH.
  if (display_lower == "claude") display = "Claude Desktop";
  if (display_lower == "cursor") display = "Cursor Desktop";

  auto id = slug(display);
  if (id.empty() || table.contains(id)) return;

  // Only the first word is compared, as a prefix: "Cursor Desktop" counts as running when a
  // process name starts with "cursor".
  const auto words = words_of(display);
  const auto first = lower_case(words.empty() ? std::string_view(display) : words.front());
  const bool is_running =
      std::any_of(running.begin(), running.end(), [&](const std::string& r) { return r.starts_with(first); });
  table.emplace(id, AiApp{id, display, std::string(where_found), is_running, ""});
}

// Gives the name of a visible application entry, or nothing when the type differs, the entry is
// hidden or the name is missing or empty.
std::optional<std::string> desktop_entry_name(std::string_view text) {
  bool in_main = false;
  std::optional<std::string> name;
  std::string type;
  bool hidden = false;
  for (auto line : text_lines(text)) {
    line = trim_white_view(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Other groups, such as those for an entry's actions, have their own Name keys, which must
      // not be taken for the app's name.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim_white_view(line.substr(0, eq));
    const auto value = trim_white_view(line.substr(eq + 1));
    // The first Name stays. Translated names have keys such as "Name[de]" and so don't match.
    if (key == "Name" && !name) name = std::string(value);
    if (key == "Type") type = value;
    if (key == "Hidden") hidden = value == "true";
  }
  if (type != "Application" || hidden || !name || name->empty()) return std::nullopt;
  return name;
}

// Without a usable XDG_DATA_HOME or a home folder, the user's folder stays unset and only the
// system-wide places are given.
AiAppPlaces ai_app_places() {
  AiAppPlaces places;
  const auto home = platform::home_dir();
  std::optional<fs::path> data_home;
  if (auto xdg = platform::env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    data_home = fs::path(*xdg);
  else if (home)
    data_home = *home / ".local" / "share";

  auto dirs_text = platform::env("XDG_DATA_DIRS").value_or("");
  if (dirs_text.empty()) dirs_text = "/usr/local/share:/usr/share";
  // Flatpak exports and the user's data folder are left out here because they are added as sources
  // of their own below; otherwise they could be walked twice and use up the shared entry limit.
  for (const auto& dir : split_dirs(dirs_text))
    if (!is_flatpak_export(dir) && (!data_home || dir.lexically_normal() != data_home->lexically_normal()))
      places.installed.push_back(dir / "applications");
  places.flatpak.push_back("/var/lib/flatpak/exports/share/applications");
  if (data_home) {
    places.flatpak.push_back(*data_home / "flatpak" / "exports" / "share" / "applications");
    places.user = *data_home / "applications";
  }
  places.path = platform::env("PATH");
  return places;
}

// The first match in PATH order wins. The file kind is checked as well because folders usually
// carry the execute permission too.
std::optional<fs::path> program_on_path(std::string_view path_text, std::string_view name) {
  for (const auto& dir : split_dirs(path_text)) {
    const auto candidate = dir / name;
    auto info = platform::file_info(candidate);
    if (info && info->kind == platform::FileKind::file && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<AiApp> scan_ai_apps(const AiAppPlaces& places) {
  const auto running = running_names(places.proc);
  AiAppTable table;
  Walk walk;

  // Installed programs, then Flatpak apps: one pair per name, the later source winning.
  auto pairs = entries_in(places.installed, walk, "installed program");
  auto flatpaks = entries_in(places.flatpak, walk, "Flatpak app");
  pairs.insert(pairs.end(), flatpaks.begin(), flatpaks.end());
  // Sorting by name alone and stably keeps Flatpak pairs behind installed ones of the same name.
  // For "Ollama" from both sources, the loop below skips the first pair and passes on "Flatpak
  // app".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    classify_ai_apps(table, running, pairs[i].first, pairs[i].second);
  }

  // The user's own entries, by their path; the first of a name stays.
  if (places.user) {
    // Collected first and classified afterwards, so that the names are handled in sorted order,
    // not in the order of the listing.
    std::map<std::string, std::string> noted;
    walk_entries(*places.user, 0, walk, [&](const fs::path& path, const std::string& name) {
      noted.try_emplace(name, utf8_lossy(path.string()));
    });
    for (const auto& [name, path] : noted) classify_ai_apps(table, running, name, path);
  }

  if (places.path) {
    // Last of the sources, so an "Ollama" already found through a desktop entry keeps that entry's
    // where_found.
    for (const auto& [program, name] : {std::pair{"claude", "Claude Code"}, std::pair{"ollama", "Ollama"}})
      if (auto found = program_on_path(*places.path, program))
        classify_ai_apps(table, running, name, utf8_lossy(found->string()));
  }

  std::vector<AiApp> apps;
  for (auto& [id, app] : table) {
    app.control = control_for(app.name);
    apps.push_back(std::move(app));
  }
  // Running apps come first, and each group is sorted by name.
  std::stable_sort(apps.begin(), apps.end(), [](const AiApp& a, const AiApp& b) {
    if (a.running != b.running) return a.running;
    return a.name < b.name;
  });
  return apps;
}

std::vector<AiApp> scan_ai_apps() { return scan_ai_apps(ai_app_places()); }

}  // namespace tovan
