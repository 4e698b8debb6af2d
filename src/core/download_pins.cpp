/*
 * Looks up the expected SHA-256 and size of a download by its exact file name, in the compiled
 * table or, in test builds, in a JSON file that replaces that table. A name without a usable row
 * gives nullopt.
 */
#include "core/download_pins.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/services.h"
#include "platform/system.h"

namespace tovan {

namespace {

struct PinRow {
  std::string_view file;
  std::string_view sha256;
  uint64_t size;
};

// Rows printed by scripts/pin-downloads. The speech engine has no row yet:
// until it has, voices use a sherpa-onnx-offline-tts found on PATH.
constexpr PinRow k_pins[] = {
    {"", "", 0},
};

#ifdef TOVAN_TEST_HOOKS
std::mutex g_pins_mutex;
std::optional<std::string> g_pins_file;
#endif

}  // namespace

#ifdef TOVAN_TEST_HOOKS
void set_download_pins_file_for_tests(std::optional<std::string> file) {
  std::lock_guard lock(g_pins_mutex);
  g_pins_file = std::move(file);
}
#endif

std::optional<DownloadPin> download_pin(std::string_view file) {
  if (file.empty()) return std::nullopt;
#ifdef TOVAN_TEST_HOOKS
  std::optional<std::string> name;
  {
    // Copied out so that the lock isn't held while the file is read.
    std::lock_guard lock(g_pins_mutex);
    name = g_pins_file;
  }
  if (!name) name = test_override_text("download_pins");
  // Once a file is named, every path returns from here, so a missing row never falls back to
  // k_pins.
  if (name) {
    const auto text = platform::read_small_file(*name);
    // Absent text parses as "", which gives a discarded value instead of throwing and fails the
    // object check.
    const auto table = nlohmann::json::parse(text.value_or(""), nullptr, false);
    if (!table.is_object()) return std::nullopt;
    const auto row = table.find(std::string(file));
    if (row == table.end() || !row->is_object()) return std::nullopt;
    const auto sha = row->find("sha256");
    const auto size = row->find("size");
    // A size of -1, 1.5 or "10" isn't an unsigned number, so the row gives no pin.
    if (sha == row->end() || !sha->is_string() || size == row->end() || !size->is_number_unsigned())
      return std::nullopt;
    return DownloadPin{sha->get<std::string>(), size->get<uint64_t>()};
  }
#endif
  const auto* row =
      std::find_if(std::begin(k_pins), std::end(k_pins), [&](const PinRow& r) { return r.file == file; });
  // A row without a hash counts as unpinned even when its name matches.
  if (row == std::end(k_pins) || row->sha256.empty()) return std::nullopt;
  return DownloadPin{std::string(row->sha256), row->size};
}

}  // namespace tovan
