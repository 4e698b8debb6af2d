// A stand-in for sherpa-onnx-offline-tts, put on PATH or in the engine folder.
// It does what the JSON file named by FAKE_TTS_SCRIPT says: the keys every
// fake takes (fake_program.h), with the record holding {argv, cwd, pid,
// library_path}, plus
//   wav_bytes   the size of the sound file written to --output-filename
//               (1,000 by default; 44 is a header without sound; 0 writes none)
// The record is saved before it stalls or ends.
#include <cstdlib>
#include <string>

#include "fake_program.h"

namespace {

std::string wav(size_t size) {
  std::string bytes = "RIFF";
  bytes.resize(std::max<size_t>(size, 4), '\0');
  if (size >= 12) bytes.replace(8, 4, "WAVE");
  bytes.resize(size);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  fake::Run run;
  if (auto code = fake::start(run, argc, argv, "FAKE_TTS_SCRIPT", "sherpa-onnx 1.13.8\n")) return *code;
  const char* libs = std::getenv("LD_LIBRARY_PATH");
  run.record["library_path"] = libs ? libs : "";
  run.save_record();
  std::string output;
  for (const auto& a : run.args)
    if (a.rfind("--output-filename=", 0) == 0) output = a.substr(18);
  const size_t size = run.script.value("wav_bytes", 1000);
  if (!output.empty() && size > 0) {
    FILE* f = std::fopen(output.c_str(), "wb");
    if (f) {
      const auto bytes = wav(size);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  fake::sleep_as_asked(run);
  fake::answer(run, "");
  return fake::end(run);
}
