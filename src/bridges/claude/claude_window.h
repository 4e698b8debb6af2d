#pragma once
// Claude Desktop's main window: finding it, and starting Claude Desktop when
// it is not running. Blocking: run these on the blocking pool.
//
// Pauses and limits come from the timings table: claude_store_query_limit
// (the Store-app query; longer counts as no Store app), claude_open_limit and
// claude_open_poll (looking for the window after a start) and
// claude_open_settle (once it shows, before using it).
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/state.h"
#include "platform/desktop.h"

namespace tovan {

// The largest visible, titled top-level window of a claude.exe process; on a
// tie, the one further back. Nothing when there is none.
std::optional<platform::WindowId> find_claude_window();

// The window, at once when Claude Desktop is open. Otherwise, with start, it
// starts the Store app (else the first program file found) and waits for the
// window. Errors: "Claude Desktop isn't open" (without start), "Claude
// Desktop isn't installed", "couldn't start Claude Desktop: …", "Claude
// Desktop didn't open", or the failed Store-app query's text.
std::expected<platform::WindowId, std::string> ensure_claude_desktop(bool start);

// Held for the whole run by every job that drives Claude Desktop with mouse
// and keyboard (typing a message, opening a chat, stopping, renaming). Take it
// with a scoped guard, so a job that ends by an exception lets it go.
std::mutex& claude_input_lock();

// True while start_claude_for_chats runs; changed only by exchange, so the
// chat list starts at most one at a time.
std::atomic<bool>& claude_starting();

// The chat list's background start, spawned when Claude Desktop is in use but
// not open and claude_starting was false: logs, starts, logs a failure, and
// clears claude_starting whatever happened.
void start_claude_for_chats(AppState& state);

// The phone's "start Claude Desktop".
std::expected<platform::WindowId, std::string> start_claude_desktop_job();

}  // namespace tovan
