#pragma once
// Renaming a Claude Desktop chat from the phone: its sidebar row, the row's
// "More options for <title>" menu, "Rename", the new name pasted over the
// old, then a look at the sidebar until the new title shows. Blocking: run on
// the blocking pool; each attempt holds claude_input_lock for its whole run.
//
// Pauses come from the timings table: claude_open_front_settle,
// claude_rename_chat_settle (the row clicked), claude_rename_menu_poll
// (between looks for "Rename"), claude_rename_box_settle (the name box
// opening), claude_enter_settle, claude_rename_check_poll (between looks at
// the sidebar) and claude_rename_retry (before judging a failed attempt).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/claude/claude_sidebar.h"
#include "core/state.h"

namespace tovan {

inline constexpr std::string_view k_give_it_a_name = "give it a name";
inline constexpr std::string_view k_rename_not_taken = "Claude Desktop didn't take the new name";

// One attempt.
std::expected<void, std::string> rename_desktop_chat(std::string_view title, std::string_view new_name);
// An attempt; when it fails and the sidebar doesn't show the new name after
// all, a second one. Logs the rename.
std::expected<void, std::string> rename_chat_job(AppState& state, std::string_view title, std::string_view new_name);

// Whether a session of the listing is titled exactly so; a failed listing
// passes its error on.
std::expected<bool, std::string> session_list_has_title(
    const std::expected<std::vector<SidebarSession>, std::string>& sessions, std::string_view title);
// A failed input step as "couldn't type the new name: …".
std::expected<void, std::string> rename_typing_error(std::expected<void, std::string> result);

}  // namespace tovan
