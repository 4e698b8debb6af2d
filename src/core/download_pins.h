#pragma once
// The files the program downloads for its offline voices and transcription,
// where they come from, and the pins (SHA-256 and size) they are checked
// against. A program file is only ever fetched from a pinned row; data files
// are checked when their row is pinned.
//
// scripts/pin-downloads prints the rows on a machine with a network. Test
// builds read the pins from the JSON file named by the override file's text
// "download_pins": {"<file name>": {"sha256": "<hex>", "size": <bytes>}}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

struct DownloadPin {
  std::string sha256;  // lower-case hex
  uint64_t size = 0;
};

// The pin of a downloaded file by its name ("sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2").
std::optional<DownloadPin> download_pin(std::string_view file);

#ifdef TOVAN_TEST_HOOKS
// Reads the pins from this file instead (nullopt: the override file's again).
void set_download_pins_file_for_tests(std::optional<std::string> file);
#endif

// The speech engine's release and archive, below the "downloads_github" host.
inline constexpr std::string_view k_speech_engine_release_path = "/k2-fsa/sherpa-onnx/releases/download/v1.13.8/";
inline constexpr std::string_view k_speech_engine_archive = "sherpa-onnx-v1.13.8-linux-x64-shared";
// The voice models' release below the same host: "{model}.tar.bz2".
inline constexpr std::string_view k_voice_models_path = "/k2-fsa/sherpa-onnx/releases/download/tts-models/";
// Whisper's speech model below the "downloads_huggingface" host.
inline constexpr std::string_view k_whisper_model_path = "/ggerganov/whisper.cpp/resolve/main/";
inline constexpr std::string_view k_whisper_model_file = "ggml-small.bin";
// Its size, for the progress and the cap of a data file without a pin.
inline constexpr uint64_t k_whisper_model_bytes = 487'601'967;

}  // namespace tovan
