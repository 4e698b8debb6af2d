// The chat search over stored synced chats and stand-ins for the Claude
// chats' sources.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chats/chat_search.h"
#include "chats/chat_sync.h"
#include "chats/claude_sources.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "store_fixture.h"

namespace tovan::chats {
namespace {

using nlohmann::json;

json search_message(const std::string& role, const std::string& text) { return {{"role", role}, {"text", text}}; }

// Sources that stand in for Claude Desktop and Claude Code while a test runs.
class ScopedSources {
 public:
  // The sources are set for the whole program, not for one search, so a test has to put them back.
  explicit ScopedSources(ClaudeChatSources sources) { use_claude_chat_sources(std::move(sources)); }
  ~ScopedSources() { use_claude_chat_sources({}); }
};

class ChatSearch : public testing::Test {
 protected:
  // The name sets only the file name; the id inside may differ or be missing, which some cases
  // need.
  void chat(const std::string& name, const json& value) { store.put_file(name + ".json", value.dump()); }
  json hits(const std::string& query) { return search_all_chats(store.state->settings_path, query)["hits"]; }
  test::StoreFixture store;
};

TEST_F(ChatSearch, MatchesAreCountedPerMessageInUserAndAssistantTextsOnly) {
  // Counts 2: the first message holds the word twice but counts once, and the assistant's message
  // counts once. The rest fall out by role, by a text that is a number, by not being an object, or
  // by the role being written in capitals.
  chat("a", {{"id", "a"},
             {"title", "Plans"},
             {"customTitle", "Trip"},
             {"updatedAt", 5},
             {"messages",
              {search_message("user", "say HELLO, hello!"), search_message("assistant", "Hello back"), search_message("system", "hello"),
               search_message("step", "hello"), search_message("thinking", "hello"), json{{"role", "user"}, {"text", 7}},
               json("hello"), search_message("USER", "hello")}}});
  // An empty custom title falls back to the title; the next chat has neither and is shown as Chat.
  chat("b", {{"id", "b"}, {"title", "Plans"}, {"customTitle", ""}, {"updatedAt", 9},
             {"messages", {search_message("user", "hello")}}});
  chat("c", {{"id", "c"}, {"updatedAt", 7}, {"messages", {search_message("user", "hello")}}});
  // Chats with an empty or missing id give no hits, however often they match.
  chat("no-id", {{"id", ""}, {"messages", {search_message("user", "hello"), search_message("user", "hello")}}});
  chat("missing-id", {{"messages", {search_message("user", "hello")}}});
  // One message matches each spelling. The dotted capital lowers to i plus a combining dot, so
  // plain istanbul is not found in the first message, and the dotted query is not found in the
  // second.
  chat("istanbul", {{"id", "i"}, {"title", "İstanbul"}, {"updatedAt", 1},
                    {"messages", {search_message("user", "İSTANBUL in spring"), search_message("user", "istanbul")}}});
  store.put_file("broken.json", "{\"id\":\"x\",\"messages\":[");
  // The contents would match; only the file ending keeps it out.
  store.put_file("other.txt", json{{"id", "t"}, {"messages", {search_message("user", "hello")}}}.dump());

  const struct {
    std::string query;
    json hits;  // [id, title, count] in order
  } cases[] = {
      {"   ", json::array()},
      {"", json::array()},
      {"  Hello ", {{"a", "Trip", 2}, {"b", "Plans", 1}, {"c", "Chat", 1}}},
      {"nothing like it", json::array()},
      // The lower case of İ is longer than the letter: i and a combining dot.
      {"İstanbul", {{"i", "İstanbul", 1}}},
      {"istanbul", {{"i", "İstanbul", 1}}},
  };
  // The expected order follows from the data: a has two matches, then b comes before c because 9
  // is newer than 7.
  for (const auto& c : cases) {
    const json found = hits(c.query);
    json brief = json::array();
    for (const auto& hit : found) {
      brief.push_back({hit["id"], hit["title"], hit["count"]});
      EXPECT_EQ(hit["tovan"], true);
      EXPECT_EQ(hit["kind"], "other") << hit;
    }
    EXPECT_EQ(brief, c.hits) << "query: " << c.query;
  }
  EXPECT_EQ(hits("hello")[0]["when"], 5);
}

TEST_F(ChatSearch, HitsComeMostMatchesFirstThenNewestAndOnlyTheNewestChatsAreRead) {
  chat("old", {{"id", "old"}, {"updatedAt", 100}, {"messages", {search_message("user", "x"), search_message("user", "x"), search_message("user", "x")}}});
  chat("new", {{"id", "new"}, {"updatedAt", 300}, {"messages", {search_message("user", "x"), search_message("user", "x"), search_message("user", "x")}}});
  // The newest of the stored chats but with a single match, which shows that the count is compared
  // before the time.
  chat("one", {{"id", "one"}, {"updatedAt", 999}, {"messages", {search_message("user", "x")}}});

  std::vector<std::string> desktop_read;
  std::vector<std::string> cli_read;
  ClaudeChatSources sources;
  sources.desktop_chats = [] {
    std::vector<DesktopChatRef> chats;
    // Times fall from 1000 by one each, so d299 has 701. With mid taking one of the 300 places, d0
    // to d298 fill the others and d299 is the first left out.
    for (int i = 0; i < 310; ++i) chats.push_back({fmt::format("d{}", i), fmt::format("Desktop {}", i), 1000 - i});
    chats.push_back({"mid", "Middle", 995});  // listed last, among the newest
    return chats;
  };
  // The id doubles as the path, so the reader below can tell which chat it was asked for.
  sources.desktop_transcript = [](std::string_view id) { return std::filesystem::path(std::string(id)); };
  sources.transcript_entries = [&](const std::filesystem::path& path) -> std::optional<ClaudeEntries> {
    desktop_read.push_back(path.string());
    if (path == "mid") return ClaudeEntries{{"user", "x"}, {"assistant", "x"}, {"thinking", "x"}, {"user", "x"}};
    // A transcript that can't be read must be passed over without ending the search. It still
    // counts as read, since its path was noted first.
    if (path == "d5") return std::nullopt;
    return ClaudeEntries{{"user", "nothing"}};
  };
  sources.cli_chats = [] {
    CliChatList list;
    // Has no time at all: its hit carries null and sorts after the timed chats with the same
    // count.
    list.chats.push_back({{"id", "nowhen"}, {"title", "No time"}});
    list.chats.push_back({{"id", "cli"}, {"title", nullptr}, {"lastActivity", 250}});
    // Neither an id nor a usable time: the hit comes out with an empty id, and soon is passed on
    // as it stands.
    list.chats.push_back({{"title", "No id"}, {"lastActivity", "soon"}});
    list.chats.push_back({{"id", "unknown"}, {"lastActivity", 1}});
    // After the four entries above, the first 300 end at c295. The times are all 1, so it is the
    // place in the list that decides here.
    for (int i = 0; i < 300; ++i) list.chats.push_back({{"id", fmt::format("c{}", i)}, {"lastActivity", 1}});
    for (const auto& chat : list.chats) {
      const std::string id = chat.value("id", "");
      // Leaves one chat without a transcript, so 300 chats lead to 299 reads.
      if (id != "unknown") list.transcripts[id] = "t-" + id;
    }
    return list;
  };
  sources.cli_messages = [&](const std::filesystem::path& transcript) -> std::optional<ClaudeEntries> {
    // Drops the t- put in front of the id above.
    const std::string id = transcript.string().substr(2);
    cli_read.push_back(id);
    if (id == "nowhen" || id == "cli") return ClaudeEntries{{"user", "x"}, {"assistant", "X"}, {"user", "x"}};
    if (id == "") return ClaudeEntries{{"user", "x"}};
    return ClaudeEntries{};
  };
  // The lambdas write into the two vectors by reference. Those are declared earlier and so outlive
  // this object, which takes the sources away again.
  ScopedSources scoped(sources);

  const json found = hits("x");
  json order = json::array();
  for (const auto& hit : found) order.push_back({hit["id"], hit["count"], hit["when"]});
  // Three matches come first, by time from 995 down to none, then the single matches, with the
  // time that is a text last.
  EXPECT_EQ(order, json::parse(R"([["mid",3,995],["new",3,300],["cli",3,250],["old",3,100],["nowhen",3,null],
                                   ["one",1,999],["",1,"soon"]])"));
  // Compares the whole object, so a tovan key on a Claude hit would fail here too.
  EXPECT_EQ(found[0], (json{{"count", 3}, {"id", "mid"}, {"kind", "claude-desktop"}, {"title", "Middle"}, {"when", 995}}));
  EXPECT_EQ(found[2], (json{{"count", 3}, {"id", "cli"}, {"kind", "claude-cli"}, {"title", nullptr}, {"when", 250}}));
  EXPECT_FALSE(found[4].contains("tovan"));
  EXPECT_EQ(found[4]["title"], "No time");
  EXPECT_EQ(found[6]["title"], "No id");
  // The 300 newest Claude Desktop chats (the last listed among them), the
  // first 300 Claude Code chats.
  EXPECT_EQ(desktop_read.size(), 300u);
  EXPECT_NE(std::find(desktop_read.begin(), desktop_read.end(), "mid"), desktop_read.end());
  EXPECT_EQ(std::find(desktop_read.begin(), desktop_read.end(), "d299"), desktop_read.end());
  EXPECT_EQ(cli_read.size(), 299u);  // one of the 300 has no transcript
  EXPECT_EQ(cli_read.back(), "c295");
}

TEST_F(ChatSearch, ChangesTheWritersHoldAreSearchedToo) {
  // The message is only queued and nothing in the test asks for it to be written out, so the
  // search has to look at waiting changes and not just at the files.
  ASSERT_TRUE(queue_chat_message(*store.state, "live", {{"id", "m1"}, {"role", "user"}, {"text", "fresh words"}}));
  const json found = hits("fresh");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "live");
}

// Matching decides most texts without the Unicode tables; it must agree with
// lower-casing the whole text and looking for the key in it.
TEST(ChatSearchMatching, AgreesWithLowerCasingTheWholeText) {
  // Puts letters outside ASCII between long plain stretches, so a match can lie before, across or
  // after the point where the text stops being plain.
  const std::string long_text = std::string(100, 'x') + "ÄÖÜ→ and then Zebracorn" + std::string(50, 'y');
  const struct {
    std::string text;
    std::string query;
  } cases[] = {
      {"Hello World", "hello"},         {"HeLLo", "ell"},
      {"abc", "abcd"},                  {"", "a"},
      {"naïve café", "CAFÉ"},           {"naïve café", "Naïve"},
      {"Straße", "STRASSE"},            {"STRASSE", "straße"},
      {"İstanbul", "istanbul"},         {"İstanbul", "stanbul"},
      {"İSTANBUL", "İstanbul"},         {"Kelvin: 20 \u212A", "20 k"},
      {"\u212Aelvin", "kelvin"},        {"\u212Aelvin", "Kelvin"},
      {"ΟΔΟΣ", "οδος"},                 {"ΟΔΟΣ ΟΔΟΣ", "σ ο"},
      {"x→y", "→"},                     {"x→Y", "→y"},
      {"ǅemal", "ǆe"},                  {"résumé Résumé", "RÉSUMÉ"},
      {long_text, "zebracorn"},         {long_text, "→ AND"},
      {long_text, "äöü→"},              {long_text, "zebracorns"},
      {"say \"hi\" / bye", "\"HI\" /"}, {"tab\there", "b\th"},
  };
  for (const auto& c : cases) {
    const std::string key = search_key(c.query);
    // The expected answer is worked out the slow way, so the table needs no yes or no. This proves
    // that the two agree, not that lower_case itself is right.
    const bool expected = lower_case(c.text).find(key) != std::string::npos;
    EXPECT_EQ(text_matches(c.text, key), expected) << c.text << " / " << c.query;
  }
}

// The shortcut above rests on this: apart from İ and the Kelvin sign, no
// letter outside ASCII has ASCII in its lower case.
TEST(ChatSearchMatching, OnlyDottedCapitalIAndTheKelvinSignLowerIntoAscii) {
  auto letter = [](uint32_t cp) { return utf8_encode(std::u32string(1, static_cast<char32_t>(cp))); };
  std::vector<uint32_t> found;
  // Code points in batches, each after a separator that lower-cases to itself.
  constexpr uint32_t k_batch = 2048;
  for (uint32_t first = 0x80; first <= 0x10FFFF; first += k_batch) {
    std::string batch;
    // Surrogates, 0xD800 to 0xDFFF, are skipped because they are no characters and have no valid
    // UTF-8 form.
    for (uint32_t cp = first; cp < first + k_batch && cp <= 0x10FFFF; ++cp)
      if (cp < 0xD800 || cp > 0xDFFF) batch += "·" + letter(cp);
    // The separator is itself outside ASCII, so a byte below 0x80 in the result can only come from
    // one of the letters.
    const std::string lowered = lower_case(batch);
    if (std::none_of(lowered.begin(), lowered.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      continue;
    // Only a batch that gave ASCII is gone through again letter by letter, which spares over a
    // million separate calls.
    for (uint32_t cp = first; cp < first + k_batch && cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string one = lower_case(letter(cp));
      if (std::any_of(one.begin(), one.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        found.push_back(cp);
    }
  }
  EXPECT_EQ(found, (std::vector<uint32_t>{0x130, 0x212A}));
}

// A chat file is ruled out by its raw bytes only where they cannot hide the
// query: escapes and the letters above still reach the full reading.
TEST_F(ChatSearch, FilesWhoseBytesHideTheQueryAreStillFound) {
  store.put_file("escaped.json", R"({"id":"escaped","messages":[{"role":"user","text":"say \u0048ELLO"}]})");
  store.put_file("slash.json", R"({"id":"slash","messages":[{"role":"user","text":"see a\/b"}]})");
  store.put_file("quote.json", R"({"id":"quote","messages":[{"role":"user","text":"say \"hi\" there"}]})");
  // These three bytes are the Kelvin sign, which lowers to a plain k, so the query 20 k has to
  // find it.
  store.put_file("kelvin.json", "{\"id\":\"kelvin\",\"messages\":[{\"role\":\"user\",\"text\":\"20 \xE2\x84\xAA today\"}]}");
  // In the file the line break is a backslash and an n, while the query holds a real line break.
  store.put_file("split.json", R"({"id":"split","messages":[{"role":"user","text":"hel\nlo"}]})");
  // The reverse case: the bytes contain hello, but only in the title. The first query must
  // therefore return escaped alone.
  store.put_file("title.json", R"({"id":"title","title":"hello","messages":[{"role":"user","text":"nothing"}]})");
  const struct {
    std::string query;
    json ids;
  } cases[] = {
      {"hello", {"escaped"}},
      {"a/b", {"slash"}},
      {"\"hi\"", {"quote"}},
      {"20 k", {"kelvin"}},
      {"hel\nlo", {"split"}},
      {"Ä", json::array()},
  };
  for (const auto& c : cases) {
    json ids = json::array();
    for (const auto& hit : hits(c.query)) ids.push_back(hit["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

}  // namespace
}  // namespace tovan::chats
