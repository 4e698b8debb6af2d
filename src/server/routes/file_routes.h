#pragma once
// The phone's file browser: places and drives, folder listings, fetching,
// saving, trashing and renaming files, and where this PC can be reached.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_files_label = "Files";
inline constexpr std::string_view k_where_label = "Tovan";
// The largest file the phone opens whole.
inline constexpr uint64_t k_phone_file_limit = 45ull * 1024 * 1024;

// The content type of a file name, by its extension.
std::string mime_for_path(std::string_view name);
// A whole file, read on the blocking pool; the system's words when it fails.
Task<std::expected<std::string, std::string>> read_file_bytes(std::filesystem::path path);
// Folders first, then names by their lower-case UTF-8 bytes.
bool file_entry_order(const Json& a, const Json& b);

// A path from the phone: absolute, valid UTF-8, no NUL; "." and ".." resolved
// and trailing separators dropped. Nothing when refused.
std::optional<std::filesystem::path> phone_path(std::string_view text);
// A name from the phone made safe for a file: separators, reserved and control
// characters become "_", white space is trimmed, then full stops at the end
// (and at the start too, unless keep_leading_dots).
std::string clean_file_name(std::string_view name, bool keep_leading_dots = false);
// "report.pdf" → "report (2).pdf" for n = 2; n = 1 gives the name itself.
std::string numbered_name(std::string_view name, uint64_t n);

Task<Response> files_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> files_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> files_put(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> files_delete(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> files_rename(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> pc_addresses(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
