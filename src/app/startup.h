#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/state.h"

namespace tovan {

// The start-up's activity line when no backend can answer a chat.
inline constexpr std::string_view k_no_backend_text =
    "No AI backend is ready to answer yet: switch one on in the window under AI & Models (an API key, Ollama, "
    "a ChatGPT sign-in, or Claude Code on this PC).";

// The start-up step: records the data folder, builds the shared state and
// starts the background work; shows the window unless started minimized.
void setup_app(App& app, const std::vector<std::string>& argv_with_program);

// Loads settings.json and identity.json, reconciles them, builds the state and
// saves the settings in full form.
std::shared_ptr<AppState> build_state(const std::filesystem::path& data_folder,
                                      std::function<void(const std::string&, const std::string&)> emit_event);
// Gives an empty PC id the id derived from this machine.
void check_pc_id(AppState& state);
// The server, the relay, the text copies, the keep-running check, the update
// loop and a model refresh.
void start_background_work(const std::shared_ptr<AppState>& state);

}  // namespace tovan
