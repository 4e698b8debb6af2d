// Phone messages with a message id through the real program on a Claude
// Desktop scene: a session file names the chat "s-trip" ("Trip"), its
// transcript says whether Claude still works in it, the scene's log file
// shows what reached which box, and the worker's passes are scaled down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/rfc3339.h"
#include "support/desktop_scene.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test::queue_program {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same code goes into the program's settings and into the Authorization header of the
// requests. If the two differed, the constructor would wait in vain for a 200.
constexpr const char* k_code = "tovan-abcd-efgh-jkmn";
constexpr const char* k_picture = "data:image/jpeg;base64,/9j/4AAQ";

// Uses the system clock because the program is a process of its own and can share no test clock
// with this one.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claude Desktop showing "Trip", its only chat.
DesktopScene trip_scene(const ClaudeSceneOptions& shape = {}) {
  // The caller's options are copied first and the chat set over them, so a test can vary something
  // like send_enabled but always gets the "Trip" chat.
  ClaudeSceneOptions options = shape;
  options.rows = {{"Trip", ""}};
  options.open_chat = "Trip";
  return claude_desktop_scene(options);
}

// As the last line of a transcript, this means that Claude still has the user's message to work
// on.
json user_line(const std::string& text) {
  return {{"type", "user"},
          {"timestamp", ms_to_rfc3339(wall_ms())},
          {"message", {{"role", "user"}, {"content", text}}}};
}

// The stop reason end_turn marks the answer as complete, so a transcript ending with this line
// counts as idle.
json finished_line(const std::string& text) {
  return {{"type", "assistant"},
          {"timestamp", ms_to_rfc3339(wall_ms())},
          {"message",
           {{"role", "assistant"},
            {"stop_reason", "end_turn"},
            {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// Runs the real program for the length of one test. The constructor lays out settings, session
// file, transcript and scene, starts the program and returns once it answers requests. Tests then
// talk to it over HTTP and learn what it did from the files it and the scene write. The destructor
// ends the process.
class QueueProgram {
 public:
  // busy: the chat's transcript ends with the user's line, written just now.
  QueueProgram(DesktopScene scene, bool busy, json timings = json::object()) : port_(free_tcp_port()) {
    fs::create_directories(box_.data_dir());
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_code));
    const auto sessions = box_.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc-1" / "ws";
    fs::create_directories(sessions);
    // Two links are made here: cliSessionId matches the transcript's file name s-trip.jsonl, and
    // the title matches the row shown in the scene. Changing one side alone would leave the chat
    // without its transcript or its window entry.
    write_file(sessions / "trip.json",
               json{{"cliSessionId", "s-trip"}, {"title", "Trip"}, {"lastActivityAt", wall_ms() - 1'000}}.dump());
    fs::create_directories(transcript().parent_path());
    write_file(transcript(), (busy ? user_line("build it") : finished_line("built")).dump() + "\n");
    json scaled = {{"queue_worker_period", 100},
                   {"queue_chat_spacing", 200},
                   {"claude_arrival_looks", 2},
                   {"claude_arrival_wait", 10}};
    // The test's own timings come last and replace the defaults above where both name the same
    // one.
    scaled.update(timings);
    hand_overrides(box_, json{{"timings", scaled}}, scene, scene_log());
    pid_ = box_.start({"--minimized"});
    // These are EXPECTs because a constructor can't use ASSERT, which returns a value-less result
    // from the function. A failed start therefore shows up here while the test itself goes on.
    EXPECT_TRUE(box_.wait_for_log("Started Tovan Desktop"));
    // The log line isn't taken as proof that requests are served, so the port is asked until it
    // answers 200.
    EXPECT_TRUE(wait_until([&] { return get("/v1/models").status == 200; }, std::chrono::seconds(30))) << log();
  }
  ~QueueProgram() {
    ::kill(pid_, SIGTERM);
    // The body of the destructor runs before the members go, so the process has ended by the time
    // box_ is destroyed.
    box_.wait(pid_);
  }

  fs::path transcript() const { return box_.root() / "home" / ".claude" / "projects" / "-trip" / "s-trip.jsonl"; }
  fs::path scene_log() const { return box_.root() / "scene-log.jsonl"; }
  fs::path data_dir() const { return box_.data_dir(); }
  std::string log() const { return read_file(box_.log_file()); }

  // Static, so that a test can send the same bytes over a connection it controls and drops.
  // Content-Length counts the bytes of the dumped text, not its characters.
  static std::string request(const json& body) {
    const std::string text = body.dump();
    return fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Authorization: Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       k_code, text.size(), text);
  }
  // The model name carries the session id of the chat, and the message id is what lets the program
  // recognise a message sent a second time. tovan_queue is left out altogether unless asked for.
  static json body(const std::string& id, json content, bool queue = false) {
    json out = {{"model", "claude-desktop-id/s-trip"},
                {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})},
                {"tovan_msg_id", id}};
    if (queue) out["tovan_queue"] = true;
    return out;
  }
  HttpReply chat(const std::string& id, json content, bool queue = false) {
    return send_http(port_, request(body(id, std::move(content), queue)), std::chrono::seconds(60));
  }
  HttpReply get(const std::string& path) {
    return send_http(port_, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Authorization: Bearer {}\r\n\r\n",
                                        path, k_code));
  }
  int port() const { return port_; }

  // The scene log's lines: "input" texts, and "taken: <element>: <text>" for messages sent.
  std::vector<std::string> scene_lines() const {
    std::vector<std::string> out;
    const std::string text = read_file(scene_log());
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // The last line may lack its line break, and then ends where the text ends.
      if (end == std::string::npos) end = text.size();
      // Parsing doesn't throw here. The log is read while the program runs, so a line may be half
      // written; it is skipped now and picked up by a later call.
      auto line = json::parse(text.substr(at, end - at), nullptr, false);
      at = end + 1;
      if (!line.is_object()) continue;
      if (line.contains("input")) out.push_back(line["input"].get<std::string>());
      if (line.contains("taken"))
        out.push_back(fmt::format("taken: {}: {}", line["taken"].value("element", ""), line["taken"].value("text", "")));
    }
    return out;
  }
  // Returns the whole entry for each message sent, so tests can look at the attached files as well
  // as the text.
  std::vector<json> taken() const {
    std::vector<json> out;
    const std::string text = read_file(scene_log());
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      auto line = json::parse(text.substr(at, end - at), nullptr, false);
      at = end + 1;
      if (line.is_object() && line.contains("taken")) out.push_back(line["taken"]);
    }
    return out;
  }
  std::string typed_ids() const { return read_file(box_.data_dir() / "queue-typed.json"); }

 private:
  ProgramSandbox box_;
  int port_;
  pid_t pid_ = 0;
};

json parsed(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

std::string error_of(const HttpReply& reply) {
  auto body = parsed(reply);
  // An absent error becomes null when it is looked up and so isn't an object. The raw reply is
  // returned then, which keeps a failed comparison readable.
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

bool has_flag(const HttpReply& reply, const char* flag) {
  auto body = parsed(reply);
  return reply.status == 200 && body.is_object() && body.value(flag, false);
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::ranges::count(lines, line));
}

TEST(QueueProgram, AWaitingMessageIsTypedOnceWhenTheTranscriptGoesIdle) {
  // The transcript ends with the user's line, so the message has to wait instead of being typed at
  // once.
  QueueProgram program(trip_scene(), /*busy=*/true);
  auto queued = program.chat("w1", "Hello there", true);
  ASSERT_TRUE(has_flag(queued, "tovan_queued")) << queued.body;
  // Claude still works: several passes go by and nothing is typed.
  EXPECT_FALSE(wait_until([&] { return !program.taken().empty(); }, std::chrono::milliseconds(400)));

  // The finished line is the sole change, so it must be what sets off the typing.
  append_file(program.transcript(), finished_line("built").dump() + "\n");
  ASSERT_TRUE(wait_until([&] { return !program.taken().empty(); }, std::chrono::seconds(20))) << program.log();
  // The message shows up in the scene before the queue file is brought up to date, so the emptied
  // queue is awaited separately. After that the id is found among the typed ones.
  ASSERT_TRUE(wait_until([&] { return read_file(program.data_dir() / "queue.json") == "[]"; },
                         std::chrono::seconds(10)));
  EXPECT_NE(program.typed_ids().find("\"w1\""), std::string::npos) << program.typed_ids();

  // The same id again is answered as a repeat even though the queue no longer holds the message.
  auto repeat = program.chat("w1", "Hello there", true);
  EXPECT_TRUE(has_flag(repeat, "tovan_repeat")) << repeat.body;
  // A few more passes: still one typing.
  EXPECT_FALSE(wait_until([&] { return program.taken().size() > 1; }, std::chrono::milliseconds(400)));
  ASSERT_EQ(program.taken().size(), 1u);
  EXPECT_EQ(program.taken()[0]["text"], "Hello there");
  EXPECT_EQ(program.taken()[0]["element"], "prompt");
}

TEST(QueueProgram, AConnectionDroppedMidTypingThenAResendTypesOnce) {
  auto scene = trip_scene();
  // Send is pressed a moment late: the phone's connection goes while the typing runs.
  scene.fail({.call = "invoke", .target = "send", .times = 1, .error = std::nullopt, .stall_ms = 400});
  QueueProgram program(scene, /*busy=*/false);
  {
    // The connection lives just to the end of this block. It closes while the press of Send is
    // held up for 400 ms, after the text was put in the box.
    LoopbackConnection dropped(program.port());
    ASSERT_TRUE(dropped.send(QueueProgram::request(QueueProgram::body("d1", "Hello there"))));
    // Waiting for the text to reach the box makes sure the drop falls in the middle of the typing
    // and not before the request was taken up.
    ASSERT_TRUE(wait_until([&] { return count_of(program.scene_lines(), "set value prompt") > 0; },
                           std::chrono::seconds(20)))
        << program.log();
  }
  auto resend = program.chat("d1", "Hello there");
  // The resend succeeds as a repeat, and the counts below show that it caused neither a second
  // message nor a second press of Send.
  ASSERT_EQ(resend.status, 200) << resend.body;
  EXPECT_TRUE(has_flag(resend, "tovan_repeat")) << resend.body;
  ASSERT_EQ(program.taken().size(), 1u);
  EXPECT_EQ(program.taken()[0]["text"], "Hello there");
  EXPECT_EQ(count_of(program.scene_lines(), "invoke send"), 1u);
}

TEST(QueueProgram, ACoveringWindowWithTheFocusGetsNoKeyAndTheIdStaysFree) {
  // Without a Send button the keyboard is the only road.
  auto scene = trip_scene({.send_enabled = false});
  scene.covered_by_another_program();
  QueueProgram program(scene, /*busy=*/false);
  // The second round shows that the id stayed free. Had the first refusal marked c1 as typed, the
  // answer would be a repeat and not another 502.
  for (int round = 0; round < 2; ++round) {
    auto refused = program.chat("c1", "Hello there");
    EXPECT_EQ(refused.status, 502) << refused.body;
    EXPECT_EQ(error_of(refused), "Claude Desktop: Claude Desktop isn't in front, so nothing was typed. Try again.");
  }
  const auto lines = program.scene_lines();
  // Covers the keys for clearing, pasting and sending, since any of them would have landed in the
  // other program's window.
  for (const char* key : {"down Escape", "down Control", "down v", "down Enter"})
    EXPECT_EQ(count_of(lines, key), 0u) << key << "\n" << testing::PrintToString(lines);
  EXPECT_TRUE(program.taken().empty());
  EXPECT_EQ(program.typed_ids().find("\"c1\""), std::string::npos) << program.typed_ids();
}

TEST(QueueProgram, TheClipboardReplacedBetweenCopyAndPasteStillSendsThePhonesText) {
  auto scene = trip_scene();
  // Another program copies once our text is on the clipboard, before the paste's V goes down.
  scene.react("copy", "", json::array({{{"set_clipboard", "someone else's secret"}}}), 0, true);
  QueueProgram program(scene, /*busy=*/false);
  // A picture: the keyboard pastes it, then the words.
  auto sent = program.chat("p1", json::array({{{"type", "text"}, {"text", "Hello there"}},
                                              {{"type", "image_url"}, {"image_url", {{"url", k_picture}}}}}));
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << program.log();
  const auto lines = program.scene_lines();
  ASSERT_EQ(program.taken().size(), 1u) << testing::PrintToString(lines);
  const std::string text = program.taken()[0]["text"];
  // The words come first, then a blank line and the note with the saved picture's path, so the
  // text can be checked by its beginning alone.
  EXPECT_TRUE(text.starts_with("Hello there\n\nSent from the phone, saved on this PC: ")) << text;
  EXPECT_EQ(program.taken()[0]["files"].size(), 1u);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_THAT(lines, testing::Contains("down Control"));
  EXPECT_NE(program.typed_ids().find("\"p1\""), std::string::npos);
  // Proves that the other program really did copy during the run. Without it the test could pass
  // with the clipboard left undisturbed.
  EXPECT_THAT(program.scene_lines(), testing::Contains("another program copied someone else's secret"));
}

TEST(QueueProgram, FilesWithLongNamesAreAllSavedPastedAndNoted) {
  QueueProgram program(trip_scene(), /*busy=*/false);
  json content = json::array({{{"type", "text"}, {"text", "Three files"}}});
  std::vector<std::string> names;
  // The lengths run up to 255 bytes, the longest file name common Linux file systems take, so
  // nothing could be added to the last name. Four bytes go to ".txt", which leaves 239 letters for
  // the first.
  for (size_t bytes : {243u, 244u, 255u}) {
    names.push_back(std::string(bytes - 4, 'n') + ".txt");
    content.push_back({{"type", "file"},
                       {"file", {{"filename", names.back()}, {"file_data", "data:text/plain;base64,aGVsbG8="}}}});
  }
  auto sent = program.chat("f1", content);
  ASSERT_EQ(sent.status, 200) << sent.body << "\n" << program.log();
  ASSERT_EQ(program.taken().size(), 1u);
  const auto taken = program.taken()[0];
  const std::string text = taken["text"];
  // Asserted before the loop, which reads one pasted file for each name.
  ASSERT_EQ(taken["files"].size(), 3u) << taken.dump();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].size());
    const fs::path path = taken["files"][i].get<std::string>();
    // The saved file keeps the full name it was sent with, even at the greatest length, and the
    // text has a note with its path.
    EXPECT_EQ(path.filename().string(), names[i]);
    EXPECT_EQ(read_file(path), "hello");
    EXPECT_NE(text.find("Sent from the phone, saved on this PC: " + path.string()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tovan::test::queue_program
