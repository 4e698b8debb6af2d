#pragma once
#include <memory>
#include <string>

#include "core/state.h"

namespace tovan {

// (Re)starts the local HTTP API on the settings' port; returns at once.
void restart_server(std::shared_ptr<AppState> state);
// Replaces the server's status text and tells the window.
void set_server_status(AppState& state, std::string text);
std::string server_status(AppState& state);

}  // namespace tovan
