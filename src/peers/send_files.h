#pragma once
// Sending files to a linked PC: each file one streamed request to its inbox,
// with "peer-progress" events to the window; an older copy without the
// streamed route gets the file in one JSON request.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/state.h"
#include "platform/files.h"

namespace tovan {

// The JSON fallback carries files up to this size.
inline constexpr uint64_t k_json_send_limit = 40ull * 1024 * 1024;
inline constexpr size_t k_send_piece = 1024 * 1024;

// A file opened for sending: a regular file only, opened without waiting on a
// pipe or device, and its size as read at the open.
struct SendFile {
  platform::OpenFile file;
  uint64_t size = 0;
};
// The error is the system's text (or why the file can't be sent).
std::expected<std::shared_ptr<SendFile>, std::string> open_send_file(const std::string& path);

// The streamed body: exactly size bytes of the file in pieces of at most
// 1 MiB, a "peer-progress" event at most every 300 ms and with the last piece.
// A file that ends early stops the body with an error.
std::function<std::expected<std::string, std::string>()> upload_progress_body(std::shared_ptr<AppState> state,
                                                                               std::string machine, std::string file,
                                                                               uint64_t size,
                                                                               std::shared_ptr<SendFile> open);

// One file to the named machine: the success line, or the failure line.
std::expected<std::string, std::string> send_to_machine(std::shared_ptr<AppState> state, const std::string& name,
                                                        const std::string& path, bool print);
// Each file in order, print off; one line per file.
Task<std::vector<std::string>> send_files(std::shared_ptr<AppState> state, std::string name,
                                          std::vector<std::string> paths);

// The file name percent-encoded byte by byte (A-Z a-z 0-9 - . _ ~ kept).
std::string query_file_name(std::string_view name);

}  // namespace tovan
