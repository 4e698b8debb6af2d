#pragma once
// The start-up repair of keeping the program running: while the switch is on,
// the scheduler's task is registered again when it is missing or not of the
// expected form. The switch itself is the window's command.
#include <memory>

#include "core/state.h"

namespace tovan {

void keep_running_check(AppState& state);
void start_keep_running_check(std::shared_ptr<AppState> state);

}  // namespace tovan
