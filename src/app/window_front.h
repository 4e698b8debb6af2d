#pragma once
// The window on this platform: the page served to a browser on loopback.
#include "app/app.h"

namespace tovan {

// Starts the window's server for the app's page files and sets the shell's
// on_window_shown (open and print a fresh address) and app.window_address (a
// fresh address for a second start to print). A failure is logged; the
// program goes on without a window.
void start_window_front(App& app);

}  // namespace tovan
