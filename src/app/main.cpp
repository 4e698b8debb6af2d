#include "app/app.h"
#include "core/crash.h"

int main(int argc, char** argv) {
  return tovan::run_main_guarded([&] { return tovan::run_main(argc, argv); });
}
