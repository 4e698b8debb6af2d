#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/state.h"

namespace tovan {

// Starts the relay task anew; an older task ends at its next tick.
void start_bridge(std::shared_ptr<AppState> state);
// Replaces the relay status text and tells the window.
void set_bridge_status(AppState& state, std::string text);

}  // namespace tovan
