/*
 * Calls the synced chat and pin routes directly on the state of a StoreFixture and compares
 * status, error and JSON with what is expected. Most tests then look at the file on disk as well,
 * because a reply alone doesn't show what was kept. The failure tests bring about real file
 * errors, or switch renames off, and check that the earlier contents survive and, for failed
 * writes, that the activity log says why.
 */
#include "chats/chat_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "chats/chat_sync.h"
#include "chats/pins.h"
#include "platform/files.h"
#include "store_fixture.h"
#include "support/full_disk.h"

namespace tovan::chats {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;
using tovan::test::read_file;
using tovan::test::write_file;

json j(const char* text) { return json::parse(text); }

// A route answers either with ready-made text or with a JSON body; both are compared as parsed
// JSON, so key order and spacing in the text don't matter. When an error is expected the body is
// not looked at, and callers pass nullptr.
void expect_reply(const ChatRouteReply& reply, int status, const json& body, const std::string& error = {}) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.error, error);
  if (error.empty()) {
    EXPECT_EQ(reply.text ? json::parse(*reply.text) : reply.body, body);
  }
}

// Keeps the order of the log, so callers take back() as the latest error.
std::vector<std::string> errors(AppState& state) {
  std::vector<std::string> out;
  for (const auto& entry : log_ring_copy(state))
    if (entry.kind == "err") out.push_back(entry.text);
  return out;
}

TEST(ChatRoutes, ListOneMergeAndForget) {
  StoreFixture f;
  AppState& s = *f.state;
  expect_reply(synced_chats_get(s), 200, j(R"({"chats":[]})"));
  expect_reply(synced_chat_get(s, ""), 404, nullptr, "That chat isn't on this PC.");
  expect_reply(synced_chat_get(s, "nope"), 404, nullptr, "That chat isn't on this PC.");
  expect_reply(synced_chat_put(s, j(R"({"title":"no id"})")), 400, nullptr, "That chat has no id.");
  expect_reply(synced_chat_put(s, j("[]")), 400, nullptr, "That chat has no id.");

  // The whole chat comes back from a get, including preview, while the list row has a count in
  // place of the messages and fills in kind, model and accounts.
  const json chat = j(R"({"id":"p1","title":"Trip","updatedAt":5,"preview":"kept","messages":[{"id":"m","time":5}]})");
  expect_reply(synced_chat_put(s, chat), 200, chat);
  expect_reply(synced_chat_get(s, "p1"), 200, chat);
  expect_reply(synced_chats_get(s), 200,
               j(R"({"chats":[{"id":"p1","title":"Trip","updatedAt":5,"count":1,"kind":"other","model":"",
                    "accounts":[]}]})"));

  // Nothing in this file can be read as a chat, so it answers like one that doesn't exist.
  f.put_file("broken.json", "{");
  expect_reply(synced_chat_get(s, "broken"), 404, nullptr, "That chat isn't on this PC.");

  // The first body removes p1 and the second repeats it; the others have a wrong id type, no id,
  // or are no object. Removing what isn't there counts as done, so a repeated request does no
  // harm.
  for (const char* body : {R"({"id":"p1"})", R"({"id":"p1"})", R"({"id":3})", R"({})", R"("x")"})
    expect_reply(synced_chat_remove(s, j(body)), 200, j(R"({"ok":true})"));
  EXPECT_FALSE(fs::exists(f.chat_file("p1.json")));
}

TEST(ChatRoutes, AFailedWriteIsTheProgramsFaultAndSaysWhy) {
  StoreFixture f;
  // A directory under the temporary name makes the write fail before the chat file itself is
  // touched.
  fs::create_directories(f.chat_file("w.json.tmp") / "x");
  expect_reply(synced_chat_put(*f.state, j(R"({"id":"w"})")), 500, nullptr, "The change wasn't saved (Is a directory).");
  EXPECT_EQ(errors(*f.state).back(), "The chat “w” on this PC wasn't changed: The change wasn't saved (Is a directory).");

  f.put_file("full.json", R"({"id":"full","title":"Kept"})");
  {
    // The block ends the full disk before the file is read back.
    tovan::test::FullDisk full;
    expect_reply(synced_chat_put(*f.state, j(R"({"id":"full","title":"Lost","messages":[{"id":"m","time":1}]})")),
                 500, nullptr, "The change wasn't saved (File too large).");
  }
  // The old chat must still be there in full: a write straight into the file would have left it
  // cut or empty.
  EXPECT_EQ(read_file(f.chat_file("full.json")), R"({"id":"full","title":"Kept"})");
}

// A chat file cut short (or with a broken byte) is read as far as its last
// whole message: it stays in the list and answers, the original is kept as
// ".bad", the activity log names the chat, and the next change starts from
// what was kept.
TEST(ChatRoutes, ADamagedChatIsReadAsFarAsItsLastWholeMessage) {
  const std::string whole =
      R"({"id":"cut","messages":[{"id":"a","role":"user","text":"first","time":1},)"
      R"({"id":"b","role":"assistant","text":"second","time":2},{"id":"c","role":"user","text":"third","time":3}],)"
      R"("title":"Trip","updatedAt":3})";
  const struct {
    const char* name;
    std::string bytes;
    // Messages expected to survive. A cut inside the third message leaves 2; a broken byte in a
    // text whose message is still closed loses none, so that case keeps 3.
    size_t kept;
  } cases[] = {
      {"cut inside the third message", whole.substr(0, whole.find("\"third\"")), 2},
      {"cut just after the second message's comma", whole.substr(0, whole.find(R"({"id":"c")")), 2},
      {"cut after the list", whole.substr(0, whole.find(R"("title")")), 3},
      {"cut inside a broken byte", whole.substr(0, whole.find("third")) + "\xe2\x82", 2},
      {"a broken byte inside the first message", std::string(whole).replace(whole.find("first"), 1, "\xff"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.put_file("cut.json", c.bytes);
    const ChatRouteReply list = synced_chats_get(*f.state);
    ASSERT_EQ(list.status, 200);
    const json listed = json::parse(*list.text);
    ASSERT_EQ(listed["chats"].size(), 1u);
    EXPECT_EQ(listed["chats"][0]["count"], c.kept);
    const ChatRouteReply one = synced_chat_get(*f.state, "cut");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.body["messages"].size(), c.kept);
    EXPECT_EQ(one.body["messages"][0]["id"], "a");
    // The copy holds the damaged bytes exactly, so nothing that was dropped in reading is lost for
    // good.
    EXPECT_EQ(read_file(f.chat_file("cut.json.bad")), c.bytes);
    const auto said = errors(*f.state);
    // The list and the single get have both read the chat by now, yet the damage is reported once.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("“cut”"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("cut.json.bad"), std::string::npos) << said[0];
    // The next change keeps the messages that were read.
    ASSERT_EQ(synced_chat_put(*f.state, j(R"({"id":"cut","messages":[{"id":"d","time":4}]})")).status, 200);
    // The id d is new, so it is added to the kept messages: 2 becomes 3, and 3 becomes 4.
    EXPECT_EQ(f.read_chat("cut.json")["messages"].size(), c.kept + 1);
    // Saving the repaired chat must not replace the copy of the damaged one.
    EXPECT_EQ(read_file(f.chat_file("cut.json.bad")), c.bytes);
  }
}

struct PinCase {
  const char* name;
  const char* stored;  // pins.json before, or nullptr for no file
  const char* body;
  // Expected both as the reply and as the contents of pins.json.
  const char* merged;
};

// A pin from the body wins only if its at is greater than the stored one: 2000 beats 1000, while
// 1000 and 999 don't. A missing or unusable at counts as 0, so a stored 1.5e3 loses to 1, and a
// stored -5 loses to a pin with no at. The winner is stored whole, without filling in a missing
// at.
const PinCase k_pin_cases[] = {
    {"a later pin replaces, an equal or earlier one does not",
     R"({"a":{"on":true,"at":1000},"b":{"on":true,"at":1000},"c":{"on":true,"at":1000}})",
     R"({"a":{"on":false,"at":2000},"b":{"on":false,"at":1000},"c":{"on":false,"at":999}})",
     R"({"a":{"on":false,"at":2000},"b":{"on":true,"at":1000},"c":{"on":true,"at":1000}})"},
    {"a pin without at is stored only for a new key",
     R"({"a":{"on":true,"at":0}})", R"({"a":{"on":false},"n":{"on":true,"name":"New","pc":"pc1"}})",
     R"({"a":{"on":true,"at":0},"n":{"on":true,"name":"New","pc":"pc1"}})"},
    {"keys the body leaves out stay", R"({"x":{"on":true,"at":5,"name":"X"}})", R"({"y":{"on":true,"at":1}})",
     R"({"x":{"on":true,"at":5,"name":"X"},"y":{"on":true,"at":1}})"},
    {"an unreadable at counts as 0", R"({"a":{"on":true,"at":1.5e3}})", R"({"a":{"on":false,"at":1}})",
     R"({"a":{"on":false,"at":1}})"},
    {"a stored negative at loses to a pin without at", R"({"a":{"at":-5}})", R"({"a":7})", R"({"a":7})"},
    {"no file: the body's pins", nullptr, R"({"a":{"on":true,"at":3}})", R"({"a":{"on":true,"at":3}})"},
    {"a body that is not an object changes nothing", R"({"a":{"at":3}})", R"([{"a":{"at":9}}])",
     R"({"a":{"at":3}})"},
};

TEST(PinsRoute, MergeRules) {
  for (const auto& c : k_pin_cases) {
    StoreFixture f;
    const fs::path file = pins_path(f.state->settings_path);
    // No file is written for nullptr, which is the first-use case.
    if (c.stored) write_file(file, c.stored);
    const ChatRouteReply reply = pins_post(*f.state, j(c.body));
    expect_reply(reply, 200, j(c.merged));
    // Compared as bytes, so the file has to be in the compact form that dump() gives.
    EXPECT_EQ(read_file(file), j(c.merged).dump()) << c.name;
  }
}

TEST(PinsRoute, ABrokenFileIsKeptAsideAndCountsAsEmpty) {
  // Three ways to be unusable: not JSON, JSON but no object, and a byte that is not valid UTF-8.
  for (const std::string& broken : {std::string("{oops"), std::string("[1,2]"), std::string("{\"a\":\"\xff\"}")}) {
    StoreFixture f;
    const fs::path file = pins_path(f.state->settings_path);
    write_file(file, broken);
    expect_reply(pins_post(*f.state, j(R"({"k":{"on":true,"at":1}})")), 200, j(R"({"k":{"on":true,"at":1}})"));
    EXPECT_EQ(read_file(fs::path(file.string() + ".bad")), broken);
  }
}

TEST(PinsRoute, FileErrorsAre500AndNeverLoseThePins) {
  StoreFixture f;
  const fs::path file = pins_path(f.state->settings_path);
  EXPECT_EQ(file, f.dir.path() / "pins.json");
  // With a bare file name there is no folder part, and the pins still land beside the settings.
  EXPECT_EQ(pins_path("settings.json"), fs::path("pins.json"));

  // Written but not moved into place: the old pins stay whole.
  write_file(file, R"({"a":{"at":1}})");
  // This switch outlives the call, so it has to be turned off again before later writes. The
  // checks in between don't end the test, so that line is reached.
  platform::fail_renames_for_tests(true);
  expect_reply(pins_post(*f.state, j(R"({"b":{"at":2}})")), 500, nullptr, "The change wasn't saved (Input/output error).");
  EXPECT_EQ(errors(*f.state).back(), "The pins on this PC weren't changed: The change wasn't saved (Input/output error).");
  platform::fail_renames_for_tests(false);
  EXPECT_EQ(read_file(file), R"({"a":{"at":1}})");

  // pins.json cannot be read: nothing is overwritten.
  fs::remove(file);
  // The path exists but can't be read. Treating that as no file, or as a broken one, would let the
  // new pins take the place of pins that may still be there.
  fs::create_directories(file / "x");
  expect_reply(pins_post(*f.state, j(R"({"b":{"at":2}})")), 500, nullptr, "Couldn't read pins.json: Is a directory");
  EXPECT_TRUE(fs::exists(file / "x"));
}

// Each post reads, merges and writes the same file. Six threads with ten different keys each must
// leave 60 pins; two posts overlapping in those steps would drop some.
TEST(PinsRoute, ParallelPostsKeepEveryPin) {
  StoreFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop changes t while the threads run. The rest can
    // be taken by reference, as the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const json body = {{fmt::format("chat-{}-{}", t, i), {{"on", true}, {"at", i + 1}}}};
        EXPECT_EQ(pins_post(*f.state, body).status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse(read_file(pins_path(f.state->settings_path))).size(), 60u);
}

}  // namespace
}  // namespace tovan::chats
