/*
 * Runs one Codex CLI turn for a chat and returns its reply or the reason it failed. plan_run
 * settles session, folder and prompt before anything starts; run_codex then spawns the child,
 * feeds it the prompt on one thread, drains its error output on another and reads its events
 * itself. on_event gathers reply, session id and errors in RunEvents, from which the result is
 * made at the end. The child is reaped only after its slot is finished, because its process id and
 * group must stay its own until then.
 */
#include "bridges/codex/codex_runner.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bridges/codex/codex_history.h"
#include "bridges/codex/codex_locations.h"
#include "bridges/codex/codex_stores.h"
#include "chats/agent_chat.h"
#include "core/clock.h"
#include "core/codes.h"
#include "core/crash.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/line_reader.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "models/chat_backends.h"
#include "models/chat_messages.h"
#include "models/model_sources.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tovan::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_reply_instruction = "\n\nReply to the last message, as the assistant. Write only your reply.";
// Error output beyond this is still read and counted, but not kept.
constexpr size_t k_stderr_kept = 64 * 1024;
// A line longer than this is passed over without being held whole.
constexpr size_t k_longest_output_line = 16 * 1024 * 1024;
constexpr size_t k_failure_detail_chars = 300;

// Empty for a missing key, a value that isn't text or something that isn't an object, so callers
// can't tell these from an empty text.
std::string text_key(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Codex's error output: its first bytes, and how many there were in all.
struct ErrorOutput {
  // Guards the fields below; run_codex waits on changed until done is set.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::string kept;
  uint64_t total = 0;
};

// Drains the pipe to its end even when nothing more is kept, since a full pipe would block Codex.
// Closes fd itself, then reports done.
void read_error_output(int fd, ErrorOutput& out, const std::atomic<bool>& give_up) {
  std::string chunk;
  while (!give_up) {
    chunk.clear();
    // The 100 ms limit lets the loop notice give_up while the pipe is silent.
    auto status = platform::read_some(fd, chunk, std::chrono::milliseconds(100));
    if (!status || *status == platform::ReadStatus::ended) break;
    std::lock_guard lock(out.mutex);
    out.total += chunk.size();
    // Clips the chunk to the room left: with 65,000 bytes kept, 536 more fit.
    if (out.kept.size() < k_stderr_kept) out.kept.append(chunk.substr(0, k_stderr_kept - out.kept.size()));
  }
  platform::close_pipe(fd);
  std::lock_guard lock(out.mutex);
  out.done = true;
  out.changed.notify_all();
}

// The run's entries in the table of running Codex processes. Every way out
// releases them; a child not yet reaped is killed and reaped first.
struct RunGuard {
  std::shared_ptr<CodexRunSlot> slot;
  // Each key under which the slot was entered must be listed here, or it would stay in the table
  // after the run.
  std::vector<std::string> keys;
  bool finished_here = false;  // the run reaped its child itself

  // On an early way out the child is killed, its slot finished and only then the child reaped.
  // Once reaped, its id may be given to another process, and a kill through the slot could hit
  // that one.
  ~RunGuard() {
    if (!slot) return;
    if (!finished_here) {
      kill_process_tree(slot->pid);
      finish_codex_run(slot);
      platform::wait_process(slot->pid);
    }
    remove_codex_run_keys(keys, slot);
  }
};

// What Codex's events said.
struct RunEvents {
  // The text of the latest agent_message; an earlier one is overwritten.
  std::string reply;
  bool completed = false;
  // Once set it is never cleared, so a later "turn.completed" can't turn the run into a success.
  std::optional<std::string> run_error;
  std::optional<std::string> session;  // for the log and the run state
  bool announced = false;              // a good "thread.started" came
  // Set after the child was killed; lines still waiting are then ignored.
  bool stop_reading = false;
};

struct RunContext {
  std::string chat_key;
  std::string tovan_session;
  std::optional<std::string> resumed;
  // Points to the guard in run_codex, which outlives the reading.
  RunGuard* guard = nullptr;
};

void on_event(const json& line, RunEvents& ev, RunContext& ctx) {
  const std::string* type = string_field(line, "type");
  if (!type) return;
  if (*type == "thread.started") {
    const std::string* id = string_field(line, "thread_id");
    ev.session = id ? std::optional<std::string>(*id) : std::nullopt;
    // A resumed run must report the very id it was asked for. Anything else would carry this chat
    // on in another session, so Codex is killed at once.
    if (!id || !is_valid_session_id(*id) || session_id_mismatch(ctx.resumed, ev.session)) {
      ev.run_error = "Codex returned a different or invalid session id; refusing to switch chats.";
      kill_process_tree(ctx.guard->slot->pid);
      ev.stop_reading = true;
      return;
    }
    ev.announced = true;
    // Enters the run under its session id as well as the chat key, and notes the id so that the
    // guard removes it again.
    add_codex_run_key(*id, ctx.guard->slot);
    ctx.guard->keys.push_back(*id);
    // Without a tovan_session the chat key is made for this one request, so there is nothing to
    // remember the session for.
    if (!ctx.tovan_session.empty())
      if (auto failed = save_codex_sessions(ctx.chat_key, *id)) {
        ev.run_error = fmt::format("Couldn't retain the Codex session: {}", *failed);
        kill_process_tree(ctx.guard->slot->pid);
        ev.stop_reading = true;
      }
  } else if (*type == "turn.completed") {
    ev.completed = true;
  } else if (*type == "item.completed") {
    const json& item = field_or_null(line, "item");
    if (const std::string* kind = string_field(item, "type"); kind && *kind == "agent_message") {
      const std::string* text = string_field(item, "text");
      // An agent_message without text empties the reply, and an empty reply counts as a failure.
      ev.reply = text ? *text : std::string();
    }
  } else if (*type == "turn.failed" || *type == "error") {
    // The message inside "error" comes first, then one on the event itself, then a fixed text.
    if (const std::string* m = string_field(field_or_null(line, "error"), "message"))
      ev.run_error = *m;
    else if (const std::string* own = string_field(line, "message"))
      ev.run_error = *own;
    else
      ev.run_error = "Codex run failed";
  }
}

void on_line(std::string_view raw, RunEvents& ev, RunContext& ctx) {
  // A broken byte must not cost the reply.
  const json line = utf8_valid(raw) ? parse_other_json(raw) : parse_other_json(utf8_lossy(raw));
  if (line.is_object()) on_event(line, ev, ctx);
}

// Reads Codex's events until its output ends. Once Codex itself has ended,
// output its children still hold is read for the grace time only.
void read_events(int fd, pid_t pid, RunEvents& ev, RunContext& ctx) {
  const auto poll = std::chrono::milliseconds(timing_ms("codex_poll"));
  const int64_t grace = timing_ms("codex_output_grace");
  LineSplitter lines(k_longest_output_line);
  // Unset while Codex runs; once it has ended, the time at which reading stops.
  std::optional<int64_t> give_up_at;
  while (!ev.stop_reading) {
    std::string chunk;
    // Waits no longer than the poll time, so the check for Codex's end below also happens while no
    // output comes.
    auto status = platform::read_some(fd, chunk, poll);
    if (!status) break;
    if (*status == platform::ReadStatus::ended) {
      // The last line may lack its line end.
      if (const auto last = lines.unfinished(); !last.empty()) on_line(last, ev, ctx);
      break;
    }
    lines.feed(chunk, [&](std::string_view line, uint64_t) {
      // One chunk may hold several lines, and an earlier one may have stopped the run.
      if (!ev.stop_reading) on_line(line, ev, ctx);
    });
    if (!give_up_at) {
      auto ended = platform::process_ended(pid);
      // A failed check counts as an end too. With a grace of 500 ms, an end seen at 10,000 stops
      // the reading in the first round from 10,500 on, unless the output ends before.
      if (!ended || *ended) give_up_at = now_ms() + grace;
    } else if (now_ms() >= *give_up_at) {
      // Codex is gone; a child left holding its output would hang the run.
      platform::kill_process_group(pid);
      break;
    }
  }
}

// A negative code stands for a child ended by a signal.
std::string wait_text(int code) { return code >= 0 ? fmt::format("exit code {}", code) : std::string("ended by a signal"); }

// What is settled before Codex starts; no value in resumed means a new session.
struct Plan {
  std::string chat_key;
  std::string tovan_session;
  std::optional<std::string> resumed;
  fs::path folder;
  std::string prompt;
};

// Picks the folder Codex works in. A new session takes the chosen folder or the default; a resumed
// one stays in the cwd from its history, and a chosen folder may only confirm that.
std::expected<fs::path, std::string> choose_folder(AppState& state, const json& body, const std::optional<json>& history) {
  const std::string chosen = trim_white(text_key(body, "tovan_folder"));
  if (!chosen.empty() && !platform::is_dir(chosen)) return std::unexpected(std::string("The selected Codex working folder is unavailable."));
  if (!history) return chosen.empty() ? fs::path(default_codex_folder(state)) : fs::path(chosen);
  const std::string* cwd = string_field(*history, "cwd");
  if (!cwd || cwd->empty() || !platform::is_dir(*cwd))
    return std::unexpected(std::string("The Codex session's working folder is unavailable."));
  if (!chosen.empty()) {
    std::error_code e1, e2;
    // Both paths are resolved on disk, so a link or a ".." that leads to the same folder still
    // compares equal. If either can't be resolved, the run is refused.
    const auto a = fs::canonical(chosen, e1);
    const auto b = fs::canonical(*cwd, e2);
    if (e1 || e2 || a != b)
      return std::unexpected(fmt::format("This Codex session belongs to {}. Start a new chat to use a different folder.", *cwd));
  }
  return fs::path(*cwd);
}

// Builds the text for Codex's standard input. With a session named in the request only the last
// user message goes in; otherwise the whole chat does, also when the session came from
// codex_session_of.
std::expected<std::string, std::string> build_prompt(AppState& state, const json& body, bool explicit_session) {
  const json& messages = field_or_null(body, "messages");
  if (!messages.is_array()) return std::unexpected(std::string("No message for Codex."));
  // Points into body and ends up at the last user message, as each later one replaces it.
  const json* last_user = nullptr;
  for (const auto& m : messages)
    if (const std::string* role = string_field(m, "role"); role && *role == "user") last_user = &m;
  if (!last_user) return std::unexpected(std::string("No user message for Codex."));
  // Codex already holds the earlier turns of a session the phone named.
  if (explicit_session) return codex_message_text(state, field_or_null(*last_user, "content"));
  std::vector<chats::AgentChatItem> items;
  std::vector<std::string> system_texts;
  for (const auto& m : messages) {
    std::string text = codex_message_text(state, field_or_null(m, "content"));
    // Any role but assistant and system, a missing one included, counts as the user's.
    const std::string role = text_key(m, "role");
    if (role == "assistant")
      items.push_back({"Assistant", std::move(text)});
    else if (role == "system")
      system_texts.push_back(std::move(text));
    else
      items.push_back({"User", std::move(text)});
  }
  // A single message goes as it is; more are wrapped as a chat with the instruction to answer the
  // last. There is at least one item, since a user message was found above.
  std::string prompt = items.size() == 1 ? items.front().text
                                         : chats::wrap_chat_for_agent(items) + std::string(k_reply_instruction);
  // System texts go in front, wherever they stood in the chat: "Be brief" and a lone "Hi" give "Be
  // brief", a blank line and "Hi".
  if (!system_texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < system_texts.size(); ++i) joined += (i ? "\n\n" : "") + system_texts[i];
    prompt = joined + "\n\n" + prompt;
  }
  return prompt;
}

// Checks and settles everything that can fail without a process. Without a session named in the
// request, the one stored for the chat is resumed, if there is one.
std::expected<Plan, std::string> plan_run(AppState& state, const std::string& model, const json& body) {
  if (!is_valid_codex_model(model)) return std::unexpected(std::string("Choose a valid Codex model."));
  Plan plan;
  const std::string codex_session = text_key(body, "codex_session");
  plan.tovan_session = text_key(body, "tovan_session");
  plan.chat_key = plan.tovan_session.empty() ? request_chat_key() : "tovan:" + plan.tovan_session;
  const bool explicit_session = !codex_session.empty();
  if (explicit_session)
    plan.resumed = codex_session;
  else if (!plan.tovan_session.empty())
    plan.resumed = codex_session_of(plan.chat_key);

  std::optional<json> history;
  if (plan.resumed) {
    // Also proves the id: an ill-formed one, or one without a rollout, ends the request here,
    // before it can reach the command line.
    auto read = read_codex_history(*plan.resumed);
    if (!read) return std::unexpected(read.error());
    // Two runs writing one session would mix their turns, so a busy session is refused.
    if (read->value("running", false))
      return std::unexpected(std::string("That Codex session is still working. Wait for it to finish or stop its current run first."));
    history = std::move(*read);
  }
  auto folder = choose_folder(state, body, history);
  if (!folder) return std::unexpected(folder.error());
  plan.folder = std::move(*folder);
  auto prompt = build_prompt(state, body, explicit_session);
  if (!prompt) return std::unexpected(prompt.error());
  plan.prompt = std::move(*prompt);
  return plan;
}

}  // namespace

bool is_valid_codex_model(std::string_view model) {
  // The model follows "--model" as an argument of its own, where a leading "-" could read as an
  // option.
  if (model.empty() || model.front() == '-') return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Nothing expected never mismatches; an expected id mismatches both another id and none at all.
bool session_id_mismatch(const std::optional<std::string>& expected, const std::optional<std::string>& reported) {
  return expected && (!reported || *reported != *expected);
}

// A one-off key for a request without a chat: "request:" and a random version 4 UUID, grouped
// 8-4-4-4-12.
std::string request_chat_key() {
  const auto bytes = random_bytes(16);
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  // Digit 12 holds the UUID's version and digit 16 its variant, which must be 8, 9, a or b. The
  // two low bits of byte 8 choose among them: 0xf7 & 3 is 3, giving "b".
  hex[12] = '4';
  hex[16] = "89ab"[bytes[8] & 3];
  return fmt::format("request:{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string codex_failure_text(const std::optional<std::string>& run_error, std::string_view err,
                               std::string_view wait_outcome) {
  if (run_error) return *run_error;
  // The bytes are made valid UTF-8 before the cut, so the cut counts characters and doesn't split
  // one.
  return fmt::format("Codex ended without a reply ({}). {}", wait_outcome,
                     first_chars(utf8_lossy(err), k_failure_detail_chars));
}

// Gives the message as plain text and saves its attachments to disk on the way. Their paths are
// listed at the end, pictures apart from other files, told by the "picture-" that begins the file
// name.
std::string codex_message_text(AppState& state, const json& content) {
  std::string text = flatten_content(content);
  std::vector<std::string> pictures, files;
  for (const auto& path : save_message_attachments(attachments_dir(state), content)) {
    const std::string shown = utf8_lossy(path.native());
    (utf8_lossy(path.filename().native()).starts_with("picture-") ? pictures : files).push_back(shown);
  }
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out;
  };
  if (!pictures.empty()) text += fmt::format("\n\n[Pictures attached: {}]", joined(pictures));
  if (!files.empty()) text += fmt::format("\n\n[Files attached, saved on this computer: {}]", joined(files));
  return text;
}

// Blocks until Codex has ended, so call it where waiting is fine. Every failure comes back as the
// error text.
ToolOutcome run_codex(AppState& state, const std::string& model, const json& body) {
  auto plan = plan_run(state, model, body);
  if (!plan) return std::unexpected(plan.error());

  const ProcessCommand command = codex_command(codex_exe(), plan->folder, model, plan->resumed);
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  platform::SpawnOptions options;
  options.cwd = command.cwd;
  // All three pipes are served at the same time further down; if one were left alone, Codex could
  // block on it and the run would hang.
  options.stdin_pipe = options.stdout_pipe = options.stderr_pipe = true;

  platform::Child child;
  // The spawn is passed in as a function, so begin_codex_run holds the slot's pid from the start.
  // child is filled only if the spawn worked.
  auto slot = begin_codex_run(plan->chat_key, [&]() -> std::expected<pid_t, std::string> {
    auto started = platform::spawn_process(argv, options);
    if (!started) return std::unexpected(fmt::format("Couldn't start Codex CLI: {}", started.error()));
    child = *started;
    return child.pid;
  });
  if (!slot) return std::unexpected(slot.error());
  const int64_t started_at = now_ms();
  // From here on every way out goes through the guard, which frees the keys and, if need be, kills
  // the child.
  RunGuard guard{*slot, {plan->chat_key}};
  if (plan->resumed) guard.keys.push_back(*plan->resumed);

  // Tells both threads to stop; they hold references to it and to err, so both must be joined
  // before this function returns.
  std::atomic<bool> give_up{false};
  ErrorOutput err;
  // A thread of its own, because Codex may write output before it has read a long prompt. Closing
  // the pipe afterwards is what tells Codex that the prompt is complete.
  std::thread writer = spawn_guarded_thread("codex in", [fd = child.stdin_fd, &give_up, prompt = plan->prompt] {
    // A child that stops reading gets what it took.
    (void)platform::write_all_unless(fd, prompt, give_up);
    platform::close_pipe(fd);
  });
  std::thread error_reader = spawn_guarded_thread("codex err", [fd = child.stderr_fd, &err, &give_up] {
    read_error_output(fd, err, give_up);
  });

  RunEvents events;
  // Starts as the resumed id, so a run that fails before "thread.started" is still recorded for
  // its session.
  events.session = plan->resumed;
  RunContext context{plan->chat_key, plan->tovan_session, plan->resumed, &guard};
  read_events(child.stdout_fd, child.pid, events, context);
  platform::close_pipe(child.stdout_fd);

  // Waits for Codex without reaping it, so its group id stays its own.
  const auto poll = std::chrono::milliseconds(timing_ms("codex_poll"));
  for (;;) {
    auto ended = platform::process_ended(child.pid);
    if (!ended) {
      // The state can't be told, so the child is killed to make sure the wait below comes to an
      // end.
      kill_process_tree(child.pid);
      break;
    }
    if (*ended) break;
    std::this_thread::sleep_for(poll);
  }
  {
    std::unique_lock lock(err.mutex);
    // The group can still be signalled here, as the child isn't reaped yet.
    if (!err.changed.wait_for(lock, std::chrono::milliseconds(timing_ms("codex_output_grace")), [&] { return err.done; }))
      platform::kill_process_group(child.pid);  // a child still holds the error output
  }
  // The slot is finished before the child is reaped, for the same reason as in the guard;
  // finished_here then keeps the guard from doing both again.
  finish_codex_run(guard.slot);
  guard.finished_here = true;
  const int code = platform::wait_process(child.pid);
  // Must come before the joins: a process that still holds a pipe open could otherwise keep a
  // thread waiting.
  give_up = true;
  writer.join();
  error_reader.join();

  const std::string outcome = wait_text(code);
  uint64_t err_total = 0;
  std::string err_text;
  {
    std::lock_guard lock(err.mutex);
    err_total = err.total;
    err_text = err.kept;
  }
  std::fprintf(stderr, "%s\n",
               fmt::format("[tovan] Codex CLI ended: model={} session={} status={} elapsed_ms={} reply_bytes={} stderr_bytes={}",
                           model, events.session.value_or("unknown"), outcome, now_ms() - started_at,
                           events.reply.size(), err_total)
                   .c_str());

  // A resumed session must have confirmed itself too.
  const bool success = code == 0 && events.completed && events.announced && !events.run_error &&
                       !trim_white_view(events.reply).empty();
  // On success the reply goes out untrimmed; the trimming above only tests for an empty one.
  ToolOutcome result = success ? ToolOutcome(events.reply)
                               : ToolOutcome(std::unexpect, codex_failure_text(events.run_error, err_text, outcome));
  // Also saved after a success, with an empty error, since read_codex_history uses it to see that
  // the run is over. If saving fails, that error replaces even a good reply.
  if (events.session)
    if (auto failed = save_codex_run_state(*events.session, success ? std::string() : result.error()))
      result = std::unexpected(*failed);
  return result;
}

// Hands these functions to the chat backends and model sources, which call them without knowing
// this code. The lambda takes the AppState by shared pointer, which keeps it alive for the whole
// run.
void register_codex_backend() {
  auto run = [](std::shared_ptr<AppState> state, std::string model, json body) { return run_codex(*state, model, body); };
  change_chat_backends([&](ChatBackends& b) { b.run_codex = run; });
  change_model_sources([](ModelSources& s) {
    s.codex_cli_installed = codex_cli_installed;
    s.codex_home = codex_home;
    s.codex_model_entries = codex_model_entries;
  });
}

}  // namespace tovan::codex
