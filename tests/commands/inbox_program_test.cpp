// The inbox routes of the running program: files filed under free names,
// nothing half-written left behind, printing with a time limit, and room
// checked before anything is made.
#include <signal.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <thread>

#include "commands/running_window.h"
#include "core/base64.h"
#include "platform/process.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* k_code = "tovan-aaaa-bbbb-cccc";

// Each test gets a program of its own. The constructor only sets the access code, and the test
// calls pc_.start() itself, after putting in place whatever the program must find when it starts.
class InboxProgram : public testing::Test {
 protected:
  InboxProgram() : pc_(Json{{"access_code", k_code}}) {}
  fs::path inbox() { return pc_.home() / "Documents" / "Tovan" / "Inbox"; }
  std::vector<std::string> inbox_names() {
    // An inbox that doesn't exist yet gives an empty list and no exception. Hidden files are
    // listed too, so temporary files left behind show up in the counts. The names are sorted
    // because a directory is read in no fixed order.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inbox(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes the request by hand, with the query put in unchanged, so a test decides itself what is
  // escaped and what is missing.
  HttpReply stream(const std::string& query, const std::string& body) {
    return send_http(pc_.api_port, fmt::format("POST /v1/tovan/inbox/stream?{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                               "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                                               query, k_code, body.size(), body));
  }
  HttpReply json_inbox(const Json& body) {
    const auto text = body.dump();
    return send_http(pc_.api_port, fmt::format("POST /v1/tovan/inbox HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                               "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                               "Content-Length: {}\r\n\r\n{}",
                                               k_code, text.size(), text));
  }
  // The same over HTTP/2 (prior knowledge) with curl.
  std::pair<int, std::string> stream_h2(const std::string& query, const fs::path& file) {
    // curl is told to print the status on a line of its own after the body, so the last newline
    // separates the two: a body followed by a newline and 200 gives status 200 and the body alone.
    // If curl can't be run, the status is 0 and the text is the reason.
    auto run = platform::run_process({"curl", "-s", "--http2-prior-knowledge", "-X", "POST", "--data-binary",
                                      "@" + file.string(), "-H", fmt::format("Authorization: Bearer {}", k_code), "-w",
                                      "\n%{http_code}",
                                      fmt::format("http://127.0.0.1:{}/v1/tovan/inbox/stream?{}", pc_.api_port, query)},
                                     "");
    if (!run) return {0, run.error()};
    const auto cut = run->out.rfind('\n');
    return {std::atoi(run->out.substr(cut + 1).c_str()), run->out.substr(0, cut)};
  }
  // Gives the message inside an error body, or the whole body when there is none, so a failed
  // check shows what really came back.
  static std::string message_of(const std::string& body) {
    const auto j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"]["message"].get<std::string>() : body;
  }

  RunningWindow pc_;
};

// Sends files named report.pdf by three ways in: the plain stream, the stream over HTTP/2 and the
// JSON route. The first keeps its name and its content, and each later one gets a name of its own.
TEST_F(InboxProgram, FilesUnderFreeNamesAndNeverReplaces) {
  pc_.start();
  const auto first = stream("name=report.pdf", "first");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body), Json({{"ok", true}, {"saved", (inbox() / "report.pdf").string()}}));
  const auto payload = pc_.box.root() / "second.bin";
  write_file(payload, "second");
  // %2F is an escaped slash, so the name reads ../report.pdf. Only its last part is used and the
  // file stays in the inbox, where the name is taken and something is put in front of it.
  const auto [status, body] = stream_h2("name=..%2Freport.pdf", payload);
  ASSERT_EQ(status, 200) << body;
  const std::string saved = Json::parse(body)["saved"];
  EXPECT_TRUE(saved.ends_with("-report.pdf")) << saved;
  EXPECT_EQ(read_file(inbox() / "report.pdf"), "first");
  EXPECT_EQ(read_file(saved), "second");
  // The JSON route alike.
  const auto third = json_inbox({{"name", "C:\\x\\report.pdf"}, {"data", base64_encode("third")}});
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(read_file(Json::parse(third.body)["saved"].get<std::string>()), "third");
  EXPECT_EQ(inbox_names().size(), 3u);
  EXPECT_EQ(read_file(inbox() / "report.pdf"), "first");

  // Dots alone, escaped spaces alone and no name at all are each refused as having no name.
  for (const auto& name : {"name=...", "name=%20%20", ""}) {
    const auto reply = stream(name, "x");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(message_of(reply.body), "The file has no name.");
  }
  // The data is not valid base64, so the request is refused and no file is made for it.
  EXPECT_EQ(message_of(json_inbox({{"name", "a"}, {"data", "***"}}).body), "The file came through damaged.");
  EXPECT_EQ(inbox_names().size(), 3u);  // no hidden file left either
  EXPECT_EQ(stream("name=a", "x").status == 200, true);
  // Without the code nothing is read.
  const auto refused = send_http(pc_.api_port, "POST /v1/tovan/inbox/stream?name=b HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(refused.status, 401);
}

TEST_F(InboxProgram, TwoArrivalsOfOneNameAreBothKept) {
  pc_.start();
  // Two MiB each makes it likely that the uploads overlap. Each body repeats a letter of its own,
  // so content mixed between the files would be noticed.
  std::string a(2 << 20, 'a'), b(2 << 20, 'b');
  HttpReply ra, rb;
  std::thread ta([&] { ra = stream("name=same.bin", a); });
  std::thread tb([&] { rb = stream("name=same.bin", b); });
  ta.join();
  tb.join();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  const std::string sa = Json::parse(ra.body)["saved"], sb = Json::parse(rb.body)["saved"];
  EXPECT_NE(sa, sb);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two MiB of text.
  EXPECT_TRUE(read_file(sa) == a);
  EXPECT_TRUE(read_file(sb) == b);
}

TEST_F(InboxProgram, ASenderCutOffLeavesNothing) {
  pc_.start();
  // Creates the inbox and leaves one finished file, which has to be the only one there at the end.
  ASSERT_EQ(stream("name=first", "1").status, 200);
  {
    LoopbackConnection c(pc_.api_port);
    // Announces 1,000,000 bytes but sends 300,000, so the program is still waiting for the rest
    // when the connection goes away at the end of this block.
    ASSERT_TRUE(c.send(fmt::format("POST /v1/tovan/inbox/stream?name=cut HTTP/1.1\r\nHost: x\r\n"
                                   "Authorization: Bearer {}\r\nContent-Length: 1000000\r\n\r\n{}",
                                   k_code, std::string(300'000, 'c'))));
    // Waits until some of the data is on disk, so the cut comes in the middle of writing. The name
    // used while writing isn't assumed: a file other than "first" that has content will do.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(inbox(), ec))
        if (e.path().filename() != "first" && fs::file_size(e.path(), ec) > 0) return true;
      return false;
    }));
  }
  // The program notices the closed connection in its own time, so the clean-up is waited for and
  // not checked at once.
  EXPECT_TRUE(wait_until([&] { return inbox_names() == std::vector<std::string>{"first"}; })) << inbox_names().size();
}

TEST_F(InboxProgram, PrintsWithATimeLimit) {
  const auto record = pc_.box.root() / "lp-args";
  const auto pid_file = pc_.box.root() / "lp-pid";
  // Stands in for the print command and picks its behaviour from the file name in its second
  // argument: fail prints an error and exits with 1, stall notes its process id and sleeps, and
  // other names record the arguments one per line.
  pc_.fake("lp", fmt::format("case \"$2\" in\n"
                             "  *fail*) echo '  no paper ' >&2; exit 1;;\n"
                             "  *stall*) echo $$ > '{}'; sleep 30;;\n"
                             "  *) printf '%s\\n' \"$@\" > '{}';;\n"
                             "esac\n",
                             pid_file.string(), record.string()));
  pc_.services({});
  const auto overrides = pc_.box.root() / "overrides.json";
  // Shortens the print limit so the stalled job is given up long before its sleep of 30 seconds
  // ends. The file and the variable that names it must be there before the program starts.
  write_file(overrides, R"({"timings": {"print_limit": 400}})");
  pc_.box.set_env("TOVAN_TEST_OVERRIDES", overrides.string());
  pc_.start();
  const auto printed = stream("name=doc.pdf&print=true", "pdf");
  ASSERT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(read_file(record), "--\n" + (inbox() / "doc.pdf").string() + "\n");
  // The value is matched with its case: TRUE saves the file but doesn't print it. The record still
  // shows doc.pdf, which a second print job would have overwritten.
  const auto not_asked = stream("name=doc2.pdf&print=TRUE", "pdf");
  ASSERT_EQ(not_asked.status, 200);
  EXPECT_EQ(read_file(record), "--\n" + (inbox() / "doc.pdf").string() + "\n");

  // The reply is an error although the file was saved, so a 400 from this route doesn't mean that
  // nothing arrived. The printer's own words are passed on with the spaces around them trimmed.
  const auto failed = stream("name=fail.pdf&print=true", "pdf");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(message_of(failed.body), "The printer wouldn't take it: no paper");
  EXPECT_EQ(read_file(inbox() / "fail.pdf"), "pdf");
  const auto json_failed = json_inbox({{"name", "fail2.pdf"}, {"data", base64_encode("p")}, {"print", true}});
  EXPECT_EQ(json_failed.status, 400);
  EXPECT_TRUE(fs::exists(inbox() / "fail2.pdf"));

  const auto stalled = stream("name=stall.pdf&print=true", "pdf");
  EXPECT_EQ(stalled.status, 400);
  EXPECT_TRUE(message_of(stalled.body).starts_with("Couldn't start printing: ")) << stalled.body;
  EXPECT_TRUE(fs::exists(inbox() / "stall.pdf"));
  // The script wrote its own process id before it went to sleep, so the test can check that the
  // job was ended and not just left behind.
  const int lp_pid = std::atoi(read_file(pid_file).c_str());
  // An empty file would read as 0, and kill with 0 asks about the test's own process group, which
  // is always there.
  ASSERT_GT(lp_pid, 0);
  EXPECT_TRUE(wait_until([&] { return ::kill(lp_pid, 0) != 0; }));
}

TEST_F(InboxProgram, NoRoomMeansNothingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
  // The program runs in a mount namespace of its own, with a 1 MiB volume as
  // the documents folder.
  fs::create_directories(pc_.home() / "Documents");
  // The shell mounts the volume and then runs the program through exec, so the program takes over
  // the shell's process id, which the path under /proc below relies on. The last "sh" fills $0,
  // leaving $@ to hold the program and its arguments. Private propagation keeps the mount out of
  // the test's own view.
  pc_.box.set_launcher({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=1m tovan-test \"$HOME/Documents\" && exec \"$@\"", "sh"});
  pc_.start();
  // Two MiB can't fit on the volume of one MiB, whichever route it comes by.
  const std::string big(2 << 20, 'x');
  const auto reply = stream("name=big.bin", big);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(message_of(reply.body), "Couldn't save: there isn't room for it on this PC.");
  const auto json_reply = json_inbox({{"name", "big.bin"}, {"data", base64_encode(big)}});
  EXPECT_EQ(json_reply.status, 400);
  EXPECT_EQ(message_of(json_reply.body), "Couldn't save: there isn't room for it on this PC.");
  // The program's documents folder, seen through its own mount namespace.
  const fs::path inside = fmt::format("/proc/{}/root{}", pc_.window->pid(), (pc_.home() / "Documents").string());
  // Not even the Tovan and Inbox folders may have been made for a file that was refused.
  EXPECT_TRUE(fs::is_empty(inside));
  // A small file still goes through, so the refusals were about size and not about the volume
  // itself, and the inbox folders are made now.
  EXPECT_EQ(stream("name=small.bin", "small").status, 200);
  EXPECT_EQ(read_file(inside / "Tovan" / "Inbox" / "small.bin"), "small");
  // The test's own folder never held the volume.
  EXPECT_TRUE(fs::is_empty(pc_.home() / "Documents"));
}

}  // namespace
}  // namespace tovan::test
