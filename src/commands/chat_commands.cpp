// The window's chat lists, synced chats, histories and chat files. Each hands
// its reading and writing to the stores and readers of the chat folders; what
// is its own is the reply's shape and what a failure answers.
#include <fcntl.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "bridges/claude/claude_sidebar.h"
#include "bridges/claude/cli_chats.h"
#include "bridges/codex/codex_desktop.h"
#include "bridges/codex/codex_thread.h"
#include "chats/chat_search.h"
#include "chats/chat_sync.h"
#include "chats/text_copies.h"
#include "commands/commands.h"
#include "core/async.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "histories/desktop_chats.h"
#include "histories/history_reply.h"
#include "models/attachments.h"
#include "models/models.h"
#include "platform/files.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view k_no_chats = R"({"chats":[]})";
constexpr std::string_view k_no_messages = R"({"messages":[]})";
constexpr std::string_view k_chat_not_here = "That chat isn't on this PC.";
// A file sent with a message is read whole up to this size.
constexpr uint64_t k_chat_file_text_limit = 8ull * 1024 * 1024;
constexpr size_t k_save_name_chars = 60;
constexpr size_t k_active_chats = 12;

// A list's job: its reply, or the empty form when the job failed.
template <class F>
Task<CommandResult> list_job(F job, std::string_view empty) {
  try {
    co_return co_await on_blocking_pool(std::move(job));
  } catch (...) {
    co_return std::string(empty);
  }
}

// The run time's description of a failed job.
template <class F>
Task<CommandResult> answer_job(F job) {
  try {
    co_return co_await on_blocking_pool(std::move(job));
  } catch (...) {
    co_return std::unexpected(current_exception_message());
  }
}

std::string history_json(const histories::HistoryReply& reply) { return compact_json(histories::to_json(reply)); }

// The window asks for its long lists (thousands of chats, megabytes) every
// time it draws the chat list. It names the tag of the copy it holds
// ("seen"), and a list that has not changed since answers {"same":true}
// instead of all of it; a list sent whole carries its tag. The tag is taken
// from the list's bytes, so it holds across restarts and never names a
// changed list. Without "seen" the reply is the plain list, as before.
class ListTags {
 public:
  std::string tag_of(const std::shared_ptr<const std::string>& body) {
    std::lock_guard lock(mutex_);
    // The lists are cached bodies: the same body keeps its tag without
    // reading its bytes again. The body is held, not watched: a list changes
    // its kept reply in place only while nobody else holds it, so a held
    // body is never edited under its tag (nor freed and its address reused).
    if (last_ == body) return tag_;
    tag_ = fmt::format("{:016x}-{}", std::hash<std::string_view>{}(*body), body->size());
    last_ = body;
    return tag_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::string> last_;
  std::string tag_;
};

std::string list_reply(const std::shared_ptr<const std::string>& body, ListTags& tags,
                       const std::optional<std::string>& seen) {
  if (!seen) return *body;
  // The bodies are objects written by this program: {"chats":[...]}.
  if (body->size() < 2 || body->front() != '{') return *body;
  const std::string tag = tags.tag_of(body);
  std::string out = R"({"tag":)";
  append_json_string(out, tag);
  if (*seen == tag) return out + R"(,"same":true})";
  const std::string_view rest = std::string_view(*body).substr(1);
  out.reserve(out.size() + body->size() + 1);
  if (rest.front() != '}') out += ',';
  out += rest;
  return out;
}

ListTags& cli_list_tags() {
  static ListTags tags;
  return tags;
}

ListTags& synced_list_tags() {
  static ListTags tags;
  return tags;
}

}  // namespace

Task<CommandResult> cmd_desktop_chats(std::shared_ptr<AppState> state, CommandArgs) {
  if (!settings_snapshot(*state).use_claude_desktop) co_return std::string("[]");
  try {
    const json models = co_await list_desktop_chat_models();
    co_return compact_json(models.is_array() ? models : json::array());
  } catch (...) {
    co_return std::string("[]");
  }
}

Task<CommandResult> cmd_cli_chats(std::shared_ptr<AppState>, CommandArgs args) {
  auto seen = args.text_or_null("seen");
  auto job = [seen = std::move(seen)]() -> CommandResult { return list_reply(cli_chats_body(), cli_list_tags(), seen); };
  co_return co_await list_job(std::move(job), k_no_chats);
}

Task<CommandResult> cmd_claude_desktop_chats(std::shared_ptr<AppState>, CommandArgs) {
  auto job = []() -> CommandResult {
    auto chats = histories::list_desktop_chats(picked_claude_accounts());
    std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
    json rows = json::array();
    for (auto& chat : chats)
      rows.push_back({{"id", std::move(chat.id)}, {"title", std::move(chat.title)}, {"when", chat.when}});
    return compact_json(json{{"chats", std::move(rows)}});
  };
  co_return co_await list_job(std::move(job), k_no_chats);
}

Task<CommandResult> cmd_codex_desktop_chats(std::shared_ptr<AppState>, CommandArgs) {
  auto job = []() -> CommandResult { return compact_json(codex::list_codex_desktop_chats()); };
  co_return co_await list_job(std::move(job), k_no_chats);
}

Task<CommandResult> cmd_active_chats(std::shared_ptr<AppState>, CommandArgs) {
  auto job = []() -> CommandResult {
    auto recent = histories::recent_desktop_chats(picked_claude_accounts());
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (recent.size() > k_active_chats) recent.resize(k_active_chats);
    std::string out = "[";
    for (const auto& [title, when] : recent) {
      if (out.size() > 1) out += ',';
      // A record: title, then when.
      out += R"({"title":)";
      append_json_string(out, title);
      out += fmt::format(R"(,"when":{}}})", when);
    }
    return out + "]";
  };
  co_return co_await list_job(std::move(job), "[]");
}

Task<CommandResult> cmd_my_chats(std::shared_ptr<AppState> state, CommandArgs args) {
  auto seen = args.text_or_null("seen");
  auto job = [state, seen = std::move(seen)]() -> CommandResult {
    return list_reply(chats::synced_chats_body(state->settings_path), synced_list_tags(), seen);
  };
  co_return co_await list_job(std::move(job), k_no_chats);
}

Task<CommandResult> cmd_my_chat(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string id = args.text("id");
  // A poll names the last message it holds and is answered what follows it.
  auto after = args.text_or_null("after");
  auto job = [state, id = std::move(id), after = std::move(after)]() -> CommandResult {
    auto chat = chats::load_synced_chat(state->settings_path, id);
    if (!chat) return std::unexpected(std::string(k_chat_not_here));
    if (after) return compact_json(chats::synced_chat_after(std::move(*chat), *after));
    return compact_json(*chat);
  };
  try {
    co_return co_await on_blocking_pool(std::move(job));
  } catch (...) {
    co_return std::unexpected(std::string(k_chat_not_here));
  }
}

Task<CommandResult> cmd_my_chat_put(std::shared_ptr<AppState> state, CommandArgs args) {
  json chat = args.value("chat");
  auto job = [state, chat = std::move(chat)]() -> CommandResult {
    auto saved = chats::merge_synced_chat(*state, chat);
    if (!saved) return std::unexpected(saved.error());
    return compact_json(*saved);
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_my_chat_replace(std::shared_ptr<AppState> state, CommandArgs args) {
  json chat = args.value("chat");
  auto job = [state, chat = std::move(chat)]() -> CommandResult {
    auto saved = chats::replace_synced_chat(*state, chat);
    if (!saved) return std::unexpected(saved.error());
    return compact_json(*saved);
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_search_chats(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string query = args.text("query");
  auto job = [state, query = std::move(query)]() -> CommandResult {
    return compact_json(chats::search_all_chats(state->settings_path, query));
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_cli_chat_history(std::shared_ptr<AppState>, CommandArgs args) {
  std::string id = args.text("id");
  const uint64_t after = args.number("after");
  auto job = [id = std::move(id), after]() -> CommandResult {
    auto reply = read_cli_history(id, after);
    if (!reply) return std::unexpected(reply.error());
    return history_json(*reply);
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_cli_say(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string id = args.text("id");
  std::string text = args.text("text");
  auto job = [state, id = std::move(id), text = std::move(text)]() -> CommandResult {
    auto said = say_in_cli_chat(*state, id, text);
    if (!said) return std::unexpected(said.error());
    return std::string("null");
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_claude_desktop_history(std::shared_ptr<AppState>, CommandArgs args) {
  std::string id = args.text("id");
  auto job = [id = std::move(id)]() -> CommandResult {
    auto messages = histories::desktop_chat_messages(id);
    if (!messages) return std::unexpected(messages.error());
    return compact_json(*messages);
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_chat_history(std::shared_ptr<AppState>, CommandArgs args) {
  std::string title = args.text("title");
  const uint64_t after = args.number("after");
  auto job = [title = std::move(title), after]() -> CommandResult {
    auto reply = histories::chat_history_job(title, after, picked_claude_accounts());
    if (!reply) return std::unexpected(reply.error());
    return history_json(*reply);
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_open_in_claude(std::shared_ptr<AppState>, CommandArgs args) {
  std::string title = args.text("title");
  auto job = [title = std::move(title)]() -> CommandResult {
    auto opened = open_in_claude_job(title);
    if (!opened) return std::unexpected(opened.error());
    return std::string("null");
  };
  co_return co_await answer_job(std::move(job));
}

Task<CommandResult> cmd_codex_desktop_history(std::shared_ptr<AppState>, CommandArgs args) {
  std::string id = args.text_or_null("id").value_or("");
  std::string title = args.text_or_null("title").value_or("");
  auto job = [id = std::move(id), title = std::move(title)]() -> CommandResult {
    return compact_json(codex::read_codex_thread(id, title));
  };
  co_return co_await list_job(std::move(job), k_no_messages);
}

// Letters and digits of any script, spaces, "-" and "_", at most 60 of them,
// trimmed; "Tovan chat" when nothing is left.
std::string saved_text_name(std::string_view name) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < name.size() && count < k_save_name_chars;) {
    const size_t start = i;
    const char32_t cp = utf8_next(name, i);
    if (cp == U' ' || cp == U'-' || cp == U'_' || u_isalnum(static_cast<UChar32>(cp))) {
      kept.append(name.substr(start, i - start));
      ++count;
    }
  }
  std::string trimmed = trim_white(kept);
  return (trimmed.empty() ? std::string("Tovan chat") : std::move(trimmed)) + ".txt";
}

Task<CommandResult> cmd_save_text(std::shared_ptr<AppState> state, CommandArgs args) {
  const std::string name = args.text("name");
  std::string text = args.text("text");
  auto job = [state, name, text = std::move(text)]() -> CommandResult {
    const fs::path folder = chats_text_dir(attachments_dir(*state));
    if (auto made = platform::create_private_dir(folder); !made)
      return std::unexpected(fmt::format("Couldn't make that folder: {}", made.error().system_text()));
    const fs::path file = folder / saved_text_name(name);
    if (auto written = platform::replace_file(file, text); !written)
      return std::unexpected(fmt::format("Couldn't write that file: {}", written.error().system_text()));
    return json_string(file.string());
  };
  co_return co_await answer_job(std::move(job));
}

namespace {

// A file attached to a message: its size, and its text when it is a regular
// file of at most 8 MiB in UTF-8. Anything else (a folder, a pipe, a device)
// is answered from its look-up alone, never opened, so nothing can hold the
// job up.
CommandResult chat_file(const std::string& path_text) {
  const fs::path path(path_text);
  std::string name = utf8_lossy(path.filename().string());
  if (name.empty()) name = "file";
  json reply = {{"name", name}, {"path", path_text}, {"size", 0}, {"text", nullptr}};
  auto info = platform::file_info(path);
  if (!info) return std::unexpected(info.error().system_text());
  reply["size"] = info->size;
  if (info->kind != platform::FileKind::file || info->size > k_chat_file_text_limit) return compact_json(reply);
  // Links resolved first, so the last step can be opened without following
  // one and without waiting on a pipe swapped in meanwhile.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return compact_json(reply);
  auto file = platform::OpenFile::open(real, false);
  if (!file || !file->is_regular()) return compact_json(reply);
  auto bytes = file->read_range(0, k_chat_file_text_limit + 1);
  if (bytes && bytes->size() <= k_chat_file_text_limit && utf8_valid(*bytes)) reply["text"] = std::move(*bytes);
  return compact_json(reply);
}

}  // namespace

Task<CommandResult> cmd_chat_file(std::shared_ptr<AppState>, CommandArgs args) {
  std::string path = args.text("path");
  auto job = [path = std::move(path)] { return chat_file(path); };
  co_return co_await answer_job(std::move(job));
}

}  // namespace tovan
