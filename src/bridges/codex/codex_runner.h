#pragma once
// The Codex runner: answers one chat with the `codex` program on this PC,
// continuing the Codex session that belongs to the phone's chat.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "models/chat_replies.h"

namespace tovan::codex {

// Answers the request (model: the name after "codex-cli/"; the body's keys
// messages, tovan_session, tovan_folder and codex_session) with Codex's last
// agent message, or an error text. Blocking, with no time limit: a stop
// through stop_codex_run ends it.
ToolOutcome run_codex(AppState& state, const std::string& model, const nlohmann::json& body);

// Makes the chat route answer "codex-cli/…" models with run_codex and the
// model refresh list Codex's models.
void register_codex_backend();

// The message's text with notes naming its saved pictures and files.
std::string codex_message_text(AppState& state, const nlohmann::json& content);
// True when a session is expected and the reported one is missing or differs.
bool session_id_mismatch(const std::optional<std::string>& expected, const std::optional<std::string>& reported);
// ASCII letters, digits, ".", "_" and "-", not beginning with "-".
bool is_valid_codex_model(std::string_view model);
// "request:" and a random version-4 UUID.
std::string request_chat_key();
// The run error, else "Codex ended without a reply ({wait}). {first 300 characters of stderr}".
std::string codex_failure_text(const std::optional<std::string>& run_error, std::string_view err,
                               std::string_view wait_outcome);

}  // namespace tovan::codex
