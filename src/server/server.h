#pragma once
// src/server is the local HTTP API the phone talks to: the HTTP/1.1 listener,
// the router (throttle, body limit, path, inputs, access check, in that order),
// the request guard and pairing, file replies, and the route table with its
// thin handlers in src/server/routes over the work of the other folders. The
// relay's requests reach the same router through the door the running server
// leaves in the state (core/local_api.h, server/local_door.h).
//
// Others may call this header: the server started on the settings' port,
// started again on a new port, and its one-line status for the window.
// guard.h's error reply shape is shared with the routes; the rest is internal.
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
