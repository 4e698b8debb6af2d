#pragma once
// Offline voices for the window: the catalogue of one voice per language,
// their download and install (the sherpa-onnx speech engine and the voice's
// model, under the voice folder), and reading a piece of text aloud with them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan {

// ---- the catalogue ----

struct OfflineVoice {
  std::string model;         // folder name under the voice folder, and its archive's base name
  std::string lang_or_file;  // Kokoro: the engine's language code; Piper: the model file
  std::vector<uint32_t> voices;  // indexes into KOKORO_SPEAKERS; empty for Piper
  std::string title;         // the language's own name
  uint64_t size_mb = 0;      // download size in 10^6 bytes
  uint32_t default_voice = 0;
  bool piper = false;
};

inline constexpr size_t k_kokoro_speaker_count = 54;
extern const std::string_view KOKORO_SPEAKERS[k_kokoro_speaker_count];

std::optional<OfflineVoice> voice_for_language(std::string_view tag);
std::string speaker_label(uint32_t index);
// The window's view of an entry (its VoicePack); sizeMb counts the engine while it is missing.
nlohmann::json voice_pack_json(const OfflineVoice& voice, bool engine_installed);

// ---- folders and install ----

std::filesystem::path voices_dir();
std::filesystem::path voice_engine_dir();
std::filesystem::path voice_model_dir(std::string_view model);
// The engine's name; the file of that name in the engine folder, else on PATH.
inline constexpr std::string_view k_speech_engine_name = "sherpa-onnx-offline-tts";
// The engine folder's marker is there, or (with no download pinned) the
// engine is on PATH.
bool voice_engine_ready();
// The engine to run and the folder of its libraries (none for one on PATH).
struct SpeechEngine {
  std::filesystem::path program;
  std::optional<std::filesystem::path> library_folder;
};
std::optional<SpeechEngine> speech_engine();

void set_voice_progress(float fraction, std::optional<std::string> text);
// The percentage shown while downloading (whole, at most 99) and the share of
// the expected bytes received (not capped).
struct VoiceProgress {
  uint64_t percent = 0;
  float fraction = 0;
};
VoiceProgress voice_download_progress(uint64_t received, uint64_t expected);
// The VoiceState: {error, fraction, installed, pack, progress}, or {pack: null}.
nlohmann::json voice_state_json(std::string_view lang);
// Blocking: the whole install of a language's voice (engine when missing,
// then the model). Run it on the blocking pool.
std::expected<void, std::string> install_voice(std::string_view lang);
// Stops a running install at once (its download too).
void cancel_voice_install();
// Stops any speech, then removes the language's model folder.
void remove_voice(std::string_view lang);

// ---- speaking ----

// Threads for the engine from the logical processors the system reports.
unsigned speech_thread_count(unsigned logical_processors);
// The engine's arguments for one run (the text last, as one argument).
std::vector<std::string> speech_arguments(const OfflineVoice& voice, const std::filesystem::path& model_dir,
                                          unsigned threads, uint32_t voice_index,
                                          const std::filesystem::path& output, std::string_view text);
// Blocking: the WAV file of the text in standard Base64.
std::expected<std::string, std::string> speak_text(std::string_view lang, std::string_view text, uint32_t voice);
// Stops the run that started last while it still runs.
void kill_speech_process();

// The texts the window shows.
inline constexpr std::string_view k_no_voice_for_language = "There's no offline voice for this language yet";
inline constexpr std::string_view k_voice_already_downloading = "The voice is already downloading";
inline constexpr std::string_view k_voice_cancelled = "Cancelled";
inline constexpr std::string_view k_voice_engine_not_pinned =
    "The speech engine can't be downloaded on this system yet: put sherpa-onnx-offline-tts on the PATH.";
inline constexpr std::string_view k_voice_files_incomplete = "The voice files are incomplete — download the voice again.";
inline constexpr std::string_view k_voice_text_too_long = "That piece of text is too long to read aloud.";

}  // namespace tovan
