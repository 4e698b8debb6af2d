#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/folder_watch.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every name in the folder (hidden temporary files included).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// In a child only: makes folder permissions count for this process, root
// included (root's override of them is dropped).
void obey_permissions() {
  if (::geteuid() != 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
  for (auto& d : data) d.effective = 0;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
}

TEST(ReplaceFile, WritesWholeWithItsModeAndLeavesNothingElse) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(replace_file(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u) << "owner-only unless told otherwise";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

  // The mode asked for, whatever the umask says.
  const mode_t old_mask = ::umask(077);
  const auto program = dir / "program";
  ASSERT_TRUE(replace_file(program, std::string(100'000, 'x'), {.mode = 0750}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(program), 0750u);
  EXPECT_EQ(read_file(program), std::string(100'000, 'x'));

  // An empty file is a file too.
  ASSERT_TRUE(replace_file(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"program", "settings.json"}));
}

TEST(ReplaceFile, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* what;
    const char* target;  // relative to the test's folder
    int code;
  };
  const Case cases[] = {
      {"the target is a folder", "taken", EISDIR},
      {"the folder is missing", "missing/x.json", ENOENT},
      {"the target's folder is a file", "plain/x.json", ENOTDIR},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "taken" / "inside");
    write_file(dir / "plain", "a file");
    const auto before = names_in(dir.path());
    auto r = replace_file(dir / c.target, "lost");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    const std::string name = fs::path(c.target).filename().string();
    EXPECT_EQ(r.error().text, "Couldn't save " + name + ": " + system_error_text(c.code)) << c.what;
    EXPECT_EQ(names_in(dir.path()), before) << c.what;
    EXPECT_TRUE(fs::exists(dir / "taken" / "inside")) << c.what;
    EXPECT_EQ(read_file(dir / "plain"), "a file") << c.what;
  }
}

TEST(ReplaceFile, AFailedRenameLeavesTheOldFileWhole) {
  TempDir dir;
  const auto target = dir / "pins.json";
  write_file(target, "old");
  fail_renames_for_tests(true);
  auto r = replace_file(target, "new");
  fail_renames_for_tests(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(r.error().text, "Couldn't save pins.json: Input/output error");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"pins.json"});
}

TEST(ReplaceFileDeathTest, AFolderItMayNotWriteInIsRefused) {
  TempDir dir;
  const auto folder = dir / "locked";
  fs::create_directories(folder);
  write_file(folder / "settings.json", "old");
  fs::permissions(folder, fs::perms(0500));
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        obey_permissions();
        auto r = replace_file(folder / "settings.json", "new");
        ::_exit(r ? 1 : r.error().code == EACCES ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
  fs::permissions(folder, fs::perms(0700));
  EXPECT_EQ(read_file(folder / "settings.json"), "old");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
}

TEST(ReplaceFileDeathTest, AFullDiskLosesNothing) {
  // A file size limit stands in for a full disk: the write stops part way.
  TempDir dir;
  const auto target = dir / "chat.json";
  write_file(target, "the stored chat");
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = replace_file(target, std::string(100'000, 'x'));
        ::_exit(r ? 1 : r.error().code == EFBIG ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(target), "the stored chat");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"chat.json"});
}

TEST(ReplaceFile, AFixedTemporaryFileReplacesALeftoverAndNeverFollowsALink) {
  TempDir dir;
  const auto target = dir / "queue.json";
  const auto temp = dir / "queue.json.tmp";
  write_file(temp, "a leftover from a crash, longer than the new text");
  fs::permissions(temp, fs::perms(0666));
  ASSERT_TRUE(replace_file(target, "fresh", {.temp = temp}));
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  // A link where the temporary file goes is refused; what it points to is untouched.
  write_file(dir / "elsewhere", "not ours");
  fs::create_symlink(dir / "elsewhere", temp);
  auto r = replace_file(target, "changed", {.temp = temp});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ELOOP);
  EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
  EXPECT_EQ(read_file(target), "fresh");
}

TEST(FileReplacement, WritesPiecesAndCleansUpWhenDropped) {
  TempDir dir;
  const auto target = dir / "model.bin";
  write_file(target, "old");
  {
    auto r = FileReplacement::start(target, {.mode = 0644, .temp = dir / "model.bin.part"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write("half"));
    EXPECT_TRUE(fs::exists(dir / "model.bin.part"));
    EXPECT_EQ(read_file(target), "old");
  }  // dropped: a cut-off download
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"model.bin"});
  EXPECT_EQ(read_file(target), "old");

  auto r = FileReplacement::start(target, {.mode = 0644});
  ASSERT_TRUE(r);
  for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(r->write(piece));
  FileReplacement moved = std::move(*r);  // a move keeps one owner of the temporary file
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(read_file(target), "one two three");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"model.bin"});
}

// A list of pieces is written in batches of the system's size: more pieces
// than one batch holds, empty ones among them and large ones all end in the
// file in order.
TEST(FileReplacement, WritesAListOfPiecesWholeAndInOrder) {
  TempDir dir;
  const auto target = dir / "chat.json";
  const struct {
    const char* name;
    size_t count;
    size_t (*size_of)(size_t);
  } cases[] = {
      {"none", 0, [](size_t) -> size_t { return 0; }},
      {"only empty ones", 5, [](size_t) -> size_t { return 0; }},
      {"more than one batch, some empty", 3'000, [](size_t i) -> size_t { return i % 7 == 0 ? 0 : 1 + i % 13; }},
      {"large ones", 40, [](size_t i) -> size_t { return 200'000 + i * 1'001; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    std::string want;
    for (size_t i = 0; i < c.count; ++i) {
      texts.emplace_back(c.size_of(i), static_cast<char>('a' + i % 26));
      want += texts.back();
    }
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    auto r = FileReplacement::start(target);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->write(std::span<const std::string_view>(pieces)));
    ASSERT_TRUE(r->commit());
    EXPECT_EQ(read_file(target), want);
  }
}

TEST(ReadFile, WholeFilesMissingFilesAndFolders) {
  TempDir dir;
  const std::string big(300'000, 'b');  // more than one read
  write_file(dir / "big", big);
  EXPECT_EQ(platform::read_file(dir / "big").value(), big);
  EXPECT_EQ(read_file_if_present(dir / "big").value(), big);
  EXPECT_EQ(read_file_if_present(dir / "none").value(), std::nullopt);
  EXPECT_EQ(platform::read_file(dir / "none").error().code, ENOENT);
  EXPECT_EQ(platform::read_file(dir / "none").error().text, "Couldn't read none: No such file or directory");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_file_if_present(dir / "folder").error().code, EISDIR);
}

TEST(OpenFile, RangesOfAFileThatGrows) {
  TempDir dir;
  const auto path = dir / "transcript.jsonl";
  write_file(path, "0123456789");
  auto file = OpenFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  EXPECT_TRUE(file->is_regular());
  EXPECT_EQ(file->read_range(2, 3).value(), "234");
  EXPECT_EQ(file->read_range(8, 5).value(), "89");  // cut where the file ends
  EXPECT_EQ(file->read_range(20, 5).value(), "");
  char buffer[4];
  EXPECT_EQ(file->read_at(7, buffer).value(), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");

  ASSERT_TRUE(append_to_file(path, "abc"));  // another program goes on writing
  EXPECT_EQ(file->read_rest(8).value(), "89abc");
  EXPECT_EQ(file->size(), 10u) << "the size seen when it was opened";

  fs::create_directories(dir / "folder");
  EXPECT_EQ(OpenFile::open(dir / "folder").error().code, EISDIR) << "only regular files are opened";
  EXPECT_EQ(OpenFile::open(dir / "none").error().code, ENOENT);
}

// A pipe nobody writes to held open() for ever; a device never ends. Each is
// turned away at once, followed through a link or not, and a file past the
// caller's ceiling before a byte is read.
TEST(OpenFile, OnlyRegularFilesAtOnce) {
  TempDir dir;
  write_file(dir / "plain.txt", "plain");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  const auto special = test::make_special_files(dir.path(), ".txt", uint64_t{1} << 40);
  struct Case {
    std::string kind;
    int code;
  };
  const std::vector<Case> cases = {{"pipe", EINVAL}, {"socket", ENXIO}, {"device", EINVAL}};
  for (const auto& c : cases) {
    const auto it = std::find_if(special.begin(), special.end(), [&](const auto& s) { return s.kind == c.kind; });
    ASSERT_NE(it, special.end());
    EXPECT_EQ(OpenFile::open(it->path).error().code, c.code) << c.kind;
    EXPECT_EQ(platform::read_file(it->path).error().code, c.code) << c.kind;
    EXPECT_EQ(read_file_at_most(it->path, 100).error().code, c.code) << c.kind;
  }
  const auto huge = special.back().path;
  EXPECT_EQ(OpenFile::open(huge).value().size(), uint64_t{1} << 40) << "no ceiling of its own";
  EXPECT_EQ(OpenFile::open_at_most(huge, 1 << 20).error().code, EFBIG);
  EXPECT_EQ(read_file_at_most(huge, 1 << 20).error().code, EFBIG);
  EXPECT_EQ(read_file_at_most(huge, 1 << 20).error().text, "Couldn't read huge.txt: File too large");

  EXPECT_EQ(read_file_at_most(dir / "plain.txt", 5).value(), "plain");
  EXPECT_EQ(read_file_at_most(dir / "plain.txt", 4).error().code, EFBIG);
  EXPECT_EQ(read_file_at_most(dir / "link.txt", 5).value(), "plain");
  EXPECT_EQ(read_file_at_most(dir / "link.txt", 5, false).error().code, ELOOP);
  EXPECT_EQ(OpenFile::open(dir / "link.txt", false).error().code, ELOOP);

  // The descriptor handed to a C library reads the same file, and blocks
  // like any other (a decoder's reads are not written for EAGAIN).
  auto file = OpenFile::open(dir / "plain.txt");
  ASSERT_TRUE(file);
  const int fd = file->duplicate_descriptor().value();
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  ::close(fd);
}

TEST(SmallWriters, AppendMarkAndDescriptor) {
  TempDir dir;
  const auto log = dir / "app.log";
  ASSERT_TRUE(append_to_file(log, "one\n"));
  ASSERT_TRUE(append_to_file(log, "two\n"));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_FALSE(append_to_file(dir / "missing" / "app.log", "x"));

  write_file(dir / "marker", "something");
  ASSERT_TRUE(create_empty_file(dir / "marker"));
  EXPECT_EQ(read_file(dir / "marker"), "");

  ASSERT_TRUE(rename_file(dir / "marker", dir / "moved"));
  EXPECT_EQ(rename_file(dir / "marker", dir / "moved").error().code, ENOENT);
  ASSERT_TRUE(remove_file(dir / "moved"));
  EXPECT_EQ(remove_file(dir / "moved").error().code, ENOENT);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  write_to_descriptor(pipe_ends[1], "crashed\n");
  ::close(pipe_ends[1]);
  char got[16] = {};
  EXPECT_EQ(::read(pipe_ends[0], got, sizeof got), 8);
  EXPECT_EQ(std::string(got), "crashed\n");
  ::close(pipe_ends[0]);
}

TEST(CreatePrivateDir, MakesParentsAndAnOwnerOnlyFolder) {
  TempDir dir;
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));  // already there
  write_file(dir / "file", "x");
  EXPECT_FALSE(create_private_dir(dir / "file"));
  // A folder open to others is closed; one already private is left alone, so
  // whoever watches it hears of no change.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dir(dir / "a"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  FolderWatch watch;
  watch.add(dir / "a" / "b");
  ASSERT_TRUE(create_private_dir(dir / "a" / "b"));
  EXPECT_FALSE(watch.changes().any);
}

// A tree with every kind of entry:
//   a.txt, sub/ (b.txt, deeper/ (c.txt)), link-to-sub -> sub, link-to-a -> a.txt,
//   dangling -> nothing, sub/loop -> .. (the top)
class Tree : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "a.txt", "a");
    fs::create_directories(dir / "sub" / "deeper");
    write_file(dir / "sub" / "b.txt", "b");
    write_file(dir / "sub" / "deeper" / "c.txt", "c");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    fs::create_symlink(dir / "a.txt", dir / "link-to-a");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    fs::create_directory_symlink("..", dir / "sub" / "loop");
  }

  // "relative path:kind" of every entry visited, sorted.
  std::vector<std::string> walked(const WalkOptions& options) {
    std::vector<std::string> out;
    auto r = walk_dir(dir.path(), options, [&](const DirEntry& e) {
      const char* kinds[] = {"file", "folder", "link", "other"};
      out.push_back(e.path.lexically_relative(dir.path()).string() + ":" + kinds[static_cast<int>(e.kind)] +
                    (e.is_link ? "@" : ""));
      return true;
    });
    EXPECT_TRUE(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
};

TEST_F(Tree, WalksWithoutLinksUnlessAsked) {
  using V = std::vector<std::string>;
  EXPECT_EQ(walked({}), (V{"a.txt:file", "dangling:link@", "link-to-a:link@", "link-to-sub:link@", "sub:folder"}));
  EXPECT_EQ(walked({.recursive = true}),
            (V{"a.txt:file", "dangling:link@", "link-to-a:link@", "link-to-sub:link@", "sub/b.txt:file",
               "sub/deeper/c.txt:file", "sub/deeper:folder", "sub/loop:link@", "sub:folder"}));
  EXPECT_EQ(walked({.follow_links = true}),
            (V{"a.txt:file", "dangling:link@", "link-to-a:file@", "link-to-sub:folder@", "sub:folder"}));
  // Followed links enter each folder once: sub is reached directly or through
  // link-to-sub (whichever the listing gives first), and the loop back to the
  // top is not entered again.
  const auto followed = walked({.recursive = true, .follow_links = true});
  const auto count = [&](std::string_view suffix) {
    return std::count_if(followed.begin(), followed.end(), [&](const std::string& s) { return s.ends_with(suffix); });
  };
  EXPECT_EQ(count("b.txt:file"), 1);
  EXPECT_EQ(count("c.txt:file"), 1);
  EXPECT_EQ(count("a.txt:file"), 1) << "the top is not walked again through sub/loop";
}

TEST_F(Tree, StopsWhenAskedAndReportsAMissingFolder) {
  int seen = 0;
  ASSERT_TRUE(walk_dir(dir.path(), {.recursive = true}, [&](const DirEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  auto missing = walk_dir(dir / "none", {}, [](const DirEntry&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(list_dir(dir / "a.txt").empty());
  EXPECT_EQ(list_dir(dir / "sub" / "deeper").size(), 1u);
  EXPECT_EQ(list_dir(dir / "sub" / "deeper")[0].path, dir / "sub" / "deeper" / "c.txt");
}

TEST_F(Tree, KindsFollowLinks) {
  const struct {
    const char* name;
    bool dir, file;
  } cases[] = {
      {"sub", true, false},        {"a.txt", false, true},    {"link-to-sub", true, false},
      {"link-to-a", false, true},  {"dangling", false, false}, {"none", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dir(dir / c.name), c.dir) << c.name;
    EXPECT_EQ(is_file(dir / c.name), c.file) << c.name;
  }
  EXPECT_FALSE(is_dir(""));
  EXPECT_FALSE(is_file(""));
  EXPECT_EQ(file_info(dir / "link-to-a", false).value().kind, FileKind::link);
  EXPECT_EQ(file_info(dir / "link-to-a").value().kind, FileKind::file);
  EXPECT_EQ(file_info(dir / "a.txt").value().size, 1u);
  EXPECT_EQ(file_info(dir / "dangling").error().code, ENOENT);
}

}  // namespace
}  // namespace tovan::platform

namespace tovan::platform {
namespace {

// A file's end rewritten in place, stopped as a kill would at every byte of
// its writes and after every step: once the journal is finished, the file is
// the old one or the new one, and no journal is left.
TEST(RewriteFileEnd, AStopAtAnyPointLeavesTheOldFileOrTheNewOne) {
  const std::string head(300, 'h');
  const struct {
    const char* name;
    std::string old_end, new_end;
  } cases[] = {
      {"a longer end", "[1,2]}", "[1,2,\"three\"],\"x\":true}"},
      {"a shorter end", "[1,2,\"three\",\"four\"]}", "[1]}"},
      {"an end of the same length", "\"abcdef\"}", "\"ghijkl\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = head + c.old_end, after = head + c.new_end;
    const std::string_view end[] = {std::string_view(c.new_end).substr(0, 3), std::string_view(c.new_end).substr(3)};
    // Every byte of the journal (its line and the end) and of the end over the file, then every step.
    const size_t journal_bytes = 64 + c.new_end.size();
    std::vector<std::pair<int64_t, int>> stops;
    for (size_t bytes = 0; bytes <= journal_bytes + c.new_end.size(); ++bytes) stops.emplace_back(bytes, -1);
    for (int step = 1; step <= 5; ++step) stops.emplace_back(-1, step);
    for (const auto& [bytes, step] : stops) {
      SCOPED_TRACE(fmt::format("stopped at byte {} / after step {}", bytes, step));
      TempDir dir;
      const auto target = dir / "chat.json", journal = dir / "chat.json.tail";
      write_file(target, before);
      stop_end_rewrite_for_tests(bytes, step);
      const auto stopped = rewrite_file_end(target, head.size(), end, journal);
      stop_end_rewrite_for_tests(-1, -1);
      const std::string left = read_file(target);
      if (stopped) {
        EXPECT_EQ(left, after);  // the stop came after the last write
        EXPECT_FALSE(fs::exists(journal));
        continue;
      }
      const auto finished = finish_file_end_rewrite(target, journal);
      ASSERT_TRUE(finished);
      const std::string mended = read_file(target);
      EXPECT_TRUE(mended == before || mended == after) << mended;
      if (left != before) {
        EXPECT_EQ(mended, after);  // a file touched is always finished
      }
      EXPECT_FALSE(fs::exists(journal));
    }
  }
}

TEST(RewriteFileEnd, RewritesOnlyTheEndAndKeepsTheFile) {
  TempDir dir;
  const auto target = dir / "chat.json", journal = dir / "chat.json.tail";
  write_file(target, "{\"messages\":[1,2]}");
  const auto before = file_info(target);
  const std::string_view end[] = {",3", "]}"};
  ASSERT_TRUE(rewrite_file_end(target, 16, end, journal));
  EXPECT_EQ(read_file(target), "{\"messages\":[1,2,3]}");
  EXPECT_EQ(file_info(target)->file_id, before->file_id);
  EXPECT_FALSE(fs::exists(journal));
  // Past the end of the file: refused, the file unchanged.
  const std::string_view far[] = {"x"};
  EXPECT_FALSE(rewrite_file_end(target, 100, far, journal));
  EXPECT_EQ(read_file(target), "{\"messages\":[1,2,3]}");
  EXPECT_FALSE(fs::exists(journal));
}

// A journal is put in place only over the file it was written for, and only
// when it is whole.
TEST(RewriteFileEnd, AJournalOfAnotherFileOrCutShortChangesNothing) {
  TempDir dir;
  const auto target = dir / "chat.json", journal = dir / "chat.json.tail";
  write_file(target, "{\"a\":[1,2]}");
  const std::string_view end[] = {"3]}"};
  stop_end_rewrite_for_tests(-1, 2);  // journal written and flushed, file untouched
  ASSERT_FALSE(rewrite_file_end(target, 7, end, journal));
  stop_end_rewrite_for_tests(-1, -1);
  const std::string whole_journal = read_file(journal);

  // The file replaced since (a whole save renamed over it): a new inode.
  write_file(dir / "other", "{\"b\":[7,8]}");
  fs::rename(dir / "other", target);
  ASSERT_TRUE(finish_file_end_rewrite(target, journal));
  EXPECT_FALSE(*finish_file_end_rewrite(target, journal));  // nothing left to do
  EXPECT_EQ(read_file(target), "{\"b\":[7,8]}");

  // Cut short, or its end changed: removed, the file untouched.
  for (const std::string& bad : {whole_journal.substr(0, whole_journal.size() - 1), whole_journal.substr(0, 10),
                                 whole_journal.substr(0, whole_journal.size() - 2) + "x}"}) {
    write_file(journal, bad);
    auto done = finish_file_end_rewrite(target, journal);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(read_file(target), "{\"b\":[7,8]}");
    EXPECT_FALSE(fs::exists(journal));
  }
}

}  // namespace
}  // namespace tovan::platform
