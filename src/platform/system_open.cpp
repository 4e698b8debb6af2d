/*
 * Reaches the desktop by starting its command-line tools as child processes. A tool whose answer
 * matters runs through run_desktop_tool, which bounds its time and output and waits for its end;
 * xdg-open is only started, and a background thread waits for it. Showing a file takes the first
 * way and falls back to the second, while the clipboard takes only the first.
 */
#include "platform/system_open.h"

#include <fmt/format.h>

#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_bytes.h"
#include "platform/web_shell.h"

namespace tovan::platform {

namespace {

struct ToolAnswer {
  int exit_code = -1;
  std::string out;
};

// Runs a desktop tool for its answer, killing its group when it takes longer
// than the limit or prints more than max_out bytes.
std::expected<ToolAnswer, std::string> run_desktop_tool(const std::vector<std::string>& argv, size_t max_out) {
  SpawnOptions options;
  options.stdout_pipe = true;
  auto child = spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());
  // One deadline covers both the reading and the wait for the exit: a tool that spent 1.9 s of the
  // 2 s printing has 100 ms left to end.
  const auto until = std::chrono::steady_clock::now() + k_desktop_tool_limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  // The kill comes before the wait, which would otherwise last as long as the stuck tool does.
  auto give_up = [&](std::string why) -> std::expected<ToolAnswer, std::string> {
    close_pipe(child->stdout_fd);
    kill_process_group(child->pid);
    wait_process(child->pid);
    return std::unexpected(std::move(why));
  };
  ToolAnswer answer;
  for (;;) {
    if (answer.out.size() > max_out) return give_up(fmt::format("{} printed too much.", argv[0]));
    const auto wait = left();
    if (wait.count() == 0) return give_up(fmt::format("{} did not answer in time.", argv[0]));
    auto status = read_some(child->stdout_fd, answer.out, wait);
    if (!status) return give_up(status.error());
    if (*status == ReadStatus::ended) break;
  }
  close_pipe(child->stdout_fd);
  auto code = wait_process_for(child->pid, left());
  if (!code) {
    kill_process_group(child->pid);
    wait_process(child->pid);
    return std::unexpected(fmt::format("{} did not end in time.", argv[0]));
  }
  answer.exit_code = *code;
  return answer;
}

bool env_set(const char* name) {
  auto v = env(name);
  return v && !v->empty();
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<void, std::string> open_with_default_program(const std::filesystem::path& absolute) {
  auto child = spawn_process({"xdg-open", absolute.string()});
  if (!child) return std::unexpected(child.error());
  // The thread holds only a copy of the pid, so it may outlive this call; without its wait the
  // ended child would stay a zombie. Success means that xdg-open started, not that it opened
  // anything.
  std::thread([pid = child->pid] { wait_process(pid); }).detach();
  return {};
}

std::expected<void, std::string> show_file_in_folder(const std::filesystem::path& absolute) {
  // The encoded address holds no quote, so it cannot end the GVariant string.
  auto shown = run_desktop_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                 "--object-path", "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems",
                                 fmt::format("['{}']", file_uri(absolute)), ""},
                                64 * 1024);
  if (shown && shown->exit_code == 0) return {};
  return open_with_default_program(absolute.parent_path());
}

std::optional<std::string> clipboard_text() {
  std::vector<std::string> argv;
  // Wayland is tried first because such a session often sets DISPLAY too, for X programs.
  if (env_set("WAYLAND_DISPLAY"))
    argv = {"wl-paste", "--no-newline", "--type", "text"};
  else if (env_set("DISPLAY"))
    argv = {"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"};
  else
    return std::nullopt;
  auto answer = run_desktop_tool(argv, k_clipboard_limit);
  if (!answer || answer->exit_code != 0) return std::nullopt;
  // The whole text is checked before the cut below, so invalid bytes after a NUL also give
  // nullopt.
  if (!valid_utf8(answer->out)) return std::nullopt;
  auto text = std::move(answer->out);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace tovan::platform
