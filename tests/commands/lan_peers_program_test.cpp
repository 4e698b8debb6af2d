// Two copies of the program on one local network (two network namespaces
// joined by a veth pair): one finds the other, they link once its user
// allows, and a file goes across byte for byte.
#include <fmt/format.h>

#include <fstream>

#include "commands/running_window.h"
#include "support/netns.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* k_code_a = "tovan-aaaa-bbbb-cccc";
constexpr const char* k_code_b = "tovan-dddd-eeee-ffff";

Json machines_of(RunningWindow& pc) {
  return Json::parse(read_file(pc.box.data_dir() / "machines.json"), nullptr, false);
}

std::vector<fs::path> inbox_files(RunningWindow& pc) {
  std::vector<fs::path> out;
  const auto inbox = pc.box.root() / "home" / "Documents" / "Tovan" / "Inbox";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inbox, ec)) out.push_back(entry.path());
  return out;
}

TEST(LanPeersProgram, TwoPcsFindEachOtherLinkAndSendAFile) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.error();
  const int port = free_tcp_port();
  RunningWindow a(Json{{"port", port}, {"pc_id", "pcaaaa01"}, {"access_code", k_code_a}});
  RunningWindow b(Json{{"port", port}, {"pc_id", "pcbbbb02"}, {"access_code", k_code_b}});
  a.box.set_env("COMPUTERNAME", "Alpha");
  b.box.set_env("COMPUTERNAME", "Bravo");
  a.box.set_netns(net.name_a());
  b.box.set_netns(net.name_b());
  net.run_in_a([&] {
    a.start();
    a.window->listen();
  });
  net.run_in_b([&] { b.start(); });
  ASSERT_TRUE(a.window && a.window->ready() && b.window && b.window->ready());
  const auto in_a = [&](std::string_view command, const Json& args = Json::object()) {
    CommandReply reply;
    net.run_in_a([&] { reply = a.window->invoke(command, args, std::chrono::seconds(60)); });
    return reply;
  };
  const auto in_b = [&](std::string_view command, const Json& args = Json::object()) {
    CommandReply reply;
    net.run_in_b([&] { reply = b.window->invoke(command, args, std::chrono::seconds(60)); });
    return reply;
  };
  const std::string b_reach = fmt::format("{}:{}", net.address_b(), port);

  // A finds B (and not itself at its second address), once B's API is up.
  Json rows;
  ASSERT_TRUE(wait_until(
      [&] {
        auto scan = in_a("peers_scan");
        rows = scan.value;
        return scan.ok && rows.is_array() && !rows.empty();
      },
      std::chrono::seconds(30)))
      << rows << " " << [&] {
           HttpReply hello;
           net.run_in_a([&] {
             hello = send_http_to(net.address_b(), port,
                                  "GET /v1/tovan/peer/hello HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
           });
           return fmt::format("B's greeting from A: {} {}; A's log: {}; A's error output: {}", hello.status,
                              hello.body, read_file(a.box.log_file()), read_file(a.box.root() / "window.err"));
         }();
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0], Json::parse(fmt::format(R"({{"pc":"pcbbbb02","name":"Bravo","reach":"{}","waiting":false}})", b_reach)));

  // A first ask that B declines leaves A waiting.
  auto linked = in_a("peer_link", {{"reach", b_reach}, {"pc", "pcbbbb02"}});
  ASSERT_TRUE(linked.ok) << linked.value;
  EXPECT_TRUE(linked.value.is_null());
  auto requests = in_b("peer_requests");
  ASSERT_TRUE(requests.ok);
  ASSERT_EQ(requests.value.size(), 1u) << requests.value;
  EXPECT_EQ(requests.value[0]["pc"], "pcaaaa01");
  EXPECT_EQ(requests.value[0]["name"], "Alpha");
  EXPECT_FALSE(requests.value[0].contains("code"));
  ASSERT_TRUE(in_b("peer_answer", {{"pc", "pcaaaa01"}, {"allow", false}}).ok);
  EXPECT_EQ(in_b("peer_requests").value, Json::array());
  auto again = in_a("peers_scan");
  ASSERT_EQ(again.value.size(), 1u);
  EXPECT_EQ(again.value[0]["waiting"], true);
  EXPECT_FALSE(fs::exists(a.box.data_dir() / "machines.json"));

  // The second ask is allowed: each stores the other.
  ASSERT_TRUE(in_a("peer_link", {{"reach", b_reach}, {"pc", "pcbbbb02"}}).ok);
  auto allowed = in_b("peer_answer", {{"pc", "pcaaaa01"}, {"allow", true}});
  ASSERT_TRUE(allowed.ok) << allowed.value;
  EXPECT_EQ(machines_of(a), Json::parse(fmt::format(R"([{{"name":"Bravo","reach":"{}","code":"{}"}}])", b_reach, k_code_b)));
  EXPECT_EQ(machines_of(b), Json::parse(fmt::format(R"([{{"name":"Alpha","reach":"{}:{}","code":"{}"}}])",
                                                    net.address_a(), port, k_code_a)));
  EXPECT_EQ(in_a("peers_scan").value, Json::array());  // B is linked now

  // A welcome nobody asked for is refused.
  HttpReply unasked;
  net.run_in_b([&] {
    const std::string body = R"({"code":"x","name":"Bravo","pc":"pcbbbb02","port":1})";
    unasked = send_http_to(net.address_a(), port,
                           fmt::format("POST /v1/tovan/peer/welcome HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                       "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\n\r\n{}",
                                       k_code_a, body.size(), body));
  });
  EXPECT_EQ(unasked.status, 400);
  EXPECT_NE(unasked.body.find("This PC didn't ask to link."), std::string::npos) << unasked.body;

  // 3 MiB from A to B, with progress up to the whole size.
  std::string bytes(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  const auto file = a.box.root() / "three.bin";
  write_file(file, bytes);
  auto sent = in_a("send_files", {{"name", " bravo "}, {"paths", Json::array({file.string()})}});
  ASSERT_TRUE(sent.ok) << sent.value;
  ASSERT_EQ(sent.value.size(), 1u);
  EXPECT_TRUE(sent.value[0].get<std::string>().starts_with("Sent three.bin to Bravo, saved as ")) << sent.value;
  const auto arrived = inbox_files(b);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].filename(), "three.bin");
  EXPECT_TRUE(read_file(arrived[0]) == bytes);
  Json last;
  for (;;) {
    auto event = a.window->next_event("peer-progress", std::chrono::seconds(5));
    if (!event) break;
    last = *event;
    if (last["sent"] == last["size"]) break;
  }
  EXPECT_EQ(last, Json::parse(R"({"to":"Bravo","file":"three.bin","sent":3145728,"size":3145728})"));
}

}  // namespace
}  // namespace tovan::test
