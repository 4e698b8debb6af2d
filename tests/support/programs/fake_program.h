#pragma once
// What the stand-in programs (fake_claude, fake_codex) share: the script they
// read from a file named by an environment variable, the record of how they
// were started, and the ways they answer and misbehave. Every fake takes the
// same script keys for these:
//   record            file to write the record to ({argv, cwd, pid, ...})
//   version_exit      exit code of "--version" (0); version_sleep_ms: its delay
//   grandchild        start a child that sleeps (it keeps the pipes open)
//   ignore_stdin      never read standard input (the prompt is not recorded)
//   sleep_ms          wait before answering
//   stderr_flood      bytes of "Warning:" lines written to the error output
//                     before anything else is printed
//   stdout_base64     raw bytes printed after the fake's own lines
//   stdout_partial    text printed last, without a line end (half a line)
//   stderr            text for the error output
//   stall             after printing, never end (until killed)
//   signal            after printing, die by this signal
//   exit_code         the exit code (0)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

using nlohmann::json;

std::string read_all(int fd);
void write_all(int fd, const std::string& text);
std::string read_file(const std::string& path);
// Written whole through a sibling file, so a test never reads half a record.
void write_record(const std::string& path, const json& record);
std::string decode_base64(const std::string& in);
// The value after `name` in the arguments, or empty.
std::string arg_after(const std::vector<std::string>& args, const std::string& name);

struct Run {
  std::vector<std::string> args;
  json script = json::object();  // empty when the file is missing or unreadable
  std::string record_path;
  std::string cwd;
  json record;  // {argv, cwd, pid, grandchild}

  void save_record() const { write_record(record_path, record); }
};

// Reads the script named by `script_variable`. Answers "--version" with
// `version_line` and gives the exit code to end with; otherwise starts the
// record (and the grandchild when asked) and gives nothing.
std::optional<int> start(Run& run, int argc, char** argv, const char* script_variable,
                         std::string_view version_line);
// Standard input, whole, unless the script says to ignore it.
std::optional<std::string> read_prompt(const Run& run);
void sleep_as_asked(const Run& run);
void flood_stderr(const Run& run);
// Prints `out` followed by the script's raw bytes and half line, then its
// error text.
void answer(const Run& run, std::string out);
// Dies by the script's signal, stalls, or gives its exit code.
int end(const Run& run);

}  // namespace fake
