#pragma once
// The local HTTP API's server: started on the settings' port, started again on
// a new port, and its one-line status for the window.
#include <memory>
#include <string>

#include "core/state.h"

namespace tovan {

// (Re)starts the local HTTP API on the settings' port; returns at once. A
// running server is told to stop first and finishes its open requests.
void restart_server(std::shared_ptr<AppState> state);
// Tells the running server to stop (it finishes its open requests).
void stop_server(AppState& state);
// Replaces the server's status text and tells the window.
void set_server_status(AppState& state, std::string text);
std::string server_status(AppState& state);

}  // namespace tovan
