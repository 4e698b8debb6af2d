#pragma once
// The work of the synced chats and pins routes, as plain functions that the
// route table's handlers call on the blocking pool after the guard admitted
// the caller. Each gives a status with either a JSON body or an error text
// for error_response.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/state.h"

namespace tovan::chats {

inline constexpr std::string_view k_chats_label = "Your chats";  // the four chat routes' guard label
inline constexpr std::string_view k_pins_label = "Chat sync";    // the pins route's guard label

inline constexpr std::string_view k_chat_not_here = "That chat isn't on this PC.";

struct ChatRouteReply {
  int status = 200;
  nlohmann::json body;  // the reply when error is empty
  std::string error;    // not empty: answer error_response(status, error)
  std::shared_ptr<const std::string> text;  // when set, the reply's JSON already written (body unused)
};

// GET /v1/tovan/chats: {"chats":[ChatSummary...]}.
ChatRouteReply synced_chats_get(AppState& state);
// GET /v1/tovan/chats/one, query key id ("" when absent): the stored chat, or 404.
ChatRouteReply synced_chat_get(AppState& state, std::string_view id);
// POST /v1/tovan/chats, the body a chat: the merged chat, or 400 with the merge's text.
ChatRouteReply synced_chat_put(AppState& state, const nlohmann::json& body);
// POST /v1/tovan/chats/forget, body key id: {"ok":true} whatever the removal gave.
ChatRouteReply synced_chat_remove(AppState& state, const nlohmann::json& body);
// POST /v1/tovan/pins, the body a map chat key -> pin: the whole merged map, or 500.
ChatRouteReply pins_post(AppState& state, const nlohmann::json& body);

}  // namespace tovan::chats
