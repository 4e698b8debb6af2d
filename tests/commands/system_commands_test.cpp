// System commands through the running program, with the desktop's tools as
// fakes on PATH that record what they were given.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "commands/running_window.h"
#include "support/loopback_http.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Splits at each newline. A last line without one still counts, a final newline adds no extra
// entry, and blank lines are kept: "a\n\nb" gives "a", "", "b". The D-Bus test needs the blank
// ones, since an empty argument is recorded as one.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  const auto text = test::read_file(file);
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A desktop session (X) whose tools write their arguments, one per line, to
// <name>.args; each call's lines end with a line "--".
class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    const auto rec = running.box.root().string();
    // Calls are appended, so the record grows through a test. A <name>.fail file makes the tool
    // exit with 1 after recording. The closing exit 0 is needed because the check for that file
    // would otherwise leave its own failure as the script's status.
    for (const char* tool : {"xdg-open", "gdbus"})
      running.fake(tool, fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{0}/{1}.args'\n"
                                     "echo -- >> '{0}/{1}.args'\n"
                                     "[ -e '{0}/{1}.fail' ] && exit 1\nexit 0\n",
                                     rec, tool));
    // The clipboard's content as the test's mode file says.
    running.fake("xclip", fmt::format("printf '%s\\n' \"$*\" > '{0}/xclip.args'\n"
                                      "case \"$(cat '{0}/clip.mode')\" in\n"
                                      "  text) printf 'h\\303\\251llo\\000after' ;;\n"
                                      "  picture) echo 'Error: target UTF8_STRING not available' >&2; exit 1 ;;\n"
                                      "  invalid) printf 'bad \\377 byte' ;;\n"
                                      "  huge) head -c 20971520 /dev/zero | tr '\\000' a ;;\n"
                                      "  stall) sleep 60 ;;\n"
                                      "esac\n",
                                      rec));
    // Set before the start, because the program takes its environment when it is launched.
    running.box.set_env("DISPLAY", ":99");
    running.start();
    ASSERT_TRUE(running.window->ready());
    // In a desktop session the program opens its window page at start; the
    // test's calls are counted from after it.
    ASSERT_EQ(calls_of("xdg-open", 1).size(), 2u);
    // Removed only after that first call has ended; otherwise its lines could land in the new
    // record and shift every later count.
    fs::remove(args_file("xdg-open"));
  }
  fs::path args_file(const char* tool) const { return running.box.root() / (std::string(tool) + ".args"); }
  // The lines of the tool's calls so far, once at least `calls` have ended.
  std::vector<std::string> calls_of(const char* tool, size_t calls) {
    // Refilled on each poll, so on a timeout the caller gets whatever was recorded by then and its
    // own check reports the shortfall. Only finished calls are counted, by their closing "--".
    std::vector<std::string> lines;
    test::wait_until([&] {
      lines = lines_of(args_file(tool));
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), "--")) >= calls;
    });
    return lines;
  }
  // Valid only once SetUp has started the program, since it dereferences the pointer held by
  // `running`.
  test::WindowClient& window() { return *running.window; }
  test::RunningWindow running;
};

TEST_F(Desktop, OpenLinkTakesOnlyWebAddressesWrittenInLowerCase) {
  const struct {
    std::string url;
    std::string opened;  // empty: refused
  } cases[] = {
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1"},
      {"http://example.com", "http://example.com"},
      {"HTTPS://example.com", ""},
      {"Http://example.com", ""},
      {"ftp://example.com/file", ""},
      {"example.com", ""},
      {"", ""},
  };
  // Counts accepted links only, because the record holds all calls so far and refused links must
  // add none.
  size_t opened = 0;
  for (const auto& c : cases) {
    auto reply = window().invoke("open_link", {{"url", c.url}});
    if (c.opened.empty()) {
      EXPECT_FALSE(reply.ok) << c.url;
      EXPECT_EQ(reply.value, "That isn't a web address.") << c.url;
      continue;
    }
    EXPECT_TRUE(reply.ok) << c.url << ": " << reply.value;
    ++opened;
    // Waits for the call just made, not an earlier one. After the second accepted link the lines
    // are address, "--", address, "--", so the newest address is at 4 - 2 = 2.
    const auto lines = calls_of("xdg-open", opened);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.opened);
  }
}

TEST_F(Desktop, ShowPathOpensFoldersAndSelectsFilesThroughTheFileManager) {
  const auto dir = running.box.root() / "shown dir";
  fs::create_directories(dir);
  // The name holds an apostrophe, spaces and a percent sign, each of which must be escaped in the
  // file URI.
  const auto file = dir / "it's 100% -x.txt";
  test::write_file(file, "x");

  EXPECT_EQ(window().rejection("show_path", {{"path", (dir / "missing.txt").string()}}), "That isn't on this PC.");
  EXPECT_EQ(window().call("show_path", {{"path", "  " + dir.string() + "  "}}), nullptr);
  auto opened = calls_of("xdg-open", 1);
  EXPECT_EQ(opened, (std::vector<std::string>{dir.string(), "--"}));

  EXPECT_EQ(window().call("show_path", {{"path", file.string()}}), nullptr);
  // The sandbox's own folder has only plain characters; the test's names do not.
  const auto root = running.box.root().string();
  // Checked because the expected URI below uses this folder unescaped. A character outside this
  // set would make that text wrong, not the program.
  ASSERT_EQ(root.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_."),
            std::string::npos);
  // A space becomes %20, the apostrophe %27 and the percent sign %25. Escaping the apostrophe also
  // keeps it from ending the single-quoted string that gdbus is given.
  const auto uri = "file://" + root + "/shown%20dir/it%27s%20100%25%20-x.txt";
  const auto gdbus = calls_of("gdbus", 1);
  // The call's record ends with the list of URIs, an empty startup id and the "--" line, so these
  // are reached by counting back from the end.
  ASSERT_GE(gdbus.size(), 3u);
  EXPECT_EQ(gdbus[gdbus.size() - 3], "['" + uri + "']");
  EXPECT_EQ(gdbus[gdbus.size() - 2], "");
  EXPECT_NE(std::find(gdbus.begin(), gdbus.end(), "org.freedesktop.FileManager1.ShowItems"), gdbus.end());

  // A file manager that does not answer over D-Bus: the folder opens instead.
  test::write_file(running.box.root() / "gdbus.fail", "");
  // The fake still records this call but exits with 1, which is what sends the program to its
  // fallback.
  EXPECT_EQ(window().call("show_path", {{"path", file.string()}}), nullptr);
  // The second call in the record; the first is from opening the folder itself above. What opens
  // now is the file's parent folder, not the file.
  opened = calls_of("xdg-open", 2);
  EXPECT_EQ(opened, (std::vector<std::string>{dir.string(), "--", dir.string(), "--"}));
}

TEST_F(Desktop, OpenFolderMakesAMissingFolderAndOpensIt) {
  EXPECT_EQ(window().rejection("open_folder", {{"path", "   "}}), "There's no folder set.");
  // Neither level exists yet, so the parent has to be made as well. The last part starts with a
  // dash, yet the whole path starts with a slash and can't be taken for an option.
  const auto made = running.box.root() / "new" / "-deep";
  EXPECT_EQ(window().call("open_folder", {{"path", made.string()}}), nullptr);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(calls_of("xdg-open", 1), (std::vector<std::string>{made.string(), "--"}));
}

// The text case prints é as the octal bytes 303 251, then a NUL and more text. The huge case
// prints 20971520 bytes, which is 20 MiB, and the invalid one contains a lone 0xFF.
TEST_F(Desktop, ClipboardTextIsValidTextWithinTheLimitOrNull) {
  const struct {
    const char* mode;
    json expected;
  } cases[] = {
      {"text", "h\xC3\xA9llo"},  // cut at the NUL
      {"picture", nullptr},
      {"invalid", nullptr},
      {"huge", nullptr},
      {"stall", nullptr},
  };
  for (const auto& c : cases) {
    // The fake reads this file on every call, so the clipboard's content changes without
    // restarting the program.
    test::write_file(running.box.root() / "clip.mode", c.mode);
    // The stalled tool sleeps for 60 seconds, so a reply within 15 shows that the program stops
    // waiting for it. Null still counts as a successful reply.
    const auto reply = window().invoke("clipboard_text", json::object(), std::chrono::seconds(15));
    EXPECT_TRUE(reply.ok) << c.mode;
    EXPECT_EQ(reply.value, c.expected) << c.mode;
  }
  // xclip's record is overwritten on each call, so this line is from the last case. It is there
  // even though that call stalled, because the fake records before it sleeps.
  EXPECT_EQ(lines_of(running.box.root() / "xclip.args")[0], "-o -selection clipboard -t UTF8_STRING");
}

TEST_F(Desktop, ApprovalsReplyAnswersAWaitingCallOnce) {
  const int port = running.api_port;
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 7},
                     {"method", "tools/call"},
                     {"params", {{"arguments", {{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}}}};
  const std::string body = call.dump();
  // The request gets no answer until the approval is given, so it runs on its own thread. Without
  // launch::async it could be deferred until get(), and the wait below would never see the call.
  auto held = std::async(std::launch::async, [port, body] {
    return test::send_http(port, fmt::format("POST /v1/tovan/approvals/rpc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                             "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                             "Connection: close\r\n\r\n{}",
                                             port, body.size(), body));
  });
  json waiting;
  // The call arrives at its own pace, so the list is polled until exactly one entry is waiting.
  ASSERT_TRUE(test::wait_until([&] {
    waiting = window().call("approvals_waiting")["waiting"];
    return waiting.size() == 1;
  }));
  const auto id = waiting[0]["id"].get<std::string>();
  // The first reply settles the call and returns true. The second finds nothing waiting under that
  // id and returns false, so a late refusal can't undo the approval.
  EXPECT_EQ(window().call("approvals_reply", {{"id", id}, {"allow", true}}), true);
  EXPECT_EQ(window().call("approvals_reply", {{"id", id}, {"allow", false}}), false);
  // Read only after the reply was given; any earlier, get() would block on a request that nobody
  // has answered.
  const auto answered = held.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(window().call("approvals_waiting"), (json{{"waiting", json::array()}}));
}

TEST(NoDesktop, FoldersAndLinksSayWhyAndTheClipboardIsEmpty) {
  test::RunningWindow running;
  // All four fakes append to this one file, so its absence at the end proves that none of them
  // ran.
  const auto rec = running.box.root() / "started";
  for (const char* tool : {"xdg-open", "gdbus", "xclip", "wl-paste"})
    running.fake(tool, fmt::format("echo {} >> '{}'\n", tool, rec.string()));
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  const auto folder = running.box.root().string();
  const std::string folders = "Opening folders isn't available on this system: there is no desktop session.";
  EXPECT_EQ(window.rejection("open_folder", {{"path", folder}}), folders);
  EXPECT_EQ(window.rejection("show_path", {{"path", folder}}), folders);
  // A missing path gets its own message even without a desktop, so the path is checked before the
  // session.
  EXPECT_EQ(window.rejection("show_path", {{"path", (running.box.root() / "settings-less").string()}}),
            "That isn't on this PC.");
  EXPECT_EQ(window.rejection("open_link", {{"url", "https://example.com"}}),
            "Opening links isn't available on this system: there is no desktop session.");
  // Unlike folders and links, the clipboard gives null here and not a rejection, the same answer
  // as for a clipboard without usable text.
  EXPECT_EQ(window.call("clipboard_text"), nullptr);
  EXPECT_FALSE(fs::exists(rec)) << "nothing was started";
}

TEST(Wayland, TheClipboardIsReadWithWlPaste) {
  test::RunningWindow running;
  const auto rec = running.box.root() / "wl-paste.args";
  // The text is printed without a newline, so the reply must match it exactly.
  running.fake("wl-paste", fmt::format("printf '%s\\n' \"$*\" > '{}'\nprintf 'from wayland'\n", rec.string()));
  running.box.set_env("WAYLAND_DISPLAY", "wayland-9");
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  EXPECT_EQ(window.call("clipboard_text"), "from wayland");
  // The arguments are recorded joined by spaces, and the one newline at the end comes from the
  // fake's printf.
  EXPECT_EQ(test::read_file(rec), "--no-newline --type text\n");
}

}  // namespace
}  // namespace tovan
