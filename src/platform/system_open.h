#pragma once
// The desktop's services the window's system commands use: opening a folder
// with the file manager, showing a file selected in its folder, and reading
// the clipboard's text. Each needs a desktop session and the desktop's own
// tools (xdg-open, gdbus, wl-paste or xclip), found on PATH when used.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovan::platform {

// A child whose answer a caller waits for gets this long, then its group is killed.
inline constexpr std::chrono::milliseconds k_desktop_tool_limit{2'000};
// Clipboard text above this is not handed on.
inline constexpr size_t k_clipboard_limit = 16 * 1024 * 1024;

// Starts xdg-open with the absolute path as its one argument; it is reaped in
// the background and never killed (it may be the file manager just opened).
std::expected<void, std::string> open_with_default_program(const std::filesystem::path& absolute);

// Asks the file manager (org.freedesktop.FileManager1 over D-Bus) to show the
// file selected; when that fails, opens the file's folder instead.
std::expected<void, std::string> show_file_in_folder(const std::filesystem::path& absolute);

// The clipboard's text as valid UTF-8, cut at its first NUL; nullopt without
// a desktop session, without text on the clipboard, or when the reader fails,
// stalls, or gives invalid or too much text.
std::optional<std::string> clipboard_text();

// file:// and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace tovan::platform
