// HTTP/2 in clear text on the running server: the same answers as over
// HTTP/1.1 through curl (prior knowledge and the Upgrade), many streams on one
// connection through nghttp, and a misbehaving nghttp2 client.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <mutex>
#include <set>
#include <thread>

#include "core/async.h"
#include "server/fixture.h"
#include "server/http1.h"
#include "server/http2.h"
#include "server/server.h"
#include "server/throttle.h"
#include "support/fake_http.h"
#include "support/h2_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Inside single quotes the shell takes every character as it is except the quote itself. That one
// closes the string, is added escaped and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

// Runs a command of the client tools (curl, nghttp); its standard output.
std::string run_tool(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) command += shell_quote(arg) + " ";
  // Error output is dropped so that only the tool's answer is parsed. A tool that isn't installed
  // therefore gives an empty string, which tests check for to say so.
  command += "2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // Read by count and not by line, so bodies with zero bytes or without a last line break arrive
    // whole.
    std::array<char, 16 * 1024> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// Status 0 and an empty version mean that no complete reply head was found in the output.
struct CurlReply {
  int status = 0;
  std::string version;  // "1.1" or "2"
  Headers headers;      // names in lower case
  std::string body;
  // Expects the name in lower case and gives the first match. A header that is absent gives
  // nullopt, which differs from one sent with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Reads curl's -i output: interim replies (the Upgrade's 101) are skipped.
CurlReply parse_curl(std::string_view out) {
  CurlReply reply;
  // Each turn takes one reply head off the front. After an Upgrade the output holds "HTTP/1.1
  // 101", then "HTTP/2 200", and the second turn's values replace the first's.
  while (out.starts_with("HTTP/")) {
    const auto head_end = out.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return reply;
    std::string_view head = out.substr(0, head_end);
    out.remove_prefix(head_end + 4);
    const auto line_end = head.find("\r\n");
    const std::string status_line(head.substr(0, line_end));
    const auto space = status_line.find(' ');
    // The version runs from offset 5 to the first space: 3 characters, "1.1", for "HTTP/1.1 200
    // OK", and 1, "2", for "HTTP/2 200".
    reply.version = status_line.substr(5, space - 5);
    reply.status = std::atoi(status_line.c_str() + space + 1);
    // Drops an interim reply's headers; otherwise the 101's "upgrade" would seem to belong to the
    // final answer.
    reply.headers.clear();
    // A head with just a status line has no line break left to step over, hence the two cases. The
    // loop's last header line is handled the same way.
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const auto line = head.substr(0, end);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      // tolower is undefined for negative values, so the byte is made unsigned first.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
      // For an empty value or one of spaces only, the search gives npos and everything is erased.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(std::move(name), std::move(value));
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    }
    // Stops at the final answer, so a body that itself begins with "HTTP/" isn't parsed as another
    // head.
    if (reply.status >= 200) break;
  }
  reply.body = std::string(out);
  return reply;
}

std::vector<std::string> curl_args(std::string_view protocol, std::string_view method, const std::string& url,
                                   const Headers& headers, const std::optional<std::string>& body) {
  // The 20-second limit makes a server that never answers fail the test and not hang it.
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20", std::string(protocol)};
  // With -X HEAD curl would send the method but still wait for the announced body; -I makes it
  // expect none.
  if (method == "HEAD")
    argv.push_back("-I");
  else
    argv.insert(argv.end(), {"-X", std::string(method)});
  for (const auto& [n, v] : headers) argv.insert(argv.end(), {"-H", n + ": " + v});
  if (body) argv.insert(argv.end(), {"--data-binary", *body});
  argv.push_back(url);
  return argv;
}

class Http2Server : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Set before the start, so questions for a "custom/" model go to the fake provider from the
    // first request on.
    set_settings([&](Settings& s) { s.custom_url = provider_.base_url(); });
    start_server();
  }
  // Reads port_ at each call, so a test that moves the server only has to assign the new port.
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  CurlReply curl(std::string_view protocol, std::string_view method, std::string_view path, const Headers& headers = {},
                 const std::optional<std::string>& body = {}) {
    return parse_curl(run_tool(curl_args(protocol, method, url(path), headers, body)));
  }
  // The message list is empty because the provider's answer is scripted and doesn't depend on it.
  static std::string chat_body(bool stream) {
    return json{{"model", "custom/local"}, {"messages", json::array()}, {"stream", stream}}.dump();
  }

  FakeProvider provider_{"/v1"};
};

const std::string k_greeting = "Tovan Desktop is running. Point the Tovan app at this address (ending in /v1).";

TEST_F(Http2Server, EveryKindOfAnswerIsTheSameOverBothProtocols) {
  ASSERT_FALSE(run_tool({"curl", "--version"}).empty()) << "curl is not installed";
  // Only the last row reaches the provider, once for each protocol; the same scripted answer makes
  // the two replies comparable.
  provider_.answer(openai_whole_answer("Hello over either protocol."));
  const Headers json_type{{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Headers headers;
    std::optional<std::string> body;
    int status;
  };
  // The rows reach different layers: plain answers, the router's 404 and 405, the content type and
  // JSON checks, the access code, and a question passed on to the provider.
  const std::vector<Case> cases = {
      {"greeting", "GET", "/", {}, {}, 200},
      {"greeting under /v1", "GET", "/v1", {}, {}, 200},
      {"HEAD of the greeting", "HEAD", "/", {}, {}, 200},
      {"unknown path", "GET", "/nowhere", {}, {}, 404},
      {"GET of the tool server", "GET", "/v1/tovan/tools/mcp", {}, {}, 405},
      {"method the path lacks", "DELETE", "/v1/tovan/created", {}, {}, 405},
      {"not JSON", "POST", "/v1/chat/completions", with_code({{"Content-Type", "text/plain"}}), "{}", 415},
      {"broken JSON", "POST", "/v1/chat/completions", with_code(json_type), "{\"model\":", 400},
      {"no access code", "GET", "/v1/tovan/created", {}, {}, 401},
      {"wrong access code", "GET", "/v1/tovan/created", with_code({}, "tovan-wrong-code-here"), {}, 401},
      {"pairing with a wrong code", "POST", "/v1/tovan/pair", with_code(json_type, "tovan-wrong-code-here"), "{}",
       401},
      {"JSON question and answer", "POST", "/v1/chat/completions", with_code(json_type), chat_body(false), 200},
  };
  // Each row is sent twice with nothing but the protocol changed. The expected status is fixed in
  // the row, while body and headers are held against the HTTP/1.1 reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h1 = curl("--http1.1", c.method, c.path, c.headers, c.body);
    const auto h2 = curl("--http2-prior-knowledge", c.method, c.path, c.headers, c.body);
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(h2.body, h1.body);
    for (const char* name : {"content-type", "content-length", "allow", "cache-control"})
      EXPECT_EQ(h2.header(name), h1.header(name)) << name;
    // HTTP/2 forbids these connection headers, and a client may treat a reply that carries one as
    // malformed.
    for (const char* name : {"connection", "transfer-encoding", "keep-alive", "upgrade"})
      EXPECT_FALSE(h2.header(name)) << name;
  }
  const auto greeting = curl("--http2-prior-knowledge", "GET", "/");
  EXPECT_EQ(greeting.body, k_greeting);
  EXPECT_EQ(greeting.body.size(), 78u);
  // The rows with missing and wrong codes count as failures; they are cleared so that they don't
  // hold back later tests in this process.
  reset_throttle_for_tests();
}

TEST_F(Http2Server, TheUpgradeIsTakenForARequestWithoutABody) {
  const auto get = curl("--http2", "GET", "/v1");
  // Version 2 proves that the switch took place: curl asks over HTTP/1.1 first, and a server that
  // ignored the Upgrade would answer there.
  EXPECT_EQ(get.version, "2");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, k_greeting);
  // HEAD announces the greeting's 78 bytes but sends none of them.
  const auto head = curl("--http2", "HEAD", "/");
  EXPECT_EQ(head.version, "2");
  EXPECT_EQ(head.header("content-length"), "78");
  EXPECT_TRUE(head.body.empty());
  // One with a body is answered over HTTP/1.1, and its body is read.
  const auto post = curl("--http2", "POST", "/v1/chat/completions",
                         with_code({{"Content-Type", "application/json"}}), "{\"model\":");
  // The 400 comes from the broken JSON, so the body was read; a body left unread would have gone
  // unnoticed by the parser.
  EXPECT_EQ(post.version, "1.1");
  EXPECT_EQ(post.status, 400);
  EXPECT_FALSE(post.header("upgrade"));
}

TEST_F(Http2Server, ManyStreamsShareOneConnection) {
  // Asks for the same address 30 times on one connection, drops the bodies and prints each frame.
  const auto log = run_tool({"nghttp", "-v", "-n", "-m", "30", url("/")});
  ASSERT_FALSE(log.empty()) << "nghttp is not installed";
  size_t answered = 0;
  // Kept beside the plain count: 30 answers on 30 different stream ids rule out one stream being
  // counted twice.
  std::set<std::string> streams;
  const std::regex status(R"(recv \(stream_id=(\d+)\) :status: 200)");
  for (std::sregex_iterator it(log.begin(), log.end(), status), end; it != end; ++it) {
    ++answered;
    streams.insert((*it)[1]);
  }
  EXPECT_EQ(answered, 30u);
  EXPECT_EQ(streams.size(), 30u);
  // Counts the "Connected" lines; a second one would mean that the requests were spread over more
  // connections.
  size_t connects = 0;
  for (size_t at = log.find("Connected"); at != std::string::npos; at = log.find("Connected", at + 1)) ++connects;
  EXPECT_EQ(connects, 1u);
  EXPECT_NE(log.find("recv SETTINGS frame"), std::string::npos);
  EXPECT_NE(log.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos);
}

TEST_F(Http2Server, AStreamedAnswerArrivesPieceByPiece) {
  auto stream = openai_stream({"one ", "two ", "three"}, 30);
  provider_.answer(stream);
  // The provider's pieces joined together. The answer must pass through the server byte for byte.
  std::string sent;
  for (const auto& piece : stream.pieces) sent += piece.bytes;
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  const auto id = client.request("POST", "/v1/chat/completions", with_code({{"content-type", "application/json"}}),
                                 chat_body(true));
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }, 10s));
  const auto& s = client.stream(id);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.error_code, 0u);
  EXPECT_EQ(s.header("content-type"), "text/event-stream");
  EXPECT_EQ(s.body, sent);
  // At least one DATA frame for each piece. A server that gathered the answer first could send the
  // same bytes in fewer frames, which the body comparison wouldn't notice.
  EXPECT_GE(s.data_frames, stream.pieces.size());
}

TEST_F(Http2Server, AResetStreamLetsGoOfItsUpstreamAndTheOthersGoOn) {
  // The long pause before "late" keeps the upstream answer unfinished, so the reset falls in the
  // middle of it.
  provider_.answer(openai_stream({"first", "late"}, 30'000));
  H2Client client(port_);
  const auto chat = client.request("POST", "/v1/chat/completions",
                                   with_code({{"content-type", "application/json"}}), chat_body(true));
  // Waits for the first piece, so the upstream request is surely under way before it is dropped.
  ASSERT_TRUE(client.run_until([&] { return client.stream(chat).body.find("first") != std::string::npos; }, 10s));
  // Opened before the reset and finished after it, to show that a neighbouring stream isn't taken
  // down.
  const auto other = client.request("GET", "/v1");
  client.reset(chat);
  ASSERT_TRUE(client.flush());
  // The provider must see its caller leave within 5 seconds, well before the next piece is due;
  // otherwise the server would merely have waited for the answer to end.
  EXPECT_TRUE(provider_.server.wait_for_abandoned(1, 5s));
  ASSERT_TRUE(client.run_until([&] { return client.stream(other).closed; }, 10s));
  EXPECT_EQ(client.stream(other).status, 200);
  EXPECT_EQ(client.stream(other).body, k_greeting);
  // A stream opened after the reset shows that the connection itself is still usable.
  const auto later = client.request("GET", "/");
  ASSERT_TRUE(client.run_until([&] { return client.stream(later).closed; }, 10s));
  EXPECT_EQ(client.stream(later).status, 200);

  // A connection that ends mid-answer lets go of its upstream too.
  provider_.answer(openai_stream({"first", "late"}, 30'000));
  {
    // The block's end destroys this client and closes its connection with the stream still open.
    H2Client leaving(port_);
    const auto id = leaving.request("POST", "/v1/chat/completions",
                                    with_code({{"content-type", "application/json"}}), chat_body(true));
    ASSERT_TRUE(leaving.run_until([&] { return leaving.stream(id).body.find("first") != std::string::npos; }, 10s));
  }
  // The provider's count runs on through the test: the reset made it 1, the closed connection
  // makes it 2.
  EXPECT_TRUE(provider_.server.wait_for_abandoned(2, 5s));
  // A caller that leaves is ordinary, so neither case may write an error or a crash line.
  EXPECT_TRUE(log_lines("err").empty());
  EXPECT_TRUE(log_lines("crash").empty());
}

TEST_F(Http2Server, StreamsPastTheLimitAreRefusedAndNeverServed) {
  H2Client client(port_);
  std::vector<int32_t> ids;
  // The loop includes the limit itself and so opens one stream more than allowed.
  for (uint32_t i = 0; i <= k_h2_max_streams; ++i) ids.push_back(client.request("GET", "/"));
  // All go out together, before the server's settings are read.
  ASSERT_TRUE(client.run_until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.stream(id).closed; }); },
      20s));
  for (uint32_t i = 0; i < k_h2_max_streams; ++i) EXPECT_EQ(client.stream(ids[i]).status, 200) << i;
  // The last id is the one past the limit. REFUSED_STREAM promises that the request was not
  // processed, so a client may send it again; any status or body here would break that promise.
  const auto& refused = client.stream(ids.back());
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error_code, 7u);  // REFUSED_STREAM
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(Http2Server, AnOversizedHeaderListIsAnswered431) {
  H2Client client(port_);
  H2Client::Headers big;
  // Ten values of 8 KiB make 80 KiB, so it is the list as a whole that is too large.
  for (int i = 0; i < 10; ++i) big.emplace_back(fmt::format("x-filler-{}", i), std::string(8 * 1024, 'a'));
  const auto id = client.request("GET", "/", big);
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }, 10s));
  EXPECT_EQ(client.stream(id).status, 431);
  // The refusal must cost one stream and not the connection. Header compression state is shared by
  // all streams, so the server has to stay in step even with a list it refuses.
  const auto next = client.request("GET", "/");
  ASSERT_TRUE(client.run_until([&] { return client.stream(next).closed; }, 10s));
  EXPECT_EQ(client.stream(next).status, 200);
}

TEST_F(Http2Server, ALengthPastTheLimitAndWrongCodesAreRefusedAsOverHttp1) {
  H2Client client(port_);
  // Announces one byte more than the limit but sends just 100'000, so the 413 has to come from the
  // announced length and not from counting what arrived.
  const auto id = client.request("POST", "/v1/chat/completions",
                                 with_code({{"content-type", "application/json"},
                                            {"content-length", std::to_string(k_body_limit + 1)}}),
                                 std::string(100'000, ' '));
  // Waits for the status alone, because the request's body never reaches the announced length.
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).status != 0; }, 10s));
  EXPECT_EQ(client.stream(id).status, 413);
  // Wrong codes are held back as over HTTP/1.1.
  for (uint32_t i = 1; i <= 3; ++i) {
    // All on the same connection: each stream's wrong code adds one to the count, 1, 2, 3, under
    // the key for this user on the loopback address.
    const auto wrong = client.request("GET", "/v1/tovan/created", with_code({}, "tovan-wrong-code-here"));
    ASSERT_TRUE(client.run_until([&] { return client.stream(wrong).closed; }, 10s));
    EXPECT_EQ(client.stream(wrong).status, 401);
    EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), i);
  }
  // One right code sets the count back to 0, as it does over HTTP/1.1.
  const auto right = client.request("GET", "/v1/tovan/created", with_code());
  ASSERT_TRUE(client.run_until([&] { return client.stream(right).closed; }, 10s));
  EXPECT_EQ(client.stream(right).status, 200);
  EXPECT_EQ(throttle_failures(loopback_throttle_key(platform::this_user())), 0u);
}

TEST_F(Http2Server, SilentConnectionsAreClosed) {
  // Shortened so that the server gives up long before the 10-second waits below run out.
  ScopedTimings timings{{"server_head_deadline", 300}};
  // The preface's bytes, then nothing: not even the settings.
  LoopbackConnection bare(port_);
  ASSERT_TRUE(bare.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_TRUE(bare.wait_closed(10s));
  // A whole preface and no stream: told to go away, then closed.
  H2Client idle(port_);
  ASSERT_TRUE(idle.flush());
  EXPECT_TRUE(idle.wait_closed(10s));
  // Checked after the close: the GOAWAY has to arrive before the connection ends, or the client
  // could not tell a planned end from a broken one.
  EXPECT_TRUE(idle.goaway());
}

// The highest resident memory of this process so far, in kB, or 0 if the line isn't found. The
// server runs inside the test process, so its buffers are part of the figure.
int64_t peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  return 0;
}

// Looks through this process's open descriptors, which include the server's. The path is made
// canonical first, since the kernel's links show resolved paths. A descriptor can close between
// the listing and the reading of its link; its error is kept apart and the entry passed over.
bool file_is_open(const fs::path& file) {
  std::error_code ec;
  const auto wanted = fs::canonical(file, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == wanted) return true;
  }
  return false;
}

TEST_F(Http2Server, ACallerThatNeverReadsHoldsOnePieceUntilItsStreamIsReset) {
  // How long a write may make no progress before the server gives the stream up.
  ScopedTimings timings{{"server_write_idle", 500}};
  TempDir profile;
  // Moves the user's folder to a temporary one, so the server finds the created files there and
  // not in the real profile.
  ScopedEnv env{"USERPROFILE", profile.path().c_str()};
  const fs::path folder = profile.path() / "Tovan" / "created";
  fs::create_directories(folder);
  const fs::path file = folder / "huge.png";
  {
    std::ofstream out(file, std::ios::binary);
  }
  // Only the size is set, with no data written, so 200 MiB are there at once and usually take no
  // disk space.
  fs::resize_file(file, 200ull * 1024 * 1024);

  const int64_t peak_before = peak_memory_kb();
  // The peak is taken before the client exists, so everything this transfer needs counts as
  // growth.
  H2Client client(port_, {.stream_window = 64 * 1024});
  const auto id = client.request("GET", "/v1/tovan/created/file?name=huge.png", with_code());
  ASSERT_TRUE(client.flush());
  // Never read: the stream's window stays shut after 64 KiB.
  ASSERT_TRUE(wait_until([&] { return file_is_open(file); }, 10s));
  // Opened, then closed again while the client still reads nothing: the server let go on its own
  // after the write stalled.
  EXPECT_TRUE(wait_until([&] { return !file_is_open(file); }, 10s));
  // 32 MiB at most for a file of 200 MiB, which a server that loaded it whole could not keep to.
  EXPECT_LT(peak_memory_kb() - peak_before, 32 * 1024);
  // Only now does the client read. It finds the 200 and the full length, sent before the stall, at
  // most one window of 64 KiB of the file, and the reset's error code.
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }, 10s));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).header("content-length"), std::to_string(200ull * 1024 * 1024));
  EXPECT_NE(client.stream(id).error_code, 0u);
  EXPECT_LE(client.stream(id).body.size(), 64u * 1024);
}

TEST_F(Http2Server, APortChangeLetsAStreamEndAndRefusesNewOnes) {
  // The pauses between the pieces leave time to change the port while the answer is still coming.
  const auto stream = openai_stream({"a", "b", "c", "d"}, 250);
  provider_.answer(stream);
  std::string sent;
  for (const auto& piece : stream.pieces) sent += piece.bytes;
  H2Client client(port_);
  const auto id = client.request("POST", "/v1/chat/completions", with_code({{"content-type", "application/json"}}),
                                 chat_body(true));
  // The first bytes prove that the stream is open before the restart; without this wait the server
  // might not have taken it yet.
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }, 10s));

  const int second = free_tcp_port();
  // The port is changed in the settings first, because the restart reads the one to listen on from
  // the state.
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(second); });
  restart_server(state_);
  // GOAWAY is how HTTP/2 announces that streams already taken will finish and new ones won't be
  // served.
  ASSERT_TRUE(client.run_until([&] { return client.goaway(); }, 10s));
  const auto late = client.request("GET", "/");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }, 10s));
  // The old stream ends without an error and with all four pieces, though the server already moved
  // to another port.
  EXPECT_EQ(client.stream(id).error_code, 0u);
  EXPECT_EQ(client.stream(id).body, sent);
  // Past the last stream the server took: never answered.
  EXPECT_TRUE(late < 0 || client.stream(late).status == 0);
  // Once its last stream is done, the old connection must not linger.
  EXPECT_TRUE(client.wait_closed(10s));

  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", second); }));
  // From here on url() and curl() reach the new port, where both protocols and the Upgrade have to
  // work.
  port_ = second;
  EXPECT_EQ(curl("--http1.1", "GET", "/").status, 200);
  EXPECT_EQ(curl("--http2-prior-knowledge", "GET", "/").status, 200);
  EXPECT_EQ(curl("--http2", "GET", "/").version, "2");
}

// Reads its body piece by piece under a 1 MiB limit: the bytes, their sum and
// the largest piece.
Task<Response> read_in_pieces(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  size_t largest = 0;
  uint64_t bytes = 0, sum = 0;
  std::string piece;
  for (;;) {
    // The 1 MiB limit covers the whole body and not a single piece: a body one byte over it ends
    // in 413, although each piece is far smaller.
    const BodyRead read = co_await req->next_body_piece(1024 * 1024, piece);
    if (read == BodyRead::too_large) co_return text_response(413, "too large");
    if (read == BodyRead::failed) co_return text_response(400, "failed");
    // An empty piece without an error is the body's end, so a request without a body leaves on the
    // first turn with "0 0 0".
    if (piece.empty()) break;
    largest = std::max(largest, piece.size());
    bytes += piece.size();
    // Summed as unsigned bytes; plain char may be negative and would give another total than the
    // test's.
    for (unsigned char ch : piece) sum += ch;
  }
  co_return text_response(200, fmt::format("{} {} {}", bytes, sum, largest));
}

TEST_F(Http2Server, ABodyIsReadPieceByPieceWithinTheStreamsWindow) {
  // Port 0 lets the system choose a free one. The test runs its own listener because its route
  // isn't part of the running server.
  auto bound = Http1Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error();
  auto listener = *bound;
  std::vector<Route> routes{{"POST", "/pieces", Access::open, "", read_in_pieces}};
  std::promise<void> ended;
  // The callback refers to the local promise, so the test has to stop the listener and wait for
  // the promise before it returns.
  listener->serve(std::make_shared<const Router>(state_, std::move(routes)),
                  [&](std::optional<std::string>) { ended.set_value(); });

  std::string big;
  uint64_t big_sum = 0;
  // 700 KiB, below the route's limit of 1 MiB. The values repeat every 251 bytes, which doesn't
  // line up with piece sizes in powers of two; a lost piece changes both the count and the sum.
  for (size_t i = 0; i < 700 * 1024; ++i) {
    big += static_cast<char>(i * 7 % 251);
    big_sum += static_cast<unsigned char>(big.back());
  }
  H2Client client(listener->port());
  const auto whole = client.request("POST", "/pieces", {}, big);
  const auto empty = client.request("POST", "/pieces");
  const auto too_large = client.request("POST", "/pieces", {}, std::string(1024 * 1024 + 1, 'x'));
  // The oversized request is waited for by its status only, since its answer may come before its
  // body has been sent.
  ASSERT_TRUE(client.run_until(
      [&] { return client.stream(whole).closed && client.stream(empty).closed && client.stream(too_large).status; },
      20s));
  const auto& w = client.stream(whole);
  // The reply is count, sum and largest piece, so it has to begin with "716800 " and the sum; what
  // follows this prefix is the largest piece.
  const auto answer = fmt::format("{} {} ", big.size(), big_sum);
  ASSERT_TRUE(w.body.starts_with(answer)) << w.body;
  // Never more than the stream's window waits for the reader.
  EXPECT_LE(std::stoul(w.body.substr(answer.size())), static_cast<size_t>(k_h2_stream_window));
  EXPECT_EQ(client.stream(empty).body, "0 0 0");
  EXPECT_EQ(client.stream(too_large).status, 413);

  listener->stop();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// A body in parts: small ones around a large one kept elsewhere, an empty
// and a missing one among them.
std::vector<std::shared_ptr<const std::string>> reply_parts() {
  std::string large;
  // 307'200 letters in steps of 7 through the alphabet: a, h, o, v, c. As 7 and 26 share no
  // divisor, all letters occur, and a shifted or missing stretch shows in the comparison.
  for (size_t i = 0; i < 300 * 1024; ++i) large += static_cast<char>('a' + i * 7 % 26);
  return {std::make_shared<const std::string>("{\"messages\":\""), std::make_shared<const std::string>(large),
          nullptr, std::make_shared<const std::string>(), std::make_shared<const std::string>("\",\"total\":1}")};
}

// Fills body_parts and leaves the body empty and the length unset, so the server has to add up the
// parts itself.
Task<Response> reply_in_parts(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  Response res;
  res.headers.push_back({"content-type", "application/json"});
  res.body_parts = reply_parts();
  co_return res;
}

TEST_F(Http2Server, ABodyInPartsGoesOutWholeOverBothProtocols) {
  auto bound = Http1Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error();
  auto listener = *bound;
  std::vector<Route> routes{{"GET", "/parts", Access::open, "", reply_in_parts}};
  std::promise<void> ended;
  listener->serve(std::make_shared<const Router>(state_, std::move(routes)),
                  [&](std::optional<std::string>) { ended.set_value(); });
  // The expected body skips the missing part and gains nothing from the empty one: 13 + 307'200 +
  // 12 = 307'225 bytes.
  std::string whole;
  for (const auto& part : reply_parts())
    if (part) whole += *part;
  const std::string at = fmt::format("http://127.0.0.1:{}/parts", listener->port());
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    const auto reply = parse_curl(run_tool(curl_args(protocol, "GET", at, {}, std::nullopt)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(whole.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 300 KiB of
    // letters twice.
    EXPECT_TRUE(reply.body == whole) << reply.body.size() << " bytes of " << whole.size();
  }
  // The length has to be known without sending the parts.
  const auto head = parse_curl(run_tool(curl_args("--http1.1", "HEAD", at, {}, std::nullopt)));
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.size()));
  EXPECT_TRUE(head.body.empty());

  listener->stop();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// Which threads answered, for the route below.
std::mutex g_answering_mutex;
// Read and changed only under the mutex above, because the handler runs on the listener's threads
// while the test looks on from its own.
std::set<std::thread::id> g_answering_threads;

// Notes its thread twice, before and after a suspension, so an answer that resumes on another
// thread leaves a second id in the set.
Task<Response> note_thread(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  {
    // The lock has its own block and is released before the co_await. Held across it, it would
    // block other streams while this one is suspended.
    std::lock_guard lock(g_answering_mutex);
    g_answering_threads.insert(std::this_thread::get_id());
  }
  // A hop to the blocking pool and back comes back to the connection's thread.
  auto job = [] {};
  co_await on_blocking_pool(std::move(job));
  {
    std::lock_guard lock(g_answering_mutex);
    g_answering_threads.insert(std::this_thread::get_id());
  }
  Response res;
  // Headers as handlers write them: capitals in names, line breaks a value must not carry.
  res.headers = {{"Content-Type", "application/json"},
                 {"X-Mixed-Case", "kept"},
                 {"x-broken", "one\r\ntwo"},
                 {"cache-control", "no-store"},
                 {"Connection", "close"}};
  res.body = "{}";
  co_return res;
}

TEST_F(Http2Server, AConnectionsStreamsAreAnsweredOnOneThreadWithTheirHeadersInLowerCase) {
  auto bound = Http1Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error();
  auto listener = *bound;
  std::vector<Route> routes{{"GET", "/thread", Access::open, "", note_thread}};
  std::promise<void> ended;
  listener->serve(std::make_shared<const Router>(state_, std::move(routes)),
                  [&](std::optional<std::string>) { ended.set_value(); });
  // Each connection is judged by itself: the set is emptied first, as two connections may well be
  // served by different threads.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    {
      std::lock_guard lock(g_answering_mutex);
      g_answering_threads.clear();
    }
    H2Client client(listener->port());
    ASSERT_TRUE(client.connected());
    std::vector<int32_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(client.request("GET", "/thread"));
    ASSERT_TRUE(client.run_until(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.stream(id).closed; }); },
        20s));
    for (int32_t id : ids) {
      const auto& s = client.stream(id);
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, "{}");
      EXPECT_EQ(s.header("content-type"), "application/json");
      EXPECT_EQ(s.header("x-mixed-case"), "kept");
      // The line break is taken out and the text around it joined. Left in, it could not be sent
      // as a valid header value.
      EXPECT_EQ(s.header("x-broken"), "onetwo");
      EXPECT_EQ(s.header("cache-control"), "no-store");
      EXPECT_EQ(s.header("content-length"), "2");
      // The handler's "Connection: close" is dropped, since HTTP/2 has no such header.
      EXPECT_FALSE(s.header("connection"));
      // Goes over all headers received, including those the server added, such as the length.
      for (const auto& [name, value] : s.headers)
        EXPECT_FALSE(std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << name;
    }
    std::lock_guard lock(g_answering_mutex);
    // Thirty streams noted their thread twice each, and all 60 notes must name the same one.
    EXPECT_EQ(g_answering_threads.size(), 1u);
  }
  listener->stop();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tovan::test
