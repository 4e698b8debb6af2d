#pragma once
// A download of a voice or transcription file: over verified https only,
// checked against its pin when its row has one, stopped past twice the bytes
// it should have, and stopped when nothing arrives for the idle limit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_client.h"

namespace tovan {

struct CheckedDownload {
  std::string url;
  std::filesystem::path target;  // written through target + ".part", renamed when whole and checked
  std::string pin_name;          // the file's name in the pin table
  uint64_t expected_bytes = 0;   // what it should hold when there is no pin
  std::shared_ptr<HttpCancel> cancel;
  // After each piece: the bytes of this download so far and the announced length.
  std::function<void(uint64_t received, std::optional<uint64_t> total)> progress;
};

enum class DownloadFault { not_secure, send, status, read, idle, early, cancelled, too_large, mismatch, save };

struct DownloadFailure {
  DownloadFault fault = DownloadFault::send;
  std::string detail;  // the client's or the system's text, where there is one
  int status = 0;
};

std::expected<void, DownloadFailure> download_checked(const CheckedDownload& download);

// The failures that are the same sentence for every download.
inline constexpr std::string_view k_download_too_large = "The download was larger than expected, so it wasn't kept.";
inline constexpr std::string_view k_download_mismatch = "The download wasn't the expected file, so it wasn't kept.";
inline constexpr std::string_view k_download_not_secure = "The download address isn't a secure (https) address.";

}  // namespace tovan
