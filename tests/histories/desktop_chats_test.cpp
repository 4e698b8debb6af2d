#include "histories/desktop_chats.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovan::histories
