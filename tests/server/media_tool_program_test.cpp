// The media tool pass-through in the running program: a fake ComfyUI's HTTP
// side behind it, the phone's requests in front, and once through the relay.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/fixture.h"
#include "support/fake_comfy_socket.h"
#include "support/fake_http.h"
#include "support/fake_relay.h"
#include "support/ports.h"
#include "support/program.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string k_png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(3000, '\x7f');

// ComfyUI's HTTP side as the tests need it: pictures, prompts, any status, a
// redirect, bodies cut short and a long one that takes its time.
void script_fake_comfy(FakeHttpServer& comfy) {
  FakeAnswer png;
  png.content_type = "image/png";
  png.pieces = {{0, k_png.substr(0, 1000)}, {5, k_png.substr(1000)}};
  comfy.on("GET", "/view", png);
  comfy.on("HEAD", "/view", png);
  FakeAnswer queued;
  queued.pieces = {{0, R"({"prompt_id":"p1","number":1})"}};
  comfy.on("POST", "/prompt", queued);
  comfy.on("POST", "/api/prompt", queued);
  comfy.on("GET", "/teapot", error_answer(418, "short and stout", "text/plain"));
  comfy.on("GET", "/broken", error_answer(500, R"({"error":"boom"})"));
  FakeAnswer moved = error_answer(302, "see /view", "text/plain");
  moved.headers = {{"Location", "/view"}};
  comfy.on("GET", "/redirect", moved);
  FakeAnswer cut;
  cut.content_type = "application/octet-stream";
  cut.pieces = {{0, std::string(5000, 'a')}};
  cut.cut_short = true;
  comfy.on("GET", "/cut", cut);
  FakeAnswer cut_chunks = cut;
  cut_chunks.chunked = true;
  comfy.on("GET", "/cut-chunks", cut_chunks);
  FakeAnswer long_body;
  long_body.content_type = "video/mp4";
  for (int i = 0; i < 64; ++i) long_body.pieces.push_back({i < 4 ? 0 : 20, std::string(1024 * 1024, 'v')});
  comfy.on("GET", "/long", long_body);
  comfy.otherwise([](const FakeRequest& req) {
    FakeAnswer echo;
    echo.content_type = "text/plain";
    echo.pieces = {{0, "echo " + req.method + " " + req.target + " " + req.body}};
    return echo;
  });
}

class MediaToolProgram : public testing::Test {
 protected:
  void start(const std::string& extra_settings = "") {
    fs::create_directories(box_.data_dir());
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {},{} "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"{}}})",
                           port_,
                           // A key given twice makes the file damaged, so the relay switch is given once.
                           extra_settings.find("\"use_bridge\"") == std::string::npos ? R"( "use_bridge": false,)" : "",
                           k_code, extra_settings));
    pid_ = box_.start({"--minimized"});
    ASSERT_TRUE(box_.wait_for_log("Ready for the phone on port"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      EXPECT_EQ(box_.wait(pid_), 0);
    }
  }
  HttpReply tool(const std::string& method, const std::string& rest, const Headers& headers = with_code(),
                 std::string_view body = {}) {
    return send_http(port_, request_text(method, "/v1/tovan/media/tool/" + rest, headers, body));
  }

  ProgramSandbox box_;
  int port_ = free_tcp_port();
  pid_t pid_ = -1;
};

TEST_F(MediaToolProgram, PassesRequestsAndAnswersThrough) {
  FakeHttpServer comfy;
  script_fake_comfy(comfy);
  start();
  const int p = comfy.port();
  struct Case {
    std::string method, rest;
    Headers headers;
    std::string body;
    std::string seen;  // "METHOD target" at the fake
    int status;
    std::optional<std::string> type;
    std::string reply;
  };
  const Headers json_type = with_code({{"Content-Type", "application/json"}, {"x-tovan-device", "phone-1"},
                                       {"x-tovan-local", "1"}, {"x-tovan-bridge-client", "phone"},
                                       {"Cookie", "a=b"}});
  const std::string p1 = std::to_string(p);
  const Case cases[] = {
      {"GET", p1 + "/view?filename=a.png&type=output", with_code(), "", "GET /view?filename=a.png&type=output", 200,
       "image/png", k_png},
      {"POST", p1 + "/prompt", json_type, R"({"prompt":{}})", "POST /prompt", 200, "application/json",
       R"({"prompt_id":"p1","number":1})"},
      {"GET", p1 + "/teapot", with_code(), "", "GET /teapot", 418, "text/plain", "short and stout"},
      {"GET", p1 + "/broken", with_code(), "", "GET /broken", 500, "application/json", R"({"error":"boom"})"},
      // Not followed: the phone gets the tool's redirect.
      {"GET", p1 + "/redirect", with_code(), "", "GET /redirect", 302, "text/plain", "see /view"},
      {"DELETE", p1 + "/a%20b//c%2F?x=%2F&&y", with_code(), "", "DELETE /a%20b//c%2F?x=%2F&&y", 200, "text/plain",
       "echo DELETE /a%20b//c%2F?x=%2F&&y "},
      {"PUT", p1 + "/put", with_code({{"Content-Type", "text/plain"}}), "some text", "PUT /put", 200, "text/plain",
       "echo PUT /put some text"},
      {"PROPFIND", p1 + "/dav", with_code(), "", "PROPFIND /dav", 200, "text/plain", "echo PROPFIND /dav "},
      // A port written with a leading zero leaves no prefix to cut: "/".
      {"GET", "0" + p1 + "/view", with_code(), "", "GET /", 200, "text/plain", "echo GET / "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest);
    comfy.clear_requests();
    const auto reply = tool(c.method, c.rest, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), c.type);
    EXPECT_TRUE(reply.body == c.reply) << reply.body.substr(0, 200);
    // A posted prompt also starts the watcher, whose handshake this plain
    // HTTP fake refuses with a 404.
    auto seen = comfy.requests();
    std::erase_if(seen, [](const FakeRequest& r) { return r.target == "/ws?clientId=tovan-desktop-media"; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, c.seen);
    EXPECT_EQ(seen[0].body, c.body);
    // Only the content type is passed on: nothing of the phone's own.
    for (const auto& [name, value] : seen[0].headers) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "content-type" || lower == "content-length")
          << name << ": " << value;
    }
  }

  const auto head = tool("HEAD", p1 + "/view");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(k_png.size()));
  EXPECT_EQ(head.body, "");

  const std::string not_a_tool = R"({"error":{"message":"That port isn't one of your AI tools.","type":"tovan_desktop"}})";
  EXPECT_EQ(tool("GET", "1023/view").body, not_a_tool);
  EXPECT_EQ(tool("GET", "1023/view").status, 400);
  EXPECT_EQ(tool("POST", fmt::format("{}/prompt", port_)).body, not_a_tool);
  EXPECT_NE(tool("GET", "1024/view").status, 400);
  for (const char* bad : {"abc/view", "65536/view", "-1/view", "+1/view"}) {
    const auto reply = tool("GET", bad, {});  // refused before the guard: no code needed
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << bad;
  }
  EXPECT_EQ(tool("GET", p1 + "/view", {}).status, 401);

  const auto nothing = tool("GET", fmt::format("{}/view", refusing_tcp_port()));
  EXPECT_EQ(nothing.status, 502);
  EXPECT_EQ(nothing.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nothing.body, "nothing on that port");
}

TEST_F(MediaToolProgram, ABrokenBodyStaysBrokenAndALeavingPhoneStopsTheTool) {
  FakeHttpServer comfy;
  script_fake_comfy(comfy);
  start();
  const std::string p = std::to_string(comfy.port());

  // A body announced longer than it came: the phone's reply is as short.
  const auto cut = tool("GET", p + "/cut");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("content-length"), "5100");
  EXPECT_LT(cut.body.size(), 5100u);
  // A chunked one that breaks off ends without its last chunk.
  const auto cut_chunks = tool("GET", p + "/cut-chunks");
  EXPECT_EQ(cut_chunks.header("transfer-encoding"), "chunked");
  EXPECT_EQ(cut_chunks.body.find("0\r\n\r\n"), std::string::npos);

  {
    LoopbackConnection phone(port_);
    ASSERT_TRUE(phone.send(request_text("GET", "/v1/tovan/media/tool/" + p + "/long", with_code())));
    ASSERT_TRUE(phone.read_until(std::string(4096, 'v')));
  }
  EXPECT_TRUE(comfy.wait_for_abandoned(1));
}

// A body of a few MiB whose bytes never repeat at a piece's distance, so a
// piece that carried stale bytes of an earlier one shows.
std::string patterned_body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

// The chunked body's bytes; nothing when its framing is broken or its last
// chunk is missing.
std::optional<std::string> dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + line_end, size, 16);
    if (ec != std::errc() || end != raw.data() + line_end) return std::nullopt;
    raw.remove_prefix(line_end + 2);
    if (size == 0) return raw == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
    if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

TEST_F(MediaToolProgram, LargeAnswersPassWholeInEveryFraming) {
  const std::string big = patterned_body(1536 * 1024 + 777);
  // The tool writes in uneven slices, some smaller and some larger than what
  // the program reads at once.
  const size_t slices[] = {1000, 300'000, 70'000, 1'048'576, 5, 262'144, 262'145};
  auto write_in_slices = [&](FakeReply& reply, bool chunked) {
    size_t at = 0, next = 0;
    while (at < big.size()) {
      const size_t n = std::min(slices[next++ % std::size(slices)], big.size() - at);
      const std::string_view bytes(big.data() + at, n);
      const bool ok = chunked ? reply.write(fmt::format("{:x}\r\n", n)) && reply.write(bytes) && reply.write("\r\n")
                              : reply.write(bytes);
      if (!ok) return false;
      at += n;
    }
    return !chunked || reply.write("0\r\n\r\n");
  };
  FakeHttpServer comfy([&](const FakeRequest& req, FakeReply& reply) {
    const FakeHeaders type = {{"Content-Type", "video/mp4"}};
    if (req.path == "/sized") {
      reply.send_head(200, type, big.size());
      write_in_slices(reply, false);
    } else if (req.path == "/until-close") {
      reply.send_head(200, type, std::nullopt);
      write_in_slices(reply, false);
    } else if (req.path == "/chunked") {
      FakeHeaders chunked = type;
      chunked.push_back({"Transfer-Encoding", "chunked"});
      reply.send_head(200, chunked, std::nullopt);
      write_in_slices(reply, true);
    } else {
      reply.send(404, "no such file", {{"Content-Type", "text/plain"}});
    }
  });
  start();
  struct Case {
    std::string path;
    std::optional<std::string> length;  // the reply's content-length; chunked when none
  };
  const Case cases[] = {
      {"/sized", std::to_string(big.size())},
      // No length from the tool: its body ends with its connection, the phone's in chunks.
      {"/until-close", std::nullopt},
      {"/chunked", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Twice: the second answer's pieces go through buffers the first one used.
    for (int round = 0; round < 2; ++round) {
      const auto reply = tool("GET", fmt::format("{}{}", comfy.port(), c.path));
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("content-type"), "video/mp4");
      EXPECT_EQ(reply.header("content-length"), c.length);
      std::optional<std::string> body = reply.body;
      if (!c.length) {
        EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
        body = dechunk(reply.body);
        ASSERT_TRUE(body) << "the chunked reply is broken or unfinished";
      }
      ASSERT_EQ(body->size(), big.size());
      EXPECT_TRUE(*body == big) << "the body's bytes differ at "
                                << std::mismatch(body->begin(), body->end(), big.begin()).first - body->begin();
    }
  }

  // An HTTP/1.0 phone gets no chunks: a body without a length ends with the
  // connection.
  const std::string code_header = "Authorization: Bearer " + std::string(k_code) + "\r\n";
  for (const char* path : {"/sized", "/until-close", "/chunked"}) {
    SCOPED_TRACE(std::string("HTTP/1.0 ") + path);
    const auto reply = send_http(
        port_, fmt::format("GET /v1/tovan/media/tool/{}{} HTTP/1.0\r\nHost: 127.0.0.1\r\n{}\r\n", comfy.port(), path,
                           code_header));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("transfer-encoding"), std::nullopt);
    ASSERT_EQ(reply.body.size(), big.size());
    EXPECT_TRUE(reply.body == big);
  }

  // A sized answer leaves the phone's connection ready for its next request.
  LoopbackConnection phone(port_);
  const std::string sized = fmt::format("GET /v1/tovan/media/tool/{}/sized HTTP/1.1\r\nHost: 127.0.0.1\r\n{}",
                                        comfy.port(), code_header);
  ASSERT_TRUE(phone.send(sized + "\r\n" + sized + "Connection: close\r\n\r\n"));
  ASSERT_TRUE(phone.wait_closed());
  ASSERT_EQ(phone.received().find("HTTP/1.1 200"), 0u);
  const auto second = phone.received().find("\r\n\r\n") + 4 + big.size();
  ASSERT_TRUE(phone.received().substr(second).starts_with("HTTP/1.1 200"));
  const auto second_body = phone.received().find("\r\n\r\n", second);
  ASSERT_NE(second_body, std::string::npos);
  EXPECT_EQ(phone.received().size(), second_body + 4 + big.size());
  EXPECT_TRUE(phone.received().compare(second_body + 4, big.size(), big) == 0);
}

TEST_F(MediaToolProgram, OnlyAPostedPromptStartsTheWatcher) {
  FakeComfySocket quiet;
  FakeComfySocket comfy;
  start();
  // Neither a GET of prompt nor a POST of prompts is a queued job.
  EXPECT_EQ(tool("GET", fmt::format("{}/prompt", quiet.port())).status, 200);
  EXPECT_EQ(tool("POST", fmt::format("{}/prompts", quiet.port()), with_code(), "{}").status, 200);
  EXPECT_EQ(tool("POST", fmt::format("{}/api/prompt", comfy.port()), with_code(), "{}").body, R"({"prompt_id":"fake"})");
  EXPECT_TRUE(comfy.wait_for([&] { return comfy.client_ids().size() == 1; }));
  EXPECT_EQ(comfy.client_ids(), std::vector<std::string>{"tovan-desktop-media"});
  EXPECT_EQ(comfy.http_requests(), std::vector<std::string>{"POST /api/prompt"});
  EXPECT_TRUE(quiet.client_ids().empty());
  EXPECT_EQ(quiet.http_requests(), (std::vector<std::string>{"GET /prompt", "POST /prompts"}));
  EXPECT_EQ(quiet.connections(), 2u);
}

TEST_F(MediaToolProgram, AnswersThroughTheRelay) {
  FakeHttpServer comfy;
  script_fake_comfy(comfy);
  FakeRelay relay;
  start(fmt::format(R"(, "use_bridge": true, "bridge_url": "{}/", "pc_id": "pc-one")", relay.base_url()));
  ASSERT_TRUE(relay.wait_for([&] { return relay.connected(); }));
  const auto reply = send_http(relay.port(), request_text("GET",
                                                          fmt::format("/p/pc-one/v1/tovan/media/tool/{}/view?filename=a.png",
                                                                      comfy.port()),
                                                          with_code()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "image/png");
  EXPECT_TRUE(reply.body == k_png);
  ASSERT_EQ(comfy.requests().size(), 1u);
  EXPECT_EQ(comfy.requests()[0].target, "/view?filename=a.png");
  EXPECT_FALSE(comfy.requests()[0].header("authorization"));
}

}  // namespace
}  // namespace tovan::test
