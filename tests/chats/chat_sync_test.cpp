/*
 * Checks the store of synced chats from its pure helpers up to its behaviour on disk: file names
 * and field reading first, then merging, replacing, single-message writes, the list of chats and
 * its cache. The disk tests go through a StoreFixture, either saving by the store's own calls or
 * putting raw files in the folder, and then compare what a load, a list or the file's bytes give
 * back. The list tests share one pattern: change something, ask for the list again, and hold it
 * against a reply built another way. Their case tables run in order, so a case starts from what
 * the one before left. The last tests break reads and writes on purpose and run threads against
 * one chat.
 */
#include "chats/chat_sync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/list_cache.h"
#include "platform/files.h"
#include "store_fixture.h"

namespace tovan::chats {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;
using tovan::test::read_file;

// A typo in a test's literal throws here and fails that test, since json::parse without further
// arguments raises an exception on malformed text.
json parsed(const char* text) { return json::parse(text); }

// An id of 1 to 80 letters, digits, '-' or '_' is its own file name. Another id keeps just those
// characters, cut at 80, and gains '-' and 12 hex digits: "chat/1" becomes "chat1" plus its hash.
// With no such character left, as in the Japanese id, the name is the hash part alone. The empty
// id has no name at all.
TEST(ChatFiles, NameRule) {
  const std::string letters80(80, 'a');
  const std::string letters81(81, 'a');
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"abc", "abc.json"},
      {"A-b_9", "A-b_9.json"},
      {"0b0c3e0e-6c1f-4b8e-9b4e-1f2a3b4c5d6e", "0b0c3e0e-6c1f-4b8e-9b4e-1f2a3b4c5d6e.json"},
      {letters80, letters80 + ".json"},
      // Everything else keeps its name characters and gets a piece of its hash.
      {letters81, letters80 + "-8c48280d57fb.json"},
      {"chat/1", "chat1-00cacff6c395.json"},
      {"日本", "-cf2abf0c5be3.json"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(synced_chat_file_name(c.id), c.name) << c.id;

  // Ids that differ only in dropped characters or past the 80th keep apart.
  const std::vector<std::string> alike = {"chat1", "chat/1", "chat\\1", "chat 1", "../chat1", "chat1/"};
  // A set drops equal names, so its size matches the list only if no two ids collide. Several of
  // these ids reduce to the same "chat1", so the hash has to be taken from the id as given, before
  // characters are dropped.
  std::set<std::string> names;
  for (const auto& id : alike) names.insert(synced_chat_file_name(id));
  EXPECT_EQ(names.size(), alike.size());
  // Both ids are cut to the same 80 letters; the hash must therefore cover the part past the cut
  // too.
  EXPECT_NE(synced_chat_file_name(letters81), synced_chat_file_name(letters81 + "b"));
}

// An empty name joined to the folder would point at the folder itself, which is why the empty id
// has to yield no path, no chat and an error on removal.
TEST(ChatFiles, FolderBesideSettingsAndNoFileForTheEmptyId) {
  StoreFixture f;
  EXPECT_EQ(synced_chats_dir(f.state->settings_path), f.chats());
  EXPECT_TRUE(fs::is_directory(f.chats()));
  // perms::all also covers the set-id and sticky bits, so the folder must have exactly read, write
  // and search for its owner and nothing for group or others.
  EXPECT_EQ((fs::status(f.chats()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(synced_chat_path(f.state->settings_path, "a/b"), f.chats() / synced_chat_file_name("a/b"));
  EXPECT_FALSE(synced_chat_path(f.state->settings_path, ""));
  EXPECT_FALSE(load_synced_chat(f.state->settings_path, ""));
  EXPECT_EQ(remove_synced_chat(*f.state, "").error(), "That chat has no id.");
}

// Messages are matched between copies by this key: a non-empty id, or else the time and the text
// joined by '|'. A time that is not an integer counts as 0 and a text that is not a string as
// empty, so even the array [1] has a key, "0|".
TEST(ChatFields, KeysAndIntegers) {
  EXPECT_EQ(message_key(parsed(R"({"id":"m1","time":5,"text":"Hello"})")), "m1");
  EXPECT_EQ(message_key(parsed(R"({"id":"","time":5,"text":"Hello"})")), "5|Hello");
  EXPECT_EQ(message_key(parsed(R"({"time":-7,"text":3})")), "-7|");
  EXPECT_EQ(message_key(parsed(R"({"time":1.5,"text":"x"})")), "0|x");
  EXPECT_EQ(message_key(parsed("[1]")), "0|");

  // The value of "d" is a whole number, but its exponent makes the parser store it as floating
  // point, so it reads as 0. "g" is INT64_MAX plus one: it must give 0 too, not wrap round to a
  // negative time.
  const json v = parsed(R"({"a":42,"b":-3,"c":1.5,"d":1.7e12,"e":"7","f":9223372036854775807,"g":9223372036854775808})");
  for (const auto& [key, want] : std::vector<std::pair<std::string, int64_t>>{
           {"a", 42}, {"b", -3}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", INT64_MAX}, {"g", 0}, {"missing", 0}})
    EXPECT_EQ(read_int_field(v, key), want) << key;
  EXPECT_EQ(read_int_field(parsed("[42]"), "a"), 0);
}

// Empty and non-string entries are dropped, but repeats inside the list stay. The single "account"
// goes in front only when it is non-empty and not in the list yet: "z" before ["a","b"] gives z,
// a, b, while ["a","z"] keeps its order.
TEST(ChatFields, Accounts) {
  struct Case {
    const char* chat;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"accounts":["a","","b","a"]})", {"a", "b", "a"}},
      {R"({"accounts":["a",3,"b"],"account":"z"})", {"z", "a", "b"}},
      {R"({"accounts":["a","z"],"account":"z"})", {"a", "z"}},
      {R"({"accounts":"a","account":"z"})", {"z"}},
      {R"({"account":""})", {}},
      {R"(["a"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_accounts(parsed(c.chat)), c.want) << c.chat;
}

// A non-empty mainModel decides before model. Letter case does not matter, and the slash does:
// "Claude-CLI/sonnet" is of kind claude-cli, yet a bare "claude-cli" is plain claude. A model that
// is missing, not a string or not recognised gives "other".
TEST(ChatFields, Kinds) {
  struct Case {
    const char* chat;
    const char* kind;
  } cases[] = {
      {R"({"model":"Claude-CLI/sonnet"})", "claude-cli"},
      {R"({"model":"claude-cli"})", "claude"},
      {R"({"model":"claude-desktop-id/abc"})", "claude-desktop"},
      {R"({"model":"ollama/gemma3:4b"})", "gemini"},
      {R"({"model":"openrouter/openai/o3-mini"})", "gpt"},
      {R"({"model":"openai/gpt-5"})", "gpt"},
      {R"({"model":"chatgpt"})", "gpt"},
      {R"({"model":"deepseek/deepseek-chat"})", "deepseek"},
      {R"({"model":"grok/grok-4"})", "grok"},
      {R"({"model":"kimi/kimi-k3"})", "other"},
      {R"({"mainModel":"claude/claude-opus","model":"openai/gpt-5"})", "claude"},
      {R"({"mainModel":"","model":"openai/gpt-5"})", "gpt"},
      {R"({"model":5})", "other"},
      {"[]", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_kind(parsed(c.chat)), c.kind) << c.chat;
}

TEST(ChatFields, DeletionsMerge) {
  // Later times win; equal times, and a fraction or exponent (read as 0), keep the first.
  EXPECT_EQ(merge_deletions(parsed(R"({"a":5,"b":9,"c":0,"d":"x"})"), parsed(R"({"a":7,"b":9,"c":1.7e12,"d":0,"e":3})")),
            parsed(R"({"a":7,"b":9,"c":0,"d":0,"e":3})"));
  // A deletedMessages of the wrong type reads as an empty object, so a malformed field cannot
  // delete anything.
  EXPECT_EQ(chat_deletions(parsed(R"({"deletedMessages":[1]})")), json::object());
}

// Stored copy, arriving copy, merged result.
struct MergeCase {
  const char* name;
  const char* stored;
  const char* incoming;
  const char* merged;
};

// The copy with the larger updatedAt supplies the top-level fields, and a tie goes to the arriving
// one; fields only the losing copy has are not carried over. Messages, pictures, deletions and
// accounts are united instead. The merged updatedAt is the largest of the copies' own, the message
// times and the deletion times: 20 against a deletion at 50 gives 50, and 2 against a message at 9
// gives 9.
const MergeCase k_merge_cases[] = {
    {"equal times: the arriving copy's fields win",
     R"({"id":"c","title":"old","only":1,"updatedAt":10,"messages":[{"id":"a","time":1,"text":"old a"}]})",
     R"({"id":"c","title":"new","updatedAt":10,"messages":[{"id":"a","time":1,"text":"new a"},{"id":"b","time":2}]})",
     R"({"id":"c","title":"new","updatedAt":10,"messages":[{"id":"a","time":1,"text":"new a"},{"id":"b","time":2}]})"},
    {"older copy: stored fields stay, messages united, stored version of a shared message",
     R"({"id":"c","title":"kept","customTitle":"K","extra":1,"updatedAt":20,
         "messages":[{"id":"a","time":5,"text":"stored a"},{"id":"s","time":7}]})",
     R"({"id":"c","title":"lost","only":"x","updatedAt":10,
         "messages":[{"id":"b","time":6},{"id":"a","time":5,"text":"incoming a"}]})",
     R"({"id":"c","title":"kept","customTitle":"K","extra":1,"updatedAt":20,
         "messages":[{"id":"a","time":5,"text":"stored a"},{"id":"b","time":6},{"id":"s","time":7}]})"},
    {"newer copy: its version of a shared message, messages sorted stable, updatedAt from the last message",
     R"({"id":"c","updatedAt":1,"messages":[{"time":9,"text":"x"},{"id":"a","time":3,"text":"stored"}]})",
     R"({"id":"c","updatedAt":2,"messages":[{"id":"a","time":3,"text":"incoming"},{"time":9,"text":"x","seen":true},
         {"time":3,"text":"same time"}]})",
     R"({"id":"c","updatedAt":9,"messages":[{"id":"a","time":3,"text":"incoming"},{"time":3,"text":"same time"},
         {"time":9,"text":"x","seen":true}]})"},
    {"a deletion on one device removes the message, its pictures, and raises updatedAt",
     R"({"id":"c","updatedAt":10,"imageData":{"p1":"AAA","p2":"BBB"},
         "messages":[{"id":"a","time":1,"images":["p1",7]},{"id":"b","time":2}]})",
     R"({"id":"c","updatedAt":20,"deletedMessages":{"a":50},"messages":[{"id":"b","time":2}]})",
     R"({"id":"c","updatedAt":50,"deletedMessages":{"a":50},"imageData":{"p2":"BBB"},
         "messages":[{"id":"b","time":2}]})"},
    {"a deletion made on the stored side survives a copy that still holds the message",
     R"({"id":"c","updatedAt":30,"deletedMessages":{"1|hi":25},"messages":[]})",
     R"({"id":"c","updatedAt":40,"messages":[{"time":1,"text":"hi"},{"time":2,"text":"yo"}]})",
     R"({"id":"c","updatedAt":40,"deletedMessages":{"1|hi":25},"messages":[{"time":2,"text":"yo"}]})"},
    {"a deletion time with an exponent reads as 0 and loses to an integer time",
     R"({"id":"c","updatedAt":5,"deletedMessages":{"k":0},"messages":[]})",
     R"({"id":"c","updatedAt":6,"deletedMessages":{"k":1.7e12},"messages":[]})",
     R"({"id":"c","updatedAt":6,"deletedMessages":{"k":0},"messages":[]})"},
    {"pictures united, the newer copy's picture winning; none at all leaves no imageData",
     R"({"id":"c","updatedAt":1,"imageData":{"p":"old","q":"Q"}})",
     R"({"id":"c","updatedAt":2,"imageData":{"p":"new"}})",
     R"({"id":"c","updatedAt":2,"imageData":{"p":"new","q":"Q"},"messages":[]})"},
    {"empty pictures on both sides remove the key",
     R"({"id":"c","updatedAt":1,"imageData":{}})", R"({"id":"c","updatedAt":2,"imageData":"x"})",
     R"({"id":"c","updatedAt":2,"messages":[]})"},
    {"accounts: the older copy's first, then the newer copy's new ones; account stays as the newer had it",
     R"({"id":"c","updatedAt":1,"accounts":["a","b"],"account":"z"})",
     R"({"id":"c","updatedAt":2,"accounts":["b","c"],"account":"b"})",
     R"({"id":"c","updatedAt":2,"accounts":["z","a","b","c"],"account":"b","messages":[]})"},
    {"no accounts anywhere: the newer copy's key stays as it was",
     R"({"id":"c","updatedAt":1})", R"({"id":"c","updatedAt":2,"accounts":[""]})",
     R"({"id":"c","updatedAt":2,"accounts":[""],"messages":[]})"},
    {"messages that are not an array count as none",
     R"({"id":"c","updatedAt":1,"messages":{"a":1}})", R"({"id":"c","updatedAt":2,"messages":[{"id":"x","time":4}]})",
     R"({"id":"c","updatedAt":4,"messages":[{"id":"x","time":4}]})"},
    {"a stored value of another type: the arriving copy alone",
     R"([1,2])", R"({"id":"c","updatedAt":2,"messages":[{"id":"x","time":1}]})",
     R"({"id":"c","updatedAt":2,"messages":[{"id":"x","time":1}]})"},
};

TEST(ChatMerge, Rules) {
  // The order of the arguments matters: the stored copy comes first, and swapping them would
  // change who wins at equal times.
  for (const auto& c : k_merge_cases) EXPECT_EQ(merge_chat_copies(parsed(c.stored), parsed(c.incoming)), parsed(c.merged)) << c.name;
}

// The answer to a merge has to be the very value a later load gives, because the caller goes on
// with the answer and not with the file.
TEST(ChatMerge, StoresTheMergeAndAnswersIt) {
  StoreFixture f;
  // Nothing stored: the copy as it came (messages unsorted), its own deletions applied.
  const json first = parsed(R"({"id":"c/1","updatedAt":3,"deletedMessages":{"gone":4},
      "messages":[{"id":"b","time":9},{"id":"gone","time":1},{"id":"a","time":2}]})");
  auto merged = merge_synced_chat(*f.state, first);
  ASSERT_TRUE(merged) << merged.error();
  // The deletion at 4 raises updatedAt from 3 to 4, but message b at 9 does not raise it and the
  // messages stay unsorted: sorting and message times come into play only when there is a stored
  // chat to merge with.
  EXPECT_EQ(*merged, parsed(R"({"id":"c/1","updatedAt":4,"deletedMessages":{"gone":4},
      "messages":[{"id":"b","time":9},{"id":"a","time":2}]})"));
  EXPECT_EQ(load_synced_chat(f.state->settings_path, "c/1"), *merged);

  // The file is compact JSON with keys in ascending byte order.
  const std::string name = synced_chat_file_name("c/1");
  // Comparing parsed values would hide spacing and key order, so this check is on the bytes of the
  // file.
  EXPECT_EQ(read_file(f.chat_file(name)),
            R"({"deletedMessages":{"gone":4},"id":"c/1","messages":[{"id":"b","time":9},{"id":"a","time":2}],)"
            R"("updatedAt":4})");

  // A second copy merges with the stored one.
  merged = merge_synced_chat(*f.state, parsed(R"({"id":"c/1","updatedAt":5,"messages":[{"id":"c","time":3}]})"));
  ASSERT_TRUE(merged);
  // This copy has updatedAt 5 against the stored 4 and knows just one message; the stored ones are
  // still kept, and now all three are sorted by time.
  EXPECT_EQ((*merged)["messages"], parsed(R"([{"id":"a","time":2},{"id":"c","time":3},{"id":"b","time":9}])"));
  // The 9 comes from message b, being larger than the 4 and 5 of the two copies.
  EXPECT_EQ((*merged)["updatedAt"], 9);

  // An id that is missing, empty or a number, and a value that is no object, are all refused with
  // the same error by both ways of saving.
  for (const char* bad : {R"({"title":"x"})", R"({"id":""})", R"({"id":7})", R"("c")"}) {
    EXPECT_EQ(merge_synced_chat(*f.state, parsed(bad)).error(), "That chat has no id.") << bad;
    EXPECT_EQ(replace_synced_chat(*f.state, parsed(bad)).error(), "That chat has no id.") << bad;
  }
}

// Unlike a merge, a replace drops the stored title and the message "keep". The stored deletion of
// x still applies, which keeps a message deleted elsewhere from coming back with the new copy. Of
// x, y and z only z is left, and the deletion at 8 raises updatedAt from 2 to 8.
TEST(ChatReplace, KeepsOnlyTheStoredDeletions) {
  StoreFixture f;
  ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"r","title":"T","updatedAt":1,"deletedMessages":{"x":8},
      "messages":[{"id":"keep","time":1}]})")));
  auto saved = replace_synced_chat(*f.state, parsed(R"({"id":"r","updatedAt":2,"deletedMessages":{"y":3},
      "messages":[{"id":"x","time":1},{"id":"y","time":2},{"id":"z","time":3}]})"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, parsed(R"({"id":"r","updatedAt":8,"deletedMessages":{"x":8,"y":3},"messages":[{"id":"z","time":3}]})"));
  EXPECT_EQ(load_synced_chat(f.state->settings_path, "r"), *saved);
}

// A write to an unknown id makes the chat: both of its times are taken from the message, and the
// title is the first line of the user's text, without the "\r" before the line break.
TEST(ChatUpsert, CreatesTitlesAndOverwritesOnlyGivenKeys) {
  StoreFixture f;
  ASSERT_TRUE(upsert_chat_message(*f.state, "u", parsed(R"({"id":"m1","role":"user","time":100,
      "text":"Plan for today\r\nand more lines\nhere"})")));
  EXPECT_EQ(load_synced_chat(f.state->settings_path, "u"),
            parsed(R"({"id":"u","createdAt":100,"title":"Plan for today","customTitle":"","updatedAt":100,
                 "messages":[{"id":"m1","role":"user","time":100,"text":"Plan for today\r\nand more lines\nhere"}]})"));

  // At time 90 this reply sorts before m1, which is at 100. The second write with the same id
  // moves it behind m1 by its new time, 110.
  ASSERT_TRUE(upsert_chat_message(*f.state, "u", parsed(R"({"id":"r1","role":"assistant","time":90,"text":"partial",
      "model":"openai/gpt-5","extra":1})")));
  ASSERT_TRUE(upsert_chat_message(*f.state, "u", parsed(R"({"id":"r1","role":"assistant","time":110,"text":"whole",
      "model":"openai/gpt-5"})")));
  const json chat = *load_synced_chat(f.state->settings_path, "u");
  // "extra" was given only in the first write of r1 and is still there: keys absent from a later
  // write keep their value, so a partial message can be completed step by step.
  EXPECT_EQ(chat["messages"], parsed(R"([{"id":"m1","role":"user","time":100,"text":"Plan for today\r\nand more lines\nhere"},
      {"id":"r1","role":"assistant","time":110,"text":"whole","model":"openai/gpt-5","extra":1}])"));
  EXPECT_EQ(chat["model"], "openai/gpt-5");
  EXPECT_EQ(chat["mainModel"], "openai/gpt-5");
  EXPECT_EQ(chat["updatedAt"], 110);
  EXPECT_EQ(chat["createdAt"], 100);
  // The chat has a main model by now, and the row's kind follows from it.
  EXPECT_EQ(list_synced_chats(f.state->settings_path)["chats"][0]["kind"], "gpt");

  // A later model changes model but not a main model already set; updatedAt never goes down.
  ASSERT_TRUE(upsert_chat_message(*f.state, "u", parsed(R"({"id":"r2","role":"assistant","time":50,"model":"grok/grok-4"})")));
  const json later = *load_synced_chat(f.state->settings_path, "u");
  EXPECT_EQ(later["model"], "grok/grok-4");
  EXPECT_EQ(later["mainModel"], "openai/gpt-5");
  EXPECT_EQ(later["updatedAt"], 110);
  // Its time of 50 puts r2 ahead of m1, so messages are ordered by time and not by arrival.
  EXPECT_EQ(later["messages"][0]["id"], "r2");
}

TEST(ChatUpsert, TitleFromTheFirstUserMessageOnly) {
  StoreFixture f;
  const std::string long_line = "Ünïcødé " + std::string(70, 'x');
  ASSERT_TRUE(upsert_chat_message(*f.state, "t", json{{"role", "user"}, {"time", 5}, {"text", long_line}}));
  // The title is cut at 60 characters, not bytes: the accented word and its space are 8
  // characters, which leaves room for 52 of the 70 x's. Counting bytes would cut sooner, as each
  // accented letter takes more than one.
  EXPECT_EQ((*load_synced_chat(f.state->settings_path, "t"))["title"], "Ünïcødé " + std::string(52, 'x'));

  // A first user message without text leaves the title empty, even when a later one has text.
  ASSERT_TRUE(upsert_chat_message(*f.state, "n", parsed(R"({"id":"1","role":"user","time":1})")));
  ASSERT_TRUE(upsert_chat_message(*f.state, "n", parsed(R"({"id":"2","role":"user","time":2,"text":"later"})")));
  EXPECT_EQ((*load_synced_chat(f.state->settings_path, "n"))["title"], "");
}

// The files that must be skipped carry updatedAt 99 where they hold readable JSON, so one let in
// by mistake would land at the top. The expected value is an array, and therefore pins the order
// of the rows as well, including the two that tie at 0.
TEST(ChatList, NewestFirstSkippingWhatIsNotAChat) {
  StoreFixture f;
  f.put_file("a.json", R"({"id":"a","title":"A","updatedAt":10,"messages":[1,2],"model":"openai/gpt-5"})");
  f.put_file("b.json", R"({"id":"b","updatedAt":30,"accounts":["x"],"account":"y","mainModel":"claude/claude-opus"})");
  // An empty title stays empty, whereas a missing one is shown as "Chat". Messages that are not an
  // array count as 0.
  f.put_file("c.json", R"({"id":"c","title":"","updatedAt":20,"messages":{}})");
  // Valid JSON that is not an object still gets a row, made of defaults and an empty id; only text
  // that cannot be parsed is left out.
  f.put_file("empty.json", "[]");
  f.put_file("c.json.tmp", R"({"id":"tmp","updatedAt":99})");
  f.put_file("d.json.bad", R"({"id":"bad","updatedAt":99})");
  // The extension is matched with its letter case, so ".JSON" does not count.
  f.put_file("e.JSON", R"({"id":"upper","updatedAt":99})");
  f.put_file("f.json", "{not json");
  f.put_file("g.json", "{\"id\":\"\xff\"}");
  // A folder with a fitting name must neither be listed nor stop the listing.
  fs::create_directories(f.chats() / "h.json");
  const json list = list_synced_chats(f.state->settings_path);
  // g.json is a chat with a broken byte: it stays, read with U+FFFD.
  EXPECT_EQ(list, parsed(R"({"chats":[
      {"id":"b","title":"Chat","updatedAt":30,"count":0,"kind":"claude","model":"claude/claude-opus","accounts":["y","x"]},
      {"id":"c","title":"","updatedAt":20,"count":0,"kind":"other","model":"","accounts":[]},
      {"id":"a","title":"A","updatedAt":10,"count":2,"kind":"gpt","model":"openai/gpt-5","accounts":[]},
      {"id":"\uFFFD","title":"Chat","updatedAt":0,"count":0,"kind":"other","model":"","accounts":[]},
      {"id":"","title":"Chat","updatedAt":0,"count":0,"kind":"other","model":"","accounts":[]}]})"));
}

// A row of the list is the summary of the chat's values, read from its file
// whatever odd fields it holds.
TEST(ChatList, EachRowIsTheSummaryOfTheChatsValues) {
  // These texts are where a reader of the raw file could differ from a full parse: repeated keys,
  // of which the last counts, an integer beyond the signed range, values of the wrong type, nested
  // arrays inside messages, and escapes including a surrogate pair.
  const char* texts[] = {
      R"({"id":"r1","id":"r2","title":"first","title":"second","updatedAt":5,"updatedAt":7,"messages":[{},{}]})",
      R"({"id":7,"title":["x"],"updatedAt":18446744073709551615,"messages":"many","model":"gpt-4o"})",
      R"({"id":"n","updatedAt":-12,"accounts":["a","",3,"b"],"account":"","mainModel":"","model":"x/gemini-pro"})",
      R"({"id":"f","updatedAt":1.5,"account":"solo","mainModel":"deepseek-chat","messages":[[[[[1]]]],{"text":"\u00e9"}]})",
      R"({"id":"u","title":"K\u00f6ln \ud83d\ude00","updatedAt":3,"accounts":"none","messages":[]})",
  };
  StoreFixture f;
  for (size_t i = 0; i < std::size(texts); ++i) f.put_file(fmt::format("c{}.json", i), texts[i]);
  const json list = list_synced_chats(f.state->settings_path);
  ASSERT_EQ(list["chats"].size(), std::size(texts));
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const json summary = chat_summary(json::parse(text));
    // Rows are ordered by time and not by file number, so each one is looked up by its whole
    // value.
    const auto row = std::find(list["chats"].begin(), list["chats"].end(), summary);
    EXPECT_NE(row, list["chats"].end()) << list.dump();
  }
}

// The list answers from an index of the files: every change a listing must
// show is seen, including a rewrite that keeps the size and the time.
TEST(ChatList, TheIndexSeesEveryChange) {
  StoreFixture f;
  const auto titles = [&] {
    std::vector<std::string> out;
    const json list = list_synced_chats(f.state->settings_path);
    for (const auto& chat : list["chats"]) out.push_back(chat["title"]);
    return out;
  };
  ASSERT_TRUE(save_synced_chat(f.state->settings_path, "a", parsed(R"({"id":"a","title":"A1","updatedAt":1})")));
  ASSERT_TRUE(save_synced_chat(f.state->settings_path, "b", parsed(R"({"id":"b","title":"B1","updatedAt":2})")));
  EXPECT_EQ(titles(), (std::vector<std::string>{"B1", "A1"}));
  // Each case works on the folder as the previous ones left it, so moving or removing one changes
  // the titles the later ones must expect.
  const struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> titles;
  } cases[] = {
      {"nothing", [] {}, {"B1", "A1"}},
      {"a saved over with the same size and time",
       [&] {
         // "A1" and "A2" make files of equal length, and the old write time is put back after the
         // save. Neither size nor write time can reveal the change, so the index has to notice it
         // some other way.
         const auto time = fs::last_write_time(f.chat_file("a.json"));
         ASSERT_TRUE(save_synced_chat(f.state->settings_path, "a", parsed(R"({"id":"a","title":"A2","updatedAt":1})")));
         fs::last_write_time(f.chat_file("a.json"), time);
       },
       {"B1", "A2"}},
      {"a newer than b", [&] { f.put_file("a.json", R"({"id":"a","title":"A3","updatedAt":3})"); }, {"A3", "B1"}},
      {"b no longer a chat", [&] { f.put_file("b.json", "{"); }, {"A3"}},
      {"b a chat again", [&] { f.put_file("b.json", R"({"id":"b","title":"B2","updatedAt":2})"); }, {"A3", "B2"}},
      {"a removed", [&] { ASSERT_TRUE(remove_synced_chat(*f.state, "a")); }, {"B2"}},
      {"c made", [&] { ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"c","title":"C1","updatedAt":9})"))); },
       {"C1", "B2"}},
      {"a leftover temporary file", [&] { f.put_file("d.json.tmp", R"({"id":"d","updatedAt":99})"); }, {"C1", "B2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(titles(), c.titles);
    // The route's bytes say the same as the list.
    EXPECT_EQ(json::parse(*synced_chats_body(f.state->settings_path)), list_synced_chats(f.state->settings_path));
  }
  const auto body = synced_chats_body(f.state->settings_path);
  // This compares the shared pointers, not the texts: an unchanged folder must hand out the same
  // string object again.
  EXPECT_EQ(synced_chats_body(f.state->settings_path), body);  // nothing changed: the same reply
}

// A change to a few chats splices the kept reply: it must stay byte for byte
// the reply written whole, wherever the chats move, with equal times too.
TEST(ChatList, SplicedReplyEqualsTheWholeOne) {
  StoreFixture f;
  // Doubled braces are literal ones to fmt; the single pairs take the arguments.
  const auto chat = [](const std::string& id, const std::string& title, int64_t updated) {
    return fmt::format(R"({{"id":"{}","title":"{}","updatedAt":{},"messages":[]}})", id, title, updated);
  };
  // Five chats share the time 10 below f at 20, so the cases can move a chat into, out of and
  // within a run of equal times.
  for (const char* id : {"a", "b", "c", "d", "e"}) f.put_file(std::string(id) + ".json", chat(id, id, 10));
  f.put_file("f.json", chat("f", "f", 20));
  // Equality with the rebuilt reply catches a row in the wrong place or with old text. The parse
  // check adds that the text is valid JSON, which equality alone would not show if both replies
  // had the same stray comma.
  const auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto body = synced_chats_body(f.state->settings_path);
    EXPECT_EQ(*body, synced_chats_body_rebuilt(f.state->settings_path));
    EXPECT_TRUE(json::accept(*body));
  };
  // This first call makes the reply that the first case then splices into.
  check("first listing");
  const auto save = [&](const char* id, const char* title, int64_t updated) {
    ASSERT_TRUE(save_synced_chat(f.state->settings_path, id, json::parse(chat(id, title, updated))));
  };
  // The cases form one sequence and cover the ends of the list as well as its middle, since commas
  // and brackets are where a splice at the first, last or only row differs. The closing cases
  // empty the list and fill it again.
  const struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the first one's title changed", [&] { save("f", "f2", 20); }},
      {"a middle one's title changed, same time", [&] { save("c", "a longer title than before", 10); }},
      {"the last one's title changed", [&] { f.put_file("e.json", chat("e", "", 10)); }},
      {"a middle one moved to the top", [&] { save("c", "c", 30); }},
      {"the top one moved to the bottom", [&] { save("c", "c", 1); }},
      {"the bottom one moved among equal times", [&] { save("c", "c", 10); }},
      {"a new chat with an equal time", [&] { save("g", "g", 10); }},
      {"a new chat at the top", [&] { save("h", "h", 99); }},
      {"two changed between listings", [&] { save("a", "a", 5); save("b", "b2", 40); }},
      {"the first one removed", [&] { ASSERT_TRUE(remove_synced_chat(*f.state, "h")); }},
      {"the last one removed", [&] { ASSERT_TRUE(remove_synced_chat(*f.state, "a")); }},
      {"a middle one no longer a chat", [&] { f.put_file("d.json", "{"); }},
      {"a chat again", [&] { f.put_file("d.json", chat("d", "d", 10)); }},
      {"all removed", [&] {
         // h and a went in earlier cases, so these six are all that is left; a missing one would
         // fail the assertion.
         for (const char* id : {"b", "c", "d", "e", "f", "g"}) ASSERT_TRUE(remove_synced_chat(*f.state, id));
       }},
      {"one again in the empty list", [&] { save("i", "i", 3); }},
      {"then another after it", [&] { save("j", "j", 2); }},
      {"and one before", [&] { save("k", "k", 4); }},
  };
  // The kept reply is changed in place only while nothing else holds it:
  // every other change comes while a reply still holds the list, which must
  // stay the list it was.
  for (size_t k = 0; k < std::size(cases); ++k) {
    std::shared_ptr<const std::string> held;
    std::string held_text;
    // Odd cases hold the reply across the change and even ones do not, so the copying path and the
    // in-place path alternate over the same sequence.
    if (k % 2) {
      held = synced_chats_body(f.state->settings_path);
      // The text is copied because comparing the held string with itself afterwards could not show
      // that it had been altered.
      held_text = *held;
    }
    cases[k].change();
    check(cases[k].what);
    if (held) {
      EXPECT_EQ(*held, held_text) << cases[k].what;
    }
  }
  // After everything was removed, only i, j and k were saved.
  EXPECT_EQ(list_synced_chats(f.state->settings_path)["chats"].size(), 3u);
}

// One chat saved again while no reply holds the list changes the kept reply
// in place, wherever the chat moves (a chat saved again is most often the
// newest); the reply stays the one written whole.
TEST(ChatList, OneChangedChatIsSplicedIntoTheKeptReply) {
  StoreFixture f;
  const auto chat = [](const std::string& id, int64_t updated) {
    return fmt::format(R"({{"id":"{}","title":"t{}","updatedAt":{},"messages":[]}})", id, updated, updated);
  };
  // The times are 0, 10, 20 and 30, each shared by two chats, for example c1 and c5 at 10. That
  // gives the cases below equal neighbours to move between.
  for (int i = 0; i < 8; ++i) f.put_file(fmt::format("c{}.json", i), chat(fmt::format("c{}", i), 10 * (i % 4)));
  // As the program makes it (the first save would close it, a change of the folder).
  fs::permissions(f.chats(), fs::perms::owner_all, fs::perm_options::replace);
  const struct Case {
    const char* id;
    int64_t updated;
  } cases[] = {
      {"c1", 100},  // a middle one to the top
      {"c5", 15},   // a middle one up, not to the top
      {"c1", 101},  // the top one stays the top
      {"c3", 0},    // down among equal times
      {"c7", -5},   // to the bottom
      {"c0", 30},   // up among equal times
      {"c7", 30},   // the bottom one up among equal times
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.id, c.updated));
    // The returned shared pointer dies at the end of this statement, and a weak one does not count
    // as an owner. Holding a shared pointer here would make the store leave the old string alone
    // and the test would miss the in-place path.
    std::weak_ptr<const std::string> kept = synced_chats_body(f.state->settings_path);
    ASSERT_TRUE(save_synced_chat(f.state->settings_path, c.id, json::parse(chat(c.id, c.updated))));
    const auto body = synced_chats_body(f.state->settings_path);
    // If the kept string had been replaced and freed, lock() would give null; equal pointers mean
    // the same object was changed in place.
    EXPECT_EQ(kept.lock(), body) << "the reply was written whole";
    EXPECT_EQ(*body, synced_chats_body_rebuilt(f.state->settings_path));
  }
}

// The index kept on disk: a list after a restart reads only the files that
// changed meanwhile, and the cache missing, damaged or of another version
// changes no reply.
class ChatListCache : public ::testing::Test {
 protected:
  // The cache is an SQLite database file, which lets the tests below edit its rows and damage it
  // as a file.
  fs::path cache() const { return f.dir.path() / "list-index.cache"; }
  // The list as the first one after a start gives it: another folder listed
  // in between makes the index start again from the disk.
  std::string list_after_restart() {
    // Cache writes finish in the background, so this waits for earlier ones; otherwise the restart
    // could read the cache before the last listing reached it.
    wait_for_list_cache_writes();
    (void)synced_chats_body(elsewhere.path() / "settings.json");
    // The text is copied out, so no reply stays held, and the wait after it lets a test open or
    // damage the cache file at once.
    auto body = *synced_chats_body(f.state->settings_path);
    wait_for_list_cache_writes();
    return body;
  }
  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cache().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  StoreFixture f;
  // A second, separate folder whose only use is to be listed in between, pushing the index of the
  // first one out of memory.
  tovan::test::TempDir elsewhere;
};

TEST_F(ChatListCache, TrustsOnlyRowsWhoseFileIsUnchanged) {
  f.put_file("a.json", R"({"id":"a","title":"A","updatedAt":1})");
  f.put_file("b.json", R"({"id":"b","title":"B","updatedAt":2})");
  f.put_file("c.json", R"({"id":"c","title":"C","updatedAt":3})");
  const auto first = list_after_restart();
  ASSERT_TRUE(fs::exists(cache()));
  EXPECT_EQ(list_after_restart(), first);
  // A row changed behind the files' back shows that unchanged files are not read again...
  sql(R"(UPDATE items SET value='{"id":"a","title":"from the cache"}' WHERE path LIKE '%/a.json')");
  // The text exists in no file, so finding it proves that the row was taken from the cache without
  // opening a.json.
  EXPECT_NE(list_after_restart().find("from the cache"), std::string::npos);
  // ...while a file changed, added or removed while the program was away is.
  f.put_file("a.json", R"({"id":"a","title":"A2","updatedAt":4})");
  f.put_file("d.json", R"({"id":"d","title":"D","updatedAt":0})");
  // Removed directly on disk rather than through the store, as it would be while the program is
  // not running.
  fs::remove(f.chat_file("b.json"));
  // The planted title must be gone as well, because a.json has changed since its row was written.
  // The times 4, 3 and 0 give the order A2, C, D.
  const json list = json::parse(list_after_restart());
  std::vector<std::string> titles;
  for (const auto& chat : list["chats"]) titles.push_back(chat["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"A2", "C", "D"}));
  // The second start works from the rows the first one brought up to date, and must reach the same
  // list.
  EXPECT_EQ(json::parse(list_after_restart()), list);
}

// Rows of files that left the folder while the program was away, and rows
// no file of the folder can match (a path below or beside it), are dropped
// from the cache by the next list.
TEST_F(ChatListCache, RowsNoFileOfTheFolderMatchesAreDropped) {
  f.put_file("a.json", R"({"id":"a","title":"A","updatedAt":1})");
  f.put_file("b.json", R"({"id":"b","title":"B","updatedAt":2})");
  (void)list_after_restart();
  // These are SQL expressions, put into the statement unquoted: a path below the folder, the
  // folder's name with no slash before the file, and a bare file name. The rows copy the device,
  // inode, size and change time of a.json, so nothing but the path can give them away.
  for (const char* stray : {"folder || '/sub/a.json'", "folder || 'a.json'", "'a.json'"})
    sql(fmt::format("INSERT INTO items SELECT list, folder, {}, device, inode, size, changed, "
                    "'{{\"id\":\"stray\",\"title\":\"Stray\"}}', ord FROM items WHERE path = folder || '/a.json'",
                    stray));
  fs::remove(f.chat_file("b.json"));
  const auto list = list_after_restart();
  EXPECT_EQ(list.find("Stray"), std::string::npos) << list;
  const json chats = json::parse(list)["chats"];
  // Stops before the index below if the list is empty.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["title"], "A");
  sqlite3* db = nullptr;
  // Opened read-only so that looking at the cache can neither create nor alter it.
  ASSERT_EQ(sqlite3_open_v2(cache().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT path FROM items", -1, &rows, nullptr), SQLITE_OK);
  std::vector<std::string> paths;
  while (sqlite3_step(rows) == SQLITE_ROW) paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
  sqlite3_finalize(rows);
  sqlite3_close(db);
  // The reply alone would not show leftovers, so the table itself is read: the rows for b.json and
  // the three strays must be gone.
  EXPECT_EQ(paths, (std::vector<std::string>{f.chat_file("a.json").string()}));
  EXPECT_EQ(list_after_restart(), list);
}

TEST_F(ChatListCache, MissingDamagedOrOfAnotherVersionChangesNoReply) {
  // With i % 7 as the time, two or three chats share each value, so the order among equal times
  // must survive the loss of the cache too.
  for (int i = 0; i < 20; ++i)
    f.put_file(fmt::format("c{}.json", i), fmt::format(R"({{"id":"c{}","title":"T{}","updatedAt":{}}})", i, i, i % 7));
  const auto first = list_after_restart();
  // The damage ranges from no file at all, through a file SQLite cannot read, to a sound database
  // whose version or table is not the expected one.
  const struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"removed", [&] { fs::remove(cache()); }},
      {"not a database", [&] { tovan::test::write_file(cache(), std::string(5000, 'x')); }},
      {"cut short",
       [&] {
         const auto size = fs::file_size(cache());
         fs::resize_file(cache(), size / 2);
       }},
      {"another version", [&] { sql("PRAGMA user_version=99"); }},
      {"another layout", [&] { sql("DROP TABLE items; CREATE TABLE items(x); PRAGMA user_version=1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(list_after_restart(), first);
    // Written afresh: the next start finds a good cache again.
    EXPECT_EQ(list_after_restart(), first);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(cache().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // A right reply could have been made from the chat files alone, so the row count is what
    // proves that a full cache was written again.
    EXPECT_EQ(sqlite3_column_int(count, 0), 20);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
}

// The first list after a restart, made from the cache and the files changed
// while the program was away, is byte for byte a listing without the cache
// (equal times and files that are not chats included), and the folder's
// changes after it are seen without another restart. Enough chats that the
// cache's rows come in several batches.
TEST_F(ChatListCache, AfterARestartTheReplyIsTheColdOneAndLaterChangesAreSeen) {
  // With i % 4 as the time, 300 chats share each value, which makes the order among equals a large
  // part of the comparison.
  for (int i = 0; i < 1200; ++i)
    f.put_file(fmt::format("c{}.json", i), fmt::format(R"({{"id":"c{}","title":"T{}","updatedAt":{}}})", i, i, i % 4));
  f.put_file("not-a-chat.json", "[1,");
  // Gives the reference reply, read from the chat files alone. The wait comes first because a
  // pending write could otherwise put the cache back after it was removed.
  const auto cold = [&] {
    wait_for_list_cache_writes();
    fs::remove(cache());
    return list_after_restart();
  };
  (void)list_after_restart();
  const struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"nothing", [] {}},
      {"a chat saved over with the same size and time",
       [&] {
         // c5 was made with title "T5" and time 5 % 4 = 1, so the text saved here has the same
         // length, and the old write time is put back afterwards.
         const auto time = fs::last_write_time(f.chat_file("c5.json"));
         ASSERT_TRUE(save_synced_chat(f.state->settings_path, "c5", parsed(R"({"id":"c5","title":"U5","updatedAt":1})")));
         fs::last_write_time(f.chat_file("c5.json"), time);
       }},
      {"a chat no longer a chat", [&] { f.put_file("c7.json", "{"); }},
      {"a file a chat again", [&] { f.put_file("not-a-chat.json", R"({"id":"n","title":"N","updatedAt":2})"); }},
      {"a chat made among equal times", [&] { f.put_file("new.json", R"({"id":"new","title":"New","updatedAt":2})"); }},
      {"a chat removed", [&] { fs::remove(f.chat_file("c2.json")); }},
      {"the cache cut short",
       [&] {
         // Without the wait, a background write could repair or replace the file after the cut.
         wait_for_list_cache_writes();
         fs::resize_file(cache(), fs::file_size(cache()) * 2 / 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The warm list has to come first, since cold() removes the cache it depends on. cold() also
    // leaves a fresh cache behind, and the last check starts from that one.
    const auto warm = list_after_restart();
    EXPECT_EQ(warm, cold());
    EXPECT_EQ(list_after_restart(), warm);
  }
  (void)list_after_restart();
  ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"c9","title":"Later","updatedAt":50})")));
  settle_chat_writes();
  const auto body = synced_chats_body(f.state->settings_path);
  // All other times are at most 3, so a chat at 50 must come first, and it must do so without a
  // restart in between.
  EXPECT_EQ(json::parse(*body)["chats"][0]["title"], "Later");
  EXPECT_EQ(*body, synced_chats_body_rebuilt(f.state->settings_path));
  EXPECT_EQ(*body, cold());

  // Every batch of rows is taken: titles changed in the cache alone all show.
  const auto titled = [](const std::string& list, char first) {
    size_t n = 0;
    const json parsed_list = json::parse(list);
    // The comparison adds 1 or 0. front() needs a non-empty title, which holds for the chats this
    // test makes.
    for (const auto& chat : parsed_list["chats"]) n += chat["title"].get<std::string>().front() == first;
    return n;
  };
  const size_t from_files = titled(list_after_restart(), 'T');
  // Of the 1200 chats, c2 was removed, c7 is no longer a chat, and c5 and c9 have titles beginning
  // with other letters, so 1196 remain. The bound makes sure there are enough rows for several
  // batches.
  ASSERT_GT(from_files, 1000u);
  sql(R"(UPDATE items SET value = replace(value, '"title":"T', '"title":"X'))");
  const auto from_rows = list_after_restart();
  // The chat files still say "T", so a batch that was skipped and read from the files would show
  // up as missing X titles here.
  EXPECT_EQ(titled(from_rows, 'X'), from_files);
  EXPECT_EQ(titled(from_rows, 'T'), 0u);
}

TEST(ChatList, NoFolderGivesAnEmptyList) {
  tovan::test::TempDir dir;
  tovan::test::write_file(dir / "blocker", "x");  // a file where the folder's parent should be
  // The chats folder cannot be made below a plain file; the list then comes back empty instead of
  // failing.
  EXPECT_EQ(list_synced_chats(dir / "blocker" / "settings.json"), parsed(R"({"chats":[]})"));
}

TEST(ChatRemove, DeletesAndReportsAMissingFile) {
  StoreFixture f;
  ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"x"})")));
  EXPECT_TRUE(remove_synced_chat(*f.state, "x"));
  EXPECT_FALSE(fs::exists(f.chat_file("x.json")));
  // The second removal reports the system's own text for a missing file, so a caller can tell it
  // from a removal that worked.
  EXPECT_EQ(remove_synced_chat(*f.state, "x").error(), "No such file or directory");
}

TEST(ChatStoreFaults, AFileThatIsNotAChatIsKeptAsideBeforeItIsReplaced) {
  StoreFixture f;
  // The first text is not JSON at all. The second is well formed, but the byte C3 must be followed
  // by a continuation byte and 28 is '(', so its id is not valid UTF-8.
  for (const std::string& bad : {std::string("{broken"), std::string("{\"id\":\"\xc3\x28\"}")}) {
    f.put_file("k.json", bad);
    // What can still be read of it is read (the broken byte as U+FFFD).
    EXPECT_EQ(load_synced_chat(f.state->settings_path, "k").has_value(), bad != "{broken");
    auto merged = merge_synced_chat(*f.state, parsed(R"({"id":"k","messages":[{"id":"m","time":1}]})"));
    ASSERT_TRUE(merged) << merged.error();
    // The copy kept aside holds the exact bytes. In the second round it takes the place of the
    // first round's copy, so only the latest bad file is kept.
    EXPECT_EQ(read_file(f.chat_file("k.json.bad")), bad);
    EXPECT_EQ(load_synced_chat(f.state->settings_path, "k"), *merged);
  }
  // A single-message write starts a new chat in its place, the same way.
  f.put_file("k.json", "[[[");
  ASSERT_TRUE(upsert_chat_message(*f.state, "k", parsed(R"({"id":"m","time":1,"role":"user","text":"hi"})")));
  EXPECT_EQ(read_file(f.chat_file("k.json.bad")), "[[[");
  EXPECT_EQ((*load_synced_chat(f.state->settings_path, "k"))["title"], "hi");
}

// Content that was read but is no chat is set aside and replaced. Here the read itself fails, so
// what is stored stays unknown, and writing would risk losing it; merge, replace and
// single-message writes all have to refuse.
TEST(ChatStoreFaults, AnUnreadableFileStopsEveryWrite) {
  StoreFixture f;
  fs::create_directories(f.chat_file("d.json") / "inside");  // a folder where the chat's file should be
  const std::string why = "Couldn't read the stored copy of that chat: Is a directory";
  EXPECT_EQ(merge_synced_chat(*f.state, parsed(R"({"id":"d"})")).error(), why);
  EXPECT_EQ(replace_synced_chat(*f.state, parsed(R"({"id":"d"})")).error(), why);
  EXPECT_EQ(upsert_chat_message(*f.state, "d", parsed(R"({"id":"m","time":1})")).error(), why);
  // The refused writes must also leave what stands at the path alone, not move it aside as a bad
  // file.
  EXPECT_TRUE(fs::exists(f.chat_file("d.json") / "inside"));
  EXPECT_FALSE(load_synced_chat(f.state->settings_path, "d"));
}

TEST(ChatStoreFaults, AFailedWriteNeverLeavesTheChatMissing) {
  StoreFixture f;
  ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"w","updatedAt":1,"messages":[{"id":"a","time":1}]})")));
  // The bytes are kept for comparison, since a failed write may not change even the formatting of
  // the stored file.
  const std::string before = read_file(f.chat_file("w.json"));
  const json change = parsed(R"({"id":"w","updatedAt":2,"messages":[{"id":"b","time":2}]})");

  // The temporary file cannot be written: a folder stands in its way.
  fs::create_directories(f.chat_file("w.json.tmp") / "x");
  EXPECT_EQ(merge_synced_chat(*f.state, change).error(), "The change wasn't saved (Is a directory).");
  EXPECT_EQ(upsert_chat_message(*f.state, "w", parsed(R"({"id":"c","time":3})")).error(),
            "The change wasn't saved (Is a directory).");
  EXPECT_EQ(read_file(f.chat_file("w.json")), before);
  // The folder is not empty, so it takes remove_all, and it has to go before the next part can
  // write its temporary file.
  fs::remove_all(f.chat_file("w.json.tmp"));

  // Written but not moved into place: the error comes back and the temporary file goes.
  platform::fail_renames_for_tests(true);
  EXPECT_EQ(merge_synced_chat(*f.state, change).error(), "The change wasn't saved (Input/output error).");
  EXPECT_FALSE(replace_synced_chat(*f.state, change));
  // The switch belongs to no store object, so it would affect later writes and tests if left on.
  // Only EXPECT checks stand since it was set, and these do not leave the test early.
  platform::fail_renames_for_tests(false);
  EXPECT_EQ(read_file(f.chat_file("w.json")), before);
  EXPECT_FALSE(fs::exists(f.chat_file("w.json.tmp")));

  // A crash between the two steps leaves the temporary file behind.
  f.put_file("w.json.tmp", R"({"id":"w","updatedAt":9,"messages":[{"id":"lost","time":9}]})");
  EXPECT_EQ(list_synced_chats(f.state->settings_path)["chats"].size(), 1u);  // the leftover is never listed

  // The next write goes through over the leftover.
  auto merged = merge_synced_chat(*f.state, change);
  ASSERT_TRUE(merged) << merged.error();
  // The two are a from the stored chat and b from the change. A third would mean that the message
  // "lost" had been taken from the leftover file.
  EXPECT_EQ((*merged)["messages"].size(), 2u);
  EXPECT_FALSE(fs::exists(f.chat_file("w.json.tmp")));
  EXPECT_EQ(load_synced_chat(f.state->settings_path, "w"), *merged);
}

// A merge reads the stored chat, adds to it and writes it back. If two of them overlapped, the
// later write would drop the other's message and the count would come out short.
TEST(ChatStoreConcurrency, ParallelMergesOfOneChatKeepEveryMessage) {
  StoreFixture f;
  constexpr int k_threads = 6;
  constexpr int k_each = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each; ++i) {
        // Each device sends a copy holding only its newest message; half of them are older copies.
        const json copy = {{"id", "shared"},
                           {"updatedAt", (i % 2) ? 0 : 1'000'000 + i},
                           {"messages", json::array({{{"id", fmt::format("{}-{}", t, i)}, {"time", t * 100 + i}}})}};
        ASSERT_TRUE(merge_synced_chat(*f.state, copy));
      }
    });
  }
  for (auto& t : threads) t.join();
  const json chat = *load_synced_chat(f.state->settings_path, "shared");
  // 6 threads with 15 messages each make 90.
  EXPECT_EQ(chat["messages"].size(), size_t(k_threads * k_each));
}

TEST(ChatStoreConcurrency, ReadersNeverMeetAHalfWrittenChat) {
  StoreFixture f;
  ASSERT_TRUE(merge_synced_chat(*f.state, parsed(R"({"id":"r","messages":[]})")));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      // Each message adds 4,000 characters, so the file grows to about 160,000 and later writes
      // take long enough for a read to fall among them.
      const json message = {{"id", std::to_string(i)}, {"time", i}, {"text", std::string(4'000, 'x')}};
      ASSERT_TRUE(upsert_chat_message(*f.state, "r", message));
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    // The chat was stored before the writer started and is never removed, so an empty result can
    // only come from a read that met the file missing or incomplete.
    EXPECT_TRUE(load_synced_chat(f.state->settings_path, "r")) << "read " << reads;
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace tovan::chats
