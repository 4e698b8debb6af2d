#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "commands/dispatch.h"
#include "core/crash.h"

int main(int argc, char** argv) {
  const int code = tovan::run_main_guarded([&] { return tovan::run_main(argc, argv, tovan::dispatch_command); });
  // Background tasks may still be running: end without tearing down what they use.
  // Stores and the file log are written through at each change, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(code);
}
