#pragma once
// Typing one prepared message, with its files, into a named Claude Desktop
// chat, and making sure Claude Desktop took it. Without files it first tries
// UI Automation alone (set the box's text, press Send), which leaves the
// user's mouse and keyboard alone; otherwise it brings Claude Desktop forward
// and clicks, pastes and presses Enter as a user would. Blocking: run on the
// blocking pool; the job holds claude_input_lock for its whole run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// ---- messages called back from the phone ----
// Records a call-back (trimmed, cut to its first k_cancel_text_limit bytes),
// first dropping those kept claude_cancel_keep or longer. False, recording
// nothing, when k_cancel_entries_limit call-backs are kept already.
inline constexpr size_t k_cancel_text_limit = 65'536;
inline constexpr size_t k_cancel_entries_limit = 100;
inline constexpr std::string_view k_too_many_cancels =
    "Too many messages are being called back on this PC. Try again later.";
bool add_cancellation(std::string_view text);
// Takes the first call-back whose (non-empty) text is part of the message;
// false when none is.
bool take_cancel(std::string_view message);

// ---- the Invoke-only send ----
struct PasteOutcome {
  enum Kind { sent, failed, not_possible } kind = sent;
  std::string text;  // the error or the reason
};
PasteOutcome paste_into_chat(std::string_view title, std::string_view message);

// The first 24 characters of the message, white space folded: how the message
// is recognised in the typing box.
std::string message_needle(std::string_view message);

struct TypeRequest {
  std::string title;
  std::string message;
  std::vector<std::filesystem::path> files;  // pasted as files, in order
  int32_t click_from_bottom = 110;
};

// Types the message into the chat; records it in typed-in.json on success.
std::expected<void, std::string> type_message_job(const TypeRequest& request);

// At most this many files are pasted per message; further ones are only named.
inline constexpr size_t k_max_pasted_files = 20;

#ifdef TOVAN_TEST_HOOKS
void clear_cancellations_for_tests();
// Runs once the job holds claude_input_lock (tests call back a message there).
void set_after_input_lock_for_tests(std::function<void()> hook);
#endif

}  // namespace tovan
