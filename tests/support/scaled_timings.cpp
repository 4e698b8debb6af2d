#include "support/scaled_timings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"

namespace tovan::test {

namespace {

class RemoveWhenDone : public testing::Environment {
 public:
  RemoveWhenDone(std::filesystem::path file, std::filesystem::path folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::filesystem::path file_, folder_;
};

}  // namespace

ScaledTimings::ScaledTimings(std::string_view program, std::string_view timings) {
  record_data_dir(log_dir_.path());
  file_ = std::filesystem::temp_directory_path() / fmt::format("tovan-{}-test-timings-{}.json", program, ::getpid());
  std::ofstream(file_) << fmt::format(R"({{"timings": {}}})", timings);
  ::setenv("TOVAN_TEST_OVERRIDES", file_.c_str(), 1);
  testing::AddGlobalTestEnvironment(new RemoveWhenDone(file_, log_dir_.path()));
}

ScaledTimings::~ScaledTimings() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace tovan::test
