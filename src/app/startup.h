#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "platform/network.h"
#include "core/state.h"

namespace tovan {

// The start-up's activity line when no backend can answer a chat: every
// backend of this build and the settings keys that switch it on (Claude
// Desktop and Cursor only where their windows can be driven).
std::string no_backend_text(bool drives_windows);
// That line for the first refresh's backend statuses; nullopt when at least
// one backend answers.
std::optional<std::string> no_backend_line(const std::map<std::string, std::string>& statuses, bool drives_windows);

// What the terminal shows at start, after the window's address: the phone's
// base addresses (each LAN address, then loopback), the port, the data folder
// and the file that keeps the access code. Never the code itself.
std::string start_banner(uint16_t port, const std::vector<platform::LanAddress>& lan,
                         const std::filesystem::path& data_folder);

// The start-up step: records the data folder, builds the shared state and
// starts the background work (the server first), then sets up the window's
// side (window_side) while the port is being bound; shows the window unless
// started minimized.
void setup_app(App& app, const std::vector<std::string>& argv_with_program, const std::function<void()>& window_side);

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
