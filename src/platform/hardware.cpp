/*
 * Reads facts about the machine from Linux's text files, statvfs and the firmware entries in
 * sysfs. The text parsers take the content as a string and share one line walker, which stops at
 * the first matching line; thin wrappers read the real file and pass its text on. A fact that
 * cannot be read or parsed comes back as nullopt, or is left out of the list for firmware entries.
 */
#include "platform/hardware.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>

#include "platform/files.h"
#include "platform/system.h"

namespace tovan::platform {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Calls f with each line, without its newline, until f returns false. A last line with no newline
// is still passed on, and a newline at the very end adds no empty line.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!f(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  std::optional<uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    // The colon must follow the key directly, so a longer name that merely starts with the key
    // does not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return true;
    auto value = trim(line.substr(key.size() + 1));
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
    // from_chars stops at the blank before the unit, so "16384 kB" gives 16384. The bound keeps
    // the caller's multiplication by 1024 from overflowing. A matching line with a bad number
    // still ends the search, with nothing found.
    if (ec == std::errc() && kb <= UINT64_MAX / 1024) found = kb;
    return false;
  });
  return found;
}

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  auto total = meminfo_kb(text, "MemTotal");
  auto available = meminfo_kb(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return MemoryStatus{*total * 1024, *available * 1024};
}

std::optional<MemoryStatus> memory_status() {
  auto text = read_small_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

std::optional<VolumeSpace> volume_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units; f_bsize stands in only when that is zero.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bfree) * unit};
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (!line.starts_with("PRETTY_NAME=")) return true;
    auto value = line.substr(12);
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      // Stops at the closing quote, or at the end of the line if there is none. A backslash
      // escapes the next character only inside double quotes: "A \"B\"" becomes A "B".
      for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      out = value;
    }
    found = std::move(out);
    return false;
  });
  return found;
}

std::optional<std::string> os_pretty_name() {
  // The first file that can be read decides, even if it has no PRETTY_NAME line.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"})
    if (auto text = read_small_file(file)) return os_release_pretty_name(*text);
  return std::nullopt;
}

std::optional<std::string> cpuinfo_model_name(std::string_view text) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") return true;
    found = std::string(trim(line.substr(colon + 1)));
    return false;
  });
  return found;
}

std::optional<std::string> cpu_model_name() {
  auto text = read_small_file("/proc/cpuinfo");
  if (!text) return std::nullopt;
  return cpuinfo_model_name(*text);
}

std::vector<std::string> smbios_entries(int type, const std::filesystem::path& root) {
  // Folders are named "<type>-<instance>"; instances in number order.
  const auto prefix = std::to_string(type) + "-";
  std::vector<std::pair<unsigned, std::filesystem::path>> found;
  for (const auto& entry : list_dir(root)) {
    const auto name = entry.path.filename().string();
    if (!name.starts_with(prefix)) continue;
    unsigned instance = 0;
    auto [end, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), instance);
    // The rest of the name must be a number in full; "17-0" gives instance 0, while "17-0x" is
    // skipped.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    found.emplace_back(instance, entry.path);
  }
  // Sorting on the parsed number puts instance 2 before 10, which sorting by name would not.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& [instance, folder] : found)
    if (auto raw = read_small_file(folder / "raw")) out.push_back(std::move(*raw));
  return out;
}

}  // namespace tovan::platform
