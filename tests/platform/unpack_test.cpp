// The unpacker of downloaded archives: the layouts the voices come in, and
// archives that try to put something outside the folder, each refused with
// nothing written outside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/process.h"
#include "platform/unpack.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, with src to build from, the archives beside it and dest two
// levels down in box. The depth lets strays() catch an escape: from dest, "../x" lands at box/x
// and "../../x" at x, both still inside the folder.
class Unpack : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(dest());
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path dest() const { return dir_.path() / "box" / "dest"; }
  fs::path archive(const std::string& name) const { return dir_.path() / name; }

  // The rel path is taken from src and missing parent folders are made. The mode is set after
  // writing, so the umask can't take bits away from it.
  void file(const std::string& rel, const std::string& bytes, unsigned mode = 0644) {
    fs::create_directories((src() / rel).parent_path());
    test::write_file(src() / rel, bytes);
    ::chmod((src() / rel).c_str(), mode);
  }
  // Runs in src, so scripts name their files relative to it. A failed ASSERT here returns from
  // this helper only; the calling test goes on.
  void sh(const std::string& script) {
    auto r = run_process({"sh", "-c", "cd '" + src().string() + "' && " + script}, "");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << script << "\n" << r->err;
  }
  // 64 << 20 is 64 MiB. Both limits are far above what the ordinary tests pack, so those can't
  // fail on size or count.
  UnpackOptions limits() const {
    UnpackOptions o;
    o.max_bytes = 64 << 20;
    o.max_entries = 1000;
    return o;
  }
  // Every name under the test's folder outside src, the archives and dest.
  std::set<std::string> strays() const {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = it->path().lexically_relative(dir_.path()).string();
      if (rel.starts_with("src") || rel.ends_with(".tar.bz2") || rel.ends_with(".tar") || rel.ends_with(".zip")) continue;
      // SetUp makes box itself, so it is no stray, but another name beside dest, such as box/x, is
      // reported.
      if (rel == "box" || rel.starts_with("box/dest")) continue;
      found.insert(rel);
    }
    return found;
  }

  test::TempDir dir_;
};

TEST_F(Unpack, TheEngineLayoutArrivesFlattenedWithItsLibraryLinks) {
  const std::string base = "sherpa-onnx-v1.13.8-linux-x64-shared";
  file(base + "/bin/sherpa-onnx-offline-tts", "#!/bin/sh\n", 0755);
  file(base + "/bin/sherpa-onnx", "x", 0755);
  file(base + "/lib/libonnxruntime.so.1.17", "lib");
  file(base + "/include/c-api.h", "header");
  sh("ln -s libonnxruntime.so.1.17 " + base + "/lib/libonnxruntime.so && tar -cjf '" +
     archive("engine.tar.bz2").string() + "' " + base);
  auto o = limits();
  o.members = {base + "/bin", base + "/lib"};
  // Members are given by their full path in the archive, and the first two parts are cut off after
  // that: base/bin/sherpa-onnx arrives as sherpa-onnx. The bin and lib folders so merge in dest,
  // while include is left out because members doesn't name it.
  o.strip_components = 2;
  ASSERT_TRUE(unpack_archive(archive("engine.tar.bz2"), dest(), o));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"sherpa-onnx-offline-tts", "sherpa-onnx", "libonnxruntime.so.1.17",
                                           "libonnxruntime.so"}));
  EXPECT_EQ(::access((dest() / "sherpa-onnx-offline-tts").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_symlink(dest() / "libonnxruntime.so"));
  // Reading through the link works because its target is a bare file name and both files land in
  // the same folder.
  EXPECT_EQ(test::read_file(dest() / "libonnxruntime.so"), "lib");
}

TEST_F(Unpack, AModelKeepsItsFolderAndLeavesOutDictAndOtherTopFolders) {
  file("vits-piper-de/de.onnx", "model");
  file("vits-piper-de/tokens.txt", "t");
  file("vits-piper-de/espeak-ng-data/de_dict", "d");
  file("vits-piper-de/dict/jieba.dict", "big");
  file("engine/sherpa-onnx-offline-tts", "not from here");
  sh("tar -cjf '" + archive("model.tar.bz2").string() + "' vits-piper-de engine");
  auto o = limits();
  o.members = {"vits-piper-de"};
  // Matches a whole folder name: dict/jieba.dict is dropped, but the file de_dict stays although
  // its name ends the same way.
  o.skip_folders = {"dict"};
  ASSERT_TRUE(unpack_archive(archive("model.tar.bz2"), dest(), o));
  EXPECT_EQ(test::read_file(dest() / "vits-piper-de" / "de.onnx"), "model");
  EXPECT_TRUE(fs::exists(dest() / "vits-piper-de" / "espeak-ng-data" / "de_dict"));
  EXPECT_FALSE(fs::exists(dest() / "vits-piper-de" / "dict"));
  EXPECT_FALSE(fs::exists(dest() / "engine"));
}

TEST_F(Unpack, AZipArchiveUnpacksToo) {
  file("whisper/Release/deep/whisper-cli", "#!/bin/sh\n", 0755);
  file("whisper/readme.txt", "r");
  sh("zip -qr '" + archive("w.zip").string() + "' whisper");
  ASSERT_TRUE(unpack_archive(archive("w.zip"), dest(), limits()));
  // The execute bit has to survive the zip format as well, here three folders down.
  EXPECT_EQ(::access((dest() / "whisper/Release/deep/whisper-cli").c_str(), X_OK), 0);
  EXPECT_EQ(test::read_file(dest() / "whisper/readme.txt"), "r");
}

TEST_F(Unpack, ArchivesThatReachOutsideAreRefused) {
  file("x", "escaped");
  file("o2/f", "through");
  // 2 << 20 bytes against a limit of 1 << 20. A run of one letter packs to very little, so the
  // limit must count unpacked bytes, not the archive's size.
  file("big", std::string(2 << 20, 'b'));
  // Five files against a limit of three entries.
  for (int i = 0; i < 5; ++i) file("many/" + std::to_string(i), "m");
  const struct {
    std::string name;
    // Each {} becomes the quoted archive path. tar needs -P to keep a leading "../" or "/" in a
    // name. The archives built with tar -rf are plain .tar because tar can't append to a
    // compressed one.
    std::string script;  // makes the archive from src
    // Compared whole, so a case can't pass by failing for another reason. In through.tar the link
    // in -> sub stays inside and is no fault by itself; what is refused is in/f, stored after it,
    // which would be written through that link.
    std::string refusal;
    // These defaults serve the rows that give no limits; only the last two rows set their own.
    uint64_t max_bytes = 64 << 20;
    uint64_t max_entries = 1000;
  } cases[] = {
      {"dotdot.tar.bz2", "tar -cjPf {} --transform 's,^x,../x,' x",
       "The archive holds a file outside its folder, so it wasn't unpacked."},
      {"abs.tar.bz2", "tar -cjPf {} --transform 's,^x,/tmp/tovan-unpack-abs,' x",
       "The archive holds a file outside its folder, so it wasn't unpacked."},
      {"deep.zip", "mkdir -p z && cp x z/x && zip -q {} z/x && printf '@ z/x\\n@=../../x\\n' | zipnote -w {}",
       "The archive holds a file outside its folder, so it wasn't unpacked."},
      {"linkout.tar", "ln -sfn ../outside out && tar -cf {} out && tar -rf {} --transform 's,^o2,out,' o2/f",
       "The archive holds a link that leads out of it, so it wasn't unpacked."},
      {"abslink.tar", "ln -sfn /tmp abs && tar -cf {} abs",
       "The archive holds a link that leads out of it, so it wasn't unpacked."},
      {"through.tar",
       "mkdir -p sub && ln -sfn sub in && tar -cf {} sub in && tar -rf {} --transform 's,^o2,in,' o2/f",
       "The archive writes through a link, so it wasn't unpacked."},
      {"hard.tar.bz2", "rm -f h1 h2 && echo h > h1 && ln h1 h2 && tar -cjf {} h1 h2",
       "The archive holds a hard link, so it wasn't unpacked."},
      {"fifo.tar.bz2", "rm -f pipe && mkfifo pipe && tar -cjf {} pipe",
       "The archive holds a device or a pipe, so it wasn't unpacked."},
      {"big.tar.bz2", "tar -cjf {} big", "The archive is larger than expected, so it wasn't unpacked.", 1 << 20},
      {"many.tar.bz2", "tar -cjf {} many", "The archive holds too many files, so it wasn't unpacked.", 64 << 20, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script;
    // Replaces every {}, since some scripts name the archive twice. The loop ends only because the
    // path put in holds no {} itself.
    for (size_t at; (at = script.find("{}")) != std::string::npos;) script.replace(at, 2, "'" + archive(c.name).string() + "'");
    sh(script);
    // Starts each case with an empty dest, so a file or link left by an earlier archive can't
    // change the result.
    fs::remove_all(dest());
    fs::create_directories(dest());
    UnpackOptions o;
    o.max_bytes = c.max_bytes;
    o.max_entries = c.max_entries;
    auto unpacked = unpack_archive(archive(c.name), dest(), o);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.refusal);
    EXPECT_EQ(strays(), std::set<std::string>{});
    // strays() looks only under the test's folder, so the absolute name in abs.tar.bz2 needs a
    // check of its own.
    EXPECT_FALSE(fs::exists("/tmp/tovan-unpack-abs"));
  }
}

TEST_F(Unpack, ADamagedArchiveSaysSo) {
  // Begins with the bzip2 signature, but no valid data follows it.
  test::write_file(archive("bad.tar.bz2"), "BZh9 not really");
  auto unpacked = unpack_archive(archive("bad.tar.bz2"), dest(), limits());
  ASSERT_FALSE(unpacked);
  EXPECT_TRUE(unpacked.error().starts_with("Couldn't read the archive: ")) << unpacked.error();
}

}  // namespace
}  // namespace tovan::platform
