#pragma once
// What the phone sees of a Claude chat while Claude works in it, from the
// files alone: the tokens written since the user last spoke, Claude Code's
// own queue, whether the session works and the model it runs on. Blocking:
// run on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "histories/chat_folders.h"
#include "histories/history_reply.h"

namespace tovan::histories {

inline constexpr std::string_view k_chat_not_on_pc = "That chat isn't on this PC any more.";
// liveTokens reads no further back than this.
inline constexpr uint64_t k_live_tokens_window = 1'048'576;

// The output tokens of the main chat's assistant lines after its last user
// line, within the transcript's last MiB; 0 when the file can't be read. What
// was counted is kept per transcript, so an unchanged file costs a look at its
// size and time, and an appended one only its new lines.
uint64_t live_tokens(const std::filesystem::path& transcript);

// The model to show for a session: a change Claude Desktop's record or the
// transcript shows wins, and an empty or unchanged reading keeps the last one.
std::string sticky_chat_model(std::string_view session_id, std::string_view transcript_model,
                              const PickedAccounts& picked);

// The history of a session with the live keys liveTokens, queued, queuedPics,
// running and model; without a transcript, Claude Desktop's model alone.
// With `written`, the messages may come written (transcript_history_reply).
std::expected<HistoryReply, std::string> chat_live_state(std::string_view session_id, uint64_t after, bool keep_steps,
                                                         const PickedAccounts& picked, bool written = false);

// The history of the Claude Desktop chat with that title, with queued,
// queuedPics, running and model where its session is known.
std::expected<HistoryReply, std::string> desktop_title_history(std::string_view title, uint64_t after, bool keep_steps,
                                                               const PickedAccounts& picked, bool written = false);

// Whether a message that Claude Desktop seemed to refuse reached the session
// after all: up to 8 looks at its latest messages, claude_arrival_wait apart.
bool message_arrived_job(std::string_view session_id, std::string_view text, int64_t sent_at_ms,
                         const PickedAccounts& picked);

#ifdef TOVAN_TEST_HOOKS
void reset_chat_live_for_tests();
// Bytes liveTokens has read from transcripts since the last reset.
uint64_t live_tokens_bytes_read_for_tests();
#endif

}  // namespace tovan::histories
