// Phone messages for a Cursor chat ("claude-desktop-id/cursor:<composer id>")
// through the real program on a scene of Cursor's Agents window: pictures
// saved and named under the text, a repeated message id not typed again, and
// no key sent while another window holds the front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cursor_fixture.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test::cursor_delivery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* k_code = "tovan-abcd-efgh-jkmn";

// Runs the real program in a sandbox against one desktop scene and talks to it only over loopback
// HTTP. What the program did on the desktop is read back from the scene log, not asked of the
// program.
class CursorDeliveryProgram {
 public:
  // Settings, database and scene overrides are all in place before start(), so the program finds
  // them from its first look. The constructor waits for the log line and then for a 200 from the
  // models route. These are EXPECT checks, so a failed start is reported but the test body still
  // runs.
  explicit CursorDeliveryProgram(const DesktopScene& scene) : port_(free_tcp_port()) {
    fs::create_directories(box_.data_dir());
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_code));
    // CursorStateDb adds Cursor/User/globalStorage below the folder it is given, so the parent of
    // the data folder plays the application data folder here.
    db_.emplace(box_.data_dir().parent_path());
    db_->chat("c1", "Plan");
    db_->composer("c1", {});
    hand_overrides(box_, json{{"timings", json::object()}}, scene, scene_log());
    pid_ = box_.start({"--minimized"});
    EXPECT_TRUE(box_.wait_for_log("Started Tovan Desktop"));
    EXPECT_TRUE(wait_until([&] { return models().status == 200; }, std::chrono::seconds(30)))
        << read_file(box_.log_file());
  }
  // Waiting after SIGTERM means the process has ended before db_ and box_ are destroyed.
  ~CursorDeliveryProgram() {
    ::kill(pid_, SIGTERM);
    box_.wait(pid_);
  }

  HttpReply models() {
    return send_http(port_, fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Authorization: Bearer {}\r\n\r\n",
                                        k_code));
  }
  // The content may be a plain string or an array of parts, since json holds either. The composer
  // id in the model name must be the one the constructor put in the database. Content-Length is
  // the byte count of the dumped body.
  HttpReply chat(const std::string& id, json content) {
    const std::string text = json{{"model", "claude-desktop-id/cursor:c1"},
                                  {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})},
                                  {"tovan_msg_id", id}}
                                 .dump();
    return send_http(port_,
                     fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                 "Content-Length: {}\r\n\r\n{}",
                                 k_code, text.size(), text),
                     std::chrono::seconds(60));
  }

  fs::path scene_log() const { return box_.root() / "scene-log.jsonl"; }
  // The scene log's "input" lines, and "taken: <text>" for each message sent.
  std::vector<std::string> scene_lines() const {
    std::vector<std::string> out;
    const std::string text = read_file(scene_log());
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // Parsing without exceptions turns a broken or half-written line into a discarded value,
      // which the next check skips. This matters because the log is read while the program is
      // still running.
      auto line = json::parse(text.substr(at, end - at), nullptr, false);
      at = end + 1;
      if (!line.is_object()) continue;
      if (line.contains("input")) out.push_back(line["input"].get<std::string>());
      if (line.contains("taken")) out.push_back("taken: " + line["taken"].value("text", ""));
    }
    return out;
  }
  std::vector<std::string> taken() const {
    std::vector<std::string> out;
    // "taken: " is 7 characters long, so "taken: Hi" gives "Hi".
    for (const auto& line : scene_lines())
      if (line.starts_with("taken: ")) out.push_back(line.substr(7));
    return out;
  }

 private:
  // Declared before db_ so that it is destroyed after it: the database connection closes while the
  // sandbox still exists.
  ProgramSandbox box_;
  std::optional<CursorStateDb> db_;
  int port_;
  pid_t pid_ = 0;
};

// A missing "error" key becomes null through operator[], which is not an object, so the raw body
// comes back and shows up in the failed comparison.
std::string error_of(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

// A missing flag, a status other than 200 and a body that is not a JSON object all count as false.
bool has_flag(const HttpReply& reply, const char* flag) {
  auto body = json::parse(reply.body, nullptr, false);
  return reply.status == 200 && body.is_object() && body.value(flag, false);
}

TEST(CursorDeliveryProgram, TwoPicturesAreNamedUnderTheTextAndARepeatIsNotTyped) {
  CursorDeliveryProgram program(cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"}));
  json content = json::array({{{"type", "text"}, {"text", "  Look at these"}}});
  // The two payloads differ in their last character, so these are two different pictures and not
  // one sent twice.
  for (const char* bytes : {"/9j/4AAQ", "/9j/4AAR"})
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::string("data:image/jpeg;base64,") + bytes}}}});
  auto sent = program.chat("k1", content);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_FALSE(has_flag(sent, "tovan_repeat"));
  ASSERT_EQ(program.taken().size(), 1u) << testing::PrintToString(program.scene_lines());
  const std::string text = program.taken()[0];
  const std::string head = "Look at these\n\nSent from the phone, saved on this PC:\n- ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // If no newline follows the first path, the length is still huge and substr() runs to the end of
  // the text. The check on second_at below then stops the test.
  const std::string first = text.substr(head.size(), text.find('\n', head.size()) - head.size());
  const size_t second_at = text.find("\n- ", head.size());
  ASSERT_NE(second_at, std::string::npos) << text;
  const std::string second = text.substr(second_at + 3);
  // No line may follow the second path, which pins the list to two entries.
  EXPECT_EQ(second.find('\n'), std::string::npos) << text;
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_regular_file(first)) << first;
  EXPECT_TRUE(fs::is_regular_file(second)) << second;

  auto repeat = program.chat("k1", content);
  EXPECT_TRUE(has_flag(repeat, "tovan_repeat")) << repeat.body;
  EXPECT_EQ(program.taken().size(), 1u);
}

TEST(CursorDeliveryProgram, NoWindowAndACoveringWindowSendNothingAndKeepTheIdFree) {
  const struct {
    const char* what;
    DesktopScene scene;
    const char* error;
  } cases[] = {
      {"no window", DesktopScene{}, "Cursor: Cursor's Agents window isn't open on this PC."},
      // The box takes no value: the paste is the only road, and another program holds the front.
      {"covered",
       cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1", .value_box = false}).covered_by_another_program(),
       "Cursor: Cursor's window isn't in front, so nothing was typed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CursorDeliveryProgram program(c.scene);
    // A second try is not taken for a repeat: the first one's id was let go.
    for (int round = 0; round < 2; ++round) {
      // Both rounds use id "n1". Had the first refusal kept the id, the second reply would be a
      // repeat and not another 502.
      auto refused = program.chat("n1", "Hello there");
      EXPECT_EQ(refused.status, 502) << refused.body;
      EXPECT_EQ(error_of(refused), c.error);
    }
    // Read once after both rounds, so the zero counts cover the two attempts together.
    const auto lines = program.scene_lines();
    for (const char* key : {"down Control", "down v", "down Enter", "down Escape"})
      EXPECT_EQ(std::ranges::count(lines, std::string(key)), 0) << key << "\n" << testing::PrintToString(lines);
    EXPECT_TRUE(program.taken().empty());
  }
}

}  // namespace
}  // namespace tovan::test::cursor_delivery
