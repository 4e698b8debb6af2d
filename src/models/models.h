#pragma once
// The model list: every model each backend offers, with its on/off flag, and
// one status text per backend for the window.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// (model name, display name).
using ModelPair = std::pair<std::string, std::string>;

// One refresh of the model list: waits its turn (one refresh at a time, in
// the order asked), asks every backend one after another, records first
// sights in `known` and `disabled`, saves the settings, then replaces models
// and backend statuses. Never fails: a backend's failure becomes its status.
// Gives the new list.
boost::asio::awaitable<std::vector<ModelEntry>> gather_models(std::shared_ptr<AppState> state);
// Starts a refresh in the background and does not wait for it.
void start_model_refresh(std::shared_ptr<AppState> state);

std::vector<ModelPair> name_pairs(const std::vector<std::string>& names);

// The readers of one element of a backend's model array: the model (or the
// pair), or nothing when the element is skipped.
std::optional<std::string> keep_openai_chat_model(const nlohmann::json& item);
std::optional<std::string> chatgpt_listed_slug(const nlohmann::json& item);
std::optional<std::string> ollama_model_name(const nlohmann::json& item);
std::optional<ModelPair> provider_model_pair(const nlohmann::json& item);

// Whether an OpenAI model (its name without "openai/") starts switched off
// when a refresh first lists it: dated snapshots, old families, previews.
bool off_on_first_sight(std::string_view openai_model);

// The status of a backend that listed n models: "1 model", "3 models".
std::string models_status(size_t n);
// Whether a backend's status says it answers chats: it listed its models, even
// none (the Codex CLI answers without its model cache).
bool status_means_ready(std::string_view status);

// The phone's list elements {id, object, owned_by} of the switched-on models.
nlohmann::json model_list_entries(const std::vector<ModelEntry>& models);
// Every Claude Desktop chat on this PC as an element
// {id: "claude-desktop-id/…", object, owned_by, name}, newest first.
boost::asio::awaitable<nlohmann::json> list_desktop_chat_models();
// GET /v1/models after its guard: a full refresh, then {"object": "list",
// "data": [...]} with the chats added when asked for and Claude Desktop is on.
boost::asio::awaitable<nlohmann::json> model_list_reply(std::shared_ptr<AppState> state, bool with_chats);

}  // namespace tovan
