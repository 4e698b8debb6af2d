#include <gtest/gtest.h>

#include "core/settings.h"
#include "models/providers.h"

namespace tovan {
namespace {

// Test builds point every outside service at http://127.0.0.1:1.
constexpr const char* k_host = "http://127.0.0.1:1";

TEST(ApiProviders, TheTableHoldsTheEightRowsInOrder) {
  std::vector<std::string> ids;
  for (const auto& p : api_providers()) ids.emplace_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "deepseek", "kimi", "gemini", "grok", "perplexity", "openrouter",
                                           "custom"}));
  EXPECT_EQ(find_api_provider("openrouter")->default_model, "openai/gpt-5");
  EXPECT_EQ(find_api_provider("custom")->default_model, "");
  EXPECT_EQ(find_api_provider("openai"), nullptr);
}

TEST(ApiProviders, ProviderEntryNeedsAKeyOrForCustomAnAddress) {
  Settings s;
  s.api_keys = {{"claude", "k-claude"}, {"gemini", "k-gem"}, {"perplexity", "k-ppx"}, {"openrouter", "k-or"},
                {"deepseek", ""}, {"openai", "k-openai"}, {"ollama", "k"}, {"chatgpt", "k"}, {"claude-cli", "k"}};
  struct Case {
    std::string id;
    std::optional<std::string> base;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"claude", std::string(k_host) + "/v1", "Claude API"},
      {"gemini", std::string(k_host) + "/v1beta/openai", "Gemini API"},
      {"perplexity", std::string(k_host), "Perplexity API"},
      {"openrouter", std::string(k_host) + "/api/v1", "OpenRouter"},
      {"deepseek", std::nullopt, ""},  // stored but empty
      {"kimi", std::nullopt, ""},      // not stored
      {"openai", std::nullopt, ""},
      {"ollama", std::nullopt, ""},
      {"chatgpt", std::nullopt, ""},
      {"claude-cli", std::nullopt, ""},
      {"Claude", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto entry = provider_entry(s, c.id);
    ASSERT_EQ(entry.has_value(), c.base.has_value()) << c.id;
    if (!entry) continue;
    EXPECT_EQ(entry->base, *c.base) << c.id;
    EXPECT_EQ(entry->label, c.label);
    EXPECT_EQ(entry->key, s.api_keys[c.id]);
  }
}

TEST(ApiProviders, CustomTakesTheCleanedAddressAndNeedsNoKey) {
  Settings s;
  s.custom_url = "  http://box.lan:8000/v1// \t";
  auto entry = provider_entry(s, "custom");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->base, "http://box.lan:8000/v1");
  EXPECT_EQ(entry->label, "Custom API (OpenAI-compatible)");
  EXPECT_EQ(entry->key, "");
  s.api_keys["custom"] = "k";
  EXPECT_EQ(provider_entry(s, "custom")->key, "k");
  for (const auto* blank : {"", "   ", "//"}) {
    s.custom_url = blank;
    EXPECT_FALSE(provider_entry(s, "custom")) << blank;
  }
}

TEST(ApiProviders, OpenAiChatAddressIsUnderItsHost) {
  EXPECT_EQ(openai_chat_url(), std::string(k_host) + "/v1/chat/completions");
}

}  // namespace
}  // namespace tovan
