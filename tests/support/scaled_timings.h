#pragma once
// Scaled waits for every test of one test program: the timings table reads its
// overrides once, on first use, so a global of this type (made before main)
// writes them to a file the table then reads. The file log goes to a
// temporary folder meanwhile. Test programs end with _Exit, which runs no
// destructor: the test main removes the file and the folder.
#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

namespace tovan::test {

class ScaledTimings {
 public:
  // program names the file; timings is the JSON object of "timings".
  ScaledTimings(std::string_view program, std::string_view timings);
  ~ScaledTimings();
  ScaledTimings(const ScaledTimings&) = delete;
  ScaledTimings& operator=(const ScaledTimings&) = delete;

 private:
  std::filesystem::path file_;
  TempDir log_dir_;
};

}  // namespace tovan::test
