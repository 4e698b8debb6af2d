#include "chats/text_copies.h"

#include <time.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "chats/chat_sync.h"
#include "chats/chat_writer.h"
#include "chats/claude_sources.h"
#include "core/async.h"
#include "core/json_view.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t k_copy_name_chars = 60;
constexpr size_t k_underline_chars = 60;
constexpr int64_t k_first_year = -262'143;
constexpr int64_t k_last_year = 262'142;

// What a copy was last made from and what it looked like once written: while
// both files still look the same, the chat is not read again.
struct CopyMark {
  fs::path source;
  uint64_t source_size = 0;
  int64_t source_time = 0;
  uint64_t source_id = 0;
  fs::path target;
  uint64_t target_size = 0;
  int64_t target_time = 0;
  uint64_t target_id = 0;
};

// Kept for the life of the program: a copy's mark by the chat (a transcript's
// path or a synced chat's id), and the synced copies this run wrote, by chat id.
std::mutex g_marks_mutex;
std::map<std::string, CopyMark> g_marks;
std::map<std::string, fs::path> g_synced_written;

std::optional<platform::FileInfo> info_of(const fs::path& path) {
  auto info = platform::file_info(path, false);
  if (!info || info->kind != platform::FileKind::file) return std::nullopt;
  return *info;
}

bool unchanged(const std::string& key, const fs::path& source) {
  std::lock_guard lock(g_marks_mutex);
  auto mark = g_marks.find(key);
  if (mark == g_marks.end() || mark->second.source != source) return false;
  const auto from = info_of(source);
  const auto copy = info_of(mark->second.target);
  return from && copy && from->size == mark->second.source_size && from->modified_ns == mark->second.source_time &&
         from->file_id == mark->second.source_id && copy->size == mark->second.target_size &&
         copy->modified_ns == mark->second.target_time && copy->file_id == mark->second.target_id;
}

void remember(const std::string& key, const fs::path& source, const fs::path& target) {
  const auto from = info_of(source);
  const auto copy = info_of(target);
  std::lock_guard lock(g_marks_mutex);
  if (!from || !copy) {
    g_marks.erase(key);
    return;
  }
  g_marks[key] = {source, from->size, from->modified_ns, from->file_id, target, copy->size, copy->modified_ns,
                  copy->file_id};
}

// Writes the copy unless the file already holds exactly these bytes.
bool write_copy(const fs::path& target, const std::string& text) {
  if (auto present = platform::read_file_if_present(target); present && *present && **present == text) return true;
  return platform::replace_file(target, text).has_value();
}

std::string underline(std::string_view name) { return std::string(std::min(char_count(name), k_underline_chars), '='); }

std::string pictures_line(size_t pictures) {
  return fmt::format("[{} picture{}]\n", pictures, pictures == 1 ? "" : "s");
}

std::string_view claude_label(std::string_view role) {
  if (role == "user") return "You";
  if (role == "assistant") return "Claude";
  if (role == "thinking") return "Claude (thinking)";
  return "Claude (working)";
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A copy written piece by piece as its chat is read, compared with the file
// already there as it goes: while every byte so far is the file's own,
// nothing is written; at the first difference the copy becomes a replacement
// of the file (the bytes so far taken from the file, then the rest as it
// comes). A long chat's copy is so never whole in memory, and an equal copy
// is left untouched.
class CopyWriter {
 public:
  explicit CopyWriter(fs::path target) : target_(std::move(target)) {
    if (auto present = platform::OpenFile::open(target_)) present_.emplace(std::move(*present));
  }

  bool add(std::string_view bytes) {
    if (failed_) return false;
    if (!replacement_) {
      if (present_ && same_as_present(bytes)) {
        written_ += bytes.size();
        return true;
      }
      if (!start_replacement()) return false;
    }
    pending_ += bytes;
    written_ += bytes.size();
    return pending_.size() < k_batch || flush();
  }

  // True when the file holds the copy: written now, or equal already.
  bool finish() {
    if (failed_) return false;
    if (!replacement_) {
      if (present_ && written_ == present_->size()) return true;
      if (!start_replacement()) return false;
    }
    return flush() && replacement_->commit().has_value();
  }

 private:
  static constexpr size_t k_batch = 256 * 1024;

  bool same_as_present(std::string_view bytes) {
    uint64_t at = written_;
    if (at + bytes.size() > present_->size()) return false;
    while (!bytes.empty()) {
      if (at < window_at_ || at >= window_at_ + window_.size()) {
        auto piece = present_->read_range(at, k_batch);
        if (!piece || piece->empty()) return false;
        window_ = std::move(*piece);
        window_at_ = at;
      }
      const size_t offset = static_cast<size_t>(at - window_at_);
      const size_t n = std::min(bytes.size(), window_.size() - offset);
      if (std::memcmp(window_.data() + offset, bytes.data(), n) != 0) return false;
      bytes.remove_prefix(n);
      at += n;
    }
    return true;
  }

  bool start_replacement() {
    auto started = platform::FileReplacement::start(target_);
    if (!started) return fail();
    replacement_.emplace(std::move(*started));
    // What matched so far is the file's own start.
    for (uint64_t at = 0; at < written_;) {
      auto piece = present_->read_range(at, std::min<uint64_t>(k_batch, written_ - at));
      if (!piece || piece->empty() || !replacement_->write(*piece)) return fail();
      at += piece->size();
    }
    window_ = {};
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    if (!replacement_->write(pending_)) return fail();
    pending_.clear();
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  fs::path target_;
  std::optional<platform::OpenFile> present_;
  std::optional<platform::FileReplacement> replacement_;  // dropped unfinished, it leaves the file as it was
  std::string window_;  // of the present file, from window_at_
  uint64_t window_at_ = 0;
  std::string pending_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

std::string claude_copy_head(std::string_view name) { return fmt::format("{}\n{}\n\n", name, underline(name)); }

// What one entry adds to a copy (nothing for an empty one).
void append_claude_entry(std::string& out, const chats::ClaudeEntry& entry) {
  const std::string text = trim_white(entry.text);
  if (text.empty() && entry.pictures == 0) return;
  out += claude_label(entry.role);
  out += '\n';
  if (!text.empty()) {
    out += text;
    out += '\n';
  }
  if (entry.pictures > 0) out += pictures_line(entry.pictures);
  out += '\n';
}

void write_claude_copy(const fs::path& folder, const std::string& name, const fs::path& transcript,
                       const chats::ClaudeChatSources& sources) {
  const fs::path target = folder / (copy_file_name(name) + ".txt");
  const std::string key = "claude:" + transcript.string() + "\n" + target.string();
  if (unchanged(key, transcript)) return;
  if (sources.each_transcript_entry) {
    CopyWriter copy(target);
    bool ok = copy.add(claude_copy_head(name));
    std::string piece;
    const bool read = sources.each_transcript_entry(transcript, [&](chats::ClaudeEntry&& entry) {
      piece.clear();
      append_claude_entry(piece, entry);
      if (ok && !piece.empty()) ok = copy.add(piece);
    });
    if (read && ok && copy.finish()) remember(key, transcript, target);
    return;
  }
  const auto entries = sources.transcript_entries(transcript);
  if (!entries) return;
  if (write_copy(target, claude_copy_text(name, *entries))) remember(key, transcript, target);
}

void write_claude_copies(const fs::path& folder) {
  const auto sources = chats::claude_chat_sources();
  if (!sources.transcript_entries && !sources.each_transcript_entry) return;
  if (sources.desktop_chats && sources.desktop_transcript) {
    // One copy per title, made from the newest chat of that title; titles in
    // their byte order.
    std::map<std::string, chats::DesktopChatRef> by_title;
    for (auto& chat : sources.desktop_chats()) {
      auto [it, fresh] = by_title.try_emplace(chat.title, chat);
      if (!fresh && chat.when > it->second.when) it->second = chat;
    }
    for (const auto& [title, chat] : by_title) {
      if (auto transcript = sources.desktop_transcript(chat.id))
        write_claude_copy(folder, title, *transcript, sources);
    }
  }
  if (sources.cli_sessions) {
    for (const auto& session : sources.cli_sessions())
      write_claude_copy(folder, session.title, session.transcript, sources);
  }
}

// A synced chat's copy, read through a view of the chat (nlohmann's values
// of a chat the writer holds, or simdjson's document of its file's text),
// exactly as nlohmann's values of the same chat read.
template <class V>
std::string copy_title_of(const V& chat) {
  if (const auto custom = chat.field("customTitle"); custom.is_string() && !custom.text().empty())
    return std::string(custom.text());
  if (const auto title = chat.field("title"); title.is_string()) return std::string(title.text());
  return "Chat";
}

// The app of the last answer that names its model.
template <class V>
std::string copy_label_of(const V& chat) {
  std::optional<std::string_view> model;
  chat.field("messages").each([&model](const V& message) {
    const auto m = message.field("model");
    if (message.field("role").text() == "assistant" && m.is_string() && !m.text().empty()) model = m.text();
  });
  return model ? app_label(*model) : std::string("Other");
}

template <class V>
bool has_user_message_of(const V& chat) {
  bool found = false;
  chat.field("messages").each([&found](const V& message) {
    if (message.field("role").is_string() && message.field("role").text() == "user") found = true;
    return !found;
  });
  return found;
}

// The copy's text in pieces: add(piece) for its head and each message's;
// false from add ends it.
template <class V, class Add>
bool synced_copy_pieces(const V& chat, Add&& add) {
  const std::string title = copy_title_of(chat);
  const V messages = chat.field("messages");
  const bool listed = messages.is_array();
  std::optional<int64_t> start;
  size_t count = 0;
  messages.each([&](const V& message) {
    ++count;
    if (const auto t = message.field("time").int64(); t && (!start || *t < *start)) start = t;
  });
  if (!add(fmt::format("{}\n{}\nStarted {} · {} messages\n\n", title, underline(title),
                       local_minute_text(start.value_or(0)), listed ? count : 0)))
    return false;
  std::string piece;
  bool ok = true;
  messages.each([&](const V& message) {
    const auto text_value = message.field("text");
    const std::string text = text_value.is_string() ? trim_white(text_value.text()) : std::string();
    const auto images = message.field("images");
    const size_t pictures = images.is_array() ? images.size() : 0;
    if (text.empty() && pictures == 0) return true;
    const auto model = message.field("model");
    const std::string_view role = message.field("role").text();
    piece.clear();
    if (role == "user")
      piece += "You";
    else if (role == "marker")
      piece += "—";
    else
      piece += app_label(model.text());
    if (model.is_string() && !model.text().empty() && role != "user") piece += fmt::format(" ({})", model.text());
    piece += fmt::format("  {}\n", local_minute_text(message.field("time").int64().value_or(0)));
    if (!text.empty()) {
      piece += text;
      piece += '\n';
    }
    if (pictures > 0) piece += pictures_line(pictures);
    piece += '\n';
    ok = add(std::string_view(piece));
    return ok;
  });
  return ok;
}

// Writes a synced chat's copy from a view of it; the copy's path when written
// (or equal already), nothing when the chat makes no copy or it failed.
template <class V>
std::optional<fs::path> write_synced_copy_of(const V& chat, const fs::path& folder) {
  if (!has_user_message_of(chat)) return std::nullopt;
  const fs::path label_folder = folder / copy_file_name(copy_label_of(chat));
  if (!platform::create_private_dir(label_folder)) return std::nullopt;
  const fs::path target = label_folder / (copy_file_name(copy_title_of(chat)) + ".txt");
  CopyWriter copy(target);
  if (!synced_copy_pieces(chat, [&copy](std::string_view piece) { return copy.add(piece); }) || !copy.finish())
    return std::nullopt;
  return target;
}

void write_synced_copy(AppState& state, const fs::path& folder, const std::string& id) {
  const auto source = chats::synced_chat_path(state.settings_path, id);
  if (!source) return;
  const std::string key = "synced:" + id;
  if (unchanged(key, *source)) return;
  // A chat only its file holds is read where its text lies, never made into
  // nlohmann's values (several times the file's size for a long chat); what
  // that cannot read goes the writer's way (a damaged file is salvaged there).
  std::optional<fs::path> written;
  chats::StoredChat chat;
  bool read = chats::held_chat(*source, chat);
  if (!read) {
    platform::FileResult<std::optional<std::string>> bytes;
    {
      const auto reading = chats::hold_chat_files_for_reading();
      bytes = platform::read_file_if_present(*source);
    }
    if (!bytes || !*bytes) return;
    DomDocument document;
    if (document.parse(**bytes) == DomParse::parsed) {
      written = write_synced_copy_of(DomView(document.root()), folder);
      read = true;
    }
  }
  if (!read) chat = chats::read_chat(*source);
  if (chat) written = write_synced_copy_of(JsonView(*chat), folder);
  if (!written) return;
  const fs::path target = *written;
  const fs::path label_folder = target.parent_path();
  remember(key, *source, target);
  // A chat whose app changed leaves only its copy in the new app's folder.
  // Only a copy this run wrote for this very chat goes: another chat of the
  // same title in another app's folder keeps its own.
  std::optional<fs::path> left;
  {
    std::lock_guard lock(g_marks_mutex);
    auto& written = g_synced_written[id];
    if (!written.empty() && written.parent_path() != label_folder) left = written;
    written = target;
  }
  if (left) (void)platform::remove_file(*left);
}

void write_synced_copies(AppState& state, const fs::path& folder) {
  const json list = chats::list_synced_chats(state.settings_path);
  const json* rows = list.is_object() && list.contains("chats") ? &list["chats"] : nullptr;
  if (!rows || !rows->is_array()) return;
  for (const auto& row : *rows)
    if (const auto* id = string_member(row, "id")) write_synced_copy(state, folder, *id);
}

}  // namespace

fs::path chats_text_dir(const fs::path& attachments_folder) {
  const auto parent = attachments_folder.parent_path();
  return parent.empty() ? fs::path("chats") : parent / "chats";
}

std::string copy_file_name(std::string_view text) {
  std::string spaced;
  bool pending_space = false;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < k_copy_name_chars;) {
    const size_t start = i;
    const char32_t cp = utf8_next(text, i);
    const bool kept = cp == U'-' || cp == U'_' || u_isalnum(static_cast<UChar32>(cp));
    if (!kept) {
      pending_space = !spaced.empty();
      continue;
    }
    if (pending_space) {
      spaced += ' ';
      ++count;
      pending_space = false;
      if (count == k_copy_name_chars) break;
    }
    spaced.append(text.substr(start, i - start));
    ++count;
  }
  std::string trimmed = trim_white(spaced);
  return trimmed.empty() ? std::string("Chat") : trimmed;
}

std::string app_label(std::string_view model) {
  std::string m = lower_case(model);
  if (m.starts_with('@')) {
    if (auto slash = m.find('/'); slash != std::string::npos) m = m.substr(slash + 1);
  }
  const auto slash = m.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(m) : std::string_view(m).substr(slash + 1);
  const bool has_slash = slash != std::string::npos;
  auto last_starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return last.starts_with(p); });
  };
  if (m.starts_with("ollama/")) return "Ollama Remote";
  if (!has_slash && m.find(':') != std::string::npos) return "Ollama Remote";
  if (m.starts_with("claude-desktop")) return "Claude Desktop";
  if (m.find("codex-cli/") != std::string::npos) return "Codex CLI";
  if (m.starts_with("codex")) return "Codex CLI";
  if (m.starts_with("claude-cli/") || m.starts_with("claude/") || m == "claude") return "Claude CLI";
  if (m.find("cursor") != std::string::npos) return "Cursor";
  if (last_starts({"claude"})) return "Claude Desktop";
  if (last_starts({"grok"})) return "Grok";
  if (last_starts({"gemini", "gemma"})) return "Gemini";
  if (last_starts({"sonar", "perplexity"})) return "Perplexity";
  if (last_starts({"deepseek"})) return "DeepSeek";
  if (last_starts({"kimi", "moonshot"})) return "Kimi";
  if (last_starts({"gpt", "chatgpt", "o1", "o3", "o4"})) return "GPT";
  if (last_starts({"mistral", "mixtral"})) return "Mistral";
  return "Other";
}

std::string local_minute_text(int64_t unix_ms) {
  // Whole seconds rounded down, so a time before 1970 stays in its minute.
  const int64_t seconds = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return "";
  // The calendar copies are dated in spans about 262,000 years either way.
  const int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  if (year < k_first_year || year > k_last_year) return "";
  char out[64];
  const size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local);
  return std::string(out, n);
}

std::string claude_copy_text(std::string_view name, const chats::ClaudeEntries& entries) {
  std::string out = claude_copy_head(name);
  for (const auto& entry : entries) append_claude_entry(out, entry);
  return out;
}

std::string synced_copy_title(const json& chat) { return copy_title_of(JsonView(chat)); }

std::string synced_copy_label(const json& chat) { return copy_label_of(JsonView(chat)); }

std::string synced_copy_text(const json& chat) {
  std::string out;
  synced_copy_pieces(JsonView(chat), [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

void write_text_copies(AppState& state, const fs::path& folder) {
  if (!platform::create_private_dir(folder)) return;
  write_claude_copies(folder);
  write_synced_copies(state, folder);
}

Task<void> text_copies_task(std::shared_ptr<AppState> state, CopiesFolder folder) {
  for (;;) {
    if (settings_snapshot(*state).keep_text_copies) {
      // A pass is all the work of a program left alone: what it took goes
      // back when it ends, not only once the pool has been quiet a while.
      auto round = [state, folder] {
        write_text_copies(*state, folder(*state));
        give_back_memory(true);
      };
      try {
        co_await on_blocking_pool(std::move(round));
      } catch (...) {
        log_crash(current_exception_message());
      }
    }
    co_await sleep_ms(timing_ms("text_copies_period"));
  }
}

#ifdef TOVAN_TEST_HOOKS
void forget_text_copies_for_tests() {
  std::lock_guard lock(g_marks_mutex);
  g_marks.clear();
  g_synced_written.clear();
}
#endif

}  // namespace tovan
