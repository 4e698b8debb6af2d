/*
 * Writes the given timings to a per-process JSON file and names it in TOVAN_TEST_OVERRIDES.
 */
#include "support/scaled_timings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"

namespace tovan::test {

ScaledTimings::ScaledTimings(std::string_view program, std::string_view timings) {
  record_data_dir(log_dir_.path());
  file_ = std::filesystem::temp_directory_path() / fmt::format("tovan-{}-test-timings-{}.json", program, ::getpid());
  // The stream is a temporary, closed when this statement ends, so the file is complete before the
  // variable names it.
  std::ofstream(file_) << fmt::format(R"({{"timings": {}}})", timings);
  remove_when_tests_end(file_);
  ::setenv("TOVAN_TEST_OVERRIDES", file_.c_str(), 1);
}

ScaledTimings::~ScaledTimings() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace tovan::test
