/*
 * Writes a service unit and a timer unit of the same base name into the user's systemd folder,
 * then has systemctl load them and switch the timer on. Checking reads the service file back and
 * asks for the timer's state, so the text written on registering and the text looked for on
 * checking must change together. Removal undoes both units. Beside this, three builders produce
 * PowerShell text without running it, and run_powershell runs such text. Nothing here takes
 * keep_running_mutex itself; callers lock it around these calls.
 */
#include "platform/keep_running.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {

// Text of nothing but blanks gives an empty string. Past that test a non-blank character exists,
// so the second search can't fail.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Gives the inside of a single-quoted PowerShell string, without the quotes around it: O'Brien
// becomes O''Brien.
std::string quote_single(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

constexpr std::string_view k_unit = "tovan-desktop-keep-running";

// An empty variable counts as unset. With neither variable usable there is no folder, which
// callers that need one report as not available.
std::optional<fs::path> user_unit_dir() {
  auto base = env("XDG_CONFIG_HOME");
  if (base && !base->empty()) return fs::path(*base) / "systemd" / "user";
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "systemd" / "user";
  return std::nullopt;
}

// systemd's own quoting: the path in double quotes, with \, " and the
// specifier and variable marks escaped.
std::string systemd_quote(std::string_view path) {
  // For example, /opt/50% off/app becomes "/opt/50%% off/app": the quotes keep the blank inside
  // one argument, and the doubled mark reads as a plain percent sign.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A non-zero exit becomes an error carrying the trimmed error output, which may be empty, so
// callers test the result and not the text.
std::expected<std::string, std::string> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, "");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(trimmed(r->err));
  return trimmed(r->out);
}

const std::string k_not_available = "Keeping Tovan running is not available on this system.";

}  // namespace

// The path sits in double quotes inside the single-quoted string, so a path with blanks stays one
// program; the check script looks for that leading double quote. Stop turns a failing cmdlet into
// a failed run, and -Force replaces a task of the same name, so registering twice is fine.
std::string keep_running_register_script(std::string_view program_path, std::string_view task) {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; $me = \"$env:USERDOMAIN\\$env:USERNAME\"; $a = New-ScheduledTaskAction "
      "-Execute '\"{}\"' -Argument '--minimized --keep-running'; $t1 = New-ScheduledTaskTrigger -AtLogOn -User $me; "
      "$t2 = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval (New-TimeSpan -Minutes "
      "5); $s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -StartWhenAvailable "
      "-MultipleInstances IgnoreNew -ExecutionTimeLimit 0; $p = New-ScheduledTaskPrincipal -UserId $me -LogonType "
      "Interactive -RunLevel Limited; Register-ScheduledTask -TaskName '{}' -Action $a -Trigger $t1,$t2 -Settings $s "
      "-Principal $p -Force | Out-Null; 'ok'",
      quote_single(program_path), quote_single(task));
}

// The doubled braces are fmt's escape for the single ones PowerShell needs. A missing task leaves
// $t empty and gives 'no', not an error.
std::string keep_running_check_script(std::string_view task) {
  return fmt::format(
      "$t = Get-ScheduledTask -TaskName '{}' -ErrorAction SilentlyContinue; if ($t -and "
      "$t.Actions[0].Execute.StartsWith('\"') -and $t.Actions[0].Arguments -like '*--keep-running*') {{ 'yes' }} else "
      "{{ 'no' }}",
      quote_single(task));
}

std::string keep_running_remove_script(std::string_view task) {
  return fmt::format("Unregister-ScheduledTask -TaskName '{}' -Confirm:$false", quote_single(task));
}

std::expected<std::string, std::string> run_powershell(const std::string& script) {
  auto r = run_process({"powershell", "-NoProfile", "-NonInteractive", "-Command", script}, "");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return trimmed(r->out);
  return std::unexpected(trimmed(r->err));
}

std::expected<void, std::string> register_keep_running(const fs::path& program) {
  if (!find_program("systemctl")) return std::unexpected(k_not_available);
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(k_not_available);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  const auto service = fmt::format(
      "[Unit]\nDescription=Tovan Desktop, started again when it stopped\n\n[Service]\nType=simple\n"
      "ExecStart={} --minimized --keep-running\n",
      systemd_quote(program.string()));
  // The timer names no unit to start, so systemd picks the service with the timer's own base name;
  // both files must go on sharing k_unit.
  const auto timer = fmt::format(
      "[Unit]\nDescription=Starts Tovan Desktop at login and every 5 minutes\n\n[Timer]\nOnStartupSec=1min\n"
      "OnUnitActiveSec=5min\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  for (const auto& [name, text] : {std::pair{fmt::format("{}.service", k_unit), service},
                                   std::pair{fmt::format("{}.timer", k_unit), timer}}) {
    if (auto written = replace_file(*dir / name, text); !written) return std::unexpected(written.error().text);
  }
  // The reload must follow both writes and come before enable, or the manager could still work
  // from older unit text.
  if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  // The timer alone is enabled, as the service has no [Install] section. --now also starts the
  // timer at once instead of at the next login.
  if (auto r = systemctl({"enable", "--now", fmt::format("{}.timer", k_unit)}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> check_keep_running() {
  if (!find_program("systemctl")) return std::unexpected(k_not_available);
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(k_not_available);
  const auto service = read_small_file(*dir / fmt::format("{}.service", k_unit));
  if (!service) return std::string("no");
  const auto exec = service->find("\nExecStart=");
  if (exec == std::string::npos) return std::string("no");
  // The match starts at the line break and is 11 characters long. With a match at 100 and the next
  // break at 160, this takes 49 characters from 111. Without a later break the count is huge and
  // substr stops at the end of the text.
  const auto line = service->substr(exec + 11, service->find('\n', exec + 1) - exec - 11);
  if (!line.starts_with('"') || line.find("--keep-running") == std::string::npos) return std::string("no");
  // is-enabled exits non-zero for a disabled timer, which arrives as an error and means "no" here.
  // The text is compared too, because other states such as "static" exit with zero.
  auto enabled = systemctl({"is-enabled", fmt::format("{}.timer", k_unit)});
  return std::string(enabled && *enabled == "enabled" ? "yes" : "no");
}

std::expected<void, std::string> remove_keep_running() {
  if (!find_program("systemctl")) return std::unexpected(k_not_available);
  // Disabling comes first, while the unit file with its [Install] section still exists. A failure
  // is kept and returned at the end, so the files are deleted and the manager reloaded either way.
  auto result = systemctl({"disable", "--now", fmt::format("{}.timer", k_unit)});
  if (auto dir = user_unit_dir()) {
    std::error_code ec;
    fs::remove(*dir / fmt::format("{}.service", k_unit), ec);
    fs::remove(*dir / fmt::format("{}.timer", k_unit), ec);
  }
  systemctl({"daemon-reload"});
  if (!result) return std::unexpected(result.error());
  return {};
}

std::mutex& keep_running_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tovan::platform
