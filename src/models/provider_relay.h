#pragma once
// The relay to the OpenAI-compatible upstreams (the OpenAI API, the API
// providers, Ollama): a streamed answer passes through byte for byte as it
// arrives, a whole answer comes back as JSON, an upstream error as an ErrorBody
// with the upstream's own status.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

// One request to an OpenAI-compatible upstream.
struct ProviderCall {
  std::string url;                 // its chat-completions address
  std::string label;               // "backend/model", for the activity line
  std::string name;                // the upstream's name in messages
  std::string unreachable_hint;    // added after "Couldn't reach {name}." (with its leading space)
  std::optional<std::string> key;  // sent as a bearer token
  nlohmann::json body;             // sent as it is
  bool stream = false;             // the caller asked for a stream
  // Fires when the caller goes away (may be null): the upstream request is
  // then cancelled, whether its head has come or its stream flows, and
  // nothing more is logged for it.
  std::shared_ptr<StopSignal> caller_gone;
};

boost::asio::awaitable<ChatReply> relay_provider_chat(std::shared_ptr<AppState> state, ProviderCall call);

// The message of an upstream's error body: error.message, else a string
// "error", else the body folded and clipped to 300 characters.
std::string upstream_error_message(std::string_view body);
// choices[0].message.content of a whole answer, else the empty text.
std::string whole_answer_text(const nlohmann::json& answer);
// choices[0].delta.content of a stream payload, when it is a string.
std::optional<std::string> delta_text(std::string_view payload);

}  // namespace tovan
