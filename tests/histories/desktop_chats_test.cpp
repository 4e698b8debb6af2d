#include "histories/desktop_chats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "claude_fixture.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeHome;
using tovan::test::write_file;

json session(const std::string& title, const json& when, const std::string& id, const json& more = json::object()) {
  json v = {{"title", title}, {"cliSessionId", id}, {"sessionId", "local_" + id}};
  if (!when.is_null()) v["lastActivityAt"] = when;
  for (auto& [k, val] : more.items()) v[k] = val;
  return v;
}

class DesktopChats : public ::testing::Test {
 protected:
  ClaudeHome h;
};

TEST_F(DesktopChats, ListsChatsNewestFirstWithTheirLatestTitle) {
  h.session("acc", "ws1", "a.json", session("Old title", 1000, "s-a"));
  h.session("acc", "ws2", "a-copy.json", session("New title", 3000, "s-a"));
  h.session("acc", "ws1", "b.json", session("Bee", 2000, "s-b"));
  h.session("acc", "ws1", "neg.json", session("Negative", -5, "s-neg"));
  h.session("acc", "ws1", "frac.json", session("Fraction", 1.5, "s-frac"));
  h.session("acc", "ws1", "missing.json", session("Missing", nullptr, "s-miss"));
  h.session("acc", "ws1", "noid.json", session("No id", 4000, ""));
  h.session("acc", "ws1", "arch.json", session("Archived", 5000, "s-arch", {{"isArchived", true}, {"model", "m-arch"}}));
  h.session("acc", "ws1", "notes.txt", session("Text file", 10, "s-txt"));
  write_file(h.sessions() / "acc" / "ws1" / "broken.json", "{nope");
  write_file(h.sessions() / "acc" / "ws1" / "array.json", "[1]");
  fs::create_directories(h.sessions() / "acc" / "ws1" / "folder.json");

  const auto chats = list_desktop_chats({});
  const std::vector<DesktopChat> want = {
      {"New title", "s-a", 3000}, {"Bee", "s-b", 2000}, {"Text file", "s-txt", 10}, {"Negative", "s-neg", 0}};
  EXPECT_EQ(chats, want);

  const auto times = desktop_chat_times({});
  EXPECT_EQ(times.at("No id"), 4000);  // counts without an id
  EXPECT_EQ(times.at("Negative"), 0);
  EXPECT_FALSE(times.contains("Fraction"));
  EXPECT_FALSE(times.contains("Archived"));

  EXPECT_EQ(desktop_chat_title("s-b", {}), "Bee");
  EXPECT_EQ(desktop_chat_title("s-arch", {}), std::nullopt);
  // An archived chat still gives its model.
  EXPECT_EQ(desktop_chat_model("s-arch", {}), "m-arch");
  EXPECT_EQ(desktop_chat_model("s-b", {}), "");
}

TEST_F(DesktopChats, RecentChatsAreTheTwelveNewest) {
  for (int i = 0; i < 30; ++i)
    h.session("acc", "ws", "c" + std::to_string(i) + ".json", session("Chat " + std::to_string(i), 1000 + i, "s" + std::to_string(i)));
  const auto recent = recent_desktop_chats({});
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front(), std::make_pair(std::string("Chat 29"), int64_t{1029}));
  EXPECT_EQ(recent.back(), std::make_pair(std::string("Chat 18"), int64_t{1018}));
}

TEST_F(DesktopChats, OnlyTheSignedInOrPickedAccountsAreRead) {
  h.session("acc-1", "ws", "a.json", session("One", 1, "s1"));
  h.session("acc-2", "ws", "b.json", session("Two", 2, "s2"));
  EXPECT_EQ(list_desktop_chats({}).size(), 2u);
  EXPECT_EQ(list_desktop_chats({"acc-1"}), (std::vector<DesktopChat>{{"One", "s1", 1}}));
  h.config({{"lastKnownAccountUuid", "acc-2"}});
  EXPECT_EQ(list_desktop_chats({"acc-1"}), (std::vector<DesktopChat>{{"Two", "s2", 2}}));
}

TEST_F(DesktopChats, FindsAChatByItsTitleAsTypedOrShortened) {
  h.session("acc", "ws", "1.json", session("Fix the Login Page", 100, "s-login"));
  h.session("acc", "ws", "2.json", session("fix the login page", 50, "s-lower"));
  h.session("acc", "ws", "3.json", session("Plan  TRIP to Ålesund", 300, "s-trip"));
  h.session("acc", "ws", "4.json", session("Plan", 10, "s-plan"));
  h.session("acc", "ws", "5.txt", session("Zebra", 999, "s-txt"));

  auto find = [](std::string_view t) { return find_desktop_chat_by_title(t, {}); };
  EXPECT_EQ(find("fix the login page"), "s-lower");             // exact beats the rest
  EXPECT_EQ(find("  FIX THE LOGIN PAGE "), "s-login");          // rank 1, newer of the two
  EXPECT_EQ(find("plan trip to å"), "s-trip");                  // folded prefix
  EXPECT_EQ(find("Plan trip to Ålesund and more"), "s-trip");   // stored title is a prefix
  EXPECT_EQ(find("Plan"), "s-plan");
  EXPECT_EQ(find("   "), "s-trip");                             // blank matches everything; newest wins
  EXPECT_EQ(find("Zebra"), std::unexpected(std::string("Bad connection — couldn't read “Zebra” just now")));
  EXPECT_EQ(fold_title("  Plan\u00a0 TRIP\tto  ÅLESUND "), "plan trip to ålesund");

  // A title whose transcript is missing gives the same words.
  EXPECT_EQ(desktop_transcript_by_title("Plan", {}),
            std::unexpected(std::string("Bad connection — couldn't read “Plan” just now")));
  const auto path = h.transcript("s-plan", {test::user_line("hi")});
  EXPECT_EQ(desktop_transcript_by_title("Plan", {}), path);
}

TEST_F(DesktopChats, ReadsAChatsMessages) {
  h.transcript("s1", {test::user_line("hi", "2025-01-01T00:00:00Z"),
                      test::assistant_line(json::array({test::text_part("hello")}), "m", "2025-01-01T00:00:01Z")});
  auto messages = desktop_chat_messages("s1");
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, json::parse(R"({"messages":[{"role":"user","text":"hi","at":"2025-01-01T00:00:00Z"},
                                                  {"role":"assistant","text":"hello","at":"2025-01-01T00:00:01Z"}]})"));
  EXPECT_EQ(desktop_chat_messages("s2"), std::unexpected(std::string("That chat isn't on this PC.")));
}

// The files every poll walks (for the chat's model) are read again only when
// they change: rewritten in place with the same size and time, or replaced by
// another file renamed over them.
TEST_F(DesktopChats, OnlyChangedSessionFilesAreReadAgain) {
  const fs::path a = h.session("acc", "ws1", "a.json", session("Alpha", 1000, "s-a", {{"model", "m-1"}}));
  const fs::path b = h.session("acc", "ws1", "b.json", session("Beta", 2000, "s-b", {{"model", "m-b"}}));
  h.session("acc", "ws2", "c.json", session("Gamma", 3000, "s-c"));
  const auto files_read_by = [](const std::function<void()>& walk) {
    const uint64_t before = session_files_read_for_tests();
    walk();
    return session_files_read_for_tests() - before;
  };
  // A file written a moment ago is read again until its time has settled.
  bool settled = false;
  for (int i = 0; i < 1000 && !settled; ++i) {
    settled = files_read_by([] { (void)desktop_chat_model("s-a", {}); }) == 0;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(files_read_by([] { EXPECT_EQ(list_desktop_chats({}).size(), 3u); }), 0u);

  const auto time = fs::last_write_time(a);
  write_file(a, session("Alpha", 1000, "s-a", {{"model", "m-2"}}).dump());
  fs::last_write_time(a, time);
  EXPECT_EQ(files_read_by([] { EXPECT_EQ(desktop_chat_model("s-a", {}), "m-2"); }), 1u);

  const fs::path replacement = h.sessions() / "acc" / "ws1" / "a.new";
  write_file(replacement, session("Alpha", 1000, "s-a", {{"model", "m-3"}}).dump());
  fs::last_write_time(replacement, time);
  fs::rename(replacement, a);
  EXPECT_EQ(desktop_chat_model("s-a", {}), "m-3");

  fs::remove(b);
  const std::vector<DesktopChat> left = {{"Gamma", "s-c", 3000}, {"Alpha", "s-a", 1000}};
  EXPECT_EQ(list_desktop_chats({}), left);
  EXPECT_EQ(desktop_chat_model("s-b", {}), "");
}

// How many notices the system queues for a watch before it drops the rest.
uint64_t queued_notices_kept() {
  uint64_t n = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
  return n;
}

// A chat's model is asked at every poll and must never be stale: whatever
// happens to the session files between two polls shows at the second.
TEST_F(DesktopChats, AChatsModelFollowsEveryChangeBetweenPolls) {
  const fs::path a = h.session("acc", "ws1", "a.json", session("Alpha", 1000, "s-a", {{"model", "m-1"}}));
  h.session("acc", "ws1", "b.json", session("Beta", 2000, "s-b", {{"model", "m-b"}}));
  const fs::path elsewhere = h.sessions().parent_path() / "elsewhere.json";
  write_file(elsewhere, session("Gamma", 3000, "s-c", {{"model", "m-c"}}).dump());
  h.session("acc", "ws2", "d.json", session("Delta", 500, "s-d"));
  fs::create_symlink(elsewhere, h.sessions() / "acc" / "ws2" / "c.json");
  // Polled until the files are old enough for their folder to be kept.
  const auto settle = [] {
    for (int i = 0; i < 1000; ++i) {
      const uint64_t before = session_files_read_for_tests();
      (void)desktop_chat_model("s-a", {});
      (void)desktop_chat_model("s-new", {});
      if (session_files_read_for_tests() == before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(settle());
  EXPECT_EQ(desktop_chat_model("s-a", {}), "m-1");
  EXPECT_EQ(desktop_chat_model("s-c", {}), "m-c");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string id, model;
  };
  const auto same_size_and_time = [&](const fs::path& file, const std::string& title, const std::string& id,
                                      const std::string& model) {
    const auto time = fs::last_write_time(file);
    write_file(file, session(title, 1000, id, {{"model", model}}).dump());
    fs::last_write_time(file, time);
  };
  const std::vector<Step> steps = {
      {"rewritten in place, same size and time", [&] { same_size_and_time(a, "Alpha", "s-a", "m-2"); }, "s-a", "m-2"},
      {"written through a link from elsewhere",
       [&] { write_file(elsewhere, session("Gamma", 3000, "s-c", {{"model", "m-d"}}).dump()); }, "s-c", "m-d"},
      {"written through another name of the file",
       [&] {
         fs::create_hard_link(a, h.sessions().parent_path() / "a-other.json");
         ASSERT_TRUE(settle());
         same_size_and_time(h.sessions().parent_path() / "a-other.json", "Alpha", "s-a", "m-3");
       },
       "s-a", "m-3"},
      {"a new file in a new workspace",
       [&] { h.session("acc", "ws9", "n.json", session("New", 4000, "s-new", {{"model", "m-n"}})); }, "s-new", "m-n"},
      {"a file removed", [&] { fs::remove(h.sessions() / "acc" / "ws9" / "n.json"); }, "s-new", ""},
      {"a workspace removed", [&] { fs::remove_all(h.sessions() / "acc" / "ws1"); }, "s-b", ""},
      // Nothing tells a folder's watch that a folder above it was renamed.
      {"the account folder moved away and another made in its place",
       [&] {
         h.session("acc", "ws3", "e.json", session("Echo", 5000, "s-e", {{"model", "m-e1"}}));
         ASSERT_TRUE(settle());
         ASSERT_EQ(desktop_chat_model("s-e", {}), "m-e1");
         fs::rename(h.sessions() / "acc", h.sessions().parent_path() / "acc-away");
         h.session("acc", "ws3", "e.json", session("Echo", 5000, "s-e", {{"model", "m-e2"}}));
       },
       "s-e", "m-e2"},
      {"the account folder renamed, a file changed under its new name, and renamed back",
       [&] {
         ASSERT_TRUE(settle());
         fs::rename(h.sessions() / "acc", h.sessions() / "acc2");
         ASSERT_EQ(desktop_chat_model("s-e", {}), "m-e2");
         same_size_and_time(h.sessions() / "acc2" / "ws3" / "e.json", "Echo", "s-e", "m-e3");
         fs::rename(h.sessions() / "acc2", h.sessions() / "acc");
       },
       "s-e", "m-e3"},
      // Past the system's queue of notices, the later ones are lost: here
      // the change, after more notices than fit about another workspace.
      {"a change after more notices than the system keeps",
       [&] {
         const fs::path busy = h.sessions() / "acc" / "ws4";
         h.session("acc", "ws4", "t1.json", session("T1", 1, "s-t1"));
         h.session("acc", "ws4", "t2.json", session("T2", 2, "s-t2"));
         ASSERT_TRUE(settle());
         // Alternated, so that the system can't fold them into one.
         for (uint64_t i = 0; i <= queued_notices_kept() / 2 + 1; ++i) {
           fs::last_write_time(busy / "t1.json", fs::file_time_type{} + std::chrono::seconds(i));
           fs::last_write_time(busy / "t2.json", fs::file_time_type{} + std::chrono::seconds(i));
         }
         same_size_and_time(h.sessions() / "acc" / "ws3" / "e.json", "Echo", "s-e", "m-e4");
       },
       "s-e", "m-e4"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(desktop_chat_model(step.id, {}), step.model);
  }
}

}  // namespace
}  // namespace tovan::histories
