// Downloads of voice and transcription files from a loopback host over
// verified https: whole files, refusals, files cut short, stalls, files
// larger than they should be and files that don't match their pin.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/download_pins.h"
#include "core/http_client.h"
#include "media/downloads.h"
#include "support/fake_downloads.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Every download in these tests goes to the same file.bin, so a test that downloads more than once
// has to clear or check the target between the calls.
class Downloads : public testing::Test {
 protected:
  void SetUp() override {
    // The host's certificate comes from its own CA, so verification succeeds only while that CA
    // file is set.
    set_http_ca_file_for_tests(host.ca_file());
    // With no pins, the size limit is the caller's expected_bytes. The pin test rewrites this file
    // after the path is set, so the pins have to be read no earlier than the download.
    test::write_file(dir.path() / "pins.json", "{}");
    set_download_pins_file_for_tests((dir.path() / "pins.json").string());
  }
  void TearDown() override {
    // Both settings outlive the fixture, so they are reset here; otherwise later tests would be
    // pointed at files belonging to this one.
    set_http_ca_file_for_tests(std::nullopt);
    set_download_pins_file_for_tests(std::nullopt);
  }
  CheckedDownload download(const std::string& path, uint64_t expected) {
    CheckedDownload d;
    d.url = host.base_url() + path;
    d.target = dir.path() / "file.bin";
    // Drops the leading slash, so "/good.bin" is looked up as "good.bin" in the pins. `path` must
    // not be empty, as substr(1) would throw.
    d.pin_name = path.substr(1);
    d.expected_bytes = expected;
    return d;
  }
  // Looks for the partial file too, since a failed download could leave its bytes there without
  // ever making the target.
  bool nothing_left() const { return !fs::exists(dir.path() / "file.bin") && !fs::exists(dir.path() / "file.bin.part"); }

  test::ScopedTimings timings{{"download_idle_limit", 1'000}};
  test::FakeDownloads host;
  test::TempDir dir;
};

TEST_F(Downloads, AWholeFileArrivesWithItsProgressAndFollowsARedirect) {
  const std::string bytes(300'000, 'v');
  host.serve("/model.tar.bz2", {bytes});
  host.serve("/moved", {.redirect_to = "/model.tar.bz2"});
  auto d = download("/moved", 300'000);
  std::vector<uint64_t> seen;
  d.progress = [&](uint64_t got, std::optional<uint64_t> total) {
    seen.push_back(got);
    EXPECT_EQ(total, 300'000u);
  };
  auto got = download_checked(d);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(test::read_file(dir.path() / "file.bin"), bytes);
  // Has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 300'000u);
}

TEST_F(Downloads, FailuresSayWhatWentWrongAndKeepNothing) {
  host.serve("/cut", {.bytes = std::string(1000, 'c'), .cut_at = 600});
  host.serve("/huge", {std::string(250'000, 'h')});
  host.serve("/stall", {.bytes = std::string(200'000, 's'), .stall_at = 70'000});
  host.serve("/gone", {.status = 410});
  // `status` is the HTTP code even when the fault comes later, in the body: 600 of 1000 bytes is
  // `early` with 200, and 250,000 bytes where 100,000 were expected is `too_large` with 200.
  // "/missing" is never served, so the host answers 404.
  const struct {
    std::string path;
    uint64_t expected;
    DownloadFault fault;
    int status;
  } cases[] = {
      {"/missing", 10, DownloadFault::status, 404},
      {"/gone", 10, DownloadFault::status, 410},
      {"/cut", 1000, DownloadFault::early, 200},
      {"/huge", 100'000, DownloadFault::too_large, 200},
      {"/stall", 200'000, DownloadFault::idle, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download_checked(download(c.path, c.expected));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, c.fault) << got.error().detail;
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(Downloads, OnlyVerifiedHttpsIsUsed) {
  auto plain = download("/x", 10);
  // The address is refused for its scheme; a connection that was tried and failed would give
  // `send`, as the second half shows.
  plain.url = "http://127.0.0.1:1/x";
  EXPECT_EQ(download_checked(plain).error().fault, DownloadFault::not_secure);
  set_http_ca_file_for_tests(std::nullopt);  // the system's store knows nothing of the test's CA
  host.serve("/x", {"data"});
  auto got = download_checked(download("/x", 10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, DownloadFault::send);
  EXPECT_EQ(got.error().detail, "The secure connection to 127.0.0.1 couldn't be verified.");
  // The handshake fails before any request is sent, so the host has seen none.
  EXPECT_TRUE(host.requests().empty());
}

// The bad file has the right size and only its hash differs, which gives `mismatch`. The long one
// has 5004 bytes against a pinned 5000 and is stopped for its size.
TEST_F(Downloads, APinnedFileMustMatchItsHashAndSize) {
  const std::string good(5000, 'g');
  const std::string bad(5000, 'b');
  host.serve("/good.bin", {good});
  host.serve("/bad.bin", {bad});
  host.serve("/long.bin", {good + "more"});
  test::write_file(dir.path() / "pins.json",
                   nlohmann::json{{"good.bin", {{"sha256", test::sha256_of(good)}, {"size", good.size()}}},
                                  {"bad.bin", {{"sha256", test::sha256_of(good)}, {"size", good.size()}}},
                                  {"long.bin", {{"sha256", test::sha256_of(good)}, {"size", good.size()}}}}
                       .dump());
  EXPECT_TRUE(download_checked(download("/good.bin", 1)));  // the pin's size wins over the expectation
  EXPECT_EQ(test::read_file(dir.path() / "file.bin"), good);
  // Without this the good file would still be there and nothing_left() would fail after the next
  // download.
  fs::remove(dir.path() / "file.bin");
  EXPECT_EQ(download_checked(download("/bad.bin", 5000)).error().fault, DownloadFault::mismatch);
  EXPECT_TRUE(nothing_left());
  EXPECT_EQ(download_checked(download("/long.bin", 5000)).error().fault, DownloadFault::too_large);
  EXPECT_TRUE(nothing_left());
}

TEST_F(Downloads, ACancelStopsATransferThatWaitsForData) {
  host.serve("/pause", {.bytes = std::string(300'000, 'p'), .pause_at = 100'000});
  auto d = download("/pause", 300'000);
  d.cancel = std::make_shared<HttpCancel>();
  // Overrides the fixture's limit of 1000, which could otherwise end the paused transfer as `idle`
  // before the cancel reaches it.
  test::ScopedTimings long_idle{{"download_idle_limit", 60'000}};
  std::thread stopper([&] {
    // Cancels only once the host has paused after 100,000 bytes, so the transfer is under way and
    // has nothing left to read.
    ASSERT_TRUE(host.wait_for_pause());
    d.cancel->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = download_checked(d);
  // Joined before the first ASSERT, because leaving the test with a joinable thread would end the
  // whole process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, DownloadFault::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(nothing_left());
  host.release();
}

}  // namespace
}  // namespace tovan
