/*
 * Keeps several API keys for a provider and decides which one is in use. Accounts, picked ids and
 * the id in use sit in three maps of Settings, and the key in use is also stored where
 * provider_key reads it. apply_account_change updates the picks, the id in use and that key
 * together, so switching goes through it. A provider with only a single key is treated as having
 * one account made from it. Nothing here takes a lock, so callers that share the settings must
 * hold theirs.
 */
#include "core/ai_accounts.h"

#include <algorithm>

#include "core/codes.h"
#include "core/utf8.h"

namespace tovan {

namespace {

bool names_account(const std::vector<AiAccount>& accounts, std::string_view id) {
  return std::any_of(accounts.begin(), accounts.end(), [&](const AiAccount& a) { return a.id == id; });
}

// A string member of the change object, or nothing when absent or of another type.
const std::string* text_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_listed_provider(std::string_view provider) {
  return std::find(ACCOUNT_PROVIDERS.begin(), ACCOUNT_PROVIDERS.end(), provider) != ACCOUNT_PROVIDERS.end();
}

// Adds the key and puts it in use; an empty one is ignored. For a provider with only the single
// key K1, adding K2 stores the accounts K1 and K2, picks both and puts K2 in use.
void add_account(Settings& settings, const std::string& provider, const Json& add) {
  const std::string* key = text_member(add, "key");
  const std::string* name = text_member(add, "name");
  const std::string trimmed_key = key ? trim_white(*key) : std::string();
  if (trimmed_key.empty()) return;
  const std::string id = key_account_id(trimmed_key);
  auto accounts = provider_accounts(settings, provider);
  // The id comes from the key, so adding a known key makes no second account. The first one keeps
  // its name and is put in use.
  if (!names_account(accounts, id)) accounts.push_back({id, name ? trim_white(*name) : std::string(), trimmed_key});
  // Stored before the call below, which looks the id up in the settings.
  settings.ai_accounts[provider] = std::move(accounts);
  apply_account_change(settings, provider, id);
}

void remove_account(Settings& settings, const std::string& provider, const std::string& id) {
  const std::string in_use_before = account_in_use(settings, provider);
  auto accounts = provider_accounts(settings, provider);
  auto picked = picked_account_ids(settings, provider);
  std::erase_if(accounts, [&](const AiAccount& a) { return a.id == id; });
  std::erase(picked, id);
  // Copied, not moved, because the first remaining account is needed further down.
  settings.ai_accounts[provider] = accounts;
  settings.ai_accounts_picked[provider] = std::move(picked);
  // Removing an account that isn't in use leaves the provider's key alone.
  if (id != in_use_before) return;
  if (!accounts.empty()) {
    // The first account left takes over, even when others were picked.
    apply_account_change(settings, provider, accounts.front().id);
  } else {
    settings.ai_account_in_use.erase(provider);
    // The key has to go too, or provider_accounts would build the removed account again from it.
    set_provider_key(settings, provider, "");
  }
}

// Picking an account also puts it in use. Unpicking hands over to the last one left: from A, B, C
// with C in use, unpicking C leaves A, B with B in use, while unpicking A leaves B, C and C stays
// in use.
void toggle_pick(Settings& settings, const std::string& provider, const std::string& id) {
  auto picked = picked_account_ids(settings, provider);
  if (std::find(picked.begin(), picked.end(), id) == picked.end()) {
    apply_account_change(settings, provider, id);
    return;
  }
  // The last picked account cannot be unpicked.
  if (std::all_of(picked.begin(), picked.end(), [&](const std::string& p) { return p == id; })) return;
  std::erase(picked, id);
  // There is one to take, since the test above made sure that another id is picked.
  const std::string next = picked.back();
  settings.ai_accounts_picked[provider] = std::move(picked);
  apply_account_change(settings, provider, next);
}

void rename_account(Settings& settings, const std::string& provider, const std::string& id,
                    const std::string& name) {
  auto accounts = provider_accounts(settings, provider);
  for (auto& account : accounts)
    if (account.id == id) account.name = trim_white(name);
  // Storing the list also turns an account made from a single key into a stored one, without which
  // its new name would have nowhere to stay. An unknown id renames nothing.
  settings.ai_accounts[provider] = std::move(accounts);
}

}  // namespace

// OpenAI's key has a field of its own and the others share the map. A provider without a key gives
// an empty text.
std::string provider_key(const Settings& settings, std::string_view provider) {
  if (provider == "openai") return settings.openai_key;
  const auto it = settings.api_keys.find(std::string(provider));
  return it == settings.api_keys.end() ? std::string() : it->second;
}

void set_provider_key(Settings& settings, std::string_view provider, std::string_view key) {
  if (provider == "openai") {
    settings.openai_key = key;
  } else if (key.empty()) {
    // An empty key removes the entry, so this function leaves no empty texts in the map.
    settings.api_keys.erase(std::string(provider));
  } else {
    settings.api_keys[std::string(provider)] = key;
  }
}

// The first 12 hex digits of the key's SHA-256. Trimming first gives a key the same id with or
// without spaces around it.
std::string key_account_id(std::string_view key) { return sha256_hex(trim_white(key)).substr(0, 12); }

// An empty stored list counts as no list, so the provider's single key is tried next. That account
// has no name and isn't written to the settings here.
std::vector<AiAccount> provider_accounts(const Settings& settings, std::string_view provider) {
  if (const auto it = settings.ai_accounts.find(std::string(provider));
      it != settings.ai_accounts.end() && !it->second.empty()) {
    return it->second;
  }
  const std::string key = provider_key(settings, provider);
  if (trim_white(key).empty()) return {};
  return {AiAccount{key_account_id(key), "", key}};
}

// Without a stored id, the id is worked out from the provider's current key. It may name no
// account, so picked_account_ids checks it before use.
std::string account_in_use(const Settings& settings, std::string_view provider) {
  if (const auto it = settings.ai_account_in_use.find(std::string(provider)); it != settings.ai_account_in_use.end()) {
    return it->second;
  }
  return key_account_id(provider_key(settings, provider));
}

// Returns the picks with ids of removed accounts left out and the account in use always last.
// Stored picks B, A with B in use come back as A, B.
std::vector<std::string> picked_account_ids(const Settings& settings, std::string_view provider) {
  const auto accounts = provider_accounts(settings, provider);
  std::vector<std::string> picked;
  if (const auto it = settings.ai_accounts_picked.find(std::string(provider));
      it != settings.ai_accounts_picked.end()) {
    for (const auto& id : it->second)
      if (names_account(accounts, id)) picked.push_back(id);
  }
  const std::string in_use = account_in_use(settings, provider);
  if (names_account(accounts, in_use)) {
    std::erase(picked, in_use);
    picked.push_back(in_use);
  }
  return picked;
}

void apply_account_change(Settings& settings, std::string_view provider, std::string_view account_id) {
  const auto accounts = provider_accounts(settings, provider);
  const auto chosen =
      std::find_if(accounts.begin(), accounts.end(), [&](const AiAccount& a) { return a.id == account_id; });
  // An unknown id changes nothing at all.
  if (chosen == accounts.end()) return;
  const std::string name(provider);

  std::vector<std::string> picked;
  if (const auto it = settings.ai_accounts_picked.find(name); it != settings.ai_accounts_picked.end()) {
    for (const auto& id : it->second)
      if (names_account(accounts, id)) picked.push_back(id);
  }
  // With no picks yet, the account used until now stays picked beside the new one.
  if (picked.empty()) picked.push_back(account_in_use(settings, provider));
  // Takes the chosen id out so that it can go back in at the end, and drops the id just added
  // above if no account has it.
  std::erase_if(picked, [&](const std::string& id) { return id == account_id || !names_account(accounts, id); });
  picked.emplace_back(account_id);

  settings.ai_accounts_picked[name] = std::move(picked);
  settings.ai_account_in_use[name] = account_id;
  // accounts is a copy of its own, so chosen is still valid after the settings have changed.
  set_provider_key(settings, provider, chosen->key);
}

// Call this after the provider's key was changed directly. It copies the new key into the account
// in use, so that switching away and back doesn't bring the old key back.
void sync_in_use_key(Settings& settings, std::string_view provider) {
  const std::string name(provider);
  if (auto it = settings.ai_accounts.find(name); it != settings.ai_accounts.end() && !it->second.empty()) {
    const std::string in_use = account_in_use(settings, provider);
    const std::string key = provider_key(settings, provider);
    // Only the key changes. The account keeps its id, so the picks and the id in use still point
    // to it.
    for (auto& account : it->second)
      if (account.id == in_use) account.key = key;
  } else {
    // With no list, a stored id would belong to the former key; dropping it lets account_in_use
    // work it out from the new one.
    settings.ai_account_in_use.erase(name);
  }
}

Json list_ai_accounts(const Settings& settings) {
  Json reply = Json::object();
  for (const auto provider : ACCOUNT_PROVIDERS) {
    const auto accounts = provider_accounts(settings, provider);
    if (accounts.empty()) continue;
    Json listed = Json::array();
    // Only the id and the name go out; the keys stay behind.
    for (const auto& account : accounts) listed.push_back({{"id", account.id}, {"name", account.name}});
    reply[std::string(provider)] = {
        {"accounts", std::move(listed)},
        {"inUse", account_in_use(settings, provider)},
        {"picked", picked_account_ids(settings, provider)},
    };
  }
  return reply;
}

// Runs each part of the change that is present, in the order add, remove, use, pick, rename, so
// one object may carry several. Anything but an object is ignored, and a missing "maker" counts as
// an empty provider name.
void apply_ai_account_command(Settings& settings, const Json& change) {
  if (!change.is_object()) return;
  const std::string* maker_text = text_member(change, "maker");
  const std::string provider = maker_text ? *maker_text : std::string();

  if (const auto add = change.find("add"); add != change.end() && add->is_object()) {
    add_account(settings, provider, *add);
  }
  if (const std::string* id = text_member(change, "remove")) remove_account(settings, provider, *id);
  // Adding and removing come before this test and take any provider name; the steps below need a
  // listed one.
  if (!is_listed_provider(provider)) return;
  if (const std::string* id = text_member(change, "use")) apply_account_change(settings, provider, *id);
  if (const std::string* id = text_member(change, "pick")) toggle_pick(settings, provider, *id);
  const std::string* id = text_member(change, "id");
  const std::string* name = text_member(change, "name");
  // Renaming needs both texts; an id or a name by itself does nothing.
  if (id && name) rename_account(settings, provider, *id, *name);
}

}  // namespace tovan
