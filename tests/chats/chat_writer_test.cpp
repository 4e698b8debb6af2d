#include "chats/chat_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>
#include <vector>

#include "chats/chat_sync.h"
#include "core/json_fields.h"
#include "core/store.h"
#include "platform/files.h"
#include "store_fixture.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan::chats {
namespace {

using namespace std::chrono_literals;
using test::StoreFixture;

json message(const std::string& id, int64_t time, const std::string& role = "user") {
  return {{"id", id}, {"role", role}, {"text", "text " + id}, {"time", time}, {"model", ""}};
}

class ChatWriterTest : public ::testing::Test {
 protected:
  std::optional<json> chat(const std::string& id) { return load_synced_chat(f.state->settings_path, id); }
  // The file's bytes as they are now, without waiting for any writer.
  std::string on_disk(const std::string& id) { return tovan::test::read_file(f.chat_file(id + ".json")); }
  StoreFixture f;
};

TEST_F(ChatWriterTest, QueuedMessagesAreReadAtOnceAndWrittenAsAWrittenUpsertWould) {
  const std::vector<json> messages = {message("b", 20), message("a", 10), message("c", 30, "assistant"),
                                      {{"id", "a"}, {"text", "changed"}}};
  for (const auto& m : messages) {
    ASSERT_TRUE(queue_chat_message(*f.state, "queued", m));
    ASSERT_TRUE(upsert_chat_message(*f.state, "written", m));
  }
  const auto seen = chat("queued");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["messages"].size(), 3u);
  EXPECT_EQ((*seen)["messages"][0]["text"], "changed");
  settle_chat_writes();
  json queued = f.read_chat("queued.json");
  json written = f.read_chat("written.json");
  queued["id"] = written["id"];
  EXPECT_EQ(queued, written);
  EXPECT_FALSE(queue_chat_message(*f.state, "", message("x", 1)));
}

// A long chat takes queued messages in place; every turn of the way must end
// where a written upsert (which sorts and scans the whole list) ends.
TEST_F(ChatWriterTest, QueuedMessagesEndAsWrittenOnesWhateverTheirOrder) {
  const json no_id_a = {{"role", "user"}, {"text", "same"}, {"time", 50}};
  const struct {
    const char* name;
    std::vector<json> messages;
  } cases[] = {
      {"in time order, then updates that keep time and key",
       {message("a", 10), message("b", 20, "assistant"), {{"id", "a"}, {"text", "edited"}},
        {{"id", "b"}, {"text", "longer"}, {"unfinished", true}},
        {{"id", "b"}, {"model", "custom/m"}, {"role", "assistant"}}}},
      {"a message older than the last",
       {message("a", 10), message("c", 30), message("b", 20), message("d", 5)}},
      {"an update that moves a message's time",
       {message("a", 10), message("b", 20), message("c", 30), {{"id", "a"}, {"time", 40}}, message("e", 35)}},
      {"messages without ids, keyed by time and text",
       {no_id_a, no_id_a, {{"role", "assistant"}, {"text", "same"}, {"time", 50}}, message("x", 50), no_id_a}},
      {"equal times keep their order",
       {message("a", 7), message("b", 7), message("c", 7), {{"id", "b"}, {"text", "b2"}}, message("d", 7)}},
      {"an update that gives a keyless message an id",
       {no_id_a, {{"id", "50|same"}, {"role", "user"}, {"text", "same"}, {"time", 50}}, message("z", 60)}},
      {"a title from the first user message once there is one",
       {message("r", 1, "assistant"), message("u", 2), message("v", 3)}},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queued = fmt::format("q{}", ++serial), written = fmt::format("w{}", serial);
    // A stored long-ish chat first, so the queued ones start from a file.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(upsert_chat_message(*f.state, queued, message(fmt::format("old{}", i), i, "assistant")));
      ASSERT_TRUE(upsert_chat_message(*f.state, written, message(fmt::format("old{}", i), i, "assistant")));
    }
    for (const auto& m : c.messages) {
      ASSERT_TRUE(queue_chat_message(*f.state, queued, m));
      ASSERT_TRUE(upsert_chat_message(*f.state, written, m));
      auto seen = chat(queued), expected = chat(written);  // read after each, as the phone may
      ASSERT_TRUE(seen && expected);
      (*seen)["id"] = (*expected)["id"];
      EXPECT_EQ(*seen, *expected);
    }
    settle_chat_writes();
    json on_file = f.read_chat(queued + ".json");
    on_file["id"] = written;
    EXPECT_EQ(on_file, f.read_chat(written + ".json"));
  }
}

// Saves of queued messages write again only the messages they touched; the
// file must stay byte for byte what writing the whole chat gives, after each
// save, whichever way the list changed.
TEST_F(ChatWriterTest, SavesThatReuseMessageTextsWriteTheWholeChatsBytes) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(upsert_chat_message(*f.state, "s", message(fmt::format("old{}", i), 10 * i)));
  const struct {
    const char* name;
    json message;
  } steps[] = {
      {"a new last message", message("n1", 100, "assistant")},
      {"the last one streamed on", {{"id", "n1"}, {"text", "grows \"quoted\"\nline"}, {"model", "custom/m"}}},
      {"a middle one edited, broken bytes in it", {{"id", "old2"}, {"text", "bad \xFF byte\ttab"}}},
      {"an older one arrives (the list is placed again)", message("early", 15)},
      {"then another at the end", message("n2", 200)},
      {"and an edit of the first", {{"id", "old0"}, {"text", "first"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(queue_chat_message(*f.state, "s", step.message));
    settle_chat_writes();
    const auto held = chat("s");
    ASSERT_TRUE(held);
    EXPECT_EQ(on_disk("s"), compact_json(*held));
  }
  // Several queued between two saves.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue_chat_message(*f.state, "s", message(fmt::format("more{}", i), 300 + i)));
  ASSERT_TRUE(queue_chat_message(*f.state, "s", {{"id", "more1"}, {"text", "changed"}}));
  settle_chat_writes();
  EXPECT_EQ(on_disk("s"), compact_json(*chat("s")));
  EXPECT_EQ(json::parse(on_disk("s"))["messages"].size(), 14u);
}

// The file's pieces read one at a time (as a save compares the file's text
// with the new one) are the pieces laid out in a row, commas included.
TEST(ChatFilePieces, OneAtATimeTheyAreThePiecesInARow) {
  const auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  const struct {
    const char* name;
    ChatFilePieces pieces;
  } cases[] = {
      {"the whole chat in one piece", {.head = "{\"id\":\"x\"}", .messages = {}, .tail = ""}},
      {"one message", {.head = "{\"messages\":[", .messages = {text("{\"id\":\"a\"}")}, .tail = "]}"}},
      {"three messages",
       {.head = "{\"messages\":[",
        .messages = {text("{\"id\":\"a\"}"), text("{\"id\":\"b\"}"), text("{\"id\":\"c\"}")},
        .tail = "],\"title\":\"t\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = c.pieces.views();
    ASSERT_EQ(c.pieces.view_count(), row.size());
    std::string joined;
    for (size_t k = 0; k < row.size(); ++k) {
      EXPECT_EQ(c.pieces.view(k), row[k]) << k;
      EXPECT_EQ(c.pieces.view(k).data(), row[k].data()) << k;  // the kept text itself, never a copy
      joined += c.pieces.view(k);
    }
    EXPECT_EQ(joined, c.pieces.joined());
  }
}

// Queued changes are saved at most once per save gap: a chat never saved is
// saved at once, the next save waits on the clock, is read at once, and an
// orderly stop writes it. A gap of ten years is longer than any machine has
// been up: a first save timed from the steady clock's start would never come.
TEST_F(ChatWriterTest, QueuedChangesWaitForTheSaveGapAndTheStopWritesThem) {
  tovan::test::ScopedTimings timings{{"chat_save_gap", int64_t{10} * 365 * 24 * 3'600'000}};
  ASSERT_TRUE(queue_chat_message(*f.state, "gap", message("a", 1)));
  ASSERT_TRUE(tovan::test::wait_until([&] { return on_disk("gap").find("\"a\"") != std::string::npos; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue_chat_message(*f.state, "gap", message(fmt::format("m{}", i), 2 + i)));
  EXPECT_EQ((*chat("gap"))["messages"].size(), 11u);
  EXPECT_EQ(json::parse(on_disk("gap"))["messages"].size(), 1u);
  EXPECT_TRUE(flush_kept_stores(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(json::parse(on_disk("gap"))["messages"].size(), 11u);
}

// Rewrites of a reply still streaming wait for the longer stream gap; any
// other change is saved within the ordinary gap and takes the waiting
// rewrites with it, so a reply's last write never waits on the stream gap.
// An orderly stop writes a rewrite still waiting.
TEST_F(ChatWriterTest, StreamingRewritesWaitLongerAndTheReplysEndIsSavedAtOnce) {
  tovan::test::ScopedTimings timings{{"chat_save_gap", 0},
                                     {"chat_stream_save_gap", int64_t{10} * 365 * 24 * 3'600'000}};
  const auto saved_in = [&](const std::string& chat_id, const std::string& text) {
    return tovan::test::wait_until([&] { return on_disk(chat_id).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(queue_chat_message(*f.state, "s", message("said", 1)));
  ASSERT_TRUE(saved_in("s", "\"said\""));
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += fmt::format("part{} ", i);
    ASSERT_TRUE(queue_chat_message(*f.state, "s", {{"id", "reply"}, {"role", "assistant"}, {"text", text}, {"time", 2}},
                                   SaveUrgency::streaming));
  }
  // The clock saves a change of another chat made after them; the rewrites still wait.
  ASSERT_TRUE(queue_chat_message(*f.state, "other", message("x", 1)));
  ASSERT_TRUE(saved_in("other", "\"x\""));
  EXPECT_EQ(on_disk("s").find("reply"), std::string::npos);
  const auto held = chat("s");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["messages"].back()["text"], text);  // read at once all the same

  text += "end";
  ASSERT_TRUE(queue_chat_message(*f.state, "s", {{"id", "reply"}, {"role", "assistant"}, {"text", text}, {"time", 2}}));
  ASSERT_TRUE(saved_in("s", "end"));
  EXPECT_EQ(json::parse(on_disk("s"))["messages"].back()["text"], text);

  ASSERT_TRUE(queue_chat_message(*f.state, "s", {{"id", "reply2"}, {"role", "assistant"}, {"text", "cut"}, {"time", 3}},
                                 SaveUrgency::streaming));
  EXPECT_EQ(on_disk("s").find("reply2"), std::string::npos);
  EXPECT_TRUE(flush_kept_stores(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(json::parse(on_disk("s"))["messages"].back()["id"], "reply2");
}

// A long chat (a file over the size written in place) with its messages' texts.
json long_chat(const std::string& id, int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    json m = message(fmt::format("m{:03}", i), 1000 + i, i % 2 ? "assistant" : "user");
    m["text"] = fmt::format("{} {}", i, std::string(2048, static_cast<char>('a' + i % 26)));
    list.push_back(std::move(m));
  }
  return {{"id", id}, {"title", "long"}, {"updatedAt", 1000 + count}, {"messages", std::move(list)}};
}

uint64_t inode_of(const std::filesystem::path& file) { return platform::file_info(file)->file_id; }

// Changes at a long chat's end are written over the end of the same file;
// after every save the file is the whole chat, byte for byte, and the list
// (which tells a changed file by its size, time and inode) shows each change.
TEST_F(ChatWriterTest, ALongChatsEndIsRewrittenInPlaceAndTheFileStaysTheWholeChat) {
  const json start = long_chat("long", 40);
  ASSERT_TRUE(save_synced_chat(f.state->settings_path, "long", start));
  const auto file = f.chat_file("long.json");
  ASSERT_GE(std::filesystem::file_size(file), k_in_place_least_file);
  const uint64_t inode = inode_of(file);
  const auto listed_time = [&] {
    const json list = list_synced_chats(f.state->settings_path);
    return list["chats"][0]["updatedAt"].get<int64_t>();
  };
  EXPECT_EQ(listed_time(), 1040);
  json phone = start;
  phone["messages"][30]["text"] = "edited on the phone";
  phone["messages"].push_back(message("from-phone", 3000));
  phone["updatedAt"] = 3000;
  const struct {
    const char* name;
    std::function<void()> change;
    // Rewritten in place. Each step changes the file's size: the same size
    // within a tick of the file system's clock is written whole.
    bool same_file;
    int64_t updated;
  } steps[] = {
      {"a reply starts", [&] { ASSERT_TRUE(queue_chat_message(*f.state, "long", message("reply", 2000, "assistant"))); },
       true, 2000},
      {"it streams on",
       [&] {
         ASSERT_TRUE(queue_chat_message(*f.state, "long", {{"id", "reply"}, {"text", "more \"quoted\" text\n"}},
                                        SaveUrgency::streaming));
       },
       true, 2000},
      {"its end, cut off",
       [&] { ASSERT_TRUE(queue_chat_message(*f.state, "long", {{"id", "reply"}, {"text", "cut"}, {"unfinished", true}})); },
       true, 2000},
      {"the phone's copy: a late message edited, one added", [&] { ASSERT_TRUE(merge_synced_chat(*f.state, phone)); },
       true, 3000},
      {"the same copy again: nothing to write", [&] { ASSERT_TRUE(merge_synced_chat(*f.state, phone)); }, true, 3000},
      {"the first message edited: written whole",
       [&] {
         phone["messages"][0]["text"] = "first";
         phone["updatedAt"] = 4000;
         ASSERT_TRUE(merge_synced_chat(*f.state, phone));
       },
       false, 4000},
  };
  uint64_t before = inode;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    settle_chat_writes();
    const auto held = chat("long");
    ASSERT_TRUE(held);
    EXPECT_EQ(on_disk("long"), compact_json(*held));
    EXPECT_EQ(inode_of(file) == before, step.same_file);
    EXPECT_FALSE(std::filesystem::exists(chat_end_journal(file)));
    EXPECT_EQ(listed_time(), step.updated);
    before = inode_of(file);
  }
  const json stored = json::parse(on_disk("long"));
  EXPECT_EQ(stored["messages"].size(), 42u);
  EXPECT_EQ(stored["messages"][30]["text"], "edited on the phone");
  EXPECT_EQ(stored["messages"][40]["unfinished"], true);
}

// A save stopped (as by a kill) at points all along its writes, its whole
// write failing too: once the next start has finished what the journal holds,
// the file is the chat before the save or after it, never anything else.
TEST_F(ChatWriterTest, ASaveStoppedAnywhereLeavesTheChatBeforeOrAfterIt) {
  // Nothing saved behind the test's back: each save runs with the stop set.
  tovan::test::ScopedTimings timings{{"chat_save_gap", int64_t{10} * 365 * 24 * 3'600'000}};
  const json start = long_chat("base", 36);
  std::vector<std::pair<int64_t, int>> stops;
  for (int64_t bytes = 0; bytes < 400; bytes += 13) stops.emplace_back(bytes, -1);
  for (int step = 1; step <= 5; ++step) stops.emplace_back(-1, step);
  int serial = 0;
  for (const auto& [bytes, step] : stops) {
    SCOPED_TRACE(fmt::format("stopped at byte {} / after step {}", bytes, step));
    const std::string id = fmt::format("cut{}", ++serial);
    json old_chat = start;
    old_chat["id"] = id;
    ASSERT_TRUE(save_synced_chat(f.state->settings_path, id, old_chat));
    const json reply = {{"id", "reply"}, {"role", "assistant"}, {"text", "an answer of some length, \"quoted\""},
                        {"time", 5000}, {"model", "custom/m"}};
    ASSERT_TRUE(queue_chat_message(*f.state, id, reply));
    const json new_chat = *chat(id);
    platform::stop_end_rewrite_for_tests(bytes, step);
    platform::fail_renames_for_tests(true);
    settle_chat_writes();
    platform::fail_renames_for_tests(false);
    platform::stop_end_rewrite_for_tests(-1, -1);
    finish_chat_file_rewrites(f.chats());
    const json left = json::parse(on_disk(id));
    EXPECT_TRUE(left == old_chat || left == new_chat);
    EXPECT_FALSE(std::filesystem::exists(chat_end_journal(f.chat_file(id + ".json"))));
  }
}

TEST_F(ChatWriterTest, AnAnsweredMergeWritesEverythingQueuedBeforeIt) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue_chat_message(*f.state, "c", message(fmt::format("m{}", i), i + 1)));
  ASSERT_TRUE(merge_synced_chat(*f.state, json{{"id", "c"}, {"updatedAt", 5}, {"messages", {message("phone", 100)}}}));
  // Read straight from the file: what the merge's answer promised is there.
  const json stored = json::parse(on_disk("c"));
  EXPECT_EQ(stored["messages"].size(), 21u);
  EXPECT_EQ(stored["messages"].back()["id"], "phone");
}

TEST_F(ChatWriterTest, ManyWritersOfTwoChatsLoseNothing) {
  constexpr int k_threads = 4, k_each = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_each; ++i) {
        const std::string id = t % 2 ? "odd" : "even";
        ASSERT_TRUE(queue_chat_message(*f.state, id, message(fmt::format("{}-{}", t, i), t * 100 + i)));
        if (i % 10 == 0) {
          ASSERT_TRUE(merge_synced_chat(*f.state, json{{"id", id}, {"updatedAt", i}, {"messages", json::array()}}));
        }
      }
    });
  for (auto& thread : threads) thread.join();
  settle_chat_writes();
  EXPECT_EQ(f.read_chat("odd.json")["messages"].size(), size_t(k_threads / 2 * k_each));
  EXPECT_EQ(f.read_chat("even.json")["messages"].size(), size_t(k_threads / 2 * k_each));
}

TEST_F(ChatWriterTest, TheListSeesQueuedMessages) {
  ASSERT_TRUE(queue_chat_message(*f.state, "listed", message("a", 42)));
  const json list = list_synced_chats(f.state->settings_path);
  ASSERT_EQ(list["chats"].size(), 1u);
  EXPECT_EQ(list["chats"][0]["count"], 1);
  EXPECT_EQ(list["chats"][0]["updatedAt"], 42);
}

// The list answers from what the writers hold without writing it: a stored
// chat's newer messages move it up, a chat not on disk yet is listed, and the
// list is the one the files give once they are written.
TEST_F(ChatWriterTest, TheListShowsUnwrittenChangesWithoutWritingThem) {
  for (const auto& [id, time] : {std::pair{"old", 10}, {"older", 5}, {"newest", 30}})
    ASSERT_TRUE(upsert_chat_message(*f.state, id, message("a", time)));
  ASSERT_TRUE(upsert_chat_message(*f.state, "fresh", message("a", 1)));
  ASSERT_TRUE(remove_synced_chat(*f.state, "fresh"));
  // Every write of a file starts a save gap: none of these is written.
  tovan::test::ScopedTimings timings{{"chat_save_gap", 3'600'000}};
  ASSERT_TRUE(queue_chat_message(*f.state, "fresh", message("b", 20)));
  ASSERT_TRUE(queue_chat_message(*f.state, "older", message("b", 20)));
  ASSERT_TRUE(queue_chat_message(*f.state, "older", message("c", 40)));
  ASSERT_TRUE(queue_chat_message(*f.state, "older", message("d", 41)));
  ASSERT_TRUE(queue_chat_message(*f.state, "fresh", message("e", 35)));
  const json listed = list_synced_chats(f.state->settings_path);
  const auto body = synced_chats_body(f.state->settings_path);
  // Nothing written for the list.
  EXPECT_EQ(json::parse(on_disk("older"))["messages"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.chat_file("fresh.json")));
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& c : listed["chats"]) seen.emplace_back(c["id"], c["count"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"older", 4}, {"fresh", 2}, {"newest", 1}, {"old", 1}}));
  EXPECT_EQ(json::parse(*body), listed);
  settle_chat_writes();
  EXPECT_EQ(list_synced_chats(f.state->settings_path), listed);
}

TEST_F(ChatWriterTest, RemovingDropsQueuedChangesAndAFileChangedElsewhereIsReadAgain) {
  ASSERT_TRUE(upsert_chat_message(*f.state, "c", message("a", 1)));
  ASSERT_TRUE(queue_chat_message(*f.state, "c", message("b", 2)));
  ASSERT_TRUE(remove_synced_chat(*f.state, "c"));
  settle_chat_writes();
  EXPECT_FALSE(chat("c"));
  EXPECT_FALSE(std::filesystem::exists(f.chat_file("c.json")));

  ASSERT_TRUE(upsert_chat_message(*f.state, "c", message("a", 1)));
  ASSERT_TRUE(chat("c"));  // now held
  f.put_file("c.json", R"({"id":"c","messages":[{"id":"z","time":9}],"updatedAt":9,"longer":"than before"})");
  EXPECT_EQ((*chat("c"))["messages"][0]["id"], "z");
}

TEST_F(ChatWriterTest, QuietChatsAreLetGo) {
  ASSERT_TRUE(queue_chat_message(*f.state, "c", message("a", 1)));
  ASSERT_TRUE(chat("c"));
  EXPECT_GE(held_chat_count(), 1u);
  settle_chat_writes();
  // A writer job may still be finishing; it lets go of the chat soon after.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do drop_quiet_chats(0ms);
  while (held_chat_count() != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(held_chat_count(), 0u);
  ASSERT_TRUE(queue_chat_message(*f.state, "c", message("b", 2)));
  EXPECT_EQ((*chat("c"))["messages"].size(), 2u);  // read again from the file
}

}  // namespace
}  // namespace tovan::chats
