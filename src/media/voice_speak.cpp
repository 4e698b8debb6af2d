/*
 * Speaks a text by running the speech engine as a child process and returns the sound file it
 * wrote as base64. speak_text checks the files, creates the output file, starts the engine and
 * blocks until it ends. Meanwhile kill_speech_process can stop it from another thread, through the
 * slot both share. A killed run comes back from speak_text as an error like other failed runs, and
 * the output file is removed either way.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/codes.h"
#include "core/utf8.h"
#include "media/voices.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Counted in bytes of UTF-8, so text outside ASCII reaches it with fewer characters.
constexpr size_t k_text_limit = 8 * 1024;
// Only the end of the engine's messages is kept, since the error is taken from the last line. The
// buffer may grow to twice this before it is cut, which spares moving it after each read.
constexpr size_t k_error_keep = 64 * 1024;
constexpr uint64_t k_sound_limit = 256ull << 20;

// The engine run that started last. A run leaves the slot only while the
// slot still holds it, and before its process is reaped: a kill under the
// slot's lock can then never reach a later run or a reused process id.
struct SpeechSlot {
  std::mutex mutex;
  // -1 means there is nothing to kill.
  pid_t pid = -1;
  uint64_t run = 0;
};

SpeechSlot& speech_process_slot() {
  static SpeechSlot s;
  return s;
}

// Counted up before use, so runs start at 1 and never match the slot's initial 0.
std::atomic<uint64_t> g_runs{0};

uint32_t random_u32() {
  const auto bytes = random_bytes(4);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Returns the last line that isn't blank: "a\nb\n\n" gives "b", and empty output gives an empty
// string. Capping the end at the text's size lets a last line without a newline count too.
std::string last_error_line(std::string_view err) {
  const auto text = utf8_lossy(err);
  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    auto line = trim_white(std::string_view(text).substr(start, end - start));
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  return last;
}

// Piper's model file is named by its catalogue row, while Kokoro's files have fixed names. The
// names must stay in step with the paths speech_arguments builds.
bool voice_files_present(const OfflineVoice& voice, const fs::path& dir) {
  const std::vector<std::string> files =
      voice.piper ? std::vector<std::string>{voice.lang_or_file, "tokens.txt"}
                  : std::vector<std::string>{"model.int8.onnx", "voices.bin", "tokens.txt"};
  for (const auto& f : files)
    if (!platform::is_file(dir / f)) return false;
  return platform::is_dir(dir / "espeak-ng-data");
}

}  // namespace

// Leaves two processors free within limits of 2 and 6: 8 gives 6, 16 also gives 6, and an unknown
// count of 0 is taken as 4 and gives 2. The test for more than 2 keeps the unsigned subtraction
// from wrapping round.
unsigned speech_thread_count(unsigned logical_processors) {
  const unsigned n = logical_processors == 0 ? 4 : logical_processors;
  return std::clamp(n > 2 ? n - 2 : 0u, 2u, 6u);
}

std::vector<std::string> speech_arguments(const OfflineVoice& voice, const fs::path& dir, unsigned threads,
                                          uint32_t voice_index, const fs::path& output, std::string_view text) {
  std::vector<std::string> args;
  uint32_t speaker = 0;
  if (voice.piper) {
    args.push_back(fmt::format("--vits-model={}", (dir / voice.lang_or_file).string()));
    args.push_back(fmt::format("--vits-tokens={}", (dir / "tokens.txt").string()));
    args.push_back(fmt::format("--vits-data-dir={}", (dir / "espeak-ng-data").string()));
  } else {
    args.push_back(fmt::format("--kokoro-model={}", (dir / "model.int8.onnx").string()));
    args.push_back(fmt::format("--kokoro-voices={}", (dir / "voices.bin").string()));
    args.push_back(fmt::format("--kokoro-tokens={}", (dir / "tokens.txt").string()));
    args.push_back(fmt::format("--kokoro-data-dir={}", (dir / "espeak-ng-data").string()));
    args.push_back(fmt::format("--kokoro-lang={}", voice.lang_or_file));
    if (voice.lang_or_file == "en-us") args.push_back(fmt::format("--kokoro-lexicon={}", (dir / "lexicon-us-en.txt").string()));
    if (voice.lang_or_file == "en-gb") args.push_back(fmt::format("--kokoro-lexicon={}", (dir / "lexicon-gb-en.txt").string()));
    // A number the language doesn't offer falls back to its default: Spanish asked for speaker 3
    // uses 28. Piper ignores the index and keeps speaker 0.
    const bool known = std::find(voice.voices.begin(), voice.voices.end(), voice_index) != voice.voices.end();
    speaker = known ? voice_index : voice.default_voice;
  }
  args.push_back(fmt::format("--num-threads={}", threads));
  args.push_back(fmt::format("--sid={}", speaker));
  args.push_back(fmt::format("--output-filename={}", output.string()));
  // A text that starts like an option would be taken for one.
  args.push_back(text.starts_with("-") ? " " + std::string(text) : std::string(text));
  return args;
}

std::expected<std::string, std::string> speak_text(std::string_view lang, std::string_view text, uint32_t voice_index) {
  const auto voice = voice_for_language(lang);
  if (!voice) return std::unexpected("No offline voice");
  if (text.size() > k_text_limit) return std::unexpected(std::string(k_voice_text_too_long));
  const auto model_dir = voice_model_dir(voice->model);
  const auto engine = speech_engine();
  // Taking the marker away makes voice_state_json report the voice as not installed, so that it
  // can be downloaded again.
  if (!engine || !voice_files_present(*voice, model_dir)) {
    (void)platform::remove_file(model_dir / ".complete");
    return std::unexpected(std::string(k_voice_files_incomplete));
  }

  fs::path output;
  // Creating the file first reserves the name, readable by its owner only. A name already in use
  // is tried again with a new number, nine tries in all; other errors end the call at once.
  for (int attempt = 0;; ++attempt) {
    output = voices_dir() / fmt::format("say-{}.wav", random_u32());
    auto made = platform::create_new_file(output, 0600);
    if (made) break;
    if (made.error().code != EEXIST || attempt >= 8) return std::unexpected(made.error().text);
  }
  // Removes the sound file on every way out from here, including a failed start.
  struct RemoveOutput {
    const fs::path& path;
    ~RemoveOutput() { (void)platform::remove_file(path); }
  } remove_output{output};

  std::vector<std::string> argv{engine->program.string()};
  for (auto& a : speech_arguments(*voice, model_dir, speech_thread_count(std::thread::hardware_concurrency()),
                                  voice_index, output, text))
    argv.push_back(std::move(a));
  platform::SpawnOptions options;
  options.cwd = engine->library_folder.value_or(voices_dir());
  if (engine->library_folder) options.env.push_back("LD_LIBRARY_PATH=" + engine->library_folder->string());
  options.stderr_pipe = true;
  auto child = platform::spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());

  // A newer run takes over the slot, so a kill reaches the newest one and an older run carries on
  // to its own end.
  const uint64_t run = ++g_runs;
  {
    auto& slot = speech_process_slot();
    std::lock_guard lock(slot.mutex);
    slot.pid = child->pid;
    slot.run = run;
  }
  std::string err;
  // Reads until the engine closes its end. Left unread, a full pipe would block the engine and the
  // wait below would never finish.
  for (;;) {
    auto got = platform::read_some(child->stderr_fd, err, platform::k_no_time_limit);
    if (!got || *got != platform::ReadStatus::data) break;
    if (err.size() > 2 * k_error_keep) err.erase(0, err.size() - k_error_keep);
  }
  platform::close_pipe(child->stderr_fd);
  {
    auto& slot = speech_process_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.run == run) slot.pid = -1;
  }
  const int exit_code = platform::wait_process(child->pid);
  if (err.size() > k_error_keep) err.erase(0, err.size() - k_error_keep);

  // A plain WAV header takes 44 bytes, so a file under 45 holds no sound, even if the engine
  // exited with 0.
  auto sound = platform::read_file_at_most(output, k_sound_limit, false);
  if (!sound || exit_code != 0 || sound->size() < 45) return std::unexpected(last_error_line(err));
  return base64_encode(*sound);
}

// Kills the whole process group, then empties the slot so that a second call does nothing. Reaping
// the process is left to the speak_text call that started it.
void kill_speech_process() {
  auto& slot = speech_process_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.pid > 0) platform::kill_process_group(slot.pid);
  slot.pid = -1;
}

}  // namespace tovan
