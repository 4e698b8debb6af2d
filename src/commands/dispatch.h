#pragma once
#include "platform/shell.h"

namespace tovan {

// Answers one page call of a program command. False when the name is none of
// the program's commands (the call has then been refused already).
bool dispatch_command(platform::CommandCall call);

}  // namespace tovan
