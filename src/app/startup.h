#pragma once
#include <string>
#include <vector>

#include "app/app.h"

namespace tovan {

// The start-up step: records the data folder, builds the shared state and
// starts the background work; shows the window unless started minimized.
void setup_app(App& app, const std::vector<std::string>& argv_with_program);

}  // namespace tovan
