#pragma once
// GET /v1/models and /models (guard "Model list"): the switched-on models
// after a full refresh, and with ?chats=1 the Claude Desktop chats as well.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_model_list_label = "Model list";

Task<Response> model_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
