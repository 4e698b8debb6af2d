#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "core/crash.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

TEST(FileLogLine, PadsTheLevelAndShowsLineBreaks) {
  const struct {
    std::string level, text, want;
  } cases[] = {
      {"info", "Ready", "T info  Ready\n"},
      {"in", "x", "T in    x\n"},
      {"crash", "x", "T crash x\n"},
      {"longlevel", "x", "T longlevel x\n"},
      {"err", "one\ntwo", "T err   one | two\n"},
      {"err", "ends\n", "T err   ends | \n"},
      {"err", "cr\rstays", "T err   cr\rstays\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_log_line("T", c.level, c.text), c.want);
}

TEST(FileLog, WritesDatedLinesIntoTheDataFolder) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  file_log("info", "hello\nworld");
  file_log_flush();
  const auto text = read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d info  hello \| world\n)"))) << text;
  EXPECT_EQ(fs::status(dir.path() / "com.kemro.tovan.desktop").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(FileLog, RotatesOnlyPastTwoMebibytes) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  test::SteadyClockShift clock;
  const auto folder = dir.path() / "com.kemro.tovan.desktop";
  fs::create_directories(folder);
  const auto log = folder / "tovan-desktop.log";
  const auto old = folder / "tovan-desktop.old.log";

  test::write_file(log, std::string(k_file_log_limit, 'x'));
  file_log("info", "at the limit");
  file_log_flush();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(log), k_file_log_limit);

  file_log("info", "past the limit");  // the file is over 2 MiB now: rotated first
  file_log_flush();
  ASSERT_TRUE(fs::exists(old));
  EXPECT_NE(read_file(old).find("at the limit"), std::string::npos);
  EXPECT_NE(read_file(log).find("past the limit"), std::string::npos);
  const auto fresh = read_file(log);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);

  // A second rotation replaces the first old file.
  test::write_file(log, std::string(k_file_log_limit + 1, 'y'));
  clock.advance(1'000);  // the size another program wrote is seen at the next look at the name
  file_log("info", "again");
  file_log_flush();
  EXPECT_EQ(read_file(old).front(), 'y');
}

// The file stays open; the name is looked at again at most once a second, so
// a file moved aside keeps the lines written until then and the next look
// opens a fresh one by the name.
TEST(FileLog, AFileMovedAsideOrRemovedIsOpenedAgainByNameWithinASecond) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  test::SteadyClockShift clock;
  const auto folder = dir.path() / "com.kemro.tovan.desktop";
  const auto log = folder / "tovan-desktop.log";
  const auto aside = folder / "elsewhere.log";
  const struct {
    const char* name;
    bool removed;  // else moved aside
  } cases[] = {{"moved aside", false}, {"removed", true}, {"moved aside again", false}};
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fmt::format("before {}", ++serial), soon = fmt::format("soon {}", serial),
               later = fmt::format("later {}", serial);
    file_log("info", before);
    file_log_flush();
    std::error_code ec;
    fs::remove(aside, ec);
    if (c.removed)
      fs::remove(log);
    else
      fs::rename(log, aside);
    // Within the second the open file still takes the lines: a moved file keeps them.
    file_log("info", soon);
    file_log_flush();
    if (!c.removed) {
      const auto moved = read_file(aside);
      EXPECT_NE(moved.find("info  " + before + "\n"), std::string::npos) << moved;
      EXPECT_NE(moved.find("info  " + soon + "\n"), std::string::npos) << moved;
    }
    EXPECT_FALSE(fs::exists(log));
    clock.advance(1'000);
    file_log("info", later);
    file_log_flush();
    const auto fresh = read_file(log);
    EXPECT_EQ(fresh.substr(20), "info  " + later + "\n") << fresh;
  }
  // Emptied in place: the next line starts the file again, after nothing.
  std::ofstream(log, std::ios::trunc).close();
  file_log("info", "four");
  file_log_flush();
  EXPECT_EQ(read_file(log).substr(20), "info  four\n");
}

// Many bursts within the second cost no look at the name: a file replaced by
// another under the same name is only noticed at the next look.
TEST(FileLog, LooksAtTheNameAtMostOnceASecond) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  test::SteadyClockShift clock;
  const auto folder = dir.path() / "com.kemro.tovan.desktop";
  const auto log = folder / "tovan-desktop.log";
  file_log("info", "first");
  file_log_flush();
  fs::rename(log, folder / "elsewhere.log");
  for (int i = 0; i < 20; ++i) {
    file_log("info", fmt::format("burst {}", i));
    file_log_flush();
  }
  EXPECT_FALSE(fs::exists(log));
  clock.advance(1'000);
  file_log("info", "after a second");
  file_log_flush();
  EXPECT_EQ(read_file(log).substr(20), "info  after a second\n");
  const auto moved = read_file(folder / "elsewhere.log");
  EXPECT_NE(moved.find("info  burst 19\n"), std::string::npos);
}

TEST(FileLog, FoldsARunOfIdenticalLinesAndKeepsTheOrder) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  file_log("info", "first");
  for (int i = 0; i < 1000; ++i) file_log("err", "Refused 10.0.0.7: wrong access code");
  file_log("info", "between");
  file_log("err", "Refused 10.0.0.7: wrong access code");
  file_log("err", "Refused 10.0.0.7: wrong access code");
  file_log_flush();
  const auto text = read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at + 20, end - at - 20));  // after "YYYY-MM-DD HH:MM:SS "
  const std::vector<std::string> want = {
      "info  first",
      "err   Refused 10.0.0.7: wrong access code",
      "err   Refused 10.0.0.7: wrong access code (repeated 999 times)",
      "info  between",
      "err   Refused 10.0.0.7: wrong access code",
      "err   Refused 10.0.0.7: wrong access code (repeated 1 times)",
  };
  EXPECT_EQ(lines, want) << text;
}

// No flush: the writer thread takes the lines by itself, also a burst that
// comes while it rests after a write, all of it and in order.
TEST(FileLog, LinesReachTheFileWithoutAFlushAlsoInABurstAfterAWrite) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  const auto log = dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log";
  const auto lines_of = [&] {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!fs::exists(log, ec)) return lines;
    const auto text = read_file(log);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at + 20, end - at - 20));
    return lines;
  };
  file_log("info", "alone");
  ASSERT_TRUE(test::wait_until([&] { return lines_of().size() == 1; }, std::chrono::seconds(20)));
  std::vector<std::string> want = {"info  alone"};
  for (int i = 0; i < 50; ++i) {
    file_log("info", fmt::format("burst {}", i));
    want.push_back(fmt::format("info  burst {}", i));
  }
  EXPECT_TRUE(test::wait_until([&] { return lines_of().size() >= want.size(); }, std::chrono::seconds(20)));
  EXPECT_EQ(lines_of(), want);
}

// The writer is woken by a request's first line; it waits for a free
// processor rather than taking the request's own halfway through, and keeps
// the same share of the processors as every other thread.
TEST(FileLog, TheWriterGivesWayToTheThreadItWakesBeside) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  file_log("info", "wakes the writer");
  file_log_flush();
  std::optional<pid_t> writer;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::error_code ec;
    if (!fs::exists(task.path() / "comm", ec)) continue;
    if (read_file(task.path() / "comm") == "file log\n") writer = std::stoi(task.path().filename().string());
  }
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(::sched_getscheduler(*writer), SCHED_BATCH);
  errno = 0;
  const int own_nice = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(*writer)), own_nice);
  EXPECT_EQ(errno, 0);
}

// Lines are copied into room kept from earlier rounds: a later, shorter line
// in that room keeps nothing of the one before it.
TEST(FileLog, LaterRoundsOfShorterLinesKeepNothingOfEarlierOnes) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  const std::vector<std::vector<std::string>> rounds = {
      {std::string(5000, 'a'), "second line of the first round", std::string(300, 'c')},
      {"one", "two"},
      {"", "x", std::string(70, 'y'), "and a line the earlier rounds had no room for"},
  };
  std::string want;
  for (const auto& round : rounds) {
    for (const auto& text : round) {
      file_log("info", text);
      want += "info  " + text + "\n";
    }
    file_log_flush();
  }
  const auto text = read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log");
  std::string got;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    got += text.substr(at + 20, end + 1 - at - 20);
  EXPECT_EQ(got, want);
}

// Memory handed back is logged with what the named caches hold, so a
// resident size read later can be told apart from what they keep by design.
TEST(FileLog, MemoryHandedBackSaysWhatTheCachesHold) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  add_cache_to_memory_report("first", [] { return uint64_t{3} << 19; });
  add_cache_to_memory_report("second", [] { return uint64_t{3} << 20; });
  EXPECT_TRUE(give_back_memory(false));
  file_log_flush();
  const auto text = read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log");
  std::smatch got;
  ASSERT_TRUE(std::regex_search(text, got, std::regex(R"(info  Memory handed back: ([0-9]+\.[0-9]) MB resident; )"
                                                      R"(caches hold 4\.5 MB \(first 1\.5 MB, second 3\.0 MB\)\n)")))
      << text;
  EXPECT_GT(std::stod(got[1]), 0.0);
}

TEST(FileLog, WithoutADataFolderWritesNothingUntilOneIsRecorded) {
  ScopedEnv a("APPDATA", nullptr), x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
  EXPECT_FALSE(data_dir().has_value());
  EXPECT_FALSE(quit_marker_path().has_value());
  file_log("info", "nowhere");  // must not throw
}

TEST(LogEntryJson, IsCompactWithKeysInOrderAndStandardEscapes) {
  EXPECT_EQ(log_entry_json(LogEntry{"09:05:01", "info", "a \"b\" \\ c\nd\te\x01\x1f"}),
            R"({"time":"09:05:01","kind":"info","text":"a \"b\" \\ c\nd\te\u0001\u001f"})");
  EXPECT_EQ(log_entry_json(LogEntry{"00:00:00", "err", "é…"}), "{\"time\":\"00:00:00\",\"kind\":\"err\",\"text\":\"é…\"}");
  // Bytes that aren't UTF-8 become U+FFFD; the escapes after them still apply.
  EXPECT_EQ(log_entry_json(LogEntry{"00:00:00", "err", "plain"}), R"({"time":"00:00:00","kind":"err","text":"plain"})");
  EXPECT_EQ(log_entry_json(LogEntry{"00:00:00", "err", "a\xff\"b"}), "{\"time\":\"00:00:00\",\"kind\":\"err\",\"text\":\"a\xef\xbf\xbd\\\"b\"}");
}

// The local time's words, as the system's own local time gives them, also
// for the same second asked again and for an earlier one after a later one.
TEST(LocalTime, MatchesTheSystemsLocalTimeSecondBySecond) {
  const int64_t instants[] = {0, 1'765'000'000'123, 1'765'000'000'999, 1'765'000'001'000, 1'765'000'000'500, -1'500,
                              4'102'444'799'000};
  for (const int64_t ms : instants) {
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(local_date_time(ms), want) << ms;
    EXPECT_EQ(local_time_of_day(ms), std::string(want + 11)) << ms;
  }
}

TEST(CrashGuard, LogsAnEscapingExceptionWithTheThreadNameAndGoesOn) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  spawn_guarded_thread("worker", [] { throw std::runtime_error("bad\nthing"); }).join();
  std::thread([] { run_guarded([] { throw std::runtime_error("nameless"); }); }).join();
  const auto text = read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log");
  EXPECT_NE(text.find(" crash in thread worker: bad | thing\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" crash in thread unnamed: nameless\n"), std::string::npos) << text;
}

TEST(CrashGuardDeathTest, ACrashOnTheMainThreadEndsWith101) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's APPDATA
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::exit(run_main_guarded([]() -> int { throw std::runtime_error("boom"); }));
      },
      testing::ExitedWithCode(101), "");
  EXPECT_NE(read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log").find("crash in thread main: boom"),
            std::string::npos);
  // An exception that reaches terminate is logged too, and also ends with 101.
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread([] {
          set_thread_name("loose");
          [] () noexcept(false) { throw std::logic_error("escaped"); }();
        }).join();
      },
      testing::ExitedWithCode(101), "escaped");
  EXPECT_NE(read_file(dir.path() / "com.kemro.tovan.desktop" / "tovan-desktop.log")
                .find("crash in thread loose: escaped"),
            std::string::npos);
}

}  // namespace
}  // namespace tovan
