/*
 * Shows the system's file dialogs on the blocking pool and turns their text output, one path a
 * line, into JSON. The two single pickers share one_path, while cmd_pick_files reads every line. A
 * picked picture's content is fetched by a separate command that takes the path.
 */
#include <nlohmann/json.hpp>

#include "commands/pc_commands.h"
#include "core/async.h"
#include "core/crash.h"
#include "core/utf8.h"
#include "platform/file_dialogs.h"

namespace tovan {

namespace {

using platform::FileDialog;

// Names may begin or end with blanks and hold anything but a line feed: the
// output is split at line feeds only, and a name that is no valid UTF-8 is
// refused rather than passed on altered.
constexpr std::string_view k_not_text = "That name can't be used here: it isn't valid UTF-8.";

// A throw from the dialog becomes the same kind of error as a failed dialog, so callers have a
// single check to make.
Task<std::expected<std::string, std::string>> dialog_output(FileDialog dialog) {
  std::expected<std::string, std::string> out = std::unexpected(std::string());
  std::optional<std::string> failure;
  try {
    auto show = [dialog] { return platform::run_file_dialog(dialog); };
    out = co_await on_blocking_pool(std::move(show));
  } catch (...) {
    failure = current_exception_message();
  }
  if (failure) co_return std::unexpected(*failure);
  co_return out;
}

Task<CommandResult> one_path(FileDialog dialog) {
  auto out = co_await dialog_output(dialog);
  if (!out) co_return std::unexpected(out.error());
  std::string_view path = *out;
  // Only the first line counts: "/a\n/b\n" loses its closing line feed, then everything from the
  // next one on, and gives "/a". Empty output gives an empty string.
  if (path.ends_with('\n')) path.remove_suffix(1);
  if (path.find('\n') != std::string_view::npos) path = path.substr(0, path.find('\n'));
  if (!utf8_valid(path)) co_return std::unexpected(std::string(k_not_text));
  co_return json_string(path);
}

}  // namespace

Task<CommandResult> cmd_pick_files(std::shared_ptr<AppState>, CommandArgs) {
  auto out = co_await dialog_output(FileDialog::files);
  if (!out) co_return std::unexpected(out.error());
  auto list = nlohmann::json::array();
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto path = rest.substr(0, end);
    // The last path may lack a line feed: for "/a\n/b", the second round finds none, takes "/b"
    // whole and empties rest, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (path.empty()) continue;
    // One bad name refuses the whole selection, so no file goes missing unnoticed; dump() below
    // would throw on it anyway.
    if (!utf8_valid(path)) co_return std::unexpected(std::string(k_not_text));
    list.push_back(std::string(path));
  }
  co_return list.dump();
}

Task<CommandResult> cmd_pick_folder(std::shared_ptr<AppState>, CommandArgs) {
  co_return co_await one_path(FileDialog::folder);
}

Task<CommandResult> cmd_pick_picture(std::shared_ptr<AppState>, CommandArgs) {
  co_return co_await one_path(FileDialog::picture);
}

Task<CommandResult> cmd_picked_picture_data(std::shared_ptr<AppState>, CommandArgs args) {
  auto path = args.text("path");
  // Links are followed by default here, so a picked link shows the picture it points to.
  auto read = [path = std::move(path)] { return picture_data_url(path, true); };
  auto url = co_await on_blocking_pool(std::move(read));
  if (!url) co_return std::unexpected(url.error());
  co_return json_string(*url);
}

}  // namespace tovan
