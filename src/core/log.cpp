#include "core/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {
std::mutex g_dir_mutex;
std::optional<fs::path> g_recorded_dir;
std::mutex g_file_log_mutex;

std::tm local_tm(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::optional<fs::path> data_dir() {
  {
    std::lock_guard lock(g_dir_mutex);
    if (g_recorded_dir) return *g_recorded_dir;
  }
  // APPDATA, else this system's per-user configuration folder.
  auto base = platform::appdata_dir();
  if (!base) return std::nullopt;
  return *base / k_app_identifier;
}

void record_data_dir(const fs::path& dir) {
  std::lock_guard lock(g_dir_mutex);
  if (!g_recorded_dir) g_recorded_dir = dir;
}

std::optional<fs::path> quit_marker_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "quit-on-purpose";
}

std::string local_time_of_day(int64_t ms) {
  const auto tm = local_tm(ms);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_date_time(int64_t ms) {
  const auto tm = local_tm(ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string file_log_line(std::string_view local_time, std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(local_time.size() + text.size() + 16);
  line.append(local_time);
  line.push_back(' ');
  line.append(level);
  for (size_t i = level.size(); i < 5; ++i) line.push_back(' ');
  line.push_back(' ');
  for (char c : text) {
    if (c == '\n')
      line.append(" | ");
    else
      line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

void file_log(std::string_view level, std::string_view text) noexcept {
  try {
    auto dir = data_dir();
    if (!dir) return;
    std::lock_guard lock(g_file_log_mutex);
    if (!platform::is_dir(*dir)) (void)platform::create_private_dir(*dir);
    const auto path = *dir / "tovan-desktop.log";
    if (auto info = platform::file_info(path); info && info->size > k_file_log_limit)
      (void)platform::rename_file(path, *dir / "tovan-desktop.old.log");
    (void)platform::append_to_file(path, file_log_line(local_date_time(now_ms()), level, text));
  } catch (...) {
    // The file log never fails loudly.
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const std::string valid = utf8_lossy(text);
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void log_entry_json(const LogEntry& entry, std::string& out) {
  out.append("{\"time\":");
  append_json_string(out, entry.time);
  out.append(",\"kind\":");
  append_json_string(out, entry.kind);
  out.append(",\"text\":");
  append_json_string(out, entry.text);
  out.push_back('}');
}

std::string log_entry_json(const LogEntry& entry) {
  std::string out;
  log_entry_json(entry, out);
  return out;
}

}  // namespace tovan
