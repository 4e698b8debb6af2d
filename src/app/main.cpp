#include "app/app.h"
#include "core/crash.h"

int main(int argc, char** argv) {
  try {
    return tovan::run_main(argc, argv);
  } catch (...) {
    tovan::log_crash(tovan::current_exception_message());
    return tovan::k_crash_exit_code;
  }
}
