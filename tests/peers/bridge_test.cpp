// The relay connection against the fake relay on loopback: address, handshake,
// statuses, back-off, silence, "replaced" and the generation rule.
#include <nlohmann/json.hpp>

#include <cstring>

#include "peers/bridge.h"
#include "peers/relay_fixture.h"
#include "peers/relay_frames.h"
#include "peers/ws_frames.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

TEST(RelayAddress, IsBuiltFromTheSettings) {
  struct Case {
    std::string bridge_url;
    std::vector<std::string> old_ids;
    std::string expected;
  };
  const Case cases[] = {
      {"https://relay.example.test/bridge/ ", {}, "wss://relay.example.test/bridge/desktop?id=pc-one"},
      {"  http://127.0.0.1:9/", {"old-a", "old-b"}, "ws://127.0.0.1:9/desktop?id=pc-one&also=old-a,old-b"},
      {"ws://relay.example.test//", {"x"}, "ws://relay.example.test/desktop?id=pc-one&also=x"},
      // Schemes in any letter case; only the scheme is rewritten.
      {"HTTPS://Relay.example.test", {}, "wss://Relay.example.test/desktop?id=pc-one"},
      {"Http://relay.example.test/?to=https://x", {}, "ws://relay.example.test/?to=https://x/desktop?id=pc-one"},
      {"WSS://relay.example.test", {}, "wss://relay.example.test/desktop?id=pc-one"},
      {"ftp://relay.example.test", {}, "ftp://relay.example.test/desktop?id=pc-one"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.bridge_url = c.bridge_url;
    s.pc_id = k_pc_id;
    s.old_ids = c.old_ids;
    EXPECT_EQ(relay_socket_url(s), c.expected) << c.bridge_url;
  }
}

// The secret travels in the handshake: an address spelled "HTTPS://" must not
// reach a plain relay with it, and a scheme the bridge does not speak is never
// connected to at all.
TEST_F(BridgeTest, TheSchemeDecidesTlsInAnyLetterCaseAndOtherSchemesAreRefused) {
  FakeRelay relay;
  relay.expect(k_pc_id, k_secret);
  const std::string plain = relay.base_url();  // "http://127.0.0.1:port"
  const std::string rest = plain.substr(plain.find("://"));
  const struct {
    std::string scheme;
    std::string status_start;
  } cases[] = {
      {"HTTPS", "Can't reach the bridge ("},
      {"ftp", "Can't reach the bridge (the bridge address must start with https://, wss://, http:// or ws://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    set_settings([&](Settings& s) {
      s.use_bridge = true;
      s.bridge_url = c.scheme + rest + "/";
    });
    start_bridge(state_);
    ASSERT_TRUE(wait_until([&] { return bridge_status(*state_).starts_with(c.status_start); }))
        << bridge_status(*state_);
    EXPECT_TRUE(relay.handshakes().empty());
  }
  // The refused task retries until a newer one starts; switched off first, it
  // can't read the next address in between and connect beside the new task.
  set_settings([&](Settings& s) { s.use_bridge = false; });
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Off"));
  set_settings([&](Settings& s) {
    s.use_bridge = true;
    s.bridge_url = "HTTP" + rest + "/";
  });
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  EXPECT_EQ(relay.handshakes().size(), 1u);
}

TEST(RelayFrames, AreWrittenWithSortedKeys) {
  EXPECT_EQ(relay_head_frame("r1", 200, "text/event-stream"),
            R"({"headers":{"content-type":"text/event-stream"},"id":"r1","status":200,"t":"head"})");
  EXPECT_EQ(relay_data_frame("r1", "hello"), R"({"chunk":"aGVsbG8=","id":"r1","t":"data"})");
  // A spent frame's buffer gives the same frame, none of its old text.
  EXPECT_EQ(relay_data_frame("r1", "hi", std::string(500, 'x')), R"({"chunk":"aGk=","id":"r1","t":"data"})");
  // A spare too small for the frame is not grown (to twice its size) but replaced.
  std::string small_spare;
  small_spare.reserve(300 * 1024);
  const auto full = relay_data_frame("r1", std::string(256 * 1024, 'a'), std::move(small_spare));
  EXPECT_EQ(full.size(), (256u * 1024 + 2) / 3 * 4 + 33);
  EXPECT_LT(full.capacity(), 400u * 1024);
  EXPECT_EQ(relay_end_frame("r\"1"), R"({"id":"r\"1","t":"end"})");
  EXPECT_EQ(relay_err_frame("", "That isn't an address on this PC."),
            R"({"id":"","message":"That isn't an address on this PC.","t":"err"})");
}

// A data frame made whole and masked where it is encoded is, to the relay,
// the same text frame as one the writer frames and masks: every length form
// of the header, any id, a spare with old text in it.
TEST(RelayFrames, AMaskedWholeDataFrameReadsBackAsTheSameText) {
  const uint8_t key[4] = {0x5a, 0x00, 0xff, 0x13};
  const struct {
    std::string id;
    size_t piece;
  } cases[] = {{"r1", 0}, {"r1", 60}, {"r1", 70}, {"r\"2", 1000}, {"h12", 64 * 1024}, {"h12", 128 * 1024 + 1}};
  for (const auto& c : cases) {
    std::string piece(c.piece, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
    const auto plain = relay_data_frame(c.id, piece);
    const auto whole = relay_data_frame_masked(c.id, piece, key, std::string(300, '\x81'));
    ASSERT_TRUE(ws::is_whole_text_frame(whole)) << c.piece;
    EXPECT_FALSE(ws::is_whole_text_frame(plain));
    ws::FrameReader relay_side(ws::FrameReader::Role::server, 1 << 20);
    auto room = relay_side.room(whole.size());
    ASSERT_GE(room.size(), whole.size());
    std::memcpy(room.data(), whole.data(), whole.size());
    relay_side.received(whole.size());
    const auto e = relay_side.next();
    ASSERT_EQ(e.kind, ws::FrameReader::Event::Kind::text) << c.piece << " " << e.error;
    EXPECT_TRUE(e.payload == plain) << c.piece;
    EXPECT_EQ(relay_side.held(), 0u) << c.piece;
  }
}

TEST_F(BridgeTest, ConnectsWithItsIdsAndSecretAndReconnectsAfterANormalClose) {
  FakeRelay relay;
  relay.expect(k_pc_id, k_secret);
  set_settings([](Settings& s) { s.old_ids = {"old-1", "old-2"}; });
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  auto hs = relay.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].id, k_pc_id);
  EXPECT_EQ(hs[0].also, "old-1,old-2");
  EXPECT_EQ(hs[0].secret, k_secret);
  ASSERT_TRUE(wait_until([&] { return !log_lines("info").empty(); }));
  EXPECT_EQ(log_lines("info"),
            std::vector<std::string>{"Connected to the Tovan bridge: your phone can reach this PC from anywhere"});

  // Pings are answered with the same payload; the program never pings.
  relay.send_ping("are you there");
  ASSERT_TRUE(relay.wait_for([&] { return !relay.pongs().empty(); }));
  EXPECT_EQ(relay.pongs()[0], "are you there");

  relay.close_normally();
  ASSERT_TRUE(relay.wait_for([&] { return relay.handshakes().size() == 2; }));
  ASSERT_TRUE(wait_for_status("Connected"));
  // The recorded statuses may trail the current one by a moment.
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 3; }));
  auto seen = statuses();
  EXPECT_EQ(seen[0], "Connected");
  EXPECT_EQ(seen[1], "Reconnecting…");
  EXPECT_EQ(seen[2], "Connected");
  EXPECT_EQ(bridge_waits_for_tests().retries, std::vector<int>{1});
  auto info = log_lines("info");
  EXPECT_NE(std::find(info.begin(), info.end(), "Lost the bridge connection, reconnecting…"), info.end());
  EXPECT_TRUE(log_lines("err").empty());
  // The secret never reaches the log.
  for (const auto& e : log_ring_copy(*state_)) EXPECT_EQ(e.text.find(k_secret), std::string::npos);
}

TEST_F(BridgeTest, BacksOffUpToThirtyAndResetsOnlyAfterANormalEnd) {
  FakeRelay relay;
  relay.refuse_handshakes(503);
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_until([&] { return bridge_waits_for_tests().retries.size() >= 10; }));
  auto waits = bridge_waits_for_tests().retries;
  waits.resize(10);
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
  EXPECT_EQ(log_lines("err"),
            std::vector<std::string>{"Bridge: the bridge refused the connection with HTTP status 503"});
  EXPECT_EQ(bridge_status(*state_),
            "Can't reach the bridge (the bridge refused the connection with HTTP status 503). Retrying…");

  // A connection that ends normally starts the back-off again at 1 and logs the next failure.
  relay.on_connect(FakeRelay::OnConnect::close_normally);
  relay.refuse_handshakes(0);
  ASSERT_TRUE(wait_until([&] {
    auto all = log_lines("info");
    return std::find(all.begin(), all.end(), "Lost the bridge connection, reconnecting…") != all.end();
  }));
  relay.refuse_handshakes(403);
  ASSERT_TRUE(wait_for_status("The bridge says another PC has this PC's id. Retrying…"));
  ASSERT_TRUE(wait_until([&] { return log_lines("err").size() == 2; }));
  EXPECT_EQ(log_lines("err")[1], "Bridge: this PC ID belongs to another PC");
  auto after = bridge_waits_for_tests().retries;
  const auto normal_end = std::find(after.begin() + 10, after.end(), 1);
  EXPECT_NE(normal_end, after.end());
}

TEST_F(BridgeTest, ASilentRelayIsDroppedButAnySignOfLifeCounts) {
  SteadyClockShift steady;
  FakeRelay relay;
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  // Text that is no frame still counts as a sign of life.
  steady.advance(60'000);
  const auto read_before = bridge_texts_read_for_tests();
  relay.send_text("not json");
  relay.send_text(R"({"t":"nonsense","id":"x"})");
  ASSERT_TRUE(wait_until([&] { return bridge_texts_read_for_tests() == read_before + 2; }));
  EXPECT_TRUE(relay.frames().empty());  // neither is answered
  steady.advance(60'000);
  // Two checks after the move: the first may have read the clock before it.
  const auto checks = bridge_silence_checks_for_tests();
  ASSERT_TRUE(wait_until([&] { return bridge_silence_checks_for_tests() >= checks + 2; }));
  EXPECT_EQ(bridge_status(*state_), "Connected");
  EXPECT_EQ(relay.handshakes().size(), 1u);

  steady.advance(71'000);
  ASSERT_TRUE(wait_until([&] { return relay.handshakes().size() >= 2; }));
  auto seen = statuses();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1], "Reconnecting…");
  EXPECT_EQ(seen[2], "Can't reach the bridge (no answer from the bridge). Retrying…");
}

TEST_F(BridgeTest, ADroppedConnectionIsAFailure) {
  FakeRelay relay;
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  relay.drop();
  // The failure shows until the next attempt, which may come within a unit:
  // look for it among every status shown.
  auto failure_shown = [&] {
    const auto seen = statuses();
    return std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("Can't reach the bridge ("); });
  };
  ASSERT_TRUE(wait_until(failure_shown));
  ASSERT_TRUE(wait_until([&] { return relay.handshakes().size() == 2; }));
  ASSERT_TRUE(wait_for_status("Connected"));
  EXPECT_EQ(log_lines("err").size(), 1u);
}

TEST_F(BridgeTest, ReplacedPausesDoublingAndANewerTaskEndsThePause) {
  FakeRelay relay;
  relay.on_connect(FakeRelay::OnConnect::send_replaced);
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_until([&] { return bridge_waits_for_tests().pauses.size() >= 3; }));
  EXPECT_EQ(bridge_waits_for_tests().pauses, (std::vector<int>{300, 600, 1200}));
  EXPECT_TRUE(bridge_waits_for_tests().retries.empty());
  EXPECT_EQ(bridge_status(*state_), "Another copy of Tovan Desktop is using this PC");
  auto info = log_lines("info");
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Another copy of Tovan Desktop took over this PC, so this one stopped using the bridge"),
            info.end());
  for (const auto& s : statuses()) EXPECT_NE(s, "Reconnecting…");

  // A long pause (2,400 units of 100 ms, four minutes): the newer task
  // ("Off") ends the old one long before it would end by itself.
  ScopedTimings longer_pauses{{"relay_pause_unit", 100}};
  ASSERT_TRUE(wait_until([&] { return bridge_waits_for_tests().pauses.size() >= 4; }));
  set_settings([](Settings& s) { s.use_bridge = false; });
  start_bridge(state_);
  ASSERT_TRUE(wait_until([] { return running_bridge_tasks_for_tests() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(bridge_status(*state_), "Off");
}

TEST_F(BridgeTest, ANewerTaskEndsTheOlderConnection) {
  FakeRelay relay;
  use_relay(relay);
  start_bridge(state_);
  ASSERT_TRUE(wait_for_status("Connected"));
  start_bridge(state_);
  // The older task closes its own connection at its next tick and ends.
  ASSERT_TRUE(wait_until([&] {
    return relay.handshakes().size() == 2 && relay.open_connections() == 1 && running_bridge_tasks_for_tests() == 1;
  }));
  EXPECT_TRUE(relay.connected());
  EXPECT_EQ(bridge_status(*state_), "Connected");

  // Switched off, or with an address of spaces only: "Off" and no task left.
  set_settings([](Settings& s) { s.bridge_url = "   "; });
  start_bridge(state_);
  ASSERT_TRUE(wait_until([] { return running_bridge_tasks_for_tests() == 0; }));
  EXPECT_EQ(bridge_status(*state_), "Off");
  EXPECT_TRUE(relay.wait_for([&] { return relay.open_connections() == 0; }));
}

// The build's placeholder address is no relay: nothing is tried, the status
// says the relay isn't set up, and the log says once what to set.
TEST_F(BridgeTest, ThePlaceholderAddressIsNotSetUpAndNothingIsTried) {
  for (const char* url : {"https://relay.tovan.invalid/bridge", "wss://RELAY.Tovan.Invalid./bridge"}) {
    SCOPED_TRACE(url);
    set_settings([url](Settings& s) {
      s.use_bridge = true;
      s.bridge_url = url;
    });
    clear_bridge_waits_for_tests();
    set_bridge_status(*state_, "Off");
    const auto logged_before = log_ring_copy(*state_).size();
    start_bridge(state_);
    ASSERT_TRUE(wait_until([&] { return log_ring_copy(*state_).size() == logged_before + 1; }));
    EXPECT_EQ(log_ring_copy(*state_).back().text, k_relay_not_set_up_text);
    EXPECT_EQ(bridge_status(*state_), k_relay_not_set_up_status);
    ASSERT_TRUE(wait_until([] { return running_bridge_tasks_for_tests() == 0; }));
    EXPECT_TRUE(bridge_waits_for_tests().retries.empty()) << "no attempt, so no retry";
  }
}

}  // namespace
}  // namespace tovan::test
