/*
 * Turns a chat request from the phone into text and saved files, has them typed into Claude
 * Desktop, and answers with JSON. Preparing and typing run on the blocking pool while the
 * coroutine waits; claude_send_lock is taken between the two, so a request with nothing to send
 * never queues. The typing result travels two ways: a one-shot answer with a time limit for the
 * reply, and an optional TypingEnd that hears the outcome however late it comes. The remaining
 * jobs press buttons that Claude Desktop offers around a message.
 */
#include "bridges/claude/claude_send.h"

#include <fmt/format.h>

#include "bridges/claude/claude_sidebar.h"
#include "bridges/claude/claude_typing.h"
#include "bridges/claude/claude_window.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "histories/desktop_chats.h"
#include "models/attachments.h"
#include "models/chat_messages.h"
#include "models/model_sources.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_attach_extensions[] = {"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt", "md",
                                                    "csv", "json", "html", "xml", "py",  "js",   "ts",  "rs",
                                                    "kt",  "java", "c",   "cpp",  "h",   "css"};
// Counted in bytes, not characters, so a name in a non-Latin script reaches it with fewer letters.
constexpr size_t k_name_limit = 255;

bool attachable(const fs::path& path) {
  auto ext = path.extension().string();
  // extension() includes the dot, so a size below 2 means no extension or a bare dot. "Report.PDF"
  // gives ".PDF", then "pdf", which is in the list.
  if (ext.size() < 2) return false;
  ext = ascii_lower(ext.substr(1));
  return std::ranges::find(k_attach_extensions, ext) != std::end(k_attach_extensions);
}

// The bytes after the first "base64," of the text.
std::optional<std::string> data_after_marker(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  const auto at = text.find("base64,");
  if (at == std::string::npos) return std::nullopt;
  // 7 is the length of "base64,": for "data:image/png;base64,AAAA" decoding starts at "AAAA".
  return base64_decode_strict(trim_white_view(std::string_view(text).substr(at + 7)));
}

// Writes the bytes; the folder is made first (a failure shows in the write).
bool save_bytes(const fs::path& folder, const fs::path& file, std::string_view bytes) {
  auto mode = make_files_folder(folder);
  if (!mode) return false;
  platform::ReplaceOptions options;
  options.mode = *mode;
  return platform::replace_file(file, bytes, options).has_value();
}

// Writes a file into its own fresh folder in place: a temporary name beside
// a name of 244 bytes or more would pass the 255-byte limit of a name.
bool save_bytes_in_place(const fs::path& folder, const fs::path& file, std::string_view bytes) {
  auto mode = make_files_folder(folder);
  if (!mode) return false;
  // Made exclusively, so a file that is there already is never added to.
  if (!platform::create_new_file(file, *mode)) return false;
  // A failed append may leave part of the file behind, so the file is removed before the failure
  // is reported.
  if (platform::append_to_file(file, bytes, *mode)) return true;
  (void)platform::remove_file(file);
  return false;
}

// Shortens a UTF-8 text to at most n bytes without cutting a character.
std::string cut_bytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so the cut moves back. "aé" is 3 bytes; cut at 2 it would split the "é", so end
  // goes to 1 and "a" is left.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // char may be signed, and then the bytes of non-ASCII letters are negative and would pass the
    // < 0x20 test. The cast lets UTF-8 letters through unchanged.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) ? '_' : c;
  }
  out = trim_white(out);
  if (out.empty()) return "document.pdf";
  if (out.size() > k_name_limit) {
    const auto dot = out.rfind('.');
    // A leading dot doesn't start an extension, and one longer than 127 bytes is treated as part
    // of the name, so the stem always keeps room. A 300-byte name ending in ".pdf" has its stem
    // cut to 251 bytes, 255 in all.
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : out.substr(dot);
    if (ext.size() > k_name_limit / 2) ext.clear();
    out = cut_bytes(out.substr(0, out.size() - ext.size()), k_name_limit - ext.size()) + ext;
  }
  // "." and ".." are not names of files.
  if (out == "." || out == "..") return "document.pdf";
  return out;
}

// Goes through the content parts in order. A part whose data is missing, can't be decoded or can't
// be saved is skipped without an error and gets no note; the caller only sees whether text or
// files remain. Without a user message the result is empty. It writes files, so it belongs on the
// blocking pool.
PhoneMessage prepare_phone_message(const json& body, const fs::path& folder) {
  PhoneMessage out;
  const json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
  const json* message = last_user_message(messages);
  if (!message) return out;
  const json content = message->contains("content") ? (*message)["content"] : json();
  out.text = flatten_content(content);
  if (content.is_array()) {
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      if (auto type = part.find("type"); type != part.end() && *type == "file") {
        fs::path path;
        // A file uploaded earlier is used where it lies; only without one is the data inside the
        // request decoded and saved.
        if (auto uploaded = find_uploaded_file(part, folder)) {
          path = *uploaded;
        } else {
          const json* file = part.contains("file") && part["file"].is_object() ? &part["file"] : nullptr;
          auto bytes = data_after_marker(file && file->contains("file_data") ? &(*file)["file_data"] : nullptr);
          // A null file yields no bytes, so file can be dereferenced after this line.
          if (!bytes) continue;
          std::string name = "document.pdf";
          if (file->contains("filename") && (*file)["filename"].is_string())
            name = safe_file_name((*file)["filename"].get<std::string>());
          // A random folder per file lets two files of the same name coexist while each keeps the
          // name the phone gave it.
          const fs::path own = folder / random_code(8);
          path = own / name;
          if (!save_bytes_in_place(own, path, *bytes)) continue;
        }
        (attachable(path) ? out.attach : out.mention).push_back(path);
        continue;
      }
      const json* url = nullptr;
      // image_url may be a plain string or an object with a url member.
      if (auto image = part.find("image_url"); image != part.end()) {
        if (image->is_string()) url = &*image;
        else if (image->is_object() && image->contains("url")) url = &(*image)["url"];
      }
      auto bytes = data_after_marker(url);
      if (!bytes) continue;
      // The first two bytes of the PNG signature choose the extension; the size test keeps the
      // indexing in range.
      const bool png = bytes->size() > 4 && static_cast<unsigned char>((*bytes)[0]) == 0x89 && (*bytes)[1] == 0x50;
      const fs::path path = folder / fmt::format("photo-{}.{}", random_code(8), png ? "png" : "jpg");
      if (!save_bytes(folder, path, *bytes)) continue;
      out.attach.push_back(path);
    }
  }
  std::string notes;
  // Pasted files get a note as well, listed ahead of those only mentioned. "Hi" with one file
  // becomes "Hi", an empty line and the note, while out.text stays "Hi" for the caller's checks.
  for (const auto* list : {&out.attach, &out.mention})
    for (const auto& path : *list) {
      if (!notes.empty()) notes += '\n';
      notes += "Sent from the phone, saved on this PC: " + utf8_lossy(path.native());
    }
  if (notes.empty()) out.message = out.text;
  else if (trim_white_view(out.text).empty()) out.message = notes;
  else out.message = out.text + "\n\n" + notes;
  return out;
}

FifoLock& claude_send_lock() {
  static FifoLock lock;
  return lock;
}

namespace {

using TypeOutcome = std::expected<void, std::string>;

}  // namespace

TypingEnd::Stage TypingEnd::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

// The stage test and the push share the mutex with finish, so a callback is either queued before
// the end or sees the final stage; it can't be lost. f is called outside the mutex and may
// therefore use this object again.
void TypingEnd::settle(std::function<void(bool typed)> f) {
  bool typed = false;
  {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::running) {
      waiting_.push_back(std::move(f));
      return;
    }
    typed = stage_ == Stage::typed;
  }
  f(typed);
}

void TypingEnd::start() {
  std::lock_guard lock(mutex_);
  // Only the first start counts: one that comes after finish can't turn an ended job back into a
  // running one.
  if (stage_ == Stage::not_started) stage_ = Stage::running;
}

void TypingEnd::finish(bool typed) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(mutex_);
    stage_ = typed ? Stage::typed : Stage::failed;
    // Swapped out under the lock and called after it is released, so each callback runs once and
    // may call settle or stage without a deadlock.
    waiting.swap(waiting_);
  }
  for (auto& f : waiting) f(typed);
}

// Turns the callback into something a coroutine can await. The callback shares ownership of the
// answer, so it may fire after this coroutine has gone.
Task<bool> typing_ended(std::shared_ptr<TypingEnd> end) {
  auto answer = std::make_shared<OneShotAnswer<bool>>(co_await asio::this_coro::executor);
  end->settle([answer](bool typed) { answer->set(typed); });
  // The job has limits of its own; this wait needs none.
  auto typed = co_await OneShotAnswer<bool>::wait(answer, std::chrono::hours(24 * 365));
  co_return typed && *typed;
}

Task<ChatReply> send_to_claude_desktop(std::shared_ptr<AppState> state, std::string title, json body,
                                       std::shared_ptr<TypingEnd> end) {
  const fs::path folder = attachments_dir(*state);
  auto prepare = [body = std::move(body), folder] { return prepare_phone_message(body, folder); };
  PhoneMessage phone = co_await on_blocking_pool(std::move(prepare));
  // Tests the text without notes, so whitespace alone is refused, while a picture without words is
  // still sent.
  if (trim_white_view(phone.text).empty() && phone.attach.empty() && phone.mention.empty())
    co_return error_reply(*state, 400, "Nothing to send.");

  const std::chrono::milliseconds send_wait(timing_ms("claude_send_wait"));
  auto turn = co_await claude_send_lock().lock_for(send_wait);
  if (!turn) {
    app_log(*state, "warn", "Claude Desktop is still busy with the message before this one");
    co_return error_reply(*state, 503,
                          "Claude Desktop is still busy with the message before this one. Try again in a moment.");
  }

  TypeRequest request{title, phone.message, phone.attach, settings_snapshot(*state).claude_click_from_bottom};
  app_log(*state, "info", fmt::format("Typing your message into Claude Desktop → {}", title));
  auto answer = std::make_shared<OneShotAnswer<TypeOutcome>>(co_await asio::this_coro::executor);
  // Marked as running before the job is queued: a settle call that arrives before a worker picks
  // the job up then waits, instead of being told at once that nothing was typed.
  if (end) end->start();
  // The job owns its request and shares answer and end, so it can outlive this coroutine and its
  // time limit.
  submit_blocking([answer, end, request = std::move(request)] {
    TypeOutcome outcome;
    try {
      // An exception becomes an outcome like any other failure, so both answer and end still hear
      // of it.
      outcome = type_message_job(request);
    } catch (...) {
      outcome = std::unexpected(current_exception_message());
    }
    // Read before the outcome is moved away on the next line.
    const bool typed = outcome.has_value();
    answer->set(std::move(outcome));
    if (end) end->finish(typed);
  });
  const std::chrono::milliseconds type_limit(timing_ms("claude_type_limit"));
  auto outcome = co_await OneShotAnswer<TypeOutcome>::wait(answer, type_limit);
  turn.reset();
  // No outcome means the time limit passed, not that typing failed: the job may still be running
  // and tells end its result later.
  if (!outcome)
    co_return error_reply(*state, 502,
                          "Claude Desktop didn't take the message. Its window may be covered or the PC locked.");
  if (!*outcome) co_return error_reply(*state, 502, fmt::format("Claude Desktop: {}", outcome->error()));
  // Queued without waiting, so the up to 10 polls for the button don't hold up the reply.
  if (trim_start_white(phone.text).starts_with("/model")) {
    submit_blocking([state] { switch_model_job(*state); });
  }
  co_return json_reply(200, json{{"delivered", true}});
}

void switch_model_job(AppState& state) {
  auto d = platform::desktop();
  for (int round = 0; round < 10; ++round) {
    d->pause(timing_ms("claude_switch_model_poll"));
    auto window = ensure_claude_desktop(false);
    // A missing window uses up a round, so the job ends after 10 pauses at the latest, and without
    // an error when the button never shows.
    if (!window) continue;
    if (press_offered_button(*window, "Switch model")) {
      app_log(state, "info", "Pressed Switch model in Claude Desktop for the phone");
      return;
    }
  }
}

bool press_send_now_job(AppState& state) {
  platform::desktop()->pause(timing_ms("claude_send_now_pause"));
  auto window = ensure_claude_desktop(false);
  if (!window) return false;
  for (const char* name : {"Send now", "Send Now", "Send immediately"}) {
    if (press_offered_button(*window, name)) {
      app_log(state, "info", fmt::format("Pressed \u201c{}\u201d in Claude Desktop", name));
      return true;
    }
  }
  return false;
}

Task<ChatReply> deliver_without_message_id(std::shared_ptr<AppState> state, json body, ChatDelivery where) {
  std::string title = where.target;
  // For "claude-desktop" the target is the title itself; otherwise it is an id whose title has to
  // be looked up first.
  if (where.backend != "claude-desktop") {
    std::optional<std::string> found;
    try {
      auto look = [id = where.target] { return histories::desktop_chat_title(id, picked_claude_accounts()); };
      found = co_await on_blocking_pool(std::move(look));
    } catch (...) {
      // A lookup that throws is answered like an unknown chat, with 404.
      found.reset();
    }
    if (!found) co_return error_reply(*state, 404, "That chat isn't open on this PC any more.");
    title = std::move(*found);
  }
  co_return co_await send_to_claude_desktop(std::move(state), std::move(title), std::move(body));
}

void register_claude_desktop_backend() {
  // Each call sets just its own hook in the shared registry, so the chat route and the model
  // refresh reach this code through function slots.
  change_chat_backends([](ChatBackends& b) { b.deliver_without_message_id = deliver_without_message_id; });
  change_model_sources([](ModelSources& s) { s.read_sidebar_statuses = read_sidebar_statuses; });
}

}  // namespace tovan
