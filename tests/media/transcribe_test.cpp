// Transcribing a video: the transcript and progress lines of whisper-cli, the
// search for its program, and the job run with the real ffmpeg on short
// clips and a stand-in whisper-cli.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "media/transcribe.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(TranscriptText, KeepsTheSpokenLinesOnly) {
  // Lines are trimmed and empty ones dropped. The blank marker removes its whole line, so "one
  // [BLANK_AUDIO] two" leaves nothing of itself, while a timestamp at the start is kept as text.
  // The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  const std::pair<std::string, std::string> cases[] = {
      {" Hello there. \r\n\r\n  How are you?\n", "Hello there.\nHow are you?"},
      {"[BLANK_AUDIO]\n [BLANK_AUDIO] \n", ""},
      {"one [BLANK_AUDIO] two\nthree", "three"},
      {"[00:00.000 --> 00:02.000] Hi", "[00:00.000 --> 00:02.000] Hi"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(transcript_text(in), out) << in;
}

TEST(TranscriptText, ProgressLinesGiveTheirPercent) {
  // The first number after "progress =" counts, so 12 wins over 13; a plus sign is accepted and
  // the percent sign may be missing. 99999999999 is above the uint32_t limit of 4294967295 and
  // must give nothing, not a wrapped number.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"whisper_print_progress_callback: progress =  45%", 45},
      {"progress = +7%%", 7},
      {"progress = 100", 100},
      {"progress = 12% progress = 13%", 12},
      {"progress = abc%", std::nullopt},
      {"progress = ", std::nullopt},
      {"progress = 99999999999%", std::nullopt},
      {"no progress here", std::nullopt},
  };
  for (const auto& [line, percent] : cases) EXPECT_EQ(whisper_progress(line), percent) << line;
  // Zero stands for an unknown count and falls back to 4; 12 passes through unchanged.
  EXPECT_EQ(whisper_thread_count(0), 4u);
  EXPECT_EQ(whisper_thread_count(12), 12u);
}

TEST(TranscriptionTools, FindsTheProgramTwoLevelsDownButNoLinkOrPlainFile) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "c");
  // Mode 0600 has no execute bit, so the right name alone is not enough.
  test::write_file(dir.path() / "c" / "whisper-cli", "not runnable");
  ::chmod((dir.path() / "c" / "whisper-cli").c_str(), 0600);
  // The target can be run, so this entry is refused for being a link.
  fs::create_symlink("/bin/true", dir.path() / "whisper-cli");
  // The name must match as a whole; a longer name with the same start does not count.
  test::write_file(dir.path() / "a" / "whisper-cli-old", "x");
  EXPECT_EQ(find_tool_exe(dir.path(), "whisper-cli"), std::nullopt);
  test::write_file(dir.path() / "a" / "b" / "whisper-cli", "#!/bin/sh\n");
  ::chmod((dir.path() / "a" / "b" / "whisper-cli").c_str(), 0700);
  // The decoys are still in place, so this also shows that they do not end the search early.
  EXPECT_EQ(find_tool_exe(dir.path(), "whisper-cli"), dir.path() / "a" / "b" / "whisper-cli");
  // A folder that does not exist gives an empty result, not an exception.
  EXPECT_EQ(find_tool_exe(dir.path() / "none", "whisper-cli"), std::nullopt);
}

class TranscribeVideo : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools());
    test::write_file(model(), "model");
    ::setenv("FAKE_WHISPER_SCRIPT", script().c_str(), 1);
  }
  // Without this, later tests would inherit a path into a temporary folder that is already gone.
  void TearDown() override { ::unsetenv("FAKE_WHISPER_SCRIPT"); }
  fs::path tools() const { return dir.path() / "transcribe"; }
  fs::path model() const { return tools() / "ggml-small.bin"; }
  std::string script() const { return (dir.path() / "whisper.json").string(); }
  std::string record() const { return (dir.path() / "record.json").string(); }
  // Call this before transcribe_video. The script is taken by value, so adding the record path
  // leaves the caller's JSON unchanged.
  void whisper(json s) {
    s["record"] = record();
    test::write_file(script(), s.dump());
  }
  // A one-second clip from ffmpeg's own sources.
  fs::path clip(const std::string& name, bool sound) {
    const auto path = dir.path() / "tovan-up-1" / name;
    fs::create_directories(path.parent_path());
    // -nostdin keeps ffmpeg from reading the test's own input, and -y lets it replace an existing
    // file without asking.
    std::vector<std::string> argv{"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=black:s=64x64:d=1"};
    // Without this second input the file has no audio stream at all, which differs from a silent
    // one.
    if (sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest"});
    argv.push_back(path.string());
    auto made = platform::run_process(argv, "");
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the path is still returned. The message reads made->err only if the process ran, otherwise
    // the launch error.
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    return path;
  }
  // Comparing this set with the model's name alone shows that a job left no sound file behind.
  std::set<std::string> tool_files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tools())) names.insert(e.path().filename().string());
    return names;
  }

  test::TempDir dir;
};

TEST_F(TranscribeVideo, WritesTheTranscriptBesideTheVideo) {
  const auto video = clip("talk.mp4", true).string();
  whisper({{"progress", {10, 45, 100}}, {"transcript", " Hello there.\n[BLANK_AUDIO]\n  Bye.  \n"}});
  auto done = transcribe_video(video, "ffmpeg", FAKE_WHISPER_BINARY, model());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->first, fs::path(video + ".transcript.txt"));
  EXPECT_EQ(done->second, "Hello there.\nBye.");
  EXPECT_EQ(test::read_file(done->first), "Hello there.\nBye.");
  // The mask drops the "unknown" bits, so the match is exact: 0600, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(done->first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The last progress value stays as the state: transcribe_video returns without marking the job
  // finished, so that is left to its caller. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(transcription_state(video), (json{{"state", "working"}, {"percent", 100}}));
  const auto rec = json::parse(test::read_file(record()));
  // The program runs inside the model's folder, which is why the model and sound file can be
  // passed as bare names below.
  EXPECT_EQ(rec["cwd"], tools().string());
  EXPECT_TRUE(rec["model_here"].get<bool>());
  EXPECT_TRUE(rec["sound_here"].get<bool>());
  const auto argv = rec["argv"].get<std::vector<std::string>>();
  // Must stop the test on failure, since the iterators below reach up to argv.begin() + 8. The
  // ninth argument, the value after -t, is left unchecked because it may differ between machines.
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[0], "-m");
  EXPECT_EQ(argv[1], "ggml-small.bin");
  EXPECT_TRUE(argv[3].starts_with("sound-") && argv[3].ends_with(".wav")) << argv[3];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.begin() + 8),
            (std::vector<std::string>{"-l", "auto", "-pp", "-t"}));
  EXPECT_EQ(argv[2], "-f");
  EXPECT_EQ(tool_files(), std::set<std::string>{"ggml-small.bin"});
}

TEST_F(TranscribeVideo, FailuresSayWhyAndLeaveNoSoundFile) {
  const auto talk = clip("talk.mp4", true).string();
  const auto silent = clip("silent.mp4", false).string();
  const auto damaged = (dir.path() / "tovan-up-1" / "damaged.mp4").string();
  test::write_file(damaged, "this is no video at all");
  // The third script prints "loading", then the error, then blank lines; the message keeps just
  // the last line with text, trimmed. The fourth succeeds as a process, but its transcript is
  // empty once the blank marker is dropped, and that counts as a failure too.
  const struct {
    std::string video;
    json script;
    std::string error;
  } cases[] = {
      {silent, json::object(), "That video has no sound."},
      {damaged, json::object(), "Couldn't read the sound in that video."},
      {talk, {{"stderr", "loading\nerror: failed to open the model \n\n"}, {"exit_code", 1}},
       "Whisper stopped: error: failed to open the model"},
      {talk, {{"transcript", "[BLANK_AUDIO]\n"}}, "No speech was heard in that video."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The script is rewritten on each pass, so no case sees the previous one's output or exit
    // code.
    whisper(c.script);
    auto done = transcribe_video(c.video, "ffmpeg", FAKE_WHISPER_BINARY, model());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(c.video + ".transcript.txt"));
    EXPECT_EQ(tool_files(), std::set<std::string>{"ggml-small.bin"});
  }
  // Here the sound has been extracted before the launch fails, so the clean-up must cover this
  // path as well. Just the start of the message is compared, because the reason after it comes
  // from the system.
  auto no_whisper = transcribe_video(talk, "ffmpeg", dir.path() / "no-such-whisper", model());
  ASSERT_FALSE(no_whisper);
  EXPECT_TRUE(no_whisper.error().starts_with("Couldn't run Whisper: ")) << no_whisper.error();
  EXPECT_EQ(tool_files(), std::set<std::string>{"ggml-small.bin"});
  auto no_ffmpeg = transcribe_video(talk, dir.path() / "no-such-ffmpeg", FAKE_WHISPER_BINARY, model());
  ASSERT_FALSE(no_ffmpeg);
  EXPECT_TRUE(no_ffmpeg.error().starts_with("Couldn't run ffmpeg: ")) << no_ffmpeg.error();
}

TEST(TranscriptionStates, AVideoStartsOnceUntilItFails) {
  // The path does not exist, so these state calls work without touching the video itself.
  const std::string video = "/nowhere/tovan-up-x/state-test.mp4";
  EXPECT_EQ(transcription_state(video), (json{{"state", "none"}}));
  EXPECT_TRUE(begin_transcription(video));
  EXPECT_EQ(transcription_state(video), (json{{"percent", 0}, {"state", "tools"}}));
  // A start is refused while the state is "tools" or "working", which keeps one video from running
  // twice; "failed" opens it again and the state goes back to "tools".
  EXPECT_FALSE(begin_transcription(video));
  set_transcription_state(video, {{"state", "working"}, {"percent", 30}});
  EXPECT_FALSE(begin_transcription(video));
  set_transcription_state(video, {{"state", "failed"}, {"error", "x"}});
  EXPECT_TRUE(begin_transcription(video));
  EXPECT_EQ(transcription_state(video)["state"], "tools");
}

TEST(TranscriptionStates, OnlyFinishedUploadsInTheAttachmentsFolderCount) {
  test::TempDir dir;
  const auto attachments = dir.path() / "attachments";
  fs::create_directories(attachments / "tovan-up-abc");
  // This folder lacks the "tovan-up-" start of a name, so a finished video inside it is still
  // refused.
  fs::create_directories(attachments / "uploads");
  fs::create_directories(attachments / "tovan-up-abc" / "folder");
  test::write_file(attachments / "tovan-up-abc" / "clip.mp4", "v");
  test::write_file(attachments / "tovan-up-abc" / "clip.mp4.part", "v");
  test::write_file(attachments / "uploads" / "clip.mp4", "v");
  test::write_file(dir.path() / "elsewhere.mp4", "v");
  // The link sits in a valid folder but leads out of it, so a check of the path's text alone would
  // let it through.
  fs::create_symlink(dir.path() / "elsewhere.mp4", attachments / "tovan-up-abc" / "link.mp4");
  const auto good = attachments / "tovan-up-abc" / "clip.mp4";
  EXPECT_EQ(uploaded_video_path(good.string(), attachments), good);
  // The way through ".." is accepted because it ends inside the folder, and the result is the
  // plain path, not the text passed in.
  EXPECT_EQ(uploaded_video_path((attachments / "tovan-up-abc" / ".." / "tovan-up-abc" / "clip.mp4").string(), attachments),
            good);
  for (const auto& bad : {attachments / "tovan-up-abc" / "clip.mp4.part", attachments / "uploads" / "clip.mp4",
                          attachments / "tovan-up-abc" / "folder", attachments / "tovan-up-abc" / "missing.mp4",
                          attachments / "tovan-up-abc" / "link.mp4", dir.path() / "elsewhere.mp4"})
    EXPECT_EQ(uploaded_video_path(bad.string(), attachments), std::nullopt) << bad;
  EXPECT_EQ(uploaded_video_path("", attachments), std::nullopt);
}

}  // namespace
}  // namespace tovan
