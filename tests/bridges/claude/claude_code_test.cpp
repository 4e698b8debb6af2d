#include "bridges/claude/claude_code.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "bridges/claude/approval_helper.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/services.h"
#include "support/claude_env.h"
#include "support/program.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeEnv;
using test::read_file;

// The content may be a plain string or a list of parts, as with pictures.
json user(const json& content) { return {{"role", "user"}, {"content", content}}; }
json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
json system_msg(const std::string& text) { return {{"role", "system"}, {"content", text}}; }
// `extra` carries the tovan_ fields of a request; a "messages" entry in it would be replaced.
json request(json messages, json extra = json::object()) {
  extra["messages"] = std::move(messages);
  return extra;
}
json result_line(const std::string& text) { return {{"type", "result"}, {"result", text}}; }
// The content has to be a list holding one object. With one pair of braces fewer, nlohmann/json
// would build the object itself instead of a list around it.
json assistant_event(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}
std::vector<std::string> args_of(const json& record) { return record["argv"].get<std::vector<std::string>>(); }
bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}
std::string arg_after(const std::vector<std::string>& args, const std::string& a) {
  auto it = std::find(args.begin(), args.end(), a);
  return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
}

// Every run's helper configuration starts the real program.
const bool helper_program_set = [] {
  // Runs while statics are initialised, so it holds before the first test starts. The returned
  // bool merely gives the initialiser something to store.
  set_approval_helper_program_for_tests(test::program_path());
  return true;
}();

// Has the form of a UUID, which decides whether a session is kept at all.
constexpr const char* k_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The program's clock and timings as a test sets them, put back however the
// test ends (a failed ASSERT returns early).
class TestTimes {
 public:
  TestTimes() = default;
  // A copy would put the clock and timings back when it is destroyed, while the test still needs
  // them.
  TestTimes(const TestTimes&) = delete;
  TestTimes& operator=(const TestTimes&) = delete;
  ~TestTimes() {
    set_clock_for_tests(std::nullopt);
    for (const auto& name : timings_) set_timing_for_tests(name, std::nullopt);
  }
  void clock(int64_t ms) { set_clock_for_tests(ms); }
  // Remembers the name so that the destructor resets just the timings this test changed.
  void timing(const std::string& name, int64_t ms) {
    set_timing_for_tests(name, ms);
    timings_.push_back(name);
  }

 private:
  std::vector<std::string> timings_;
};

TEST(ClaudeCodeRunner, OneMessageGoesAloneWithEveryFixedArgument) {
  ClaudeEnv env;
  env.script({{"stdout", {result_line("Hello there").dump()}}});
  auto reply = run_claude_code(env.state(), "sonnet", request({user("Hi there")}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "Hello there");
  auto rec = env.record();
  // A single user message goes as it stands, without the marks that wrap a longer chat.
  EXPECT_EQ(rec["stdin"], "Hi there");
  // No folder is given in the request, so the program works in the attachments folder and the list
  // below has no --add-dir.
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), env.attachments());
  // The run writes this file itself. It is compared as parsed JSON, so spacing and the order of
  // keys don't matter.
  const fs::path config = env.home() / "Tovan" / "tovan-approve.mcp.json";
  EXPECT_EQ(args_of(rec), (std::vector<std::string>{
                              "--print", "--model", "sonnet", "--no-session-persistence", "--output-format",
                              "stream-json", "--verbose", "--mcp-config", config.string(), "--permission-prompt-tool",
                              "mcp__tovan__approve", "--allowedTools", "Read,Glob,Grep,mcp__tovan__approve"}));
  // The configuration starts this program as the helper, on the settings' port.
  EXPECT_EQ(json::parse(read_file(config)),
            json::parse(fmt::format(R"({{"mcpServers":{{"tovan":{{"args":["--approval-helper","{}"],"command":"{}"}}}}}})",
                                    env.state().settings.port, test::program_path())));
}

// Two things are split apart here: the talk goes to standard input as marked blocks, while system
// texts travel as an argument.
TEST(ClaudeCodeRunner, ALongerChatIsWrappedAndSystemTextsGoAsTheSystemPrompt) {
  ClaudeEnv env;
  env.script({{"stdout", {result_line("ok").dump()}}});
  auto reply = run_claude_code(env.state(), "opus",
                               request({system_msg("Be brief."), user("First?"), assistant("Answer one."),
                                        system_msg("Use English."), user({{{"type", "text"}, {"text", "Second"}},
                                                                          {{"type", "text"}, {"text", "part"}}})}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto rec = env.record();
  const std::string prompt = rec["stdin"];
  EXPECT_TRUE(prompt.starts_with("This is a chat in the Tovan app. Each message below is between marks with the code "))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\nReply to the last message, as the assistant. Write only your reply.")) << prompt;
  // "the code " is 9 characters long, so adding 9 to its place gives the start of the 16-character
  // code. The code is read from the prompt itself because the test does not know it beforehand.
  const auto code_at = prompt.find("the code ") + 9;
  const std::string code = prompt.substr(code_at, 16);
  // Both marks of a block carry the same code. The content list of the last message is joined with
  // a line break, "Second\npart".
  for (const auto& block : {fmt::format("[{} from \"User\"]\nFirst?\n[{} end]", code, code),
                            fmt::format("[{} from \"Assistant\"]\nAnswer one.\n[{} end]", code, code),
                            fmt::format("[{} from \"User\"]\nSecond\npart\n[{} end]", code, code)})
    EXPECT_NE(prompt.find(block), std::string::npos) << block;
  EXPECT_EQ(prompt.find("Be brief"), std::string::npos);
  // System texts keep their order and are joined by a blank line, although other messages stood
  // between them.
  EXPECT_EQ(arg_after(args_of(rec), "--append-system-prompt"), "Be brief.\n\nUse English.");
}

// The runs build on one another: the second leaves the transcript that the third resumes and the
// fourth must not find.
TEST(ClaudeCodeRunner, SessionModesFollowTheTranscriptAndItsFolder) {
  ClaudeEnv env;
  test::PlainDir work;
  // With "transcript" set, the program also writes the session's file, which decides between
  // --session-id and --resume on the next run.
  env.script({{"stdout", {result_line("ok").dump()}}, {"transcript", true}});
  const json chat = {user("One"), assistant("Two"), user("Three")};

  // Not a UUID: a session Claude Code does not keep.
  ASSERT_TRUE(run_claude_code(env.state(), "m", request(chat, {{"tovan_session", "not-a-uuid"}})));
  EXPECT_TRUE(has_arg(args_of(env.record()), "--no-session-persistence"));

  // A UUID without a transcript starts that session (trimmed first).
  ASSERT_TRUE(run_claude_code(env.state(), "m",
                              request(chat, {{"tovan_session", std::string(" ") + k_uuid + " "},
                                             {"tovan_folder", work.path().string()}})));
  EXPECT_EQ(arg_after(args_of(env.record()), "--session-id"), k_uuid);
  // Checks the ground for the next run: without this file at exactly this path, a missing --resume
  // would say nothing about the rule.
  ASSERT_TRUE(fs::exists(env.projects() / test::PlainDir::project_name(work.path()) / (std::string(k_uuid) + ".jsonl")));

  // Its transcript lies in the project folder of the working folder: resumed,
  // and only the newest message goes.
  ASSERT_TRUE(run_claude_code(env.state(), "m",
                              request(chat, {{"tovan_session", k_uuid}, {"tovan_folder", work.path().string()}})));
  auto rec = env.record();
  EXPECT_EQ(arg_after(args_of(rec), "--resume"), k_uuid);
  // The earlier turns are already in the transcript; sending them again would repeat them in the
  // session.
  EXPECT_EQ(rec["stdin"], "Three");

  // The same session asked for from another folder: not resumed there.
  ASSERT_TRUE(run_claude_code(env.state(), "m", request(chat, {{"tovan_session", k_uuid}})));
  rec = env.record();
  // The transcript belongs to the other folder's project. The run neither resumes it nor starts a
  // second session under the same id, but sends the whole chat without keeping it.
  EXPECT_TRUE(has_arg(args_of(rec), "--no-session-persistence"));
  EXPECT_FALSE(has_arg(args_of(rec), "--resume"));
  EXPECT_TRUE(rec["stdin"].get<std::string>().starts_with("This is a chat"));
}

TEST(ClaudeCodeRunner, WorkingFolderAndTheAddedAttachmentsFolder) {
  ClaudeEnv env;
  test::TempDir chosen, asked;
  env.script({{"stdout", {result_line("ok").dump()}}});
  // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void, and this one
  // returns the record.
  auto run = [&](json extra) {
    EXPECT_TRUE(run_claude_code(env.state(), "m", request({user("x")}, extra)));
    return env.record();
  };
  // The request's folder first, then the chosen folder, then the attachments.
  env.state().settings.claude_cli_dir = " " + chosen.path().string() + " ";
  auto rec = run({{"tovan_folder", asked.path().string()}});
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), asked.path());
  // The program works outside the attachments folder, so that folder has to be named for saved
  // pictures to be within reach.
  EXPECT_EQ(arg_after(args_of(rec), "--add-dir"), env.attachments().string());
  // A folder that doesn't exist is passed over without an error, and the chosen one comes next,
  // with the blanks around its path trimmed.
  rec = run({{"tovan_folder", (asked.path() / "missing").string()}});
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), chosen.path());
  env.state().settings.claude_cli_dir = (chosen.path() / "gone").string();
  // A folder that isn't a string is ignored and the chosen one no longer exists, which leaves the
  // attachments folder. It is the working folder then, so --add-dir is not needed.
  rec = run({{"tovan_folder", 42}});
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), env.attachments());
  EXPECT_FALSE(has_arg(args_of(rec), "--add-dir"));
}

TEST(ClaudeCodeRunner, PicturesOfTheNewestUserMessageAreSavedAndNamed) {
  ClaudeEnv env;
  TestTimes times;
  // Fixes the time that goes into the file name, so the test can tell the full path.
  times.clock(1'700'000'000'123);
  env.script({{"stdout", {result_line("seen").dump()}}});
  // The PNG signature followed by plain text; these bytes have to reach the disk unchanged.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // Belongs to an older message, so it must not be saved again.
  const json old_picture = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode("old")}}}};
  auto reply = run_claude_code(
      env.state(), "m",
      request({user({old_picture}),
               user({{{"type", "text"}, {"text", "Look"}},
                     {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64, " + base64_encode(png)}}}},
                     {{"type", "image_url"}, {"image_url", "data:image/png;base64,%%%"}},
                     {{"type", "image_url"}, {"image_url", "https://example.invalid/p.png"}}})}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The name is made of the clock's milliseconds and the part's place in the list: the text is
  // part 0, the picture part 1. The blank after "base64," is tolerated, while "%%%" cannot be
  // decoded and the web address carries no data, so neither leaves a file.
  const fs::path saved = env.attachments() / "photo-1700000000123-1.jpg";
  EXPECT_EQ(read_file(saved), png);
  const std::string prompt = env.record()["stdin"];
  // The prompt gives the full path, by which the program can open the picture.
  EXPECT_NE(prompt.find("Look\n\n[Pictures attached: " + saved.string() + "]"), std::string::npos) << prompt;
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(env.attachments())) ++files;
  EXPECT_EQ(files, 1u);  // nothing from the older message or the broken ones
}

// Gives 0 if the file can't be examined, so a missing file fails the comparison. The mask removes
// the file type and keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ClaudeCodeRunner, PicturesAreOnlyThisUsersUnlessTheUserChoseTheFolder) {
  const std::string picture = "data:image/png;base64," + base64_encode("pixels");
  const auto with_picture = [&] { return request({user({{{"type", "image_url"}, {"image_url", {{"url", picture}}}}})}); };
  // With this mask, a file created as 0666 gets 0640. That tells a file that follows the mask from
  // one that is explicitly narrowed to 0600.
  const mode_t used = ::umask(027);  // restored below

  // The program's own folders: made 0700, or narrowed to it, and files 0600.
  for (const bool there_before : {false, true}) {
    ClaudeEnv env;
    TestTimes times;
    // The bool adds 0 or 1 millisecond, which gives each pass its own file name.
    times.clock(1'700'000'000'000 + there_before);
    if (there_before) {
      fs::create_directories(env.attachments());
      // Opens both folders wider than allowed, so this pass shows that existing folders are
      // narrowed and not just created correctly.
      fs::permissions(env.home() / "Tovan", fs::perms(0755));
      fs::permissions(env.attachments(), fs::perms(0777));
    }
    env.script({{"stdout", {result_line("seen").dump()}}});
    ASSERT_TRUE(run_claude_code(env.state(), "m", with_picture()));
    EXPECT_EQ(mode_of(env.home() / "Tovan"), 0700u) << there_before;
    EXPECT_EQ(mode_of(env.attachments()), 0700u) << there_before;
    const auto saved = env.attachments() / fmt::format("photo-{}-0.jpg", 1'700'000'000'000 + there_before);
    EXPECT_EQ(read_file(saved), "pixels");
    EXPECT_EQ(mode_of(saved), 0600u);
  }

  // A folder the user named keeps its mode; its files follow the umask.
  ClaudeEnv env;
  TestTimes times;
  times.clock(1'700'000'000'500);
  const fs::path chosen = env.home() / "Replies";
  fs::create_directories(chosen);
  fs::permissions(chosen, fs::perms(0755));
  {
    std::lock_guard lock(env.state().settings_mutex);
    env.state().settings.claude_reply_dir = chosen.string();
  }
  env.script({{"stdout", {result_line("seen").dump()}}});
  ASSERT_TRUE(run_claude_code(env.state(), "m", with_picture()));
  ::umask(used);
  EXPECT_EQ(mode_of(chosen), 0755u);
  // 0666 without the bits of 027 is 0640. The time ends in 500 and the picture is part 0, hence
  // the name.
  EXPECT_EQ(mode_of(chosen / "photo-1700000000500-0.jpg"), 0640u);
}

TEST(ClaudeCodeRunner, OutcomeRules) {
  // Consists of nothing but lines that the cleaning of the error output drops, so used alone it
  // must count as no explanation.
  const std::string warn_only = "  Warning: slow disk\nPermission deny rule ignored\n\n";
  // With exit code 0 the trimmed result wins; if it is empty or not a string, the assistant texts
  // are run together, "A" and "B" giving "AB". With another code, a result alone is an error. It
  // becomes a reply if the assistant had written something more: "A" and "B" give "A\n\nB", and
  // "Partial. The end" loses the ending that the result repeats. "The" before "The end" adds
  // nothing, so that stays an error.
  const struct {
    int code;
    std::vector<json> lines;
    // Used for rows without lines; the other rows build their output from `lines`.
    std::string raw_out;
    std::string err;
    bool ok;
    std::string text;
  } cases[] = {
      {0, {result_line("  Done.  ")}, "", "", true, "Done."},
      {0, {result_line(""), assistant_event("A"), assistant_event("B")}, "", "", true, "AB"},
      {0, {}, "  plain words \n", "", true, "plain words"},
      {0, {result_line(" ")}, "", "", false, "Claude gave an empty reply"},
      {0, {{{"type", "result"}, {"result", 5}}, assistant_event("fallback")}, "", "", true, "fallback"},
      {1, {assistant_event("A"), result_line("B")}, "", "", true, "A\n\nB"},
      {1, {assistant_event("same"), result_line("same")}, "", "", false, "same"},
      {1, {assistant_event("Partial. The end"), result_line("The end")}, "", "", true, "Partial.\n\nThe end"},
      {1, {assistant_event("The"), result_line("The end")}, "", "", false, "The end"},
      {1, {}, "", warn_only, false, "Claude Code stopped without saying why"},
      {2, {}, "", warn_only + "Error: no credit\n", false, "Error: no credit"},
      {-1, {assistant_event("half an answer")}, "", "", false, "half an answer"},
      {1, {result_line(std::string(400, 'x'))}, "", "", false, std::string(300, 'x') + "…"},
  };
  for (const auto& c : cases) {
    std::string out = c.raw_out;
    for (const auto& l : c.lines) out += l.dump() + "\n";
    // A line that isn't JSON must be skipped without spoiling the lines before it.
    out += "not json\n";
    // Rows without lines replace the whole output, so the extra line doesn't become part of the
    // plain words.
    if (c.lines.empty()) out = c.raw_out;
    auto r = claude_outcome(c.code, read_claude_output(out), c.err);
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << out;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << out;
  }
  // Lines are judged after trimming, so an indented warning, blank lines and the carriage returns
  // all go, and what remains is joined with line breaks.
  EXPECT_EQ(clean_cli_stderr("a\n  Warning: x\r\nPermission allow rule y\n \nb\r\n"), "a\nb");
}

TEST(ClaudeCodeRunner, InvalidBytesAreReplacedNotLost) {
  ClaudeEnv env;
  // A result line with one invalid byte in its text, and a broken line.
  const std::string out = std::string("{\"type\":\"result\",\"result\":\"caf\xe9 ok\"}\n") + "\xff\xfe{\n";
  // The script is JSON, which cannot hold bytes that aren't UTF-8, so the output is passed as
  // base64.
  env.script({{"stdout_base64", base64_encode(out)}});
  auto reply = run_claude_code(env.state(), "m", request({user("x")}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The byte E9 opens a three-byte sequence in UTF-8, but a blank follows. That one byte becomes
  // the replacement character EF BF BD and the text around it stays.
  EXPECT_EQ(*reply, "caf\xEF\xBF\xBD ok");
}

TEST(ClaudeCodeRunner, UsageComesFromTheLastRateLimitEvent) {
  ClaudeEnv env;
  // The account named in the usage is taken from this file in the home folder.
  test::write_file(env.home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"acc-1"}})");
  TestTimes times;
  // The clock counts milliseconds while "seen" is in whole seconds, cut and not rounded: ...999
  // still gives 1700000000.
  times.clock(1'700'000'000'999);
  const json first = {{"type", "rate_limit_event"},
                      {"rate_limit_info", {{"status", "allowed"}, {"rateLimitType", "five_hour"}, {"resetsAt", 11}}}};
  const json second = {
      {"type", "rate_limit_event"},
      {"rate_limit_info",
       {{"status", "allowed_warning"},
        {"unifiedWindows",
         {{"five_hour", {{"utilization", 0.456}, {"resetsAt", 1700003600}, {"status", "allowed"}}},
          {"seven_day", {{"utilization", 0.005}, {"status", "allowed"}}}}}}}};
  // The second event comes after the result line and must still replace the first.
  env.script({{"stdout", {first.dump(), result_line("ok").dump(), second.dump()}}});
  ASSERT_TRUE(run_claude_code(env.state(), "m", request({user("x")})));
  // A utilization of 0.456 becomes 46 percent, and 0.005 is 0.5 percent, rounded up to 1. A window
  // without a reset time gets null. Comparing dumped text works because nlohmann/json keeps object
  // keys sorted.
  EXPECT_EQ(latest_claude_usage().dump(),
            R"({"account":"acc-1","five_hour":{"resets_at":1700003600,"status":"allowed","used":46},"seen":1700000000,)"
            R"("seven_day":{"resets_at":null,"status":"allowed","used":1},"status":"allowed_warning"})");

  // Without windows, the event's own type names its window.
  EXPECT_EQ(rate_window(json(), first["rate_limit_info"], "five_hour").dump(),
            R"({"resets_at":11,"status":"allowed","used":null})");
  // The event speaks of five_hour, so asking it for another window gives null and not the wrong
  // figures.
  EXPECT_TRUE(rate_window(json(), first["rate_limit_info"], "seven_day").is_null());
  // -1.5 percent rounds away from zero, to -2.
  EXPECT_EQ(rate_window(json{{"five_hour", {{"utilization", -0.015}}}}, json(), "five_hour")["used"], -2);
  // Far beyond a 64-bit integer, where a plain conversion from double would be undefined; the
  // figure stops at the largest value instead.
  EXPECT_EQ(rate_window(json{{"five_hour", {{"utilization", 1e300}}}}, json(), "five_hour")["used"],
            std::numeric_limits<int64_t>::max());
}

TEST(ClaudeCodeRunner, RunsThatCannotStartSayWhy) {
  ClaudeEnv env;
  // No messages, system texts alone and no "messages" field come to the same: without something to
  // answer, no program is started.
  EXPECT_EQ(run_claude_code(env.state(), "m", request(json::array())).error(), "nothing to answer");
  EXPECT_EQ(run_claude_code(env.state(), "m", request({system_msg("only this")})).error(), "nothing to answer");
  EXPECT_EQ(run_claude_code(env.state(), "m", json::object()).error(), "nothing to answer");
  {
    // Takes HOME away for this block alone; the rest of the test needs it again.
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(run_claude_code(env.state(), "m", request({user("x")})).error(), "environment variable not found");
  }
  env.remove_claude();
  auto r = run_claude_code(env.state(), "m", request({user("x")}));
  ASSERT_FALSE(r.has_value());
  // Just the two ends are compared, as the system's own reason stands between them.
  EXPECT_TRUE(r.error().starts_with("couldn't start Claude Code (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). Is the `claude` command installed?")) << r.error();
}

TEST(ClaudeCodeRunner, HelperConfigurationIsNeverSeenHalfWritten) {
  ClaudeEnv env;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  const fs::path config = env.home() / "Tovan" / "tovan-approve.mcp.json";
  // Writes the file once before the reader starts, so the reader doesn't take a missing file for a
  // broken one.
  ASSERT_TRUE(write_approval_helper_files(8787));
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(config);
      // With exceptions turned off, parse marks bad text as discarded. A file caught half-way
      // through writing would end inside its JSON and be counted here.
      if (json::parse(text, nullptr, false).is_discarded()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(write_approval_helper_files(8787));
    });
  // The writers finish first, so the reader watches through all 400 writes. Joining it before
  // `stop` is set would wait forever.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(env.home() / "Tovan")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  EXPECT_EQ(fs::status(config).permissions(), fs::perms(0600));

  // A ~/Tovan that others could read is narrowed when the helper is written.
  fs::permissions(env.home() / "Tovan", fs::perms(0755));
  ASSERT_TRUE(write_approval_helper_files(8787));
  EXPECT_EQ(fs::status(env.home() / "Tovan").permissions(), fs::perms(0700));

  // The script is made as text, so it can be checked without Windows. The port differs from the
  // 8787 used above, which shows that the address follows the argument.
  const std::string script = windows_approval_script(8799);
  EXPECT_TRUE(script.starts_with(
      "# Tovan's approval helper for Claude Code: passes each message to Tovan Desktop on this PC.\n"));
  for (const char* part : {"'http://127.0.0.1:8799/v1/tovan/approvals/rpc'", "-TimeoutSec 2000", "-UseBasicParsing",
                           "code = -32000", "'Tovan Desktop did not answer'", "ConvertTo-Json -Compress -Depth 5"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
}

// A run whose ask id the window stops: the entry goes at once, the whole
// process group ends, and the run ends by the rules for other exit codes.
TEST(ClaudeCodeRunner, StopByAskIdKillsTheWholeGroup) {
  ClaudeEnv env;
  TestTimes times;
  // The grandchild may hold the output open, so the wait for the rest of it is kept short.
  times.timing("claude_output_grace", 200);
  env.script({{"sleep_ms", 60'000}, {"grandchild", true}, {"stderr", "never printed"}});
  // run_claude_code blocks until the run ends, so it needs a thread of its own to be stopped from
  // here.
  auto run = std::async(std::launch::async, [&] {
    return run_claude_code(env.state(), "m", request({user("x")}, {{"tovan_ask_id", "ask-7"}}));
  });
  // Waits until the record names the grandchild; from then on both processes exist and their ids
  // are known.
  auto rec = env.wait_for_record("grandchild");
  ASSERT_TRUE(rec.is_object());
  const pid_t child = rec["pid"], grandchild = rec["grandchild"];
  ASSERT_EQ(claude_code_run("ask-7"), child);
  EXPECT_TRUE(stop_claude_code_run("ask-7"));
  EXPECT_FALSE(claude_code_run("ask-7").has_value());
  // 20 seconds are well below the 60 that the program would sleep, so an end in this time comes
  // from the stop.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get().error(), "Claude Code stopped without saying why");
  EXPECT_TRUE(test::process_gone(grandchild));
  // The first stop took the entry away, so a second one finds nothing and says so.
  EXPECT_FALSE(stop_claude_code_run("ask-7"));
}

// The hour runs on the program's clock: moved past it, the run ends at once,
// whether Claude Code went quiet before saying anything or half-way through a
// line.
TEST(ClaudeCodeRunner, NoEndWithinTheHourStopsTheRun) {
  // Both cases print this before going quiet, so that the check at the end can tell whether a run
  // that timed out stores its usage.
  const json event = {{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "x"}}}};
  const struct {
    const char* name;
    json script;
    const char* printed;  // the record key that tells the fake has printed what it will
  } cases[] = {
      {"quiet, with a child of its own",
       {{"sleep_ms", 60'000}, {"grandchild", true}, {"stdout", {event.dump()}}},
       "grandchild"},
      {"half a line, then silence",
       {{"stdout", {event.dump(), assistant_event("Half an").dump()}}, {"stdout_partial", R"({"type":"assistant","mes)"},
        {"stall", true}, {"mark_answered", true}},
       "answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeEnv env;
    // A future from std::async waits for its task when destroyed, and locals are destroyed in
    // reverse order; it therefore has to be declared ahead of `times`.
    std::future<std::expected<std::string, std::string>> run;
    // Restored before the run is waited for, so a failed check cannot leave
    // the run waiting for a clock that never moves.
    TestTimes times;
    times.timing("claude_output_grace", 200);
    // A recognisable value that has to survive the run.
    replace_latest_claude_usage(json{{"kept", true}});
    env.script(c.script);
    times.clock(1'000'000);
    run = std::async(std::launch::async, [&] {
      return run_claude_code(env.state(), "m", request({user("x")}, {{"tovan_ask_id", "ask-8"}}));
    });
    // A run is listed under its ask id only once it has taken its start time.
    ASSERT_TRUE(test::wait_until([] { return claude_code_run("ask-8").has_value(); }));
    auto rec = env.wait_for_record(c.printed);
    ASSERT_TRUE(rec.is_object());
    // 3,600,000 milliseconds are exactly one hour, and the limit is passed only beyond it: one
    // more millisecond ends the run.
    advance_clock_for_tests(3'600'000);
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);  // exactly the hour: not yet
    advance_clock_for_tests(1);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get().error(), "no reply after an hour");
    EXPECT_TRUE(test::process_gone(rec["pid"]));
    if (rec.contains("grandchild")) {
      EXPECT_TRUE(test::process_gone(rec["grandchild"]));
    }
    EXPECT_FALSE(claude_code_run("ask-8").has_value());
    // The usage event was printed, but a run that timed out must not replace the stored usage.
    EXPECT_EQ(latest_claude_usage(), (json{{"kept", true}}));
  }
}

// A grandchild that keeps the output open does not hold the answer back.
TEST(ClaudeCodeRunner, OutputHeldOpenByAChildDoesNotHoldTheAnswer) {
  ClaudeEnv env;
  TestTimes times;
  times.timing("claude_output_grace", 300);
  // The grandchild inherits the output pipe, so the pipe doesn't end when the program does. The
  // run has to stop reading after the grace time and answer with what it has.
  env.script({{"grandchild", true}, {"stdout", {result_line("done").dump()}}});
  auto reply = run_claude_code(env.state(), "m", request({user("x")}));
  // Fetched and killed before the checks, so that a failed one doesn't leave the process behind.
  const pid_t grandchild = env.record()["grandchild"];
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "done");
}

// Claude Code dying, never reading its prompt or flooding its error output:
// what the user gets back.
TEST(ClaudeCodeRunner, AChildThatMisbehavesAtItsPipes) {
  const std::string done = result_line("done").dump();
  const std::string big_prompt(4 << 20, 'p');  // far beyond what a pipe holds
  // 8 MiB, also more than a pipe holds: unless the run empties the error output while it waits,
  // the program would block in writing and not get to its answer.
  const size_t flood = 8 << 20;
  // Stops inside a key and has no line break, so it can't be read as a result.
  const std::string half_result = R"({"type":"result","resu)";
  // An end by signal counts as a failure even after a complete result: "done" then comes back as
  // the error text. Half a line is dropped, and what was read before it decides the outcome.
  const struct {
    const char* name;
    json script;
    std::string prompt;
    bool ok;
    std::string text;
  } cases[] = {
      {"killed half-way through a line", {{"stdout", {assistant_event("Half an answer").dump()}}, {"stdout_partial", half_result}, {"signal", SIGKILL}},
       "x", false, "Half an answer"},
      {"crashes after a complaint", {{"stderr", "Warning: slow\nError: the model went away\n"}, {"signal", SIGSEGV}},
       "x", false, "Error: the model went away"},
      {"terminated without a word", {{"signal", SIGTERM}}, "x", false, "Claude Code stopped without saying why"},
      {"a result even though killed", {{"stdout", {done}}, {"signal", SIGKILL}}, "x", false, "done"},
      {"half a line after the result, then a clean end", {{"stdout", {done}}, {"stdout_partial", half_result}},
       "x", true, "done"},
      {"reads a large prompt whole", {{"stdout", {done}}}, big_prompt, true, "done"},
      {"never reads a large prompt", {{"ignore_stdin", true}, {"stdout", {done}}}, big_prompt, true, "done"},
      {"never reads a large prompt that its child keeps open",
       {{"ignore_stdin", true}, {"grandchild", true}, {"stdout", {done}}}, big_prompt, true, "done"},
      {"floods the error output, then answers", {{"stderr_flood", flood}, {"stdout", {done}}}, "x", true, "done"},
      {"floods the error output, then fails",
       {{"stderr_flood", flood}, {"stderr", "Error: out of credit\n"}, {"exit_code", 1}}, "x", false,
       "Error: out of credit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeEnv env;
    TestTimes times;
    times.timing("claude_output_grace", 300);
    json script = c.script;
    // Makes the program note in its record that it has printed its output, which is checked at the
    // end. Without that, a program that died too early could pass for the intended case.
    script["mark_answered"] = true;
    env.script(script);
    // A run that hangs is stopped through its ask id, so it fails the case
    // instead of holding the test.
    auto run = std::async(std::launch::async, [&] {
      return run_claude_code(env.state(), "m", request({user(c.prompt)}, {{"tovan_ask_id", "misbehaving"}}));
    });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the run hung";
      // Ends the hung run, so that the get() below returns.
      stop_claude_code_run("misbehaving");
    }
    auto reply = run.get();
    const json rec = env.record();
    // Comes before the ASSERT, which would leave the test with the grandchild still running.
    if (rec.contains("grandchild")) ::kill(rec["grandchild"].get<pid_t>(), SIGKILL);
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? *reply : reply.error());
    EXPECT_EQ(c.ok ? *reply : reply.error(), c.text);
    EXPECT_TRUE(rec.value("answered", false));
    // A program told to ignore its input records none. Otherwise the lengths are compared, so a
    // mismatch with the prompt of 4,194,304 characters prints two numbers and not the text.
    if (c.script.value("ignore_stdin", false))
      EXPECT_FALSE(rec.contains("stdin"));
    else
      EXPECT_EQ(rec.value("stdin", std::string()).size(), c.prompt.size());
  }
}

}  // namespace
}  // namespace tovan
