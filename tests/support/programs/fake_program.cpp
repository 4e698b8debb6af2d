#include "fake_program.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fake {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    // A pipe may take only part of the text, so off moves on by what was accepted; errors other
    // than an interruption end the write silently.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_record(const std::string& path, const json& record) {
  if (path.empty()) return;
  const std::string temp = path + ".tmp";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // rename swaps it in, and a polling reader doesn't see half a record. Invalid UTF-8 is replaced
  // because dump() would otherwise throw.
  std::ofstream(temp, std::ios::binary) << record.dump(-1, ' ', false, json::error_handler_t::replace);
  std::rename(temp.c_str(), path.c_str());
}

std::string decode_base64(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits counts the bits available beyond one full byte. For "TQ==": T (19) gives bits -2, Q (16)
  // gives val 1232 and bits 4, and 1232 >> 4 is 77, "M". The "=" isn't in the table and ends the
  // loop.
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

std::optional<int> start(Run& run, int argc, char** argv, const char* script_variable,
                         std::string_view version_line) {
  run.args.assign(argv + 1, argv + argc);
  if (const char* path = std::getenv(script_variable)) {
    auto parsed = json::parse(read_file(path), nullptr, false);
    if (parsed.is_object()) run.script = parsed;
  }
  run.record_path = run.script.value("record", std::string());

  if (run.args.size() == 1 && run.args[0] == "--version") {
    std::this_thread::sleep_for(std::chrono::milliseconds(run.script.value("version_sleep_ms", 0)));
    write_all(1, std::string(version_line));
    return run.script.value("version_exit", 0);
  }

  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  run.cwd = cwd;
  run.record = {{"argv", run.args}, {"cwd", run.cwd}, {"pid", ::getpid()}};
  if (run.script.value("grandchild", false)) {
    // The child never exits by itself and inherits the output descriptors, so a reader waiting for
    // end of file on them keeps waiting until it is killed.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    run.record["grandchild"] = child;
  }
  return std::nullopt;
}

std::optional<std::string> read_prompt(const Run& run) {
  if (run.script.value("ignore_stdin", false)) return std::nullopt;
  return read_all(0);
}

void sleep_as_asked(const Run& run) {
  std::this_thread::sleep_for(std::chrono::milliseconds(run.script.value("sleep_ms", 0)));
}

void flood_stderr(const Run& run) {
  const size_t flood = run.script.value("stderr_flood", size_t{0});
  if (flood == 0) return;
  const std::string line = "Warning: the disk is slow\n";
  std::string text;
  // Only whole lines are added, so the text can overshoot: 100 asked for gives four 26-byte lines,
  // 104 bytes.
  text.reserve(flood + line.size());
  while (text.size() < flood) text += line;
  write_all(2, text);
}

void answer(const Run& run, std::string out) {
  // Base64 lets the script carry bytes that a JSON string can't hold. The partial text goes last
  // and gets no newline, so the output can end in the middle of a line.
  out += decode_base64(run.script.value("stdout_base64", std::string()));
  out += run.script.value("stdout_partial", std::string());
  write_all(1, out);
  write_all(2, run.script.value("stderr", std::string()));
}

int end(const Run& run) {
  // An ignored signal stays ignored across exec, hence the reset to the default before raising it.
  // The endless pause keeps a signalled or stalled run from reaching the normal exit code.
  const int sig = run.script.value("signal", 0);
  if (sig > 0) {
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  if (run.script.value("stall", false) || sig > 0)
    for (;;) ::pause();
  return run.script.value("exit_code", 0);
}

}  // namespace fake
