#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/crash.h"
#include "core/utf8.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread_standing.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {
std::mutex g_dir_mutex;
std::optional<fs::path> g_recorded_dir;

// Every log line asks for the local time, most often within the second of
// the one before: each thread keeps its last second's words.
struct LocalSecond {
  std::time_t secs = 0;
  bool known = false;
  char date_time[20];  // "YYYY-MM-DD HH:MM:SS"
};

const LocalSecond& local_second(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  thread_local LocalSecond kept;
  if (!kept.known || kept.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    auto put = [](char* at, int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    };
    char* t = kept.date_time;
    put(t, std::clamp(tm.tm_year + 1900, 0, 9999), 4);
    t[4] = '-';
    put(t + 5, tm.tm_mon + 1, 2);
    t[7] = '-';
    put(t + 8, tm.tm_mday, 2);
    t[10] = ' ';
    put(t + 11, tm.tm_hour, 2);
    t[13] = ':';
    put(t + 14, tm.tm_min, 2);
    t[16] = ':';
    put(t + 17, tm.tm_sec, 2);
    kept.secs = secs;
    kept.known = true;
  }
  return kept;
}

// The log file's name once the data folder is recorded (it never changes
// after that); until then it is worked out for each line.
std::atomic<const std::string*> g_log_file{nullptr};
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
  if (!g_recorded_dir) {
    g_recorded_dir = dir;
    // Kept for the life of the process: lines may be logged while it ends.
    g_log_file.store(new std::string((dir / "tovan-desktop.log").native()), std::memory_order_release);
  }
}

std::optional<fs::path> quit_marker_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "quit-on-purpose";
}

std::string local_time_of_day(int64_t ms) { return std::string(local_second(ms).date_time + 11, 8); }

std::string local_date_time(int64_t ms) { return std::string(local_second(ms).date_time, 19); }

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

namespace {

// A run of identical lines is written once, then counted; the count is
// written when the run ends, or every k_fold_span while it goes on.
constexpr auto k_fold_span = std::chrono::seconds(5);
// After a write the writer rests this long before the next one, so a busy
// program's lines go out in a few writes a second instead of one wake-up and
// one write per line; a line after a quiet spell still goes out at once.
constexpr auto k_write_rest = std::chrono::milliseconds(20);
// Queue slots kept between rounds, and the longest text a kept slot holds room for.
constexpr size_t k_slots_kept = 256;
constexpr size_t k_slot_text_kept = 4096;
// How often the name is looked up to see whether the open file was moved aside.
constexpr int64_t k_name_check_ms = 1000;

struct LogLine {
  std::string file;
  std::string time;
  std::string level;
  std::string text;
};

// One writer thread appends the lines; callers only queue them, so a request
// that logs never waits on the disk or on another caller's write.
class FileLogWriter {
 public:
  // Copied into a slot kept from earlier rounds: once the slots are large
  // enough a line costs no allocation, and no memory is freed by the writer
  // that a logging thread allocated (which makes the threads contend for the
  // allocator's locks).
  void add(std::string_view file, std::string_view time, std::string_view level, std::string_view text) {
    bool first;
    {
      std::lock_guard lock(queue_mutex_);
      first = queued_ == 0;
      if (queued_ == queue_.size()) queue_.emplace_back();
      LogLine& line = queue_[queued_++];
      line.file.assign(file);
      line.time.assign(time);
      line.level.assign(level);
      line.text.assign(text);
    }
    // The writer wakes only when the queue was empty: lines queued while it
    // writes or rests go out together in its next round (a notify with
    // nobody waiting costs no system call).
    if (first) wake_.notify_one();
  }

  // Writes everything queued so far (and a pending run's count) before returning.
  void flush() {
    std::lock_guard write_lock(write_mutex_);
    write_queued();
    end_run();
    write_pending();
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(queue_mutex_);
        if (run_repeats_ == 0) {
          wake_.wait(lock, [&] { return queued_ != 0; });
        } else {
          wake_.wait_until(lock, run_started_ + k_fold_span, [&] { return queued_ != 0; });
        }
      }
      // Lines go out as soon as they come, so the log keeps up with what the
      // program does.
      try {
        std::lock_guard write_lock(write_mutex_);
        write_queued();
        if (run_repeats_ > 0 && std::chrono::steady_clock::now() >= run_started_ + k_fold_span) {
          end_run();
          write_pending();
        }
      } catch (...) {
        // Out of memory: the lines taken are lost, the log goes on.
      }
      std::this_thread::sleep_for(k_write_rest);
    }
  }

 private:
  // Under write_mutex_. The whole round goes out in one write (per file).
  void write_queued() {
    size_t count = 0;
    {
      std::lock_guard lock(queue_mutex_);
      taken_.swap(queue_);
      count = queued_;
      queued_ = 0;
    }
    for (size_t i = 0; i < count; ++i) {
      const LogLine& line = taken_[i];
      if (has_run_ && line.file == run_.file && line.level == run_.level && line.text == run_.text) {
        if (run_repeats_++ == 0) run_started_ = std::chrono::steady_clock::now();
        run_.time = line.time;
        if (std::chrono::steady_clock::now() >= run_started_ + k_fold_span) end_run();
        continue;
      }
      end_run();
      append(line.file, file_log_line(line.time, line.level, line.text));
      run_ = line;  // copied: the slot goes back to the callers as it is
      has_run_ = true;
    }
    write_pending();
    // What a rare burst or a long line made the slots hold is not kept.
    if (taken_.size() > k_slots_kept) taken_.resize(k_slots_kept);
    for (auto& slot : taken_)
      if (slot.text.capacity() > k_slot_text_kept) std::string().swap(slot.text);
  }

  // Adds the count of a run that ends; written with the round's other lines.
  void end_run() {
    if (run_repeats_ > 0) {
      append(run_.file,
             file_log_line(run_.time, run_.level, fmt::format("{} (repeated {} times)", run_.text, run_repeats_)));
      run_repeats_ = 0;
    }
  }

  // Lines wait in pending_ so that a burst goes out in few writes; the file is
  // moved aside before a line is added past the limit, as one line at a time would.
  void append(const std::string& file, const std::string& line) {
    if (file != pending_file_.native()) {
      write_pending();
      pending_file_ = file;
      // The file stays open between bursts. At most once a second a stat of
      // the name tells whether it is still the open file (another program may
      // have moved it aside or removed it) and how large it has grown
      // meanwhile; in between, the size is what this writer appended. Lines
      // written after a move and before the next look go to the moved file,
      // where they are kept.
      const int64_t now = steady_ms();
      if (out_.path() != pending_file_ || now - checked_ms_ >= k_name_check_ms || now < checked_ms_) {
        std::optional<uint64_t> size;
        if (out_.path() == pending_file_) size = out_.named_size();
        if (!size && open_output(pending_file_)) size = out_.named_size();
        file_size_ = size.value_or(0);
        checked_ms_ = now;
      }
    }
    if (file_size_ > k_file_log_limit) {
      append_pending();
      (void)platform::rename_file(pending_file_, pending_file_.parent_path() / "tovan-desktop.old.log");
      out_ = {};  // the open file is the old one now
      file_size_ = 0;
    }
    file_size_ += line.size();
    pending_ += line;
  }

  bool open_output(const fs::path& file) {
    const auto dir = file.parent_path();
    if (!platform::is_dir(dir)) (void)platform::create_private_dir(dir);
    auto opened = platform::AppendingFile::open(file);
    out_ = opened ? std::move(*opened) : platform::AppendingFile{};
    return out_.is_open();
  }

  void append_pending() {
    if (!pending_.empty() && (out_.path() == pending_file_ || open_output(pending_file_))) (void)out_.append(pending_);
    pending_.clear();
  }

  // Ends a burst.
  void write_pending() {
    append_pending();
    pending_file_.clear();
  }

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::vector<LogLine> queue_;  // slots; the first queued_ hold lines
  size_t queued_ = 0;

  std::mutex write_mutex_;
  std::vector<LogLine> taken_;  // the slots of the round being written
  std::string pending_;
  fs::path pending_file_;
  platform::AppendingFile out_;
  uint64_t file_size_ = 0;
  int64_t checked_ms_ = 0;  // steady_ms of the last look at the name
  LogLine run_;
  bool has_run_ = false;
  uint64_t run_repeats_ = 0;
  std::chrono::steady_clock::time_point run_started_;
};

// Made on first use and never destroyed, so lines logged while the process
// ends still have somewhere to go; what is queued at exit is written then.
FileLogWriter& file_log_writer() {
  static FileLogWriter* writer = [] {
    auto* w = new FileLogWriter;
    std::thread([w] {
      set_thread_name("file log");
      // Woken by a request's line, the writer would otherwise take the
      // request's processor from it halfway (before it reached its service,
      // say) for as long as a write takes.
      platform::let_this_thread_work_behind();
      w->run();
    }).detach();
    std::atexit([] { file_log_flush(); });
    return w;
  }();
  return *writer;
}

}  // namespace

void file_log(std::string_view level, std::string_view text) noexcept {
  try {
    auto& writer = file_log_writer();
    if (const std::string* file = g_log_file.load(std::memory_order_acquire)) {
      writer.add(*file, local_date_time(now_ms()), level, text);
    } else {
      auto dir = data_dir();
      if (!dir) return;
      *dir /= "tovan-desktop.log";
      writer.add(dir->native(), local_date_time(now_ms()), level, text);
    }
    // A crash line is on disk before the process ends.
    if (level == "crash") writer.flush();
  } catch (...) {
    // The file log never fails loudly.
  }
}

void file_log_flush() noexcept {
  try {
    file_log_writer().flush();
  } catch (...) {
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Most texts are valid and need no escape: they go in whole.
  std::string repaired;
  if (!utf8_valid(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  size_t run = 0;
  while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
  out.append(text.substr(0, run));
  for (char ch : text.substr(run)) {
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
