// settings.json as found on disk: loaded with its rescue, and what loads is
// written and loaded back unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "fuzz_target.h"

namespace tovan::fuzz {

namespace fs = std::filesystem;

void run_one(std::string_view input) {
  // Input that is refused here skips the round trip but still goes through load_settings below.
  if (const auto parsed = parse_settings(input)) {
    const std::string written = settings_json_text(*parsed);
    const auto again = parse_settings(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
  }
  // Made once per process and removed at exit. The process id in the name keeps fuzzers running
  // side by side out of each other's file.
  static const struct Folder {
    fs::path path = fs::temp_directory_path() / ("tovan-fuzz-settings-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  const fs::path file = folder.path / "settings.json";
  {
    // The block closes the stream, so all bytes are written out before load_settings opens the
    // file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // Even when the input is not valid settings, what comes back must write out and parse again.
  const auto loaded = load_settings(file);
  const auto again = parse_settings(settings_json_text(loaded.settings));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == loaded.settings);
}

}  // namespace tovan::fuzz
