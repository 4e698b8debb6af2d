/*
 * Builds text replies about the files the phone sent, the known machines and the printer.
 * phone_files hands the attachments folder and the current time to phone_files_in, which gathers
 * files through add_plain_files, sorts and cuts the list, and writes one line per file. Nothing is
 * kept between calls, so each listing reads the disk afresh.
 */
#include "agents/pc_tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/files.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "peers/machines.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr int64_t k_minute_ms = 60'000;
constexpr int64_t k_hour_ms = 60 * k_minute_ms;
constexpr int64_t k_day_ms = 24 * k_hour_ms;

struct SentFile {
  fs::path path;
  uint64_t size = 0;
  int64_t modified_ms = 0;
};

// An upload still coming in: its bytes and the record of the pieces it has.
bool unfinished_upload(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".part") || name.ends_with(".part.ranges");
}

// Adds the folder's plain files; links, pipes and the like are never read.
void add_plain_files(const fs::path& folder, std::vector<SentFile>& files, std::vector<fs::path>* subfolders) {
  for (const auto& entry : platform::list_dir(folder)) {
    if (entry.is_link) continue;
    if (entry.kind == platform::FileKind::folder) {
      // A null subfolders ends the descent: phone_files_in passes a list for the top folder and
      // null for those below it, so the search goes one level down.
      if (subfolders) subfolders->push_back(entry.path);
      continue;
    }
    if (entry.kind != platform::FileKind::file || unfinished_upload(entry.path)) continue;
    // The entry may have vanished or changed since the folder was listed, so its kind is checked
    // again and it is skipped instead of failing the whole list.
    const auto info = platform::file_info(entry.path, false);
    if (!info || info->kind != platform::FileKind::file) continue;
    files.push_back({entry.path, info->size, info->modified_ns / 1'000'000});
  }
}

}  // namespace

// Division cuts down, so 119 minutes gives "1 h ago". Hours run up to 48, so the days form starts
// at 2. A negative age, from a file dated ahead of the clock, gives "just now".
std::string file_age_text(int64_t age_ms) {
  if (age_ms < k_minute_ms) return "just now";
  if (age_ms < k_hour_ms) return fmt::format("{} min ago", age_ms / k_minute_ms);
  if (age_ms < 48 * k_hour_ms) return fmt::format("{} h ago", age_ms / k_hour_ms);
  return fmt::format("{} days ago", age_ms / k_day_ms);
}

std::expected<std::string, std::string> phone_files_in(const fs::path& dir, uint64_t limit, int64_t now) {
  const std::string shown = utf8_lossy(dir.string());
  const auto top = platform::file_info(dir);
  if (!top || top->kind != platform::FileKind::folder)
    return std::unexpected(fmt::format("Nothing has been sent from the phone yet ({} is empty).", shown));
  std::vector<SentFile> files;
  std::vector<fs::path> subfolders;
  add_plain_files(dir, files, &subfolders);
  for (const auto& folder : subfolders) add_plain_files(folder, files, nullptr);
  if (files.empty()) return fmt::format("Nothing has been sent from the phone yet ({}).", shown);
  // Equal times keep the order of gathering, the top folder's files first. The sort must come
  // before the cut, or newer files could be dropped.
  std::stable_sort(files.begin(), files.end(),
                   [](const SentFile& a, const SentFile& b) { return a.modified_ms > b.modified_ms; });
  // A limit of 0 gives one file and 5000 gives 200.
  const size_t count = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, k_phone_files_most));
  if (files.size() > count) files.resize(count);
  std::string out;
  for (const auto& file : files) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} | {} | {}", utf8_lossy(file.path.string()), size_text(file.size),
                       file_age_text(now - file.modified_ms));
  }
  return out;
}

std::expected<std::string, std::string> phone_files(AppState& state, uint64_t limit) {
  return phone_files_in(attachments_dir(state), limit, now_ms());
}

std::string list_machines_text(AppState& state) {
  return fmt::format("Machines: {}", machine_names(state.settings_path));
}

std::expected<std::string, std::string> print_file(const std::string& path) {
  if (auto sent = send_to_printer(fs::path(path)); !sent) return std::unexpected(std::move(sent.error()));
  return fmt::format("Sent {} to the printer", path);
}

}  // namespace tovan
