// What the provider relay reads out of an upstream's bodies.
#include <fmt/format.h>

#include "core/fast_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/provider_relay.h"

namespace tovan {

using nlohmann::json;

// An error object without a string message falls through to the folded body: {"error":{"code":5}}
// comes back as that very text, so the reader still sees what the upstream sent.
std::string upstream_error_message(std::string_view body) {
  const auto text = utf8_lossy(body);
  const auto value = parse_other_json(text);
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end()) {
      if (error->is_object())
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          return message->get<std::string>();
      if (error->is_string()) return error->get<std::string>();
    }
  }
  return squash_and_clip(text, 300);
}

// Walks a pointer down the answer without copying, and gives up with the empty text at the first
// step that is missing or has the wrong type; a null content ends the same way.
std::string whole_answer_text(const json& answer) {
  const json* at = &answer;
  for (const auto step : {"choices", "0", "message", "content"}) {
    // "0" stands for the first array element. The empty check must come before the index, which
    // nlohmann does not check.
    if (std::string_view(step) == "0") {
      if (!at->is_array() || at->empty()) return {};
      at = &(*at)[0];
      continue;
    }
    if (!at->is_object()) return {};
    auto it = at->find(step);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// An end mark such as [DONE] is no JSON object and gives nullopt.
std::optional<std::string> delta_text(std::string_view payload) {
  const auto value = parse_other_json(payload);
  if (!value.is_object()) return std::nullopt;
  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace tovan
