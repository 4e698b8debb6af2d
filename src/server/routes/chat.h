#pragma once
// The chat completions route and the Ollama routes: thin handlers over the
// work of src/models, with the caller's going away passed on to it.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// POST /v1/chat/completions and /chat/completions (guard with the caller's
// address): the chat request handed to the backend its model names.
Task<Response> chat_completions(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// The Ollama routes (guard "Ollama").
Task<Response> ollama_status_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> ollama_ps_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> ollama_load_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> ollama_start_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
Task<Response> ollama_stop_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
