#include "bridges/claude/cli_chats.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "histories/chat_folders.h"
#include "core/fast_json.h"
#include "histories/file_tail.h"
#include "histories/transcript_reader.h"
#include "core/clock.h"
#include "core/crash.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t k_title_lines = 60;
constexpr size_t k_title_chars = 60;
constexpr uint64_t k_folder_tail_bytes = 4'194'304;

// The cliSessionId of every Claude Desktop session file: those chats are
// Claude Desktop's, not listed here.
std::set<std::string> desktop_session_ids() {
  std::set<std::string> ids;
  for (const auto& dir : histories::desktop_sessions_dirs()) {
    (void)platform::walk_dir(dir, {.recursive = true}, [&](const platform::DirEntry& entry) {
      // A linked file is read; a linked folder is not entered.
      const bool file = entry.kind == platform::FileKind::file || (entry.is_link && platform::is_file(entry.path));
      if (!file || entry.path.extension() != ".json") return true;
      if (auto text = platform::read_small_file(entry.path)) {
        auto value = parse_other_json(*text);
        if (value.is_object())
          if (auto id = value.find("cliSessionId"); id != value.end() && id->is_string())
            ids.insert(id->get<std::string>());
      }
      return true;
    });
  }
  return ids;
}

// The first user line that says something gives the title.
std::optional<std::string> transcript_title(std::string_view text) {
  size_t seen = 0;
  for (auto line : text_lines(text)) {
    if (seen++ >= k_title_lines) break;
    auto value = parse_other_json(line);
    if (!value.is_object()) continue;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") continue;
    if (auto meta = value.find("isMeta"); meta != value.end() && meta->is_boolean() && meta->get<bool>()) continue;
    std::string said;
    if (auto message = value.find("message"); message != value.end() && message->is_object()) {
      if (auto content = message->find("content"); content != message->end()) {
        if (content->is_string()) {
          said = content->get<std::string>();
        } else if (content->is_array()) {
          std::vector<std::string> parts;
          for (const auto& part : *content)
            if (part.is_object())
              if (auto t = part.find("text"); t != part.end() && t->is_string()) parts.push_back(t->get<std::string>());
          for (size_t i = 0; i < parts.size(); ++i) said += (i ? " " : "") + parts[i];
        }
      }
    }
    said = trim_white(said);
    if (said.empty() || said.starts_with("<") || said.starts_with("Caveat:")) continue;
    std::string_view first = said;
    first = first.substr(0, first.find('\n'));
    return trim_white(first_chars(first, k_title_chars));
  }
  return std::nullopt;
}

int64_t modified_ms(const fs::path& path) {
  auto ns = histories::file_time_ns(path);
  if (!ns || *ns < 0) return 0;
  return *ns / 1'000'000;
}

}  // namespace

std::string decode_project_folder(std::string_view name) {
  const bool drive = name.size() > 3 && name[1] == '-' && name[2] == '-' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::string(1, name[0]) + ":\\" + replace_all(name.substr(3), "-", "\\");
  return replace_all(name, "-", "/");
}

std::vector<CliSession> scan_cli_sessions() {
  std::vector<CliSession> sessions;
  const auto projects = histories::cli_projects_dirs();
  if (projects.empty()) return sessions;
  const auto skip = desktop_session_ids();
  for (const auto& project : platform::list_dir(projects.front(), {.follow_links = true})) {
    if (project.kind != platform::FileKind::folder) continue;
    const std::string folder = decode_project_folder(histories::entry_name_text(project.path));
    for (const auto& file : platform::list_dir(project.path)) {
      if (file.path.extension() != ".jsonl") continue;
      const std::string id = histories::entry_name_text(file.path.stem());
      if (id.empty() || skip.contains(id)) continue;
      auto text = platform::read_small_file(file.path);
      if (!text || !utf8_valid(*text)) continue;
      auto title = transcript_title(*text);
      if (!title) continue;
      sessions.push_back({id, std::move(*title), folder, file.path, modified_ms(file.path)});
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const CliSession& a, const CliSession& b) { return a.last_activity > b.last_activity; });
  return sessions;
}

std::optional<CliSession> find_cli_session(std::string_view id) {
  for (auto& s : scan_cli_sessions())
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

json list_cli_chats() {
  const int64_t now = now_ms();
  json chats_list = json::array();
  for (const auto& s : scan_cli_sessions()) {
    chats_list.push_back({{"id", s.id},
                          {"title", s.title},
                          {"folder", s.folder},
                          {"lastActivity", s.last_activity},
                          {"status", now - s.last_activity < k_cli_recent_ms ? "Recent" : "Idle"}});
  }
  return json{{"chats", std::move(chats_list)}};
}

std::expected<histories::HistoryReply, std::string> read_cli_history(std::string_view id, uint64_t after) {
  auto session = find_cli_session(id);
  if (!session) return std::unexpected(std::string("Bad connection — couldn't read that chat just now."));
  auto items = histories::read_transcript(session->path);
  if (!items) return std::unexpected(items.error());
  return histories::history_reply(*items, after, true);
}

std::optional<std::string> transcript_working_folder(const fs::path& transcript) {
  std::error_code ec;
  auto size = fs::file_size(transcript, ec);
  if (ec) size = 0;
  auto tail = histories::read_file_tail(transcript, size, k_folder_tail_bytes);
  if (!tail) return std::nullopt;
  for (auto line : text_lines(*tail)) {
    if (line.find("cwd") == std::string_view::npos) continue;
    auto value = parse_other_json(line);
    if (!value.is_object()) continue;
    if (auto entry = value.find("entrypoint"); entry != value.end() && entry->is_string() &&
                                               entry->get_ref<const std::string&>() == "sdk-cli")
      continue;
    if (auto cwd = value.find("cwd"); cwd != value.end() && cwd->is_string()) return cwd->get<std::string>();
  }
  return std::nullopt;
}

std::expected<void, std::string> say_in_cli_chat(AppState& state, std::string_view id, const std::string& text) {
  auto session = find_cli_session(id);
  if (!session) return std::unexpected(fmt::format("Bad connection — couldn't reach that chat just now ({}).", id));
  if (auto folder = transcript_working_folder(session->path); folder && platform::is_dir(*folder))
    return spawn_claude_print(state, *folder, session->id, text);
  if (platform::is_dir(session->folder)) return spawn_claude_print(state, session->folder, session->id, text);
  return std::unexpected(std::string("couldn't find the folder that chat works in"));
}

std::expected<void, std::string> spawn_claude_print(AppState& state, const std::string& folder,
                                                    std::optional<std::string> session_id, const std::string& text) {
  if (!platform::is_dir(folder)) return std::unexpected(fmt::format("{} isn't a folder on this PC.", folder));
  std::vector<std::string> argv{"claude", "--print"};
  if (session_id) {
    argv.push_back("--resume");
    argv.push_back(*session_id);
  }
  argv.push_back("--");
  argv.push_back(text);
  platform::SpawnOptions options;
  options.cwd = fs::path(folder);
  auto child = platform::spawn_process(argv, options);
  if (!child)
    return std::unexpected(
        fmt::format("Couldn't start Claude Code: {}. Is the `claude` command installed?", child.error()));
  // It runs on its own; a thread only collects its end so it leaves no zombie.
  spawn_guarded_thread("claude print", [pid = child->pid] { platform::wait_process(pid); }).detach();
  app_log(state, "info", fmt::format("Phone sent a message to a Claude Code chat in {}", folder));
  return {};
}

std::expected<void, std::string> cli_send_job(AppState& state, const std::string& id, const std::string& folder,
                                              const std::string& text) {
  if (!id.empty()) return say_in_cli_chat(state, id, text);
  return spawn_claude_print(state, folder, std::nullopt, text);
}

std::optional<CliAccount> cli_account() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  auto text = platform::read_small_file(*profile / ".claude.json");
  if (!text) return std::nullopt;
  auto value = parse_other_json(*text);
  if (!value.is_object()) return std::nullopt;
  auto account = value.find("oauthAccount");
  if (account == value.end() || !account->is_object()) return std::nullopt;
  auto uuid = account->find("accountUuid");
  if (uuid == account->end() || !uuid->is_string()) return std::nullopt;
  CliAccount out{uuid->get<std::string>(), {}};
  if (auto email = account->find("emailAddress"); email != account->end() && email->is_string())
    out.email = email->get<std::string>();
  return out;
}

bool check_claude_cli() {
  auto child = platform::spawn_process({"claude", "--version"});
  if (!child) return false;
  auto code = platform::wait_process_for(child->pid, std::chrono::milliseconds(timing_ms("claude_check_limit")));
  if (!code) {
    // A `claude` that hangs counts as not installed.
    platform::kill_process_group(child->pid);
    platform::wait_process(child->pid);
    return false;
  }
  return *code == 0;
}

}  // namespace tovan
