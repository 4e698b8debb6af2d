/*
 * Turns an uploaded video into a transcript saved beside it: ffmpeg extracts the sound, then
 * whisper-cli writes down the speech. install_transcription_tools runs the whole path, finding the
 * programs and fetching the model under a lock before it hands the video to transcribe_video on
 * the blocking pool. Progress and outcome go into one mutex-guarded table keyed by the video's
 * path string, which transcription_state reads. begin_transcription claims a video in that table
 * and belongs before install_transcription_tools, which doesn't itself check whether a job is
 * already running.
 */
#include "media/transcribe.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/async.h"
#include "core/download_pins.h"
#include "core/log.h"
#include "core/program_folder.h"
#include "core/services.h"
#include "core/utf8.h"
#include "media/downloads.h"
#include "platform/files.h"
#include "platform/limited_run.h"
#include "platform/process.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t k_ffmpeg_error_keep = 64 * 1024;
constexpr size_t k_whisper_output_cap = 64u << 20;
constexpr size_t k_whisper_line_cap = 8 * 1024;

// Held in memory only, so what is known about a video is gone when the program ends. The key is
// the string exactly as given: two spellings of one path are two entries.
struct StateTable {
  std::mutex mutex;
  std::map<std::string, json, std::less<>> states;
};

StateTable& state_table() {
  static StateTable t;
  return t;
}

// Held while the tools are prepared, so two jobs don't download the model to the same target at
// once; the second finds the file already there.
FifoLock& tools_lock() {
  static FifoLock lock;
  return lock;
}

std::atomic<uint64_t> g_sound_counter{0};

std::string tools_download_message(const DownloadFailure& f) {
  switch (f.fault) {
    case DownloadFault::not_secure: return std::string(k_download_not_secure);
    case DownloadFault::send: return fmt::format("Couldn't download the transcription tools: {}", f.detail);
    case DownloadFault::status: return fmt::format("Couldn't download the transcription tools: HTTP {}", f.status);
    case DownloadFault::idle: return "The download of the transcription tools stopped.";
    case DownloadFault::early: return "The download of the transcription tools stopped early.";
    case DownloadFault::too_large: return std::string(k_download_too_large);
    case DownloadFault::mismatch: return std::string(k_download_mismatch);
    case DownloadFault::save: return f.detail;
    default: return fmt::format("The download of the transcription tools stopped: {}", f.detail);
  }
}

// Runs a program whose error output matters only at its end: the last
// `keep` bytes of it, and the exit code.
struct TailRun {
  int exit_code = -1;
  std::string err;
};

// Reads the error output to its end before waiting for the exit: a program blocked on a full pipe
// would never finish.
std::expected<TailRun, std::string> run_keeping_error_tail(const std::vector<std::string>& argv, size_t keep) {
  platform::SpawnOptions options;
  options.stderr_pipe = true;
  auto child = platform::spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());
  TailRun run;
  for (;;) {
    auto got = platform::read_some(child->stderr_fd, run.err, platform::k_no_time_limit);
    if (!got || *got != platform::ReadStatus::data) break;
    // Cutting only past twice the limit avoids moving the whole tail on every read. With 64 KiB to
    // keep, the text may pass 128 KiB before it is cut back; the last cut comes after the loop.
    if (run.err.size() > 2 * keep) run.err.erase(0, run.err.size() - keep);
  }
  platform::close_pipe(child->stderr_fd);
  run.exit_code = platform::wait_process(child->pid);
  if (run.err.size() > keep) run.err.erase(0, run.err.size() - keep);
  return run;
}

// A progress line updates the video's state. Any other line that isn't blank becomes last_message,
// which serves as the reason if Whisper fails.
void handle_whisper_line(const std::string& video, std::string_view raw, std::string& last_message) {
  const auto line = utf8_lossy(raw);
  if (auto percent = whisper_progress(line)) {
    set_transcription_state(video, {{"state", "working"}, {"percent", *percent}});
    return;
  }
  auto trimmed = trim_white(line);
  if (!trimmed.empty()) last_message = std::move(trimmed);
}

}  // namespace

std::optional<fs::path> uploaded_video_path(std::string_view path, const fs::path& attachments) {
  // The system's path calls stop at a NUL, so the path opened would differ from the one checked.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // Resolves links and fails for a file that doesn't exist. A link inside the folder is thus
  // judged by where it leads.
  const auto resolved = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  // The folder is resolved as well, since a link in its own path would otherwise make the two
  // differ. Unlike the video, it need not exist.
  auto folder = fs::weakly_canonical(attachments, ec);
  if (ec) folder = attachments;
  return upload_folder_file(resolved.string(), folder);
}

json transcription_state(const std::string& video) {
  auto& t = state_table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.states.find(video); it != t.states.end()) return it->second;
  return {{"state", "none"}};
}

void set_transcription_state(const std::string& video, json state) {
  auto& t = state_table();
  std::lock_guard lock(t.mutex);
  t.states[video] = std::move(state);
}

// The look and the claim happen under one lock, so of two calls for the same video only one gets
// true. Only a failed video may begin again; one that is done or in progress is refused, and so is
// an entry without a readable state.
bool begin_transcription(const std::string& video) {
  auto& t = state_table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.states.find(video); it != t.states.end()) {
    const auto state = it->second.find("state");
    if (state == it->second.end() || !state->is_string() || state->get_ref<const std::string&>() != "failed")
      return false;
  }
  t.states[video] = {{"state", "tools"}, {"percent", 0}};
  return true;
}

fs::path transcription_tools_dir() { return program_folder() / "transcribe"; }

// Starts the program instead of only looking for it: it has to end with code 0 within 20 seconds
// and 64 KiB of output.
std::optional<std::string> tool_answers(const std::string& program, const std::string& argument) {
  auto run = platform::run_limited({program, argument}, std::chrono::milliseconds(20'000), 64 * 1024);
  if (!run || run->cut_off || run->exit_code != 0) return std::nullopt;
  return program;
}

// The first match in the walk's order wins. Returning true from the callback goes on, false ends
// the walk.
std::optional<fs::path> find_tool_exe(const fs::path& folder, std::string_view name) {
  std::optional<fs::path> found;
  const std::string exe = std::string(name) + ".exe";
  (void)platform::walk_dir(folder, {.recursive = true, .follow_links = false}, [&](const platform::DirEntry& entry) {
    if (entry.is_link || entry.kind != platform::FileKind::file) return true;
    const auto file = entry.path.filename().string();
    if (!utf8_valid(file) || (file != name && file != exe)) return true;
    const auto info = platform::file_info(entry.path, false);
    // At least one of the three execute bits has to be set.
    if (!info || info->kind != platform::FileKind::file || (info->mode & 0111) == 0) return true;
    found = entry.path;
    return false;
  });
  return found;
}

std::expected<void, std::string> download_tool_file(const std::string& url, const fs::path& target,
                                                   const std::string& video, uint64_t step, uint64_t steps) {
  CheckedDownload d;
  d.url = url;
  d.target = target;
  d.pin_name = target.filename().string();
  // This is the model's size whatever the url says, so as it stands the function fits the model
  // file only.
  d.expected_bytes = k_whisper_model_bytes;
  d.progress = [&video, step, steps](uint64_t received, std::optional<uint64_t> length) {
    // Without a length there is no percent to work out, and the state keeps its last one; a zero
    // length would divide by zero.
    if (!length || *length == 0) return;
    // With step 2 of 3 and half the file received this is (200 + 50) / 3 = 83.
    const uint64_t percent = (step * 100 + received * 100 / *length) / steps;
    set_transcription_state(video, {{"state", "tools"}, {"percent", percent}});
  };
  if (auto got = download_checked(d); !got) return std::unexpected(tools_download_message(got.error()));
  return {};
}

std::expected<TranscriptionTools, std::string> prepare_transcription_tools(const std::string& video) {
  const auto folder = transcription_tools_dir();
  if (auto made = make_files_folder(folder); !made) return std::unexpected(made.error());
  TranscriptionTools tools;
  // The programs are checked before the model, so no large download starts when one of them is
  // missing. ffmpeg is looked for by its bare name only, not in the tools folder.
  if (!tool_answers("ffmpeg", "-version")) return std::unexpected(std::string(k_ffmpeg_missing));
  tools.ffmpeg = "ffmpeg";
  if (tool_answers("whisper-cli", "--help")) {
    // A whisper-cli that answers by name is preferred to one in the tools folder.
    tools.whisper = "whisper-cli";
  } else if (auto found = find_tool_exe(folder, "whisper-cli")) {
    tools.whisper = *found;
  } else {
    return std::unexpected(std::string(k_whisper_missing));
  }
  tools.model = folder / k_whisper_model_file;
  // The model is the third of three steps: its percent runs from 66 to 100.
  if (!platform::is_file(tools.model))
    if (auto got = download_tool_file(service_url("downloads_huggingface") + std::string(k_whisper_model_path) +
                                          std::string(k_whisper_model_file),
                                      tools.model, video, 2, 3);
        !got)
      return std::unexpected(got.error());
  return tools;
}

Task<void> install_transcription_tools(std::string video) {
  std::expected<TranscriptionTools, std::string> tools;
  {
    // The guard's scope ends before the transcription starts, so a long video doesn't hold up the
    // preparation for others.
    auto guard = co_await tools_lock().lock();
    try {
      auto prepare = [video] { return prepare_transcription_tools(video); };
      tools = co_await on_blocking_pool(std::move(prepare));
    } catch (...) {
      // An exception has to end as a failed state too: left at "tools", the video would be refused
      // by every later begin_transcription.
      tools = std::unexpected(current_exception_message());
    }
  }
  if (!tools) {
    set_transcription_state(video, {{"state", "failed"}, {"error", tools.error()}});
    co_return;
  }
  std::expected<std::pair<fs::path, std::string>, std::string> done;
  try {
    // The job carries its own copies of the video's path and the tools.
    auto job = [video, t = *tools] { return transcribe_video(video, t.ffmpeg, t.whisper, t.model); };
    done = co_await on_blocking_pool(std::move(job));
  } catch (...) {
    done = std::unexpected(current_exception_message());
  }
  if (!done) {
    set_transcription_state(video, {{"state", "failed"}, {"error", done.error()}});
    co_return;
  }
  set_transcription_state(video, {{"state", "done"}, {"percent", 100}, {"transcript", done->first.string()},
                                  {"text", done->second}});
}

// hardware_concurrency may return 0 when the count isn't known; four threads are used then.
unsigned whisper_thread_count(unsigned logical_processors) { return logical_processors ? logical_processors : 4; }

// Reads "progress =  42%" as 42, wherever the mark stands in the line. Anything but digits, after
// an optional plus and before the percent signs, gives nothing. The value isn't limited to 100.
std::optional<uint32_t> whisper_progress(std::string_view line) {
  constexpr std::string_view mark = "progress =";
  const auto at = line.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + mark.size());
  // If the mark comes twice in a line, only the text between the two is read.
  rest = rest.substr(0, rest.find(mark));
  auto text = trim_white(rest);
  while (!text.empty() && text.back() == '%') text.pop_back();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Ten digits always fit in 64 bits, so the sum below can't overflow; the check against
  // UINT32_MAX then refuses values such as 9999999999.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string transcript_text(std::string_view bytes) {
  const auto text = utf8_lossy(bytes);
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // For a last line without a line feed, npos becomes the text's size, and start then moves past
    // it and ends the loop.
    const size_t end = std::min(text.find('\n', start), text.size());
    const auto line = trim_white(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // The whole line goes when it holds the mark, along with any other text on it.
    if (line.empty() || line.find("[BLANK_AUDIO]") != std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::expected<std::pair<fs::path, std::string>, std::string> transcribe_video(const std::string& video,
                                                                               const fs::path& ffmpeg,
                                                                               const fs::path& whisper,
                                                                               const fs::path& model) {
  set_transcription_state(video, {{"state", "working"}, {"percent", 0}});
  // The sound file is written beside the model and Whisper runs in that folder, so both can be
  // passed to it as bare file names.
  const auto folder = model.parent_path();
  if (folder.empty()) return std::unexpected("The speech model has no folder.");
  if (model.filename().empty()) return std::unexpected("The speech model has no name.");
  // The process id keeps two running programs apart, the counter two jobs within one.
  const auto sound_name = fmt::format("sound-{}-{}.wav", ::getpid(), g_sound_counter++);
  const auto sound = folder / sound_name;
  // Removes the sound file on every way out, also after a failed conversion. It refers to `sound`,
  // which is declared earlier and so outlives it.
  struct RemoveSound {
    const fs::path& path;
    ~RemoveSound() { (void)platform::remove_file(path); }
  } remove_sound{sound};

  // Drops the picture and writes 16 kHz mono 16-bit PCM, the sound format Whisper works on.
  // -nostdin keeps ffmpeg from waiting for keys.
  auto converted = run_keeping_error_tail({ffmpeg.string(), "-y", "-nostdin", "-i", video, "-vn", "-ar", "16000", "-ac",
                                           "1", "-c:a", "pcm_s16le", sound.string()},
                                          k_ffmpeg_error_keep);
  if (!converted) return std::unexpected(fmt::format("Couldn't run ffmpeg: {}", converted.error()));
  if (converted->exit_code != 0) {
    const auto err = utf8_lossy(converted->err);
    // ffmpeg reports a video without a sound track as an ordinary failure; only its wording tells
    // that case from an unreadable file.
    if (err.find("does not contain any stream") != std::string::npos || err.find("matches no streams") != std::string::npos)
      return std::unexpected("That video has no sound.");
    return std::unexpected("Couldn't read the sound in that video.");
  }

  const unsigned threads = whisper_thread_count(std::thread::hardware_concurrency());
  platform::SpawnOptions options;
  options.cwd = folder;
  options.stdout_pipe = true;
  options.stderr_pipe = true;
  auto child = platform::spawn_process({whisper.string(), "-m", model.filename().string(), "-f", sound_name, "-l", "auto",
                                        "-pp", "-t", std::to_string(threads)},
                                       options);
  if (!child) return std::unexpected(fmt::format("Couldn't run Whisper: {}", child.error()));
  if (child->stdout_fd < 0 || child->stderr_fd < 0) {
    // The child did start, so it is ended and waited for here; otherwise it would run on or stay
    // behind as a zombie.
    platform::kill_process_group(child->pid);
    platform::close_pipe(child->stdout_fd);
    platform::close_pipe(child->stderr_fd);
    platform::wait_process(child->pid);
    return std::unexpected("Whisper gave no output.");
  }
  std::string out;
  // The two pipes are read at the same time. If one were left until the other ended, Whisper could
  // block on the full one and neither would finish. `out` belongs to this thread until the join.
  std::thread reader([fd = child->stdout_fd, &out] {
    std::string piece;
    for (;;) {
      piece.clear();
      auto got = platform::read_some(fd, piece, platform::k_no_time_limit);
      if (!got || *got != platform::ReadStatus::data) break;
      // Beyond the cap the output is still read, so that Whisper isn't held up, but dropped.
      if (out.size() < k_whisper_output_cap) out.append(piece, 0, k_whisper_output_cap - out.size());
    }
  });
  std::string pending;
  std::string last_message;
  for (;;) {
    auto got = platform::read_some(child->stderr_fd, pending, platform::k_no_time_limit);
    if (!got || *got != platform::ReadStatus::data) break;
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
      handle_whisper_line(video, std::string_view(pending).substr(start, std::min(lf - start, k_whisper_line_cap)),
                          last_message);
    // Only the unfinished last line stays, for the next read to complete. The views passed on
    // above point into pending, so the erasing waits until the loop is over.
    pending.erase(0, start);
    // A line longer than the buffer is taken as it stands.
    if (pending.size() >= k_whisper_line_cap) {
      handle_whisper_line(video, std::string_view(pending).substr(0, k_whisper_line_cap), last_message);
      pending.clear();
    }
  }
  // The last line may come without a line feed, and is often the one that explains a failure.
  if (!pending.empty()) handle_whisper_line(video, pending, last_message);
  platform::close_pipe(child->stderr_fd);
  const int exit_code = platform::wait_process(child->pid);
  // Comes before stdout_fd is closed and `out` is read, as the thread uses both until it ends.
  reader.join();
  platform::close_pipe(child->stdout_fd);

  if (exit_code != 0) return std::unexpected(fmt::format("Whisper stopped: {}", trim_white(last_message)));
  auto text = transcript_text(out);
  if (text.empty()) return std::unexpected("No speech was heard in that video.");
  // The ending is added to the full name: clip.mp4 gives clip.mp4.transcript.txt. Mode 0600 lets
  // only the owner read it.
  const fs::path transcript = video + ".transcript.txt";
  if (auto written = platform::replace_file(transcript, text, {.mode = 0600}); !written)
    return std::unexpected(fmt::format("Couldn't save the transcript: {}", written.error().system_text()));
  return std::pair{transcript, std::move(text)};
}

}  // namespace tovan
