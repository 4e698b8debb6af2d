// Sending files to a linked PC against loopback fakes of its inbox routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "core/async.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/machines.h"
#include "peers/send_files.h"
#include "peers/bridge.h"
#include "peers/relay_fixture.h"
#include "server/server.h"
#include "support/fake_http.h"
#include "support/fake_relay.h"
#include "support/ports.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test gets its own state and settings in a temporary folder, and sends either through
// send_to_machine for one file or send_all for several. Progress events are collected on the side
// for the tests to read.
class SendFiles : public testing::Test {
 protected:
  void SetUp() override {
    start_runtime();
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "settings.json";
    // The callback holds its own references to the list and the mutex instead of the fixture, so
    // an event that comes after the fixture is gone still has somewhere to go.
    state_->emit_event = [events = events_, mutex = mutex_](const std::string& name, const std::string& payload) {
      if (name != "peer-progress") return;
      std::lock_guard lock(*mutex);
      events->push_back(Json::parse(payload));
    };
  }
  void link(const std::string& name, const std::string& reach) { ASSERT_TRUE(add_machine(*state_, name, reach, "code-x")); }
  fs::path file(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    write_file(path, bytes);
    return path;
  }
  // Returns a copy made under the lock, since events may be added from another thread while a test
  // looks at them.
  std::vector<Json> events() {
    std::lock_guard lock(*mutex_);
    return *events_;
  }
  // Starts the coroutine on io() and blocks until it has a line for each path. Another thread must
  // be running io(), or get() would wait forever.
  std::vector<std::string> send_all(const std::string& name, std::vector<std::string> paths) {
    return asio::co_spawn(io(), send_files(state_, name, std::move(paths)), asio::use_future).get();
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Json>> events_ = std::make_shared<std::vector<Json>>();
};

TEST_F(SendFiles, StreamsTheFileWithTheMachinesCodeAndItsName) {
  FakeHttpServer pc;
  pc.on("POST", "/v1/tovan/inbox/stream", FakeAnswer{200, "application/json", {}, 0, {{0, R"({"ok":true,"saved":"/in/été.txt"})"}}});
  link("Office PC", fmt::format("127.0.0.1:{}", pc.port()));
  // 3,145,733 bytes, five past a whole number of MiB, so a sender that rounds the length or drops
  // the tail is caught by the length and body checks below.
  const std::string bytes(3 * 1024 * 1024 + 5, 'x');
  const auto path = file("été à.txt", bytes);
  // The padded, lower-case name still finds the machine, and the answer uses the name it was
  // linked under.
  auto line = send_to_machine(state_, "  office pc ", path.string(), false);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "Sent été à.txt to Office PC, saved as /in/été.txt");
  const auto requests = pc.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The name travels as percent-encoded UTF-8: é is C3 A9, the space is 20 and à is C3 A0.
  EXPECT_EQ(requests[0].target, "/v1/tovan/inbox/stream?name=%C3%A9t%C3%A9%20%C3%A0.txt&print=false");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer code-x");
  EXPECT_EQ(requests[0].header("x-tovan-device"), "tovan-desktop-peer");
  EXPECT_EQ(requests[0].header("x-tovan-device-name"), "Another Tovan Desktop");
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(bytes.size()));
  // An Expect header asks the receiver to speak before the body is sent; the upload has to go
  // without one.
  EXPECT_FALSE(requests[0].header("expect"));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of x.
  EXPECT_TRUE(requests[0].body == bytes);
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  // Only the last event is fixed: it must report the whole size as sent. How many come before it
  // is left open.
  EXPECT_EQ(seen.back(), Json({{"to", "Office PC"}, {"file", "été à.txt"}, {"sent", bytes.size()}, {"size", bytes.size()}}));

  // An empty file: length 0, no event, "0 MB" in the activity line.
  events_->clear();
  // This answer has no "saved" path, so the line falls back to "its inbox".
  pc.on("POST", "/v1/tovan/inbox/stream", FakeAnswer{200, "application/json", {}, 0, {{0, R"({"ok":true})"}}});
  auto empty = send_to_machine(state_, "Office PC", file("empty", "").string(), true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "Sent empty to Office PC, saved as its inbox and sent to its printer");
  EXPECT_EQ(pc.requests().back().header("content-length"), "0");
  EXPECT_NE(pc.requests().back().target.find("print=true"), std::string::npos);
  EXPECT_TRUE(events().empty());
  bool logged = false;
  // The ring can hold other lines too, so the whole of it is searched for this one.
  for (const auto& e : log_ring_copy(*state_)) logged |= e.text == "Sending empty (0 MB) to Office PC to print";
  EXPECT_TRUE(logged);
}

TEST_F(SendFiles, RefusalsKeepTheirReason) {
  FakeHttpServer pc;
  link("Office", fmt::format("127.0.0.1:{}", pc.port()));
  const auto path = file("a.txt", "hello").string();
  struct Case {
    FakeAnswer answer;
    std::string line;
  };
  // A refusal shows the receiver's message only when the body is JSON with a string at
  // error.message. Plain text and a message that is a number both end in "it said no".
  const Case cases[] = {
      {FakeAnswer{401, "application/json", {}, 0, {{0, R"({"error":{"message":"Wrong access code.","type":"x"}})"}}},
       "Office refused the file: Wrong access code."},
      {FakeAnswer{500, "text/plain", {}, 0, {{0, "oops"}}}, "Office refused the file: it said no"},
      {FakeAnswer{400, "application/json", {}, 0, {{0, R"({"error":{"message":5}})"}}}, "Office refused the file: it said no"},
  };
  for (const auto& c : cases) {
    pc.on("POST", "/v1/tovan/inbox/stream", c.answer);
    auto line = send_to_machine(state_, "Office", path, false);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.line);
  }
}

TEST_F(SendFiles, AnOlderPcGetsJsonUpToFortyMegabytes) {
  FakeHttpServer pc;
  // A 404 on the stream route is how a PC without it shows itself; the sender then tries again
  // with JSON on the plain inbox route.
  pc.on("POST", "/v1/tovan/inbox/stream", FakeAnswer{404, "text/plain"});
  pc.on("POST", "/v1/tovan/inbox", FakeAnswer{200, "application/json", {}, 0, {{0, R"({"ok":true,"saved":"C:\\in\\big"})"}}});
  link("Old", fmt::format("127.0.0.1:{}", pc.port()));
  // Exactly at the limit, the largest file that may still go as JSON.
  std::string bytes(k_json_send_limit, 'a');
  bytes[12345] = 'z';
  auto line = send_to_machine(state_, "old", file("big", bytes).string(), false);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "Sent big to Old, saved as C:\\in\\big");
  // The streamed try came first, so the JSON request is the last one.
  const auto last = pc.requests().back();
  EXPECT_EQ(last.path, "/v1/tovan/inbox");
  EXPECT_EQ(last.header("content-type"), "application/json");
  const auto body = Json::parse(last.body);
  EXPECT_EQ(body["name"], "big");
  EXPECT_EQ(body["print"], false);
  // Base64 makes 4 characters of every 3 bytes, with the last group padded: 4 bytes give (4 + 2) /
  // 3 * 4 = 8 characters.
  EXPECT_EQ(body["data"].get<std::string>().size(), (bytes.size() + 2) / 3 * 4);
  pc.clear_requests();
  // One byte over the limit. The 405 counts as a missing stream route just as the 404 did, but now
  // there is no second request and the user is told to update the other PC.
  bytes.push_back('b');
  pc.on("POST", "/v1/tovan/inbox/stream", FakeAnswer{405, "text/plain"});
  auto too_big = send_to_machine(state_, "Old", file("bigger", bytes).string(), false);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "Update Tovan Desktop on Old to send it files this big.");
  EXPECT_EQ(pc.requests().size(), 1u);  // the streamed try only
}

TEST_F(SendFiles, UnknownMachinesAndUnreadableFilesFailEachFileAlone) {
  FakeHttpServer pc;
  pc.on("POST", "/v1/tovan/inbox/stream", FakeAnswer{200, "application/json", {}, 0, {{0, R"({"ok":true})"}}});
  const auto good = file("good.txt", "good").string();
  // Even when the machine is unknown, each path gets its own line, so the result always lines up
  // with the list passed in.
  auto lines = send_all("Nobody", {good, good});
  EXPECT_EQ(lines, (std::vector<std::string>{"No machine called \"Nobody\". Known machines: none yet",
                                             "No machine called \"Nobody\". Known machines: none yet"}));
  link("Office", fmt::format("127.0.0.1:{}", pc.port()));
  // Laptop is never sent to; it is linked to show that the known machines are listed in the order
  // they were added.
  link("Laptop", "127.0.0.1:1");
  EXPECT_EQ(send_all(" x ", {good}), std::vector<std::string>{"No machine called \" x \". Known machines: Office, Laptop"});
  // A pipe without a writer, a folder and a missing file fail at once; the next file goes.
  const auto pipe = dir_.path() / "pipe";
  // An ordinary blocking open of a pipe for reading waits for a writer, so a sender that opened it
  // that way would hang here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto missing = (dir_.path() / "missing").string();
  lines = send_all("Office", {pipe.string(), dir_.path().string(), missing, good});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], fmt::format("Couldn't read {}: it isn't a regular file", pipe.string()));
  EXPECT_EQ(lines[1], fmt::format("Couldn't read {}: Is a directory", dir_.path().string()));
  EXPECT_EQ(lines[2], fmt::format("Couldn't read {}: No such file or directory", missing));
  EXPECT_EQ(lines[3], "Sent good.txt to Office, saved as its inbox");
  // The three unreadable files never reached the PC; the one request is good.txt.
  EXPECT_EQ(pc.requests().size(), 1u);
}

// A receiver that takes part of the body, then resets the connection.
TEST_F(SendFiles, AConnectionResetMidwayStopsTheSend) {
  // A bare socket stands in for the PC because the test needs control over how the connection
  // ends. The port is left at 0 for the system to choose, and getsockname then puts the chosen one
  // in addr for the link below.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread receiver([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[65536];
    size_t got = 0;
    // Stops once 200,000 bytes have come, far short of the 8,388,608 in the file, so the sender is
    // still in the middle of the body.
    while (got < 200'000) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Lingering switched on with a time of zero makes close reset the connection instead of ending
    // it in the normal way.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  });
  link("Office", fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)));
  auto line = send_to_machine(state_, "Office", file("big.bin", std::string(8 << 20, 'b')).string(), false);
  // Joined before the ASSERT below, which returns on failure: destroying a thread that is still
  // joinable ends the whole program. The listener is closed only when the thread is done with it.
  receiver.join();
  ::close(listener);
  ASSERT_FALSE(line);
  // The text in the brackets comes from the network error and may differ, so only the parts around
  // it are compared.
  EXPECT_TRUE(line.error().starts_with("Sending big.bin to Office stopped (")) << line.error();
  EXPECT_TRUE(line.error().ends_with("). Is Tovan Desktop running there?")) << line.error();
}

TEST_F(SendFiles, TheBodyHoldsTheSizeReadFirst) {
  // Two full pieces and 10 bytes, so the body needs at least three calls to give the file.
  const std::string first(2 * k_send_piece + 10, 'a');
  const auto path = file("changing", first);
  // Pulls pieces until an empty one, which marks the end, or an error, which is passed on. No
  // piece may be larger than k_send_piece.
  const auto drain = [&](std::function<std::expected<std::string, std::string>()> body) {
    std::string all;
    for (;;) {
      auto piece = body();
      if (!piece) return std::expected<std::string, std::string>(std::unexpected(piece.error()));
      if (piece->empty()) return std::expected<std::string, std::string>(all);
      EXPECT_LE(piece->size(), k_send_piece);
      all += *piece;
    }
  };
  // A file that grows after the open sends the bytes it had.
  auto grown = open_send_file(path.string());
  ASSERT_TRUE(grown);
  // The size comes from the open file, so it is fixed before the file changes. The body has to
  // give exactly that many bytes, as the request's content-length promises.
  auto grow_body = upload_progress_body(state_, "Office", "changing", (*grown)->size, *grown);
  // The temporary stream is closed at the end of this statement, so the added bytes are in the
  // file before the body is first read.
  std::ofstream(path, std::ios::app) << std::string(5000, 'b');
  auto all = drain(grow_body);
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == first);
  // One that shrinks stops the body with an error.
  auto shrunk = open_send_file(path.string());
  ASSERT_TRUE(shrunk);
  auto shrink_body = upload_progress_body(state_, "Office", "changing", (*shrunk)->size, *shrunk);
  // Only 100 bytes are left of the size promised. Ending quietly would pass off a cut file as a
  // whole one, so the drain must see an error.
  fs::resize_file(path, 100);
  EXPECT_FALSE(drain(shrink_body));
}

}  // namespace
}  // namespace tovan::test

namespace tovan::test {
namespace {

// A PC linked by its id is reached through the relay: the file goes as one
// relayed request to that PC's inbox route.
class RelayedSend : public BridgeTest {};

TEST_F(RelayedSend, APcIdReachGoesThroughTheRelay) {
  TempDir home;
  ScopedEnv profile("USERPROFILE", nullptr);
  // The receiving server's inbox lands under this temporary home, in Documents/Tovan/Inbox, so the
  // test leaves nothing in the real one.
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  FakeRelay relay;
  set_settings([&](Settings& s) {
    s.port = static_cast<uint16_t>(free_tcp_port());
    s.pc_id = "pcrelay1";
  });
  restart_server(state_);
  const auto port = settings_snapshot(*state_).port;
  // The server has to be listening before the bridge connects, since relayed requests are meant
  // for its port.
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", port); }));
  use_relay(relay, port);
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  ASSERT_TRUE(relay.wait_for([&] { return relay.connected(); }));

  TempDir sender_dir;
  // A second state plays the sending PC. It starts neither a server nor a bridge and knows only
  // the relay's address, so the file has no other way to arrive.
  auto sender = std::make_shared<AppState>();
  sender->settings_path = sender_dir.path() / "settings.json";
  // The extra slash at the end must not spoil the address built from it.
  sender->settings.bridge_url = relay.base_url() + "/";
  // The reach is a bare id instead of a host and port, and matches the pc_id set above. That is
  // what sends the request by way of the relay.
  ASSERT_TRUE(add_machine(*sender, "Far PC", "pcrelay1", k_access));
  write_file(sender_dir.path() / "far.txt", "from afar");
  auto line = send_to_machine(sender, "Far PC", (sender_dir.path() / "far.txt").string(), false);
  ASSERT_TRUE(line) << line.error();
  const auto saved = home.path() / "Documents" / "Tovan" / "Inbox" / "far.txt";
  EXPECT_EQ(*line, fmt::format("Sent far.txt to Far PC, saved as {}", saved.string()));
  EXPECT_EQ(read_file(saved), "from afar");
  // Stopped while the relay, the temporary home and the changed environment still exist; they all
  // go when the test returns.
  stop_server(*state_);
}

}  // namespace
}  // namespace tovan::test
