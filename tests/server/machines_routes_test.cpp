// The phone's machine routes and the greeting and link routes other copies
// of the program call, on a real server.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "peers/lan_peers.h"
#include "peers/machines.h"
#include "server/fixture.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

using Json = nlohmann::json;
using MachineRoutes = ServerTest;
using PeerRoutes = ServerTest;

// Takes the headers by value and appends to the copy, so it stacks on with_code() and also stands
// alone for a call that must go without the access code.
Headers json_type(Headers more = {}) {
  more.push_back({"Content-Type", "application/json"});
  return more;
}

// Parses with exceptions off, so a body that is no JSON object or has no error key comes back as
// it is. An error key must hold an object with a string message.
std::string message_of(const HttpReply& reply) {
  const auto body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return reply.body;
  return body["error"]["message"].get<std::string>();
}

TEST_F(MachineRoutes, ListAddAndForget) {
  start_server();
  EXPECT_EQ(call("GET", "/v1/tovan/machines").status, 401);
  auto listed = call("GET", "/v1/tovan/machines", with_code());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"machines":[]})");
  const auto add = [&](const Json& body) { return call("POST", "/v1/tovan/machines", with_code(json_type()), body.dump()); };
  EXPECT_EQ(add({{"name", "Office"}, {"reach", "10.0.0.5:8787"}, {"code", "c1"}}).body, R"({"ok":true})");
  // Names match whatever their case, and a later add takes over the earlier entry. "Office",
  // "OFFICE" and the "office" added next end as one entry, with the last spelling and reach but
  // still in first place.
  EXPECT_EQ(add({{"name", "OFFICE"}, {"reach", "10.0.0.6:8787"}, {"code", "c2"}}).status, 200);
  ASSERT_TRUE(add_machine(*state_, "office", "x", "c3"));
  ASSERT_TRUE(add_machine(*state_, "Laptop", "10.0.0.7", "c4"));
  listed = call("GET", "/v1/tovan/machines", with_code());
  EXPECT_EQ(listed.body, R"({"machines":[{"name":"office","reach":"x"},{"name":"Laptop","reach":"10.0.0.7"}]})");
  EXPECT_EQ(listed.body.find("code"), std::string::npos);

  struct Case {
    Json body;
    std::string message;
  };
  // A name of one space counts as missing, and so does a reach that is a number. The long cases
  // lengthen one field each, so each limit is tried alone.
  const Case refused[] = {
      {{{"name", " "}, {"reach", "r"}, {"code", "c"}}, std::string(k_machine_needs_all)},
      {{{"name", "n"}, {"code", "c"}}, std::string(k_machine_needs_all)},
      {{{"name", "n"}, {"reach", 5}, {"code", "c"}}, std::string(k_machine_needs_all)},
      {{{"name", std::string(101, 'n')}, {"reach", "r"}, {"code", "c"}}, "That machine's name, address or code is too long."},
      {{{"name", "n"}, {"reach", std::string(2049, 'r')}, {"code", "c"}}, "That machine's name, address or code is too long."},
      {{{"name", "n"}, {"reach", "r"}, {"code", std::string(257, 'c')}}, "That machine's name, address or code is too long."},
  };
  for (const auto& c : refused) {
    const auto reply = add(c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(message_of(reply), c.message);
  }
  // A name of 100 characters, each of two bytes, is not too long.
  std::string hundred;
  // In UTF-8 this comes to 200 bytes, yet 101 plain letters were refused above, so the limit
  // counts characters and not bytes.
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_EQ(add({{"name", hundred}, {"reach", "r"}, {"code", "c"}}).status, 200);

  const auto forget = [&](const std::string& name) {
    return call("POST", "/v1/tovan/machines/forget", with_code(json_type()), Json{{"name", name}}.dump());
  };
  ASSERT_TRUE(add_machine(*state_, "LAPTOP2", "y", "c"));
  // The name is trimmed and matched without regard to case, so " Office " removes the entry stored
  // as "office". The second forget then finds nothing.
  EXPECT_EQ(forget(" Office ").body, R"({"ok":true})");
  const auto gone = forget("office");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(message_of(gone), "No machine by that name.");
  // Four entries were there: office, Laptop, the hundred-character name and LAPTOP2. None of the
  // refused adds got in.
  EXPECT_EQ(load_machines(state_->settings_path).size(), 3u);
}

TEST_F(MachineRoutes, AListThatCantBeSavedAnswers500) {
  start_server();
  // A folder where the list's file belongs makes the save fail even for a test run as root, which
  // file permissions would not stop.
  std::filesystem::create_directories(dir_.path() / "machines.json");
  const auto reply = call("POST", "/v1/tovan/machines", with_code(json_type()),
                          Json{{"name", "n"}, {"reach", "r"}, {"code", "c"}}.dump());
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(message_of(reply).starts_with("Couldn't save the list of linked PCs: ")) << reply.body;
}

TEST_F(PeerRoutes, TheGreetingIsOpenAndHoldsNoCode) {
  set_settings([](Settings& s) { s.pc_id = "pcown1"; });
  start_server();
  const auto reply = call("GET", "/v1/tovan/peer/hello");
  ASSERT_EQ(reply.status, 200);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["pc"], "pcown1");
  EXPECT_EQ(body["port"], port_);
  EXPECT_EQ(body["tovan_desktop"], true);
  EXPECT_TRUE(body["name"].is_string());
  EXPECT_EQ(reply.body.find(k_code), std::string::npos);
}

TEST_F(PeerRoutes, AnAskFromThisPcIsRefused) {
  start_server();
  // call() connects from this same PC, so the ask is refused for where it comes from, though its
  // fields are filled in.
  const auto reply = call("POST", "/v1/tovan/peer/ask", json_type(), hello_json({"pcb", "B", "cb", 8787}));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(message_of(reply), "Only another PC on this network can ask to link.");
}

TEST_F(PeerRoutes, AsksFromTheNetworkWaitAndBadOnesAreRefused) {
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.error();
  set_settings([](Settings& s) { s.pc_id = "pcown1"; });
  start_server();
  // Sends from inside the peer's network to the host's address, so the server sees another PC as
  // the sender. No access code goes along, since an ask needs none.
  const auto ask = [&](const std::string& body, Headers headers = json_type()) {
    HttpReply reply;
    peer.run([&] {
      reply = send_http_to(peer.host_address(), port_, request_text("POST", "/v1/tovan/peer/ask", headers, body));
    });
    return reply;
  };
  const int changes_before = state_changes();
  // The newline is dropped and the name cut to 40 characters: "Asker" is 5, so 35 of the 50 x's
  // stay.
  const auto waiting = ask(hello_json({"pcask1", "Asker\n" + std::string(50, 'x'), "code-a", 9001}));
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.body, R"({"waiting":true})");
  EXPECT_GT(state_changes(), changes_before);
  auto requests = link_table().waiting(now_ms());
  auto mine = std::find_if(requests.begin(), requests.end(), [](const PendingLink& l) { return l.pc == "pcask1"; });
  ASSERT_NE(mine, requests.end());
  EXPECT_EQ(mine->name, "Asker" + std::string(35, 'x'));
  // The address is the one the request came from; only the port, 9001, is taken from the body.
  EXPECT_EQ(mine->reach, peer.peer_address() + ":9001");
  EXPECT_EQ(mine->code, "code-a");

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Bad ids and codes give 400, a body of over 17 KiB gives 413 for its size, and the last one,
  // which has no port, gives 422.
  const Case refused[] = {
      {hello_json({"", "B", "c", 1}), 400, "That isn't a PC to link with."},
      {hello_json({"pcb", "B", "", 1}), 400, "That isn't a PC to link with."},
      {hello_json({"pcown1", "B", "c", 1}), 400, "That isn't a PC to link with."},
      {hello_json({std::string(65, 'p'), "B", "c", 1}), 400, "That isn't a PC to link with."},
      {hello_json({"pcb", "B", std::string(257, 'c'), 1}), 400, "That isn't a PC to link with."},
      {hello_json({"pcb", std::string(17 * 1024, 'n'), "c", 1}), 413, ""},
      {R"({"pc":"a","name":"b","code":"c"})", 422, "struct Hello"},
  };
  for (const auto& c : refused) {
    const auto reply = ask(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    EXPECT_NE(message_of(reply).find(c.text), std::string::npos) << reply.body;
  }
  link_table().take("pcask1");
}

TEST_F(PeerRoutes, AWelcomeNeedsTheCodeAndAnAsk) {
  start_server();
  const std::string body = hello_json({"pcwel1", "Welcomer", "code-w", 9002});
  EXPECT_EQ(call("POST", "/v1/tovan/peer/welcome", json_type(), body).status, 401);
  // The code alone is not enough: a welcome counts only from a PC this one has asked, and a
  // refused one must leave the list empty.
  const auto unasked = call("POST", "/v1/tovan/peer/welcome", with_code(json_type()), body);
  EXPECT_EQ(unasked.status, 400);
  EXPECT_EQ(message_of(unasked), "This PC didn't ask to link.");
  EXPECT_TRUE(load_machines(state_->settings_path).empty());

  link_table().add_asked("pcwel1");
  // This name is taken, differing only in case, so the new machine is kept beside it with its
  // address added to the name, where a plain add would replace the old entry. The address is the
  // caller's and the port comes from the body.
  ASSERT_TRUE(add_machine(*state_, "welcomer", "10.9.9.9:8787", "old"));
  const auto linked = call("POST", "/v1/tovan/peer/welcome", with_code(json_type()), body);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, R"({"linked":true})");
  const auto machines = load_machines(state_->settings_path);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[1].name, fmt::format("Welcomer (127.0.0.1:9002)"));
  EXPECT_EQ(machines[1].reach, "127.0.0.1:9002");
  EXPECT_EQ(machines[1].code, "code-w");
  // The welcome uses up the ask, so the same body sent again gets 400.
  EXPECT_FALSE(link_table().asked().contains("pcwel1"));
  EXPECT_EQ(call("POST", "/v1/tovan/peer/welcome", with_code(json_type()), body).status, 400);
}

}  // namespace
}  // namespace tovan::test
