// A stand-in for whisper-cli, put on PATH. It does what the JSON file named by
// FAKE_WHISPER_SCRIPT says: the keys every fake takes (fake_program.h), with
// the record holding {argv, cwd, pid, model_here, sound_here} (whether the
// -m and -f files exist from its working folder), plus
//   help_exit   the exit code of "--help" (0)
//   progress    percents written as progress lines on the error output
//   transcript  the text on its standard output
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_program.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    const char* file = std::getenv("FAKE_WHISPER_SCRIPT");
    const auto script = nlohmann::json::parse(file ? fake::read_file(file) : std::string(), nullptr, false);
    fake::write_all(1, "usage: whisper-cli [options] file0 file1 ...\n");
    return script.is_object() ? script.value("help_exit", 0) : 0;
  }
  fake::Run run;
  if (auto code = fake::start(run, argc, argv, "FAKE_WHISPER_SCRIPT", "whisper 1.7\n")) return *code;
  run.record["model_here"] = ::access(fake::arg_after(run.args, "-m").c_str(), R_OK) == 0;
  run.record["sound_here"] = ::access(fake::arg_after(run.args, "-f").c_str(), R_OK) == 0;
  run.save_record();
  for (const auto& p : run.script.value("progress", nlohmann::json::array()))
    fake::write_all(2, "whisper_print_progress_callback: progress =  " + std::to_string(p.get<int>()) + "%\n");
  fake::sleep_as_asked(run);
  fake::answer(run, run.script.value("transcript", std::string()));
  return fake::end(run);
}
