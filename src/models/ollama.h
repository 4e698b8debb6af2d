#pragma once
// The phone's Ollama routes: is it up and what lies on disk, what is loaded,
// loading and unloading a model, starting and stopping Ollama. Each function
// is the route's work after its guard ("Ollama").
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/chat_replies.h"

namespace tovan {

// The ollama_url setting without trailing "/".
std::string ollama_base(AppState& state);
// GET /api/version answers with a 2xx status within the probe limit (3 s).
boost::asio::awaitable<bool> ollama_up(std::shared_ptr<AppState> state);

// OLLAMA_MODELS, else the profile folder joined with ".ollama" and "models".
std::filesystem::path ollama_models_dir();
// "{model}:{tag}" of every pulled model of the default registry, sorted by bytes.
std::vector<std::string> ollama_model_names(const std::filesystem::path& models_dir);

// GET /v1/tovan/ollama → {"models":[...],"running":bool}
boost::asio::awaitable<ChatReply> ollama_status(std::shared_ptr<AppState> state);
// GET /v1/tovan/ollama/ps → Ollama's /api/ps answer as it came, else {"models":[]}
boost::asio::awaitable<ChatReply> ollama_ps(std::shared_ptr<AppState> state);
// POST /v1/tovan/ollama/load {model, on} → {"ok":true}, or 502 {"error":{"message"}}
boost::asio::awaitable<ChatReply> ollama_load(std::shared_ptr<AppState> state, nlohmann::json body);
// POST /v1/tovan/ollama/start → {"running":bool}
boost::asio::awaitable<ChatReply> ollama_start(std::shared_ptr<AppState> state);
// POST /v1/tovan/ollama/stop → {"running":bool}
boost::asio::awaitable<ChatReply> ollama_stop(std::shared_ptr<AppState> state);

}  // namespace tovan
