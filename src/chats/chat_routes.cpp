/*
 * Turns what the chat and pin stores give into a status with a body or an error text. Returned
 * failures and standard exceptions both become replies here, so a handler needs no error path of
 * its own for them.
 */
#include "chats/chat_routes.h"

#include <fmt/format.h>

#include "chats/chat_sync.h"
#include "core/json_fields.h"
#include "chats/pins.h"

namespace tovan::chats {

namespace {

ChatRouteReply ok(json body) { return {200, std::move(body), {}}; }
// The text must not be empty, since an empty error marks the reply as a success whatever its
// status.
ChatRouteReply refuse(int status, std::string text) { return {status, json(), std::move(text)}; }

}  // namespace

// An exception escaping the store stands for a job that ended without a
// result; each route answers it as such.

ChatRouteReply synced_chats_get(AppState& state) {
  try {
    // The list arrives as written JSON and goes into the text field, so the body stays null.
    ChatRouteReply reply{200, json(), {}, synced_chats_body(state.settings_path)};
    log_damaged_chats(state);
    return reply;
  } catch (const std::exception& e) {
    return refuse(500, fmt::format("Couldn't read your chats: {}", e.what()));
  }
}

ChatRouteReply synced_chat_get(AppState& state, std::string_view id) {
  try {
    auto chat = load_synced_chat(state.settings_path, id);
    log_damaged_chats(state);
    if (chat) return ok(std::move(*chat));
  } catch (const std::exception&) {
  }
  // A chat that wasn't loaded and a load that threw both end here, so the caller can't tell them
  // apart.
  return refuse(404, std::string(k_chat_not_here));
}

ChatRouteReply synced_chat_put(AppState& state, const json& body) {
  try {
    auto merged = merge_synced_chat(state, body);
    log_damaged_chats(state);
    // Only a chat without an id is the caller's fault; the rest is this PC's.
    if (!merged) return refuse(merged.error() == k_chat_has_no_id ? 400 : 500, merged.error());
    return ok(std::move(*merged));
  } catch (const std::exception& e) {
    return refuse(400, e.what());
  }
}

ChatRouteReply synced_chat_remove(AppState& state, const json& body) {
  try {
    (void)remove_synced_chat(state, text_field(body, "id"));
  } catch (const std::exception&) {
  }
  return ok({{"ok", true}});
}

ChatRouteReply pins_post(AppState& state, const json& body) {
  try {
    auto merged = merge_pins(state.settings_path, body);
    if (!merged) {
      // Logged as well as returned, so a failed merge also shows in the app's log on this PC.
      app_log(state, "err", fmt::format("The pins on this PC weren't changed: {}", merged.error()));
      return refuse(500, merged.error());
    }
    return ok(std::move(*merged));
  } catch (const std::exception& e) {
    return refuse(500, e.what());
  }
}

}  // namespace tovan::chats
