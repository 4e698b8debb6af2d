// A stand-in for ComfyUI's Python, put where start-comfy looks for one. It
// does what the JSON file named by FAKE_PYTHON_SCRIPT says: the keys every fake
// takes (fake_program.h), with the record holding {argv, cwd, pid, sid,
// stdin}, and it prints "ComfyUI starting" and "warming up" on its standard
// output and error. The record also names the program as it was started
// (argv[0]).
#include <unistd.h>

#include <climits>
#include <string>

#include "fake_program.h"

int main(int argc, char** argv) {
  fake::Run run;
  if (auto code = fake::start(run, argc, argv, "FAKE_PYTHON_SCRIPT", "Python 3.11.2\n")) return *code;
  run.record["program"] = argv[0];
  run.record["sid"] = ::getsid(0);
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  run.record["stdin"] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  fake::write_all(1, "ComfyUI starting\n");
  fake::write_all(2, "warming up\n");
  run.save_record();
  fake::sleep_as_asked(run);
  return fake::end(run);
}
