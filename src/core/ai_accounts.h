#pragma once
// The named accounts of the API providers, kept consistent with each
// provider's single key, the account in use and the picked accounts.
// Every operation works on a settings record the caller holds; none saves.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/settings.h"
#include "core/strict_json.h"

namespace tovan {

// The providers the window lists, in its order.
inline constexpr std::array<std::string_view, 8> ACCOUNT_PROVIDERS = {
    "openai", "claude", "deepseek", "kimi", "gemini", "grok", "perplexity", "openrouter"};

// The provider's single key: openai_key for "openai", else its api_keys entry.
std::string provider_key(const Settings& settings, std::string_view provider);
// For "openai" sets openai_key (even to empty); otherwise an empty key removes
// the api_keys entry. No trimming.
void set_provider_key(Settings& settings, std::string_view provider, std::string_view key);
// The first 12 hex characters of the SHA-256 of the trimmed key.
std::string key_account_id(std::string_view key);
// The stored accounts, else the one implied by a non-blank single key.
std::vector<AiAccount> provider_accounts(const Settings& settings, std::string_view provider);
// The ai_account_in_use entry, else the id of the single key.
std::string account_in_use(const Settings& settings, std::string_view provider);
// The picked ids of existing accounts, the one in use last.
std::vector<std::string> picked_account_ids(const Settings& settings, std::string_view provider);
// Puts an existing account in use: picked last, its key the single key.
void apply_account_change(Settings& settings, std::string_view provider, std::string_view account_id);
// After the single key changed from outside: the account in use takes it, or,
// with no stored accounts, the id in use follows the key again.
void sync_in_use_key(Settings& settings, std::string_view provider);
// The window's view: {provider: {accounts: [{id, name}], inUse, picked}} for
// every listed provider with accounts; keys never leave this way.
Json list_ai_accounts(const Settings& settings);

// The window's account change object: {maker, add: {name, key}, remove, use,
// pick, id + name}, applied in that order. Values of another type are ignored.
void apply_ai_account_command(Settings& settings, const Json& change);

}  // namespace tovan
