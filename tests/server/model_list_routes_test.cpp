// GET /v1/models and /models through the real server, with the models of a
// loopback Ollama and a loopback custom provider, and Claude Desktop's chats
// from session files in a temporary profile.
#include <fstream>

#include <nlohmann/json.hpp>

#include "models/model_sources.h"
#include "server/fixture.h"
#include "support/desktop_scene.h"
#include "support/fake_http.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// The whole document goes out as one piece, so the answers of both fakes arrive unsplit here.
FakeAnswer json_answer(const json& body) {
  FakeAnswer answer;
  answer.pieces = {{0, body.dump()}};
  return answer;
}

// Runs each test against two loopback backends that offer three models between them: one from
// Ollama, then m1 and m2 from the custom provider. SetUp points the settings at the fakes before
// the server starts; a test then narrows the settings or adds session files, asks through models()
// and reads the effects in the logs, the fakes' request lists and state_.
class ModelListRoute : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The sources are not reached through state_, so a new fixture doesn't clear them; they are
    // emptied before and after each test to keep one test's models out of the next.
    change_model_sources([](ModelSources& s) { s = {}; });
    // The innermost pair of braces is an object and the one around it an array:
    // {"models":[{"name":"llama3.2:latest"}]}.
    ollama_.set("GET", "/api/tags", json_answer({{"models", {{{"name", "llama3.2:latest"}}}}}));
    provider_.server.on("GET", "/v1/models", json_answer({{"data", {{{"id", "m1"}}, {{"id", "m2"}}}}}));
    // With the other backends off, the expected lists hold nothing but the fakes' models. A test
    // that wants Claude Desktop turns it back on itself.
    set_settings([&](Settings& s) {
      s.use_claude_desktop = s.use_chatgpt = s.use_openai = false;
      s.use_ollama = true;
      s.ollama_url = ollama_.base_url();
      s.custom_url = provider_.base_url();
    });
    start_server();
  }
  void TearDown() override {
    ServerTest::TearDown();
    change_model_sources([](ModelSources& s) { s = {}; });
  }
  // A Claude Desktop session file in the temporary profile.
  void desktop_chat(const std::string& file, const json& value) {
    // Has to lie below the folder APPDATA is set to. The file name carries no meaning for the
    // tests: a.json and c.json describe the same session through their cliSessionId.
    const auto folder = profile_.path() / "appdata" / "Claude" / "claude-code-sessions" / "account" / "workspace";
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a request can read it.
    std::ofstream(folder / file) << value.dump();
  }
  // A wrong status is reported but doesn't stop the test. Parsing without exceptions turns an
  // unreadable body into a discarded value.
  json models(std::string_view path, std::string_view code = k_code) {
    auto reply = call("GET", path, with_code({}, std::string(code)));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  // The route's own activity lines.
  std::vector<std::string> fetch_lines() {
    std::vector<std::string> out;
    for (auto& line : log_lines("info"))
      if (line.starts_with("Phone fetched")) out.push_back(std::move(line));
    return out;
  }

  // Must stay above the three variables: members are initialised in the order of declaration, and
  // each of those builds its value from this path.
  TempDir profile_;
  ScopedEnv appdata_{"APPDATA", (profile_.path() / "appdata").c_str()};
  ScopedEnv local_{"LOCALAPPDATA", (profile_.path() / "local").c_str()};
  ScopedEnv home_{"HOME", (profile_.path() / "home").c_str()};
  FakeOllama ollama_;
  FakeProvider provider_{"/v1"};
};

json model(const std::string& id, const std::string& owner) {
  return {{"id", id}, {"object", "model"}, {"owned_by", owner}};
}

TEST_F(ModelListRoute, BothPathsRefreshAndListTheSwitchedOnModels) {
  // Switched off by the id the list shows, with the backend's prefix, and not by the provider's
  // own "m2". That leaves two of the three models.
  set_settings([](Settings& s) { s.disabled = {"custom/m2"}; });
  const json want = {{"object", "list"},
                     {"data", {model("ollama/llama3.2:latest", "ollama"), model("custom/m1", "custom")}}};
  for (const auto* path : {"/v1/models", "/models"}) EXPECT_EQ(models(path), want) << path;
  EXPECT_EQ(ollama_.server.requests().size(), 2u);  // one refresh per request
  EXPECT_EQ(fetch_lines(), (std::vector<std::string>{"Phone fetched the model list (2 models)",
                                                    "Phone fetched the model list (2 models)"}));
  // The switched-off model is still counted in its backend's status.
  std::lock_guard lock(state_->backends_mutex);
  EXPECT_EQ(state_->backends["custom"], "2 models");
}

TEST_F(ModelListRoute, ClaudeDesktopChatsJoinOnlyForChatsEqualToOne) {
  // Two files share s-old: the one active at 2000 beats the one at 1000, so its title is the
  // renamed one. The archived chat is left out although 4000 is the latest time of all.
  desktop_chat("a.json", {{"cliSessionId", "s-old"}, {"title", "Older chat"}, {"lastActivityAt", 1000}});
  desktop_chat("b.json", {{"cliSessionId", "s-new"}, {"title", "Newer chat"}, {"lastActivityAt", 3000}});
  desktop_chat("c.json", {{"cliSessionId", "s-old"}, {"title", "Older chat renamed"}, {"lastActivityAt", 2000}});
  desktop_chat("d.json",
               {{"cliSessionId", "s-gone"}, {"title", "Archived"}, {"lastActivityAt", 4000}, {"isArchived", true}});
  // Newest first: s-new at 3000, then s-old at 2000. Chats carry a name, which the plain models
  // don't have.
  const json chats = {
      {{"id", "claude-desktop-id/s-new"}, {"object", "model"}, {"owned_by", "claude-desktop"}, {"name", "Newer chat"}},
      {{"id", "claude-desktop-id/s-old"},
       {"object", "model"},
       {"owned_by", "claude-desktop"},
       {"name", "Older chat renamed"}}};
  struct Case {
    std::string path;
    bool desktop_on;
    bool with_chats;
  };
  // The value is compared after decoding, so %31 counts as 1, but as text, so 01 does not. With
  // Claude Desktop switched off, even chats=1 adds nothing.
  const std::vector<Case> cases = {
      {"/v1/models?chats=1", true, true},    {"/models?chats=1", true, true},
      {"/v1/models?chats=%31", true, true},  {"/v1/models?chats=1", false, false},
      {"/v1/models?chats=true", true, false}, {"/v1/models?chats=01", true, false},
      {"/v1/models?chats=yes", true, false}, {"/v1/models", true, false},
  };
  const json models_only = {model("ollama/llama3.2:latest", "ollama"), model("custom/m1", "custom"),
                             model("custom/m2", "custom")};
  {
    // Where Claude Desktop's window can be driven.
    ScopedDesktop drivable{DesktopScene{}};
    for (const auto& c : cases) {
      set_settings([&](Settings& s) { s.use_claude_desktop = c.desktop_on; });
      const auto data = models(c.path)["data"];
      ASSERT_TRUE(data.is_array()) << c.path;
      // Chats are expected after all the models, since arrays compare in order.
      json want = models_only;
      if (c.with_chats)
        for (const auto& chat : chats) want.push_back(chat);
      EXPECT_EQ(data, want) << c.path << " desktop " << c.desktop_on;
    }
    // The front line belongs to the first case: three models and two chats make 5.
    EXPECT_EQ(fetch_lines().front(), "Phone fetched the model list (5 models)");
  }
  // Where it can't, its chats are not offered as models.
  set_settings([&](Settings& s) { s.use_claude_desktop = true; });
  // Same setting and query as the first case, but the scoped desktop has ended with its block;
  // that alone takes the chats away.
  EXPECT_EQ(models("/v1/models?chats=1")["data"], models_only);
}

TEST_F(ModelListRoute, NothingSwitchedOnGivesAnEmptyList) {
  set_settings([](Settings& s) { s.disabled = {"ollama/llama3.2:latest", "custom/m1", "custom/m2"}; });
  // Having no models is still a 200, and data must be an empty array, not null or absent.
  EXPECT_EQ(models("/v1/models"), (json{{"object", "list"}, {"data", json::array()}}));
  EXPECT_EQ(fetch_lines(), (std::vector<std::string>{"Phone fetched the model list (0 models)"}));
}

TEST_F(ModelListRoute, AWrongCodeIsRefusedWithoutARefresh) {
  auto reply = call("GET", "/v1/models", with_code({}, "tovan-wrong-code-here"));
  EXPECT_EQ(reply.status, 401);
  // Neither fake was contacted and no backend status was written, so the code is checked before
  // any refresh begins.
  EXPECT_TRUE(ollama_.server.requests().empty());
  EXPECT_TRUE(provider_.server.requests().empty());
  std::lock_guard lock(state_->backends_mutex);
  EXPECT_TRUE(state_->backends.empty());
}

}  // namespace
}  // namespace tovan::test
