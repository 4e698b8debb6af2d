// Text copies of chats: names, labels, the copies' texts against golden files
// (in UTC), and rounds over a folder of synced chats and stand-in Claude chats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "chats/chat_sync.h"
#include "chats/claude_sources.h"
#include "chats/text_copies.h"
#include "store_fixture.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class InUtc {
 public:
  InUtc() : zone_("TZ", "UTC") { ::tzset(); }
  ~InUtc() { ::tzset(); }

 private:
  test::ScopedEnv zone_;
};

std::string golden(const std::string& name) {
  return test::read_file(fs::path(TOVAN_SOURCE_DIR) / "tests" / "chats" / "golden" / name);
}

// The synced chat of the golden copy "synced-copy.txt".
json golden_synced_chat() {
  return {{"id", "c1"},
          {"title", "Plans"},
          {"customTitle", "Weekend in Köln"},
          {"messages",
           {{{"role", "user"}, {"text", "Where to eat?"}, {"time", 1'700'000'100'000}},
            {{"role", "assistant"}, {"model", "openai/gpt-5"}, {"text", " Try the old town. "}, {"time", 1'700'000'160'000}},
            {{"role", "marker"}, {"text", "Switched model"}, {"time", 1'700'000'170'000}},
            {{"role", "assistant"}, {"text", "untimed"}, {"time", 1.5}},
            {{"role", "user"}, {"text", ""}, {"images", {"a", "b"}}, {"time", 1'700'000'200'000}},
            {{"role", "user"}, {"text", "   "}}}}};
}

struct StatTimes {
  int64_t modified_ns = 0;
  ino_t inode = 0;
};
StatTimes times_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ino};
}

TEST(TextCopyNames, AppLabelsAndFileNames) {
  const struct {
    std::string model, label;
  } labels[] = {
      {"@cf/meta/llama-3", "Other"},     {"llama3.2:latest", "Ollama Remote"}, {"ollama/llama3", "Ollama Remote"},
      {"claude-desktop-id/x", "Claude Desktop"}, {"claude-cli/opus", "Claude CLI"}, {"claude", "Claude CLI"},
      {"anthropic/claude-3", "Claude Desktop"},  {"o3-mini", "GPT"},              {"openai/gpt-5", "GPT"},
      {"", "Other"},                     {"x/codex-cli/y", "Codex CLI"},       {"Codex-mini", "Codex CLI"},
      {"cursor-desktop/agent", "Cursor"}, {"xai/grok-4", "Grok"},               {"google/gemma-3", "Gemini"},
      {"pplx/sonar-pro", "Perplexity"},  {"deepseek/deepseek-r1", "DeepSeek"}, {"moonshot/kimi-k2", "Kimi"},
      {"mistral/mixtral-8x7b", "Mistral"}, {"@openrouter", "Other"},          {"a:b/c", "Other"},
  };
  for (const auto& c : labels) EXPECT_EQ(app_label(c.model), c.label) << c.model;

  const struct {
    std::string text, name;
  } names[] = {
      {"Plan: Q3/Q4 - draft?", "Plan Q3 Q4 - draft"},
      {"Plan: Q3/Q4 — draft?", "Plan Q3 Q4 draft"},
      {"???", "Chat"},
      {"", "Chat"},
      {std::string(100, 'a'), std::string(60, 'a')},
      {"  Reise\tnach  Köln  ", "Reise nach Köln"},
      {"東京_trip", "東京_trip"},
      {std::string(59, 'b') + " c", std::string(59, 'b')},
  };
  for (const auto& c : names) EXPECT_EQ(copy_file_name(c.text), c.name) << c.text;

  InUtc utc;
  EXPECT_EQ(local_minute_text(0), "1970-01-01 00:00");
  EXPECT_EQ(local_minute_text(1'700'000'000'123), "2023-11-14 22:13");
  EXPECT_EQ(local_minute_text(-1), "1969-12-31 23:59");
  EXPECT_EQ(local_minute_text(INT64_MAX), "");
}

TEST(TextCopyTexts, MatchTheGoldenFiles) {
  InUtc utc;
  const chats::ClaudeEntries entries = {{"user", "  How far is it?  ", 0},  {"assistant", "About 40 km.", 0},
                                        {"thinking", "measure", 0},         {"step", "Read map.png", 1},
                                        {"assistant", "   ", 0},             {"user", "", 3},
                                        {"handoff", "", 1}};
  EXPECT_EQ(claude_copy_text("Road trip", entries), golden("claude-copy.txt"));

  const json chat = golden_synced_chat();
  EXPECT_EQ(synced_copy_text(chat), golden("synced-copy.txt"));
  EXPECT_EQ(synced_copy_label(chat), "GPT");
  EXPECT_EQ(synced_copy_title({{"customTitle", ""}, {"title", ""}}), "");
  EXPECT_EQ(synced_copy_title(json::object()), "Chat");
}

class TextCopies : public testing::Test {
 protected:
  void TearDown() override {
    chats::use_claude_chat_sources({});
    forget_text_copies_for_tests();
  }
  void put(const json& chat) {
    ASSERT_TRUE(chats::save_synced_chat(store.state->settings_path, chat["id"].get<std::string>(), chat));
  }
  void round() { write_text_copies(*store.state, folder); }
  static json chat(const std::string& id, const std::string& title, const std::string& model) {
    return {{"id", id},
            {"title", title},
            {"messages",
             {{{"role", "user"}, {"text", "hi"}, {"time", 1}}, {{"role", "assistant"}, {"model", model}, {"text", "yo"}, {"time", 2}}}}};
  }
  chats::test::StoreFixture store;
  fs::path folder = store.dir.path() / "copies";
};

TEST_F(TextCopies, ACopyFollowsItsChatsAppAndSameTitledChatsKeepTheirOwn) {
  put(chat("a", "Trip", "ollama/llama3"));
  put(chat("b", "Trip", "openai/gpt-4o"));
  put({{"id", "quiet"}, {"title", "Only answers"}, {"messages", {{{"role", "assistant"}, {"text", "x"}}}}});
  round();
  EXPECT_TRUE(fs::exists(folder / "Ollama Remote" / "Trip.txt"));
  EXPECT_TRUE(fs::exists(folder / "GPT" / "Trip.txt"));
  EXPECT_FALSE(fs::exists(folder / "Other" / "Only answers.txt"));
  round();
  // Two chats of one title in different apps' folders don't delete each other.
  EXPECT_TRUE(fs::exists(folder / "Ollama Remote" / "Trip.txt"));
  EXPECT_TRUE(fs::exists(folder / "GPT" / "Trip.txt"));

  struct stat st {};
  ASSERT_EQ(::stat((folder / "GPT" / "Trip.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Chat a now answered by another app: its copy moves, b's stays.
  json moved = chat("a", "Trip", "ollama/llama3");
  moved["messages"].push_back({{"role", "assistant"}, {"model", "mistral/mistral-large"}, {"text", "bonjour"}});
  put(moved);
  round();
  EXPECT_FALSE(fs::exists(folder / "Ollama Remote" / "Trip.txt"));
  EXPECT_TRUE(fs::exists(folder / "Mistral" / "Trip.txt"));
  EXPECT_TRUE(fs::exists(folder / "GPT" / "Trip.txt"));
  EXPECT_NE(test::read_file(folder / "Mistral" / "Trip.txt").find("bonjour"), std::string::npos);
}

// A chat only its file holds is read from the file's text; one the writer
// holds comes from the writer. Either way the copy is the text the chat's
// values make, and a damaged file's copy holds what the file still holds.
TEST_F(TextCopies, CopiesOfChatsOnDiskAndHeldAreTheChatsText) {
  InUtc utc;
  json chat = golden_synced_chat();
  // Beside the golden chat's messages: a model that is no text, a time past
  // the signed range, and an entry that is no message.
  auto& messages = chat["messages"];
  messages.insert(messages.begin() + 4, json{{"role", "assistant"}, {"model", 7}, {"text", "odd model"},
                                             {"time", 18'446'744'073'709'551'615u}});
  messages.insert(messages.end() - 1, "not a message");
  const fs::path copy = folder / "GPT" / "Weekend in Köln.txt";
  store.put_file(chats::synced_chat_file_name("c1"), chat.dump());
  round();
  EXPECT_TRUE(test::read_file(copy) == synced_copy_text(chat));
  EXPECT_NE(test::read_file(copy).find("Started 2023-11-14 22:15 · 8 messages"), std::string::npos);

  // Held by the writer with a change not yet written: the copy has it.
  chat["messages"].push_back({{"role", "user"}, {"text", "And after?"}, {"time", 1'700'000'300'000}});
  put(chat);
  round();
  EXPECT_NE(test::read_file(copy).find("And after?"), std::string::npos);
  EXPECT_TRUE(test::read_file(copy) == synced_copy_text(chat));

  // Damaged on disk (cut short): what is left of it is copied.
  chats::settle_chat_writes();
  chats::drop_quiet_chats(std::chrono::milliseconds(0));
  forget_text_copies_for_tests();
  const std::string whole = chat.dump();
  store.put_file(chats::synced_chat_file_name("c1"), whole.substr(0, whole.find("And after?")));
  round();
  const std::string damaged = test::read_file(copy);
  EXPECT_NE(damaged.find("Where to eat?"), std::string::npos);
  EXPECT_EQ(damaged.find("And after?"), std::string::npos);
}

// The Claude chats' entries handed in whole, or one at a time as the
// program's own reader hands them.
enum class EntriesGiven { whole, one_at_a_time };

void give_entries(chats::ClaudeChatSources& sources, EntriesGiven how,
                  std::function<std::optional<chats::ClaudeEntries>(const fs::path&)> read) {
  if (how == EntriesGiven::whole) {
    sources.transcript_entries = std::move(read);
    return;
  }
  sources.each_transcript_entry = [read = std::move(read)](const fs::path& path,
                                                           const std::function<void(chats::ClaudeEntry&&)>& take) {
    auto entries = read(path);
    if (!entries) return false;
    for (auto& entry : *entries) take(std::move(entry));
    return true;
  };
}

class TextCopiesOfClaudeChats : public TextCopies, public testing::WithParamInterface<EntriesGiven> {};

INSTANTIATE_TEST_SUITE_P(Given, TextCopiesOfClaudeChats,
                         testing::Values(EntriesGiven::whole, EntriesGiven::one_at_a_time));

TEST_P(TextCopiesOfClaudeChats, AnUnchangedRoundReadsNothingAndTouchesNoFile) {
  size_t reads = 0;
  const fs::path transcript = store.dir.path() / "t.jsonl";
  test::write_file(transcript, "x");
  chats::ClaudeChatSources sources;
  sources.desktop_chats = [] { return std::vector<chats::DesktopChatRef>{{"d1", "Desk chat", 5}, {"d0", "Desk chat", 1}}; };
  sources.desktop_transcript = [&](std::string_view id) -> std::optional<fs::path> {
    if (id != "d1") return std::nullopt;  // the newest chat of a title is the one copied
    return transcript;
  };
  sources.cli_sessions = [&] { return std::vector<chats::CliSessionRef>{{"Code chat", transcript}}; };
  give_entries(sources, GetParam(), [&](const fs::path&) -> std::optional<chats::ClaudeEntries> {
    ++reads;
    return chats::ClaudeEntries{{"user", "hello", 0}};
  });
  chats::use_claude_chat_sources(sources);
  put(chat("a", "Trip", "openai/gpt-5"));

  round();
  EXPECT_EQ(reads, 2u);
  const std::vector<fs::path> copies = {folder / "Desk chat.txt", folder / "Code chat.txt", folder / "GPT" / "Trip.txt"};
  std::vector<StatTimes> before;
  for (const auto& copy : copies) {
    ASSERT_TRUE(fs::exists(copy)) << copy;
    before.push_back(times_of(copy));
  }
  EXPECT_EQ(test::read_file(folder / "Desk chat.txt"), "Desk chat\n=========\n\nYou\nhello\n\n");
  round();
  EXPECT_EQ(reads, 2u);
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(times_of(copies[i]).modified_ns, before[i].modified_ns) << copies[i];
    EXPECT_EQ(times_of(copies[i]).inode, before[i].inode) << copies[i];
  }
  // After a restart the chats are read again, yet equal copies stay as they are.
  forget_text_copies_for_tests();
  round();
  EXPECT_EQ(reads, 4u);
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(times_of(copies[i]).inode, before[i].inode) << copies[i];
  // A changed source is read and written again.
  test::write_file(transcript, "xy");
  round();
  EXPECT_EQ(reads, 6u);
}

// Whatever the file already holds, a copy made again from a changed chat
// holds exactly the chat's text afterwards; an unreadable chat leaves the
// copy as it was.
TEST_P(TextCopiesOfClaudeChats, ACopyMadeAgainHoldsExactlyTheChatWhateverTheFileHeld) {
  const fs::path transcript = store.dir.path() / "t.jsonl";
  chats::ClaudeEntries entries;
  for (int i = 0; i < 4000; ++i)  // over a batch of the writer's
    entries.push_back({i % 2 ? "assistant" : "user", fmt::format("message {} {}", i, std::string(100, 'x')), 0});
  bool readable = true;
  chats::ClaudeChatSources sources;
  sources.cli_sessions = [&] { return std::vector<chats::CliSessionRef>{{"Long chat", transcript}}; };
  give_entries(sources, GetParam(), [&](const fs::path&) -> std::optional<chats::ClaudeEntries> {
    if (!readable) return std::nullopt;
    return entries;
  });
  chats::use_claude_chat_sources(sources);
  const fs::path copy = folder / "Long chat.txt";
  const std::string text = claude_copy_text("Long chat", entries);

  struct Case {
    const char* held;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing (no file)", ""},
      {"the copy's start", text.substr(0, text.size() / 2)},
      {"the copy and more", text + "You\nlater\n\n"},
      {"another byte in the middle", text.substr(0, 300'000) + "#" + text.substr(300'001)},
      {"the last byte changed", text.substr(0, text.size() - 1) + "!"},
  };
  int round_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    fs::create_directories(folder);
    if (std::string_view(c.held).starts_with("nothing"))
      fs::remove(copy);
    else
      test::write_file(copy, c.bytes);
    test::write_file(transcript, std::string(static_cast<size_t>(++round_number), 'x'));
    round();
    EXPECT_TRUE(test::read_file(copy) == text);
  }
  // Unreadable: the copy is left as it was, and tried again next round.
  test::write_file(copy, "old");
  readable = false;
  test::write_file(transcript, "changed");
  round();
  EXPECT_EQ(test::read_file(copy), "old");
  readable = true;
  round();
  EXPECT_TRUE(test::read_file(copy) == text);
  // No temporary files are left beside the copy.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tovan
