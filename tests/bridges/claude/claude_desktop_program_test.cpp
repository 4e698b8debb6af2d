// The real program typing phone messages into Claude Desktop on a scene file:
// a session file in its APPDATA names the chats by id, the scene's log file
// shows what was typed and sent, and the limits are scaled down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "support/desktop_scene.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Written into settings.json as the access code and sent as the Bearer token by get and post, so
// the program and the test's requests share this one value.
constexpr const char* k_code = "tovan-abcd-efgh-jkmn";
constexpr const char* k_covered =
    "Claude Desktop didn't take the message. Its window may be covered or the PC locked.";

// Both values are milliseconds and become the timings claude_send_wait (how long a message waits
// for its turn) and claude_type_limit (how long typing one may take). The defaults of 20 s and 15
// s are far above the stalls of 2.5 s and 0.8 s that some tests put in the scene, so only a test
// that passes smaller limits runs into them.
struct Limits {
  int64_t send_wait = 20'000;
  int64_t type_limit = 15'000;
};

// Claude Desktop with the chats "Trip" and "Notes" ("Other" shown); pressing a
// row shows its chat.
DesktopScene two_chats(const ClaudeSceneOptions& shape = {}) {
  // Rows and the open chat are overwritten whatever the caller passed; only the other options of
  // shape survive. Row order matters: index 0 is "Trip" and index 1 is "Notes", and sent() as well
  // as the tests on "invoke open-1" rely on that numbering.
  ClaudeSceneOptions options = shape;
  options.rows = {{"Trip", ""}, {"Notes", ""}};
  options.open_chat = "Other";
  auto scene = claude_desktop_scene(options);
  // Pressing row i renames the element "open-chat", so after "invoke open-0" it reads "Trip,
  // rename session". Without this reaction the scene would go on showing "Other" after a row was
  // pressed.
  for (int i : {0, 1})
    scene.react("invoke", fmt::format("open-{}", i),
                json::array({{{"set_name", "open-chat"}, {"to", options.rows[i].title + ", rename session"}}}));
  return scene;
}

// One run of the program: a session file naming both chats, the scene (none:
// the release desktop) and the limits.
class ClaudeProgram {
 public:
  // prepare: what else the sandbox needs before the program starts.
  explicit ClaudeProgram(std::optional<DesktopScene> scene, Limits limits = {}, json timings = json::object(),
                         const std::function<void(ProgramSandbox&)>& prepare = {})
      : port_(free_tcp_port()) {
    // Everything the program reads at its start has to be in the sandbox before box_.start: the
    // settings, the session files, the overrides and whatever prepare adds.
    fs::create_directories(box_.data_dir());
    // The doubled braces are fmt's escapes for single ones; only the port and the access code are
    // filled in.
    write_file(box_.data_dir() / "settings.json",
               fmt::format(R"({{"port": {}, "use_bridge": false, "ollama_url": "http://127.0.0.1:1",
                               "access_code": "{}"}})",
                           port_, k_code));
    // The titles in these session files equal the scene's row names, which is what links an id to
    // a row: "claude-desktop-id/s-trip" leads by way of the title "Trip" to the first row. Change
    // a title here and in two_chats together.
    const auto sessions = box_.root() / "appdata" / "Claude" / "claude-code-sessions" / "account" / "workspace";
    fs::create_directories(sessions);
    write_file(sessions / "trip.json",
               json{{"cliSessionId", "s-trip"}, {"title", "Trip"}, {"lastActivityAt", 1000}}.dump());
    write_file(sessions / "notes.json",
               json{{"cliSessionId", "s-notes"}, {"title", "Notes"}, {"lastActivityAt", 2000}}.dump());
    // Set after the caller's timings came in, so the two limits win over entries of the same name
    // in that object. A test changes them through Limits, not through timings.
    timings["claude_send_wait"] = limits.send_wait;
    timings["claude_type_limit"] = limits.type_limit;
    hand_overrides(box_, json{{"timings", timings}}, scene, scene_log());
    // Runs as the last step before the start, so it can add files and environment variables, or
    // replace what was written above.
    if (prepare) prepare(box_);
    pid_ = box_.start({"--minimized"});
    // Fatal assertions can't be used in a constructor, so a failed start is only recorded here and
    // the test body still runs. Look at this failure first when a whole test fails.
    EXPECT_TRUE(box_.wait_for_log("Started Tovan Desktop"));
    // The log line alone doesn't show that requests are answered, so this asks until an authorized
    // request gets status 200, for up to 30 seconds. On failure the program's own log is printed
    // with it.
    EXPECT_TRUE(wait_until([&] { return get("/v1/models").status == 200; }, std::chrono::seconds(30)))
        << read_file(box_.log_file());
  }
  ~ClaudeProgram() {
    ::kill(pid_, SIGTERM);
    // The process is waited for in the destructor body because members are destroyed after it:
    // box_, with the files the program uses, is still there while the program shuts down.
    box_.wait(pid_);
  }

  // Sends one user message as a chat completion; the model name picks the chat, either
  // "claude-desktop/" with a title or "claude-desktop-id/" with a session id. The extra braces
  // around the message make "messages" an array holding one object. The call blocks until the
  // reply comes, so tests that need two messages at once wrap it in std::async.
  HttpReply ask(const std::string& model, const std::string& text, bool stream = false) {
    return post("/v1/chat/completions",
                json{{"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}});
  }
  // The path goes into the request line as it stands, so a caller has to pass a query that needs
  // no escaping, such as "?chat=Trip".
  HttpReply get(const std::string& path) {
    return send_http(port_, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Authorization: Bearer {}\r\n\r\n",
                                        path, k_code));
  }
  // Content-Length counts bytes of the dumped text, which is right for names with multi-byte
  // characters too. The 60 seconds exceed the default limits added up (20 s waiting and 15 s
  // typing make 35 s), so a slow message still ends in the program's reply and not in the client
  // giving up.
  HttpReply post(const std::string& path, const json& body) {
    const std::string text = body.dump();
    return send_http(port_,
                     fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                 "Content-Length: {}\r\n\r\n{}",
                                 path, k_code, text.size(), text),
                     std::chrono::seconds(60));
  }

  fs::path scene_log() const { return box_.root() / "scene-log.jsonl"; }
  // (the chat shown, the text sent) for each message the window took.
  std::vector<std::pair<std::string, std::string>> sent() const {
    // Replays the log from the top, keeping track of the chat shown. For example, "invoke open-0"
    // followed by a line whose "taken" text is "Pack the tent" gives ("Trip", "Pack the tent").
    std::vector<std::pair<std::string, std::string>> out;
    // Must match the open_chat set in two_chats: a message taken before a row was pressed is
    // credited to this chat, which exposes a program that typed without switching.
    std::string shown = "Other";
    const std::string lines = read_file(scene_log());
    size_t at = 0;
    while (at < lines.size()) {
      size_t end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      // Parsing without exceptions turns a broken line into a discarded value, which the object
      // check below skips. That lets a test poll sent() while the program runs, when the last line
      // may be only half written; the next poll reads it whole.
      auto line = json::parse(lines.substr(at, end - at), nullptr, false);
      at = end + 1;
      if (!line.is_object()) continue;
      // Comes before the input check, so a line can't credit its message to a chat that the same
      // line opens.
      if (line.contains("taken")) out.emplace_back(shown, line["taken"].value("text", ""));
      const std::string input = line.value("input", "");
      if (input == "invoke open-0") shown = "Trip";
      if (input == "invoke open-1") shown = "Notes";
    }
    return out;
  }
  std::vector<std::string> typed_in() const {
    std::vector<std::string> out;
    // The program's own record of what it typed, as opposed to the scene's record in sent(). Each
    // entry is an array with the text at index 1. Content that doesn't parse as an array gives an
    // empty list, which is what the test of the busy window expects when nothing was typed.
    auto list = json::parse(read_file(box_.data_dir() / "typed-in.json"), nullptr, false);
    if (list.is_array())
      for (const auto& entry : list) out.push_back(entry.at(1).get<std::string>());
    return out;
  }
  bool wait_for_log(const std::string& text) { return box_.wait_for_log(text); }

 private:
  // Declared first and therefore destroyed last, after the destructor body has ended the program.
  ProgramSandbox box_;
  int port_;
  pid_t pid_ = 0;
};

// Returns the message inside the body's "error" object. If the body isn't JSON or has no such
// object the raw body comes back, so a failed comparison prints what really arrived. Indexing a
// missing "error" adds a null to the local copy, which then fails the object check.
std::string error_of(const HttpReply& reply) {
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : reply.body;
}

TEST(ClaudeDesktopProgram, DeliversByTitleAndByIdWholeOrStreamed) {
  ClaudeProgram program(two_chats());
  struct Case {
    const char* model;
    bool stream;
    const char* text;
    const char* chat;
  };
  // The four cases cover a title and an id, each both whole and streamed. They alternate between
  // the chats, so each message needs a switch of row and a stale chat would show up in sent().
  const Case cases[] = {{"claude-desktop/Trip", false, "Pack the tent", "Trip"},
                        {"claude-desktop/Notes", true, "Write this down", "Notes"},
                        {"claude-desktop-id/s-trip", true, "Book the train", "Trip"},
                        {"claude-desktop-id/s-notes", false, "And this too", "Notes"}};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto reply = program.ask(c.model, c.text, c.stream);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The stream flag plays no part: the answer comes later through the history routes.
    EXPECT_EQ(reply.body, R"({"delivered":true})");
    EXPECT_EQ(reply.header("Content-Type").value_or("").find("application/json"), 0u) << reply.head;
    expected.emplace_back(c.chat, c.text);
  }
  EXPECT_EQ(program.sent(), expected);
  EXPECT_THAT(program.typed_in(), ElementsAre("Pack the tent", "Write this down", "Book the train", "And this too"));

  // "s-gone" is in neither session file, so the id can't be turned into a title. The reply is 404
  // and the count of sent messages stays at four, which shows that the text wasn't typed into
  // whichever chat was open.
  auto unknown = program.ask("claude-desktop-id/s-gone", "Anyone there?");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(error_of(unknown), "That chat isn't open on this PC any more.");
  EXPECT_EQ(program.sent().size(), expected.size());
}

// A message called back while the one before it is still being typed never
// reaches the window.
TEST(ClaudeDesktopProgram, AMessageCalledBackBeforeItsTurnIsNotTyped) {
  auto scene = two_chats();
  // The stall keeps "Pack the tent" in the window for 2.5 s, which leaves time for the second
  // message to queue and for the call-back to arrive. It applies once, so later typing isn't held
  // up.
  scene.fail({.call = "set_value", .target = "prompt", .times = 1, .error = std::nullopt, .stall_ms = 2'500});
  ClaudeProgram program(scene);
  auto first = std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "Pack the tent"); });
  // The second message may only be sent after this line is logged; otherwise it could get the turn
  // first and be the one that stalls.
  ASSERT_TRUE(program.wait_for_log("Typing your message into Claude Desktop → Trip"));
  auto second =
      std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "Please cancel me now"); });
  // The call-back names only part of the message: "cancel me" is found within "Please cancel me
  // now" but not in "Pack the tent". Nothing orders it against the second message, and nothing
  // needs to, because a call-back that arrives first is held, as the next test shows.
  auto cancelled = program.post("/v1/tovan/claude/cancel", {{"text", "cancel me"}});
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(first.get().status, 200);
  auto reply = second.get();
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(error_of(reply), "Claude Desktop: Cancelled from the phone");
  EXPECT_EQ(program.sent(), (std::vector<std::pair<std::string, std::string>>{{"Trip", "Pack the tent"}}));
  EXPECT_THAT(program.typed_in(), ElementsAre("Pack the tent"));
}

// At most 100 call-backs are held: the 101st is refused and calls nothing
// back, while the first hundred still stop their messages.
TEST(ClaudeDesktopProgram, TheHundredAndFirstCallBackIsRefused) {
  ClaudeProgram program(two_chats());
  for (int i = 0; i < 100; ++i) {
    // The semicolon ends the number. Without it "call-back 1" would also be part of "call-back 10"
    // and the texts would no longer be distinct.
    auto taken = program.post("/v1/tovan/claude/cancel", {{"text", fmt::format("call-back {};", i)}});
    ASSERT_EQ(taken.status, 200) << i << " " << taken.body;
  }
  auto refused = program.post("/v1/tovan/claude/cancel", {{"text", "one too many"}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(error_of(refused), "Too many messages are being called back on this PC. Try again later.");

  struct Case {
    std::string text;
    bool called_back;
  };
  // Numbers 0 and 99 are the two ends of the held hundred, so neither the oldest nor the newest
  // was dropped to make room. The middle case contains the refused text "one too many" and must go
  // through, which shows that the refusal stored nothing.
  const Case cases[] = {{"call-back 0; first", true}, {"one too many, typed", false}, {"call-back 99; last", true}};
  std::vector<std::pair<std::string, std::string>> typed;
  for (const auto& c : cases) {
    auto reply = program.ask("claude-desktop/Trip", c.text);
    if (c.called_back) {
      EXPECT_EQ(reply.status, 502) << c.text << " " << reply.body;
      EXPECT_EQ(error_of(reply), "Claude Desktop: Cancelled from the phone") << c.text;
    } else {
      EXPECT_EQ(reply.status, 200) << c.text << " " << reply.body;
      typed.emplace_back("Trip", c.text);
    }
  }
  EXPECT_EQ(program.sent(), typed);
}

TEST(ClaudeDesktopProgram, ABusyWindowDoesntTakeIt) {
  // With Send disabled and Enter doing nothing, the text has no way out of the box. The program
  // must report a failure, and neither the scene's log nor typed-in.json may list the message.
  ClaudeProgram program(two_chats({.send_enabled = false, .enter_sends = false}));
  auto reply = program.ask("claude-desktop/Trip", "Pack the tent");
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(error_of(reply), "Claude Desktop: Claude Desktop didn't take it, so it wasn't sent. Try again.");
  EXPECT_TRUE(program.sent().empty());
  EXPECT_TRUE(program.typed_in().empty());
}

// Send can't be pressed and the box can't be read: the keyboard types it and
// Enter counts as sent.
TEST(ClaudeDesktopProgram, AnUnreadableBoxTakesTheKeyboardRoadAndCountsAsSent) {
  auto scene = two_chats({.send_enabled = false});
  // With both ways of reading the prompt failing, the program can't check whether the text left
  // the box. Enter still sends in this scene, unlike in the test above, so sent() can confirm that
  // the reported delivery took place.
  scene.fail({.call = "value", .target = "prompt"});
  scene.fail({.call = "document_text", .target = "prompt"});
  ClaudeProgram program(scene);
  auto reply = program.ask("claude-desktop/Notes", "Write this down");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"delivered":true})");
  EXPECT_EQ(program.sent(), (std::vector<std::pair<std::string, std::string>>{{"Notes", "Write this down"}}));
  EXPECT_THAT(program.typed_in(), ElementsAre("Write this down"));
}

// The first message hangs in the window past its limit (1.5 s) and the next
// one, handed the turn then, waits behind it past its own; the last gives up
// waiting for its turn (1.7 s) before that and is never typed. The window
// wakes at 4.5 s.
TEST(ClaudeDesktopProgram, ThreeMessagesIntoAStalledWindow) {
  auto scene = two_chats();
  scene.fail({.call = "set_value", .target = "prompt", .times = 1, .error = std::nullopt, .stall_ms = 4'500});
  // The order of the numbers is what makes the three outcomes. "one" times out at about 1.5 s and
  // hands on the turn, just before the waiters give up at 1.7 s; the message that got it times out
  // at about 3.0 s, and the window wakes at 4.5 s. A send_wait below 1.5 s would make both waiters
  // give up, and one above 3.0 s would let the last one have a turn as well.
  ClaudeProgram program(scene, {.send_wait = 1'700, .type_limit = 1'500});
  auto first = std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "one"); });
  // Makes sure "one" holds the turn before the others are sent, since the stall hits whichever
  // message is typed first.
  ASSERT_TRUE(program.wait_for_log("Typing your message into Claude Desktop → Trip"));
  auto second = std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "two"); });
  auto third = std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "three"); });
  auto r1 = first.get();
  EXPECT_EQ(r1.status, 502) << r1.body;
  EXPECT_EQ(error_of(r1), k_covered);
  std::vector<std::pair<int, std::string>> later;
  for (auto* r : {&second, &third}) {
    auto reply = r->get();
    // A 502 is compared as an exact message, while the 503 keeps its raw body and is searched for
    // the text further down.
    later.emplace_back(reply.status, reply.status == 502 ? error_of(reply) : reply.body);
  }
  std::vector<int> statuses = {later[0].first, later[1].first};
  EXPECT_THAT(statuses, UnorderedElementsAre(502, 503));
  // Which of the two arrived first and got the turn is not fixed.
  const std::string gave_up = later[0].first == 503 ? "two" : "three";
  // Index 0 of later is always "two", because the futures are read in that order. If its status is
  // 503 it gave up, and "three" was the one that waited in the window.
  const std::string waited = later[0].first == 503 ? "three" : "two";
  for (const auto& [status, text] : later) {
    if (status == 502) {
      EXPECT_EQ(text, k_covered);
    } else {
      EXPECT_NE(text.find("Claude Desktop is still busy with the message before this one. Try again in a moment."),
                std::string::npos)
          << text;
    }
  }
  // The jobs of the two that timed out run on and type once the window wakes.
  EXPECT_TRUE(wait_until([&] { return program.sent().size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(program.sent(),
            (std::vector<std::pair<std::string, std::string>>{{"Trip", "one"}, {"Trip", waited}}));
  // Polled separately from sent(): the scene logs a message when the window takes it, and the
  // program's own record may follow later. Order isn't checked here, only that both texts are in
  // it.
  EXPECT_TRUE(wait_until([&] { return program.typed_in().size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_THAT(program.typed_in(), UnorderedElementsAre("one", waited));
  EXPECT_THAT(program.typed_in(), testing::Not(testing::Contains(gave_up)));
}

// The session files are still there, so the id "s-trip" is known. That is why both forms of the
// model name give 502 for the absent app, and not the 404 an unknown id gets.
TEST(ClaudeDesktopProgram, WithoutClaudeDesktopItIsNotInstalled) {
  ClaudeProgram program(std::nullopt);
  for (const char* model : {"claude-desktop/Trip", "claude-desktop-id/s-trip"}) {
    auto reply = program.ask(model, "Pack the tent");
    EXPECT_EQ(reply.status, 502) << model << " " << reply.body;
    EXPECT_EQ(error_of(reply), "Claude Desktop: Claude Desktop isn't installed") << model;
  }
}

// The scene log's input lines ("invoke new", "down v", ...) and messages
// taken ("taken <text>"), in order.
std::vector<std::string> scene_events(const fs::path& log) {
  std::vector<std::string> out;
  const std::string lines = read_file(log);
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto line = json::parse(lines.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!line.is_object()) continue;
    // A line holding both keys gives two events, the taken text first, so positions in the result
    // count events and not lines of the log.
    if (line.contains("taken")) out.push_back("taken " + line["taken"].value("text", ""));
    if (line.contains("input")) out.push_back(line.value("input", ""));
  }
  return out;
}

// The trailing spaces keep each test to a whole word. Events such as "invoke new" or "clipboard
// text ..." don't match, so pressing a button through UI Automation doesn't count as touching the
// keyboard or mouse.
bool key_or_mouse(const std::string& event) {
  return event.starts_with("down ") || event.starts_with("up ") || event.starts_with("move ") ||
         event.starts_with("left ");
}

// New chats the keyboard way ("New" fails once) and the quiet way, then a
// rename whose new title shows in the sidebar a moment after "Rename".
TEST(ClaudeDesktopProgram, NewChatsAndARename) {
  auto scene = two_chats();
  // Gives the clipboard a known content, so that the test can tell whether it was put back after
  // the text was pasted.
  scene.clipboard("the user's words");
  scene.fail({.call = "invoke", .target = "new", .times = 1});
  scene.react("invoke", "menu-1-Rename",
              json::array({{{"add", SceneElement::edit("Rename chat").id("name-box").rect(400, 300, 800, 340).json()},
                            {"window", 100}},
                           {{"focus", "name-box"}}}));
  // A second reaction to the same press, 1.5 s later. It changes the elements with index 1, the
  // "Notes" row, so the old title stays in the sidebar for a while after the name box has
  // appeared.
  scene.react("invoke", "menu-1-Rename",
              json::array({{{"set_name", "more-1"}, {"to", "More options for Packing list"}},
                           {{"set_name", "open-1"}, {"to", "Packing list"}}}),
              1'500);
  ClaudeProgram program(scene);

  auto blank = program.post("/v1/tovan/claude/new", {{"text", " \t "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "There was nothing to hand over.");

  auto keyboard = program.post("/v1/tovan/claude/new", {{"text", "Plan a weekend"}});
  EXPECT_EQ(keyboard.status, 200) << keyboard.body;
  EXPECT_EQ(keyboard.body, R"({"started":true})");
  auto events = scene_events(program.scene_log());
  // Gives the position of the first match, or events.size() if there is none. A missing event
  // would therefore pass as "later" than the others, which is why the chain below ends by checking
  // that its last event lies before the end; that proves the earlier ones are present too.
  const auto at = [&](const std::string& what) { return std::ranges::find(events, what) - events.begin(); };
  EXPECT_LT(at("down n"), at("down v"));
  EXPECT_LT(at("down v"), at("down Enter"));
  EXPECT_LT(at("down Enter"), at("taken Plan a weekend"));
  EXPECT_LT(at("taken Plan a weekend"), static_cast<long>(events.size()));
  // Searched from the back, because the program puts its own text on the clipboard on the way;
  // only the last write tells what the user is left with.
  auto clipboard = std::ranges::find_if(events.rbegin(), events.rend(),
                                        [](const std::string& e) { return e.starts_with("clipboard text "); });
  ASSERT_NE(clipboard, events.rend());
  EXPECT_EQ(*clipboard, "clipboard text the user's words");

  // The log keeps growing over the whole run, so the events of the second chat are cut out by
  // remembering the count before it. The first chat's key presses would otherwise fail the check
  // on keys and mouse.
  const size_t before_quiet = events.size();
  auto quiet = program.post("/v1/tovan/claude/new", {{"text", "Second thoughts"}});
  EXPECT_EQ(quiet.body, R"({"started":true})");
  events = scene_events(program.scene_log());
  std::vector<std::string> quiet_events(events.begin() + static_cast<long>(before_quiet), events.end());
  EXPECT_THAT(quiet_events, testing::Contains("invoke new"));
  EXPECT_THAT(quiet_events, testing::Contains("taken Second thoughts"));
  for (const auto& e : quiet_events) EXPECT_FALSE(key_or_mouse(e)) << e;

  auto renamed = program.post("/v1/tovan/claude/rename", {{"chat", "Notes"}, {"name", "Packing list"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"renamed":true})");
  EXPECT_TRUE(program.wait_for_log("Renamed “Notes” to “Packing list” in Claude Desktop from the phone"));
  // A name of blanks is turned down with 502 and the "Claude Desktop:" prefix, unlike the blank
  // text for a new chat above, which gets a plain 400.
  auto unnamed = program.post("/v1/tovan/claude/rename", {{"chat", "Trip"}, {"name", "  "}});
  EXPECT_EQ(unnamed.status, 502);
  EXPECT_EQ(error_of(unnamed), "Claude Desktop: give it a name");
}

// A message held mid-way through its typing keeps the new chat waiting: "New"
// is pressed after that message went out.
TEST(ClaudeDesktopProgram, ANewChatWaitsForTheMessageBeingTyped) {
  auto scene = two_chats();
  scene.fail({.call = "set_value", .target = "prompt", .times = 1, .error = std::nullopt, .stall_ms = 800});
  ClaudeProgram program(scene);
  auto typing = std::async(std::launch::async, [&] { return program.ask("claude-desktop/Trip", "Pack the tent"); });
  ASSERT_TRUE(program.wait_for_log("Typing your message into Claude Desktop → Trip"));
  // Posted while the first message is still held by the 0.8 s stall. The call returns once the new
  // chat has started, so both messages are in the log when it is read below.
  auto started = program.post("/v1/tovan/claude/new", {{"text", "Plan a weekend"}});
  EXPECT_EQ(started.body, R"({"started":true})");
  EXPECT_EQ(typing.get().status, 200);
  auto events = scene_events(program.scene_log());
  const auto at = [&](const std::string& what) { return std::ranges::find(events, what) - events.begin(); };
  EXPECT_LT(at("taken Pack the tent"), at("invoke new"));
  EXPECT_LT(at("invoke new"), at("taken Plan a weekend"));
  EXPECT_LT(at("taken Plan a weekend"), static_cast<long>(events.size()));
}

// The scene log's lines from `from` on.
std::vector<std::string> events_since(const ClaudeProgram& program, size_t from) {
  auto events = scene_events(program.scene_log());
  // The check on size keeps the start iterator within the vector; when nothing was logged since,
  // the result is empty. from is a count of events taken earlier from scene_events, not a line
  // number.
  return from < events.size() ? std::vector<std::string>(events.begin() + static_cast<long>(from), events.end())
                              : std::vector<std::string>{};
}

// Claude asks in the chat shown; the phone reads the question, answers it in
// "Notes" (Claude then works and offers "Stop response") and stops it twice:
// first with that button in "Notes" after the window moved (the row is
// clicked where it is now), then with Escape, no stop button being offered.
TEST(ClaudeDesktopProgram, AskingAnsweringAndStopping) {
  auto scene = two_chats();
  add_claude_question(scene);
  // Pressing "Allow once" clears the question with both its buttons and puts up "Stop response".
  // Pressing that removes it again, so the second stop finds no button and has to use Escape.
  scene.react("invoke", "allow",
              json::array({{{"remove", "q"}}, {{"remove", "allow"}}, {{"remove", "deny"}},
                           {{"add", SceneElement::button("Stop response").id("stop").rect(900, 700, 950, 740).json()},
                            {"window", 100}}}));
  scene.react("invoke", "stop", json::array({{{"remove", "stop"}}}));
  // Moves the window when Alt is pressed, so a row position read before that is out of date by the
  // time of the click.
  scene.react("key", "Alt", json::array({{{"move_window", 100}, {"to", {300, 200}}}}), 0, true);
  ClaudeProgram program(scene);

  auto asking = program.get("/v1/tovan/claude/asking?chat=Trip");
  EXPECT_EQ(asking.status, 200) << asking.body;
  EXPECT_EQ(json::parse(asking.body, nullptr, false),
            (json{{"question", "Claude wants to read a file"}, {"choices", {"Allow once", "Deny"}}}));

  // Refusals press nothing and touch no window.
  struct Refusal {
    json body;
    int status;
    const char* error;
  };
  // A missing choice is treated like a blank one. The third case asks for "Allow" while the button
  // is called "Allow once": part of a name isn't enough to press it.
  const Refusal refusals[] = {
      {{{"chat", "Notes"}, {"choice", " \t"}}, 400, "Nothing to press."},
      {{{"chat", "Notes"}}, 400, "Nothing to press."},
      {{{"chat", ""}, {"choice", "Allow"}}, 502, "Claude Desktop: Claude isn't offering “Allow” right now"},
  };
  for (const auto& r : refusals) {
    // Counted afresh for each case, so that an unwanted press is reported for the request that
    // caused it.
    const size_t before = scene_events(program.scene_log()).size();
    auto reply = program.post("/v1/tovan/claude/answer", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body << " " << reply.body;
    EXPECT_EQ(error_of(reply), r.error) << r.body;
    EXPECT_THAT(events_since(program, before), testing::IsEmpty()) << r.body;
  }

  size_t before = scene_events(program.scene_log()).size();
  auto answered = program.post("/v1/tovan/claude/answer", {{"chat", "Notes"}, {"choice", "Allow once"}});
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, R"({"pressed":true})");
  auto events = events_since(program, before);
  // Captures events by reference, so the same lambda searches the new list after events is
  // assigned again for the stop.
  const auto at = [&](const std::string& what) { return std::ranges::find(events, what) - events.begin(); };
  // "Other" is shown at first, so the row of "Notes" has to be pressed before the answer; the
  // reverse order would answer in the wrong chat.
  EXPECT_LT(at("invoke open-1"), at("invoke allow"));
  EXPECT_LT(at("invoke allow"), static_cast<long>(events.size()));
  EXPECT_TRUE(program.wait_for_log("Pressed “Allow once” in Claude Desktop from the phone"));
  EXPECT_EQ(program.get("/v1/tovan/claude/asking?chat=Notes").body, R"({"choices":[]})");

  before = scene_events(program.scene_log()).size();
  auto by_button = program.post("/v1/tovan/claude/stop", {{"chat", "Notes"}});
  EXPECT_EQ(by_button.status, 200) << by_button.body;
  EXPECT_EQ(by_button.body, R"({"stopped":true})");
  events = events_since(program, before);
  EXPECT_LT(at("invoke open-1"), at("invoke stop"));
  EXPECT_LT(at("invoke stop"), static_cast<long>(events.size()));
  EXPECT_THAT(events, testing::Not(testing::Contains("down Escape")));
  // The click on the row went where the moved window shows it: the row (0, 140)-(250, 180) moved by (300, 200).
  auto click = std::ranges::find(events, "invoke open-1");
  // A reverse iterator made from click points at the event just before it, so this walks back from
  // the press to the nearest mouse move, the one that belongs to this click.
  auto move = std::find_if(std::make_reverse_iterator(click), events.rend(),
                           [](const std::string& e) { return e.starts_with("move "); });
  ASSERT_NE(move, events.rend()) << testing::PrintToString(events);
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(move->c_str(), "move %d,%d", &x, &y), 2) << *move;
  // The row's x range 0 to 250 moves by 300 to 300 to 550, and its y range 140 to 180 moves by 200
  // to 340 to 380. A click at the old middle (125, 160) fails, while the moved middle (425, 360)
  // passes.
  EXPECT_TRUE(x >= 300 && x < 550 && y >= 340 && y < 380) << *move;
  EXPECT_TRUE(program.wait_for_log("Stopped Claude in “Notes” from the phone"));

  before = scene_events(program.scene_log()).size();
  // An empty chat name means the chat on screen: no row may be pressed, and the log line shows an
  // empty name between its quotes.
  auto by_escape = program.post("/v1/tovan/claude/stop", {{"chat", ""}});
  EXPECT_EQ(by_escape.status, 200) << by_escape.body;
  events = events_since(program, before);
  EXPECT_THAT(events, testing::Contains("down Escape"));
  EXPECT_THAT(events, testing::Not(testing::Contains(testing::StartsWith("invoke open-"))));
  EXPECT_TRUE(program.wait_for_log("Stopped Claude in “” from the phone (Escape)"));
}

// The usage panel read once, then (the panel giving nothing) the last reading
// with its age: twelve looks of 15 virtual seconds make it 3 minutes old.
TEST(ClaudeDesktopProgram, UsageFromThePanelThenFromTheLastReading) {
  auto scene = two_chats();
  add_claude_usage(scene, {.expands = true, .panel_answers = true, .once = true});
  ClaudeProgram program(scene, {}, {{"claude_usage_poll", 15'000}});
  auto first = program.get("/v1/tovan/claude/usage");
  EXPECT_EQ(first.status, 200) << first.body;
  // "limits" is null because no Claude Code run has taken place in this test; the label comes from
  // the panel alone.
  EXPECT_EQ(json::parse(first.body, nullptr, false),
            (json{{"label", "Usage: 40% of session, Session: 42%, Resets in 3 hr"}, {"limits", nullptr}}));
  auto later = program.get("/v1/tovan/claude/usage");
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(json::parse(later.body, nullptr, false),
            (json{{"label", "Usage: 40% of session, Session: 42% (3 min ago), Resets in 3 hr"}, {"limits", nullptr}}));
  // Each read closed the panel it opened, by UI Automation alone.
  const auto events = scene_events(program.scene_log());
  // Two requests, two openings: the second one opened and closed the panel as well, although it
  // gave nothing and the label came from the earlier reading.
  EXPECT_EQ(std::ranges::count(events, "expand usage"), 2);
  EXPECT_EQ(std::ranges::count(events, "collapse usage"), 2);
  for (const auto& e : events) EXPECT_FALSE(key_or_mouse(e)) << e;
}

// Claude Code's own usage, seen on a run of a fake `claude` signed in to
// "acct-a", goes beside the panel's label only while Claude Desktop is
// signed in to that account too (or names none).
TEST(ClaudeDesktopProgram, ClaudeCodesLimitsOnlyForTheAccountClaudeDesktopIsSignedInTo) {
  auto scene = two_chats();
  add_claude_usage(scene, {});
  // Declared before the program because prepare, which runs inside the constructor, fills it in;
  // the sandbox's path isn't known earlier.
  fs::path desktop_config;
  ClaudeProgram program(scene, {}, json::object(), [&](ProgramSandbox& box) {
    const auto bin = box.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(FAKE_CLAUDE_BINARY, bin / "claude");
    const char* path = std::getenv("PATH");
    // Put in front of the old PATH, so a lookup of `claude` finds the link to the fake binary
    // before an installed one. The rest of PATH is kept for other tools, with a plain default if
    // the variable isn't set.
    box.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    // This line of the fake's output is where the limits come from: resetsAt 11 returns below as
    // "resets_at" 11. It carries no figure for the amount used, hence the null in "used".
    const json rate = {{"type", "rate_limit_event"},
                       {"rate_limit_info", {{"status", "allowed"}, {"rateLimitType", "five_hour"}, {"resetsAt", 11}}}};
    write_file(box.root() / "claude-script.json",
               json{{"stdout", {rate.dump(), json{{"type", "result"}, {"result", "Hello from Claude Code."}}.dump()}}}
                   .dump());
    box.set_env("FAKE_CLAUDE_SCRIPT", (box.root() / "claude-script.json").string());
    write_file(box.root() / "home" / ".claude.json", R"({"oauthAccount":{"accountUuid":"acct-a"}})");
    desktop_config = box.root() / "appdata" / "Claude" / "config.json";
  });
  // Has to come before the usage requests, since the limits are only learned from a run. If it
  // fails the cases below have nothing to check, so the test stops here.
  auto ran = program.post("/v1/chat/completions",
                          {{"model", "claude-cli/sonnet"}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}});
  ASSERT_EQ(ran.status, 200) << ran.body;

  struct Case {
    const char* config;  // Claude Desktop's config.json; null: none
    bool shown;
  };
  // All three run against one program, with the config file changed between requests. The other
  // account comes first: the limits are left out there but return in the next case, so they were
  // held back and not thrown away, and the file's new content counts without a restart.
  const Case cases[] = {{R"({"lastKnownAccountUuid": "acct-b"})", false},
                        {R"({"lastKnownAccountUuid": "acct-a"})", true},
                        {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no config");
    if (c.config) write_file(desktop_config, c.config);
    else fs::remove(desktop_config);
    auto usage = program.get("/v1/tovan/claude/usage");
    ASSERT_EQ(usage.status, 200) << usage.body;
    auto body = json::parse(usage.body, nullptr, false);
    EXPECT_EQ(body["label"], "Usage: 40% of session, Session: 42%, Resets in 3 hr") << usage.body;
    if (!c.shown) {
      EXPECT_TRUE(body["limits"].is_null()) << usage.body;
      continue;
    }
    EXPECT_EQ(body["limits"]["account"], "acct-a") << usage.body;
    EXPECT_EQ(body["limits"]["five_hour"], (json{{"used", nullptr}, {"resets_at", 11}, {"status", "allowed"}}))
        << usage.body;
  }
}

TEST(ClaudeDesktopProgram, EachPhoneRouteWithoutClaudeDesktop) {
  ClaudeProgram program(std::nullopt);
  struct Case {
    const char* path;
    json body;  // null: a GET
    int status;
    const char* reply;  // the body, or the error's message
  };
  // A "cursor:" prefix on the chat, or "app" for a new chat that has no name yet, sends the
  // request to Cursor, which the error's prefix shows. The blank choice gets 400 even with no app
  // open, so it is checked before a window is looked for.
  const Case cases[] = {
      {"/v1/tovan/claude/usage", nullptr, 503, "Claude Desktop isn't open"},
      {"/v1/tovan/claude/asking?chat=Trip", nullptr, 200, R"({"choices":[]})"},
      {"/v1/tovan/claude/asking?chat=cursor:c1", nullptr, 200, R"({"choices":[],"question":""})"},
      {"/v1/tovan/claude/answer", {{"chat", "Trip"}, {"choice", "Allow"}}, 502,
       "Claude Desktop: Claude Desktop isn't open"},
      {"/v1/tovan/claude/answer", {{"chat", "Trip"}, {"choice", " "}}, 400, "Nothing to press."},
      {"/v1/tovan/claude/stop", {{"chat", "Trip"}}, 502, "Claude Desktop: Claude Desktop isn't open"},
      {"/v1/tovan/claude/stop", {{"chat", "cursor:c1"}}, 502, "Cursor: Cursor's Agents window isn't open on this PC."},
      {"/v1/tovan/claude/new", {{"text", "Plan a weekend"}}, 502, "Claude Desktop: Claude Desktop isn't installed"},
      {"/v1/tovan/claude/new", {{"text", "Plan a weekend"}, {"app", "cursor"}}, 502,
       "Cursor: Cursor's Agents window isn't open on this PC."},
      {"/v1/tovan/claude/rename", {{"chat", "Trip"}, {"name", "Packing list"}}, 502,
       "Claude Desktop: Claude Desktop isn't open"},
      {"/v1/tovan/claude/rename", {{"chat", "cursor:c1"}, {"name", "Packing list"}}, 502,
       "Cursor: That chat isn't in Cursor on this PC any more."},
  };
  for (const auto& c : cases) {
    auto reply = c.body.is_null() ? program.get(c.path) : program.post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    // A 200 is compared as the whole body, so the missing "question" key in Claude's empty answer
    // and the empty one in Cursor's both count. Other statuses are compared by their message
    // alone.
    EXPECT_EQ(reply.status == 200 ? reply.body : error_of(reply), c.reply) << c.path;
  }
}

}  // namespace
}  // namespace tovan::test
