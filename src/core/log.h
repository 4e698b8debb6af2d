#pragma once
// The data folder, the file log and the record of an activity-log entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

inline constexpr std::string_view k_app_identifier = "com.kemro.tovan.desktop";
inline constexpr uint64_t k_file_log_limit = 2'097'152;

struct LogEntry {
  std::string time;  // local "%H:%M:%S"
  std::string kind;  // "info", "err", "in", "out", "warn"
  std::string text;
};

// The data folder: the one recorded at start-up, else $APPDATA/<identifier>.
std::optional<std::filesystem::path> data_dir();
// Records the data folder; the first recording wins. Creates nothing.
void record_data_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> quit_marker_path();

// Appends one line to tovan-desktop.log in the data folder. Never throws and
// never waits on the disk: a writer thread appends the lines in order, and a
// run of identical lines is written once, then "… (repeated N times)".
// A "crash" line is written before the call returns.
void file_log(std::string_view level, std::string_view text) noexcept;
// Returns once every line logged so far is in the file.
void file_log_flush() noexcept;
// The line file_log writes, without the date and time prefix's clock read.
std::string file_log_line(std::string_view local_time, std::string_view level, std::string_view text);

// Compact JSON of an entry, keys "time", "kind", "text" in that order.
void log_entry_json(const LogEntry& entry, std::string& out);
std::string log_entry_json(const LogEntry& entry);
// Appends text as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

// Local time of day "%H:%M:%S" of a Unix-millisecond time.
std::string local_time_of_day(int64_t ms);
// Local "%Y-%m-%d %H:%M:%S".
std::string local_date_time(int64_t ms);

}  // namespace tovan
