#include "histories/desktop_accounts.h"

#include <gtest/gtest.h>


#include "claude_fixture.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeHome;
using tovan::test::read_file;

json chat(const std::string& title, const json& when, const std::string& id, const json& more = json::object()) {
  json v = {{"title", title}, {"cliSessionId", id}, {"lastActivityAt", when}, {"sessionId", "local_old"}};
  for (auto& [k, val] : more.items()) v[k] = val;
  return v;
}

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx in lower-case hex, y one of 8, 9, a, b.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(DesktopAccounts, AccountIdsAreShortAsciiWords) {
  EXPECT_TRUE(is_account_id("8f0c-Ab12"));
  EXPECT_TRUE(is_account_id(std::string(64, 'a')));
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a.b", std::string(65, 'a'), "../x", "ä"})
    EXPECT_FALSE(is_account_id(bad)) << bad;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(is_uuid_v4(random_uuid_v4()));
}

TEST(DesktopAccounts, ListsEveryAccountMergedAcrossSessionFolders) {
  ClaudeHome h;
  const fs::path second = h.home() / ".config" / "Claude" / "claude-code-sessions";
  h.config({{"lastKnownAccountUuid", "acc-b"}});
  h.session("acc-a", "ws", "1.json", chat("One", 100, "s1"));
  h.session("acc-a", "ws", "2.json", chat("Two", 300, "s2", {{"isArchived", true}}));
  h.session("acc-b", "ws", "3.json", chat("Three", 200, "s3"));
  h.session("acc-b", "ws", "4.json", json{{"cliSessionId", "s4"}});  // no title: not a chat
  fs::create_directories(h.sessions() / "acc-empty");
  h.session("acc-a", "ws", "5.json", chat("Five", 50, "s5"), second);
  h.session("acc-a", "ws", "6.json", chat("Six", 1.5, "s6"), second);

  const std::vector<DesktopAccount> want = {
      {"acc-b", 1, true, 200}, {"acc-a", 3, false, 100}, {"acc-empty", 0, false, 0}};
  EXPECT_EQ(list_desktop_accounts(), want);
  EXPECT_EQ(find_signed_in_account(), "acc-b");

  const std::vector<DesktopChat> chats = {{"One", "s1", 100}, {"Five", "s5", 50}, {"Six", "s6", 0}};
  EXPECT_EQ(list_account_chats("acc-a"), chats);
  EXPECT_TRUE(list_account_chats("acc a").empty());
  EXPECT_TRUE(list_account_chats("../acc-a").empty());
}

class CarryChatOn : public ::testing::Test {
 protected:
  CarryChatOn() {
    h.config({{"lastKnownAccountUuid", "acc-now"}});
    source = h.session("acc-old", "ws", "s.json", chat("Trip plan", 100, "sess-1", {{"extra", {{"k", 1}}}}));
    h.session("acc-old", "ws", "arch.json", chat("Archived", 100, "sess-arch", {{"isArchived", true}}));
  }
  ClaudeHome h;
  fs::path source;
};

TEST_F(CarryChatOn, CopiesTheSessionFileIntoTheNewestWorkspace) {
  const fs::path older = h.sessions() / "acc-now" / "older";
  const fs::path newer = h.sessions() / "acc-now" / "newer";
  fs::create_directories(older);
  fs::create_directories(newer);
  tovan::test::write_file(older / "x", "1");
  tovan::test::write_file(newer / "y", "1");
  test::set_file_time_ms(older / "x", 1'000'000);
  test::set_file_time_ms(newer / "y", 2'000'000);

  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"), "Trip plan");
  const auto made = files_in(newer);
  ASSERT_EQ(made.size(), 2u);
  const fs::path copy = made[0].filename() == "y" ? made[1] : made[0];
  const std::string name = copy.filename().string();
  ASSERT_TRUE(name.starts_with("local_") && name.ends_with(".json")) << name;
  EXPECT_TRUE(is_uuid_v4(std::string_view(name).substr(6, 36))) << name;
  const json copied = json::parse(read_file(copy));
  json expected = json::parse(read_file(source));
  expected["sessionId"] = copy.stem().string();
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(read_file(copy), copied.dump());  // compact, keys in order

  // A second carry finds the copy and writes nothing.
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"), "Trip plan");
  EXPECT_EQ(files_in(newer).size(), 2u);
  // Once the copy is archived, another copy is made.
  json archived = copied;
  archived["isArchived"] = true;
  tovan::test::write_file(copy, archived.dump());
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"), "Trip plan");
  EXPECT_EQ(files_in(newer).size(), 3u);
}

TEST_F(CarryChatOn, RefusesWithTheReason) {
  using E = std::expected<std::string, std::string>;
  auto err = [](const char* text) { return E(std::unexpected(std::string(text))); };
  EXPECT_EQ(carry_chat_on("acc old", "sess-1"), err("That isn't a chat of one of your accounts."));
  EXPECT_EQ(carry_chat_on("acc-old", "sess/1"), err("That isn't a chat of one of your accounts."));
  EXPECT_EQ(carry_chat_on("acc-old", "sess-arch"), err("That chat isn't on this PC any more."));
  EXPECT_EQ(carry_chat_on("acc-old", "sess-2"), err("That chat isn't on this PC any more."));
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"),
            err("Open Claude Desktop on this account once first, so it has somewhere to keep chats."));
  fs::create_directories(h.sessions() / "acc-now");
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"),
            err("Open Claude Desktop on this account once first, so it has somewhere to keep chats."));
  h.session("acc-now", "ws", "n.json", chat("Now", 1, "sess-now"));
  EXPECT_EQ(carry_chat_on("acc-now", "sess-now"),
            err("That chat is already on the account Claude Desktop is signed in to."));
  // A config naming an account that is no folder name is not followed.
  h.config({{"lastKnownAccountUuid", "../../escape"}});
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"), err("Claude Desktop doesn't say which account it is signed in to."));
  h.config({{"other", 1}});
  EXPECT_EQ(carry_chat_on("acc-old", "sess-1"), err("Claude Desktop doesn't say which account it is signed in to."));
  EXPECT_FALSE(fs::exists(h.root() / "escape"));
}

}  // namespace
}  // namespace tovan::histories
