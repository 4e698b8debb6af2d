#pragma once
// What the Claude Desktop driver relies on of Claude Desktop, an outside
// program: how it is installed and started, how its main window is told
// apart, and the names on its UI Automation surface. Its session files are
// in src/histories/claude_surfaces.h.
#include <filesystem>
#include <string_view>
#include <vector>

namespace tovan::claude_desktop {

// ---- program and window ----
// The Store package, found by this pattern; started by its family name, "!"
// and its first application id.
inline constexpr std::string_view k_store_pattern = "*Claude*";
// The main window is a visible, titled top-level window of a process whose
// image file has this name (letters in any case).
inline constexpr std::string_view k_image_name = "claude.exe";
// Where a program-file install lives, in the order they are tried: the local
// application-data folder's AnthropicClaude and Programs\claude, then the
// ProgramFiles folder's Claude; a folder that is not set is left out.
std::vector<std::filesystem::path> program_files();

// ---- UI Automation surface ----
// The typing box: the first edit element of this name (exact case).
inline constexpr std::string_view k_prompt_name = "Prompt";
// The element naming the chat shown ends with this...
inline constexpr std::string_view k_rename_session_suffix = ", rename session";
// ... or, failing that, a document named after the chat with one of these.
inline constexpr std::string_view k_code_document_suffix = " - Claude Code";
inline constexpr std::string_view k_document_suffix = " - Claude";
// A dialog over the window: an element of this localized control type.
inline constexpr std::string_view k_dialog_type = "dialog";
// Each sidebar row has a button named this followed by the chat's title.
inline constexpr std::string_view k_more_options_prefix = "More options for ";
// Buttons found by name (letters in any case).
inline constexpr std::string_view k_send_button = "Send";
inline constexpr std::string_view k_new_button = "New";
inline constexpr std::string_view k_stop_button = "Stop";

}  // namespace tovan::claude_desktop
