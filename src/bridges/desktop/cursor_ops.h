#pragma once
// What the phone does to a Cursor chat besides sending: stopping Cursor at
// work, reading the approval Cursor asks for and pressing one of its buttons.
// Blocking: run on the blocking pool.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::cursor {

inline constexpr std::string_view k_not_working = "Cursor isn't working in that chat";
inline constexpr std::string_view k_not_open_chat = "That chat isn't the one open in Cursor any more.";
inline constexpr std::string_view k_name_not_taken = "Cursor didn't take the new name. Try again.";

struct CursorAsking {
  std::string question;
  std::vector<std::string> choices;
  bool operator==(const CursorAsking&) const = default;
};

// The choices from (word, left edge) pairs: left to right, equal edges in
// their order, each word once.
std::vector<std::string> cursor_asking_order(std::vector<std::pair<std::string, int32_t>> buttons);

std::expected<void, std::string> stop_cursor_chat(std::string_view composer_id);
// Never fails: anything unreadable gives an empty question and no choices.
CursorAsking read_cursor_asking(std::string_view composer_id);
// read_cursor_asking one at a time per chat: callers arriving meanwhile share its result.
CursorAsking read_cursor_asking_shared(std::string_view composer_id);
std::expected<void, std::string> answer_cursor_prompt(std::string_view composer_id, std::string_view choice);
// Renames the chat through its Chat actions menu, then reads the database
// until the new name shows there (cursor_rename_check_poll, 8 reads).
std::expected<void, std::string> rename_cursor_chat(std::string_view composer_id, std::string_view new_name);

}  // namespace tovan::cursor
