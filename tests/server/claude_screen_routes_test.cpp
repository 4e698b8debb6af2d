// The phone's Claude screen through the running server: the chat list, the
// start of Claude Desktop, a chat's history, its pictures and the accounts,
// on a simulated desktop (or none) with Claude's and Cursor's files.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "bridges/claude/claude_window.h"
#include "chats/typed_in.h"
#include "core/clock.h"
#include "core/rfc3339.h"
#include "histories/chat_live.h"
#include "histories/chat_picture.h"
#include "histories/picture_names.h"
#include "models/attachments.h"
#include "platform/desktop.h"
#include "server/fixture.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"
#include "support/sqlite_files.h"
#include "support/temp_dir.h"
#include "core/text_utils.h"

namespace tovan::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// A body that isn't JSON becomes a discarded value rather than an exception, so a broken reply
// fails the test's own check.
json body_of(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }
// Falls back to the raw body when there is no error object, which keeps the server's actual answer
// visible in a failure message.
std::string error_of(const HttpReply& reply) {
  auto body = body_of(reply);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

std::string at_ms(int64_t ms) { return ms_to_rfc3339(ms); }

// Runs the server inside the test process against files under env_. Tests write sessions,
// transcripts and Cursor chats with the helpers, put a desktop in place with ScopedDesktop, and
// then make requests. Files can be added while the server runs, and several tests do so between
// two requests to see the answer change.
class ClaudeScreen : public ServerTest {
 protected:
  // Live chat state, the picture cache and the typed-in messages belong to the process and not to
  // the server, so they are cleared before the server starts; otherwise one test's chats could
  // show up in the next.
  void SetUp() override {
    ServerTest::SetUp();
    histories::reset_chat_live_for_tests();
    histories::reset_picture_cache_for_tests();
    chats::reset_typed_in_for_tests();
    start_server();
  }
  void TearDown() override {
    // A background start must end before the desktop goes.
    wait_until([] { return !claude_starting().load(); });
    // Passing null puts the default desktop back, so a scene installed by this test can't reach
    // the next one.
    platform::set_desktop_for_tests(nullptr);
    ServerTest::TearDown();
    histories::reset_chat_live_for_tests();
  }

  fs::path appdata() const { return env_.root() / "appdata"; }
  fs::path sessions() const { return appdata() / "Claude" / "claude-code-sessions"; }
  // Writes one session file under its account's folder; the account is known from the folder name
  // and isn't in the JSON. Calling it again with the same id and account overwrites the file.
  void session(const std::string& id, const std::string& title, int64_t last, const std::string& account = "acc-1",
               const json& more = json::object()) {
    json v = {{"cliSessionId", id}, {"title", title}, {"lastActivityAt", last}};
    // update lets more add keys or replace the three above, as the history test does to add a
    // model.
    v.update(more);
    fs::create_directories(sessions() / account / "ws");
    write_file(sessions() / account / "ws" / (id + ".json"), v.dump());
  }
  // The id has to be the one given to session, since that is what joins a chat in the list to its
  // transcript.
  fs::path transcript(const std::string& id, const std::vector<json>& lines) { return env_.transcript("-work", id, lines); }

  // Cursor's state.vscdb with chats (composer id, name, last activity) whose
  // bubbles are a user's and an assistant's message.
  void cursor_chats(const std::vector<std::tuple<std::string, std::string, int64_t>>& chats) {
    const auto folder = appdata() / "Cursor" / "User" / "globalStorage";
    fs::create_directories(folder);
    SqliteWriter db(folder / "state.vscdb");
    // IF NOT EXISTS together with ON CONFLICT REPLACE lets a test call this again: the tables are
    // kept and a chat with the same id is overwritten.
    db.exec("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.exec(
        "CREATE TABLE IF NOT EXISTS composerHeaders (composerId TEXT PRIMARY KEY ON CONFLICT REPLACE, createdAt "
        "INTEGER, lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, value TEXT)");
    for (const auto& [id, name, last] : chats) {
      // The values bind in order to ?1, ?2 and ?3: id, last activity and the JSON with the name.
      // createdAt is always 1, and the two zeros mark the chat as neither archived nor a
      // subagent's.
      db.exec_values("INSERT INTO composerHeaders VALUES (?1, 1, ?2, 0, 0, ?3)",
                     {id, last, json{{"name", name}}.dump()});
      // nlohmann turns a braced list into an object only if each element is a pair starting with a
      // string. The header list holds objects, so it stays an array of two: b1 from the user (type
      // 1) and b2 from the assistant (type 2).
      json data = {{"status", "completed"},
                   {"modelConfig", {{"modelName", "gpt-5"}}},
                   {"fullConversationHeadersOnly", {{{"bubbleId", "b1"}, {"type", 1}}, {{"bubbleId", "b2"}, {"type", 2}}}}};
      db.exec_values("INSERT INTO cursorDiskKV VALUES (?1, ?2)", {"composerData:" + id, data.dump()});
      db.exec_values("INSERT INTO cursorDiskKV VALUES (?1, ?2)",
                     {fmt::format("bubbleId:{}:b1", id), json{{"type", 1}, {"text", "hi " + name}}.dump()});
      // The chat's name is part of the text, so a test can tell whose bubble came back: Refactor
      // answers "hello from Refactor".
      db.exec_values("INSERT INTO cursorDiskKV VALUES (?1, ?2)",
                     {fmt::format("bubbleId:{}:b2", id), json{{"type", 2}, {"text", "hello from " + name}}.dump()});
    }
  }

  // Sends the access code. A test that wants to be refused uses call directly without with_code.
  HttpReply get(const std::string& path) { return call("GET", path, with_code()); }
  HttpReply post(const std::string& path, const json& body) {
    return call("POST", path, with_code({{"Content-Type", "application/json"}}), body.dump());
  }
  // The status is checked with EXPECT because ASSERT can't be used in a function that returns a
  // value. After a refusal the result is null, so callers assert the size before they index it.
  json chats() {
    auto reply = get("/v1/tovan/claude/chats");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply)["chats"];
  }

  ClaudeEnv env_;
};

// Claude Desktop open with the sidebar rows given, each a button named by
// its title and status word, as Claude Desktop names a row that shows one.
DesktopScene open_claude(const std::vector<SidebarRowInScene>& rows) {
  auto scene = claude_desktop_scene({});
  auto sidebar = SceneElement::group("Chats");
  for (const auto& row : rows) {
    // A row without a status is named by its title alone, with no trailing space: {"Trip", "Idle"}
    // gives "Trip Idle" and {"Notes", ""} gives "Notes".
    sidebar.child(SceneElement::button(row.status.empty() ? row.title : row.title + " " + row.status));
    sidebar.child(SceneElement::button("More options for " + row.title));
  }
  scene.add(100, std::move(sidebar));
  return scene;
}

TEST_F(ClaudeScreen, TheListJoinsSessionsSidebarAndCursor) {
  // The time is read once and reused, so the expected objects below can hold exact values such as
  // now - 1'000.
  const int64_t now = now_ms();
  session("s-trip", "Trip", now - 1'000);
  // Notes was active 59 minutes ago and Old 61 minutes ago, one on each side of an hour. Their
  // transcripts are alike, so age alone decides that Notes is Running and Old has no status.
  session("s-notes", "Notes", now - 59 * 60'000);
  session("s-old", "Old", now - 61 * 60'000);
  // Both working transcripts: only the recent session counts as running.
  transcript("s-notes", {{{"type", "user"}, {"message", {{"content", "go"}}}}});
  transcript("s-old", {{{"type", "user"}, {"message", {{"content", "go"}}}}});
  cursor_chats({{"c1", "Refactor", 5'000}});
  ScopedDesktop desktop(open_claude({{"Trip", "Idle"}, {"Notes", ""}, {"Old", ""}}));

  const json list = chats();
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // Comparing whole objects also catches extra keys: a Claude session with no known model must
  // have no "model" key, while the Cursor chat below has one.
  EXPECT_EQ(list[0], (json{{"brand", "Claude Desktop"}, {"id", "s-trip"}, {"title", "Trip"}, {"status", "Idle"},
                           {"lastActivity", now - 1'000}, {"when", now - 1'000}}));
  EXPECT_EQ(list[1]["status"], "Running");
  EXPECT_EQ(list[2]["status"], "");
  // Cursor's stored "completed" is shown as Idle, and both times come from lastUpdatedAt.
  EXPECT_EQ(list[3], (json{{"brand", "Cursor"}, {"id", "cursor:c1"}, {"title", "Refactor"}, {"status", "Idle"},
                           {"lastActivity", 5'000}, {"when", 5'000}, {"model", "gpt-5"}}));
  EXPECT_THAT(log_lines("info"), testing::Contains("Phone opened Vizoze Rudaru (4 chats)"));

  // The switch closes the whole list, Cursor's chats included, and the server picks it up without
  // a restart.
  set_settings([](Settings& s) { s.use_claude_desktop = false; });
  auto off = get("/v1/tovan/claude/chats");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(error_of(off), "Claude Desktop is switched off in Tovan Desktop.");
}

TEST_F(ClaudeScreen, WithoutSessionsTheSidebarOrCursorAnswers) {
  {
    // No session file exists yet, so the sidebar is the only source of chats.
    ScopedDesktop desktop(open_claude({{"Plan", "Running"}, {"Read", "Unread"}}));
    const json list = chats();
    ASSERT_EQ(list.size(), 2u);
    // A chat known only from the sidebar has a title and a status but no id, and its times are 0
    // because a row tells nothing about when it was used.
    EXPECT_EQ(list[0], (json{{"brand", "Claude Desktop"}, {"title", "Plan"}, {"status", "Running"},
                             {"lastActivity", 0}, {"when", 0}}));
    EXPECT_THAT(log_lines("info"), testing::Not(testing::Contains(testing::HasSubstr("Phone opened"))));
  }
  // Claude Desktop closed and never opening: the sidebar can't be read.
  auto closed = claude_desktop_scene({.shown = false});
  // The first desktop was removed at the end of the block above, so the two never overlap.
  ScopedDesktop desktop(closed);
  auto none = get("/v1/tovan/claude/chats");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(error_of(none), "Claude Desktop isn't open");
  // The same closed window no longer leads to a 503 once there is a Cursor chat to show; chats()
  // checks for the 200.
  cursor_chats({{"c1", "Refactor", 5'000}});
  const json list = chats();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["brand"], "Cursor");
}

// Each list finds Claude Desktop closed and would start it. The first start is held at the
// launcher, so all ten requests meet a start that is still running.
TEST_F(ClaudeScreen, TenListsAtOnceStartClaudeDesktopOnce) {
  session("s-trip", "Trip", now_ms());
  auto scene = claude_desktop_scene({.window = 9, .shown = false});
  scene.store_app("Claude_x!Claude", std::nullopt);
  ScopedDesktop desktop(scene);
  // The start holds at the launcher until every list has answered.
  std::mutex mutex;
  // The hook below uses the mutex, this variable and the flag by reference from the starting
  // thread, so that thread has to be done with them before the test body ends.
  std::condition_variable cv;
  bool release = false;
  // WatchedDesktop wraps the scene and runs the hook on calls to it. Only the launcher call
  // blocks; the others return at once, so the lists can still read the desktop.
  platform::set_desktop_for_tests(std::make_shared<WatchedDesktop>(desktop.get(), [&](std::string_view call) {
    if (call != "start_store_app") return;
    std::unique_lock lock(mutex);
    // The predicate covers a release that comes before the wait as well as a spurious wake-up.
    cv.wait(lock, [&] { return release; });
  }));
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(std::async(std::launch::async, [this] { return get("/v1/tovan/claude/chats"); }));
  // release is set only after this loop, so a list that waited for the start would hang here.
  for (auto& r : replies) {
    auto reply = r.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body_of(reply)["chats"][0]["title"], "Trip");
  }
  {
    // The flag changes under the lock, so the waiting thread can't miss it between checking the
    // predicate and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The launch count and the error line are final only when the background start has ended.
  ASSERT_TRUE(wait_until([] { return !claude_starting().load(); }));
  int starts = 0;
  // starts_with gives a bool that adds 0 or 1, so this counts the launches in the scene's input
  // lines.
  for (const auto& line : desktop->input_lines()) starts += line.starts_with("start store app");
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(log_lines("err"), testing::Contains("Couldn't start Claude Desktop: Claude Desktop didn't open"));
}

TEST_F(ClaudeScreen, StartOpensClaudeDesktopOrSaysWhyNot) {
  {
    auto scene = claude_desktop_scene({.window = 9, .shown = false});
    // Here the launch brings up window 9, the one the scene was built with, so the POST can answer
    // that it started. In the next block it gets nullopt and no window comes.
    scene.store_app("Claude_x!Claude", 9, 2'000);
    ScopedDesktop desktop(scene);
    auto started = call("POST", "/v1/tovan/claude/start", with_code());
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, R"({"started":true})");
  }
  {
    auto scene = claude_desktop_scene({.window = 9, .shown = false});
    scene.store_app("Claude_x!Claude", std::nullopt);
    ScopedDesktop desktop(scene);
    auto never = call("POST", "/v1/tovan/claude/start", with_code());
    EXPECT_EQ(never.status, 503);
    EXPECT_EQ(error_of(never), "Claude Desktop didn't open");
    // Measured on the desktop's own clock: the start has to keep looking for at least 45 seconds
    // before it gives up.
    EXPECT_GE(desktop->now(), 45'000);
  }
  EXPECT_THAT(log_lines("info"), testing::Contains("Phone asked to start Claude Desktop"));
}

TEST_F(ClaudeScreen, WithoutWindowsTheListReadsTheFilesAndStartsNothing) {
  platform::set_desktop_for_tests(nullptr);
  // The rest of the test means nothing if the default desktop could drive windows, so this is
  // checked first and stops the test.
  ASSERT_FALSE(platform::desktop()->drives_windows());
  session("s-trip", "Trip", now_ms());
  const json list = chats();
  ASSERT_EQ(list.size(), 1u);
  // The session is recent, but with no sidebar and no transcript there is nothing to take a status
  // from.
  EXPECT_EQ(list[0]["status"], "");
  EXPECT_FALSE(claude_starting().load());
  EXPECT_THAT(log_lines("info"), testing::Not(testing::Contains("Starting Claude Desktop for the phone")));
  // An explicit start is still answered with a reason here, unlike the list, which quietly goes
  // without the window.
  auto start = call("POST", "/v1/tovan/claude/start", with_code());
  EXPECT_EQ(start.status, 503);
  EXPECT_EQ(error_of(start), "Claude Desktop isn't installed");
}

TEST_F(ClaudeScreen, HistoryByIdTitleAndCursor) {
  const int64_t now = now_ms();
  session("s-live", "Live chat", now, "acc-1", {{"model", "claude-desk"}});
  // The queue line marks a waiting message but doesn't hold its text. The words expected in
  // "queued" come from record_typed_in below, so both are needed.
  const json enqueue = {{"type", "queue-operation"}, {"operation", "enqueue"}, {"timestamp", at_ms(now)}};
  // The user's line is followed by two assistant lines with 120 and 30 output tokens, the second
  // an unfinished tool call, and then the queue line. The transcript names claude-t while the
  // session file says claude-desk.
  transcript("s-live",
             {{{"type", "user"}, {"timestamp", at_ms(now - 5'000)}, {"message", {{"role", "user"}, {"content", "go"}}}},
              {{"type", "assistant"},
               {"timestamp", at_ms(now - 4'000)},
               {"message",
                {{"role", "assistant"},
                 {"model", "claude-t"},
                 {"content", json::array({{{"type", "text"}, {"text", "on it"}}})},
                 {"usage", {{"output_tokens", 120}}}}}},
              {{"type", "assistant"},
               {"timestamp", at_ms(now - 3'000)},
               {"message",
                {{"role", "assistant"},
                 {"model", "claude-t"},
                 {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", json::object()}}})},
                 {"usage", {{"output_tokens", 30}}}}}},
              enqueue});
  chats::record_typed_in("and then this");
  // Claude works and Claude Desktop compacts.
  auto scene = open_claude({{"Live chat", "Running"}});
  scene.add(100, SceneElement::text("Compacting conversation"));
  ScopedDesktop desktop(scene);

  auto by_id = body_of(get("/v1/tovan/claude/history?id=s-live"));
  // Both assistant lines since the user's message count: 120 + 30 = 150.
  EXPECT_EQ(by_id["liveTokens"], 150);
  EXPECT_EQ(by_id["queued"], json::array({"and then this"}));
  EXPECT_EQ(by_id["running"], true);
  // The model that really answered in the transcript wins over the one in the session file.
  EXPECT_EQ(by_id["model"], "claude-t");
  EXPECT_EQ(by_id["doing"], "Compacting conversation");
  EXPECT_EQ(by_id["messages"][0]["text"], "go");

  auto by_title = body_of(get("/v1/tovan/claude/history?title=Live%20chat"));
  EXPECT_EQ(by_title["messages"], by_id["messages"]);
  // A lookup by title gives the same messages, queue and running state, but leaves out the token
  // count and what Claude is doing.
  EXPECT_FALSE(by_title.contains("liveTokens"));
  EXPECT_FALSE(by_title.contains("doing"));
  EXPECT_EQ(by_title["queued"], json::array({"and then this"}));
  EXPECT_EQ(by_title["running"], true);

  cursor_chats({{"c1", "Refactor", 5'000}});
  // The part after "cursor:" is the composer id. Both bubbles come back in the order of the header
  // list, so index 1 is the assistant's.
  auto cursor = body_of(get("/v1/tovan/claude/history?id=cursor:c1&steps=0"));
  EXPECT_EQ(cursor["model"], "gpt-5");
  ASSERT_EQ(cursor["messages"].size(), 2u);
  EXPECT_EQ(cursor["messages"][1]["text"], "hello from Refactor");
  EXPECT_FALSE(cursor.contains("liveTokens"));

  auto unknown = get("/v1/tovan/claude/history?id=nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "That chat isn't on this PC any more.");
  // "cursor" alone is a session id.
  EXPECT_EQ(error_of(get("/v1/tovan/claude/history?id=cursor")), "That chat isn't on this PC any more.");
  EXPECT_EQ(get("/v1/tovan/claude/history?id=s-live").status, 200);
  EXPECT_EQ(get("/v1/tovan/claude/history?id=s-live").status, 200);
  // This call leaves out the access code, so even a chat that exists is refused.
  EXPECT_EQ(call("GET", "/v1/tovan/claude/history?id=s-live").status, 401);
}

// Two kinds of picture are asked for: photos by file name in the attachments folder, and files
// elsewhere on the PC by a key, which needs a chat that mentions the path.
TEST_F(ClaudeScreen, PicturesAreServedOnlyWhenTheChatOrFolderHoldsThem) {
  const fs::path folder = attachments_dir(*state_);
  fs::create_directories(folder);
  write_file(folder / "photo-a1B2.jpg", "\xff\xd8\xff jpeg");
  write_file(folder / "photo-.jpg", "\xff\xd8\xff");
  // This file is a valid picture outside the folder. The symlink below has an acceptable name but
  // leads here, and the expected 404 shows that links aren't followed.
  write_file(env_.root() / "outside.jpg", "\xff\xd8\xff secret");
  fs::create_symlink(env_.root() / "outside.jpg", folder / "photo-link.jpg");
  // Opening a FIFO to read normally blocks until a writer comes, so a server that simply opened it
  // would hang. The request has to end in a 404.
  ASSERT_EQ(::mkfifo((folder / "photo-fifo.jpg").c_str(), 0600), 0);

  const fs::path shot = env_.root() / "shot.png";
  write_file(shot, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  const fs::path notes = env_.root() / "notes.png";
  // The name ends in .png and the chat mentions it, yet it must be refused: the content decides
  // whether a file is a picture.
  write_file(notes, "just some text, not a picture");
  session("s-pics", "Pics", now_ms());
  // Mentioning the two paths in the message is what puts them in the chat. /etc/passwd is
  // mentioned nowhere and gets a 404 even with a well-formed key.
  transcript("s-pics", {{{"type", "user"},
                         {"message", {{"role", "user"}, {"content", "see " + shot.string() + " and " + notes.string()}}}}});

  // text_or_type holds the expected content type when the status is 200 and the expected error
  // message otherwise.
  struct Case {
    std::string name;
    int status;
    std::string text_or_type;
  };
  const std::string pc_key = histories::picture_key(shot.string());
  // A 400 means the name itself has the wrong form, such as an underscore, a .png ending, 30
  // letters or a path. A 404 means the form is fine but there is no picture to give. An empty part
  // after "photo-" is still accepted.
  const std::vector<Case> cases = {
      {"photo-a1B2.jpg", 200, "image/jpeg"},
      {"photo-.jpg", 200, "image/jpeg"},
      {"photo-gone.jpg", 404, "That picture isn't on the PC any more."},
      {"photo-link.jpg", 404, "That picture isn't on the PC any more."},
      {"photo-fifo.jpg", 404, "That picture isn't on the PC any more."},
      {"photo-a1B2.png", 400, "Not an Tovan picture."},
      {"photo-a_b.jpg", 400, "Not an Tovan picture."},
      {"photo-" + std::string(30, 'a') + ".jpg", 400, "Not an Tovan picture."},
      {"../outside.jpg", 400, "Not an Tovan picture."},
      {"codex:abc", 400, "Not an Tovan picture."},
      {"codex:abc|/tmp/x.png", 404, "That picture isn't in this Codex chat."},
      {"pc:" + std::string(197, 'a'), 400, "Not an Tovan picture."},
      {pc_key, 200, "image/png"},
      {histories::picture_key(notes.string()), 404, "that picture isn't in this chat"},
      {histories::picture_key("/etc/passwd"), 404, "that picture isn't in this chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the bar and the space are escaped, which is enough for the names above. The chat is
    // given by its title, not its id.
    const std::string path = fmt::format("/v1/tovan/claude/picture?chat=Pics&name={}",
                                         replace_all(replace_all(c.name, "|", "%7C"), " ", "%20"));
    auto reply = get(path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200)
      EXPECT_EQ(reply.header("content-type"), c.text_or_type);
    else
      EXPECT_EQ(error_of(reply), c.text_or_type);
  }
  EXPECT_EQ(get("/v1/tovan/claude/picture?chat=Pics&name=" + pc_key).body, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  // A photo in the attachments folder needs no chat parameter.
  EXPECT_EQ(get("/v1/tovan/claude/picture?name=photo-a1B2.jpg").body, "\xff\xd8\xff jpeg");
}

TEST_F(ClaudeScreen, AccountsAreNamedChosenAndPicked) {
  session("s-a", "A chat", 3'000, "acc-a");
  session("s-b", "B chat", 2'000, "acc-b");
  // This file makes acc-a the account Claude Desktop is signed in to, while .claude.json below
  // ties the e-mail to acc-b.
  write_file(sessions().parent_path() / "config.json", json{{"lastKnownAccountUuid", "acc-a"}}.dump());
  write_file(env_.home() / ".claude.json",
             json{{"oauthAccount", {{"accountUuid", "acc-b"}, {"emailAddress", "b@example.com"}}}}.dump());
  // The saved name for acc-a is the other account's e-mail. The list has to ignore it, or both
  // accounts would carry the same name.
  set_settings([](Settings& s) { s.claude_account_names["acc-a"] = "b@example.com"; });

  auto first = body_of(get("/v1/tovan/claude/accounts"));
  ASSERT_EQ(first["accounts"].size(), 2u) << first.dump();
  EXPECT_EQ(first["accounts"][0]["id"], "acc-a");
  EXPECT_EQ(first["accounts"][0]["name"], "Unnamed Account") << "the e-mail belongs to the other account";
  EXPECT_EQ(first["accounts"][1]["name"], "b@example.com");
  // An empty "chosen" means no choice was made, and "picked" then falls back to the signed-in
  // account.
  EXPECT_EQ(first["chosen"], "");
  EXPECT_EQ(first["picked"], json::array({"acc-a"}));
  // Asking for the list also stores the e-mail it found in the settings.
  EXPECT_EQ(settings_snapshot(*state_).claude_account_emails.at("acc-b"), "b@example.com");

  // Naming: cut at 200 characters; an empty name removes it.
  auto named = body_of(post("/v1/tovan/claude/accounts", {{"id", " acc-a "}, {"name", std::string(250, 'n')}}));
  EXPECT_EQ(named["accounts"][0]["name"], std::string(200, 'n'));
  named = body_of(post("/v1/tovan/claude/accounts", {{"id", "acc-a"}, {"name", ""}}));
  EXPECT_EQ(named["accounts"][0]["name"], "Unnamed Account");

  // Picking starts from the signed-in account; a second pick removes.
  auto picked = body_of(post("/v1/tovan/claude/accounts", {{"id", "acc-b"}, {"pick", true}}));
  // Nothing was picked before, so the signed-in acc-a is the starting set and acc-b joins it; the
  // account just added becomes the chosen one.
  EXPECT_EQ(picked["picked"], json::array({"acc-a", "acc-b"}));
  EXPECT_EQ(picked["chosen"], "acc-b");
  picked = body_of(post("/v1/tovan/claude/accounts", {{"id", "acc-a"}, {"pick", true}}));
  EXPECT_EQ(picked["picked"], json::array({"acc-b"}));
  picked = body_of(post("/v1/tovan/claude/accounts", {{"id", "acc-b"}, {"pick", true}}));
  EXPECT_EQ(picked["picked"], json::array({"acc-b"})) << "one account always stays picked";
  // Choosing an empty id clears the choice and the picks, so acc-a is back as at the start.
  auto chosen = body_of(post("/v1/tovan/claude/accounts", {{"id", ""}, {"choose", true}}));
  EXPECT_EQ(chosen["chosen"], "");
  EXPECT_EQ(chosen["picked"], json::array({"acc-a"}));

  // A malformed id and a 257th id change nothing, with the same reply.
  const auto before = settings_snapshot(*state_);
  // The reply is 200 even for a refused id, so only the settings can show that neither the name
  // nor the pick was stored.
  auto bad = post("/v1/tovan/claude/accounts", {{"id", "../x"}, {"name", "N"}, {"pick", true}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(settings_snapshot(*state_).claude_account_names, before.claude_account_names);
  EXPECT_EQ(settings_snapshot(*state_).claude_accounts_picked, before.claude_accounts_picked);
  // Names and picks are both filled to 256 directly, so the single request after this tests both
  // limits.
  set_settings([](Settings& s) {
    s.claude_accounts_picked.clear();
    for (int i = 0; i < 256; ++i) {
      s.claude_accounts_picked.push_back(fmt::format("id-{}", i));
      s.claude_account_names[fmt::format("id-{}", i)] = "x";
    }
  });
  post("/v1/tovan/claude/accounts", {{"id", "id-new"}, {"name", "N"}, {"pick", true}});
  EXPECT_EQ(settings_snapshot(*state_).claude_accounts_picked.size(), 256u);
  EXPECT_FALSE(settings_snapshot(*state_).claude_account_names.contains("id-new"));
  // Saved to settings.json.
  auto saved = json::parse(read_file(dir_ / "settings.json"), nullptr, false);
  EXPECT_EQ(saved["claude_accounts_picked"].size(), 256u);

  auto list = body_of(get("/v1/tovan/claude/accounts/chats?account=acc-b"));
  EXPECT_EQ(list, (json{{"chats", {{{"title", "B chat"}, {"id", "s-b"}, {"lastActivity", 2'000}}}}}));
  // A malformed or absent account gives an empty list and not an error.
  EXPECT_EQ(body_of(get("/v1/tovan/claude/accounts/chats?account=../x")), (json{{"chats", json::array()}}));
  EXPECT_EQ(body_of(get("/v1/tovan/claude/accounts/chats")), (json{{"chats", json::array()}}));

  // Carrying B's chat on into the signed-in account A; again, it is there already.
  auto carried = post("/v1/tovan/claude/accounts/continue", {{"account", "acc-b"}, {"id", "s-b"}});
  EXPECT_EQ(carried.status, 200) << carried.body;
  EXPECT_EQ(body_of(carried), (json{{"ok", true}, {"title", "B chat"}}));
  EXPECT_THAT(log_lines("info"), testing::Contains("Phone carried \u201cB chat\u201d on in the signed-in Claude account"));
  // A chat its account doesn't have is answered with 409, the same status as a chat that needs no
  // carrying.
  auto gone = post("/v1/tovan/claude/accounts/continue", {{"account", "acc-b"}, {"id", "s-none"}});
  EXPECT_EQ(gone.status, 409);
  auto same = post("/v1/tovan/claude/accounts/continue", {{"account", "acc-a"}, {"id", "s-a"}});
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(error_of(same), "That chat is already on the account Claude Desktop is signed in to.");
}

}  // namespace
}  // namespace tovan::test
