/*
 * Checks how transcripts on disk become a list of chats, and how a chat is read, continued or
 * started. Tests that need chats write JSON lines built by user_line and assistant_line into a
 * ClaudeEnv, then compare what the list, history and send functions return. The transcript index,
 * its count of bytes read and the registered model sources belong to the process rather than to a
 * ClaudeEnv, so the count is measured by difference and the registries are emptied by the test
 * itself. Sends are checked through the arguments and working folder that the started program
 * records.
 */
#include "bridges/claude/cli_chats.h"
#include "bridges/claude/claude_code.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sys/stat.h>

#include "core/list_cache.h"
#include "core/log.h"
#include "support/claude_env.h"
#include "support/test_clock.h"
#include "models/chat_backends.h"
#include "models/model_sources.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeEnv;

// Fields passed in extra, such as isMeta, cwd or entrypoint, end up beside type and message at the
// top level of the line. A type or message in extra would be overwritten.
json user_line(const json& content, json extra = json::object()) {
  extra["type"] = "user";
  extra["message"] = {{"role", "user"}, {"content", content}};
  return extra;
}
// The extra pair of braces around the text part makes content an array holding one object, not the
// object itself.
json assistant_line(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
}
// The file clock may count from another epoch than Unix time, so the milliseconds go through
// sys_time and from_sys instead of being used as they are.
void set_time(const fs::path& p, int64_t ms) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                             std::chrono::milliseconds(ms))));
}

// One letter followed by two dashes reads as a Windows drive, and any other dash becomes a
// separator. The decoding can't tell a dash that belonged to a folder's name, so my-app comes back
// as the two folders my and app. A digit is no drive letter, hence 1--x gives 1//x.
TEST(CliChats, ProjectFolderNamesDecode) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"C--Users-me-my-app", "C:\\Users\\me\\my\\app"},
      {"-home-me", "/home/me"},
      {"d--", "d//"},  // too short for a drive
      {"1--x", "1//x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_project_folder(c.name), c.folder) << c.name;
}

TEST(CliChats, ListTitlesOrderAndStatus) {
  ClaudeEnv env;
  const int64_t now = 1'700'000'000'000;
  // The first three user lines give no title: one is marked meta, one is a command, one starts
  // with the caveat text. The fourth does. Its two text parts are joined by a space and cut at the
  // line break, so "Fix the" and "build\nplease" become "Fix the build".
  auto a = env.transcript("-work-a", "aaa",
                          {user_line("meta", {{"isMeta", true}}), user_line("<command-name>/clear</command-name>"),
                           user_line("Caveat: the messages below"),
                           user_line(json::array({{{"type", "text"}, {"text", "Fix the"}}, {{"type", "text"}, {"text", "build\nplease"}}})),
                           assistant_line("Done")});
  // The title is trimmed before it is cut: 70 letters between spaces leave 60 letters and no
  // leading space.
  auto b = env.transcript("-work-b", "bbb", {user_line("  " + std::string(70, 'x') + "  ")});
  // With 60 assistant lines ahead of it, the user line comes too late to be taken as the title,
  // and a chat without a title isn't listed.
  std::vector<json> late(60, assistant_line("…"));
  late.push_back(user_line("too late"));
  env.transcript("-work-b", "late", late);
  env.transcript("-work-b", "held", {user_line("Desktop's own")});
  env.transcript("-work-b", "bad", {});
  // The byte 0xff can't occur in UTF-8, so this transcript stays out of the list although its line
  // has the shape of a user's message.
  test::write_file(env.projects() / "-work-b" / "bad.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"x\xff\"}}\n");
  test::write_file(env.projects() / "-work-b" / "notes.txt", "x");
  // A Claude Desktop session file claims "held".
  fs::create_directories(env.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc" / "ws");
  test::write_file(env.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc" / "ws" / "s.json",
                   R"({"cliSessionId":"held"})");
  // The two ages lie on either side of the change from Recent to Idle: 119 seconds is still
  // Recent, 121 is Idle. They also fix the order, as the newer chat comes first.
  set_time(a, now - 119'000);
  set_time(b, now - 121'000);

  // The clock stands still just for this call, and its guard ends with the lambda. lastActivity is
  // the file's time, so 1700000000000 - 119000 gives the 1699999881000 expected below.
  const auto list = [&] {
    test::FrozenClock clock(now);
    return list_cli_chats();
  }();
  EXPECT_EQ(list, json::parse(R"({"chats":[
    {"folder":"/work/a","id":"aaa","lastActivity":1699999881000,"status":"Recent","title":"Fix the build"},
    {"folder":"/work/b","id":"bbb","lastActivity":1699999879000,"status":"Idle","title":")" +
                                  std::string(60, 'x') + R"("}]})"));
  // An id has to match whole. The first part of one, "bb", finds nothing.
  EXPECT_EQ(find_cli_session("bbb")->path, b);
  EXPECT_FALSE(find_cli_session("bb").has_value());
}

TEST(CliChats, ADamagedEntryAmongClaudeDesktopSessionsHidesNoOtherSession) {
  ClaudeEnv env;
  const fs::path sessions = env.root() / "appdata" / "Claude" / "claude-code-sessions" / "acc";
  // This makes a folder whose name looks like a session file. The file put inside it further down
  // must still be found.
  fs::create_directories(sessions / "ws" / "3-folder.json");
  // Three of the four ids get claimed by session files at different depths, so "free" alone may
  // remain in the list. If the scan stopped at a damaged entry, some held id would show up too.
  for (const char* id : {"held1", "held2", "held3", "free"}) env.transcript("-work-b", id, {user_line(id)});
  // Between the sessions: a link to itself, a link to nothing, a pipe, a
  // folder with a session's name, text that is no JSON, a link back up.
  fs::create_symlink(sessions / "ws" / "0-loop.json", sessions / "ws" / "0-loop.json");
  fs::create_symlink(sessions / "ws" / "gone", sessions / "ws" / "1-gone.json");
  // Opening a pipe for reading waits until somebody writes to it, so a scan that opened this one
  // like a plain file would hang here.
  ASSERT_EQ(::mkfifo((sessions / "ws" / "2-pipe.json").c_str(), 0600), 0);
  test::write_file(sessions / "ws" / "3-folder.json" / "s.json", R"({"cliSessionId":"held2"})");
  test::write_file(sessions / "ws" / "4-bad.json", "{\"cliSessionId\":");
  // This link leads back to a folder above itself. A scan that followed such links would go round
  // in circles.
  fs::create_directory_symlink(sessions, sessions / "ws" / "5-up");
  test::write_file(sessions / "ws" / "9-s.json", R"({"cliSessionId":"held1"})");
  test::write_file(sessions / "aa.json", R"({"cliSessionId":"held3"})");
  std::vector<std::string> ids;
  const json listed = list_cli_chats();
  for (const auto& chat : listed["chats"]) ids.push_back(chat["id"]);
  EXPECT_EQ(ids, std::vector<std::string>{"free"});
}

// Append mode leaves the earlier bytes and the file itself in place, which is what makes the
// change an append for the index and not a replacement. Binary mode keeps broken characters as
// given.
void append_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

// The list is held in a variable because the loop walks a reference into it. Looping straight over
// list_cli_chats()["chats"] could leave that reference pointing into a destroyed temporary.
std::vector<std::string> listed_ids() {
  std::vector<std::string> ids;
  const json list = list_cli_chats();
  for (const auto& chat : list["chats"]) ids.push_back(chat["id"]);
  return ids;
}

// The list keeps an index of the transcripts: after the first look a file is
// read again only where it changed, yet the list says what a whole reading
// of every file would.
TEST(CliChats, TheIndexFollowsAppendsReplacementsAndShrinkingFiles) {
  ClaudeEnv env;
  const auto path = env.transcript("-w", "s1", {user_line("Hello"), assistant_line("Hi!")});
  const std::string line = user_line("more").dump() + "\n";
  // The cases run in order on the one file, and each starts from what the one before left behind,
  // so they can't be reordered or dropped singly. The title counts only where listed is true.
  const struct Case {
    const char* what;
    std::function<void()> change;
    bool listed;
    std::string title;
  } cases[] = {
      {"a line appended", [&] { append_text(path, line); }, true, "Hello"},
      {"a line ending in half a character", [&] { append_text(path, "{\"x\":\"\xc3"); }, false, ""},
      {"the character finished", [&] { append_text(path, "\xa9\"}\n"); }, true, "Hello"},
      {"a byte that is no UTF-8", [&] { append_text(path, "{\"x\":\"\xff\"}\n"); }, false, ""},
      {"valid lines after it (the whole is still not UTF-8)", [&] { append_text(path, line); }, false, ""},
      {"the file replaced by one of the same size and time",
       [&] {
         // Size and time are taken from the file as it stands, so that neither of them can give
         // the replacement away.
         const auto size = fs::file_size(path);
         const auto time = fs::last_write_time(path);
         std::string text = user_line("Other").dump() + "\n";
         const std::string empty = assistant_line("").dump() + "\n";
         // The filler makes up the difference in length. For a file of 292 bytes, a user line of
         // 60 and an empty assistant line of 90 leave 142 letters. The old file must be at least
         // as long as the two lines together, or the unsigned subtraction would wrap round.
         text += assistant_line(std::string(size - text.size() - empty.size(), 'y')).dump() + "\n";
         // A failure here leaves just the lambda, not the test, so the checks of this case still
         // run afterwards.
         ASSERT_EQ(text.size(), size);
         test::write_file(path.parent_path() / "next.tmp", text);
         // The time is set before the rename, which keeps it. The transcript thus changes in one
         // step, and no moment exists with the new text under a different time.
         fs::last_write_time(path.parent_path() / "next.tmp", time);
         fs::rename(path.parent_path() / "next.tmp", path);
       },
       true, "Other"},
      {"the file shrunk to a shorter one", [&] { test::write_file(path, user_line("Bye").dump() + "\n"); }, true, "Bye"},
      {"emptied", [&] { test::write_file(path, ""); }, false, ""},
      {"a title only in an unfinished line",
       [&] { test::write_file(path, assistant_line("x").dump() + "\n" + user_line("Late").dump()); }, true, "Late"},
      {"no title among finished lines", [&] { test::write_file(path, assistant_line("x").dump() + "\n"); }, false, ""},
      {"a title appended", [&] { append_text(path, user_line("Now").dump() + "\n"); }, true, "Now"},
  };
  // This first look fills the index. Without it the first case would be read as a new file and
  // would say nothing about appends.
  ASSERT_EQ(listed_ids(), std::vector<std::string>{"s1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto list = list_cli_chats()["chats"];
    // The size is asserted rather than expected, since list[0] needs an entry to be there and the
    // later cases build on this one.
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (c.listed) { EXPECT_EQ(list[0]["title"], c.title); }
    // History finds its chat through the same index.
    EXPECT_EQ(read_cli_history("s1", 0).has_value(), c.listed);
  }
}

// A large transcript is tested for UTF-8 in ranges at once; the list says
// what a test straight through says, wherever a bad byte or an unfinished
// line sits, and after appends.
TEST(CliChats, TranscriptsTestedForUtf8InRangesAtOnceListAsOneTestThrough) {
  ClaudeEnv env;
  std::string valid;
  // The accented letters take two bytes each, so a range may begin or end inside a character
  // without the text being wrong.
  for (int i = 0; i < 40; ++i) valid += user_line("Hello " + std::to_string(i) + " \u00e9t\u00e9").dump() + "\n";
  const std::string bad = "{\"x\":\"\xff\"}\n";
  // text is written before the first look and appended is added before the second. An empty
  // appended leaves the file as it was.
  const struct Case {
    const char* what;
    std::string text;
    std::string appended;
  } cases[] = {
      {"all valid", valid, user_line("more").dump() + "\n"},
      {"a bad byte early", valid.substr(0, 200) + bad + valid, ""},
      {"a bad byte in the middle", valid + bad + valid, user_line("more").dump() + "\n"},
      {"a bad byte on the last line", valid + valid + bad, ""},
      {"an unfinished last line", valid + valid + "{\"x\":\"\xc3", "\xa9\"}\n"},
      {"a bad unfinished last line", valid + valid + "{\"x\":\"\xff", "\"}\n" + valid},
      {"a bad byte in an append", valid, bad + valid},
  };
  // Both sets of files lie in the same folder, so the prefix picks one set and is then cut off:
  // "through-4" and "at-once-4" both become "4" and can be compared. The map sorts by id, which
  // takes the files' times out of the comparison.
  const auto listed = [](const std::string& prefix) {
    std::map<std::string, std::string> out;  // listed id without its prefix, and title
    const json list = list_cli_chats();
    for (const auto& chat : list["chats"]) {
      const std::string id = chat["id"];
      if (id.starts_with(prefix)) out[id.substr(prefix.size())] = chat.value("title", "");
    }
    return out;
  };
  const auto write_all = [&](const std::string& prefix, bool appended) {
    for (size_t k = 0; k < std::size(cases); ++k) {
      const auto path = env.projects() / "-w" / (prefix + std::to_string(k) + ".jsonl");
      if (appended) {
        append_text(path, cases[k].appended);
      } else {
        fs::create_directories(path.parent_path());
        test::write_file(path, cases[k].text);
      }
    }
  };
  // The index is the bool appended: 0 holds the first look, 1 the look after the appends.
  std::map<std::string, std::string> through[2], at_once[2];
  // false has to come first, because the second round adds to files the first one wrote and the
  // index has already seen.
  for (bool appended : {false, true}) {
    // With the largest possible number as the first argument the files are tested straight
    // through. The call with 1 and 3 below has even these small ones tested in ranges.
    set_cli_utf8_at_once_for_tests(std::numeric_limits<uint64_t>::max(), 0);
    write_all("through-", appended);
    through[appended] = listed("through-");
    set_cli_utf8_at_once_for_tests(1, 3);
    write_all("at-once-", appended);
    at_once[appended] = listed("at-once-");
    EXPECT_EQ(at_once[appended], through[appended]) << (appended ? "after the appends" : "first look");
  }
  set_cli_utf8_at_once_for_tests(0, 0);
  // The cases tell apart what they should: only the valid ones are listed.
  const auto ids = [](const std::map<std::string, std::string>& listed) {
    std::vector<std::string> out;
    for (const auto& [id, title] : listed) out.push_back(id);
    return out;
  };
  // Case 6 is still valid here, as its bad byte comes with the append. Case 4 ends in half a
  // character and is left out.
  EXPECT_EQ(ids(through[0]), (std::vector<std::string>{"0", "6"}));
  // The append completes the character of case 4, which joins the list, and brings the bad byte to
  // case 6, which leaves it. Case 5 gets valid lines too, but its bad byte stays.
  EXPECT_EQ(ids(through[1]), (std::vector<std::string>{"0", "4"}));
}

TEST(CliChats, AnUnchangedTranscriptIsNotReadAgainAndAnAppendOnlyForItsNewBytes) {
  ClaudeEnv env;
  std::vector<json> lines{user_line("Hello")};
  // This makes the transcript more than 100,000 bytes long, so reading it again would stand out
  // clearly against the short line appended later.
  for (int i = 0; i < 200; ++i) lines.push_back(assistant_line(std::string(500, 'x')));
  const auto path = env.transcript("-w", "big", lines);
  ASSERT_EQ(listed_ids(), std::vector<std::string>{"big"});
  // The counter keeps growing over the life of the process, so the test looks at the difference
  // from here on.
  uint64_t before = cli_index_bytes_read_for_tests();
  ASSERT_EQ(listed_ids(), std::vector<std::string>{"big"});
  ASSERT_TRUE(find_cli_session("big"));
  EXPECT_EQ(cli_index_bytes_read_for_tests(), before);
  const std::string more = assistant_line("done").dump() + "\n";
  append_text(path, more);
  ASSERT_EQ(listed_ids(), std::vector<std::string>{"big"});
  // Equality is the point: one byte more would mean that some of the old text had been read again.
  EXPECT_EQ(cli_index_bytes_read_for_tests() - before, more.size());
}

// The index kept on disk: the first list after a start reads only what
// changed while the program was away, and nothing when nothing did.
TEST(CliChats, AStartReadsOnlyWhatChangedSinceTheIndexCacheWasWritten) {
  ClaudeEnv env;
  test::TempDir other_home;
  std::vector<json> lines{user_line("First")};
  for (int i = 0; i < 200; ++i) lines.push_back(assistant_line(std::string(500, 'x')));
  const auto a = env.transcript("-w", "a", lines);
  env.transcript("-w", "b", {user_line("Second")});
  // The two files are written one right after the other, so their order by time isn't dependable.
  // Sorting the titles removes it from the comparison.
  const auto titles = [] {
    std::vector<std::string> out;
    const json list = list_cli_chats();
    for (const auto& chat : list["chats"]) out.push_back(chat["title"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> both{"First", "Second"};
  ASSERT_EQ(titles(), both);
  // A start: the index begins again from the disk (another home listed in between).
  const auto after_restart = [&] {
    // The cache must be complete on disk before the index in memory is given up, otherwise the
    // next list would find an old one or none.
    wait_for_list_cache_writes();
    {
      test::ScopedEnv home("HOME", other_home.path().c_str());
      (void)list_cli_chats();
    }
    // Taken after the other home was listed, so that its reading doesn't count.
    const uint64_t before = cli_index_bytes_read_for_tests();
    auto listed = titles();
    // Waiting here as well means the next restart finds the cache as this list left it.
    wait_for_list_cache_writes();
    return std::pair{listed, cli_index_bytes_read_for_tests() - before};
  };
  EXPECT_EQ(after_restart(), std::pair(both, uint64_t{0}));
  // A transcript changed while the program was away is read again, whole.
  append_text(a, assistant_line("done").dump() + "\n");
  {
    // A plain append costs just its new bytes while the program runs, but after a start the
    // changed file is read from its beginning, hence at least its full size.
    const auto [listed, read] = after_restart();
    EXPECT_EQ(listed, both);
    EXPECT_GE(read, fs::file_size(a));
  }
  EXPECT_EQ(after_restart(), std::pair(both, uint64_t{0}));
  // Without the cache every transcript is read, and the list is the same.
  const auto data = data_dir();
  ASSERT_TRUE(data);
  // The last after_restart waited for the cache to be written, so no late write can put the file
  // back.
  fs::remove(*data / "list-index.cache");
  const auto [listed, read] = after_restart();
  EXPECT_EQ(listed, both);
  EXPECT_GE(read, fs::file_size(a));
  EXPECT_EQ(after_restart(), std::pair(both, uint64_t{0}));
}

// The phone's list route answers the same bytes until something changes.
TEST(CliChats, TheListReplyIsKeptOnlyWhileNothingChanged) {
  ClaudeEnv env;
  const int64_t now = 1'700'000'000'000;
  const auto a = env.transcript("-w", "a", {user_line("First")});
  // At 60 seconds the chat is Recent. The clock moves another 60 seconds below, and at exactly 120
  // it is Idle without the file having been touched.
  set_time(a, now - 60'000);
  test::FrozenClock clock(now);
  const auto first = cli_chats_body();
  EXPECT_EQ(json::parse(*first), list_cli_chats());
  EXPECT_EQ(cli_chats_body(), first);  // the same reply, not built again
  EXPECT_EQ(json::parse(*first)["chats"][0]["status"], "Recent");
  // The status turns with time alone.
  clock.advance(60'000);
  EXPECT_EQ(json::parse(*cli_chats_body())["chats"][0]["status"], "Idle");
  // Fetched after the status has turned, so that the difference found next comes from the new chat
  // and not from the time.
  const auto idle = cli_chats_body();
  env.transcript("-w", "b", {user_line("Second")});
  EXPECT_NE(cli_chats_body(), idle);
  EXPECT_EQ(json::parse(*cli_chats_body())["chats"].size(), 2u);
}

TEST(CliChats, HistoryOfAChat) {
  ClaudeEnv env;
  env.transcript("-w", "s1", {user_line("Hello"), assistant_line("Hi!")});
  auto reply = read_cli_history("s1", 0);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(reply->messages.size(), 2u);
  EXPECT_EQ(reply->messages[1].text, "Hi!");
  // An unknown id is an error with a text for the user, not an empty history.
  EXPECT_EQ(read_cli_history("nope", 0).error(), "Bad connection — couldn't read that chat just now.");
}

TEST(CliChats, SendingResumesInTheRecordedFolderElseTheDecodedOne) {
  ClaudeEnv env;
  // The project name made from a path has to decode back to that same path. A dash in it would
  // come back as a separator and point elsewhere.
  test::PlainDir decoded, recorded;
  const std::string project = test::PlainDir::project_name(decoded.path());
  // The transcript records a folder, but only SDK runs record one here at first.
  env.transcript(project, "s1",
                 {user_line("Start", {{"cwd", "/nowhere"}, {"entrypoint", "sdk-cli"}}),
                  user_line("Go on", {{"cwd", recorded.path().string()}, {"entrypoint", "cli"}})});
  // The folder in this transcript exists, yet it was recorded by an SDK run alone, so it must be
  // passed over for the one decoded from the project name.
  env.transcript(project, "s2", {user_line("Only sdk", {{"cwd", recorded.path().string()}, {"entrypoint", "sdk-cli"}})});

  ASSERT_TRUE(say_in_cli_chat(env.state(), "s1", "next step"));
  auto rec = env.wait_for_record("argv");
  // The lone -- ends the options, so the message can't be taken for one. The second send shows
  // this with a text that itself begins with dashes.
  EXPECT_EQ(rec["argv"], json({"--print", "--resume", "s1", "--", "next step"}));
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), recorded.path());

  // Without this, the wait below could return the record of the first send.
  env.forget_record();
  ASSERT_TRUE(say_in_cli_chat(env.state(), "s2", "-- odd text"));
  rec = env.wait_for_record("argv");
  EXPECT_EQ(rec["argv"], json({"--print", "--resume", "s2", "--", "-- odd text"}));
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), decoded.path());

  EXPECT_EQ(say_in_cli_chat(env.state(), "zzz", "x").error(),
            "Bad connection — couldn't reach that chat just now (zzz).");
  // No folder is recorded here, and the project name decodes to /no/such/place, so neither way
  // leads to a folder that exists.
  env.transcript("-no-such-place", "s3", {user_line("Lost")});
  EXPECT_EQ(say_in_cli_chat(env.state(), "s3", "x").error(), "couldn't find the folder that chat works in");
}

TEST(CliChats, NewChatsStartInAnExistingFolder) {
  ClaudeEnv env;
  test::TempDir folder;
  // Without a session id the arguments carry no --resume, and a new chat begins.
  ASSERT_TRUE(spawn_claude_print(env.state(), folder.path().string(), std::nullopt, "hello"));
  auto rec = env.wait_for_record("argv");
  EXPECT_EQ(rec["argv"], json({"--print", "--", "hello"}));
  EXPECT_EQ(spawn_claude_print(env.state(), "/no/such/folder", std::nullopt, "x").error(),
            "/no/such/folder isn't a folder on this PC.");
  EXPECT_EQ(spawn_claude_print(env.state(), "", std::nullopt, "x").error(), " isn't a folder on this PC.");
  // The folder stays valid, so the error that follows comes from starting the program and not from
  // the folder check.
  env.remove_claude();
  auto r = spawn_claude_print(env.state(), folder.path().string(), std::nullopt, "x");
  ASSERT_FALSE(r.has_value());
  // The system's own reason stands in the middle and may differ, so just the beginning and the end
  // are compared.
  EXPECT_TRUE(r.error().starts_with("Couldn't start Claude Code: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(". Is the `claude` command installed?")) << r.error();
}

TEST(CliChats, SignedInAccount) {
  ClaudeEnv env;
  EXPECT_FALSE(cli_account().has_value());
  test::write_file(env.home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"u-1"}})");
  auto a = cli_account();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->uuid, "u-1");
  // A missing address leaves the account usable with an empty email, whereas a uuid that isn't a
  // string, as in the last case, means no account at all.
  EXPECT_EQ(a->email, "");
  test::write_file(env.home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"u-2","emailAddress":"me@x"}})");
  EXPECT_EQ(cli_account()->email, "me@x");
  test::write_file(env.home() / ".claude.json", R"({"oauthAccount":{"accountUuid":7}})");
  EXPECT_FALSE(cli_account().has_value());
}

TEST(CliChats, InstalledCheckHasATimeLimit) {
  ClaudeEnv env;
  EXPECT_TRUE(check_claude_cli());
  env.script({{"version_exit", 3}});
  EXPECT_FALSE(check_claude_cli());
  // The shorter limit keeps the test quick, and the program sleeps far longer than it. The bound
  // of 10 seconds below leaves room for a slow machine but is well short of the 60 seconds a full
  // wait would take.
  test::ScopedTimings short_check{{"claude_check_limit", 300}};
  env.script({{"version_sleep_ms", 60'000}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_claude_cli());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  env.remove_claude();
  EXPECT_FALSE(check_claude_cli());
}


TEST(CliChats, TheModelRefreshAsksTheRealCheckOnceRegistered) {
  ClaudeEnv env;
  // The sources are shared by the whole process, so anything an earlier test registered is cleared
  // first.
  change_model_sources([](ModelSources& s) { s = {}; });
  EXPECT_FALSE(model_sources().check_claude_cli());  // nothing registered counts as not installed
  register_claude_code_backend();
  EXPECT_TRUE(model_sources().check_claude_cli());
  // The program changes after the registration, and the answer has to change with it: the
  // registered check runs anew on each call here.
  env.script({{"version_exit", 3}});
  EXPECT_FALSE(model_sources().check_claude_cli());
  // The registries outlast this test, so both are emptied for the tests that come after it.
  change_model_sources([](ModelSources& s) { s = {}; });
  change_chat_backends([](ChatBackends& b) { b = {}; });
}

}  // namespace
}  // namespace tovan
