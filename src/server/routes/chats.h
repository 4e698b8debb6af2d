/*
 * Declares coroutine handlers that share one signature, taking the state and the request as shared
 * pointers, so each can hold on to both while its store work runs elsewhere.
 */
#pragma once
// The synced chats and pins routes.
#include <memory>

#include "server/router.h"

namespace tovan {

Task<Response> synced_chats_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> synced_chat_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> synced_chat_put(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> synced_chat_remove(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> pins_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
