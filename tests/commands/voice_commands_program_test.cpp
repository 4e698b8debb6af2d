// The window's offline voices in the running program: installing the engine
// and a voice from a loopback download host, refusals, cancelling, reading
// aloud with a stand-in engine and stopping it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "platform/process.h"
#include "support/fake_downloads.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/window_client.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Used both as the file name (with .tar.bz2) in the download path and the pins, and as the top
// folder inside the archive that engine_archive() builds, so the two agree.
constexpr std::string_view k_engine_base = "sherpa-onnx-v1.13.8-linux-x64-shared";
constexpr std::string_view k_kokoro = "kokoro-int8-multi-lang-v1_0";
const std::string k_releases = "/k2-fsa/sherpa-onnx/releases/download/";

class VoicePrograms : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.data_dir());
    fs::create_directories(bin());
    fs::create_directories(work());
    test::write_file(box.data_dir() / "settings.json",
                     json{{"port", test::free_tcp_port()}, {"use_bridge", false}, {"ollama_url", "http://127.0.0.1:1"},
                          {"use_claude_desktop", false}}
                         .dump());
    // The sandbox's own bin comes first, so an engine copied there later is found by name, while
    // sh and tar still come from the system folders.
    box.set_env("PATH", bin().string() + ":/usr/bin:/bin");
    box.set_env("FAKE_TTS_SCRIPT", (work() / "tts.json").string());
    tts({});
  }
  fs::path bin() const { return box.root() / "bin"; }
  fs::path work() const { return box.root() / "work"; }
  fs::path voices() const { return box.data_dir() / "voice"; }
  std::string record() const { return (work() / "tts-record.json").string(); }
  // Writes the whole script anew, so a stall or an exit code set for one run does not carry over
  // to the next. The record path is put in each time because the tests read it after a run.
  void tts(json script) {
    script["record"] = record();
    test::write_file(work() / "tts.json", script.dump());
  }

  // The ASSERTs return only from this function. A caller goes on after a failure and would read an
  // archive that may not exist, though the test is already marked as failed.
  void sh(const std::string& script) {
    auto r = platform::run_process({"sh", "-c", "cd '" + work().string() + "' && " + script}, "");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }
  // The engine's release archive, holding the stand-in engine.
  std::string engine_archive() {
    // The archive holds more than the engine needs: the header lets a test check that it is left
    // out, and the symlink that it is still a link after unpacking. The old folder goes first
    // because ln -s fails on an existing name.
    const std::string base(k_engine_base);
    sh("rm -rf " + base + " && mkdir -p " + base + "/bin " + base + "/lib " + base + "/include && cp '" +
       FAKE_TTS_BINARY + "' " + base + "/bin/sherpa-onnx-offline-tts && echo lib > " + base +
       "/lib/libonnxruntime.so.1 && ln -s libonnxruntime.so.1 " + base + "/lib/libonnxruntime.so && echo h > " + base +
       "/include/c-api.h && tar -cjf engine.tar.bz2 " + base);
    return test::read_file(work() / "engine.tar.bz2");
  }
  // A model archive with the files its voice needs; noise makes its unpacking take a moment.
  std::string model_archive(const std::string& model, const std::vector<std::string>& files, size_t noise) {
    std::string script = "rm -rf " + model + " && mkdir -p " + model + "/espeak-ng-data " + model + "/dict";
    for (const auto& f : files) script += " && echo x > " + model + "/" + f;
    // Random bytes hardly compress, so the archive stays about as large as the noise: 6 << 20
    // gives 6 MiB for bzip2 to work through. The dict folder is there to check that the install
    // drops it.
    script += " && echo d > " + model + "/dict/big.dict && head -c " + std::to_string(noise) + " /dev/urandom > " +
              model + "/espeak-ng-data/noise && tar -cjf model.tar.bz2 " + model;
    sh(script);
    return test::read_file(work() / "model.tar.bz2");
  }
  // Call this before start(): the program learns of the loopback host, the pins and the CA file
  // through its environment. Files may still be served afterwards.
  void configure(const json& pins) {
    test::write_file(work() / "pins.json", pins.dump());
    test::write_file(work() / "overrides.json",
                     json{{"services", {{"downloads_github", host.base_url()}}},
                          {"download_pins", (work() / "pins.json").string()},
                          {"http_ca_file", host.ca_file().string()}}
                         .dump());
    box.set_env("TOVAN_TEST_OVERRIDES", (work() / "overrides.json").string());
  }
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  test::WindowClient& start() {
    window = std::make_unique<test::WindowClient>(box);
    EXPECT_TRUE(window->ready()) << window->failure();
    return *window;
  }
  // Runs a command on another thread so the test can poll or stop it meanwhile through the same
  // window. The destructor of a future from std::async waits for its thread, so a test that ends
  // early still waits for the answer, or for the 60 s limit.
  std::future<test::CommandReply> later(std::string command, json args) {
    return std::async(std::launch::async, [this, command, args] { return window->invoke(command, args, 60s); });
  }

  test::ProgramSandbox box;
  test::FakeDownloads host;
  // Declared last and so destroyed first: the window client goes while the sandbox and the
  // download host still exist.
  std::unique_ptr<test::WindowClient> window;
};

TEST_F(VoicePrograms, KokoroInstallsWithTheEngineThenSpeaksAndStops) {
  const auto engine = engine_archive();
  // The host holds the reply at half the archive until release(), which keeps the install in its
  // download phase for the checks in between.
  host.serve(k_releases + "v1.13.8/" + std::string(k_engine_base) + ".tar.bz2",
             {.bytes = engine, .pause_at = engine.size() / 2});
  host.serve(k_releases + "tts-models/" + std::string(k_kokoro) + ".tar.bz2",
             {model_archive(std::string(k_kokoro),
                            {"model.int8.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "lexicon-gb-en.txt"},
                            6 << 20)});
  configure({{std::string(k_engine_base) + ".tar.bz2", {{"sha256", test::sha256_of(engine)}, {"size", engine.size()}}}});
  auto& w = start();

  auto before = w.call("voice_state", {{"lang", "en-US"}});
  EXPECT_EQ(before["installed"], false);
  // The size shrinks to 132 once the engine is installed, as checked below, so 152 counts both
  // downloads.
  EXPECT_EQ(before["pack"]["sizeMb"], 152);
  // A language without a voice gets only a null pack: no installed, progress or error field.
  EXPECT_EQ(w.call("voice_state", {{"lang", "ja"}}), (json{{"pack", nullptr}}));
  EXPECT_EQ(w.rejection("voice_install", {{"lang", "ja"}}), "There's no offline voice for this language yet");

  auto install = later("voice_install", {{"lang", "en"}});
  ASSERT_TRUE(host.wait_for_pause());
  const auto paused = w.call("voice_state", {{"lang", "en"}});
  const std::string progress = paused["progress"].get<std::string>();
  EXPECT_TRUE(progress.starts_with("Downloading… ") && progress.ends_with("%")) << progress;
  EXPECT_EQ(paused["installed"], false);
  // One install at a time for all languages: French is refused although English is the one
  // downloading.
  EXPECT_EQ(w.rejection("voice_install", {{"lang", "fr"}}), "The voice is already downloading");

  host.release();
  std::set<std::string> seen;
  // Samples the progress about every 5 ms. The unpacking text shows only briefly, which is why the
  // model carries so much noise.
  while (install.wait_for(5ms) != std::future_status::ready) {
    const auto s = w.call("voice_state", {{"lang", "en"}});
    if (s["progress"].is_string()) seen.insert(s["progress"].get<std::string>());
  }
  const auto done = install.get();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, nullptr);
  EXPECT_TRUE(seen.contains("Unpacking… (about a minute)")) << json(seen).dump();
  // These languages share the one Kokoro model, so installing "en" makes all of them installed.
  for (const std::string lang : {"en", "en-GB", "es", "fr", "it", "pt", "hi"}) {
    const auto s = w.call("voice_state", {{"lang", lang}});
    EXPECT_EQ(s["installed"], true) << lang;
    EXPECT_EQ(s["progress"], nullptr);
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["pack"]["sizeMb"], 132);
  }
  EXPECT_FALSE(fs::exists(voices() / "download.tar.bz2"));
  EXPECT_FALSE(fs::exists(voices() / k_kokoro / "dict"));
  EXPECT_FALSE(fs::exists(voices() / "engine" / "c-api.h"));
  EXPECT_TRUE(fs::is_symlink(voices() / "engine" / "libonnxruntime.so"));

  // Reading aloud: the stand-in engine's WAV comes back whole.
  const auto said = w.call("voice_speak", {{"lang", "en"}, {"text", "-Hello"}, {"voice", 12}});
  ASSERT_TRUE(said.is_string());
  const auto wav = base64_decode_strict(said.get<std::string>());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 1000u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  const auto rec = json::parse(test::read_file(record()));
  // The engine runs inside its own folder, which is also its library path, so it finds the
  // libraries unpacked beside it.
  EXPECT_EQ(rec["cwd"], (voices() / "engine").string());
  EXPECT_EQ(rec["library_path"], (voices() / "engine").string());
  const auto argv = rec["argv"].get<std::vector<std::string>>();
  // A space is put before the text, so a leading dash cannot be read as an option.
  EXPECT_EQ(argv.back(), " -Hello");
  EXPECT_TRUE(std::find(argv.begin(), argv.end(), "--sid=12") != argv.end());
  // Speaking leaves no file behind: only the two installed folders remain.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(voices())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"engine", std::string(k_kokoro)}));

  // A 44-byte output, against 1000 before, is a failure with an empty message, even though the
  // engine reported no error.
  tts({{"wav_bytes", 44}});
  EXPECT_EQ(w.rejection("voice_speak", {{"lang", "es"}, {"text", "Hola"}, {"voice", 0}}), "");
  // Only the last line of the engine's error output reaches the window; "loading" is dropped.
  tts({{"stderr", "loading\nCannot open the model file\n"}, {"exit_code", 1}});
  EXPECT_EQ(w.rejection("voice_speak", {{"lang", "es"}, {"text", "Hola"}, {"voice", 0}}),
            "Cannot open the model file");
  // The script still makes the engine fail with "Cannot open the model file", so the different
  // message shows that the length decided.
  EXPECT_EQ(w.rejection("voice_speak", {{"lang", "es"}, {"text", std::string(8193, 'a')}, {"voice", 0}}),
            "That piece of text is too long to read aloud.");

  // A stalled run ends when the window stops it.
  fs::remove(record());
  tts({{"stall", true}, {"stderr", "speaking\n"}});
  auto stalled = later("voice_speak", {{"lang", "en"}, {"text", "A long story"}, {"voice", 3}});
  // The earlier record was deleted, so its return means that this run has started.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record()); }));
  // The run may not have reached its slot yet when the record appears.
  ASSERT_TRUE(test::wait_until([&] {
    EXPECT_EQ(w.call("voice_stop"), nullptr);
    return stalled.wait_for(50ms) == std::future_status::ready;
  }, 10s));
  const auto stopped = stalled.get();
  EXPECT_FALSE(stopped.ok);
  // Stopping with nothing running is no error.
  EXPECT_EQ(w.call("voice_stop"), nullptr);

  // Removing one Kokoro language removes the shared model; the engine stays.
  EXPECT_EQ(w.call("voice_remove", {{"lang", "fr"}}), nullptr);
  EXPECT_EQ(w.call("voice_state", {{"lang", "en"}})["installed"], false);
  EXPECT_TRUE(fs::exists(voices() / "engine" / ".complete"));
  // The engine is still there, so the missing model is what is reported.
  EXPECT_EQ(w.rejection("voice_speak", {{"lang", "en"}, {"text", "x"}, {"voice", 3}}),
            "The voice files are incomplete — download the voice again.");
}

TEST_F(VoicePrograms, CancelStopsAStalledDownloadAtOnceAndLeavesNothing) {
  const auto engine = engine_archive();
  // The host sends half the archive and then goes quiet, so the cancel has to work without another
  // byte arriving.
  host.serve(k_releases + "v1.13.8/" + std::string(k_engine_base) + ".tar.bz2",
             {.bytes = engine, .stall_at = engine.size() / 2});
  configure({{std::string(k_engine_base) + ".tar.bz2", {{"sha256", test::sha256_of(engine)}, {"size", engine.size()}}}});
  auto& w = start();
  auto install = later("voice_install", {{"lang", "de"}});
  ASSERT_TRUE(test::wait_until([&] {
    return w.call("voice_state", {{"lang", "de"}})["progress"] != "Downloading… 0%" || !host.requests().empty();
  }));
  // The partial file proves that the download is writing to disk. Without this wait, the empty
  // folder checked at the end could just mean that nothing had been written yet.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(voices() / "download.tar.bz2.part"); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(w.call("voice_cancel"), nullptr);
  ASSERT_EQ(install.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  const auto done = install.get();
  EXPECT_FALSE(done.ok);
  // The caller is told of the cancel, but the state keeps no error: cancelling is not shown as a
  // failed install.
  EXPECT_EQ(done.value, "Cancelled");
  const auto s = w.call("voice_state", {{"lang", "de"}});
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["progress"], nullptr);
  EXPECT_EQ(s["installed"], false);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(voices())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{});
}

TEST_F(VoicePrograms, AnUnpinnedEngineIsTakenFromThePathOrNotAtAll) {
  // With no pins there is no engine archive the program may download.
  configure(json::object());
  host.serve(k_releases + "tts-models/vits-piper-de_DE-thorsten-medium.tar.bz2",
             {model_archive("vits-piper-de_DE-thorsten-medium", {"de_DE-thorsten-medium.onnx", "tokens.txt"}, 1000)});
  auto& w = start();
  EXPECT_EQ(w.rejection("voice_install", {{"lang", "de"}}),
            "The speech engine can't be downloaded on this system yet: put sherpa-onnx-offline-tts on the PATH.");
  // The engine is settled before the model: nothing is fetched when no engine can be had.
  EXPECT_TRUE(host.requests().empty());
  // Unlike a cancel, this refusal stays in the state for the window to show.
  EXPECT_EQ(w.call("voice_state", {{"lang", "de"}})["error"],
            "The speech engine can't be downloaded on this system yet: put sherpa-onnx-offline-tts on the PATH.");

  // With the engine on PATH only the model is fetched.
  fs::copy_file(FAKE_TTS_BINARY, bin() / "sherpa-onnx-offline-tts");
  // The running program finds the engine without a restart, and the size covers the model alone.
  EXPECT_EQ(w.call("voice_state", {{"lang", "de"}})["pack"]["sizeMb"], 67);
  EXPECT_EQ(w.call("voice_install", {{"lang", "de"}}), nullptr);
  EXPECT_EQ(host.requests().size(), 1u);
  const auto s = w.call("voice_state", {{"lang", "de"}});
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["error"], "");
  const auto said = w.call("voice_speak", {{"lang", "de-DE"}, {"text", "Hallo"}, {"voice", 9}});
  EXPECT_TRUE(said.is_string());
  const auto rec = json::parse(test::read_file(record()));
  // An engine from the PATH gets no library path of ours, unlike the installed one.
  EXPECT_EQ(rec["library_path"], "");
  const auto argv = rec["argv"].get<std::vector<std::string>>();
  // Voice 9 was asked for, but this model is run with speaker 0.
  EXPECT_TRUE(std::find(argv.begin(), argv.end(), "--sid=0") != argv.end());

  // A voice folder missing a file counts as not installed once it fails.
  fs::remove(voices() / "vits-piper-de_DE-thorsten-medium" / "tokens.txt");
  EXPECT_EQ(w.rejection("voice_speak", {{"lang", "de-DE"}, {"text", "Hallo"}, {"voice", 0}}),
            "The voice files are incomplete — download the voice again.");
  // The folder still exists, so the state goes by more than its presence.
  EXPECT_EQ(w.call("voice_state", {{"lang", "de"}})["installed"], false);
}

}  // namespace
}  // namespace tovan
