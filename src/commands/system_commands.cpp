// The page's ways to the desktop: folders, files, links and the clipboard,
// and the agents' tool calls that wait for the user's answer.
#include <filesystem>
#include <system_error>

#include "agents/approvals.h"
#include "commands/commands.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "platform/opener.h"
#include "platform/system_open.h"
#include "platform/web_shell.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_no_folders_text =
    "Opening folders isn't available on this system: there is no desktop session.";
constexpr std::string_view k_no_links_text =
    "Opening links isn't available on this system: there is no desktop session.";

// System messages may come in a local encoding, and the reply has to be valid UTF-8.
std::string error_text(const std::error_code& ec) { return utf8_lossy(ec.message()); }

// Opens an existing folder; its path is made absolute so that a name
// beginning with "-" can never be read as an option.
CommandResult open_existing_folder(const fs::path& folder) {
  // With an error code the path call reports its failure here instead of throwing.
  std::error_code ec;
  const auto absolute = fs::absolute(folder, ec);
  if (ec) return std::unexpected(error_text(ec));
  auto opened = platform::open_with_default_program(absolute);
  if (!opened) return std::unexpected(utf8_lossy(opened.error()));
  return std::string("null");
}

}  // namespace

// Makes the folder when it is missing and then opens it, so a folder that is set but not yet used
// still opens.
CommandResult cmd_open_folder(AppState&, const CommandArgs& args) {
  const auto path = trim_white(args.text("path"));
  if (path.empty()) return std::unexpected("There's no folder set.");
  // Asked before the folder is made: without a desktop session the command leaves nothing behind
  // on the disk.
  if (!platform::desktop_session_exists()) return std::unexpected(std::string(k_no_folders_text));
  std::error_code ec;
  fs::create_directories(path, ec);  // a failure shows in the status read below
  // Only the status read decides. A failure to create must not count against a path that turns out
  // to be readable.
  ec.clear();
  (void)fs::status(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  return open_existing_folder(path);
}

// Opens a folder itself, but shows a file inside its folder. Unlike cmd_open_folder it creates
// nothing.
CommandResult cmd_show_path(AppState&, const CommandArgs& args) {
  const fs::path path = trim_white(args.text("path"));
  std::error_code ec;
  // The error code goes unread here, since the status carries the answer: a missing path is
  // neither a folder nor existing and gets the "isn't on this PC" reply.
  const auto status = fs::status(path, ec);
  if (fs::is_directory(status)) {
    if (!platform::desktop_session_exists()) return std::unexpected(std::string(k_no_folders_text));
    return open_existing_folder(path);
  }
  // Comes before the desktop question, so a missing path is named as missing even where nothing
  // could be shown.
  if (!fs::exists(status)) return std::unexpected("That isn't on this PC.");
  if (!platform::desktop_session_exists()) return std::unexpected(std::string(k_no_folders_text));
  ec.clear();
  // Made absolute as in open_existing_folder, so a relative name is handed on with its full path.
  const auto absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  auto shown = platform::show_file_in_folder(absolute);
  if (!shown) return std::unexpected(utf8_lossy(shown.error()));
  return std::string("null");
}

CommandResult cmd_open_link(AppState&, const CommandArgs& args) {
  const auto url = trim_white(args.text("url"));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected("That isn't a web address.");
  if (!platform::desktop_session_exists()) return std::unexpected(std::string(k_no_links_text));
  auto opened = platform::open_in_browser(url);
  if (!opened) return std::unexpected(utf8_lossy(opened.error()));
  return std::string("null");
}

CommandResult cmd_clipboard_text(AppState&, const CommandArgs&) {
  auto text = platform::clipboard_text();
  // null tells the page that there is no text to be had; an empty text would arrive as a quoted
  // empty string.
  return text ? json_string(*text) : std::string("null");
}

CommandResult cmd_approvals_waiting(AppState&, const CommandArgs&) {
  return compact_json(list_waiting_approvals());
}

CommandResult cmd_approvals_reply(AppState&, const CommandArgs& args) {
  const auto id = args.text("id");
  const bool allow = args.flag("allow");
  // A false from answer_approval is an ordinary reply, not an error, so the page has to look at
  // the value to know whether its answer was taken.
  return std::string(answer_approval(id, allow) ? "true" : "false");
}

}  // namespace tovan
