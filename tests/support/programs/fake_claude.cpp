// A stand-in for the `claude` command, put on PATH by tests. It does what the
// JSON file named by FAKE_CLAUDE_SCRIPT says: the keys every fake takes
// (fake_program.h), with the record holding {argv, cwd, stdin, pid,
// grandchild, helper_replies}, and:
//   transcript        write a transcript where Claude Code keeps it, for
//                     --session-id and --resume
//   approvals         JSON-RPC messages sent, one a line, to the helper that the
//                     --mcp-config file names; its answers are recorded
//   result_from_helper  print a result line holding the last helper answer's text
//   stdout            lines to print
//   mark_answered     once everything is printed, the record gets "answered": true
//                     (off by default: a run that was started and left alone
//                     must not write its record again after a test forgot it)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_program.h"

extern char** environ;

namespace {

using fake::json;

// Starts the helper exactly as the MCP configuration says, sends each message
// and reads one answer line for each message that has an id.
json talk_to_helper(const std::string& config_path, const json& messages) {
  json replies = json::array();
  auto config = json::parse(fake::read_file(config_path), nullptr, false);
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
    fake::write_all(in[1], m.dump() + "\n");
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
  fake::Run run;
  if (auto code = fake::start(run, argc, argv, "FAKE_CLAUDE_SCRIPT", "2.0.0 (Claude Code)\n")) return *code;
  const json& script = run.script;
  json& record = run.record;

  // A run with "--print" and no "--" reads its prompt from standard input.
  bool has_prompt_arg = false;
  for (const auto& a : run.args) has_prompt_arg = has_prompt_arg || a == "--";
  if (!has_prompt_arg)
    if (auto prompt = fake::read_prompt(run)) record["stdin"] = *prompt;
  run.save_record();

  fake::sleep_as_asked(run);

  if (script.value("transcript", false)) {
    std::string session = fake::arg_after(run.args, "--session-id");
    if (session.empty()) session = fake::arg_after(run.args, "--resume");
    const char* home = std::getenv("HOME");
    if (!session.empty() && home) {
      std::string project;
      for (char c : run.cwd) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      const std::string dir = std::string(home) + "/.claude/projects/" + project;
      std::filesystem::create_directories(dir);
      std::ofstream t(dir + "/" + session + ".jsonl", std::ios::app);
      t << json{{"type", "user"}, {"cwd", run.cwd}, {"message", {{"role", "user"}, {"content", record.value("stdin", "")}}}}
               .dump()
        << "\n";
    }
  }

  if (script.contains("approvals")) {
    record["helper_replies"] = talk_to_helper(fake::arg_after(run.args, "--mcp-config"), script["approvals"]);
    run.save_record();
  }

  fake::flood_stderr(run);

  std::string out;
  for (const auto& line : script.value("stdout", json::array())) out += line.get<std::string>() + "\n";
  if (script.value("result_from_helper", false) && record.contains("helper_replies") &&
      !record["helper_replies"].empty()) {
    auto reply = json::parse(record["helper_replies"].back().get<std::string>(), nullptr, false);
    std::string text = reply.is_discarded() ? "" : reply["result"]["content"][0]["text"].get<std::string>();
    out += json{{"type", "result"}, {"result", text}}.dump() + "\n";
  }
  fake::answer(run, std::move(out));
  if (script.value("mark_answered", false)) {
    record["answered"] = true;
    run.save_record();
  }
  return fake::end(run);
}
