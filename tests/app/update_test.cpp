/*
 * Tests the self-update step by step: comparing versions, checking signatures, reading the
 * manifest, downloading, swapping the program file, and the loop that joins these. The manifest
 * names an address; download_update saves the file and its .sig; swap_in_update checks both, moves
 * the program aside and starts the new copy. The Update fixture points this code at its own
 * service, key and program file through process-wide overrides, which TearDown takes back. The new
 * copy is a small program that records its arguments, so a test can see how it was started and has
 * to reap it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/update.h"
#include "core/async.h"
#include "core/log.h"
#include "core/services.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/update_service.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::UpdateAnswer;
using test::read_file;
using test::write_file;

// Two literals, because E is a hex digit too: in one literal, \x7F followed by E would be read as
// a single longer escape.
const std::string k_elf = std::string("\x7F") + "ELF";

// Takes two digits per byte, so "af82" gives the bytes AF and 82. A single digit left over at the
// end is dropped, and std::stoi throws on a pair it can't read as a number.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The text must hold at most 64 digits, since the copy does not check the array's end. A shorter
// one leaves zeros in the remaining bytes.
std::array<uint8_t, 32> key_of(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(UpdateVersions, ReadAsNumbersPartByPart) {
  // The text is split at the dots and each part trimmed, Unicode spaces included. A part that is
  // no whole number or doesn't fit 32 bits counts as 0: "3-beta" gives 0, and so does 4294967296,
  // one past the largest value. A leading plus is accepted, a minus is not. Empty text is a single
  // part of 0.
  const struct {
    const char* text;
    std::vector<uint32_t> parts;
  } reads[] = {
      {"1.2.3", {1, 2, 3}},       {"1.2.3-beta", {1, 2, 0}}, {"rc2.0", {0, 0}},       {"1 . 9", {1, 9}},
      {"1..2", {1, 0, 2}},        {"4294967296", {0}},       {"4294967295", {4294967295u}}, {"+7.+", {7, 0}},
      {"-1.-", {0, 0}},           {"", {0}},                 {"\u00a012\u2003", {12}},
  };
  for (const auto& r : reads) EXPECT_EQ(parse_version(r.text), r.parts) << r.text;

  // Missing parts count as 0, so 1.2 equals 1.2.0. Parts compare as numbers, so 0.10 is newer than
  // 0.9. "rc2.0" reads as 0.0 and is therefore older than 0.0.1.
  const struct {
    const char* latest;
    const char* current;
    bool newer;
  } compares[] = {
      {"1.2", "1.2.0", false}, {"1.2.1", "1.2", true},  {"0.10", "0.9", true},
      {"rc2.0", "0.0.1", false}, {"0.8.26", "0.8.27", false}, {"0.8.27", "0.8.27", false},
  };
  for (const auto& c : compares) EXPECT_EQ(version_is_newer(c.latest, c.current), c.newer) << c.latest << " " << c.current;
}

TEST(UpdateSignature, FollowsEd25519WithCanonicalS) {
  // RFC 8032, 7.1, tests 1 to 3.
  const struct {
    const char* key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    // The key is shared by the whole process, so each vector puts in its own before it verifies.
    set_update_public_key_for_tests(key_of(v.key));
    EXPECT_TRUE(verify_update_signature(from_hex(v.message), from_hex(v.signature))) << v.key;
  }

  test::UpdateSigner signer;
  set_update_public_key_for_tests(signer.public_key());
  const std::string message = "the program file";
  const auto good = signer.sign(message);
  // The refusals below are all built from this signature, so it must be accepted first or they
  // would prove nothing.
  ASSERT_TRUE(verify_update_signature(message, good));

  // S + L: the same equation, but not canonical.
  const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S fills bytes 32 to 63 with the lowest byte first, so the addition starts at byte 32 and
  // carries upwards: F0 + ED is 1DD, which leaves DD and carries 1. S is below L, so the sum still
  // fits in 32 bytes and no carry is left at the end.
  std::string s_plus_l = good;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The casts matter where char is signed: a byte above 7F would otherwise be added as a
    // negative number.
    const unsigned sum = static_cast<uint8_t>(good[32 + i]) + static_cast<uint8_t>(l[i]) + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // Keeps the first half and puts L itself in place of S, the smallest value that is no longer
  // canonical.
  std::string s_is_l = good.substr(0, 32) + l;
  std::string top_bit = good;
  // Sets the highest bit of S, which lifts it far above L.
  top_bit[63] = static_cast<char>(top_bit[63] | 0x80);
  // The same signature written as text: 128 characters, so its length alone rules it out.
  std::string hex;
  for (unsigned char c : good) hex += fmt::format("{:02x}", c);

  const std::string damaged = "The update's signature is damaged, so it wasn't installed.";
  const std::string unsigned_text = "The update isn't signed by Tovan, so it wasn't installed.";
  // The length is what separates the two messages: anything other than 64 bytes is damaged, while
  // 64 bytes that don't verify for this key and message count as unsigned.
  const struct {
    std::string message, signature, error;
  } refused[] = {
      {message, good.substr(0, 63), damaged},
      {message, good + "x", damaged},
      {message, good + "\n", damaged},
      {message, hex, damaged},
      {"another program file", good, unsigned_text},
      {message, top_bit, unsigned_text},
      {message, s_is_l, unsigned_text},
      {message, s_plus_l, unsigned_text},
  };
  for (const auto& r : refused) {
    auto result = verify_update_signature(r.message, r.signature);
    ASSERT_FALSE(result) << r.error;
    EXPECT_EQ(result.error(), r.error);
  }

  // Another key's signature.
  test::UpdateSigner other;
  // A well-formed signature of the same message; only the key behind it differs.
  EXPECT_EQ(verify_update_signature(message, other.sign(message)).error(), unsigned_text);

  // A key that is no curve point is reported before anything else.
  set_update_public_key_for_tests(key_of("0200000000000000000000000000000000000000000000000000000000000000"));
  // "short" has 5 bytes and would give the damaged message by itself, so this error shows that the
  // key is decoded before the length is looked at.
  EXPECT_EQ(verify_update_signature(message, "short").error(), "signature error: Cannot decompress Edwards point");

  // The built-in key is a valid point: a stranger's signature is simply not ours.
  set_update_public_key_for_tests(std::nullopt);
  // Putting the built-in key back also leaves no test key behind for later tests.
  EXPECT_EQ(verify_update_signature(message, good).error(), unsigned_text);
}

// Only the last extension is replaced, so a.b.exe keeps its "a.b". A name without one gets
// .old.exe added at its end.
TEST(UpdateOldCopy, ReplacesTheExtension) {
  EXPECT_EQ(old_copy_path("/opt/app.exe"), fs::path("/opt/app.old.exe"));
  EXPECT_EQ(old_copy_path("/opt/a.b.exe"), fs::path("/opt/a.b.old.exe"));
  EXPECT_EQ(old_copy_path("/opt/tovan-desktop"), fs::path("/opt/tovan-desktop.old.exe"));
}

// A fake update service, a key pair, a temporary folder and a fake program file.
class Update : public testing::Test {
 protected:
  // Runs once ahead of the first Update test, since the tasks that tests spawn need the runtime.
  // logs is static so that its folder lasts beyond this function and beyond each test's own
  // folder.
  static void SetUpTestSuite() {
    start_runtime();
    static test::TempDir logs;
    record_data_dir(logs.path());
  }
  void SetUp() override {
    services_.set("update", service_.base_url());
    set_update_public_key_for_tests(signer_.public_key());
    state_->settings_path = dir_ / "settings.json";
    fs::create_directories(dir_ / "bin");
    write_file(program_, "the running program");
    // 0750 is not a mode a newly written file normally gets, so a later check can tell that a swap
    // carried it over.
    fs::permissions(program_, fs::perms(0750));
    set_program_path_for_tests(program_);
  }
  // These settings belong to the process and not to the fixture, so they have to be taken back by
  // hand. The swap reset is needed after a successful swap, which makes every later one be
  // refused.
  void TearDown() override {
    set_update_public_key_for_tests(std::nullopt);
    set_program_path_for_tests(std::nullopt);
    fail_update_writes_for_tests(false);
    reset_update_swaps_for_tests();
  }

  // Gives the texts from oldest to newest; with no kind given, lines of every kind are included.
  std::vector<std::string> log_lines(std::string_view kind = {}) {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(*state_))
      if (kind.empty() || e.kind == kind) out.push_back(e.text);
    return out;
  }
  std::string prefix() const { return service_.base_url() + "/downloads/"; }
  // Files in the temporary folder other than the program's folder.
  std::vector<std::string> saved_files() const {
    // Downloads land in this folder because TMPDIR points to it, so an empty result means that a
    // download left nothing behind.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "bin" && e.path().filename() != "settings.json") out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  // An update file with its signature beside it; gives the update's path.
  std::string place_update(const std::string& bytes, const std::string& name = "update.bin") {
    write_file(dir_ / name, bytes);
    // Signed with the fixture's own key, which SetUp made the accepted one. Tests that need a
    // mismatch overwrite one of the two files afterwards.
    write_file(dir_ / (name + ".sig"), signer_.sign(bytes));
    return (dir_ / name).string();
  }
  // The stand-in program padded past the size floor: it records how it was started.
  static std::string runnable_update() {
    auto bytes = read_file(TOVAN_RECORD_START);
    // The zeros go after the end of the program, where its headers don't point, so it still
    // starts. 600,000 is above the 500,000 bytes a swap asks for.
    if (bytes.size() < 600'000) bytes.resize(600'000, '\0');
    return bytes;
  }
  // Waits for the started copy's record; gives its arguments and reaps it.
  std::vector<std::string> started_with() {
    const auto record = dir_ / "started";
    // Gives a marker when the wait runs out, so the caller's comparison fails with a readable
    // text.
    if (!test::wait_until([&] { return fs::exists(record); })) return {"(not started)"};
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The first line is the copy's process number. The copy is a child of this process and would
    // stay a zombie until waited for; its line is then dropped, leaving just the arguments.
    if (!lines.empty()) {
      int status = 0;
      ::waitpid(std::stoi(lines.front()), &status, 0);
      lines.erase(lines.begin());
    }
    return lines;
  }

  test::ScopedServices services_;
  test::ScopedTimings timings_;
  // Has to stand before tmpdir_, record_ and program_, whose initial values are made from its
  // path.
  test::TempDir dir_;
  test::ScopedEnv tmpdir_{"TMPDIR", dir_.path().c_str()};
  // Tells the started copy where to write its record, the file started_with() waits for.
  test::ScopedEnv record_{"TOVAN_RECORD_START", (dir_ / "started").c_str()};
  test::UpdateSigner signer_;
  test::FakeUpdateService service_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  fs::path program_ = dir_ / "bin" / "tovan-desktop";
};

TEST_F(Update, TheCheckReadsTheManifestIntoAStatus) {
  const std::string url = prefix() + "Tovan-Desktop-0.8.28";
  const std::string none = "There's no newer version listed yet.";
  // The fields of the expected status are, in order, current, latest, state, percent, message and
  // url. A version must be a string: the number 0.9 is ignored while the url beside it is still
  // read. " 0.9 " compares as 0.9 but is kept as written, hence the double spaces in its message.
  // A newer version without a url is a problem too.
  const struct {
    UpdateAnswer manifest;
    UpdateStatus expected;
  } cases[] = {
      {{404, "gone"}, {"0.8.27", "", "problem", 0, "The website answered 404.", ""}},
      {{200, "<html>"}, {"0.8.27", "", "problem", 0, "The website's answer didn't make sense.", ""}},
      {{200, R"({"version": 0.9, "url": "x"})"}, {"0.8.27", "", "problem", 0, none, "x"}},
      {{200, R"({"version": "0.9"})"}, {"0.8.27", "0.9", "problem", 0, none, ""}},
      {{200, "[1, 2]"}, {"0.8.27", "", "problem", 0, none, ""}},
      {{200, R"({"version": "0.8.26", "url": "u"})"}, {"0.8.27", "0.8.26", "current", 0, "This is the newest version.", "u"}},
      {{200, R"({"version": "0.8.27", "url": "u"})"}, {"0.8.27", "0.8.27", "current", 0, "This is the newest version.", "u"}},
      {{200, R"({"version": " 0.9 ", "url": "u", "notes": 1})"},
       {"0.8.27", " 0.9 ", "available", 0, "Version  0.9  is ready to install.", "u"}},
  };
  for (const auto& c : cases) {
    service_.answer("/downloads/desktop.json", {c.manifest});
    EXPECT_EQ(check_for_update(*state_), c.expected) << c.manifest.body;
  }

  service_.manifest("0.8.28", url);
  std::promise<UpdateStatus> done;
  // State and promise go in as parameters, which the coroutine keeps in its frame. Captures would
  // belong to the lambda object, which is gone when this statement ends. The promise is a local,
  // but the get() below waits until it has been set.
  spawn_task([](std::shared_ptr<AppState> s, std::promise<UpdateStatus>* p) -> Task<void> {
    p->set_value(co_await update_status(s));
  }(state_, &done));
  const auto available = done.get_future().get();
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(update_status_json(available),
            fmt::format(R"({{"current":"0.8.27","latest":"0.8.28","state":"available","percent":0,)"
                        R"("message":"Version 0.8.28 is ready to install.","url":"{}"}})",
                        url));

  // A port that refuses connections gives a failed connection at once; the message names the host
  // without its port.
  services_.set("update", fmt::format("http://127.0.0.1:{}", test::refusing_tcp_port()));
  const auto down = check_for_update(*state_);
  EXPECT_EQ(down.message, "Couldn't reach the website: Couldn't connect to 127.0.0.1.");
  EXPECT_EQ(down.state, "problem");
  EXPECT_TRUE(log_lines().empty()) << "a check alone is never logged";
}

TEST_F(Update, DownloadsComeOnlyFromTheServicesDownloadFolder) {
  const auto base = service_.base_url();
  // An address must begin with the exact download prefix, letter case included, and hold no "..",
  // not even inside a file name. localhost is refused although it is the same machine, because the
  // text of the host differs. substr(4) cuts off "http" and keeps the rest.
  const std::string outside[] = {
      "https" + base.substr(4) + "/downloads/x.exe",  // another scheme
      "HTTP" + base.substr(4) + "/downloads/x.exe",   // letter case
      fmt::format("http://localhost:{}/downloads/x.exe", service_.base_url().substr(base.rfind(':') + 1)),
      base + "/downloads",
      base + "/downloads/../secret.exe",
      base + "/downloads/x..exe",
      base + "/other/x.exe",
  };
  for (const auto& address : outside) {
    auto result = download_update(*state_, address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error(), "Updates only come from 127.0.0.1.") << address;
  }
  // The refusal comes before any request is sent.
  EXPECT_TRUE(service_.requested_targets().empty());
}

TEST_F(Update, ADownloadIsSavedUnderANameThatStaysInTheTemporaryFolder) {
  // The first name is used as it stands. A name that doesn't end in .exe, an empty one, one that
  // starts with a dot and one with a percent sign are all replaced by the same fixed name.
  const struct {
    std::string last_part;  // of the address
    std::string saved_as;
  } cases[] = {
      {"Tovan-Desktop-0.9.0.exe", "Tovan-Desktop-0.9.0.exe"},
      {"latest", "Tovan-Desktop-update"},
      {"", "Tovan-Desktop-update"},  // the prefix alone
      {".profile.exe", "Tovan-Desktop-update"},
      {"x.exe?from=mail", "Tovan-Desktop-update"},
      {"a%2Fb.exe", "Tovan-Desktop-update"},
  };
  // Far below the size a swap asks for; the download itself sets no such floor.
  const std::string small(1000, 'u');
  for (const auto& c : cases) {
    service_.answer("/downloads/" + c.last_part, {{200, small}});
    // The signature is fetched from the update's own address with .sig added.
    service_.answer("/downloads/" + c.last_part + ".sig", {{200, signer_.sign(small)}});
    auto saved = download_update(*state_, prefix() + c.last_part);
    ASSERT_TRUE(saved) << c.last_part << ": " << saved.error();
    EXPECT_EQ(*saved, (dir_ / c.saved_as).string());
    EXPECT_EQ(read_file(*saved), small);
    EXPECT_EQ(read_file(*saved + ".sig"), signer_.sign(small));
  }
  EXPECT_EQ(log_lines("info").back(), "Downloaded version update (0 MB)");

  // Whole megabytes, the fraction dropped.
  const std::string five(5'242'880 + 1000, 'f');
  const auto address = service_.offer("big.exe", five, signer_);
  ASSERT_TRUE(download_update(*state_, address));
  // 5,243,880 bytes divided by 1,048,576 is 5 with 1,000 left over; the 1,000 bytes of the small
  // file above gave 0 the same way.
  EXPECT_EQ(log_lines("info").back(), "Downloaded version update (5 MB)");
}

TEST_F(Update, AFailedDownloadWritesNothing) {
  const std::string bytes(10'000, 'b');
  const std::string no_signature = "The update has no signature, so it wasn't downloaded.";
  // Each row spoils one of the two answers and leaves the other good. A third value of true marks
  // an answer that breaks off before its end.
  const struct {
    const char* what;
    std::vector<UpdateAnswer> file, signature;
    std::string error;
  } cases[] = {
      {"file missing", {{404, "no"}}, {{200, signer_.sign(bytes)}}, "The download failed (404)."},
      {"file cut short", {{200, bytes, true}}, {{200, signer_.sign(bytes)}},
       "The download stopped early: The connection to 127.0.0.1 broke off."},
      {"signature missing", {{200, bytes}}, {{404, "no"}}, no_signature},
      {"signature cut short", {{200, bytes}}, {{200, signer_.sign(bytes), true}},
       "The download stopped early: The connection to 127.0.0.1 broke off."},
      {"65 bytes", {{200, bytes}}, {{200, signer_.sign(bytes) + "\n"}},
       "The update's signature is damaged, so it wasn't installed."},
      {"another key", {{200, bytes}}, {{200, test::UpdateSigner().sign(bytes)}},
       "The update isn't signed by Tovan, so it wasn't installed."},
  };
  for (const auto& c : cases) {
    service_.answer("/downloads/u.exe", c.file);
    service_.answer("/downloads/u.exe.sig", c.signature);
    auto result = download_update(*state_, prefix() + "u.exe");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    // Holds even where the file itself arrived whole: it is not left behind when its signature is
    // missing or doesn't match.
    EXPECT_TRUE(saved_files().empty()) << c.what;
  }

  services_.set("update", fmt::format("http://127.0.0.1:{}", test::refusing_tcp_port()));
  // The prefix is asked for after the service has moved, so the address passes the folder check
  // and the failure comes from the connection.
  EXPECT_EQ(download_update(*state_, update_download_prefix() + "u.exe").error(),
            "Couldn't download the update: Couldn't connect to 127.0.0.1.");

  // The task form gives the same answer.
  std::promise<std::expected<std::string, std::string>> done;
  // As with the status task above, the arguments live in the coroutine's frame and the promise
  // outlives it through the get() that follows.
  spawn_task([](std::shared_ptr<AppState> s, std::string address,
                std::promise<std::expected<std::string, std::string>>* p) -> Task<void> {
    p->set_value(co_await fetch_update(s, address));
  }(state_, "https://elsewhere.example/downloads/u.exe", &done));
  EXPECT_EQ(done.get_future().get().error(), "Updates only come from 127.0.0.1.");
}

TEST_F(Update, TheSavedFileIsCheckedAgainBeforeItIsUsed) {
  const auto path = place_update("signed bytes");
  EXPECT_TRUE(verify_update_file(path));
  // The .sig still belongs to the earlier bytes, so the check has to read the file again to notice
  // the change.
  write_file(path, "swapped bytes");
  EXPECT_EQ(verify_update_file(path).error(), "The update isn't signed by Tovan, so it wasn't installed.");
  fs::remove(path + ".sig");
  EXPECT_EQ(verify_update_file(path).error(), "The update has no signature, so it wasn't installed.");
  // The signature is looked for first; with one there, a missing update is a failed read.
  EXPECT_EQ(verify_update_file((dir_ / "nothing").string()).error(),
            "The update has no signature, so it wasn't installed.");
  // 64 bytes is the right length for a signature, but the missing update is reported before its
  // content matters.
  write_file((dir_ / "nothing").string() + ".sig", std::string(64, 's'));
  EXPECT_EQ(verify_update_file((dir_ / "nothing").string()).error(),
            "Couldn't read the update: No such file or directory (os error 2)");
}

TEST_F(Update, TheSwapRefusesABadUpdateBeforeTouchingTheProgram) {
  const std::string looks_wrong = "The downloaded update looks wrong — check for updates again.";
  const std::string damaged = "The download was damaged or blocked — check for updates again.";
  // The checks run in the order signature, size, first bytes. The second row has 4 + 499,995 =
  // 499,999 bytes, one short of the floor. The last three have exactly 600,000 and so fail only on
  // their first bytes.
  const struct {
    const char* what;
    std::string bytes;
    bool signed_;
    std::string error;
  } cases[] = {
      // The signature is checked first, so a small unsigned file gets its message.
      {"small and unsigned", "tiny", false, "The update isn't signed by Tovan, so it wasn't installed."},
      {"below the floor", k_elf + std::string(499'995, '\0'), true, looks_wrong},
      {"reversed mark", "ZM" + std::string(599'998, '\0'), true, damaged},
      {"a Windows program", "MZ" + std::string(599'998, '\0'), true, damaged},
      {"text", std::string(600'000, 't'), true, damaged},
  };
  for (const auto& c : cases) {
    const auto path = place_update(c.bytes);
    // Replaces the good signature from place_update with one by an unrelated key.
    if (!c.signed_) write_file(path + ".sig", test::UpdateSigner().sign(c.bytes));
    auto result = swap_in_update(*state_, path);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(read_file(program_), "the running program") << c.what;
    // No old copy means that the refusal came before the program was moved aside.
    EXPECT_FALSE(fs::exists(old_copy_path(program_))) << c.what;
  }
}

TEST_F(Update, AFailedSwapPutsTheProgramBack) {
  // 500,000 bytes pass the floor; a broken program file cannot be started.
  const auto broken = place_update(k_elf + std::string(500'000 - 4, '\0'));
  // The size and the first bytes are right, so every check passes and the failure comes when the
  // new file is started. By then it already stands in the program's place, and the old one has to
  // be moved back.
  auto unstartable = swap_in_update(*state_, broken);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error(), "Couldn't start the new version: Exec format error (os error 8)");
  EXPECT_EQ(read_file(program_), "the running program");
  EXPECT_FALSE(fs::exists(old_copy_path(program_)));

  const auto good = place_update(runnable_update());
  fail_update_writes_for_tests(true);
  // A failed swap doesn't block the next: this call gets as far as writing, where one after a
  // success is told that an update is already being installed.
  auto unwritten = swap_in_update(*state_, good);
  // Switched off at once, so that the swap further down fails for its own reason.
  fail_update_writes_for_tests(false);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), "Couldn't write the new version: Input/output error (os error 5)");
  EXPECT_EQ(read_file(program_), "the running program");
  EXPECT_FALSE(fs::exists(old_copy_path(program_)));

  // Something in the old copy's way that cannot be deleted.
  fs::create_directories(old_copy_path(program_) / "busy");
  auto unmoved = swap_in_update(*state_, good);
  ASSERT_FALSE(unmoved);
  EXPECT_TRUE(unmoved.error().starts_with("Couldn't move the old version aside: ")) << unmoved.error();
  EXPECT_EQ(read_file(program_), "the running program");
  // The record would be there if any of the three attempts had got a copy running.
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  // swap_in_update hands its failures to the caller and logs none of them; the loop is what writes
  // them to the log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Update, ASwapInstallsTheCheckedBytesAndStartsTheNewCopy) {
  // A copy left by an earlier update must give way, or the running program could not be moved to
  // that name.
  write_file(old_copy_path(program_), "left from an earlier update");
  const auto bytes = runnable_update();
  const auto path = place_update(bytes);
  ASSERT_TRUE(swap_in_update(*state_, path));

  EXPECT_EQ(started_with(), std::vector<std::string>{"--after-update"});
  EXPECT_EQ(read_file(program_), bytes);
  // The mode SetUp gave the old file, carried over to the new one.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));
  // The old copy now holds the program that was just replaced, not the earlier leftover.
  EXPECT_EQ(read_file(old_copy_path(program_)), "the running program");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Updated to the new version"});

  // The program is ending: no second swap.
  EXPECT_EQ(swap_in_update(*state_, path).error(), "An update is already being installed.");
}

TEST_F(Update, ExitSoonEndsTheProgramAfterTheDelay) {
  // Read before the override below, so this is the built-in delay.
  EXPECT_EQ(timing_ms("update_exit_delay"), 1'200);
  timings_.set("update_exit_delay", 150);
  std::promise<int> exited;
  state_->request_exit = [&](int code) { exited.set_value(code); };
  // Taken before the call, so the measured time can't come out shorter than the delay itself.
  const auto start = std::chrono::steady_clock::now();
  exit_soon(state_);
  // Taking the future after the call is fine: the promise keeps a value that was set earlier.
  auto future = exited.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(Update, TheLoopInstallsANewerVersionAndEndsTheProgram) {
  // The first check comes after 20 ms, and a period of one hour keeps a second pass out of the
  // test.
  timings_.set("update_first_check", 20);
  timings_.set("update_period", 3'600'000);
  timings_.set("update_exit_delay", 300);
  service_.manifest("0.8.28", service_.offer("tovan-desktop-0.8.28", runnable_update(), signer_));
  // Both moments taken where they happen, not where the test notices them.
  using Moment = std::chrono::steady_clock::time_point;
  // The callbacks hold shared pointers, so what they write to stays alive for as long as the state
  // keeps them.
  auto swapped = std::make_shared<std::promise<Moment>>();
  // Setting a promise twice throws, so just the first matching log event is recorded.
  auto once = std::make_shared<std::once_flag>();
  state_->emit_event = [swapped, once](const std::string& name, const std::string& payload) {
    if (name == "log" && payload.find("Updated to the new version") != std::string::npos)
      std::call_once(*once, [&] { swapped->set_value(std::chrono::steady_clock::now()); });
  };
  auto exited = std::make_shared<std::promise<std::pair<int, Moment>>>();
  state_->request_exit = [exited](int code) { exited->set_value({code, std::chrono::steady_clock::now()}); };

  spawn_task(update_loop(state_));
  auto future = exited->get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto [code, exited_at] = future.get();
  EXPECT_EQ(code, 0);
  auto swapped_at = swapped->get_future();
  // A wait of zero: the swap must have been logged by the time the exit is asked for. If it was
  // not, the test ends here and does not block in get().
  ASSERT_EQ(swapped_at.wait_for(0s), std::future_status::ready);
  // The delay is set to 300 ms; the bound is 50 ms lower to leave room for small timing
  // differences.
  EXPECT_GE(exited_at - swapped_at.get(), 250ms);

  // The whole log is compared, so an extra line, such as one from a second pass, would fail as
  // well.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Updating itself to 0.8.28",
                             fmt::format("Downloaded version update ({} MB)", runnable_update().size() / 1'048'576),
                             "Updated to the new version"}));
  EXPECT_EQ(started_with(), std::vector<std::string>{"--after-update"});
}

TEST_F(Update, TheLoopLogsAFailedPassAndCarriesOn) {
  timings_.set("update_first_check", 20);
  timings_.set("update_period", 3'600'000);
  const std::string bytes = runnable_update();
  // Only the update itself gets an answer here. Its .sig has none, and that is what makes the pass
  // fail.
  service_.answer("/downloads/tovan-desktop-0.8.28", {{200, bytes}});
  service_.manifest("0.8.28", prefix() + "tovan-desktop-0.8.28");
  state_->request_exit = [](int) { ADD_FAILURE() << "the program must not end"; };

  spawn_task(update_loop(state_));
  // The first line announces the update and the second tells how it went, so two lines mean that
  // the pass is over.
  ASSERT_TRUE(test::wait_until([&] { return log_lines().size() >= 2; }));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Updating itself to 0.8.28",
                             "Couldn't update itself: The update has no signature, so it wasn't downloaded."}));
  // The failure is the one line of kind "err"; the announcement before it is not an error.
  EXPECT_EQ(log_lines("err").size(), 1u);
  EXPECT_EQ(read_file(program_), "the running program");
}

}  // namespace
}  // namespace tovan
