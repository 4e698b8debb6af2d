#pragma once
// The backend chatgpt: a chat request answered through the user's ChatGPT
// sign-in by the ChatGPT back end's Responses endpoint (streamed), in the
// OpenAI chat-completion shapes. Pictures the model makes are saved on this PC
// and handed to the phone as Base64 text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

// The instructions used when the request's system messages say nothing.
inline constexpr std::string_view k_chatgpt_default_instructions =
    "You are chatting with the user on their computer. The app carrying this conversation is called Tovan; it is not "
    "you. Never call yourself Tovan or answer to that name \u2014 you are the model you are, and you say so plainly if "
    "asked. Be clear and direct.";

// The Responses request for the chat request's messages.
nlohmann::json chatgpt_request_body(const std::string& model, const nlohmann::json& request,
                                    const std::string& session_id);

// One event "data: {chunk}\n\n" of a chat.completion.chunk; finish_reason
// null when none is given.
std::string build_chunk(std::string_view reply_id, std::string_view model_id, const nlohmann::ordered_json& delta,
                        std::optional<std::string_view> finish_reason);

// What one event of the back end's stream means.
struct ChatgptEvent {
  enum Kind { ignored, delta, picture, completed, failed } kind = ignored;
  std::string text;  // the delta, the picture's Base64 text or the failure message
};
ChatgptEvent read_chatgpt_event(std::string_view payload);

// The chat route's backend chatgpt: (state, model after "chatgpt/", the
// request body, the request's stream flag).
boost::asio::awaitable<ChatReply> chat_via_chatgpt(std::shared_ptr<AppState> state, std::string model,
                                                   nlohmann::json request, bool stream);

}  // namespace tovan
