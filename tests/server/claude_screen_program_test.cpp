// The phone's Claude screen through the real program: a scene file plays
// Claude Desktop (sidebar statuses, a "Compacting conversation" element, a
// launcher), Claude's files sit in the sandbox's HOME and APPDATA, Cursor's
// state.vscdb beside them; without a scene the release desktop drives no window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/rfc3339.h"
#include "support/desktop_scene.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/sqlite_files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The constructor writes this code into settings.json, and get and post send it back as the bearer
// token, so both sides have to take it from here.
constexpr const char* k_program_code = "tovan-abcd-efgh-jkmn";

// Session and transcript times are written as milliseconds since the epoch, so this reads the
// system clock; a steady clock counts from an arbitrary point.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the real program for one test. The constructor lays out every file first and starts the
// program last, then get and post talk to it over port_ on loopback. Settings, histories, log and
// scene log all live under box_, so each instance begins from the same fixed chats.
class ScreenProgram {
 public:
  explicit ScreenProgram(std::optional<DesktopScene> scene) : port_(free_tcp_port()) {
    fs::create_directories(box_.data_dir());
    // The doubled braces come out of fmt as single ones. port_ is already set here by the
    // initializer list, and the same number is used for every request.
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_program_code));
    const int64_t now = wall_ms();
    const auto sessions = box_.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc-1" / "ws";
    fs::create_directories(sessions);
    // Trip is a second newer than Work, and Cursor's chat carries the time 5000, so the tests can
    // index the list as Trip, Work, Cursor. No transcript is written for Trip.
    write_file(sessions / "trip.json",
               json{{"cliSessionId", "s-trip"}, {"title", "Trip"}, {"lastActivityAt", now - 1'000}}.dump());
    // This model differs on purpose from the transcript's "claude-t", so the history test can tell
    // which source the reply used.
    write_file(sessions / "work.json", json{{"cliSessionId", "s-work"},
                                            {"title", "Work"},
                                            {"lastActivityAt", now - 2'000},
                                            {"model", "claude-desk"}}
                                           .dump());
    // Claude works in "Work": its transcript ends with the user's line.
    const auto project = box_.root() / "home" / ".claude" / "projects" / "-work";
    fs::create_directories(project);
    // The file name has to match the cliSessionId "s-work", and each object is dumped on one line
    // of its own. The 42 output tokens come back as liveTokens.
    write_file(project / "s-work.jsonl",
               json{{"type", "user"},
                    {"timestamp", ms_to_rfc3339(now - 3'000)},
                    {"message", {{"role", "user"}, {"content", "build it"}}}}
                       .dump() +
                   "\n" +
                   json{{"type", "assistant"},
                        {"timestamp", ms_to_rfc3339(now - 2'000)},
                        {"message",
                         {{"role", "assistant"},
                          {"model", "claude-t"},
                          {"content", json::array({{{"type", "text"}, {"text", "building"}}})},
                          {"usage", {{"output_tokens", 42}}}}}}
                       .dump() +
                   "\n");
    // Cursor with one chat.
    const auto cursor = box_.root() / "appdata" / "Cursor" / "User" / "globalStorage";
    fs::create_directories(cursor);
    SqliteWriter db(cursor / "state.vscdb");
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.exec(
        "CREATE TABLE composerHeaders (composerId TEXT PRIMARY KEY, createdAt INTEGER, lastUpdatedAt INTEGER, "
        "isArchived INTEGER, isSubagent INTEGER, value TEXT)");
    db.exec(R"(INSERT INTO composerHeaders VALUES ('c1', 1, 5000, 0, 0, '{"name":"Refactor"}'))");
    // The three Cursor rows hang together by id: the header row names c1, this row lists bubble
    // b1, and the text is stored under bubbleId:c1:b1. Change one id and the others must follow.
    db.exec(R"(INSERT INTO cursorDiskKV VALUES ('composerData:c1', '{"status":"completed","modelConfig":{"modelName":"gpt-5"},"fullConversationHeadersOnly":[{"bubbleId":"b1","type":2}]}'))");
    db.exec(R"(INSERT INTO cursorDiskKV VALUES ('bubbleId:c1:b1', '{"type":2,"text":"done"}'))");

    // The overrides have to be in place before the program starts. An empty scene is passed on as
    // it is, which is how a test gets the desktop that drives no window.
    hand_overrides(box_, json{{"timings", json::object()}}, scene, scene_log());
    pid_ = box_.start({"--minimized"});
    // These are EXPECTs because gtest's ASSERT macros return from the function and can't be used
    // in a constructor. A test body therefore still runs after a failed start.
    EXPECT_TRUE(box_.wait_for_log("Started Tovan Desktop"));
    // The log line alone doesn't show that requests are answered, so this polls with a real one
    // for up to 30 seconds and prints the program's log if it never gets a 200.
    EXPECT_TRUE(wait_until([&] { return get("/v1/models").status == 200; }, std::chrono::seconds(30)))
        << read_file(box_.log_file());
  }
  // Waiting after the signal keeps the sandbox in place until the program has ended, since box_ is
  // destroyed only after this body.
  ~ScreenProgram() {
    ::kill(pid_, SIGTERM);
    box_.wait(pid_);
  }

  // The path goes into the request line unchanged, so callers have to percent-encode it
  // themselves.
  HttpReply get(const std::string& path) {
    return send_http(port_, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Authorization: Bearer {}\r\n\r\n",
                                        path, k_program_code));
  }
  // Sends an empty body. The long timeout leaves room for a start of Claude Desktop, which answers
  // only once it has succeeded or given up.
  HttpReply post(const std::string& path) {
    return send_http(port_,
                     fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\nContent-Length: 0\r\n\r\n",
                                 path, k_program_code),
                     std::chrono::seconds(60));
  }
  fs::path scene_log() const { return box_.root() / "scene-log.jsonl"; }
  std::string log() const { return read_file(box_.log_file()); }

 private:
  ProgramSandbox box_;
  int port_;
  pid_t pid_ = 0;
};

// With exceptions switched off, a body that isn't JSON gives a discarded value instead of
// throwing, and program_error can still test it with is_object.
json program_body(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }
// Takes error.message out of the reply; for {"error":{"message":"X"}} that is X. A reply of
// another shape comes back whole, so a failed comparison shows what was really sent.
std::string program_error(const HttpReply& reply) {
  auto body = program_body(reply);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

TEST(ClaudeScreenProgram, ListsHistoriesAndCompactingOnAScene) {
  auto scene = claude_desktop_scene({});
  auto sidebar = SceneElement::group("Chats");
  // The status is what follows the title in the button's name, here "Unread response". Work's
  // button has no such word, so its status has to come from elsewhere.
  sidebar.child(SceneElement::button("Trip Unread response"));
  sidebar.child(SceneElement::button("More options for Trip"));
  sidebar.child(SceneElement::button("Work"));
  sidebar.child(SceneElement::button("More options for Work"));
  scene.add(100, std::move(sidebar));
  scene.add(100, SceneElement::text("Compacting conversation"));
  ScreenProgram program(scene);

  auto list = program_body(program.get("/v1/tovan/claude/chats"))["chats"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["status"], "Unread response");
  EXPECT_EQ(list[1]["status"], "Running") << "from the working transcript";
  EXPECT_EQ(list[2]["brand"], "Cursor");
  EXPECT_EQ(list[2]["when"], 5000);

  auto work = program_body(program.get("/v1/tovan/claude/history?id=s-work"));
  EXPECT_EQ(work["liveTokens"], 42);
  EXPECT_EQ(work["running"], true);
  EXPECT_EQ(work["model"], "claude-t");
  EXPECT_EQ(work["doing"], "Compacting conversation");
  // Looking the chat up by title must lead to the same transcript as looking it up by id.
  auto by_title = program_body(program.get("/v1/tovan/claude/history?title=Work"));
  EXPECT_EQ(by_title["messages"], work["messages"]);
  auto cursor = program_body(program.get("/v1/tovan/claude/history?id=cursor:c1"));
  EXPECT_EQ(cursor["model"], "gpt-5");
  EXPECT_EQ(cursor["messages"][0]["text"], "done");
  EXPECT_EQ(program.get("/v1/tovan/claude/history?id=nobody").status, 404);
  EXPECT_EQ(program.post("/v1/tovan/claude/start").body, R"({"started":true})");
}

TEST(ClaudeScreenProgram, TenListsWithoutAWindowStartClaudeOnceAndStartGivesUp) {
  auto scene = claude_desktop_scene({.window = 9, .shown = false});
  // With nullopt the launched app never gets a window, so every start ends in "didn't open".
  scene.store_app("Claude_x!Claude", std::nullopt);
  // Each launch holds five real seconds, so the ten lists all come while the
  // first start runs: a list that waited for the start would come after its
  // failure is logged.
  scene.fail({.call = "start_store_app", .error = std::nullopt, .stall_ms = 5'000});
  ScreenProgram program(scene);
  // The futures are kept because the destructor of one from std::async blocks until its task ends;
  // dropping them would send the requests one after another.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return program.get("/v1/tovan/claude/chats"); }));
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(program.log().find("Couldn't start Claude Desktop"), std::string::npos) << "the lists wait for no start";
  // The background start has to be over before the POST below, so that the POST makes a launch of
  // its own and the count can reach two.
  ASSERT_TRUE(wait_until([&] {
    return program.log().find("Couldn't start Claude Desktop: Claude Desktop didn't open") != std::string::npos;
  }));
  auto never = program.post("/v1/tovan/claude/start");
  EXPECT_EQ(never.status, 503);
  EXPECT_EQ(program_error(never), "Claude Desktop didn't open");
  // One launch for the ten lists, one for the start.
  const std::string lines = read_file(program.scene_log());
  size_t launches = 0;
  for (size_t at = lines.find("start store app"); at != std::string::npos; at = lines.find("start store app", at + 1))
    ++launches;
  EXPECT_EQ(launches, 2u) << lines;
}

TEST(ClaudeScreenProgram, WithoutASceneTheFilesAnswerAndNothingStarts) {
  ScreenProgram program(std::nullopt);
  auto list = program_body(program.get("/v1/tovan/claude/chats"))["chats"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Trip has neither a sidebar word nor a transcript to go by, so its status stays empty, while
  // Work's still comes from its transcript.
  EXPECT_EQ(list[0]["status"], "");
  EXPECT_EQ(list[1]["status"], "Running");
  auto start = program.post("/v1/tovan/claude/start");
  EXPECT_EQ(start.status, 503);
  EXPECT_EQ(program_error(start), "Claude Desktop isn't installed");
  auto work = program_body(program.get("/v1/tovan/claude/history?id=s-work"));
  EXPECT_EQ(work["running"], true);
  // "doing" is read from the window, so it is left out altogether when there is none.
  EXPECT_FALSE(work.contains("doing"));
  EXPECT_EQ(program.log().find("Starting Claude Desktop for the phone"), std::string::npos);
}

}  // namespace
}  // namespace tovan::test
