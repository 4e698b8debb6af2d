#pragma once
// Self-update: the check against the update service's manifest, the download
// of a signed program file, the Ed25519 check, the swap of the program file
// and the start of the new copy.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/state.h"

namespace tovan {

// The outcome of one check; the window gets it as JSON with these keys in this order.
struct UpdateStatus {
  std::string current;
  std::string latest;
  std::string state = "checking";  // "problem", "current" or "available" once decided
  uint8_t percent = 0;
  std::string message;
  std::string url;
  bool operator==(const UpdateStatus&) const = default;
};
std::string update_status_json(const UpdateStatus& status);

// The update service's addresses.
std::string update_manifest_url();
std::string update_download_prefix();  // the base address followed by "/downloads/"

// "1.2.3" → {1, 2, 3}; a part that is no unsigned 32-bit number counts as 0.
std::vector<uint32_t> parse_version(std::string_view text);
// Compared position by position, a missing position counting as 0.
bool version_is_newer(std::string_view latest, std::string_view current);

// One check of the manifest (20 s for the whole request). Never fails: a
// failure is a record with state "problem". Blocking.
UpdateStatus check_for_update(AppState& state);
// Downloads the update file and its ".sig", checks the signature on the bytes
// in memory, then saves both into the temporary folder. The path of the saved
// update file, or a message. Blocking.
std::expected<std::string, std::string> download_update(AppState& state, const std::string& address);
// The same two on the blocking pool, for tasks and the window's commands.
boost::asio::awaitable<UpdateStatus> update_status(std::shared_ptr<AppState> state);
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_update(std::shared_ptr<AppState> state,
                                                                             std::string address);
// "Couldn't save the update: {}" for a failed write.
std::expected<void, std::string> save_update_error(const std::expected<void, std::string>& write);

// Ed25519 (RFC 8032, pure, canonical S, R compared as bytes) with the built-in key.
std::expected<void, std::string> verify_update_signature(std::string_view message, std::string_view signature);
// Reads the file and its ".sig" and checks them.
std::expected<void, std::string> verify_update_file(const std::string& path);
// The program's path with its extension replaced by "old.exe".
std::filesystem::path old_copy_path(const std::filesystem::path& program);
// Checks the update (one read: signature, size floor, program-file mark), puts
// those bytes in place of the program file (the old one kept as the old copy),
// and starts the new copy with "--after-update". Refused once a swap has
// succeeded. Blocking; one swap at a time.
std::expected<void, std::string> swap_in_update(AppState& state, const std::string& path);
// Ends the program with exit code 0 after the exit delay (1.2 s).
void exit_soon(std::shared_ptr<AppState> state);
// The background loop: a check after the first delay (180 s), then after
// each pass the period (1,800 s); a newer version is downloaded, swapped in
// and the program ends.
boost::asio::awaitable<void> update_loop(std::shared_ptr<AppState> state);

#ifdef TOVAN_TEST_HOOKS
// Checks signatures against this key instead of the built-in one (nullopt:
// the built-in one again). The override file's "update_public_key" (64 hex
// characters) does the same for a whole program.
void set_update_public_key_for_tests(std::optional<std::array<uint8_t, 32>> key);
// Swaps this file instead of the running program (nullopt: the program again).
void set_program_path_for_tests(std::optional<std::filesystem::path> path);
// Makes the write of the new program file fail.
void fail_update_writes_for_tests(bool fail);
// Allows another swap after a successful one.
void reset_update_swaps_for_tests();
#endif

}  // namespace tovan
