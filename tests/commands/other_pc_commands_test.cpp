// The window's calls to this PC's API (the running server) and to another
// PC's through a loopback stand-in for the relay.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "core/base64.h"
#include "core/runtime.h"
#include "core/state.h"
#include "server/server.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PcAnswer {
  bool ok;
  std::string json;
};

PcAnswer run(const std::string& command, const json& args) {
  auto promise = std::make_shared<std::promise<PcAnswer>>();
  auto future = promise->get_future();
  dispatch_command(platform::CommandCall{
      command, args.dump(), [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }});
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer in time"};
  return future.get();
}

std::string rejection(const std::string& text) { return json(text).dump(); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window's commands reach one state per process: one server, one relay
// stand-in and one set of folders for all the tests here.
struct World {
  World() {
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    start_runtime();
    auto fresh = std::make_shared<AppState>();
    fresh->settings_path = dir / "settings.json";
    manage_state(fresh);
    state = managed_state();  // another test of this program may have set it first
    {
      std::lock_guard lock(state->settings_mutex);
      Settings& s = state->settings;
      s.access_code = "tovan-abcd-efgh-jkmn";
      s.port = static_cast<uint16_t>(test::free_tcp_port());
      s.require_2fa = true;  // this PC's own calls pass without a phone's token
      s.pc_id = "this-pc";
      s.bridge_url = relay.base_url() + "//";
      s.other_pcs = {{"pc-2", "code-2", "", "windows"}, {"pc-3", "code-3", "Study", "linux"}};
      s.claude_reply_dir.clear();
    }
    restart_server(state);
    const auto listening = fmt::format("Listening on port {}", state->settings.port);
    started = test::wait_until([&] { return server_status(*state) == listening; });
  }
  test::TempDir dir;
  test::TempDir profile;
  test::FakeHttpServer relay;
  std::shared_ptr<AppState> state;
  bool started = false;
};

World& world() {
  static World* w = new World();  // outlives the tests: the server's tasks may still hold it at exit
  return *w;
}

class PcCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world().started);
    relay_.clear_requests();
  }
  test::TempDir& dir_ = world().dir;
  test::FakeHttpServer& relay_ = world().relay;
};

TEST_F(PcCommands, PcCallReachesThisPcAndOthersThroughTheRelay) {
  const PcAnswer where = run("pc_call", {{"pc", nullptr}, {"method", "GET"}, {"path", "/tovan/where"}});
  ASSERT_TRUE(where.ok) << where.json;
  EXPECT_EQ(json::parse(where.json)["pc_id"], "this-pc");
  EXPECT_EQ(run("pc_call", {{"pc", ""}, {"method", "get"}, {"path", "/tovan/files/get?path=%2Fnone"}}).json,
            rejection("That file isn't on the PC any more."));
  EXPECT_EQ(run("pc_call", {{"method", "GET"}, {"path", "/nowhere"}}).json,
            rejection("This PC didn't answer (404 Not Found)"));

  test::FakeAnswer fine;
  fine.pieces.push_back({0, R"({"b":1,"a":[true]})"});
  relay_.on("GET", "/p/pc-2/v1/tovan/where", fine);
  relay_.on("POST", "/p/pc-3/v1/chat/completions", fine);
  relay_.on("GET", "/p/pc-2/v1/bad", test::error_answer(502, "<html>bad gateway</html>", "text/html"));
  relay_.on("GET", "/p/pc-3/v1/refused", test::error_answer(401, R"({"error":{"message":"Wrong code."}})"));

  const PcAnswer other = run("pc_call", {{"pc", "pc-2"}, {"method", "DELETE"}, {"path", "/tovan/where"}, {"body", {1}}});
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.json, R"({"a":[true],"b":1})");
  EXPECT_EQ(run("pc_call", {{"pc", "pc-3"}, {"method", "post"}, {"path", "/chat/completions"}}).json,
            R"({"a":[true],"b":1})");
  EXPECT_EQ(run("pc_call", {{"pc", "pc-2"}, {"method", "GET"}, {"path", "/bad"}}).json,
            rejection("That computer didn't answer (502 Bad Gateway)"));
  EXPECT_EQ(run("pc_call", {{"pc", "pc-3"}, {"method", "GET"}, {"path", "/refused"}}).json, rejection("Wrong code."));
  const auto seen = relay_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer code-2");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer code-3");
  for (const auto& request : seen) EXPECT_FALSE(request.header("x-tovan-local")) << request.target;

  relay_.clear_requests();
  EXPECT_EQ(run("pc_call", {{"pc", "pc-9"}, {"method", "GET"}, {"path", "/tovan/where"}}).json,
            rejection("That computer isn't known here"));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(PcCommands, PcPictureGivesADataAddress) {
  test::FakeAnswer png;
  png.content_type = "image/png";
  png.pieces.push_back({0, "\x89PNG"});
  relay_.on("GET", "/p/pc-2/v1/pic", png);
  test::FakeAnswer untyped = png;
  untyped.content_type.clear();
  relay_.on("GET", "/p/pc-2/v1/untyped", untyped);
  EXPECT_EQ(run("pc_picture", {{"pc", "pc-2"}, {"path", "/pic"}}).json,
            json("data:image/png;base64," + base64_encode("\x89PNG")).dump());
  EXPECT_EQ(run("pc_picture", {{"pc", "pc-2"}, {"path", "/untyped"}}).json,
            json("data:image/jpeg;base64," + base64_encode("\x89PNG")).dump());
  EXPECT_EQ(run("pc_picture", {{"pc", "pc-2"}, {"path", "/missing"}}).json, rejection("no picture (404 Not Found)"));
}

TEST_F(PcCommands, UploadFileSendsPiecesOfTwoMebibytes) {
  const fs::path file = dir_ / "five.bin";
  std::string bytes;
  for (size_t i = 0; i < 5 * 1024 * 1024; ++i) bytes += static_cast<char>(i % 251);
  test::write_file(file, bytes);

  // To this PC: the real upload route puts the file together.
  const PcAnswer local = run("upload_file", {{"path", file.string()}});
  ASSERT_TRUE(local.ok) << local.json;
  const fs::path stored = json::parse(local.json).get<std::string>();
  EXPECT_EQ(stored.filename(), "five.bin");
  EXPECT_EQ(read_all(stored), bytes);

  // To another PC: the pieces' offsets, and the path from the last answer.
  std::mutex mutex;
  std::vector<std::string> ats;
  relay_.on("POST", "/p/pc-3/v1/tovan/upload", [&](const test::FakeRequest& request) {
    const auto at = request.target.substr(request.target.find("&at=") + 4);
    std::lock_guard lock(mutex);
    ats.push_back(at.substr(0, at.find('&')));
    test::FakeAnswer answer;
    const bool last = ats.back() == "4194304";
    answer.pieces.push_back({0, last ? R"({"done":true,"have":5242880,"path":"C:\\up\\five.bin"})" : R"({"done":false})"});
    return answer;
  });
  EXPECT_EQ(run("upload_file", {{"pc", "pc-3"}, {"path", file.string()}}).json, json("C:\\up\\five.bin").dump());
  EXPECT_EQ(ats, (std::vector<std::string>{"0", "2097152", "4194304"}));
  const auto sent = relay_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].target.find("name=five.bin&at=0&total=5242880") != std::string::npos) << sent[0].target;
  EXPECT_EQ(sent[0].body.size(), 2'097'152u);
  EXPECT_EQ(sent[2].body.size(), 1'048'576u);

  // Never done: the file ends first.
  relay_.on("POST", "/p/pc-2/v1/tovan/upload", test::FakeAnswer{});
  EXPECT_EQ(run("upload_file", {{"pc", "pc-2"}, {"path", file.string()}}).json,
            rejection("The file ended before it was all sent."));
  relay_.on("POST", "/p/pc-2/v1/tovan/upload", test::error_answer(400, R"({"error":{"message":"No room."}})"));
  EXPECT_EQ(run("upload_file", {{"pc", "pc-2"}, {"path", file.string()}}).json, rejection("No room."));

  relay_.clear_requests();
  test::write_file(dir_ / "empty.bin", "");
  EXPECT_EQ(run("upload_file", {{"pc", "pc-2"}, {"path", (dir_ / "empty.bin").string()}}).json,
            rejection("That file is empty."));
  EXPECT_EQ(run("upload_file", {{"pc", "pc-9"}, {"path", (dir_ / "none").string()}}).json,
            rejection("That computer isn't known here"));
  EXPECT_TRUE(relay_.requests().empty());
}

// A pipe held the command's thread until a writer came, a device never
// ended; each answers at once, and a file larger than the target's disk is
// refused there before it makes anything.
TEST_F(PcCommands, UploadFileTakesOnlyRegularFilesAndAnswersAtOnce) {
  for (const auto& special : test::make_special_files(dir_.path(), ".bin")) {
    const std::string want = special.kind == "huge"     ? "That piece doesn't fit the file."
                             : special.kind == "socket" ? "No such device or address"
                                                        : "Invalid argument";
    EXPECT_EQ(run("upload_file", {{"path", special.path.string()}}).json, rejection(want)) << special.kind;
  }
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

TEST_F(PcCommands, OtherPcsAreListedWithoutTheirCodes) {
  const PcAnswer list = run("other_pcs", json::object());
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_EQ(list.json.find("code-"), std::string::npos);
  const json value = json::parse(list.json);
  EXPECT_TRUE(value["me"].is_string());
  EXPECT_EQ(value["pcs"], json::parse(R"([{"id":"pc-2","kind":"windows","name":""},
                                          {"id":"pc-3","kind":"linux","name":"Study"}])"));
}

TEST_F(PcCommands, OtherPcsChatsAndHistoriesComeThroughTheRelay) {
  test::FakeAnswer chats;
  chats.pieces.push_back({0, R"({"chats":[{"id":"x","title":"Plan"}]})"});
  relay_.on("GET", "/p/pc-3/v1/tovan/claude/chats", chats);
  relay_.on("GET", "/p/pc-2/v1/tovan/claude/chats", test::error_answer(502, "<html>bad gateway</html>", "text/html"));
  test::FakeAnswer history;
  history.pieces.push_back({0, R"({"messages":[{"role":"user","text":"hi"}]})"});
  relay_.on("GET", "/p/pc-3/v1/tovan/claude/history", history);
  test::FakeAnswer huge;
  huge.pieces.push_back({0, "[\"" + std::string(17 * 1024 * 1024, 'a') + "\"]"});
  relay_.on("GET", "/p/pc-2/v1/tovan/claude/history", huge);

  EXPECT_EQ(run("other_pc_chats", {{"id", "pc-3"}}).json, R"({"chats":[{"id":"x","title":"Plan"}]})");
  EXPECT_EQ(run("other_pc_chats", {{"id", "pc-2"}}).json, rejection("That computer didn't answer (502 Bad Gateway)"));
  EXPECT_EQ(run("other_pc_history", {{"id", "pc-3"}, {"title", "a b&c"}, {"chat", "é/1"}}).json,
            R"({"messages":[{"role":"user","text":"hi"}]})");
  const PcAnswer too_large = run("other_pc_history", {{"id", "pc-2"}, {"title", "t"}, {"chat", "c"}});
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.json, rejection("The answer is larger than 16 MiB."));

  const auto seen = relay_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer code-3");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer code-2");
  EXPECT_EQ(seen[2].target, "/p/pc-3/v1/tovan/claude/history?title=a%20b%26c&after=0&id=%C3%A9%2F1");
  for (const auto& request : seen) EXPECT_FALSE(request.header("x-tovan-local")) << request.target;

  relay_.clear_requests();
  EXPECT_EQ(run("other_pc_chats", {{"id", "pc-9"}}).json, rejection("That computer isn't known here"));
  EXPECT_EQ(run("other_pc_history", {{"id", "PC-3"}, {"title", "t"}, {"chat", "c"}}).json,
            rejection("That computer isn't known here"));
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// The window's own ask against a stand-in for this PC's chat API: the shapes
// an answer can take, and the request it sends.
TEST_F(PcCommands, DesktopAskReadsWhatItsOwnServerAnswers) {
  test::FakeHttpServer own;
  own.on("POST", "/v1/chat/completions", [](const test::FakeRequest& request) {
    const json body = json::parse(request.body);
    const std::string model = body["model"];
    test::FakeAnswer answer;
    if (model == "error-body") return test::error_answer(400, R"({"error":{"message":"Model off."}})");
    if (model == "other-error") return test::error_answer(502, R"({"error":"plain","choices":[{"message":{"content":"x"}}]})");
    if (model == "not-json") return test::error_answer(200, "<html>", "text/html");
    if (model == "parts") answer.pieces.push_back({0, R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})"});
    if (model == "images")
      answer.pieces.push_back({0, R"({"choices":[{"message":{"content":"two"}}],"tovan_images":["QQ==",{"x":[1]}]})"});
    return answer;
  });
  const uint16_t port = world().state->settings.port;
  {
    std::lock_guard lock(world().state->settings_mutex);
    world().state->settings.port = static_cast<uint16_t>(own.port());
  }
  const struct {
    std::string model;
    bool ok;
    std::string json;
  } cases[] = {
      {"error-body", false, rejection("Model off.")},
      {"other-error", true, R"({"images":null,"text":"x"})"},
      {"parts", true, R"({"images":null,"text":""})"},
      {"images", true, R"({"images":["QQ==",{"x":[1]}],"text":"two"})"},
  };
  for (const auto& c : cases) {
    const PcAnswer answer = run("desktop_ask", {{"model", c.model}, {"messages", {{"k", "v"}}}});
    EXPECT_EQ(answer.ok, c.ok) << c.model;
    EXPECT_EQ(answer.json, c.json) << c.model;
  }
  const PcAnswer nonsense = run("desktop_ask", {{"model", "not-json"}, {"messages", nullptr}, {"askId", "a"}});
  EXPECT_FALSE(nonsense.ok);
  EXPECT_TRUE(json::parse(nonsense.json).get<std::string>().starts_with("That answer made no sense: ")) << nonsense.json;

  const auto seen = own.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tovan-abcd-efgh-jkmn");
  EXPECT_EQ(seen[0].header("x-tovan-local").value_or("").size(), 64u);
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"messages":{"k":"v"},"model":"error-body","stream":false,
                                                      "tovan_ask_id":"","tovan_folder":""})"));
  EXPECT_EQ(json::parse(seen.back().body)["tovan_ask_id"], "a");
  {
    std::lock_guard lock(world().state->settings_mutex);
    world().state->settings.port = port;
  }
}

}  // namespace
}  // namespace tovan
