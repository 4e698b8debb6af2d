/*
 * Installs and removes the speech engine and the voice models, and reports the progress.
 * install_voice claims the single install, lets install_steps download and unpack whatever is
 * needed, then cleans up and gives the claim back. It blocks its caller, while voice_state_json
 * and cancel_voice_install can be called from other threads; what they share sits behind mutexes
 * or in an atomic flag. A folder counts as installed only once it holds the marker file, which is
 * written after its archive has been unpacked.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/download_pins.h"
#include "core/log.h"
#include "core/services.h"
#include "media/downloads.h"
#include "media/voices.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/unpack.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Written last, so a folder left half unpacked by a crash isn't taken for an installed one.
// speak_text deletes it again when it finds the engine or voice files missing.
constexpr std::string_view k_marker = ".complete";
// Engine and model use the same file name in turn, which works because only one install runs at a
// time and each archive is unpacked before the next download.
constexpr std::string_view k_download_file = "download.tar.bz2";
// Serves as the expected size of the engine archive and as its share of the total behind the
// percentage.
constexpr uint64_t k_engine_bytes = 20'000'000;
constexpr std::string_view k_unpacking = "Unpacking… (about a minute)";

// The text is also the busy sign: while it is set, an install is running and install_voice refuses
// another. Clearing it early would let a second install share the download file.
struct DownloadState {
  std::mutex mutex;
  std::optional<std::string> text;
  float fraction = 0;
};

DownloadState& voice_download_state() {
  static DownloadState s;
  return s;
}

// Holds the last failure until the next install starts, so that a later voice_state_json can still
// report it. A cancelled install leaves it empty.
struct ErrorText {
  std::mutex mutex;
  std::string text;
};

ErrorText& voice_error_text() {
  static ErrorText e;
  return e;
}

// Covers the time when no transfer is there to be stopped. It is read before and after each
// download, so a cancel during the engine's unpacking takes effect before the model is fetched.
std::atomic<bool>& voice_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The running install's transfers, so a cancel stops one that waits for data.
struct CancelSlot {
  std::mutex mutex;
  // Empty when no install is running. It is shared because the download holds its own reference
  // while the slot can be read or reset.
  std::shared_ptr<HttpCancel> cancel;
};

CancelSlot& cancel_slot() {
  static CancelSlot s;
  return s;
}

void set_error_text(std::string text) {
  auto& e = voice_error_text();
  std::lock_guard lock(e.mutex);
  e.text = std::move(text);
}

bool has_marker(const fs::path& folder) { return platform::is_file(folder / k_marker); }

std::expected<void, std::string> write_marker(const fs::path& folder) {
  if (auto written = platform::replace_file(folder / k_marker, "ok"); !written) return std::unexpected(written.error().text);
  return {};
}

// A folder that doesn't exist is no error here, and other failures are dropped, so callers can use
// it without checking first.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string engine_archive_file() { return fmt::format("{}.tar.bz2", k_speech_engine_archive); }

std::string voice_download_message(const DownloadFailure& f) {
  switch (f.fault) {
    case DownloadFault::not_secure: return std::string(k_download_not_secure);
    case DownloadFault::status: return fmt::format("Voice download failed (HTTP {})", f.status);
    case DownloadFault::cancelled: return std::string(k_voice_cancelled);
    case DownloadFault::too_large: return std::string(k_download_too_large);
    case DownloadFault::mismatch: return std::string(k_download_mismatch);
    case DownloadFault::save: return f.detail;
    default: return fmt::format("Voice download failed: {}", f.detail);
  }
}

// One archive into the download file; the shared counter runs over all of an
// install's downloads, so the percentage covers engine and model together.
std::expected<void, std::string> download_voice_file(const std::string& url, const std::string& pin_name,
                                                     uint64_t expected, uint64_t total, uint64_t& counter) {
  if (voice_cancel_flag().load()) return std::unexpected(std::string(k_voice_cancelled));
  // Only the pointer is copied under the lock. Holding the lock through the download would make
  // cancel_voice_install wait for the very transfer it wants to stop.
  std::shared_ptr<HttpCancel> cancel;
  {
    auto& slot = cancel_slot();
    std::lock_guard lock(slot.mutex);
    cancel = slot.cancel;
  }
  // The bytes of earlier downloads in this install. After an engine of 20,000,000 bytes, the
  // model's first 1,000,000 put the counter at 21,000,000 rather than back at the start.
  const uint64_t base = counter;
  std::optional<uint64_t> last_percent;
  CheckedDownload d;
  d.url = url;
  d.target = voices_dir() / k_download_file;
  d.pin_name = pin_name;
  d.expected_bytes = expected;
  d.cancel = cancel;
  d.progress = [&](uint64_t received, std::optional<uint64_t>) {
    counter = base + received;
    const auto progress = voice_download_progress(counter, total);
    // Publishes only when the whole percent changes, however often the callback comes. The empty
    // optional makes the first call publish.
    if (last_percent != progress.percent) {
      last_percent = progress.percent;
      set_voice_progress(progress.fraction, fmt::format("Downloading… {}%", progress.percent));
    }
  };
  auto got = download_checked(d);
  if (!got) return std::unexpected(voice_download_message(got.error()));
  // Catches a cancel that came too late to stop the transfer, before anything is unpacked.
  if (voice_cancel_flag().load()) return std::unexpected(std::string(k_voice_cancelled));
  return {};
}

// Sets the size and entry limits itself, so neither of the two unpackings can go without them.
std::expected<void, std::string> unpack_voice_archive(const fs::path& destination, platform::UnpackOptions options) {
  options.max_bytes = platform::k_unpack_max_bytes;
  options.max_entries = platform::k_unpack_max_entries;
  auto unpacked = platform::unpack_archive(voices_dir() / k_download_file, destination, options);
  if (!unpacked) return std::unexpected(fmt::format("The voice couldn't be unpacked: {}", unpacked.error()));
  return {};
}

// Engine first, then model, each downloaded, unpacked and marked in that order. For a 67 MB voice
// without an engine the total is 87,000,000 bytes, so the engine's 20,000,000 bring the display to
// 22%.
std::expected<void, std::string> install_steps(const OfflineVoice& voice) {
  if (auto made = platform::create_private_dir(voices_dir()); !made) return std::unexpected(made.error().text);
  // Asked once, so that the total and the decision to download the engine can't disagree.
  const bool engine_ready = voice_engine_ready();
  const uint64_t total = voice.size_mb * 1'000'000 + (engine_ready ? 0 : k_engine_bytes);
  uint64_t counter = 0;
  if (!engine_ready) {
    // The engine is a program: it is only ever fetched from a pinned row.
    const auto archive = engine_archive_file();
    if (!download_pin(archive)) return std::unexpected(std::string(k_voice_engine_not_pinned));
    const auto url = service_url("downloads_github") + std::string(k_speech_engine_release_path) + archive;
    if (auto got = download_voice_file(url, archive, k_engine_bytes, total, counter); !got) return got;
    // Keeps the bar where the engine download left it while the text changes to unpacking.
    set_voice_progress(static_cast<float>(static_cast<double>(counter) / static_cast<double>(total)),
                       std::string(k_unpacking));
    const auto engine = voice_engine_dir();
    // Clears what an unfinished install may have left, so old and new files don't mix.
    remove_folder(engine);
    if (auto made = platform::create_private_dir(engine); !made) return std::unexpected(made.error().text);
    // Only the programs and their libraries, flattened into the engine folder.
    platform::UnpackOptions options;
    options.members = {fmt::format("{}/bin", k_speech_engine_archive), fmt::format("{}/lib", k_speech_engine_archive)};
    // Drops the archive's top folder and "bin" or "lib", which puts the program directly in the
    // folder where speech_engine looks for it.
    options.strip_components = 2;
    if (auto unpacked = unpack_voice_archive(engine, options); !unpacked) return unpacked;
    if (!platform::is_file(engine / k_speech_engine_name))
      return std::unexpected("The voice engine didn't unpack — download the voice again.");
    if (auto marked = write_marker(engine); !marked) return marked;
  }
  const auto archive = voice.model + ".tar.bz2";
  const auto url = service_url("downloads_github") + std::string(k_voice_models_path) + archive;
  if (auto got = download_voice_file(url, archive, voice.size_mb * 1'000'000, total, counter); !got) return got;
  set_voice_progress(1.f, std::string(k_unpacking));
  remove_folder(voice_model_dir(voice.model));
  platform::UnpackOptions options;
  // The archive's top folder bears the model's name, so unpacking into voices_dir puts the files
  // in voice_model_dir.
  options.members = {voice.model};
  options.skip_folders = {"dict"};
  if (auto unpacked = unpack_voice_archive(voices_dir(), options); !unpacked) return unpacked;
  if (auto marked = write_marker(voice_model_dir(voice.model)); !marked) return marked;
  return {};
}

}  // namespace

// Falls back to a private scratch folder, then to the system's temporary folder, so callers get a
// path in each case.
fs::path voices_dir() {
  if (auto dir = data_dir()) return *dir / "voice";
  if (auto scratch = platform::private_scratch_dir("com.kemro.tovan.desktop")) return *scratch / "voice";
  return fs::temp_directory_path() / "com.kemro.tovan.desktop" / "voice";
}

fs::path voice_engine_dir() { return voices_dir() / "engine"; }

fs::path voice_model_dir(std::string_view model) { return voices_dir() / model; }

// Prefers the installed engine and returns its folder for the library search. A program found on
// the computer comes without one, and speak_text then leaves LD_LIBRARY_PATH alone.
std::optional<SpeechEngine> speech_engine() {
  const auto engine = voice_engine_dir();
  if (has_marker(engine) && platform::is_file(engine / k_speech_engine_name))
    return SpeechEngine{engine / k_speech_engine_name, engine};
  if (auto found = platform::find_program(std::string(k_speech_engine_name))) return SpeechEngine{*found, std::nullopt};
  return std::nullopt;
}

// A program found on the computer counts only when no pin exists for the engine archive. With a
// pin, the installer fetches its own copy even if such a program is there.
bool voice_engine_ready() {
  if (has_marker(voice_engine_dir())) return true;
  return !download_pin(engine_archive_file()) && platform::find_program(std::string(k_speech_engine_name));
}

// The percent stops at 99 because unpacking still follows: 87,000,000 of 87,000,000 bytes gives 99
// with a fraction of 1. An expected size of zero returns the defaults instead of dividing by it.
VoiceProgress voice_download_progress(uint64_t received, uint64_t expected) {
  if (expected == 0) return {};
  return {std::min<uint64_t>(99, received * 100 / expected),
          static_cast<float>(static_cast<double>(received) / static_cast<double>(expected))};
}

void set_voice_progress(float fraction, std::optional<std::string> text) {
  auto& s = voice_download_state();
  std::lock_guard lock(s.mutex);
  s.fraction = fraction;
  s.text = std::move(text);
}

// Copies each shared value out under its own lock and builds the JSON afterwards. A language
// without a voice yields only a null pack, and the fraction stays 0 while no install is running.
nlohmann::json voice_state_json(std::string_view lang) {
  const auto voice = voice_for_language(lang);
  if (!voice) return {{"pack", nullptr}};
  const bool engine = voice_engine_ready();
  const bool model = has_marker(voice_model_dir(voice->model));
  std::optional<std::string> progress;
  float fraction = 0;
  {
    auto& s = voice_download_state();
    std::lock_guard lock(s.mutex);
    progress = s.text;
    if (progress) fraction = s.fraction;
  }
  std::string error;
  {
    auto& e = voice_error_text();
    std::lock_guard lock(e.mutex);
    error = e.text;
  }
  return {
      {"error", error},
      {"fraction", fraction},
      {"installed", engine && model},
      {"pack", voice_pack_json(*voice, engine)},
      {"progress", progress ? nlohmann::json(*progress) : nlohmann::json(nullptr)},
  };
}

std::expected<void, std::string> install_voice(std::string_view lang) {
  const auto voice = voice_for_language(lang);
  if (!voice) return std::unexpected(std::string(k_no_voice_for_language));
  {
    auto& s = voice_download_state();
    std::lock_guard lock(s.mutex);
    // Test and claim happen under one lock; otherwise two callers could both find the text empty
    // and both start.
    if (s.text) return std::unexpected(std::string(k_voice_already_downloading));
    s.text = "Downloading… 0%";
    s.fraction = 0;
  }
  // Must follow the claim: resetting the flag earlier would wipe out a cancel meant for an install
  // already running.
  voice_cancel_flag().store(false);
  set_error_text({});
  {
    auto& slot = cancel_slot();
    std::lock_guard lock(slot.mutex);
    slot.cancel = std::make_shared<HttpCancel>();
  }
  std::expected<void, std::string> result;
  // An exception that left this function would skip the clean-up and leave the progress text set,
  // and every later install would be refused.
  try {
    result = install_steps(*voice);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("The voice couldn't be installed: {}", e.what()));
  }
  if (!result) {
    // The model folder goes even if it was marked before this install. An engine with its marker
    // stays, so the next try needs only the model.
    remove_folder(voice_model_dir(voice->model));
    if (!has_marker(voice_engine_dir())) remove_folder(voice_engine_dir());
    if (!voice_cancel_flag().load()) set_error_text(result.error());
    file_log("warn", fmt::format("Voice install of {} failed: {}", voice->model, result.error()));
  }
  (void)platform::remove_file(voices_dir() / k_download_file);
  (void)platform::remove_file(voices_dir() / fmt::format("{}.part", k_download_file));
  {
    auto& slot = cancel_slot();
    std::lock_guard lock(slot.mutex);
    slot.cancel.reset();
  }
  // Only from here on does the install count as finished, so a new one never
  // meets this one's clean-up.
  set_voice_progress(0, std::nullopt);
  return result;
}

// The flag is set before the slot is looked at: an install between transfers finds the flag, and
// one waiting for data is stopped through the slot. With no install running, the flag is simply
// reset by the next one.
void cancel_voice_install() {
  voice_cancel_flag().store(true);
  auto& slot = cancel_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.cancel) slot.cancel->cancel();
}

// Stops the current speech first, whatever its language, since the engine may still be reading the
// files. The engine folder stays for the other voices.
void remove_voice(std::string_view lang) {
  kill_speech_process();
  if (const auto voice = voice_for_language(lang)) remove_folder(voice_model_dir(voice->model));
}

}  // namespace tovan
