/*
 * Turns a phone request into text typed in Cursor's window and polls Cursor's database for the
 * reply. answer_with_cursor reduces the request to role and text pairs and looks in g_chat_map for
 * a chat that already holds its first messages. If there is one, only the later messages are typed
 * there; otherwise the whole conversation opens a new chat, whose id is found by comparing the
 * chat rows from before and after. Locks nest in one order: cursor_chat_lock for a whole request,
 * cursor_ui_lock inside it for the typing. g_map_mutex covers single map operations and is never
 * held while typing or waiting.
 */
#include "bridges/desktop/cursor_chat.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "bridges/desktop/cursor_db.h"
#include "bridges/desktop/cursor_window.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/codes.h"
#include "core/json_fields.h"
#include "core/services.h"
#include "core/utf8.h"
#include "models/chat_backends.h"
#include "models/model_sources.h"

namespace tovan::cursor {

using nlohmann::json;
using platform::Key;

namespace {

// Counted in decoded characters, not bytes, so the cut never splits a UTF-8 sequence.
constexpr size_t k_key_chars = 400;

struct MappedChat {
  std::string composer_id;
  // Also the index where the next request's new messages begin, so it counts system and assistant
  // messages too.
  size_t count = 0;    // conversation messages handed to it
  std::string digest;  // of those messages
};

// Several phone chats may share a key; the digest tells them apart.
std::mutex g_map_mutex;
std::map<std::string, std::vector<MappedChat>> g_chat_map;

// Held for the whole of answer_with_cursor, the wait included: two requests starting chats at once
// could each take the other's new row for their own.
std::mutex& cursor_chat_lock() {
  static std::mutex lock;
  return lock;
}

int64_t now() { return platform::desktop()->now(); }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The entry that holds this conversation: its handed-over messages are the
// request's first ones. The longest such history wins.
std::optional<MappedChat> find_mapped(const std::string& key, const std::vector<CursorChatMessage>& conversation) {
  std::lock_guard lock(g_map_mutex);
  auto it = g_chat_map.find(key);
  if (it == g_chat_map.end()) return std::nullopt;
  std::optional<MappedChat> best;
  for (const auto& entry : it->second) {
    // A request shorter than what was handed over can't begin with all of it.
    if (entry.count > conversation.size()) continue;
    if (entry.digest != cursor_conversation_digest(conversation, entry.count)) continue;
    // With entries of 2 and 4 messages that both match a request of 5, the one of 4 wins and only
    // the fifth message is left to type. On a tie the later entry wins.
    if (!best || entry.count >= best->count) best = entry;
  }
  return best;
}

// Replaces the entry of `replaces` (a chat id of this key), or adds one.
void remember(const std::string& key, const std::string& replaces, MappedChat chat) {
  std::lock_guard lock(g_map_mutex);
  auto& entries = g_chat_map[key];
  // When no entry has that id, as for a chat just started, the new entry is appended and the key's
  // other chats stay as they are.
  auto it = std::ranges::find_if(entries, [&](const MappedChat& e) { return e.composer_id == replaces; });
  if (it != entries.end())
    *it = std::move(chat);
  else
    entries.push_back(std::move(chat));
}

// Keeps the user's clipboard text and puts it back on every way out.
class KeptClipboard {
 public:
  // The clipboard is closed again before the constructor ends, because the paste that follows has
  // to open it itself. Only text is kept; when none could be read, the destructor writes nothing
  // back.
  KeptClipboard() {
    auto d = platform::desktop();
    if (d->open_clipboard()) {
      if (auto text = d->clipboard_text(); text && *text) kept_ = std::move(**text);
      (void)d->close_clipboard();
    }
  }
  ~KeptClipboard() {
    if (kept_) (void)copy_text_to_clipboard(*kept_);
  }
  // A copy would put the text back at its own end as well, possibly while the paste still needs
  // the clipboard.
  KeptClipboard(const KeptClipboard&) = delete;
  KeptClipboard& operator=(const KeptClipboard&) = delete;

 private:
  std::optional<std::string> kept_;
};

// Clipboard, Control+V and Enter; the caller has put the focus in the box.
std::expected<void, std::string> paste_text(InputSimulator& input, platform::WindowId window, std::string_view text) {
  // Checked before the clipboard is touched, so a window that can't take the keys costs the user
  // nothing.
  if (!keys_reach_cursor_box(window)) return fail(k_not_in_front_typed);
  // Must be made before the copy below, or it would keep the text being sent instead of the
  // user's.
  KeptClipboard kept;
  if (auto copied = clipboard_error(copy_text_to_clipboard(text)); !copied) return copied;
  auto typed = cursor_paste_and_enter(input, window);
  // Waits even when the keys failed: returning restores the user's clipboard, and Cursor may not
  // have read the pasted text yet.
  settle_for("cursor_paste_settle");
  if (!typed && typed.error() == k_not_in_front_typed) return typed;
  if (!typed) return std::unexpected(cursor_input_error(typed.error()));
  return {};
}

// A database that can't be opened, or a chat without state, counts as not generating.
bool is_generating(const std::string& composer_id) {
  auto db = open_cursor_db();
  if (!db) return false;
  auto state = cursor_composer_state(**db, composer_id);
  return state && state->generating;
}

// Each look reads only the bubbles that were not in the chat when the
// message was sent: a long chat is looked at every few seconds.
std::expected<std::string, std::string> wait_for_answer(const std::string& composer_id,
                                                        const std::set<std::string>& seen_bubbles) {
  int64_t t0 = now();
  for (;;) {
    settle_for("cursor_answer_poll");
    // Looked up again on each round, because the chat may be archived during the wait and its live
    // namesake then holds the answer.
    const std::string current = current_cursor_chat(composer_id);
    // A failed read doesn't end the wait; the next round tries again until the limit.
    auto look = read_cursor_answers_since(current, seen_bubbles);
    bool generating = look && look->generating;
    // The answers come from the chat followed to, but the one that was asked decides whether
    // writing has finished.
    if (current != composer_id) generating = is_generating(composer_id);
    int64_t waited = now() - t0;
    // The settle time runs from the start of the wait, not from the newest bubble. It keeps an
    // early look, before the status says generating, from ending the wait.
    if (look && !generating && !look->answers.empty() && waited > timing_ms("cursor_answer_settle")) {
      std::string answer;
      for (size_t i = 0; i < look->answers.size(); ++i) answer += (i ? "\n\n" : "") + look->answers[i];
      return answer;
    }
    // Tested after the answer, so one found on the last look is still returned.
    if (waited > timing_ms("cursor_answer_limit")) return fail("Cursor hasn't answered in 15 minutes.");
  }
}

ToolOutcome as_outcome(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string();
}

}  // namespace

// An entry without a string role counts as "user". Text parts are joined by line breaks and other
// parts skipped: "a", a picture and "b" give "a\nb".
std::vector<CursorChatMessage> cursor_chat_messages(const json& messages) {
  std::vector<CursorChatMessage> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    std::string role = "user";
    std::string text;
    if (m.is_object()) {
      if (auto r = m.find("role"); r != m.end() && r->is_string()) role = r->get<std::string>();
      if (auto c = m.find("content"); c != m.end()) {
        if (c->is_string()) {
          text = c->get<std::string>();
        } else if (c->is_array()) {
          bool first = true;
          for (const auto& part : *c) {
            if (!part.is_object()) continue;
            auto t = part.find("text");
            if (t == part.end() || !t->is_string()) continue;
            if (!first) text += '\n';
            text += t->get_ref<const std::string&>();
            first = false;
          }
        }
      }
    }
    text = trim_white(text);
    // Counts and digests index this filtered list, so changing what is dropped here would stop
    // remembered chats from matching.
    if (text.empty()) continue;
    out.push_back({std::move(role), std::move(text)});
  }
  return out;
}

std::string cursor_conversation_key(const std::vector<CursorChatMessage>& conversation) {
  for (const auto& m : conversation) {
    if (m.role == "system") continue;
    auto chars = utf8_decode_lossy(m.text);
    if (chars.size() <= k_key_chars) return m.text;
    return utf8_encode(std::u32string_view(chars).substr(0, k_key_chars));
  }
  return {};
}

// Each message is hashed as a role and text pair in JSON, so boundaries count: "ab", "c" and "a",
// "bc" differ. Editing an early message changes the digest, and the request then gets a new chat.
std::string cursor_conversation_digest(const std::vector<CursorChatMessage>& conversation, size_t count) {
  json handed = json::array();
  for (size_t i = 0; i < std::min(count, conversation.size()); ++i)
    handed.push_back(json::array({conversation[i].role, conversation[i].text}));
  return sha256_hex(compact_json(handed));
}

std::string cursor_prompt_text(const std::vector<CursorChatMessage>& conversation, size_t from) {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += "\n\n";
    out += piece;
  };
  // A new chat knows nothing yet, so it also gets the system messages and the earlier answers,
  // marked as such.
  if (from == 0) {
    for (const auto& m : conversation)
      add(m.role == "assistant" ? fmt::format("(You said earlier:)\n{}", m.text) : m.text);
    return out;
  }
  // Assistant messages are left out because the chat already holds its own answers. After "hi" was
  // handed over (count 1), a request of "hi", the answer "hello" and "more" types only "more".
  for (size_t i = from; i < conversation.size(); ++i)
    if (conversation[i].role != "assistant") add(conversation[i].text);
  return out;
}

std::optional<std::string> newest_new_cursor_chat(const std::vector<CursorComposerRow>& before,
                                                  const std::vector<CursorComposerRow>& after) {
  std::set<std::string_view> known;
  for (const auto& row : before) known.insert(row.id);
  const CursorComposerRow* newest = nullptr;
  for (const auto& row : after) {
    if (row.subagent || known.contains(row.id)) continue;
    // Of rows created at the same time, the first in `after` stays.
    if (!newest || row.created > newest->created) newest = &row;
  }
  if (!newest) return std::nullopt;
  return newest->id;
}

std::expected<std::string, std::string> answer_with_cursor(const json& body) {
  static const json k_none;
  auto conversation = cursor_chat_messages(body.is_object() ? body.value("messages", k_none) : k_none);
  size_t n = conversation.size();
  // True for an empty list as well, so the key below always comes from a real message.
  if (std::ranges::none_of(conversation, [](const CursorChatMessage& m) { return m.role != "system"; }))
    return fail("There's nothing in the chat for Cursor to answer yet.");
  std::string key = cursor_conversation_key(conversation);
  std::lock_guard one_at_a_time(cursor_chat_lock());

  auto mapped = find_mapped(key, conversation);
  // A remembered chat that can no longer be read counts as unknown, and the whole conversation
  // goes into a new one.
  bool known = mapped && read_cursor_conversation(current_cursor_chat(mapped->composer_id)).has_value();

  std::string id;
  std::set<std::string> seen_bubbles;
  if (known) {
    id = current_cursor_chat(mapped->composer_id);
    std::string text = cursor_prompt_text(conversation, mapped->count);
    // The same request sent twice ends here: its count already equals the number of messages.
    if (trim_white(text).empty()) return fail("Nothing new in the chat for Cursor.");
    // Read before sending, so that whatever appears afterwards counts as new.
    auto seen = cursor_bubble_ids(id);
    if (!seen) return std::unexpected(seen.error());
    seen_bubbles = std::move(*seen);
    if (auto sent = send_to_cursor_chat(id, text); !sent) return std::unexpected(sent.error());
    // Stored before the wait: the text is in Cursor by now, even if no answer comes. The entry is
    // found by the old id and takes the id the chat was followed to.
    remember(key, mapped->composer_id, {id, n, cursor_conversation_digest(conversation, n)});
  } else {
    // Without the chats as they were, an old chat would pass for the new one:
    // nothing is typed then.
    auto before = cursor_composer_rows();
    if (!before) return std::unexpected(before.error());
    if (auto started = new_cursor_chat(cursor_prompt_text(conversation, 0)); !started)
      return std::unexpected(started.error());
    int64_t asked = now();
    for (;;) {
      auto after = cursor_composer_rows();
      // A failed read is treated like a row that hasn't appeared yet.
      if (auto fresh = after ? newest_new_cursor_chat(*before, *after) : std::nullopt) {
        id = *fresh;
        break;
      }
      if (now() - asked > timing_ms("cursor_new_id_limit")) return fail("Cursor didn't start the chat.");
      settle_for("cursor_new_id_poll");
    }
    // A chat deleted in Cursor hands its place to the new one.
    remember(key, mapped ? mapped->composer_id : id, {id, n, cursor_conversation_digest(conversation, n)});
  }
  // For a new chat seen_bubbles is empty, so all its answers count.
  return wait_for_answer(id, seen_bubbles);
}

std::expected<void, std::string> send_to_cursor_chat(std::string_view composer_id, std::string_view text) {
  std::string id = current_cursor_chat(composer_id);
  std::optional<std::string> name;
  // The name is needed to open the chat in the window, so a chat without one is refused before the
  // UI lock is taken.
  if (auto db = open_cursor_db()) name = cursor_chat_name(**db, id);
  if (!name) return fail(k_chat_gone);

  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return fail(k_window_not_open);
  auto elements = open_cursor_chat(*window, id, *name);
  if (!elements) return std::unexpected(elements.error());
  auto box = std::ranges::find_if(*elements, [](const CursorElement& e) {
    return e.control_type == k_type_combo_box && e.name == "Prompt";
  });
  if (box == elements->end()) return fail("Couldn't find Cursor's typing box");

  // Without the mouse and the clipboard when the box takes a value.
  if (set_cursor_box_text(*box, text)) {
    settle_for("cursor_paste_settle");
    auto now_showing = list_cursor_elements(*window);
    if (!now_showing) return std::unexpected(now_showing.error());
    // The button is sought in a fresh list, since the first was read before the box had text.
    // Without a button the box is emptied again, or the paste below would add a second copy.
    if (auto send = find_cursor_send_button(*now_showing)) return invoke_element(send->element);
    (void)set_cursor_box_text(*box, "");
    settle_for("cursor_box_clear_settle");
  }

  auto input = focus_cursor_window(*window);
  auto centre = cursor_element_center(*box);
  if (!centre) return fail("Cursor's typing box isn't showing");
  click_at(centre->first, centre->second);
  settle_for("cursor_box_click_settle");
  return paste_text(input, *window, text);
}

std::expected<void, std::string> new_cursor_chat(std::string_view text) {
  std::lock_guard ui(cursor_ui_lock());
  auto window = find_cursor_window();
  if (!window) return fail(k_window_not_open);
  auto input = focus_cursor_window(*window);
  if (auto ready = list_cursor_elements_ready(*window); !ready) return std::unexpected(ready.error());
  if (!click_cursor_element_named(*window, "New Chat")) return fail("Couldn't find New Chat in Cursor's window.");
  settle_for("cursor_sidebar_settle");
  // "Cloud" showing means the new chat would run there; when it isn't found, there is nothing to
  // switch.
  if (click_cursor_element_named(*window, "Cloud")) {
    settle_for("cursor_where_settle");
    if (!click_cursor_element_named(*window, "This PC")) {
      // The Escape closes Cursor's menu; sent to another window it could close what the user has open there.
      if (auto front = platform::desktop()->foreground_window(); !front || *front == *window)
        (void)input.tap(Key::named("Escape"));
      return fail(
          "Cursor's new chat is set to run in the cloud and couldn't be switched to This PC, so nothing was sent.");
    }
    settle_for("cursor_where_settle");
  }
  auto elements = list_cursor_elements(*window);
  if (!elements) return std::unexpected(elements.error());
  for (const auto& e : *elements) {
    if (e.control_type != k_type_combo_box || e.name != "Prompt" || !cursor_element_visible(e)) continue;
    if (auto centre = cursor_element_center(e)) {
      click_at(centre->first, centre->second);
      settle_for("cursor_box_click_settle");
    }
    // Stops at the first visible box, even when its centre isn't known.
    break;
  }
  return paste_text(input, *window, text);
}

std::shared_ptr<ToolRun> cursor_send_job(std::string composer_id, std::string text) {
  // The job owns both strings, as it may run after the caller's are gone.
  return start_tool_run([composer_id = std::move(composer_id), text = std::move(text)] {
    return as_outcome(send_to_cursor_chat(composer_id, text));
  });
}

std::shared_ptr<ToolRun> new_cursor_chat_job(std::string text) {
  return start_tool_run([text = std::move(text)] { return as_outcome(new_cursor_chat(text)); });
}

void forget_cursor_chats_for_tests() {
  std::lock_guard lock(g_map_mutex);
  g_chat_map.clear();
}

void register_cursor_backend() {
  change_chat_backends([](ChatBackends& b) {
    b.ask_cursor_agent = [](std::shared_ptr<AppState>, std::string, json body) -> ToolOutcome {
      return answer_with_cursor(body);
    };
  });
  // Hands over the function itself, not a path found at registration.
  change_model_sources([](ModelSources& s) { s.cursor_db_path = cursor_db_path; });
}

}  // namespace tovan::cursor
