// The state view: its record as the page reads it from the running program,
// the phone's addresses in their order, and the agents found on this PC.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "commands/commands.h"
#include "commands/running_window.h"
#include "models/agent_probes.h"
#include "support/loopback_http.h"
#include "support/netns.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer needs one byte more than the text. Four input bytes give 4 * 2 + 1 = 9.
std::string base64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so cutting to it puts any '=' padding at the very end,
  // where the next loop can strip it.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Builds the three dot-separated parts of a JWT. Only the middle one carries data, the email; the
// last is a fixed word and not a computed signature.
std::string id_token_for(const std::string& email) {
  return base64url(R"({"alg":"none"})") + "." + base64url(json{{"email", email}}.dump()) + ".sig";
}

TEST(LanAddresses, RankHomeThenTailscaleThenTheRestAndLeaveOutLoopbackAndLinkLocal) {
  const std::vector<platform::InterfaceAddress> listed = {
      {"lo", "127.0.0.1"},         {"Ethernet 2", "172.40.0.5"}, {"Tailscale", "100.101.1.2"},
      {"Wi-Fi", "192.168.1.20"},   {"eth9", "169.254.10.10"},    {"docker0", "172.17.0.1"},
      {"lo:1", "127.8.0.1"},       {"wg0", "10.0.0.7"},          {"odd", "not an address"},
      {"big", "256.1.1.1"},        {"short", "10.1.2"},          {"long", "10.1.2.3.4"},
  };
  const struct {
    std::string url;
    std::string label;
  } expected[] = {
      {"http://192.168.1.20:9000/v1", "Home network (Wi-Fi)"},
      {"http://172.17.0.1:9000/v1", "Home network (docker0)"},
      {"http://10.0.0.7:9000/v1", "Home network (wg0)"},
      {"http://100.101.1.2:9000/v1", "Tailscale: works anywhere your phone is on Tailscale"},
      {"http://172.40.0.5:9000/v1", "Ethernet 2"},  // outside 172.16.0.0/12
  };
  const auto rows = lan_addresses(listed, 9000);
  // Must be fatal: the loop below indexes expected by the row count, and extra rows would read
  // past its end.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].url, expected[i].url) << i;
    EXPECT_EQ(rows[i].label, expected[i].label) << i;
  }
  EXPECT_TRUE(lan_addresses({}, 9000).empty());
}

TEST(AgentsOnPc, FollowTheSettingsAndTheLastProbesInTheirFixedOrder) {
  Settings on;
  on.use_claude_desktop = true;
  on.use_ollama = true;
  // Copied from `on`, so the two settings differ in nothing but the two switches set below.
  Settings off = on;
  off.use_claude_desktop = false;
  off.use_ollama = false;
  const AgentProbes none{false, false, false};
  const AgentProbes both{true, true, false};
  const AgentProbes unknown{};
  // Nothing was found by the probes here, so both names come from the switches alone.
  EXPECT_EQ(agents_on_pc(on, none, false, true), (std::vector<std::string>{"claude-desktop", "ollama"}));
  EXPECT_EQ(agents_on_pc(off, both, true, true), (std::vector<std::string>{"codex-desktop", "claude-cli", "codex-cli"}));
  // With everything present the full order shows. The other expectations are this list with names
  // left out, never rearranged.
  EXPECT_EQ(agents_on_pc(on, both, true, true),
            (std::vector<std::string>{"claude-desktop", "codex-desktop", "claude-cli", "codex-cli", "ollama"}));
  EXPECT_TRUE(agents_on_pc(off, unknown, false, true).empty()) << "a probe that has not answered counts as absent";
  // Where no window can be driven, Claude Desktop is not offered whatever its switch says.
  EXPECT_EQ(agents_on_pc(on, both, true, false),
            (std::vector<std::string>{"codex-desktop", "claude-cli", "codex-cli", "ollama"}));
}

// Calls state_view_json directly on a bare AppState, with no program started, so the lister
// installed in this process is the one that gets used.
TEST(StateView, AddressesComeFromTheInterfaceListerWithTheSettingsPort) {
  test::TempDir dir;
  AppState state;
  state.settings = default_settings();
  state.settings.port = 9000;
  state.settings_path = dir / "settings.json";
  platform::set_interface_lister_for_tests([] {
    return std::vector<platform::InterfaceAddress>{{"Ethernet 2", "172.40.0.5"},
                                                   {"Tailscale", "100.101.1.2"},
                                                   {"Wi-Fi", "192.168.1.20"},
                                                   {"lo", "127.0.0.1"},
                                                   {"eth1", "169.254.10.10"}};
  });
  const auto view = nlohmann::ordered_json::parse(state_view_json(state));
  // Cleared as soon as the view is made, so that the made-up interfaces don't reach later tests in
  // the same process.
  platform::set_interface_lister_for_tests(nullptr);
  // Parsed with ordered_json so that dump() keeps the order of the reply, url before label. Plain
  // json would sort label first and the text would not match.
  EXPECT_EQ(view["addresses"].dump(),
            R"j([{"url":"http://192.168.1.20:9000/v1","label":"Home network (Wi-Fi)"},)j"
            R"j({"url":"http://100.101.1.2:9000/v1","label":"Tailscale: works anywhere your phone is on Tailscale"},)j"
            R"j({"url":"http://172.40.0.5:9000/v1","label":"Ethernet 2"}])j");
  // With no lister answer at all the list is empty, not missing.
  platform::set_interface_lister_for_tests([] { return std::vector<platform::InterfaceAddress>{}; });
  // If the key were missing, operator[] would yield null, which differs from an empty array, so
  // this catches both a missing and a null list.
  EXPECT_EQ(json::parse(state_view_json(state))["addresses"], json::array());
  platform::set_interface_lister_for_tests(nullptr);
}

TEST(StateView, AnswersWhileAProbeIsBlockedAndShowsItsAnswerOnceItComes) {
  // The devices are stored with the later one first, and the view must keep that order. Each also
  // has a token_hash, there to show that the view leaves it out.
  test::RunningWindow running(json{{"devices",
                                json::array({{{"id", "d2"}, {"name", "Second"}, {"token_hash", "h"}, {"added", 5},
                                              {"last_used", 6}},
                                             {{"id", "d1"}, {"name", "First"}, {"token_hash", "h"}, {"added", 1},
                                              {"last_used", 2}}})},
                               {"api_keys", {{"zeta", "k1"}, {"alpha", "k2"}}},
                               {"use_ollama", false},
                               // Switched on, yet no window can be driven here: not offered.
                               {"use_claude_desktop", true}});
  // This file is the gate for the fake claude: its --version call polls every 0.05 seconds and
  // prints nothing until the file exists. Any other call exits with 1 at once.
  const auto release = running.box.root() / "release";
  running.fake("claude", "[ \"$1\" = --version ] || exit 1\nwhile [ ! -e '" + release.string() +
                             "' ]; do sleep 0.05; done\necho 2.1.0\n");
  // The byte 0xFF can't occur in UTF-8, so the name can't go into JSON as it stands.
  running.box.set_env("COMPUTERNAME", "Desk \xff 7");
  fs::create_directories(running.home() / ".codex");
  test::write_file(running.home() / ".codex" / "auth.json",
                   json{{"tokens", {{"id_token", id_token_for("codex@example.com")}}}}.dump());
  // Settings, fakes, environment and the Codex sign-in are all in place before the start, so the
  // first view can already reflect them.
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  // Listening begins before the gate opens, so the event caused by the probe's answer can't slip
  // by unheard.
  ASSERT_TRUE(window.listen());

  // `claude --version` is still blocked: the view answers without it.
  const json view = running.state();
  ASSERT_TRUE(view.is_object());
  // nlohmann::json sorts keys: the order is read from the raw reply.
  const auto raw = window.request("POST", "/__shell/invoke/get_state", "{}").body;
  std::vector<std::string> order;
  const auto ordered = nlohmann::ordered_json::parse(raw)["value"];
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  // Compares the complete key list, so adding, removing or moving a field in the view fails here
  // until this list is changed too.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "port", "access_code", "openai_key", "api_keys", "custom_url", "extra_models", "ollama_url",
                       "use_openai", "use_ollama", "use_chatgpt", "use_bridge", "bridge_url", "bridge_status",
                       "pc_id", "email", "account_email", "use_claude_desktop", "claude_reply_dir",
                       "claude_cli_dir", "keep_text_copies", "chats_dir", "require_2fa", "devices",
                       "chatgpt_email", "addresses", "server", "models", "backends", "autostart", "keep_running",
                       "version", "pc_name", "has", "website"}));
  EXPECT_NE(raw.find("\"api_keys\":{\"alpha\":\"k2\",\"zeta\":\"k1\"}"), std::string::npos);
  // The first device is matched up to its closing brace, which proves that no token_hash follows
  // last_used.
  EXPECT_NE(raw.find("\"devices\":[{\"id\":\"d2\",\"name\":\"Second\",\"added\":5,\"last_used\":6},{\"id\":\"d1\""),
            std::string::npos);

  EXPECT_EQ(view["port"], running.api_port);
  // The settings above name neither this folder nor chats_dir, so both values are defaults built
  // from the home folder.
  EXPECT_EQ(view["claude_reply_dir"], (running.home() / "Tovan" / "attachments").string());
  EXPECT_EQ(view["chats_dir"], (running.home() / "Tovan" / "chats").string());
  EXPECT_EQ(view["chatgpt_email"], "codex@example.com");
  // The bad byte comes back as U+FFFD, whose UTF-8 form is EF BF BD, with the text around it
  // unchanged.
  EXPECT_EQ(view["pc_name"], "Desk \xEF\xBF\xBD 7");
  EXPECT_EQ(view["keep_running"], false);
  EXPECT_FALSE(view["version"].get<std::string>().empty());
  // claude-cli is missing because its probe is still held at the gate, and ollama because its
  // switch is off.
  EXPECT_EQ(view["has"], json::array({"codex-desktop"}));
  // The real interfaces of the machine are listed here, so only rules that hold on every machine
  // are checked. A machine with no usable address passes with no rows.
  for (const auto& row : view["addresses"]) {
    EXPECT_EQ(row["url"].get<std::string>().find("http://127."), std::string::npos) << row;
    EXPECT_TRUE(row["url"].get<std::string>().ends_with(":" + std::to_string(running.api_port) + "/v1")) << row;
  }

  // Opens the gate: the fake leaves its loop and prints its version.
  test::write_file(release, "");
  bool found = false;
  // Other changes may raise the same event, so the state is read again after each one until the
  // list matches. A wait that brings no event ends the loop with found still false.
  while (!found && window.next_event("state-changed", std::chrono::seconds(20)))
    found = running.state()["has"] == json::array({"codex-desktop", "claude-cli"});
  EXPECT_TRUE(found) << "the probe's answer reached the view after a state-changed";
}

// Each case has its own block, so the first program is gone before the second one starts with
// fresh settings.
TEST(StateView, ChatgptEmailComesFromTheSignInBeforeCodexAndIsNullWithNeither) {
  {
    const json tokens = {{"access", "a"},
                         {"refresh", "r"},
                         {"id_token", id_token_for("me@example.com")},
                         {"account_id", "x"},
                         {"expires_at", 1}};
    test::RunningWindow running(json{{"chatgpt", tokens}});
    fs::create_directories(running.home() / ".codex");
    // A different email from the one in the settings, so the result shows which source won. The
    // test above covers Codex as the only source.
    test::write_file(running.home() / ".codex" / "auth.json",
                     json{{"tokens", {{"id_token", id_token_for("codex@example.com")}}}}.dump());
    running.start();
    EXPECT_EQ(running.state()["chatgpt_email"], "me@example.com");
  }
  {
    test::RunningWindow running;
    running.start();
    EXPECT_TRUE(running.state()["chatgpt_email"].is_null());
  }
}

TEST(StateView, ShowsTheAddressOfALinkMadeByTheTest) {
  // Made before the program starts, so the link is already there when the view lists the
  // interfaces. Where the link can't be made, the test is skipped and not failed.
  test::NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.error();
  test::RunningWindow running;
  running.start();
  const auto want = "http://" + peer.host_address() + ":" + std::to_string(running.api_port) + "/v1";
  bool listed = false;
  const json view = running.state();
  // The machine's own interfaces are listed too, so the row is searched for by its url and not by
  // position.
  for (const auto& row : view["addresses"])
    if (row["url"] == want) {
      listed = true;
      const auto label = row["label"].get<std::string>();
      // Either label is right: which one applies depends on whether the link's address falls in a
      // home range.
      EXPECT_TRUE(label == "Home network (" + peer.host_link() + ")" || label == peer.host_link()) << row;
    }
  EXPECT_TRUE(listed) << want;
}

}  // namespace
}  // namespace tovan
