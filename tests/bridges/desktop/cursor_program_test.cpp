// The real program: its start-up registration offers cursor-desktop/agent
// where Cursor's state database is, and answers a request for it with the
// window driver's sentence when there is no Agents window to type into.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cursor_fixture.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written into settings.json as the access code and sent as the bearer token, so both sides use
// the same text.
constexpr const char* k_code = "tovan-abcd-efgh-jkmn";

HttpReply models(int port) {
  return send_http(port, fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer {}\r\n\r\n",
                                     k_code));
}

// Sends one user message and asks for a whole or a streamed reply. The body is dumped once, so
// Content-Length counts exactly the bytes that are sent.
HttpReply ask(int port, bool stream) {
  json body = {{"model", "cursor-desktop/agent"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  std::string text = body.dump();
  return send_http(port, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     k_code, text.size(), text));
}

TEST(CursorProgram, OfferedWhereInstalledAndSaysWhenItsWindowIsMissing) {
  ProgramSandbox box;
  // Chosen before the start because the program learns its port from settings.json, and the
  // requests below use the same number.
  const int port = free_tcp_port();
  fs::create_directories(box.data_dir());
  // Must be on disk before the start. The doubled braces are fmt's escape for the literal braces
  // of the JSON.
  write_file(box.data_dir() / "settings.json",
             fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                             "access_code": "{}"}})",
                         port, k_code));
  // The parent of the data folder plays the application data folder here. The database is made
  // before the start, since the offer depends on it being there.
  CursorStateDb db(box.data_dir().parent_path());
  db.chat("c1", "Plan");

  // A desktop with no windows: Cursor is offered only where windows can be driven.
  write_file(box.root() / "scene.json", "{}");
  write_file(box.root() / "overrides.json", json{{"desktop_scene", (box.root() / "scene.json").string()}}.dump());
  // The program is led to the empty scene in two steps: this variable names overrides.json, which
  // names scene.json. It has to be set before box.start.
  box.set_env("TOVAN_TEST_OVERRIDES", (box.root() / "overrides.json").string());
  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  std::string seen;
  // The model list is polled, as the start line in the log doesn't prove that the model is listed
  // yet. The last body is kept outside the lambda so that a timeout can print it.
  EXPECT_TRUE(wait_until([&] {
    auto reply = models(port);
    seen = reply.body;
    return reply.status == 200 && seen.find("cursor-desktop/agent") != std::string::npos;
  }, std::chrono::seconds(30))) << seen;

  // The whole reply must carry the failure as status 502 with the sentence in its body; for the
  // streamed one only the sentence is checked.
  auto whole = ask(port, false);
  EXPECT_EQ(whole.status, 502) << whole.body;
  EXPECT_NE(whole.body.find("Cursor: Cursor's Agents window isn't open on this PC."), std::string::npos) << whole.body;
  auto streamed = ask(port, true);
  EXPECT_NE(streamed.body.find("Cursor's Agents window isn't open on this PC."), std::string::npos) << streamed.body;
  ::kill(pid, SIGTERM);
  // A request to terminate must end in an orderly exit with code 0, even after two failed
  // requests.
  EXPECT_EQ(box.wait(pid), 0);
}

}  // namespace
}  // namespace tovan::test
