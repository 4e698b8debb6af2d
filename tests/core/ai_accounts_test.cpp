/*
 * Checks how a provider's stored accounts, its picked list, its account in use and its single key
 * stay in step as commands change them. The tests work on a plain Settings value without a running
 * program: they apply a command or an outside key change, then read the result back through the
 * lookup functions. The account in use supplies the single key, so most checks look at both.
 * Commands that make no sense must leave the settings equal to what they were.
 */
#include "core/ai_accounts.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

using Ids = std::vector<std::string>;

// Adds the keys through the command itself, in order. All of them end up picked and the last one
// is in use.
Settings with_claude_accounts(std::initializer_list<const char*> keys) {
  Settings s;
  for (const char* key : keys) apply_ai_account_command(s, {{"maker", "claude"}, {"add", {{"name", key}, {"key", key}}}});
  return s;
}

TEST(AiAccounts, KeyIdsIgnoreSurroundingWhiteSpace) {
  EXPECT_EQ(key_account_id("sk-abc"), key_account_id("  sk-abc\n"));
  EXPECT_EQ(key_account_id("sk-abc").size(), 12u);
  EXPECT_EQ(key_account_id(""), "e3b0c44298fc");
}

TEST(AiAccounts, ImpliedAccountOfTheSingleKey) {
  Settings s;
  // A key of nothing but spaces counts as no key, so there is no account and the provider is left
  // out of the list.
  s.api_keys["claude"] = "   ";
  EXPECT_TRUE(provider_accounts(s, "claude").empty());
  EXPECT_EQ(list_ai_accounts(s), Json::object());

  // This provider's key has a field of its own, not an entry in api_keys.
  s.openai_key = "sk-one";
  const auto id = key_account_id("sk-one");
  EXPECT_EQ(list_ai_accounts(s),
            Json::parse(R"({"openai":{"accounts":[{"id":")" + id + R"(","name":""}],"inUse":")" + id +
                        R"(","picked":[")" + id + R"("]}})"));
  EXPECT_TRUE(s.ai_accounts.empty()) << "an implied account is not stored by a read";
}

TEST(AiAccounts, StoredAccountsWithoutKeyOrInUse) {
  Settings s;
  s.ai_accounts["gemini"] = {{"a1", "A", "ka"}, {"a2", "B", "kb"}};
  // Ids without an account are dropped on reading, but order and repeats stay: gone, a2, a1, a2
  // becomes a2, a1, a2.
  s.ai_accounts_picked["gemini"] = {"gone", "a2", "a1", "a2"};
  // No single key is set, so the id in use is that of an empty key and matches neither a1 nor a2.
  EXPECT_EQ(account_in_use(s, "gemini"), key_account_id(""));
  EXPECT_EQ(picked_account_ids(s, "gemini"), (Ids{"a2", "a1", "a2"}));
  const auto reply = list_ai_accounts(s);
  EXPECT_EQ(reply["gemini"]["inUse"], key_account_id(""));
  EXPECT_EQ(reply["gemini"]["accounts"], Json::parse(R"([{"id":"a1","name":"A"},{"id":"a2","name":"B"}])"));
  EXPECT_EQ(reply.dump().find("ka"), std::string::npos) << "keys never leave";
}

TEST(AiAccounts, AddPutsInUseAndKeepsSingleKey) {
  // The spaces around " k2 " go from both the stored name and the stored key.
  auto s = with_claude_accounts({"k1", " k2 "});
  const auto id1 = key_account_id("k1"), id2 = key_account_id("k2");
  EXPECT_EQ(s.ai_accounts["claude"], (std::vector<AiAccount>{{id1, "k1", "k1"}, {id2, "k2", "k2"}}));
  EXPECT_EQ(provider_key(s, "claude"), "k2");
  EXPECT_EQ(account_in_use(s, "claude"), id2);
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{id1, id2}));

  // Adding a key again only puts its account in use; the new name is ignored.
  apply_ai_account_command(s, {{"maker", "claude"}, {"add", {{"name", "other"}, {"key", "k1 "}}}});
  EXPECT_EQ(s.ai_accounts["claude"].size(), 2u);
  EXPECT_EQ(s.ai_accounts["claude"][0].name, "k1");
  EXPECT_EQ(provider_key(s, "claude"), "k1");
  // An account put in use moves to the end of the picked list: id1, id2 becomes id2, id1.
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{id2, id1}));
}

TEST(AiAccounts, PickTogglesWithThreeAccounts) {
  auto s = with_claude_accounts({"k1", "k2", "k3"});
  const auto first = key_account_id("k1"), second = key_account_id("k2"), third = key_account_id("k3");
  auto pick = [&](const std::string& id) { apply_ai_account_command(s, {{"maker", "claude"}, {"pick", id}}); };
  ASSERT_EQ(picked_account_ids(s, "claude"), (Ids{first, second, third}));

  // Unpicking an account that is not in use leaves the one in use alone.
  pick(second);
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{first, third}));
  EXPECT_EQ(account_in_use(s, "claude"), third);
  EXPECT_EQ(provider_key(s, "claude"), "k3");

  // Unpicking the account in use hands over to one still picked, and the single key follows.
  pick(third);
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{first}));
  EXPECT_EQ(account_in_use(s, "claude"), first);
  EXPECT_EQ(provider_key(s, "claude"), "k1");

  const auto before = s;
  pick(first);  // the last picked account stays picked
  EXPECT_EQ(s, before);

  // Picking an unpicked account appends it and puts it in use at once.
  pick(second);
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{first, second}));
  EXPECT_EQ(provider_key(s, "claude"), "k2");
}

TEST(AiAccounts, ApplyAccountChange) {
  auto s = with_claude_accounts({"k1", "k2", "k3"});
  const auto first = key_account_id("k1"), second = key_account_id("k2"), third = key_account_id("k3");
  const auto before = s;
  // An unknown id changes nothing at all, the picked list included.
  apply_account_change(s, "claude", "nobody");
  EXPECT_EQ(s, before);

  // A stored picked list naming only removed accounts starts from the account in use.
  s.ai_accounts_picked["claude"] = {"gone1", "gone2"};
  apply_account_change(s, "claude", first);
  // k3 was added last and so is in use: the list starts again as third, then first is appended.
  EXPECT_EQ(s.ai_accounts_picked["claude"], (Ids{third, first}));
  EXPECT_EQ(s.ai_account_in_use["claude"], first);
  (void)second;
}

TEST(AiAccounts, RemoveAccounts) {
  auto s = with_claude_accounts({"k1", "k2"});
  const auto id1 = key_account_id("k1"), id2 = key_account_id("k2");
  // Removing the account in use puts the first remaining one in use.
  apply_ai_account_command(s, {{"maker", "claude"}, {"remove", id2}});
  EXPECT_EQ(s.ai_accounts["claude"].size(), 1u);
  EXPECT_EQ(account_in_use(s, "claude"), id1);
  EXPECT_EQ(provider_key(s, "claude"), "k1");
  EXPECT_EQ(picked_account_ids(s, "claude"), (Ids{id1}));

  // Removing the only account empties the single key and the entry in use.
  apply_ai_account_command(s, {{"maker", "claude"}, {"remove", id1}});
  EXPECT_EQ(provider_key(s, "claude"), "");
  // The entry is erased, not left behind as an empty string.
  EXPECT_FALSE(s.api_keys.contains("claude"));
  EXPECT_FALSE(s.ai_account_in_use.contains("claude"));
  EXPECT_FALSE(list_ai_accounts(s).contains("claude"));

  // The only account of openai was implied by its key.
  Settings o;
  o.openai_key = "sk-x";
  apply_ai_account_command(o, {{"maker", "openai"}, {"remove", key_account_id("sk-x")}});
  EXPECT_EQ(o.openai_key, "");
  EXPECT_EQ(list_ai_accounts(o), Json::object());
}

TEST(AiAccounts, SingleKeySavedFromOutside) {
  auto s = with_claude_accounts({"k1"});
  const auto id = key_account_id("k1");
  // Writes the key behind the accounts' back. The sync puts it into the account in use, which
  // keeps its id and name, so an id need not match its current key afterwards.
  s.api_keys["claude"] = "k-new";
  sync_in_use_key(s, "claude");
  EXPECT_EQ(s.ai_accounts["claude"], (std::vector<AiAccount>{{id, "k1", "k-new"}}));
  EXPECT_EQ(account_in_use(s, "claude"), id);

  Settings plain;
  // An id in use with no stored accounts is stale: the implied account of the single key wins over
  // "old".
  plain.ai_account_in_use["deepseek"] = "old";
  set_provider_key(plain, "deepseek", "k-d");
  sync_in_use_key(plain, "deepseek");
  EXPECT_EQ(account_in_use(plain, "deepseek"), key_account_id("k-d"));
  EXPECT_EQ(picked_account_ids(plain, "deepseek"), (Ids{key_account_id("k-d")}));
}

TEST(AiAccounts, CommandStepsAndTypes) {
  auto s = with_claude_accounts({"k1", "k2"});
  const auto id1 = key_account_id("k1");
  apply_ai_account_command(s, {{"maker", "claude"}, {"id", id1}, {"name", "  Work  "}});
  EXPECT_EQ(s.ai_accounts["claude"][0].name, "Work");

  // use, pick and rename need a listed provider; add and remove do not.
  Settings other;
  apply_ai_account_command(other, {{"maker", "acme"}, {"add", {{"name", "n"}, {"key", "ka"}}}});
  EXPECT_EQ(provider_key(other, "acme"), "ka");
  // The rename has no effect because "acme" is not a listed provider, though its account was added
  // above.
  apply_ai_account_command(other, {{"maker", "acme"}, {"id", key_account_id("ka")}, {"name", "x"}});
  EXPECT_EQ(other.ai_accounts["acme"][0].name, "n");

  // Values of another type are ignored.
  const auto before = s;
  // Every value has the wrong type: text for an object, then a number, null and a boolean for ids.
  apply_ai_account_command(s, {{"maker", "claude"}, {"add", "k9"}, {"remove", 1}, {"use", nullptr}, {"pick", true}});
  // A blank key adds no account.
  apply_ai_account_command(s, {{"maker", "claude"}, {"add", {{"key", "   "}}}});
  apply_ai_account_command(s, Json::array());
  EXPECT_EQ(s, before);

  apply_ai_account_command(s, {{"maker", "claude"}, {"use", id1}});
  EXPECT_EQ(provider_key(s, "claude"), "k1");
}

}  // namespace
}  // namespace tovan
