#pragma once
// The OpenAI-compatible API providers reached with the user's own keys.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace tovan {

struct ApiProvider {
  std::string_view id;       // the backend id in model ids
  std::string_view service;  // its host's row in the outside-services table; empty for custom
  std::string_view path;     // of the OpenAI-compatible API under that host
  std::string_view default_model;
};

// The eight rows in their fixed order (claude, deepseek, kimi, gemini, grok,
// perplexity, openrouter, custom).
std::span<const ApiProvider> api_providers();
const ApiProvider* find_api_provider(std::string_view id);
// A row's base address: its host from the outside-services table followed by
// its path ("{}/models" and "{}/chat/completions" under it); empty for custom.
std::string provider_base(const ApiProvider& provider);

// The OpenAI API's chat-completions address.
std::string openai_chat_url();

struct ProviderTarget {
  std::string base;
  std::string label;  // the backend's name in messages
  std::string key;  // empty only for a keyless custom server
};

// Everything a request to the provider needs, or nullopt: no such provider,
// no saved key, or (custom) no address.
std::optional<ProviderTarget> provider_entry(const Settings& settings, std::string_view id);

}  // namespace tovan
