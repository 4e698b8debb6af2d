#include "bridges/claude/claude_code.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bridges/claude/approval_helper.h"
#include "bridges/claude/cli_chats.h"
#include "chats/agent_chat.h"
#include "histories/chat_folders.h"
#include "core/fast_json.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/crash.h"
#include "core/services.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "models/chat_backends.h"
#include "models/chat_messages.h"
#include "models/model_sources.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t k_detail_chars = 300;
constexpr std::string_view k_allowed_tools = "Read,Glob,Grep,mcp__tovan__approve";
constexpr std::string_view k_reply_instruction = "\n\nReply to the last message, as the assistant. Write only your reply.";

// ---- the process-wide tables ----

std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, pid_t, std::less<>>& runs() {
  static std::map<std::string, pid_t, std::less<>> table;
  return table;
}

std::mutex& usage_mutex() {
  static std::mutex m;
  return m;
}
json& usage_slot() {
  static json usage;
  return usage;
}

// ---- chat text ----

const std::string* string_key(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A session id counts only in the 8-4-4-4-12 hexadecimal shape.
bool is_session_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The name Claude Code gives the project folder of a working folder: every
// character that is not an ASCII letter or digit becomes "-".
std::string project_folder_name(const fs::path& folder) {
  std::string out;
  for (char32_t c : utf8_decode_lossy(folder.native()))
    out += (c < 128 && std::isalnum(static_cast<int>(c))) ? static_cast<char>(c) : '-';
  return out;
}

// Saves the pictures of the newest user message; their display paths.
std::vector<std::string> save_pictures(const json& content, const fs::path& folder, unsigned mode) {
  std::vector<std::string> saved;
  if (!content.is_array()) return saved;
  for (size_t i = 0; i < content.size(); ++i) {
    const json& part = content[i];
    if (!part.is_object()) continue;
    std::string address;
    if (auto image = part.find("image_url"); image != part.end()) {
      if (const std::string* url = string_key(*image, "url"))
        address = *url;
      else if (image->is_string())
        address = image->get<std::string>();
    }
    const auto mark = address.find("base64,");
    if (address.empty() || mark == std::string::npos) continue;
    auto bytes = base64_decode_strict(trim_white(std::string_view(address).substr(mark + 7)));
    if (!bytes) continue;
    const fs::path file = folder / fmt::format("photo-{}-{}.jpg", now_ms(), i);
    if (!platform::replace_file(file, *bytes, {.mode = mode})) continue;
    saved.push_back(utf8_lossy(file.native()));
  }
  return saved;
}

void apply_usage_event(const json& line) {
  json info = line.is_object() && line.contains("rate_limit_info") && line["rate_limit_info"].is_object()
                  ? line["rate_limit_info"]
                  : json();
  json windows = info.is_object() && info.contains("unifiedWindows") ? info["unifiedWindows"] : json();
  const int64_t seen = std::max<int64_t>(0, now_ms() / 1000);
  auto account = cli_account();
  json usage = {{"five_hour", rate_window(windows, info, "five_hour")},
                {"seven_day", rate_window(windows, info, "seven_day")},
                {"status", info.is_object() && info.contains("status") ? info["status"] : json()},
                {"seen", seen},
                {"account", account ? account->uuid : std::string()}};
  replace_latest_claude_usage(std::move(usage));
}

// ---- the child's pipes ----

// The three pipe threads of one run. They end when their pipe ends, or soon
// after give_up is set (a grandchild may hold a pipe open after Claude Code
// has ended).
struct Pipes {
  std::atomic<bool> give_up{false};
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  std::string out, err;
  std::vector<std::thread> threads;

  void mark_finished() {
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
  }
  // Waits up to the grace time for all three, then stops and joins them.
  void finish(int64_t grace_ms) {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(grace_ms),
                       [&] { return finished == static_cast<int>(threads.size()); });
    }
    give_up = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Pipes() {
    if (!threads.empty()) finish(0);
  }
};

}  // namespace

// ---- tables ----

json latest_claude_usage() {
  std::lock_guard lock(usage_mutex());
  return usage_slot();
}

void replace_latest_claude_usage(json usage) {
  std::lock_guard lock(usage_mutex());
  usage_slot() = std::move(usage);
}

void insert_claude_code_run(const std::string& ask_id, pid_t pid) {
  std::lock_guard lock(runs_mutex());
  runs().insert_or_assign(ask_id, pid);
}

void remove_claude_code_run(const std::string& ask_id) {
  std::lock_guard lock(runs_mutex());
  if (auto it = runs().find(ask_id); it != runs().end()) runs().erase(it);
}

std::optional<pid_t> claude_code_run(const std::string& ask_id) {
  std::lock_guard lock(runs_mutex());
  if (auto it = runs().find(ask_id); it != runs().end()) return it->second;
  return std::nullopt;
}

bool stop_claude_code_run(const std::string& ask_id) {
  std::lock_guard lock(runs_mutex());
  auto it = runs().find(ask_id);
  if (it == runs().end()) return false;
  // Killed while the entry still stood: the run reaps its process only after
  // taking the entry out, so this id cannot belong to another process yet.
  platform::kill_process_group(it->second);
  runs().erase(it);
  return true;
}

void AskRunGuard::release() {
  if (ask_id_.empty()) return;
  remove_claude_code_run(ask_id_);
  ask_id_.clear();
}

// ---- output ----

std::string clean_cli_stderr(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : text_lines(text)) {
    if (trim_white_view(line).empty()) continue;
    if (line.find("Permission allow rule") != std::string_view::npos ||
        line.find("Permission deny rule") != std::string_view::npos)
      continue;
    if (trim_start_white(line).starts_with("Warning:")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

json rate_window(const json& windows, const json& info, std::string_view name) {
  auto member = [](const json& object, std::string_view key) {
    if (!object.is_object()) return json();
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
  };
  if (windows.is_object())
    if (auto w = windows.find(name); w != windows.end() && w->is_object()) {
      json used;
      if (auto u = w->find("utilization"); u != w->end() && u->is_number()) {
        double percent = std::round(u->get<double>() * 100.0);  // half away from zero
        if (std::isnan(percent)) percent = 0;
        constexpr double top = 9223372036854775807.0;
        if (percent >= top)
          used = std::numeric_limits<int64_t>::max();
        else if (percent <= -top)
          used = std::numeric_limits<int64_t>::min();
        else
          used = static_cast<int64_t>(percent);
      }
      return json{{"used", used}, {"resets_at", member(*w, "resetsAt")}, {"status", member(*w, "status")}};
    }
  if (const std::string* type = string_key(info, "rateLimitType"); type && *type == name)
    return json{{"used", nullptr}, {"resets_at", member(info, "resetsAt")}, {"status", member(info, "status")}};
  return json();
}

std::string read_pipe_to_end(int fd, const std::atomic<bool>& give_up) {
  std::string bytes = platform::read_to_end(fd, give_up);
  platform::close_pipe(fd);
  // One bad byte must not cost the whole answer.
  return utf8_lossy(bytes);
}

ClaudeOutput read_claude_output(std::string_view out) {
  ClaudeOutput o;
  std::vector<json> usage_events;
  for (auto raw : text_lines(out)) {
    auto line = parse_other_json(trim_white_view(raw));
    if (line.is_discarded()) continue;
    o.any_json = true;
    const std::string* type = string_key(line, "type");
    if (!type) continue;
    if (*type == "result") {
      const std::string* result = string_key(line, "result");
      o.result = result ? std::optional<std::string>(*result) : std::nullopt;
    } else if (*type == "assistant") {
      json content = line.contains("message") && line["message"].is_object() && line["message"].contains("content")
                         ? line["message"]["content"]
                         : json();
      if (content.is_array())
        for (const auto& part : content)
          if (const std::string* text = string_key(part, "text")) o.assistant += *text;
    } else if (*type == "rate_limit_event") {
      o.usage_events.push_back(std::move(line));
    }
  }
  if (!o.any_json)
    o.reply = std::string(out);
  else if (o.result && !trim_white_view(*o.result).empty())
    o.reply = *o.result;
  else
    o.reply = o.assistant;
  return o;
}

std::expected<std::string, std::string> claude_outcome(int exit_code, const ClaudeOutput& output,
                                                       std::string_view err) {
  if (exit_code == 0) {
    auto reply = trim_white(output.reply);
    if (reply.empty()) return std::unexpected(std::string("Claude gave an empty reply"));
    return reply;
  }
  std::string detail = trim_white(output.reply);
  if (detail.empty()) detail = trim_white(clean_cli_stderr(err));
  if (detail.empty()) detail = "Claude Code stopped without saying why";
  std::string partial = trim_white(output.assistant);
  if (partial.ends_with(detail)) partial = std::string(trim_end_white(std::string_view(partial).substr(0, partial.size() - detail.size())));
  if (partial.empty() || detail.starts_with(partial)) return std::unexpected(squash_and_clip(detail, k_detail_chars));
  return fmt::format("{}\n\n{}", partial, squash_and_clip(detail, k_detail_chars));
}

// ---- the run ----

namespace {

enum class SessionMode { resume, new_with_id, none };

// Everything Claude Code is started with.
struct RunPlan {
  std::vector<std::string> argv;
  fs::path working;
  std::string prompt;
};

struct ChatParts {
  std::vector<chats::AgentChatItem> items;
  std::vector<std::string> system_texts;
};

std::optional<size_t> newest_user_message(const json& messages) {
  for (size_t i = messages.size(); i-- > 0;)
    if (const std::string* role = string_key(messages[i], "role"); role && *role == "user") return i;
  return std::nullopt;
}

// System texts go to the system prompt, not into the chat; the newest user
// message names the pictures saved from it.
ChatParts chat_parts(const json& messages, std::optional<size_t> newest_user, const std::vector<std::string>& pictures) {
  ChatParts parts;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    std::string text = m.is_object() && m.contains("content") ? flatten_content(m["content"]) : std::string();
    if (newest_user && i == *newest_user && !pictures.empty()) {
      text += "\n\n[Pictures attached: ";
      for (size_t p = 0; p < pictures.size(); ++p) text += (p ? ", " : "") + pictures[p];
      text += "]";
    }
    const std::string* role = string_key(m, "role");
    if (role && *role == "assistant")
      parts.items.push_back({"Assistant", std::move(text)});
    else if (role && *role == "system")
      parts.system_texts.push_back(std::move(text));
    else
      parts.items.push_back({"User", std::move(text)});
  }
  return parts;
}

// Claude Code keeps only sessions with ids of its own shape.
std::optional<std::string> requested_session(const json& request) {
  if (const std::string* s = string_key(request, "tovan_session"))
    if (auto id = trim_white(*s); is_session_uuid(id)) return id;
  return std::nullopt;
}

// The request's folder, else the folder chosen in the settings, else the
// attachments folder.
fs::path working_folder(AppState& state, const json& request, const fs::path& attachments) {
  if (const std::string* f = string_key(request, "tovan_folder"); f && platform::is_dir(trim_white(*f))) return trim_white(*f);
  if (auto chosen = trim_white(settings_snapshot(state).claude_cli_dir); platform::is_dir(chosen)) return chosen;
  return attachments;
}

// A session is resumed only in the folder it was started in; one Claude Code
// has never seen is started under the asked id.
SessionMode session_mode(const std::optional<std::string>& session, const fs::path& working) {
  if (!session) return SessionMode::none;
  auto transcript = histories::find_cli_transcript(*session);
  if (!transcript) return SessionMode::new_with_id;
  if (histories::entry_name_text(transcript->parent_path()) == project_folder_name(working)) return SessionMode::resume;
  return SessionMode::none;
}

std::vector<std::string> claude_arguments(const std::string& model, SessionMode mode,
                                          const std::optional<std::string>& session, const fs::path& config,
                                          const fs::path& working, const fs::path& attachments,
                                          const std::vector<std::string>& system_texts) {
  std::vector<std::string> argv{"claude", "--print", "--model", model};
  if (mode == SessionMode::resume) {
    argv.insert(argv.end(), {"--resume", *session});
  } else if (mode == SessionMode::new_with_id) {
    argv.insert(argv.end(), {"--session-id", *session});
  } else {
    argv.push_back("--no-session-persistence");
  }
  argv.insert(argv.end(), {"--output-format", "stream-json", "--verbose", "--mcp-config", config.string(),
                           "--permission-prompt-tool", std::string(k_approval_tool), "--allowedTools",
                           std::string(k_allowed_tools)});
  // Pictures saved for the chat must stay readable from another working folder.
  if (working != attachments) argv.insert(argv.end(), {"--add-dir", attachments.string()});
  if (!system_texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < system_texts.size(); ++i) joined += (i ? "\n\n" : "") + system_texts[i];
    argv.insert(argv.end(), {"--append-system-prompt", joined});
  }
  return argv;
}

// Saves the newest user message's pictures and writes the approval helper's
// files as it goes: no process is started before both are done.
std::expected<RunPlan, std::string> plan_run(AppState& state, const std::string& model, const json& request) {
  const json messages = request.is_object() && request.contains("messages") && request["messages"].is_array()
                            ? request["messages"]
                            : json::array();
  const auto newest_user = newest_user_message(messages);

  const fs::path attachments = attachments_dir(state);
  // A picture that cannot be saved is skipped anyway.
  const auto file_mode = make_files_folder(attachments);
  std::vector<std::string> pictures;
  if (file_mode && newest_user && messages[*newest_user].contains("content"))
    pictures = save_pictures(messages[*newest_user]["content"], attachments, *file_mode);

  ChatParts parts = chat_parts(messages, newest_user, pictures);
  if (messages.empty() || parts.items.empty()) return std::unexpected(std::string("nothing to answer"));

  const auto session = requested_session(request);
  RunPlan plan;
  plan.working = working_folder(state, request, attachments);
  const SessionMode mode = session_mode(session, plan.working);
  // A resumed session already holds the earlier messages.
  plan.prompt = parts.items.size() == 1 || mode == SessionMode::resume
                    ? parts.items.back().text
                    : chats::wrap_chat_for_agent(parts.items) + std::string(k_reply_instruction);

  auto config = write_approval_helper_files(settings_snapshot(state).port);
  if (!config) return std::unexpected(config.error());
  plan.argv = claude_arguments(model, mode, session, *config, plan.working, attachments, parts.system_texts);
  return plan;
}

// The prompt goes in while both outputs are read, so a child that writes
// before it has read everything never stalls the run.
std::unique_ptr<Pipes> start_pipes(const platform::Child& child, std::string prompt) {
  auto pipes = std::make_unique<Pipes>();
  Pipes* p = pipes.get();
  p->threads.push_back(spawn_guarded_thread("claude out", [p, fd = child.stdout_fd] {
    p->out = read_pipe_to_end(fd, p->give_up);
    p->mark_finished();
  }));
  p->threads.push_back(spawn_guarded_thread("claude err", [p, fd = child.stderr_fd] {
    p->err = read_pipe_to_end(fd, p->give_up);
    p->mark_finished();
  }));
  p->threads.push_back(spawn_guarded_thread("claude in", [p, fd = child.stdin_fd, prompt = std::move(prompt)] {
    // A child that stops reading gets what it took.
    platform::write_all_unless(fd, prompt, p->give_up);
    platform::close_pipe(fd);
    p->mark_finished();
  }));
  return pipes;
}

// Waits for Claude Code to end, at most the run's time limit counted from
// started: its exit code, or the error the run ends with.
std::expected<int, std::string> wait_for_end(pid_t pid, int64_t started, AskRunGuard& guard, Pipes& pipes) {
  const int64_t grace = timing_ms("claude_output_grace");
  const int64_t limit = timing_ms("claude_code_limit");
  for (;;) {
    auto ended = platform::process_ended(pid);
    if (!ended) {
      pipes.finish(0);
      return std::unexpected(ended.error());
    }
    if (*ended) break;
    if (now_ms() - started > limit) {
      platform::kill_process_group(pid);
      guard.release();
      platform::wait_process(pid);
      pipes.finish(grace);
      return std::unexpected(std::string("no reply after an hour"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_ms("claude_code_poll")));
  }
  // Out of the table before the process is reaped: a stop can then never
  // reach a process id that the system has given to another program.
  guard.release();
  const int exit_code = platform::wait_process(pid);
  // Children of Claude Code may still hold its pipes: they get the grace time.
  pipes.finish(grace);
  return exit_code;
}

std::expected<std::string, std::string> finish_run(const Pipes& pipes, int exit_code) {
  auto output = read_claude_output(pipes.out);
  for (const auto& event : output.usage_events) apply_usage_event(event);
  return claude_outcome(exit_code, output, pipes.err);
}

}  // namespace

std::expected<std::string, std::string> run_claude_code(AppState& state, const std::string& model,
                                                        const json& request) {
  auto plan = plan_run(state, model, request);
  if (!plan) return std::unexpected(plan.error());

  platform::SpawnOptions options;
  options.cwd = plan->working;
  options.stdin_pipe = options.stdout_pipe = options.stderr_pipe = true;
  auto child = platform::spawn_process(plan->argv, options);
  if (!child)
    return std::unexpected(
        fmt::format("couldn't start Claude Code ({}). Is the `claude` command installed?", child.error()));
  // Taken before the run can be stopped by its ask id, so that a run found in
  // the table has its start time.
  const int64_t started = now_ms();

  app_log(state, "info", fmt::format("Claude Code ({}) is answering a chat from your phone", model));
  const std::string* ask = string_key(request, "tovan_ask_id");
  const std::string ask_id = ask ? *ask : std::string();
  if (!ask_id.empty()) insert_claude_code_run(ask_id, child->pid);
  AskRunGuard guard(ask_id);

  auto pipes = start_pipes(*child, std::move(plan->prompt));
  auto exit_code = wait_for_end(child->pid, started, guard, *pipes);
  if (!exit_code) return std::unexpected(exit_code.error());
  return finish_run(*pipes, *exit_code);
}

void register_claude_code_backend() {
  auto run = [](std::shared_ptr<AppState> state, std::string model, json request) {
    return run_claude_code(*state, model, request);
  };
  change_chat_backends([&](ChatBackends& b) { b.run_claude_code = run; });
  change_model_sources([](ModelSources& s) { s.check_claude_cli = check_claude_cli; });
}

}  // namespace tovan
