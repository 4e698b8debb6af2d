// A stand-in for the `codex` command, put on PATH by tests. It does what the
// JSON file named by FAKE_CODEX_SCRIPT says:
//   record          file to write {argv, cwd, stdin, pid, grandchild} to
//   version_exit    exit code of "--version" (0); version_sleep_ms: its delay
//   thread          the id announced by "thread.started" ("$resume": the id
//                   after "resume"; absent: no announcement)
//   reply           an agent message, then "turn.completed"
//   stdout          further lines printed as they are (JSON objects dumped)
//   stdout_base64   raw bytes printed after them
//   stdout_partial  text printed last, without a line end (dies mid-line)
//   stderr          text for the error output
//   rollout         append the turn to $CODEX_HOME/sessions/2026/rollout-<thread>.jsonl
//                   (session_meta first when the file is new)
//   rollout_open    leave the turn open in the rollout (task_started last)
//   grandchild      start a child that sleeps (it keeps the pipes open)
//   sleep_ms        wait before printing; stall: never end after printing
//   exit_code       the exit code (0); signal: die by this signal instead
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

json message(const std::string& role, const std::string& text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", role},
            {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}}}}}};
}

void append_rollout(const std::string& thread, const std::string& cwd, const std::string& model,
                    const std::string& prompt, const json& script) {
  const char* home = std::getenv("CODEX_HOME");
  if (!home || thread.empty()) return;
  const std::string dir = std::string(home) + "/sessions/2026";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/rollout-" + thread + ".jsonl";
  const bool fresh = !std::filesystem::exists(path);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (fresh) out << json{{"type", "session_meta"}, {"payload", {{"id", thread}, {"cwd", cwd}}}}.dump() << "\n";
  out << json{{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}}.dump() << "\n";
  out << json{{"type", "turn_context"}, {"payload", {{"model", model}}}}.dump() << "\n";
  out << message("user", prompt).dump() << "\n";
  if (script.value("rollout_open", false)) return;
  if (script.contains("reply")) out << message("assistant", script["reply"].get<std::string>()).dump() << "\n";
  out << json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  json script = json::object();
  if (const char* path = std::getenv("FAKE_CODEX_SCRIPT")) {
    auto parsed = json::parse(read_file(path), nullptr, false);
    if (parsed.is_object()) script = parsed;
  }
  const std::string record_path = script.value("record", std::string());

  if (args.size() == 1 && args[0] == "--version") {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("version_sleep_ms", 0)));
    write_all(1, "codex-cli 0.50.0\n");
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
  const std::string prompt = read_all(0);
  record["stdin"] = prompt;
  write_record(record_path, record);

  std::string model, resumed;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "resume" && i + 5 < args.size()) resumed = args[i + 5];
  }
  std::string thread = script.value("thread", std::string());
  if (thread == "$resume") thread = resumed;

  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("sleep_ms", 0)));
  if (script.value("rollout", false)) append_rollout(thread, cwd, model, prompt, script);

  std::string out;
  if (script.contains("thread")) out += json{{"type", "thread.started"}, {"thread_id", thread}}.dump() + "\n";
  for (const auto& line : script.value("stdout", json::array()))
    out += (line.is_string() ? line.get<std::string>() : line.dump()) + "\n";
  if (script.contains("reply")) {
    out += json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", script["reply"]}}}}.dump() + "\n";
    out += json{{"type", "turn.completed"}}.dump() + "\n";
  }
  out += decode_base64(script.value("stdout_base64", std::string()));
  out += script.value("stdout_partial", std::string());
  write_all(1, out);
  write_all(2, script.value("stderr", std::string()));

  if (const int sig = script.value("signal", 0); sig > 0) {
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  if (script.value("stall", false) || script.value("signal", 0) > 0)
    for (;;) ::pause();
  return script.value("exit_code", 0);
}
