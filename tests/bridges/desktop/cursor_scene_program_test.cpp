// The real program driving Cursor on a scene file: requests for
// cursor-desktop/agent typed into the Agents window and answered from the
// fixture state.vscdb the scene writes; the model offered wherever the
// database is found, and gone with it.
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
#include "support/window_client.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same code goes into the settings file and into each request's Authorization header; if the
// two differed, the requests here would not carry the code the program was given.
constexpr const char* k_scene_code = "tovan-abcd-efgh-jkmn";

// Must run before the program starts, as the port and the access code are handed over through this
// file. Doubled braces in the format come out as single ones.
void write_settings(const fs::path& data_dir, int port) {
  fs::create_directories(data_dir);
  write_file(data_dir / "settings.json",
             fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                             "access_code": "{}"}})",
                         port, k_scene_code));
}

HttpReply scene_models(int port) {
  return send_http(port, fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer {}\r\n\r\n",
                                     k_scene_code));
}

// Used for polling, so a reply that is no JSON must give false and not throw: parsing without
// exceptions yields a discarded value, which is not an object. The object check has to come before
// body["data"], which throws on other types; on an object without that key it adds a null, which
// fails the array check.
bool lists_cursor(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !body.is_object() || !body["data"].is_array()) return false;
  return std::ranges::any_of(body["data"], [](const json& m) { return m.value("id", "") == "cursor-desktop/agent"; });
}

// Content-Length counts the bytes of the dumped text, which is what size() gives even where the
// messages hold characters of several bytes.
HttpReply ask(int port, const json& messages, bool stream) {
  const std::string text = json{{"model", "cursor-desktop/agent"}, {"stream", stream}, {"messages", messages}}.dump();
  return send_http(port,
                   fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               k_scene_code, text.size(), text),
                   std::chrono::seconds(60));
}

// A call of the phone's routes: a GET without a body, else a POST of it.
HttpReply call_route(int port, const std::string& path, const json& body = nullptr) {
  // Only a null body means GET. An empty object is not null and would be posted as "{}".
  if (body.is_null())
    return send_http(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                       "Authorization: Bearer {}\r\n\r\n",
                                       path, k_scene_code));
  const std::string text = body.dump();
  return send_http(port,
                   fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               path, k_scene_code, text.size(), text),
                   std::chrono::seconds(60));
}

// Gives the message inside the "error" object, or the raw body when there is no such object, so
// that a failed comparison shows what really came back. An error object without a message gives an
// empty text.
std::string error_of(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

// The scene log's "input" lines.
std::vector<std::string> scene_inputs(const fs::path& log) {
  // The log is one JSON value a line, written by the running program while the test reads it. A
  // line that doesn't parse, such as one only half written, is skipped. The order is kept, so
  // back() is the latest input.
  std::vector<std::string> out;
  const std::string lines = read_file(log);
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto line = json::parse(lines.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (line.is_object() && line.contains("input")) out.push_back(line.value("input", ""));
  }
  return out;
}

// Undoes chunked transfer coding; other bodies pass through as they are. For
// "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five bytes are taken from 3, and the next
// size line starts at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
std::string unchunked(const HttpReply& reply) {
  auto encoding = reply.header("Transfer-Encoding");
  if (!encoding || encoding->find("chunked") == std::string::npos) return reply.body;
  std::string out;
  size_t at = 0;
  while (at < reply.body.size()) {
    const size_t line_end = reply.body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // Sizes are hexadecimal, and stoul stops at the first character that is no digit, so an
    // extension after the size is ignored. A size line that starts with no hex digit throws and
    // fails the test.
    const size_t size = std::stoul(reply.body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    out += reply.body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

// The deltas' text of an event stream, joined; "[DONE]" seen at its end.
std::pair<std::string, bool> streamed_text(const HttpReply& reply) {
  std::string text;
  bool done = false;
  // Chunks may split an event anywhere, even inside its "data: " mark, so the body is put together
  // before events are looked for.
  const std::string body = unchunked(reply);
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    const std::string data = body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    // Going on from the line's end, not from just after the mark, keeps a "data: " inside an
    // answer's own text from being taken for another event.
    at = end == std::string::npos ? body.size() : end;
    if (data.starts_with("[DONE]")) {
      done = true;
      continue;
    }
    auto event = json::parse(data, nullptr, false);
    if (!event.is_object() || !event["choices"].is_array() || event["choices"].empty()) continue;
    // A missing "delta" becomes null here and fails the object check, so events that carry only a
    // role or a finish reason add no text.
    const auto& delta = event["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string())
      text += delta["content"].get<std::string>();
  }
  return {text, done};
}

TEST(CursorSceneProgram, AnswersWholeAndStreamedWithTheScenesReplies) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  write_settings(box.data_dir(), port);
  // The database goes under the folder that holds the program's data folder, the same layout the
  // XDG test builds under its config folder.
  CursorStateDb db(box.data_dir().parent_path());
  db.chat("c1", "Plan");
  db.composer("c1", {});

  auto scene = cursor_answering_scene(db.path(), {"Hello from Cursor"}, {"Part one", "Part two"});
  const auto log = box.root() / "scene-log.jsonl";
  // The log's path has to be set before the scene is dumped, since it travels to the program
  // inside the scene file. The program is another process, so this log is how the test learns what
  // was typed.
  scene.log_file(log.string());
  const auto scene_file = box.root() / "scene.json";
  write_file(scene_file, scene.dump());
  const auto overrides = box.root() / "overrides.json";
  write_file(overrides, json{{"desktop_scene", scene_file.string()}}.dump());
  // Set before the start, because a running process doesn't see later changes to the environment
  // it was given. The variable names the overrides file, which in turn names the scene file.
  box.set_env("TOVAN_TEST_OVERRIDES", overrides.string());

  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  // The start line in the log doesn't prove that the model is listed yet, so the list is asked for
  // again and again for up to 30 seconds.
  EXPECT_TRUE(wait_until([&] { return lists_cursor(scene_models(port)); }, std::chrono::seconds(30)));

  auto whole = ask(port, json::array({{{"role", "user"}, {"content", "hi"}}}), false);
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto answer = json::parse(unchunked(whole), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << whole.body;
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello from Cursor") << whole.body;

  auto streamed = ask(port,
                      json::array({{{"role", "user"}, {"content", "hi"}},
                                   {{"role", "assistant"}, {"content", "Hello from Cursor"}},
                                   {{"role", "user"}, {"content", "and more?"}}}),
                      true);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  // Position 0 means the header starts with this type; parameters such as a charset may follow it.
  EXPECT_EQ(streamed.header("Content-Type").value_or("").find("text/event-stream"), 0u) << streamed.head;
  auto [text, done] = streamed_text(streamed);
  EXPECT_EQ(text, "Part one\n\nPart two") << streamed.body;
  EXPECT_TRUE(done) << streamed.body;

  // The scene's file: "hi" went in by the clipboard, the follow-up through the box.
  const std::string lines = read_file(log);
  // These searches match the raw log text, so they depend on its JSON being written without spaces
  // after the colons.
  EXPECT_NE(lines.find(R"("input":"clipboard text hi")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("text":"and more?")"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("reaction failed"), std::string::npos) << lines;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

// A request that starts a new chat first reads which chats Cursor has: with
// the database locked then, it fails with nothing typed (else an old chat's
// answer could pass for the new one's). A sub-agent's row that appears with
// the new chat, newer and first by id, does not take its place.
TEST(CursorSceneProgram, ANewChatIsToldApartOnlyOnAReadableDatabase) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  write_settings(box.data_dir(), port);
  CursorStateDb db(box.data_dir().parent_path());
  db.chat("c1", "Plan");
  db.composer("c1", {});

  auto scene = cursor_answering_scene(db.path(), {"Hello from Cursor"}, {});
  const json sub_agent = {
      {"sql",
       "INSERT INTO composerHeaders (composerId, createdAt, lastUpdatedAt, isSubagent, value) VALUES ('0-sub', "
       "9000000000000, 9000000000000, 1, json_object('name', 'Sub-agent'))"},
      {"with", json::array()}};
  // The row goes in on Enter, the key that sends a new chat's message. It is therefore absent when
  // the chats are read before the typing and there when the new chat is looked for afterwards.
  scene.react("key", "Enter", json::array({{{"sqlite", db.path().string()}, {"run", json::array({sub_agent})}}}), 0, true);
  const auto log = box.root() / "scene-log.jsonl";
  // A low busy limit makes the read of the locked database give up soon, and the lower answer
  // limit keeps a failed run from waiting the full 15 minutes.
  hand_overrides(box, json{{"timings", {{"sqlite_busy_limit", 100}, {"cursor_answer_limit", 60'000}}}}, scene, log);

  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  EXPECT_TRUE(wait_until([&] { return lists_cursor(scene_models(port)); }, std::chrono::seconds(30)));
  const json hi = json::array({{{"role", "user"}, {"content", "hi"}}});

  // The lock is taken only once the model has been listed and is held for this one request. It
  // must be gone before the next one, which has to read the same database.
  db.hold_lock();
  auto locked = ask(port, hi, false);
  db.release_lock();
  EXPECT_EQ(locked.status, 502) << locked.body;
  EXPECT_NE(locked.body.find("Couldn't read Cursor's chats: "), std::string::npos) << locked.body;
  const std::string typed = read_file(log);
  // The pattern leaves the text open, so a paste of any message would match; together with the
  // search for key presses it shows that the request failed before it touched the window.
  EXPECT_EQ(typed.find(R"("input":"clipboard text)"), std::string::npos) << typed;
  EXPECT_EQ(typed.find(R"("input":"down)"), std::string::npos) << typed;

  // The very same request works once the lock is gone, and its answer comes from the new chat
  // although the sub-agent's row arrived on the same Enter.
  auto answered = ask(port, hi, false);
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto answer = json::parse(unchunked(answered), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << answered.body;
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello from Cursor") << answered.body;

  // The phone's Claude screen starts a Cursor chat the same way.
  auto started = call_route(port, "/v1/tovan/claude/new", {{"text", "Plan the launch"}, {"app", "cursor"}});
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"started":true})");
  EXPECT_NE(read_file(log).find(R"("input":"clipboard text Plan the launch")"), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

// Cursor asks in its open chat "Plan" (c1) whether to run a command: the
// phone reads the question and its buttons left to right, is refused where
// nothing may be pressed, answers "Run" (Cursor then works and offers "Stop
// generation"), stops it, and renames the chat twice: Cursor writes the first
// name into its database and never the second.
TEST(CursorSceneProgram, AskingAnsweringStoppingAndRenaming) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  write_settings(box.data_dir(), port);
  CursorStateDb db(box.data_dir().parent_path());
  db.chat("c1", "Plan");
  db.chat("c2", "Notes");
  db.composer("c1", {"b1", "b2"}, "generating");
  db.bubble("c1", "b1", json{{"type", 1}, {"text", "clean the folder"}});
  // rawArgs is a JSON text held inside the JSON, hence its own dump(). The question the phone
  // reads must quote the command in it.
  db.bubble("c1", "b2", json{{"type", 2}, {"toolFormerData", {{"name", "run_terminal_cmd"},
                                                              {"rawArgs", json{{"command", "rm -rf build"}}.dump()}}}});
  db.composer("c2", {});
  // The approval buttons are numbered from 0, so "Run ⏎" is approve-1, the target of the next
  // reaction. The clipboard starts with the user's text, which has to be back there after the
  // rename.
  auto scene = cursor_scene({.chats = {{"c1", "Plan"}, {"c2", "Notes"}}, .open_chat = "c1", .approvals = {"Skip", "Run ⏎"}})
                   .clipboard("mine");
  // Pressing "Run ⏎" brings up the button that the stop route needs. Until then there is nothing
  // to stop, which the last refusal in the table relies on.
  scene.react("invoke", "approve-1",
              json::array({{{"add", SceneElement::button("Stop generation").id("stop").rect(1290, 700, 1340, 740).json()},
                            {"window", 300}}}));
  scene.react("invoke", "stop", json::array({{{"remove", "stop"}}}));
  add_cursor_rename(scene, db.path(), "c1", 0, "Launch plan");
  const auto log = box.root() / "scene-log.jsonl";
  hand_overrides(box, json::object(), scene, log);
  const pid_t pid = box.start({"--minimized"});
  ASSERT_TRUE(box.wait_for_log("Started Tovan Desktop"));
  EXPECT_TRUE(wait_until([&] { return lists_cursor(scene_models(port)); }, std::chrono::seconds(30)));

  auto asking = call_route(port, "/v1/tovan/claude/asking?chat=cursor:c1");
  EXPECT_EQ(asking.status, 200) << asking.body;
  auto asked = json::parse(asking.body, nullptr, false);
  // The phone gets the plain word without the key sign: the button is called "Run ⏎" and the
  // choice is "Run". The answer route expects that word back.
  EXPECT_EQ(asked["choices"], json({"Skip", "Run"})) << asking.body;
  EXPECT_NE(asked.value("question", "").find("rm -rf build"), std::string::npos) << asking.body;
  EXPECT_EQ(call_route(port, "/v1/tovan/claude/asking?chat=cursor:c2").body, R"({"choices":[],"question":""})");

  // touches_nothing marks requests that must be refused before any input reaches the desktop.
  // Where it is false some input may happen, but still no press and no click.
  struct Refusal {
    const char* path;
    json body;
    int status;
    const char* error;
    bool touches_nothing;
  };
  // The cases are a chat that isn't the open one, an empty choice (a bad request, so 400 and not
  // 502), a choice that is close to the button's label but not the word offered, and a stop while
  // nothing runs. They come before "Run" is answered, because that press changes what the window
  // offers.
  const Refusal refusals[] = {
      {"/v1/tovan/claude/answer", {{"chat", "cursor:c2"}, {"choice", "Run"}}, 502,
       "Cursor: That chat isn't the one open in Cursor any more.", true},
      {"/v1/tovan/claude/answer", {{"chat", "cursor:c1"}, {"choice", ""}}, 400, "Nothing to press.", true},
      {"/v1/tovan/claude/answer", {{"chat", "cursor:c1"}, {"choice", "Run ⏎ "}}, 502,
       "Cursor: Cursor isn't asking “Run ⏎ ” any more.", true},
      {"/v1/tovan/claude/stop", {{"chat", "cursor:c1"}}, 502, "Cursor: Cursor isn't working in that chat", false},
  };
  for (const auto& r : refusals) {
    // The log grows through the whole test, so only the lines past this count belong to the
    // request being checked.
    const size_t before = scene_inputs(log).size();
    auto reply = call_route(port, r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.path << " " << reply.body;
    EXPECT_EQ(error_of(reply), r.error) << r.body;
    const auto inputs = scene_inputs(log);
    for (size_t i = before; i < inputs.size(); ++i) {
      if (r.touches_nothing) ADD_FAILURE() << r.body << ": " << inputs[i];
      // A button can be pressed by "invoke" or by the left mouse button, and a refused request may
      // do neither.
      EXPECT_FALSE(inputs[i].starts_with("invoke") || inputs[i].starts_with("left")) << r.body << ": " << inputs[i];
    }
  }

  auto answered = call_route(port, "/v1/tovan/claude/answer", {{"chat", "cursor:c1"}, {"choice", "Run"}});
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, R"({"pressed":true})");
  // The press is the last input of all: answering does nothing further in the window after it.
  EXPECT_EQ(scene_inputs(log).back(), "invoke approve-1");
  auto stopped = call_route(port, "/v1/tovan/claude/stop", {{"chat", "cursor:c1"}});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  EXPECT_EQ(scene_inputs(log).back(), "invoke stop");

  auto renamed = call_route(port, "/v1/tovan/claude/rename", {{"chat", "cursor:c1"}, {"name", "Launch plan"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"renamed":true})");
  auto inputs = scene_inputs(log);
  EXPECT_THAT(inputs, testing::Contains("focus tab-name"));
  EXPECT_THAT(inputs, testing::Contains("clipboard text Launch plan"));
  // Searched from the end, because the new name passes through the clipboard as well. The last
  // text put there must be the user's own, which shows that it was restored after the paste.
  auto last_clip = std::ranges::find_if(inputs.rbegin(), inputs.rend(),
                                        [](const std::string& e) { return e.starts_with("clipboard text "); });
  ASSERT_NE(last_clip, inputs.rend());
  EXPECT_EQ(*last_clip, "clipboard text mine");
  // The scene has no reaction that saves this name, so the chat's name in the database stays
  // "Launch plan". The route goes by what the database says and reports a failure, even though the
  // name could be typed.
  auto not_taken = call_route(port, "/v1/tovan/claude/rename", {{"chat", "cursor:c1"}, {"name", "Second name"}});
  EXPECT_EQ(not_taken.status, 502) << not_taken.body;
  EXPECT_EQ(error_of(not_taken), "Cursor: Cursor didn't take the new name. Try again.");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(box.wait(pid), 0);
}

// With APPDATA unset the database is looked for under XDG_CONFIG_HOME; once it
// is gone the next refresh no longer offers the model and the window shows
// the backend as "Off".
TEST(CursorSceneProgram, OfferedUnderTheXdgConfigFolderAndNotWithoutTheDatabase) {
  ProgramSandbox box;
  const int port = free_tcp_port();
  box.set_env("APPDATA", "");
  const fs::path config = box.root() / "config";
  // The settings move along with the database: without APPDATA the program's own data folder lies
  // under the config folder too. The log file checked further down shows that the program really
  // ran from there.
  write_settings(config / "com.kemro.tovan.desktop", port);
  fs::path db_file;
  {
    // The inner scope ends the fixture object before the program starts, while the file itself
    // stays on disk. Only its path is kept, for the removal later.
    CursorStateDb db(config);
    db.chat("c1", "Plan");
    db_file = db.path();
  }
  ASSERT_FALSE(fs::exists(box.data_dir()));

  // A desktop with no windows: Cursor is offered only where windows can be driven.
  write_file(box.root() / "scene.json", "{}");
  // Both files are needed: the overrides name the scene, and the scene, though empty, is what
  // gives the program a desktop.
  write_file(box.root() / "overrides.json", json{{"desktop_scene", (box.root() / "scene.json").string()}}.dump());
  box.set_env("TOVAN_TEST_OVERRIDES", (box.root() / "overrides.json").string());
  WindowClient window(box);
  ASSERT_TRUE(window.ready()) << window.failure();
  // The fallback "(none)" keeps a backend missing from the state apart from one that is listed as
  // "Off".
  auto cursor_status = [&] { return window.call("get_state")["backends"].value("cursor-desktop", "(none)"); };
  EXPECT_TRUE(wait_until([&] { return lists_cursor(scene_models(port)); }, std::chrono::seconds(30)));
  EXPECT_EQ(cursor_status(), "1 model");
  EXPECT_TRUE(fs::exists(config / "com.kemro.tovan.desktop" / "tovan-desktop.log"));

  fs::remove(db_file);
  // Asked once and without polling: the first list after the removal must already lack the model.
  // The status is read after this request, so it shows the refreshed state.
  auto after = scene_models(port);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(lists_cursor(after)) << after.body;
  EXPECT_EQ(cursor_status(), "Off");
}

}  // namespace
}  // namespace tovan::test
