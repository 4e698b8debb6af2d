#pragma once
// Transcribing a video the phone uploaded: the tools (ffmpeg and whisper-cli
// from this PC, whisper's speech model downloaded into the tools folder), the
// table of each video's state, and the job that turns the video's sound into
// a transcript beside it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovan {

// The path, links resolved, when it names a finished upload of the phone in
// the attachments folder; nothing otherwise.
std::optional<std::filesystem::path> uploaded_video_path(std::string_view path,
                                                         const std::filesystem::path& attachments);

// {state, percent, text, transcript, error} as the table holds it; {"state": "none"} when unknown.
nlohmann::json transcription_state(const std::string& video);
void set_transcription_state(const std::string& video, nlohmann::json state);
// Under the table's lock: true, with {"state": "tools", "percent": 0} put in,
// when the video has no state or a failed one; false when it is already known.
bool begin_transcription(const std::string& video);

// The transcription task: tools first (one task at a time), then the job.
boost::asio::awaitable<void> install_transcription_tools(std::string video);

// ---- the tools ----

// ~/Tovan/transcribe: whisper-cli may lie in it, and the speech model does.
std::filesystem::path transcription_tools_dir();
// The program when it runs with the argument and exits 0 within 20 s.
std::optional<std::string> tool_answers(const std::string& program, const std::string& argument);
// Depth first in listing order: the first regular executable file of exactly
// that name (or with ".exe"), links not followed.
std::optional<std::filesystem::path> find_tool_exe(const std::filesystem::path& folder, std::string_view name);

// Blocking: one file into the tools folder, the video's state showing this
// step's share of the percent (step of steps).
std::expected<void, std::string> download_tool_file(const std::string& url, const std::filesystem::path& target,
                                                   const std::string& video, uint64_t step, uint64_t steps);

struct TranscriptionTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path whisper;
  std::filesystem::path model;
};
// Blocking: finds the programs and downloads the model when missing, showing
// the download's percent in the video's state.
std::expected<TranscriptionTools, std::string> prepare_transcription_tools(const std::string& video);

// ---- the job ----

// Blocking: the transcript file's path and the transcript.
std::expected<std::pair<std::filesystem::path, std::string>, std::string> transcribe_video(
    const std::string& video, const std::filesystem::path& ffmpeg, const std::filesystem::path& whisper,
    const std::filesystem::path& model);
std::string transcript_text(std::string_view bytes);
// The percent of a whisper-cli progress line ("… progress =  45%").
std::optional<uint32_t> whisper_progress(std::string_view line);
unsigned whisper_thread_count(unsigned logical_processors);

inline constexpr std::string_view k_video_not_here = "That video isn't on this computer.";
inline constexpr std::string_view k_ffmpeg_missing = "ffmpeg isn't installed on this computer.";
inline constexpr std::string_view k_whisper_missing = "Whisper isn't installed on this computer: put whisper-cli on the PATH.";

}  // namespace tovan
