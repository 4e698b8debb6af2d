// What the ChatGPT sign-in and back end send: stream events, the tokens'
// payloads and the sign-in page's answer in the browser's address. Each reader
// takes any bytes without failing, and a stream event keeps its delta whole.
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "models/chatgpt_chat.h"
#include "models/chatgpt_sign_in.h"
#include "models/chatgpt_tokens.h"

namespace tovan::fuzz {

void run_one(std::string_view input) {
  const auto event = read_chatgpt_event(input);
  if (event.kind == ChatgptEvent::delta) {
    // A delta is the event's own text, never more than it holds.
    FUZZ_CHECK(event.text.size() <= input.size());
  }
  (void)jwt_payload(input);
  (void)account_id_claim(input);
  (void)chatgpt_email(input);
  const auto form = decode_form(input);
  // Each byte gives at most one character (an invalid one, U+FFFD, takes three bytes).
  for (const auto& [key, value] : form) FUZZ_CHECK(key.size() + value.size() <= 3 * input.size());
  // A delta written into the phone's chunk reads back as the same text.
  if (event.kind == ChatgptEvent::delta) {
    const auto chunk = build_chunk("r", "chatgpt/m", nlohmann::ordered_json{{"content", event.text}}, std::nullopt);
    FUZZ_CHECK(chunk.starts_with("data: ") && chunk.ends_with("\n\n"));
    const auto back = nlohmann::json::parse(chunk.substr(6, chunk.size() - 8));
    FUZZ_CHECK(back["choices"][0]["delta"]["content"] == event.text);
  }
}

}  // namespace tovan::fuzz
