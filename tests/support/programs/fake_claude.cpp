// A stand-in for the `claude` command, put on PATH by tests. It does what the
// JSON file named by FAKE_CLAUDE_SCRIPT says:
//   record            file to write {argv, cwd, stdin, pid, grandchild, helper_replies} to
//   version_exit      exit code of "--version" (0), version_sleep_ms: its delay
//   sleep_ms          wait before answering
//   grandchild        start a child that sleeps (it keeps the pipes open)
//   transcript        write a transcript where Claude Code keeps it, for
//                     --session-id and --resume
//   approvals         JSON-RPC messages sent, one a line, to the helper that the
//                     --mcp-config file names; its answers are recorded
//   result_from_helper  print a result line holding the last helper answer's text
//   ignore_stdin      never read standard input (the prompt is not recorded)
//   stderr_flood      bytes of "Warning:" lines written to the error output
//                     before anything else is printed
//   stdout            lines to print; stdout_base64: raw bytes printed after them
//   stdout_partial    text printed last, without a line end (half a line)
//   stderr            text for the error output
//   stall             after printing, never end (until killed)
//   signal            after printing, die by this signal
//   exit_code         the exit code (0)
//   mark_answered     once everything is printed, the record gets "answered": true
//                     (off by default: a run that was started and left alone
//                     must not write its record again after a test forgot it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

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
  std::ofstream(temp, std::ios::binary) << record.dump(-1, ' ', false, json::error_handler_t::replace);
  std::rename(temp.c_str(), path.c_str());
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

std::string decode_base64(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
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

// Starts the helper exactly as the MCP configuration says, sends each message
// and reads one answer line for each message that has an id.
json talk_to_helper(const std::string& config_path, const json& messages) {
  json replies = json::array();
  auto config = json::parse(read_file(config_path), nullptr, false);
  if (config.is_discarded()) return replies;
  const json server = config["mcpServers"]["tovan"];
  std::vector<std::string> argv{server["command"].get<std::string>()};
  for (const auto& a : server["args"]) argv.push_back(a.get<std::string>());
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return replies;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return replies;
  ::close(in[0]);
  ::close(out[1]);
  FILE* answers = ::fdopen(out[0], "r");
  for (const auto& m : messages) {
    write_all(in[1], m.dump() + "\n");
    if (!m.contains("id") || m["id"].is_null()) continue;
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&line, &cap, answers);
    replies.push_back(n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string());
    std::free(line);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(answers);
  return replies;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  json script = json::object();
  if (const char* path = std::getenv("FAKE_CLAUDE_SCRIPT")) {
    auto parsed = json::parse(read_file(path), nullptr, false);
    if (parsed.is_object()) script = parsed;
  }
  const std::string record_path = script.value("record", std::string());

  if (args.size() == 1 && args[0] == "--version") {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("version_sleep_ms", 0)));
    write_all(1, "2.0.0 (Claude Code)\n");
    return script.value("version_exit", 0);
  }

  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  json record = {{"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}};

  if (script.value("grandchild", false)) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    record["grandchild"] = child;
  }
  // A run with "--print" and no "--" reads its prompt from standard input.
  bool has_prompt_arg = false;
  for (const auto& a : args) has_prompt_arg = has_prompt_arg || a == "--";
  if (!has_prompt_arg && !script.value("ignore_stdin", false)) record["stdin"] = read_all(0);
  write_record(record_path, record);

  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("sleep_ms", 0)));

  if (script.value("transcript", false)) {
    std::string session = arg_after(args, "--session-id");
    if (session.empty()) session = arg_after(args, "--resume");
    const char* home = std::getenv("HOME");
    if (!session.empty() && home) {
      std::string project;
      for (char c : std::string(cwd)) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      const std::string dir = std::string(home) + "/.claude/projects/" + project;
      std::filesystem::create_directories(dir);
      std::ofstream t(dir + "/" + session + ".jsonl", std::ios::app);
      t << json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", record.value("stdin", "")}}}}
               .dump()
        << "\n";
    }
  }

  if (script.contains("approvals")) {
    record["helper_replies"] = talk_to_helper(arg_after(args, "--mcp-config"), script["approvals"]);
    write_record(record_path, record);
  }

  if (const size_t flood = script.value("stderr_flood", size_t{0}); flood > 0) {
    const std::string line = "Warning: the disk is slow\n";
    std::string text;
    text.reserve(flood + line.size());
    while (text.size() < flood) text += line;
    write_all(2, text);
  }

  std::string out;
  for (const auto& line : script.value("stdout", json::array())) out += line.get<std::string>() + "\n";
  if (script.value("result_from_helper", false) && record.contains("helper_replies") &&
      !record["helper_replies"].empty()) {
    auto reply = json::parse(record["helper_replies"].back().get<std::string>(), nullptr, false);
    std::string text = reply.is_discarded() ? "" : reply["result"]["content"][0]["text"].get<std::string>();
    out += json{{"type", "result"}, {"result", text}}.dump() + "\n";
  }
  out += decode_base64(script.value("stdout_base64", std::string()));
  out += script.value("stdout_partial", std::string());
  write_all(1, out);
  write_all(2, script.value("stderr", std::string()));
  if (script.value("mark_answered", false)) {
    record["answered"] = true;
    write_record(record_path, record);
  }

  if (const int sig = script.value("signal", 0); sig > 0) {
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  if (script.value("stall", false) || script.value("signal", 0) > 0)
    for (;;) ::pause();
  return script.value("exit_code", 0);
}
