// The real program's gpt/screen and gpt/action routes on scene files: the
// Codex app started or reopened for the phone, pictures saved and pasted,
// callers' files kept to the pictures saved here, and the answers of a
// program that drives no windows.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/desktop_scene.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/window_client.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* k_gpt_code = "tovan-abcd-efgh-jkmn";

class GptProgram {
 public:
  // Starts the program with the scene (none: the release desktop).
  explicit GptProgram(const DesktopScene* scene) : port_(free_tcp_port()) {
    fs::create_directories(box_.data_dir());
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_gpt_code));
    hand_overrides(box_, json::object(), scene ? std::optional(*scene) : std::nullopt, scene_log());
    pid_ = box_.start({"--minimized"});
    started_ = box_.wait_for_log("Started Tovan Desktop") && wait_until([&] {
                 return send_http(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status == 200;
               }, std::chrono::seconds(30));
  }
  ~GptProgram() {
    ::kill(pid_, SIGTERM);
    box_.wait(pid_);
  }

  bool started() const { return started_; }
  HttpReply screen() {
    return send_http(port_,
                     fmt::format("GET /v1/tovan/gpt/screen HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\n\r\n",
                                 k_gpt_code),
                     std::chrono::seconds(60));
  }
  HttpReply act(const json& body) {
    const std::string text = body.dump();
    return send_http(port_,
                     fmt::format("POST /v1/tovan/gpt/action HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                 "Content-Length: {}\r\n\r\n{}",
                                 k_gpt_code, text.size(), text),
                     std::chrono::seconds(60));
  }
  // The message box as a GptAction from a fresh screen.
  json box_action(const std::string& what, json more) {
    auto reply = screen();
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto screen = json::parse(reply.body, nullptr, false);
    json action = {{"window", screen.value("window", "")}, {"context", screen.value("context", "")}, {"action", what}};
    for (const auto& n : screen.value("nodes", json::array()))
      if (n.value("role", "") == "edit")
        for (const char* key : {"id", "role", "text", "left", "top", "width", "height"}) action[key] = n[key];
    for (auto& [k, v] : more.items()) action[k] = v;
    return action;
  }
  // The messages the scene's box took, in order.
  std::vector<json> taken() const {
    std::vector<json> out;
    for (const auto& line : lines())
      if (line.contains("taken")) out.push_back(line["taken"]);
    return out;
  }
  bool scene_logged(std::string_view start) const {
    return std::ranges::any_of(lines(), [&](const json& l) { return l.value("input", "").starts_with(start); });
  }
  // The file log's writer takes queued lines in rounds: a line the program
  // wrote before its answer may reach the file a moment after it.
  bool logged(const std::string& text) const { return box_.wait_for_log(text, std::chrono::seconds(10)); }
  std::vector<fs::path> attachments() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(attachments_dir(), ec)) out.push_back(e.path());
    return out;
  }
  fs::path attachments_dir() const { return home() / "Tovan" / "attachments"; }
  fs::path home() const {
    for (const auto& v : box_.env())
      if (v.starts_with("HOME=")) return v.substr(5);
    return {};
  }
  const ProgramSandbox& box() const { return box_; }

 private:
  fs::path scene_log() const { return box_.root() / "scene-log.jsonl"; }
  std::vector<json> lines() const {
    std::vector<json> out;
    const std::string text = fs::exists(scene_log()) ? read_file(scene_log()) : std::string();
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      auto line = json::parse(text.substr(at, end == std::string::npos ? std::string::npos : end - at), nullptr, false);
      if (line.is_object()) out.push_back(std::move(line));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  ProgramSandbox box_;
  int port_;
  pid_t pid_ = 0;
  bool started_ = false;
};

std::string error_message(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

TEST(GptProgram, StartsTheAppForTheScreenAndSendsPicturesFromThePhone) {
  const auto scene = gpt_desktop_scene({.running = false});
  GptProgram program(&scene);
  ASSERT_TRUE(program.started());

  auto screen = program.screen();
  ASSERT_EQ(screen.status, 200) << screen.body;
  EXPECT_TRUE(program.logged("Started Codex for the phone"));
  EXPECT_TRUE(program.scene_logged("start store app OpenAI.Codex_2p2nqsd0c76g0!App --force-renderer-accessibility"));
  EXPECT_EQ(json::parse(screen.body)["context"], "Plan the trip");

  // One picture as a data address and a word.
  auto sent = program.act(program.box_action(
      "send", {{"input", "  Look  "}, {"images", {"data:image/png;base64," + base64_encode(k_png)}}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"ok":true})");
  auto saved = program.attachments();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".png");
  EXPECT_TRUE(saved[0].filename().string().starts_with("photo-"));
  EXPECT_EQ(read_file(saved[0]), k_png);
  EXPECT_EQ(fs::status(saved[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto taken = program.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["text"], "Look\n\nSent from the phone, saved on this PC: " + saved[0].string());
  EXPECT_EQ(taken[0]["files"], json::array({saved[0].string()}));

  // Only spaces and a bare Base64 picture: the note line alone.
  sent = program.act(program.box_action("send", {{"input", "   "}, {"images", {base64_encode("\xff\xd8\xff jpeg")}}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  taken = program.taken();
  ASSERT_EQ(taken.size(), 2u);
  const std::string jpg = taken[1]["files"][0];
  EXPECT_TRUE(jpg.ends_with(".jpg")) << jpg;
  EXPECT_EQ(taken[1]["text"], "Sent from the phone, saved on this PC: " + jpg);

  // Pictures that don't decode, and one too many: refused before anything is saved or typed.
  auto bad = program.act(program.box_action("send", {{"input", "x"}, {"images", {"data:image/png;base64,abc", 5}}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_message(bad), "The picture didn't arrive. Send it again.");
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(base64_encode(k_png));
  auto many = program.act(program.box_action("send", {{"input", "x"}, {"images", eleven}}));
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(error_message(many), "Send at most 10 pictures at once.");
  EXPECT_EQ(program.attachments().size(), 2u);
  EXPECT_EQ(program.taken().size(), 2u);

  // A caller's own paths: only pictures saved here before are pasted.
  const fs::path outside = program.box().root() / "secret.txt";
  write_file(outside, "not for the cloud");
  sent = program.act(program.box_action(
      "send", {{"input", "with files"}, {"files", {outside.string(), saved[0].string(), "/etc/passwd", 3}}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  taken = program.taken();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2]["text"], "with files");
  EXPECT_EQ(taken[2]["files"], json::array({saved[0].string()}));

  // An action read from another window.
  auto changed = program.act(program.box_action("type", {{"input", "x"}, {"window", "12345"}}));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(error_message(changed), "The GPT window changed. Refresh and try again.");
}

TEST(GptProgram, ReopensAnAppWithoutTheSwitchButRestartsNothingElse) {
  {
    const auto scene = gpt_desktop_scene({.with_switch = false});
    GptProgram program(&scene);
    ASSERT_TRUE(program.started());
    auto screen = program.screen();
    ASSERT_EQ(screen.status, 200) << screen.body;
    EXPECT_TRUE(program.logged("Reopened Codex so the phone can read and type into it"));
    EXPECT_TRUE(program.scene_logged("stop process 5150"));
  }
  auto scene = gpt_desktop_scene();
  scene.mutable_json()["windows"][0]["elements"] = json::array();
  GptProgram program(&scene);
  ASSERT_TRUE(program.started());
  auto screen = program.screen();
  EXPECT_EQ(screen.status, 503);
  EXPECT_EQ(error_message(screen),
            "ChatGPT isn't exposing its chat controls to Windows accessibility yet. Enable screen-reader support in "
            "ChatGPT, or restart it with --force-renderer-accessibility.");
  EXPECT_FALSE(program.scene_logged("stop process"));
  EXPECT_FALSE(program.scene_logged("start store app"));
}

TEST(GptProgram, SaysTheAppIsNotAvailableWhereNoWindowsAreDriven) {
  GptProgram program(nullptr);
  ASSERT_TRUE(program.started());
  auto screen = program.screen();
  EXPECT_EQ(screen.status, 503);
  EXPECT_EQ(error_message(screen), "ChatGPT Desktop isn't available on this system.");
  auto act = program.act({{"window", "1"}, {"action", "send"}, {"input", "x"}, {"images", {base64_encode(k_png)}}});
  EXPECT_EQ(act.status, 409);
  EXPECT_EQ(error_message(act), "ChatGPT Desktop isn't available on this system.");
  EXPECT_TRUE(program.attachments().empty());
}

}  // namespace
}  // namespace tovan::test
