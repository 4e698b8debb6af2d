// The phone's transcription of an uploaded video in the running program: the
// real ffmpeg, a stand-in whisper-cli on PATH and whisper's model from a
// loopback download host.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "server/fixture.h"
#include "support/fake_downloads.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The program asks the download host for this exact path, so the fake host has to serve the model
// under it.
const std::string k_model_path = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";

// SetUp() only prepares files and environment. The program starts when a test calls start(), so
// the test can first script whisper-cli and the download host.
class TranscribeProgram : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_.data_dir());
    fs::create_directories(bin());
    // The port is picked before the program runs and written here, so the HTTP helpers below know
    // where to send their requests.
    write_file(box_.data_dir() / "settings.json",
               json{{"port", port_}, {"use_bridge", false}, {"ollama_url", "http://127.0.0.1:1"}, {"access_code", k_code}}
                   .dump());
    // The copy takes the name whisper-cli because the program finds it by name on PATH.
    // copy_file() doesn't create folders, so bin() has to exist by now.
    fs::copy_file(FAKE_WHISPER_BINARY, bin() / "whisper-cli");
    box_.set_env("PATH", bin().string() + ":/usr/bin:/bin");
    box_.set_env("FAKE_WHISPER_SCRIPT", (box_.root() / "whisper.json").string());
    write_file(box_.root() / "overrides.json",
               json{{"services", {{"downloads_huggingface", host_.base_url()}}},
                    {"http_ca_file", host_.ca_file().string()}}
                   .dump());
    box_.set_env("TOVAN_TEST_OVERRIDES", (box_.root() / "overrides.json").string());
  }
  void TearDown() override {
    // Lets a download held at its pause go on before the program is told to stop.
    host_.release();
    // A test that never started the program leaves -1 here, and kill(-1) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Every test that starts the program also checks that SIGTERM ends it with exit code 0.
      EXPECT_EQ(box_.wait(pid_), 0);
    }
  }
  fs::path bin() const { return box_.root() / "bin"; }
  void whisper(const json& script) { write_file(box_.root() / "whisper.json", script.dump()); }
  void start() {
    pid_ = box_.start({"--minimized"});
    ASSERT_TRUE(box_.wait_for_log("Ready for the phone on port"));
  }
  // A one-second clip sent the way the phone sends it; its path on this PC.
  std::string upload(const std::string& name, bool sound) {
    const auto file = box_.root() / name;
    std::vector<std::string> argv{"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=black:s=64x64:d=1"};
    // Without this second input the clip has no audio stream at all, which is the case the silence
    // test needs.
    if (sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest"});
    argv.push_back(file.string());
    auto made = platform::run_process(argv, "");
    EXPECT_TRUE(made && made->exit_code == 0);
    const auto bytes = read_file(file);
    // The whole file goes in one piece: it starts at 0 and total equals the body's size. The id is
    // built from the length of the name, so "talk.mp4" gives clip-8-0001 and "silent.mp4" gives
    // clip-10-0001. Two clips in one test need names of different lengths.
    const auto reply = send_http(
        port_, request_text("POST", fmt::format("/v1/tovan/upload?id=clip-{}-0001&name={}&at=0&total={}", name.size(), name,
                                                bytes.size()),
                            with_code({{"Content-Type", "application/octet-stream"}}), bytes));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto answer = json::parse(reply.body, nullptr, false);
    EXPECT_EQ(answer.value("done", false), true) << reply.body;
    return answer.value("path", std::string());
  }
  HttpReply post(const std::string& path) {
    return send_http(port_, request_text("POST", "/v1/tovan/transcribe",
                                         with_code({{"Content-Type", "application/json"}}), json{{"path", path}}.dump()));
  }
  json state(const std::string& path) {
    std::string query;
    // Escapes everything but letters and digits, so "/a.mp4" becomes "%2Fa%2Emp4". The char is
    // unsigned because isalnum() is undefined for negative values.
    for (unsigned char c : path) query += std::isalnum(c) ? std::string(1, c) : fmt::format("%{:02X}", c);
    const auto reply = send_http(port_, request_text("GET", "/v1/tovan/transcribe?path=" + query, with_code()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  ProgramSandbox box_;
  FakeDownloads host_;
  int port_ = free_tcp_port();
  pid_t pid_ = -1;
};

TEST_F(TranscribeProgram, AVideoIsTranscribedOnceWithItsProgress) {
  const std::string model(600'000, 'm');
  // The host stops halfway, at 300,000 of 600,000 bytes, which holds the program in its "tools"
  // state while the test looks at it.
  host_.serve(k_model_path, {.bytes = model, .pause_at = 300'000});
  whisper({{"progress", {45}}, {"sleep_ms", 800}, {"transcript", "Hello from the phone.\n[BLANK_AUDIO]\n"}});
  start();
  const auto video = upload("talk.mp4", true);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(state(video), (json{{"state", "none"}}));

  auto first = post(video);
  EXPECT_EQ(first.status, 200);
  ASSERT_TRUE(host_.wait_for_pause());
  json during;
  // The host's pause doesn't mean the program has counted the bytes yet, so the test polls until
  // the percentage leaves 0.
  ASSERT_TRUE(wait_until([&] {
    during = state(video);
    return during["percent"].get<int>() > 0;
  }));
  EXPECT_EQ(during["state"], "tools");
  // Half the model has arrived, yet at least 66 is expected, so the percentage here isn't simply
  // the model's share of bytes.
  EXPECT_GE(during["percent"].get<int>(), 66);
  EXPECT_LE(during["percent"].get<int>(), 100);
  // No second start while one runs.
  EXPECT_EQ(json::parse(post(video).body)["state"], "tools");

  host_.release();
  json working;
  // The script reports 45 percent and sleeps 800 ms, which gives the polling time to see this
  // state before the transcript is ready.
  ASSERT_TRUE(wait_until([&] {
    working = state(video);
    return working["state"] == "working" && working["percent"] == 45;
  }));
  EXPECT_EQ(json::parse(post(video).body)["state"], "working");
  json done;
  ASSERT_TRUE(wait_until([&] {
    done = state(video);
    return done["state"] == "done";
  }));
  // The script's [BLANK_AUDIO] line and the line break before it must be gone, both here and in
  // the file.
  EXPECT_EQ(done["text"], "Hello from the phone.");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["transcript"], video + ".transcript.txt");
  EXPECT_EQ(read_file(video + ".transcript.txt"), "Hello from the phone.");
  EXPECT_EQ(read_file(box_.root() / "home" / "Tovan" / "transcribe" / "ggml-small.bin"), model);
  // Done is done: a later start reports it and starts nothing.
  EXPECT_EQ(json::parse(post(video).body)["state"], "done");
  // Four starts were posted in all, but the model was fetched once.
  EXPECT_EQ(host_.requests().size(), 1u);
}

TEST_F(TranscribeProgram, SilenceFailsAndPathsOutsideTheUploadsAreRefused) {
  start();
  fs::create_directories(box_.root() / "home" / "Tovan" / "transcribe");
  // With a model file already in place there is nothing to download, which the check for no
  // requests below relies on.
  write_file(box_.root() / "home" / "Tovan" / "transcribe" / "ggml-small.bin", "model");
  const auto silent = upload("silent.mp4", false);
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(post(silent).status, 200);
  json failed;
  ASSERT_TRUE(wait_until([&] {
    failed = state(silent);
    return failed["state"] == "failed";
  }));
  EXPECT_EQ(failed["error"], "That video has no sound.");
  EXPECT_TRUE(host_.requests().empty());

  // This file exists, so its refusal is about where it lies and not about a missing file.
  write_file(box_.root() / "elsewhere.mp4", "v");
  for (const auto& bad : {(box_.root() / "elsewhere.mp4").string(), silent + ".part", std::string("relative.mp4")}) {
    const auto reply = post(bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_NE(reply.body.find("That video isn't on this computer."), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace tovan::test
