// The picture routes through the running server: the created pictures, the
// phone's wanted/done handshake and pictures asked for by prompt.
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agents/pictures.h"
#include "core/base64.h"
#include "server/fixture.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays both sides of the picture routes against one running server: this PC, which asks for a
// picture and waits, and the phone, which polls for wanted pictures and posts its answer.
// ask_picture() starts the blocking side on a thread, wait_for_wanted() fetches the id, and the
// answer posted under that id lets the first request finish. Created pictures are read from a
// temporary USERPROFILE.
class PictureRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Wanted pictures are kept outside the fixture, so a request left over from another test could
    // otherwise be handed out here.
    reset_wanted_pictures_for_tests();
    start_server();
  }
  void TearDown() override {
    reset_wanted_pictures_for_tests();
    ServerTest::TearDown();
  }
  // Sends the access code unless other headers are given; pass {} to post without it.
  HttpReply post_json(const std::string& path, const json& body, Headers headers = with_code()) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", path, headers, body.dump());
  }
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // When the message is missing, the conversion from null to a string throws, which ends the test
  // as a failure.
  static std::string error(const HttpReply& r) { return body(r)["error"]["message"]; }
  // POST /v1/tovan/image from this PC, answered on another thread.
  std::future<HttpReply> ask_picture(std::string text, Headers headers = {}) {
    // The request stays open until the phone's side answers, so it needs a thread of its own. A
    // deferred launch would not send it before get(), and wait_for_wanted() would find nothing.
    // The lambda owns its text and headers because it outlives this call.
    return std::async(std::launch::async, [this, text = std::move(text), headers] {
      return call("POST", "/v1/tovan/image", headers, text);
    });
  }
  // Polls as the phone does until a request is handed out.
  json wait_for_wanted() {
    // Stays an empty array if nothing is handed out in 10 seconds; the caller's check of the size
    // then fails.
    json wanted = json::array();
    wait_until([&] {
      wanted = body(call("GET", "/v1/tovan/pictures/wanted", with_code()))["wanted"];
      return !wanted.empty();
    }, std::chrono::seconds(10));
    return wanted;
  }
  // Sets the time outright so that the order of the list doesn't depend on how fast the files were
  // written. last_write_time takes the file clock, hence the conversion.
  void set_mtime(const fs::path& p, int64_t unix_seconds) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }

  // Declared before env_, which reads its path while being initialised.
  TempDir profile_;
  ScopedEnv env_{"USERPROFILE", profile_.path().c_str()};
};

TEST_F(PictureRoutes, CreatedPicturesAreListedNewestFirstAndServedByName) {
  EXPECT_EQ(call("GET", "/v1/tovan/created").status, 401);
  EXPECT_EQ(call("GET", "/v1/tovan/created", with_code()).body, R"({"pictures":[]})");  // no folder yet

  const fs::path folder = profile_.path() / "Tovan" / "created";
  fs::create_directories(folder);
  // The upper-case extension is deliberate: a.PNG has to be listed, while c.jpg must not be. Times
  // come back in milliseconds, so 1'700'000'002 seconds reads 1700000002000.
  write_file(folder / "a.PNG", "png a");
  write_file(folder / "b.png", "png b");
  write_file(folder / "c.jpg", "jpeg c");
  set_mtime(folder / "a.PNG", 1'700'000'002);
  set_mtime(folder / "b.png", 1'700'000'001);
  EXPECT_EQ(call("GET", "/v1/tovan/created", with_code()).body,
            R"({"pictures":[{"name":"a.PNG","time":1700000002000},{"name":"b.png","time":1700000001000}]})");

  write_file(profile_.path() / "settings.json", R"({"access_code":"secret"})");
  // The link, the pipe and the folder all have names ending in .png, so nothing but their file
  // type can keep them out.
  fs::create_symlink(profile_.path() / "settings.json", folder / "link.png");
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.png");
  // The list leaves them out too.
  EXPECT_EQ(call("GET", "/v1/tovan/created", with_code()).body,
            R"({"pictures":[{"name":"a.PNG","time":1700000002000},{"name":"b.png","time":1700000001000}]})");
  // A 400 is for a missing name or one with path parts, a 404 for a plain name that is not a
  // listed picture. Names are judged after decoding: %2F and %5C count as a slash and a backslash.
  // A single dot falls under 404, two dots under 400.
  const struct {
    const char* query;
    int status;
    const char* body;  // the file, or the error's message
  } cases[] = {
      {"name=a.PNG", 200, "png a"},
      // Only names the list shows, and only regular files: never a link planted
      // in the folder (here to the settings) nor a pipe that would never end.
      {"name=c.jpg", 404, "That picture isn't on the PC any more."},
      {"name=link.png", 404, "That picture isn't on the PC any more."},
      {"name=pipe.png", 404, "That picture isn't on the PC any more."},
      {"name=folder.png", 404, "That picture isn't on the PC any more."},
      {"", 400, "Not a picture name."},
      {"name=", 400, "Not a picture name."},
      {"name=..", 400, "Not a picture name."},
      {"name=%2E%2E%2Fsettings.json", 400, "Not a picture name."},
      {"name=x%2Fb.png", 400, "Not a picture name."},
      {"name=x%5Cb.png", 400, "Not a picture name."},
      {"name=gone.png", 404, "That picture isn't on the PC any more."},
      {"name=.", 404, "That picture isn't on the PC any more."},
  };
  for (const auto& c : cases) {
    // The query goes in as written, so the percent escapes reach the server undecoded.
    const auto r = call("GET", fmt::format("/v1/tovan/created/file?{}", c.query), with_code());
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "image/png");
    } else {
      EXPECT_EQ(error(r), c.body) << c.query;
    }
  }
  EXPECT_EQ(call("GET", "/v1/tovan/created/file?name=a.PNG").status, 401);

  // A picture larger than one piece read from the disk comes whole and in order.
  std::string big(1'300'007, '\0');
  // i * 131 alone repeats every 256 bytes; adding i / 4096 shifts the pattern by one in each 4 KiB
  // block, so byte 0 is 0 and byte 4096 is 1. Pieces that are swapped or sent twice therefore show
  // up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  write_file(folder / "big.png", big);
  const auto r = call("GET", "/v1/tovan/created/file?name=big.png", with_code());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 1.3 million bytes.
  EXPECT_TRUE(r.body == big) << r.body.size();
}

TEST_F(PictureRoutes, ThePhoneAnswersAPictureAskedForOnThisPc) {
  // An image wins over an error sent with it. An image that isn't text counts as none, and both
  // that and an error make this PC try for itself, with an info line. An image that can't be
  // decoded ends in 502 without that attempt. Where a 502 row has no reply, the check below looks
  // at the end of the message instead.
  const struct {
    const char* name;
    json done;  // id added by the test
    int status;
    std::string reply;  // the picture, or the error's message
    std::string log;    // the info line, empty when none
  } cases[] = {
      {"image and error", {{"image", base64_encode("PNG!")}, {"error", "ignored"}}, 200, "PNG!", ""},
      {"error", {{"error", "no credits"}}, 502, "", "The phone couldn't make the picture (no credits); trying this PC"},
      {"neither", {{"image", 5}}, 502, "", "The phone couldn't make the picture (the phone made no picture); trying this PC"},
      {"unreadable", {{"image", "@@@@"}}, 502, "The picture came back unreadable: invalid symbol at offset 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because the checks at the end compare the complete log and not just
    // its last line.
    clear_log_ring(*state_);
    // Nothing may be left waiting from the case before.
    EXPECT_EQ(body(call("GET", "/v1/tovan/pictures/wanted", with_code())), json::parse(R"({"wanted":[]})"));
    // The single image comes first and the list follows, with the number dropped: "A" and
    // ["B",1,"C"] give A, B, C.
    auto asked = ask_picture(R"({"prompt":"a boat","image":"A","images":["B",1,"C"]})");
    const auto wanted = wait_for_wanted();
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0]["prompt"], "a boat");
    EXPECT_EQ(wanted[0]["images"], json::parse(R"(["A","B","C"])"));
    const std::string id = wanted[0]["id"];

    // An answer under an unknown id is not taken and leaves the real request waiting, or the next
    // post would fail.
    EXPECT_EQ(post_json("/v1/tovan/pictures/done", {{"id", id + "0"}, {"image", "AAAA"}}).body, R"({"taken":false})");
    auto done = c.done;
    done["id"] = id;
    EXPECT_EQ(post_json("/v1/tovan/pictures/done", done).body, R"({"taken":true})");
    // The first answer used the request up, so repeating it changes nothing.
    EXPECT_EQ(post_json("/v1/tovan/pictures/done", done).body, R"({"taken":false})");

    // Blocks until the reply is there, so it has to come after the answer is posted.
    const auto reply = asked.get();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.reply);
      EXPECT_EQ(reply.header("Content-Type"), "image/png");
    } else if (!c.reply.empty()) {
      EXPECT_EQ(error(reply), c.reply);
    } else {
      // Not signed in to ChatGPT here, so this PC could not make it either.
      EXPECT_TRUE(error(reply).ends_with("The phone couldn't make it either.")) << error(reply);
    }
    EXPECT_EQ(log_lines("in"), std::vector<std::string>{"Picture asked for on this PC: a boat"});
    EXPECT_EQ(log_lines("info"), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  EXPECT_EQ(call("GET", "/v1/tovan/pictures/wanted").status, 401);
  EXPECT_EQ(post_json("/v1/tovan/pictures/done", {{"id", "p1"}}, {}).status, 401);
}

TEST_F(PictureRoutes, ImageRouteAccessAndBodies) {
  // The phone is not polling and ChatGPT is not signed in: a request that
  // passes the access check ends in 502.
  const struct {
    const char* name;
    Headers headers;
    int status;
  } access[] = {
      {"this PC", {}, 502},
      {"relayed", {{"x-tovan-bridge-client", "phone"}}, 401},
      {"relayed with the code", with_code({{"x-tovan-bridge-client", "phone"}}), 502},
      {"web page", {{"Origin", "http://page.example"}}, 401},
      {"web page fetch", {{"sec-fetch-mode", "cors"}}, 401},
      {"web page with the code", with_code({{"Origin", "http://page.example"}}), 502},
  };
  for (const auto& c : access) EXPECT_EQ(call("POST", "/v1/tovan/image", c.headers, "a cat").status, c.status) << c.name;

  // A JSON object's prompt is used when it has one, and a blank one is refused without falling
  // back to the raw body. Other JSON, such as {"size":1} or a list, is taken as the prompt text
  // itself. Runs of white space become one space in the log line.
  const struct {
    const char* body;
    const char* prompt;  // nothing: refused with 400
  } bodies[] = {
      {"", nullptr},
      {" \n\t ", nullptr},
      {R"({"prompt":"  "})", nullptr},
      {R"({"prompt":"a  red\nfox","image":"A"})", "a red fox"},
      {R"({"size":1})", R"({"size":1})"},
      {R"(["a list"])", R"(["a list"])"},
      {"draw\n a   tree", "draw a tree"},
  };
  for (const auto& b : bodies) {
    clear_log_ring(*state_);
    const auto r = call("POST", "/v1/tovan/image", {}, b.body);
    if (!b.prompt) {
      EXPECT_EQ(r.status, 400) << b.body;
      EXPECT_EQ(error(r), "Say what to draw: send the prompt as the body.");
      // A refused body leaves no trace of having been asked for.
      EXPECT_TRUE(log_lines("in").empty());
    } else {
      EXPECT_EQ(r.status, 502) << b.body;
      EXPECT_EQ(log_lines("in"), std::vector<std::string>{std::string("Picture asked for on this PC: ") + b.prompt});
    }
  }
}

// The same bare request that gets 502 from this PC in the test above gets 401 when it comes from
// another address.
TEST_F(PictureRoutes, ImageRouteFromTheLocalNetworkNeedsTheCode) {
  NetnsPeer peer;
  // Not every machine allows a network namespace to be set up, so the test is skipped there and
  // does not fail.
  if (!peer.ok()) GTEST_SKIP() << "no network namespace: " << peer.error();
  auto from_peer = [&](const Headers& headers) {
    HttpReply reply;
    // Sent from inside the peer to the host's address, because call() would not come from the
    // other network. The reply is handed out through the captured variable.
    peer.run([&] { reply = send_http_to(peer.host_address(), port_, request_text("POST", "/v1/tovan/image", headers, "a cat")); });
    return reply;
  };
  EXPECT_EQ(from_peer({}).status, 401);
  EXPECT_EQ(from_peer(with_code()).status, 502);
}

}  // namespace
}  // namespace tovan::test
