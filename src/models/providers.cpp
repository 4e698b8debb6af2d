/*
 * Holds the fixed table of API providers and turns a provider id plus the user's settings into
 * what a request needs. provider_entry looks up the row, takes the saved key and builds the base
 * address, from the settings for "custom" and from the outside-services table for the others.
 */
#include "models/providers.h"

#include <algorithm>

#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/chat_backends.h"

namespace tovan {

namespace {
// The hosts live in the outside-services table and the names in the chat
// backend table; the paths are fixed here.
constexpr ApiProvider k_providers[] = {
    {"claude", "anthropic", "/v1", "claude-opus-5"},
    {"deepseek", "deepseek", "/v1", "deepseek-v4-pro"},
    {"kimi", "moonshot", "/v1", "kimi-k3"},
    {"gemini", "gemini", "/v1beta/openai", "gemini-2.5-flash"},
    {"grok", "xai", "/v1", "grok-4"},
    {"perplexity", "perplexity", "", "sonar-pro"},
    {"openrouter", "openrouter", "/api/v1", "openai/gpt-5"},
    {"custom", "", "", ""},
};

}  // namespace

std::span<const ApiProvider> api_providers() { return k_providers; }

// The match is exact. The pointer leads into the static table, so it stays valid and nobody frees
// it.
const ApiProvider* find_api_provider(std::string_view id) {
  auto it = std::find_if(std::begin(k_providers), std::end(k_providers), [&](const ApiProvider& p) { return p.id == id; });
  return it == std::end(k_providers) ? nullptr : &*it;
}

// The perplexity row has an empty path, so its base is the bare host.
std::string provider_base(const ApiProvider& provider) {
  if (provider.service.empty()) return {};
  return without_trailing_slashes(service_url(provider.service)) + std::string(provider.path);
}

std::string openai_chat_url() { return without_trailing_slashes(service_url("openai")) + "/v1/chat/completions"; }

std::optional<ProviderTarget> provider_entry(const Settings& settings, std::string_view id) {
  const auto* row = find_api_provider(id);
  if (!row) return std::nullopt;
  std::string key;
  if (auto it = settings.api_keys.find(std::string(id)); it != settings.api_keys.end()) key = it->second;
  std::string base;
  if (row->id == "custom") {
    // White space goes first, since a trailing blank would hide the slashes behind it.
    base = without_trailing_slashes(trim_white(settings.custom_url));
    if (base.empty()) return std::nullopt;
  } else {
    if (key.empty()) return std::nullopt;
    base = provider_base(*row);
  }
  // Every id in k_providers also needs a row in the chat backend table, because the lookup's
  // result is dereferenced as it is.
  return ProviderTarget{std::move(base), std::string(find_chat_backend(id)->name), std::move(key)};
}

}  // namespace tovan
