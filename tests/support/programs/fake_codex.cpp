// A stand-in for the `codex` command, put on PATH by tests. It does what the
// JSON file named by FAKE_CODEX_SCRIPT says: the keys every fake takes
// (fake_program.h), with the record holding {argv, cwd, stdin, pid,
// grandchild}, and:
//   thread          the id announced by "thread.started" ("$resume": the id
//                   after "resume"; absent: no announcement)
//   reply           an agent message, then "turn.completed"
//   stdout          further lines printed as they are (JSON objects dumped)
//   rollout         append the turn to $CODEX_HOME/sessions/2026/rollout-<thread>.jsonl
//                   (session_meta first when the file is new)
//   rollout_open    leave the turn open in the rollout (task_started last)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_program.h"

namespace {

using fake::json;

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
  fake::Run run;
  if (auto code = fake::start(run, argc, argv, "FAKE_CODEX_SCRIPT", "codex-cli 0.50.0\n")) return *code;
  const json& script = run.script;
  const std::string prompt = fake::read_prompt(run).value_or(std::string());
  if (!script.value("ignore_stdin", false)) run.record["stdin"] = prompt;
  run.save_record();

  std::string model, resumed;
  for (size_t i = 0; i + 1 < run.args.size(); ++i) {
    if (run.args[i] == "--model") model = run.args[i + 1];
    if (run.args[i] == "resume" && i + 5 < run.args.size()) resumed = run.args[i + 5];
  }
  std::string thread = script.value("thread", std::string());
  if (thread == "$resume") thread = resumed;

  fake::sleep_as_asked(run);
  if (script.value("rollout", false)) append_rollout(thread, run.cwd, model, prompt, script);

  fake::flood_stderr(run);
  std::string out;
  if (script.contains("thread")) out += json{{"type", "thread.started"}, {"thread_id", thread}}.dump() + "\n";
  for (const auto& line : script.value("stdout", json::array()))
    out += (line.is_string() ? line.get<std::string>() : line.dump()) + "\n";
  if (script.contains("reply")) {
    out += json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", script["reply"]}}}}.dump() + "\n";
    out += json{{"type", "turn.completed"}}.dump() + "\n";
  }
  fake::answer(run, std::move(out));
  return fake::end(run);
}
