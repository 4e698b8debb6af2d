// The upload's ranges file, as a restart finds it beside a part file: read
// through the route's own reader. What reads is in order, merged, within the
// total, and written and read back unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "server/routes/upload.h"

namespace tovan::fuzz {

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void run_one(std::string_view input) {
#ifdef TOVAN_TEST_HOOKS
  static const struct Folder {
    fs::path path = fs::temp_directory_path() / ("tovan-fuzz-ranges-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  const fs::path file = folder.path / "upload.ranges";
  write(file, input);
  const auto read = reread_upload_ranges_for_tests(file);
  if (!read) return;
  const auto value = nlohmann::json::parse(*read);
  const uint64_t total = value["total"].get<uint64_t>();
  uint64_t after = 0;
  bool first = true;
  for (const auto& range : value["ranges"]) {
    const uint64_t start = range[0].get<uint64_t>(), end = range[1].get<uint64_t>();
    FUZZ_CHECK(start < end);
    FUZZ_CHECK(end <= total);
    // Merged: apart from the one before, never touching it.
    FUZZ_CHECK(first || start > after);
    after = end;
    first = false;
  }
  write(file, *read);
  const auto again = reread_upload_ranges_for_tests(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
#else
  (void)input;
#endif
}

}  // namespace tovan::fuzz
