/*
 * Checks how child processes are started, fed, read and ended, and how a second copy of the
 * program finds the first. The tests run real children and look at them from outside through
 * /proc, polling with wait_until because a child reaches its state in its own time. The pipe tests
 * put the blocking call on another thread, watch the pipe's fill level to know where that thread
 * stands, and then raise the give_up flag it shares with them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/instance.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;

// Counts the processes of a group by reading the stat file of each entry in /proc; zombies and
// dead ones are left out, since they no longer run.
int live_members_of_group(pid_t group) {
  int live = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const auto stat = test::read_file(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read after the last one: "12 (a) b) S 1 12" gives state S, parent 1, group 12. Entries
    // without a ')' are not processes or are already gone.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X')
      ++live;
  }
  return live;
}

TEST(RunProcess, CapturesBothOutputsAndTheExitCode) {
  auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 7"}, "input text");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "input text");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(run_process({"no-such-program-here"}, "").has_value());
}

// The 1 MiB text is larger than a pipe holds by default. cat stops reading once its own output is
// full, so the output has to be drained while the input is still being written.
TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  const std::string big(1 << 20, 'z');
  auto r = run_process({"cat"}, big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(SpawnProcess, TheChildInheritsNoDescriptorAboveTwo) {
  test::TempDir dir;
  test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().c_str());
  auto lock_dir = instance_dir();
  ASSERT_TRUE(lock_dir.has_value()) << lock_dir.error();
  auto lock = OneCopyLock::try_take(*lock_dir);
  ASSERT_TRUE(lock && lock->has_value());
  auto listener = ShowWindowListener::start(*lock_dir, [] { return std::string("addr"); });
  ASSERT_TRUE(listener.has_value());
  // A listening TCP socket opened without close-on-exec, as a careless library might.
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and the test can't clash with another server.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);

  auto child = spawn_process({"sleep", "30"});
  ASSERT_TRUE(child.has_value());
  std::vector<std::string> fds;
  // List the descriptors only once the child runs "sleep": before its exec it
  // still holds what the spawn has not closed yet.
  const auto comm = fmt::format("/proc/{}/comm", child->pid);
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(comm) == "sleep\n"; }));
  // While "sleep" starts it opens and closes its own files (the loader's
  // cache, libc, locales); an inherited descriptor stays open for good.
  test::wait_until([&] {
    // A poll may run several times, so each starts from an empty list.
    fds.clear();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", child->pid), ec)) {
      std::error_code lec;
      fds.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), lec).string());
    }
    // The error is checked as well, because a folder that can't be read would leave a short list
    // that looks like success.
    return !ec && fds.size() <= 3;
  });
  // The child is ended before the ASSERT below, which could leave the test with it still running.
  // The wait's own result is not checked: the list in the ASSERT's message says more.
  kill_process_group(child->pid);
  wait_process(child->pid);
  ::close(tcp);
  std::sort(fds.begin(), fds.end());
  ASSERT_EQ(fds.size(), 3u) << fmt::format("{}", fmt::join(fds, ", "));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fds[i].starts_with(std::to_string(i) + " -> ")) << fds[i];
}

TEST(SpawnProcess, RunsInItsOwnProcessGroupAndDiesWithIt) {
  auto child = spawn_process({"sh", "-c", "sleep 30 & sleep 30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  // The shell has started both sleeps (it may run the last one in its own place).
  EXPECT_TRUE(test::wait_until([&] { return live_members_of_group(child->pid) >= 2; }));
  kill_process_group(child->pid);
  // A child ended by a signal has no exit code of its own and is reported as -1.
  EXPECT_EQ(wait_process(child->pid), -1);
  // Nothing of the group is left running (a zombie waiting for init does not count).
  EXPECT_TRUE(test::wait_until([&] { return live_members_of_group(child->pid) == 0; }));
}

TEST(SpawnProcess, ACopyTakingOurPlaceKeepsOurTerminalAndGroup) {
  test::TempDir dir;
  // Descriptor 3 and up open without close-on-exec: they must still not reach the child.
  const int stray = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(stray, 0);
  auto link_of = [](pid_t pid, int fd) {
    std::error_code ec;
    const auto target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
    return ec ? std::string("closed") : target.string();
  };
  const pid_t self = ::getpid();
  // A child taking our place shares descriptors 0 to 2 and the process group with this program;
  // the other gets /dev/null for all three and leads a group named by its own pid.
  for (const bool takes_our_place : {true, false}) {
    SCOPED_TRACE(takes_our_place);
    auto child = spawn_process({"sleep", "30"}, {.takes_our_place = takes_our_place});
    ASSERT_TRUE(child.has_value());
    // Looked at once it runs "sleep", and once the files sleep opens while it
    // starts are closed again.
    const auto comm = fmt::format("/proc/{}/comm", child->pid);
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(comm) == "sleep\n"; }));
    EXPECT_TRUE(test::wait_until([&] { return link_of(child->pid, 3) == "closed"; }));
    for (int fd = 0; fd < 3; ++fd)
      EXPECT_EQ(link_of(child->pid, fd), takes_our_place ? link_of(self, fd) : "/dev/null") << fd;
    // Only the child's pid is killed next, not its group: in the first round that group is this
    // program's own.
    EXPECT_EQ(::getpgid(child->pid), takes_our_place ? ::getpgrp() : child->pid);
    ::kill(child->pid, SIGKILL);
    wait_process(child->pid);
  }
  ::close(stray);
}

// A pipe whose ends are closed however the test ends.
struct TestPipe {
  int read_end = -1, write_end = -1;
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~TestPipe() {
    close_read();
    close_write();
  }
  // The field becomes -1 before the close, so the destructor can't later close a number the system
  // has since given to another file.
  void close_read() { close_pipe(std::exchange(read_end, -1)); }
  void close_write() { close_pipe(std::exchange(write_end, -1)); }
  // Asks how many bytes wait in the pipe without taking them. A failure gives -1, which matches
  // neither an empty nor a full pipe.
  int buffered() const {
    int n = 0;
    return ::ioctl(read_end, FIONREAD, &n) == 0 ? n : -1;
  }
};

TEST(ChildPipes, AWriterToAReaderThatNeverReadsGivesUpWhenTold) {
  TestPipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int capacity = ::fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::atomic<bool> give_up{false};
  // Four times what the pipe holds, such as 262144 bytes for a capacity of 65536: with no reader
  // the writer gets a quarter in and is stuck.
  const std::string text(4 * static_cast<size_t>(capacity), 'w');
  auto writer = std::async(std::launch::async, [&] { return write_all_unless(pipe.write_end, text, give_up); });
  // A full pipe shows that the writer has reached the point where it must wait, so the flag is
  // raised during the wait and not before the first write.
  ASSERT_TRUE(test::wait_until([&] { return pipe.buffered() == capacity; }));
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  give_up = true;
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(writer.get());
}

TEST(ChildPipes, EveryByteReachesAReaderAndAClosedReaderEndsTheWriter) {
  std::atomic<bool> give_up{false};
  std::string text(3 << 20, 0);
  // The values shift by one with each block of 4096: byte 0 is 0, and byte 4096 is 28672 + 1,
  // which is 1 in the low eight bits. A lost or swapped block therefore shows up in the
  // comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
  {
    TestPipe pipe;
    auto reader = std::async(std::launch::async, [&] { return read_to_end(pipe.read_end, give_up); });
    EXPECT_TRUE(write_all_unless(pipe.write_end, text, give_up));
    // The reader sees the end only once the last write end is closed; without this it would wait
    // on.
    pipe.close_write();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reader.get() == text);
  }
  {
    TestPipe pipe;
    pipe.close_read();
    // give_up is still false, so the refusal comes from the closed reader alone.
    EXPECT_FALSE(write_all_unless(pipe.write_end, text, give_up));
  }
  {
    // A socket must not need SIGPIPE ignored: at its default it would end this program here.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close_pipe(pair[1]);
    // The former handling is put back before the ASSERT, which may leave the test early.
    const auto old = ::signal(SIGPIPE, SIG_DFL);
    auto sent = write_all(pair[0], text);
    close_pipe(pair[0]);
    ::signal(SIGPIPE, old);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");
  }
}

// New bytes are added behind what the sink already holds, and neither silence nor the end changes
// it.
TEST(ChildPipes, ReadSomeTellsDataTheEndAndSilence) {
  TestPipe pipe;
  std::string sink = "kept:";
  EXPECT_EQ(read_some(pipe.read_end, sink, std::chrono::milliseconds(0)), ReadStatus::timed_out);
  ASSERT_TRUE(write_all(pipe.write_end, "abc").has_value());
  EXPECT_EQ(read_some(pipe.read_end, sink, k_no_time_limit), ReadStatus::data);
  EXPECT_EQ(sink, "kept:abc");
  pipe.close_write();
  EXPECT_EQ(read_some(pipe.read_end, sink, std::chrono::seconds(5)), ReadStatus::ended);
  EXPECT_EQ(sink, "kept:abc");
  // The descriptor is open but not for reading, so the read itself fails; that must come back as
  // an error, not as the end or as silence.
  const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto bad = read_some(write_only, sink, std::chrono::milliseconds(10));
  close_pipe(write_only);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

// A grandchild may hold a pipe open long after the child ended.
TEST(ChildPipes, AReaderOfAPipeHeldOpenEndsWhenToldKeepingWhatCame) {
  TestPipe pipe;
  std::atomic<bool> give_up{false};
  ASSERT_TRUE(write_all(pipe.write_end, "early").has_value());
  auto reader = std::async(std::launch::async, [&] { return read_to_end(pipe.read_end, give_up); });
  // An empty pipe means the reader has taken "early". The write end stays open, so from here only
  // the flag can end the reading.
  ASSERT_TRUE(test::wait_until([&] { return pipe.buffered() == 0; }));
  give_up = true;
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "early");
}

TEST(OneCopy, ASecondTakerSeesTheLockAndReachesTheRunningCopy) {
  test::TempDir dir;
  test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().c_str());
  auto lock_dir = instance_dir();
  ASSERT_TRUE(lock_dir.has_value());
  // The mask keeps the nine permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(*lock_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(OneCopyLock::held_elsewhere(*lock_dir));
  {
    auto first = OneCopyLock::try_take(*lock_dir);
    ASSERT_TRUE(first && first->has_value());
    // flock locks belong to the open file: a second open in this process is refused too.
    EXPECT_TRUE(OneCopyLock::held_elsewhere(*lock_dir));
    // Declared after the lock, so it is destroyed first: the listener stops before the lock is
    // free for another copy. The text its callback returns is what the asking copy receives.
    auto listener = ShowWindowListener::start(*lock_dir, [] { return std::string("http://127.0.0.1:5/#t"); });
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(ask_running_copy_to_show(*lock_dir).value(), "http://127.0.0.1:5/#t");
  }
  EXPECT_FALSE(OneCopyLock::held_elsewhere(*lock_dir));
}

// The link stands at the very name instance_dir uses and leads to a real folder of this user, so
// following it would hide the problem.
TEST(OneCopy, RefusesAFolderThatIsNotARealFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "tovan-desktop");
  test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().c_str());
  auto lock_dir = instance_dir();
  ASSERT_FALSE(lock_dir.has_value());
  EXPECT_NE(lock_dir.error().find("is not a folder of this user"), std::string::npos);
}

}  // namespace
}  // namespace tovan::platform
