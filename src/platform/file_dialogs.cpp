#include "platform/file_dialogs.h"

#include <atomic>

#include "platform/process.h"
#include "platform/system.h"

namespace tovan::platform {

std::vector<std::string> file_dialog_argv(FileDialog dialog) {
  switch (dialog) {
    case FileDialog::files:
      return {"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=Send files"};
    case FileDialog::folder:
      return {"zenity", "--file-selection", "--directory", "--title=The folder the Claude CLI works in"};
    case FileDialog::picture:
      return {"zenity", "--file-selection", "--title=Send a picture to this chat",
              "--file-filter=Pictures | *.png *.jpg *.jpeg *.gif *.webp *.bmp"};
  }
  return {};
}

std::expected<std::string, std::string> run_file_dialog(FileDialog dialog) {
  const bool has_session = !env("DISPLAY").value_or("").empty() || !env("WAYLAND_DISPLAY").value_or("").empty();
  if (!has_session) return std::unexpected("Choosing files isn't available on this system: there is no desktop session.");
  if (!find_program("zenity")) return std::unexpected("Choosing files isn't available on this system: zenity isn't installed.");
  // A dialog ends with the program: setpriv (util-linux) has it killed when
  // the thread that waits for it goes, which is when the program goes.
  auto argv = file_dialog_argv(dialog);
  if (find_program("setpriv")) argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  SpawnOptions options;
  options.stdout_pipe = true;
  auto child = spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());
  const std::atomic<bool> never{false};
  auto out = read_to_end(child->stdout_fd, never);
  close_pipe(child->stdout_fd);
  (void)wait_process(child->pid);  // cancelling is exit code 1; the output alone tells
  return out;
}

}  // namespace tovan::platform
