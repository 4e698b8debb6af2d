// The window's chat commands through the running program: Claude Desktop's
// session files under its APPDATA, Claude Code's transcripts under its HOME,
// the synced chats in its data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <string>

#include "commands/running_window.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The account and workspace folder names are arbitrary, but the depth matters: session files sit
// two levels below claude-code-sessions.
fs::path sessions_dir(const test::RunningWindow& running) {
  return running.box.root() / "appdata" / "Claude" / "claude-code-sessions" / "account-1" / "workspace-1";
}

// Writes one session file per chat and creates the folders on first use. The tests call it while
// the program is already running, so the lists have to notice new files without a restart.
void desktop_session(const test::RunningWindow& running, const std::string& file, const json& value) {
  fs::create_directories(sessions_dir(running));
  test::write_file(sessions_dir(running) / file, value.dump());
}

// One transcript row with the text as a plain string. The line break is added by transcript(), and
// the timestamp is fixed so that a test can compare it exactly.
std::string user_line(const std::string& text) {
  return json{{"type", "user"},
              {"timestamp", "2025-01-01T10:00:00.000Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
      .dump();
}

// Unlike a user's row, the content here is a list holding one text block, which is what the extra
// pair of braces builds. Readers have to cope with both shapes.
std::string assistant_line(const std::string& text) {
  return json{{"type", "assistant"},
              {"timestamp", "2025-01-01T10:00:01.000Z"},
              {"message",
               {{"role", "assistant"}, {"model", "claude-x"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
      .dump();
}

// The id becomes the file's name and is what the history commands are asked for. The whole file is
// written in one go, and its last row ends with a line break too.
fs::path transcript(const test::RunningWindow& running, const std::string& id, const std::vector<std::string>& lines) {
  const fs::path dir = running.home() / ".claude" / "projects" / "-work-proj";
  fs::create_directories(dir);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  test::write_file(dir / (id + ".jsonl"), text);
  return dir / (id + ".jsonl");
}

// Each test gets its own program and box. Tests that need files or environment variables in place
// first fill "running" themselves and call start() on it later, instead of using the helper.
class ChatCommands : public testing::Test {
 protected:
  // Settings have to be given here because they go to the box before the program runs. The
  // returned client belongs to "running" and is valid only as long as that object lives.
  test::WindowClient& start(const json& settings = json::object()) {
    running = std::make_unique<test::RunningWindow>(settings);
    return running->start();
  }
  // Needs "running" to be set, so it can't be used before start().
  fs::path synced_dir() const { return running->box.data_dir() / "chats"; }
  std::unique_ptr<test::RunningWindow> running;
};

TEST_F(ChatCommands, ChatListsComeNewestFirstAndNeverFail) {
  start();
  auto& window = *running->window;
  // With nothing on this PC, every list answers its empty form.
  EXPECT_EQ(window.call("desktop_chats"), json::array());
  EXPECT_EQ(window.call("cli_chats"), (json{{"chats", json::array()}}));
  EXPECT_EQ(window.call("claude_desktop_chats"), (json{{"chats", json::array()}}));
  EXPECT_EQ(window.call("codex_desktop_chats"), (json{{"chats", json::array()}}));
  EXPECT_EQ(window.call("active_chats"), json::array());
  EXPECT_EQ(window.call("my_chats"), (json{{"chats", json::array()}}));

  // The times grow with i, so Chat 29 is the newest of these and Chat 0 the oldest.
  for (int i = 0; i < 30; ++i)
    desktop_session(*running, fmt::format("s{}.json", i),
                    {{"cliSessionId", fmt::format("id-{}", i)},
                     {"title", fmt::format("Chat {}", i)},
                     {"lastActivityAt", 1'000'000 + i}});
  // Two chats share one time that is later than all the numbered ones. Both must be kept; neither
  // may push the other out.
  desktop_session(*running, "tie.json", {{"cliSessionId", "tie-a"}, {"title", "Tie A"}, {"lastActivityAt", 2'000'000}});
  desktop_session(*running, "tie2.json", {{"cliSessionId", "tie-b"}, {"title", "Tie B"}, {"lastActivityAt", 2'000'000}});
  // This one has the latest time of all, so it would head the list if archived chats were not left
  // out.
  desktop_session(*running, "gone.json",
                  {{"cliSessionId", "gone"}, {"title", "Archived"}, {"lastActivityAt", 3'000'000}, {"isArchived", true}});

  // Claude Desktop is switched off in these settings: its models are not listed.
  EXPECT_EQ(window.call("desktop_chats"), json::array());

  const json listed = window.call("claude_desktop_chats")["chats"];
  // The 30 numbered chats and the two tied ones; the archived one is not counted.
  ASSERT_EQ(listed.size(), 32u);
  // Only the times of the first two rows are checked, since nothing here settles the order between
  // equal times.
  EXPECT_EQ(listed[0]["when"], 2'000'000);
  EXPECT_EQ(listed[1]["when"], 2'000'000);
  EXPECT_EQ(listed[2], (json{{"id", "id-29"}, {"title", "Chat 29"}, {"when", 1'000'029}}));
  for (const auto& row : listed) EXPECT_NE(row["id"], "gone");

  const json active = window.call("active_chats");
  // This list is cut to 12 rows: the two tied chats, then Chat 29 down to Chat 20 in positions 2
  // to 11.
  ASSERT_EQ(active.size(), 12u);
  EXPECT_EQ(active[2], (json{{"title", "Chat 29"}, {"when", 1'000'029}}));
  EXPECT_EQ(active[11]["title"], "Chat 20");
  // A record: title, then when.
  const auto raw = window.request("POST", "/__shell/invoke/active_chats", "{}");
  // Searches the raw text because a parsed json object sorts its keys and would hide the order in
  // which the fields were sent.
  EXPECT_NE(raw.body.find(R"({"title":"Chat 29","when":1000029})"), std::string::npos) << raw.body;
}

// The window holds its long lists and asks again naming the copy's tag: an
// unchanged list answers "same" without its rows, a changed one comes whole
// with a new tag, and a call without a tag gets the plain list.
TEST_F(ChatCommands, LongListsAnswerSameWhileUnchanged) {
  auto& window = start();
  const json chat = {{"id", "c1"}, {"title", "Trip für zwei"}, {"updatedAt", 10}, {"messages", json::array()}};
  window.call("my_chat_put", {{"chat", chat}});
  // Gives cli_chats its one row, as the synced chat above does for my_chats, so the loop can check
  // both commands alike.
  transcript(*running, "t1", {user_line("hello there"), assistant_line("hi")});

  for (const std::string command : {"my_chats", "cli_chats"}) {
    SCOPED_TRACE(command);
    const json plain = window.call(command);
    ASSERT_EQ(plain["chats"].size(), 1u) << plain;
    EXPECT_FALSE(plain.contains("tag"));

    // An empty "seen" is how a caller without a copy asks for a tag; leaving the argument out
    // gives the plain form instead.
    const json first = window.call(command, {{"seen", ""}});
    ASSERT_TRUE(first["tag"].is_string()) << first;
    EXPECT_EQ(first["chats"], plain["chats"]);
    const std::string tag = first["tag"];
    // The exact comparison also proves that no "chats" field comes along with "same".
    EXPECT_EQ(window.call(command, {{"seen", tag}}), (json{{"tag", tag}, {"same", true}}));
    // Another copy's tag, or none at all: the whole list.
    EXPECT_EQ(window.call(command, {{"seen", tag + "x"}}), first);
    // Null counts as no argument at all, so this answer has no tag, whereas a number is refused.
    EXPECT_EQ(window.call(command, {{"seen", nullptr}}), plain);
    EXPECT_NE(window.rejection(command, {{"seen", 5}}), "");
  }

  // A changed list comes whole under a new tag.
  const std::string synced_tag = window.call("my_chats", {{"seen", ""}})["tag"];
  // The new chat's updatedAt of 20 is later than the first one's 10, which is why it must come
  // first in the changed list.
  window.call("my_chat_put", {{"chat", {{"id", "c2"}, {"title", "Second"}, {"updatedAt", 20}, {"messages", json::array()}}}});
  const json synced = window.call("my_chats", {{"seen", synced_tag}});
  EXPECT_NE(synced["tag"], synced_tag);
  ASSERT_EQ(synced["chats"].size(), 2u) << synced;
  EXPECT_EQ(synced["chats"][0]["title"], "Second");

  const std::string cli_tag = window.call("cli_chats", {{"seen", ""}})["tag"];
  // Here the change is a new file on disk and not a command, so the tag has to follow what the
  // transcript folder holds.
  transcript(*running, "t2", {user_line("second session"), assistant_line("yes")});
  const json cli = window.call("cli_chats", {{"seen", cli_tag}});
  EXPECT_NE(cli["tag"], cli_tag);
  EXPECT_EQ(cli["chats"].size(), 2u) << cli;
}

// With the setting on, a chat is offered as a model whose id is a fixed prefix followed by the
// session's cliSessionId, and whose name is the chat's title.
TEST_F(ChatCommands, DesktopChatsListTheChatsAsModelsWhenClaudeDesktopIsOn) {
  start({{"use_claude_desktop", true}});
  desktop_session(*running, "a.json", {{"cliSessionId", "abc"}, {"title", "Plan"}, {"lastActivityAt", 5}});
  const json models = running->window->call("desktop_chats");
  ASSERT_EQ(models.size(), 1u) << models;
  EXPECT_EQ(models[0]["id"], "claude-desktop-id/abc");
  EXPECT_EQ(models[0]["name"], "Plan");
  EXPECT_EQ(models[0]["owned_by"], "claude-desktop");
}

TEST_F(ChatCommands, SyncedChatsAreStoredMergedAndReplaced) {
  auto& window = start();
  EXPECT_EQ(window.rejection("my_chat", {{"id", "nope"}}), "That chat isn't on this PC.");

  // Nothing is written for a chat without an id.
  for (const json& chat : {json{{"id", ""}}, json{{"title", "x"}}, json::array({1, 2}), json("c1")}) {
    // Covers an empty id, a missing id, an array and a bare string. Values that aren't objects get
    // the same message as an object without an id, from both commands.
    EXPECT_EQ(window.rejection("my_chat_replace", {{"chat", chat}}), "That chat has no id.") << chat;
    EXPECT_EQ(window.rejection("my_chat_put", {{"chat", chat}}), "That chat has no id.") << chat;
  }
  // The folder may be missing or empty; the test doesn't require it to be created only on the
  // first write.
  EXPECT_TRUE(!fs::exists(synced_dir()) || fs::is_empty(synced_dir()));

  auto message = [](const std::string& id, const std::string& text) {
    return json{{"id", id}, {"role", "user"}, {"text", text}, {"time", 1}};
  };
  // The chat lists m3 and also marks it as deleted at 20, later than the message's own time of 1.
  // The mark wins, so two messages are left.
  const json stored = {{"id", "c1"},
                       {"title", "Trip"},
                       {"updatedAt", 10},
                       {"messages", {message("m1", "one"), message("m2", "two"), message("m3", "three")}},
                       {"deletedMessages", {{"m3", 20}}}};
  const json put = window.call("my_chat_put", {{"chat", stored}});
  EXPECT_EQ(put["messages"].size(), 2u) << put;

  // A merge keeps what the stored copy has; a replace does not.
  const json merged = window.call("my_chat_put", {{"chat", {{"id", "c1"}, {"messages", {message("m4", "four")}}}}});
  // The stored m1 and m2 plus the new m4. The merged chat was sent without a title or the older
  // messages, and their absence deletes nothing.
  EXPECT_EQ(merged["messages"].size(), 3u) << merged;

  // m2 and m4 are missing on purpose, m3 was deleted earlier, and m5 arrives together with its own
  // deletion mark.
  const json given = {{"id", "c1"},
                      {"title", "Trip renamed"},
                      {"updatedAt", 11},
                      {"messages", {message("m1", "one"), message("m3", "three"), message("m5", "five")}},
                      {"deletedMessages", {{"m5", 30}}}};
  const json replaced = window.call("my_chat_replace", {{"chat", given}});
  // Only m1 is left. m2 and m4 go because a replace drops what isn't given, m5 because of its
  // mark, and m3 because the stored mark still counts although this copy doesn't mention it.
  ASSERT_EQ(replaced["messages"].size(), 1u) << replaced;
  EXPECT_EQ(replaced["messages"][0]["id"], "m1");
  EXPECT_EQ(replaced["title"], "Trip renamed");
  // The chat was given with 11, but its newest deletion is at 30, and updatedAt moves up to that.
  EXPECT_EQ(replaced["updatedAt"], 30);
  // A replace discards stored messages but not stored deletion marks; the old and the new marks
  // are joined. Without this, an outdated copy could bring m3 back.
  EXPECT_EQ(replaced["deletedMessages"], (json{{"m3", 20}, {"m5", 30}}));
  // Reading the chat back shows that the answer of the replace is what was actually stored.
  EXPECT_EQ(window.call("my_chat", {{"id", "c1"}}), replaced);

  const json list = window.call("my_chats")["chats"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Trip renamed");
}

// A poll names the last message it holds and gets what follows, with only
// those messages' pictures; a message it cannot find gives the whole chat.
TEST_F(ChatCommands, ChatReadAfterAMessageGivesWhatFollows) {
  auto& window = start();
  auto message = [](const std::string& id, int time, json images = json::array()) {
    return json{{"id", id}, {"role", "user"}, {"text", id}, {"time", time}, {"images", std::move(images)}};
  };
  // m1 and m3 name pictures. "gone.png" has no data in the chat, so no answer may list it.
  const json stored = {{"id", "c1"},
                       {"title", "Trip"},
                       {"updatedAt", 40},
                       {"messages",
                        {message("m1", 1, {"a.png"}), message("m2", 2), message("m3", 3, {"c.png", "gone.png"}),
                         message("m4", 4)}},
                       {"imageData", {{"a.png", "QQ=="}, {"c.png", "Qw=="}}}};
  window.call("my_chat_put", {{"chat", stored}});
  const json whole = window.call("my_chat", {{"id", "c1"}});
  ASSERT_EQ(whole["messages"].size(), 4u) << whole;

  // "from" is the number of messages up to and including the named one: after "m2" it is 2, and m3
  // and m4 follow. After "m1" the picture a.png is left out, since it belongs to m1 itself. After
  // the last message the list is empty, which differs from the whole chat sent for an unknown or
  // empty id.
  const struct {
    std::string after;
    json from;  // null: the whole chat
    std::vector<std::string> ids;
    json pictures;
  } cases[] = {
      {"m4", 4, {}, json::object()},
      {"m2", 2, {"m3", "m4"}, {{"c.png", "Qw=="}}},
      {"m1", 1, {"m2", "m3", "m4"}, {{"c.png", "Qw=="}}},
      {"deleted", nullptr, {"m1", "m2", "m3", "m4"}, {{"a.png", "QQ=="}, {"c.png", "Qw=="}}},
      {"", nullptr, {"m1", "m2", "m3", "m4"}, {{"a.png", "QQ=="}, {"c.png", "Qw=="}}},
  };
  for (const auto& c : cases) {
    const json got = window.call("my_chat", {{"id", "c1"}, {"after", c.after}});
    // A missing "from" is read as null, so the rows that expect the whole chat can be compared in
    // the same way as the others.
    EXPECT_EQ(got.contains("from") ? got["from"] : json(nullptr), c.from) << c.after;
    std::vector<std::string> ids;
    for (const auto& m : got["messages"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.ids) << c.after;
    // Compares the complete set of pictures, so one too many fails just as one too few does.
    EXPECT_EQ(got["imageData"], c.pictures) << c.after;
    // The chat's own fields come with every answer.
    EXPECT_EQ(got["title"], "Trip") << c.after;
    EXPECT_EQ(got["updatedAt"], whole["updatedAt"]) << c.after;
  }
  // A null after is no after; anything else but text is refused.
  EXPECT_EQ(window.call("my_chat", {{"id", "c1"}, {"after", nullptr}}), whole);
  EXPECT_NE(window.rejection("my_chat", {{"id", "c1"}, {"after", 4}}).find("invalid args"), std::string::npos);
  // An unknown chat is still an error when "after" is given; only an unknown message falls back to
  // the whole chat.
  EXPECT_EQ(window.rejection("my_chat", {{"id", "nope"}, {"after", "m1"}}), "That chat isn't on this PC.");
}

TEST_F(ChatCommands, SaveTextNamesTheFileFromTheChatsName) {
  auto& window = start();
  // Punctuation is dropped, outer blanks are trimmed and the name is cut to 60 characters, while
  // letters outside ASCII stay. A name with nothing left becomes "Tovan chat". In the last row the
  // dash vanishes but the blanks on both sides of it remain, hence the two in a row.
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"Plan: v2/final?", "Plan v2final.txt"},
      {"???", "Tovan chat.txt"},
      {std::string(100, 'a'), std::string(60, 'a') + ".txt"},
      {"  notes  ", "notes.txt"},
      {"Überblick – 東京 #1", "Überblick  東京 1.txt"},
  };
  for (const auto& c : cases) {
    const fs::path written = window.call("save_text", {{"name", c.name}, {"text", "body of " + c.name}}).get<std::string>();
    EXPECT_EQ(written.filename(), c.file) << c.name;
    EXPECT_EQ(test::read_file(written), "body of " + c.name);
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // Chats are private, so the file is readable and writable by its owner only, and the folder
    // around it is closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(written.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(written.parent_path().filename(), "chats");
  }
  // The name "notes" was already used by a row above. The path returned now must hold the new text
  // and not the earlier one.
  const fs::path again = window.call("save_text", {{"name", "notes"}, {"text", "second"}}).get<std::string>();
  EXPECT_EQ(test::read_file(again), "second");
}

TEST_F(ChatCommands, ChatFileReadsOnlySmallTextFilesAndNeverWaits) {
  auto& window = start();
  const fs::path dir = running->box.root() / "files";
  fs::create_directories(dir);
  // Exactly 8 MiB (8 * 1024 * 1024 bytes) is the largest file whose text is returned; one byte
  // more gives the size but null for the text.
  const std::string limit(8'388'608, 'x');
  test::write_file(dir / "limit.txt", limit);
  test::write_file(dir / "over.txt", limit + "x");
  // The length is passed explicitly because the data ends in zero bytes, which would otherwise end
  // the string early.
  test::write_file(dir / "picture.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  test::write_file(dir / "empty.txt", "");
  // Nobody ever writes to this pipe, so a plain blocking open for reading would hang the command.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  const json at_limit = window.call("chat_file", {{"path", (dir / "limit.txt").string()}});
  EXPECT_EQ(at_limit["size"], 8'388'608);
  EXPECT_EQ(at_limit["text"], limit);
  EXPECT_EQ(at_limit["name"], "limit.txt");
  // A null size means that it isn't compared, which is used for the folder. A null text means the
  // file was recognised but not read, unlike the empty file, whose text is "".
  const struct {
    std::string path;
    json name, size, text;
  } cases[] = {
      {(dir / "over.txt").string(), "over.txt", 8'388'609, nullptr},
      {(dir / "picture.png").string(), "picture.png", 10, nullptr},
      {(dir / "empty.txt").string(), "empty.txt", 0, ""},
      {dir.string(), "files", json(), nullptr},
      {(dir / "pipe").string(), "pipe", 0, nullptr},
      {"/dev/zero", "zero", 0, nullptr},
  };
  for (const auto& c : cases) {
    const json file = window.call("chat_file", {{"path", c.path}});
    EXPECT_EQ(file["name"], c.name) << c.path;
    EXPECT_EQ(file["path"], c.path);
    if (!c.size.is_null()) {
      EXPECT_EQ(file["size"], c.size) << c.path;
    }
    EXPECT_EQ(file["text"], c.text) << c.path;
    // Asked after every path to show that the program still answers. /dev/zero never ends, and the
    // pipe never begins.
    EXPECT_TRUE(window.call("get_state").is_object());
  }
  // A path that doesn't exist is a failure with the system's own message, while the unreadable
  // kinds above still answer with a name and a null text.
  EXPECT_EQ(window.rejection("chat_file", {{"path", (dir / "missing.txt").string()}}), "No such file or directory");
}

TEST_F(ChatCommands, HistoriesComeFromTheirReaders) {
  auto& window = start();
  std::vector<std::string> lines;
  // 150 questions with their answers make 300 messages, more than the 200 that one answer of
  // cli_chat_history holds.
  for (int i = 0; i < 150; ++i) {
    lines.push_back(user_line(fmt::format("question {}", i)));
    lines.push_back(assistant_line(fmt::format("answer {}", i)));
  }
  transcript(*running, "long-chat", lines);
  const json history = window.call("cli_chat_history", {{"id", "long-chat"}, {"after", 0}});
  // The newest 200 are kept, which is why the last one is "answer 149". "total" still counts all
  // 300, so a caller can tell that older messages exist.
  ASSERT_EQ(history["messages"].size(), 200u) << history.dump().substr(0, 300);
  EXPECT_EQ(history["messages"].back()["text"], "answer 149");
  EXPECT_EQ(history["total"], 300);
  EXPECT_EQ(window.rejection("cli_chat_history", {{"id", "nope"}, {"after", 0}}),
            "Bad connection — couldn't read that chat just now.");

  // The session file holds no messages. Its cliSessionId points to the transcript written above,
  // so both readers work from the same rows.
  desktop_session(*running, "d.json", {{"cliSessionId", "long-chat"}, {"title", "Long"}, {"lastActivityAt", 5}});
  const json desktop = window.call("claude_desktop_history", {{"id", "long-chat"}});
  // This reader returns the whole thread without the limit of 200.
  ASSERT_EQ(desktop["messages"].size(), 300u);
  EXPECT_EQ(desktop["messages"][0], (json{{"at", "2025-01-01T10:00:00.000Z"}, {"role", "user"}, {"text", "question 0"}}));
  EXPECT_EQ(window.rejection("claude_desktop_history", {{"id", "missing"}}), "That chat isn't on this PC.");
  // Here the chat is found by the title in its session file, and the limit of 200 applies again.
  EXPECT_EQ(window.call("chat_history", {{"title", "Long"}, {"after", 0}})["messages"].size(), 200u);

  // No Codex here: an empty thread, never a failure.
  EXPECT_EQ(window.call("codex_desktop_history", {{"id", nullptr}, {"title", "x"}})["messages"], json::array());
  // Leaving out both arguments gives the same empty thread as a null id does.
  EXPECT_EQ(window.call("codex_desktop_history")["messages"], json::array());
  // Claude Desktop cannot be driven on this system.
  EXPECT_EQ(window.rejection("open_in_claude", {{"title", "Long"}}), "Claude Desktop isn't installed");
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

TEST_F(ChatCommands, TextCopiesAreWrittenOnlyWhileSwitchedOn) {
  // Built by hand and not through the start() helper, because the overrides file and the stored
  // chat have to exist before the program runs.
  running = std::make_unique<test::RunningWindow>(json{{"keep_text_copies", false}});
  const fs::path overrides = running->box.root() / "overrides.json";
  test::write_file(overrides, json{{"timings", {{"text_copies_period", 100}}}}.dump());
  running->box.set_env("TOVAN_TEST_OVERRIDES", overrides.string());
  // The copy's place is derived from this chat: the model openai/gpt-5 puts it in the folder
  // "GPT", and the title gives the file name "Weekend.txt".
  const json chat = {{"id", "c1"},
                     {"title", "Weekend"},
                     {"messages", {{{"role", "user"}, {"text", "Where to?"}, {"time", 1}},
                                   {{"role", "assistant"}, {"model", "openai/gpt-5"}, {"text", "Köln"}, {"time", 2}}}}};
  fs::create_directories(running->box.data_dir() / "chats");
  test::write_file(running->box.data_dir() / "chats" / "c1.json", chat.dump());
  auto& window = running->start();
  const fs::path copies = running->home() / "Tovan" / "chats";
  const fs::path copy = copies / "GPT" / "Weekend.txt";
  // Several periods pass: nothing is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The chat has been on disk since before the start, so only the switched-off setting explains
  // why no folder appears.
  EXPECT_FALSE(fs::exists(copies));
  EXPECT_EQ(window.call("get_state")["chats_dir"], copies.string());

  // The port already in use is passed back, and the model sources and the relay are turned off.
  // Turning on keep_text_copies is the change under test.
  json patch = {{"port", running->api_port},   {"openai_key", ""},          {"ollama_url", "http://127.0.0.1:1"},
                {"use_openai", false},         {"use_ollama", false},       {"use_chatgpt", false},
                {"use_bridge", false},         {"bridge_url", ""},          {"use_claude_desktop", false},
                {"claude_reply_dir", ""},      {"keep_text_copies", true}};
  EXPECT_EQ(window.call("save_settings", {{"patch", patch}}), nullptr);
  // The copy is written by the periodic job and not by save_settings itself, so the test polls for
  // the file instead of expecting it at once.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(copy); }, std::chrono::seconds(10)));
  EXPECT_NE(test::read_file(copy).find("Köln"), std::string::npos);
  EXPECT_EQ(test::read_file(running->box.log_file()).find("Text copies of chats are not built"), std::string::npos);
}

}  // namespace
}  // namespace tovan

#include "support/desktop_scene.h"

namespace tovan {
namespace {

// Gives the scene's row buttons a place on screen, so a click can land on one.
void place_rows(json& element) {
  // Walks the whole scene, since the row buttons may sit at any depth. "open-chat" shares the
  // prefix but has no number after it, and std::stoi would throw on it.
  if (element.is_object() && element.contains("id") && element["id"].is_string()) {
    const std::string id = element["id"];
    if (id.starts_with("open-") && id != "open-chat") {
      const int row = std::stoi(id.substr(5));
      // Rows are 30 high and start 40 apart, so they never overlap: row 0 spans 110 to 140 and row
      // 1 spans 150 to 180. A click therefore belongs to one row only.
      element["rect"] = {10, 110 + 40 * row, 290, 140 + 40 * row};
    }
  }
  // Objects and arrays are both entered; iterating over an object visits its values.
  if (element.is_structured())
    for (auto& child : element) place_rows(child);
}

TEST_F(ChatCommands, OpenInClaudeClicksTheChatsRowOnTheDesktop) {
  running = std::make_unique<test::RunningWindow>();
  const fs::path input_log = running->box.root() / "desktop-input.jsonl";
  // The rows are numbered from 0 in the order given, so "Plan the trip" is open-0 and "Budget" is
  // open-1.
  test::DesktopScene scene = test::claude_desktop_scene({.rows = {{"Plan the trip", ""}, {"Budget", ""}}});
  scene.log_file(input_log.string());
  json scene_json = scene.json();
  // The positions are added to the JSON before it is saved, as the program reads the scene from
  // that file.
  place_rows(scene_json);
  const fs::path scene_file = running->box.root() / "scene.json";
  test::write_file(scene_file, scene_json.dump());
  const fs::path overrides = running->box.root() / "overrides.json";
  test::write_file(overrides, json{{"desktop_scene", scene_file.string()}}.dump());
  running->box.set_env("TOVAN_TEST_OVERRIDES", overrides.string());
  auto& window = running->start();

  EXPECT_EQ(window.call("open_in_claude", {{"title", "Budget"}}), nullptr);
  const std::string log = test::read_file(input_log);
  // The input log names the button that was used. Finding open-1 and not open-0 shows that the row
  // was picked by its title and not simply as the first in the list.
  EXPECT_NE(log.find("\"invoke open-1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"invoke open-0\""), std::string::npos) << log;
  // A title that isn't among the rows must be refused with a message.
  EXPECT_FALSE(window.rejection("open_in_claude", {{"title", "Not in the sidebar"}}).empty());
}

}  // namespace
}  // namespace tovan
