// The settings writers: the options form's rules on a state of the test's
// own, and what a change starts (server, relay, model refresh) in the
// running program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/running_window.h"
#include "core/ai_accounts.h"
#include "support/fake_http.h"
#include "support/fake_relay.h"
#include "support/loopback_http.h"

namespace tovan {
namespace {

using nlohmann::json;

// A state the program does not run on: changes start no server or relay.
struct OwnState {
  test::TempDir dir;
  AppState state;
  // The settings path points into the temporary folder, but nothing is written there yet. A later
  // check that the file is absent therefore shows that no save took place.
  OwnState() {
    state.settings = default_settings();
    state.settings_path = dir / "settings.json";
  }
  // The reply, or the rejection text (argument errors included).
  CommandResult run(SyncHandler handler, std::string name, json args) {
    // A handler reports trouble in two ways: it throws for arguments of the wrong shape and
    // returns an error for values it refuses. Turning the exception into an error lets the tests
    // compare both as plain text.
    try {
      return handler(state, CommandArgs(std::move(name), std::move(args)));
    } catch (const ArgumentError& e) {
      return std::unexpected(e.message);
    }
  }
};

// Success gives an empty text, so comparing the result with an expected refusal also fails when
// the command was wrongly accepted.
std::string error_of(const CommandResult& r) { return r ? std::string() : r.error(); }

// Builds a complete, acceptable form and lays the given keys over it. A null removes the key
// instead of setting it, which is how a missing field is tested. The form has no claude_cli_dir to
// begin with.
json patch_with(const json& over) {
  json p = {{"port", 8787},           {"openai_key", ""},          {"ollama_url", "http://localhost:11434"},
            {"use_openai", true},     {"use_ollama", true},        {"use_chatgpt", true},
            {"use_bridge", false},    {"bridge_url", ""},          {"use_claude_desktop", true},
            {"claude_reply_dir", ""}, {"keep_text_copies", true}};
  for (auto& [k, v] : over.items()) {
    if (v.is_null())
      p.erase(k);
    else
      p[k] = v;
  }
  return p;
}

TEST(SaveSettings, PortBoundsAndTheFormsOtherRules) {
  // Ports meet two checks. 70000 and -1 don't fit an unsigned 16-bit number and fail while the
  // arguments are read, with the field's type in the message. 0 and 1023 do fit, so they get as
  // far as the form's own rule and its friendlier text.
  const struct {
    const char* what;
    json over;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"port 1023", {{"port", 1023}}, "Pick a port from 1024 to 65535."},
      {"port 0", {{"port", 0}}, "Pick a port from 1024 to 65535."},
      {"port 1024", {{"port", 1024}}, ""},
      {"port 65535", {{"port", 65535}}, ""},
      {"port 70000", {{"port", 70000}},
       "invalid args `patch` for command `save_settings`: invalid value: integer `70000`, expected u16"},
      {"port -1", {{"port", -1}},
       "invalid args `patch` for command `save_settings`: invalid value: integer `-1`, expected u16"},
      {"port as text", {{"port", "9000"}},
       "invalid args `patch` for command `save_settings`: invalid type: string \"9000\", expected u16"},
      {"missing key", {{"use_ollama", nullptr}},
       "invalid args `patch` for command `save_settings`: missing field `use_ollama`"},
      {"claude_cli_dir may be left out", {{"claude_cli_dir", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    OwnState own;
    own.state.settings.port = 8787;
    const auto before = own.state.settings;
    auto reply = own.run(cmd_save_settings, "save_settings", {{"patch", patch_with(c.over)}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(reply.has_value()) << c.what << ": " << error_of(reply);
      // Cases about other fields name no port, so there is nothing to compare for them.
      if (c.over.contains("port")) {
        EXPECT_EQ(own.state.settings.port, c.over["port"].get<int>()) << c.what;
      }
    } else {
      EXPECT_EQ(error_of(reply), c.refusal) << c.what;
      EXPECT_EQ(own.state.settings, before) << c.what << ": nothing changes";
    }
  }
}

TEST(SaveSettings, AddressesAreTrimmedAndEmptyOnesTakeTheirDefaults) {
  const std::string default_relay = default_settings().bridge_url;
  const struct {
    std::string ollama_in, ollama_out, bridge_in, bridge_out;
  } cases[] = {
      {"  http://box:11434/// ", "http://box:11434", " http://relay.example/bridge/ ", "http://relay.example/bridge"},
      {"", "http://localhost:11434", "   ", default_relay},
      {" / ", "http://localhost:11434", "///", default_relay},
  };
  for (const auto& c : cases) {
    OwnState own;
    auto reply = own.run(cmd_save_settings, "save_settings",
                         {{"patch", patch_with({{"ollama_url", c.ollama_in}, {"bridge_url", c.bridge_in},
                                                {"claude_reply_dir", "  /x/y  "}, {"claude_cli_dir", " /c "}})}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(own.state.settings.ollama_url, c.ollama_out) << c.ollama_in;
    EXPECT_EQ(own.state.settings.bridge_url, c.bridge_out) << c.bridge_in;
    EXPECT_EQ(own.state.settings.claude_reply_dir, "/x/y");
    EXPECT_EQ(own.state.settings.claude_cli_dir, "/c");
  }
}

TEST(SaveSettings, AKeyDifferingOnlyBySpacesIsStoredTrimmedAndIsNoChange) {
  OwnState own;
  auto& s = own.state.settings;
  // The account in use holds another key than the single key: only a changed
  // key is handed to it.
  s.openai_key = "sk-one";
  s.ai_accounts["openai"] = {AiAccount{"acc", "Work", "sk-account"}};
  s.ai_account_in_use["openai"] = "acc";
  // The comparison has to happen after trimming. If "  sk-one \t" counted as a new key, it would
  // be handed to the account in use and overwrite sk-account.
  ASSERT_TRUE(own.run(cmd_save_settings, "save_settings", {{"patch", patch_with({{"openai_key", "  sk-one \t"}})}}));
  EXPECT_EQ(s.openai_key, "sk-one");
  EXPECT_EQ(s.ai_accounts["openai"][0].key, "sk-account");
  // A key that really differs goes to both places: the single key and the account in use.
  ASSERT_TRUE(own.run(cmd_save_settings, "save_settings", {{"patch", patch_with({{"openai_key", " sk-two "}})}}));
  EXPECT_EQ(s.openai_key, "sk-two");
  EXPECT_EQ(s.ai_accounts["openai"][0].key, "sk-two");
}

TEST(KeyCommands, ApiKeysCustomAddressAndExtraModels) {
  OwnState own;
  auto& s = own.state.settings;
  ASSERT_TRUE(own.run(cmd_save_api_key, "save_api_key", {{"provider", "openai"}, {"key", " sk-o "}}));
  EXPECT_EQ(s.api_keys["openai"], "sk-o");
  EXPECT_EQ(s.openai_key, "") << "the openai entry of api_keys, not openai_key";
  ASSERT_TRUE(own.run(cmd_save_api_key, "save_api_key", {{"provider", "deepseek"}, {"key", "sk-d"}}));
  // The spaces are trimmed before the test for emptiness, so a key of three spaces removes the
  // entry just as an empty one would.
  ASSERT_TRUE(own.run(cmd_save_api_key, "save_api_key", {{"provider", "deepseek"}, {"key", "   "}}));
  EXPECT_FALSE(s.api_keys.contains("deepseek")) << "an empty key removes it";

  // Only the outer spaces go here; the slash at the end stays, unlike in the Ollama and relay
  // addresses of the options form.
  ASSERT_TRUE(own.run(cmd_save_custom_url, "save_custom_url", {{"url", "  http://mine.example/v1/ "}}));
  EXPECT_EQ(s.custom_url, "http://mine.example/v1/");

  // Turning "a" on twice must not list it twice, and turning "b" off takes it out again, so the
  // four calls leave just "a".
  for (auto [id, on] : {std::pair{"a", true}, {"b", true}, {"a", true}, {"b", false}})
    ASSERT_TRUE(own.run(cmd_set_extra_model, "set_extra_model", {{"id", id}, {"on", on}}));
  EXPECT_EQ(s.extra_models, std::vector<std::string>{"a"});
}

// Keys, addresses, folders and names over a few KiB are refused before
// anything changes or is saved; at the limit they are taken.
TEST(KeyCommands, OverlongTextsAreRefusedBeforeAnythingIsSaved) {
  // The limit is 4096 bytes and inclusive: 4096 are stored, 4097 are refused. The 2 MiB text shows
  // that a far larger one gets the same plain refusal.
  const std::string at_limit(4096, 'k'), over(4097, 'k'), huge(2 * 1024 * 1024, 'k');
  const struct {
    const char* name;
    SyncHandler command;
    const char* command_name;
    json args;
    const char* refusal;
  } cases[] = {
      {"an API key", cmd_save_api_key, "save_api_key", {{"provider", "openai"}, {"key", huge}}, "That key is too long."},
      {"an API key one byte over", cmd_save_api_key, "save_api_key", {{"provider", "openai"}, {"key", over}},
       "That key is too long."},
      {"a provider name", cmd_save_api_key, "save_api_key", {{"provider", over}, {"key", "k"}}, "That name is too long."},
      {"a custom address", cmd_save_custom_url, "save_custom_url", {{"url", over}}, "That address is too long."},
      {"an extra model", cmd_set_extra_model, "set_extra_model", {{"id", over}, {"on", true}}, "That name is too long."},
      {"an account's key", cmd_ai_account, "ai_account",
       {{"change", {{"maker", "deepseek"}, {"add", {{"name", "n"}, {"key", over}}}}}}, "That key is too long."},
      {"an account's name", cmd_ai_account, "ai_account",
       {{"change", {{"maker", "deepseek"}, {"add", {{"name", over}, {"key", "k"}}}}}}, "That name is too long."},
      {"the options' key", cmd_save_settings, "save_settings", {{"patch", patch_with({{"openai_key", over}})}},
       "That key is too long."},
      {"the options' Ollama address", cmd_save_settings, "save_settings",
       {{"patch", patch_with({{"ollama_url", over}})}}, "That address is too long."},
      {"the options' relay address", cmd_save_settings, "save_settings",
       {{"patch", patch_with({{"bridge_url", over}})}}, "That address is too long."},
      {"the options' reply folder", cmd_save_settings, "save_settings",
       {{"patch", patch_with({{"claude_reply_dir", over}})}}, "That folder path is too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps a file or setting left by one command from hiding what the
    // next one does.
    OwnState own;
    const Settings before = own.state.settings;
    EXPECT_EQ(error_of(own.run(c.command, c.command_name, c.args)), c.refusal);
    EXPECT_EQ(own.state.settings, before);
    // Settings equal in memory don't prove that nothing was written, so the disk is checked as
    // well.
    EXPECT_FALSE(std::filesystem::exists(own.state.settings_path));
  }
  OwnState own;
  ASSERT_TRUE(own.run(cmd_save_api_key, "save_api_key", {{"provider", "openai"}, {"key", at_limit}}));
  EXPECT_EQ(own.state.settings.api_keys["openai"], at_limit);
}

TEST(AiAccount, AddRemoveUsePickAndRename) {
  OwnState own;
  auto& s = own.state.settings;
  // Sends one change and returns the parsed reply, a view of the accounts by maker. A rejected
  // change is reported and gives a null value, so the test goes on with its next steps.
  auto change = [&](json c) {
    auto reply = own.run(cmd_ai_account, "ai_account", {{"change", std::move(c)}});
    EXPECT_TRUE(reply.has_value()) << error_of(reply);
    return reply ? json::parse(*reply) : json();
  };
  // An account's id is derived from its key, so the test can work out the ids beforehand. The key
  // below is added with spaces around it and must still get the id of the trimmed text.
  const auto first = key_account_id("sk-1");
  const auto second = key_account_id("sk-2");
  // Adding an account also puts it in use, and the key in use is copied to api_keys under the
  // maker's name. The later steps check that this copy follows when another account takes over.
  auto view = change({{"maker", "deepseek"}, {"add", {{"name", " One "}, {"key", " sk-1 "}}}});
  EXPECT_EQ(view["deepseek"]["inUse"], first);
  EXPECT_EQ(s.api_keys["deepseek"], "sk-1");
  change({{"maker", "deepseek"}, {"add", {{"name", "Two"}, {"key", "sk-2"}}}});
  EXPECT_EQ(s.api_keys["deepseek"], "sk-2");
  // The second account was in use until now. Adding the first one's key again creates no third
  // account but switches back to the first.
  view = change({{"maker", "deepseek"}, {"add", {{"name", "Again"}, {"key", "sk-1"}}}});
  EXPECT_EQ(view["deepseek"]["accounts"].size(), 2u) << "a known key is not added twice";
  EXPECT_EQ(view["deepseek"]["inUse"], first);

  // Both accounts were picked when they were added. Choosing one with "use" changes which is in
  // use and leaves the picks and their order alone.
  view = change({{"maker", "deepseek"}, {"use", second}});
  EXPECT_EQ(s.api_keys["deepseek"], "sk-2");
  EXPECT_EQ(view["deepseek"]["picked"], json::array({first, second}));
  // Picking a picked account among several takes it out; the last left is in use.
  view = change({{"maker", "deepseek"}, {"pick", first}});
  EXPECT_EQ(view["deepseek"]["picked"], json::array({second}));
  EXPECT_EQ(view["deepseek"]["inUse"], second);
  // Picking an account that isn't picked puts it at the end of the list and in use, so [second]
  // becomes [second, first].
  view = change({{"maker", "deepseek"}, {"pick", first}});
  EXPECT_EQ(view["deepseek"]["picked"], json::array({second, first}));
  EXPECT_EQ(view["deepseek"]["inUse"], first);
  EXPECT_EQ(s.api_keys["deepseek"], "sk-1");
  view = change({{"maker", "deepseek"}, {"pick", second}});
  EXPECT_EQ(view["deepseek"]["picked"], json::array({first}));
  view = change({{"maker", "deepseek"}, {"pick", first}});
  EXPECT_EQ(view["deepseek"]["picked"], json::array({first})) << "the only picked account stays";
  EXPECT_EQ(view["deepseek"]["inUse"], first);

  // An id together with a name renames that account. Picking reordered the picked list only, so
  // the first account added is still at index 0 here.
  view = change({{"maker", "deepseek"}, {"id", first}, {"name", "  Home  "}});
  EXPECT_EQ(view["deepseek"]["accounts"][0]["name"], "Home");
  // The whole reply is searched, ids included, so an id that contained the key's text would fail
  // here too.
  EXPECT_EQ(view.dump().find("sk-"), std::string::npos) << "keys never leave";

  // The second account is put in use first, so that removing it forces a handover; removing an
  // idle account would not test that.
  change({{"maker", "deepseek"}, {"use", second}});
  change({{"maker", "deepseek"}, {"remove", second}});
  EXPECT_EQ(s.api_keys["deepseek"], "sk-1") << "the first account left takes over";
  view = change({{"maker", "deepseek"}, {"remove", first}});
  EXPECT_FALSE(s.api_keys.contains("deepseek")) << "the last account's key goes with it";
  EXPECT_FALSE(view.contains("deepseek"));

  // The command that only lists must agree with the reply to the last change, so both give the
  // page the same picture.
  auto listed = own.run(cmd_ai_accounts, "ai_accounts", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(*listed), view);
  EXPECT_TRUE(own.run(cmd_ai_account, "ai_account", {{"change", "not an object"}})) << "changes nothing, still answers";
}

// Counts log entries, not occurrences: an entry that holds the text twice adds one. The search
// runs over the entry's JSON form, so it finds the text in any field.
int log_count(test::WindowClient& window, const std::string& text) {
  int n = 0;
  for (const auto& entry : window.call("get_logs"))
    if (entry.dump().find(text) != std::string::npos) ++n;
  return n;
}

// Fills the form from the program's current state, so saving it with nothing laid over is a save
// without changes. The view must hold each listed key, because reading a missing key from a const
// json is undefined. A null in the overlay is stored as null here, not taken as a removal as in
// patch_with.
json patch_from(const json& view, const json& over) {
  json p;
  for (const char* key : {"port", "openai_key", "ollama_url", "use_openai", "use_ollama", "use_chatgpt", "use_bridge",
                          "bridge_url", "use_claude_desktop", "claude_reply_dir", "claude_cli_dir",
                          "keep_text_copies"})
    p[key] = view[key];
  for (auto& [k, v] : over.items()) p[k] = v;
  return p;
}

// Any HTTP status counts as an answer, even an error; status 0 stands for no reply at all. The
// question is only whether something listens on the port.
bool answers_root(int port) {
  auto reply = test::send_http(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port),
                               std::chrono::seconds(5));
  return reply.status != 0;
}

TEST(SaveSettings, ANewPortMovesTheApiAndTheSamePortRestartsNothing) {
  test::RunningWindow running;
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  ASSERT_TRUE(test::wait_until([&] { return answers_root(running.api_port); }));
  const auto ready_line = fmt::format("Ready for the phone on port {}", running.api_port);
  // The first start must be in the log before anything is saved; otherwise its line could arrive
  // later and spoil the count at the end.
  ASSERT_TRUE(test::wait_until([&] { return log_count(window, ready_line) == 1; }));

  // The same port again: no second listener start.
  const int moved = test::free_tcp_port();
  // The reply to a save is null, and the form is rebuilt from the state before each save, so the
  // second one differs from the first by the port alone.
  EXPECT_EQ(window.call("save_settings", {{"patch", patch_from(running.state(), {})}}), nullptr);
  EXPECT_EQ(window.call("save_settings", {{"patch", patch_from(running.state(), {{"port", moved}})}}), nullptr);
  EXPECT_TRUE(test::wait_until([&] { return answers_root(moved); })) << "the new port answers";
  // The fixture's api_port doesn't follow the save, so it still names the old port, which has to
  // fall silent.
  EXPECT_TRUE(test::wait_until([&] { return !answers_root(running.api_port); })) << "the old one no longer";
  // The line searched for includes the old port number, so the start on the new port isn't
  // counted. A second match would mean that the unchanged save had started the old listener again.
  EXPECT_EQ(log_count(window, ready_line), 1) << "the unchanged save restarted nothing";
  EXPECT_EQ(running.state()["port"], moved);
}

TEST(SaveSettings, ARelayChangeReconnectsOnceAndAnUnchangedSaveDoesNot) {
  test::FakeRelay relay;
  test::RunningWindow running(json{{"use_bridge", true}, {"bridge_url", relay.base_url()}});
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  // The first connection has to be made before the saves, so that later handshakes can be put down
  // to them.
  ASSERT_TRUE(relay.wait_for([&] { return relay.handshakes().size() == 1; }));

  // The same address written otherwise (a trailing "/") is the same relay.
  EXPECT_EQ(window.call("save_settings", {{"patch", patch_from(running.state(), {{"bridge_url", relay.base_url() + "/"}})}}),
            nullptr);
  // The scheme in capitals is another text: the relay is restarted.
  auto shouted = relay.base_url();
  // Replaces the four letters of "http". Schemes are not case-sensitive, so the address still
  // leads to the fake relay although its text differs.
  shouted.replace(0, 4, "HTTP");
  EXPECT_EQ(window.call("save_settings", {{"patch", patch_from(running.state(), {{"bridge_url", shouted}})}}), nullptr);
  // Waits for at least two handshakes and a live connection, then asks for exactly two. One is
  // from the start and one from the capitals; a third would mean that the added slash had caused a
  // reconnect.
  ASSERT_TRUE(relay.wait_for([&] { return relay.handshakes().size() >= 2; }));
  EXPECT_TRUE(relay.wait_for([&] { return relay.connected(); }));
  EXPECT_EQ(relay.handshakes().size(), 2u);
  EXPECT_EQ(running.state()["bridge_url"], shouted);
}

TEST(SaveApiKey, BringsTheProvidersModelsIntoTheStateAfterTheRefresh) {
  test::FakeHttpServer provider;
  provider.otherwise([](const test::FakeRequest& req) {
    // The fake lists its models only for the trimmed key and answers 404 to the rest. Models in
    // the state therefore prove that " sk-test " was trimmed and sent as the bearer token.
    if (!req.path.ends_with("/models") || req.header("Authorization") != "Bearer sk-test") {
      test::FakeAnswer missing;
      missing.status = 404;
      return missing;
    }
    test::FakeAnswer answer;
    answer.pieces = {{0, R"({"data":[{"id":"fake-chat-1"},{"id":"fake-chat-2"}]})"}};
    return answer;
  });
  test::RunningWindow running;
  // The provider's address goes into the overrides before the start, since the program gets the
  // path of that file through its environment.
  running.services({{"deepseek", provider.base_url()}});
  auto& window = running.start();
  ASSERT_TRUE(window.ready());
  EXPECT_EQ(window.call("save_api_key", {{"provider", "deepseek"}, {"key", " sk-test "}}), nullptr);
  std::vector<std::string> listed;
  // The save may answer before the refresh is done, so the state is polled. The list is cleared on
  // each round; otherwise models seen twice would add up to a wrong count.
  EXPECT_TRUE(test::wait_until([&] {
    listed.clear();
    const json view = running.state();
    for (const auto& m : view["models"])
      if (m["backend"] == "deepseek") listed.push_back(m["id"]);
    return listed.size() == 2;
  })) << "models of the new key";
  // The ids gain the provider's name and a slash in front, as in "deepseek/fake-chat-1", and keep
  // the order in which the provider listed them.
  EXPECT_EQ(listed, (std::vector<std::string>{"deepseek/fake-chat-1", "deepseek/fake-chat-2"}));
}

}  // namespace
}  // namespace tovan
