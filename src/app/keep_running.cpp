#include "app/keep_running.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/async.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// One switch or repair at a time, so a start-up repair never undoes the
// user's "off" that landed while it ran.
std::mutex g_keep_running_mutex;

std::string quote_single(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

constexpr std::string_view k_unit = "tovan-desktop-keep-running";

std::optional<fs::path> user_unit_dir() {
  auto base = platform::env("XDG_CONFIG_HOME");
  if (base && !base->empty()) return fs::path(*base) / "systemd" / "user";
  if (auto home = platform::env("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "systemd" / "user";
  return std::nullopt;
}

// systemd's own quoting: the path in double quotes, with \, " and the
// specifier and variable marks escaped.
std::string systemd_quote(std::string_view path) {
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

std::expected<std::string, std::string> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_process(argv, "");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(trim_white(utf8_lossy(r->err)));
  return trim_white(utf8_lossy(r->out));
}

const std::string k_not_available = "Keeping Tovan running is not available on this system.";

}  // namespace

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
  auto r = platform::run_process({"powershell", "-NoProfile", "-NonInteractive", "-Command", script}, "");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return trim_white(utf8_lossy(r->out));
  return std::unexpected(trim_white(utf8_lossy(r->err)));
}

std::expected<void, std::string> register_keep_running(const fs::path& program) {
  if (!platform::find_program("systemctl")) return std::unexpected(k_not_available);
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(k_not_available);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  const auto service = fmt::format(
      "[Unit]\nDescription=Tovan Desktop, started again when it stopped\n\n[Service]\nType=simple\n"
      "ExecStart={} --minimized --keep-running\n",
      systemd_quote(program.string()));
  const auto timer = fmt::format(
      "[Unit]\nDescription=Starts Tovan Desktop at login and every 5 minutes\n\n[Timer]\nOnStartupSec=1min\n"
      "OnUnitActiveSec=5min\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  for (const auto& [name, text] : {std::pair{fmt::format("{}.service", k_unit), service},
                                   std::pair{fmt::format("{}.timer", k_unit), timer}}) {
    if (auto written = platform::replace_file(*dir / name, text); !written) return std::unexpected(written.error().text);
  }
  if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = systemctl({"enable", "--now", fmt::format("{}.timer", k_unit)}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> check_keep_running() {
  if (!platform::find_program("systemctl")) return std::unexpected(k_not_available);
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(k_not_available);
  const auto service = platform::read_small_file(*dir / fmt::format("{}.service", k_unit));
  if (!service) return std::string("no");
  const auto exec = service->find("\nExecStart=");
  if (exec == std::string::npos) return std::string("no");
  const auto line = service->substr(exec + 11, service->find('\n', exec + 1) - exec - 11);
  if (!line.starts_with('"') || line.find("--keep-running") == std::string::npos) return std::string("no");
  auto enabled = systemctl({"is-enabled", fmt::format("{}.timer", k_unit)});
  return std::string(enabled && *enabled == "enabled" ? "yes" : "no");
}

std::expected<void, std::string> remove_keep_running() {
  if (!platform::find_program("systemctl")) return std::unexpected(k_not_available);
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

namespace {
std::expected<void, std::string> apply_locked(AppState& state, bool on) {
  auto program = platform::own_program_path();
  if (!program) return std::unexpected("The program's own path could not be read.");
  change_settings(state, [on](Settings& s) { s.keep_running = on; });
  if (on) {
    if (auto r = register_keep_running(*program); !r) return r;
    app_log(state, "info", "Tovan will start with Windows and put itself back if it stops");
    return {};
  }
  (void)remove_keep_running();
  app_log(state, "info", "Tovan will no longer restart itself");
  return {};
}
}  // namespace

std::expected<void, std::string> apply_keep_running(AppState& state, bool on) {
  std::lock_guard lock(g_keep_running_mutex);
  return apply_locked(state, on);
}

void keep_running_check(AppState& state) {
  std::lock_guard lock(g_keep_running_mutex);
  // Read inside the lock: a switch that just went off is not turned back on.
  if (!settings_snapshot(state).keep_running) return;
  auto present = check_keep_running();
  if (present && *present == "yes") return;
  if (auto r = apply_locked(state, true); r)
    app_log(state, "info", "Put back the setting that keeps Tovan running");
  else
    app_log(state, "err", fmt::format("Couldn't set Tovan to restart itself: {}", r.error()));
}

void start_keep_running_check(std::shared_ptr<AppState> state) {
  spawn_task([](std::shared_ptr<AppState> s) -> Task<void> {
    auto check = [s] { keep_running_check(*s); };
    co_await on_blocking_pool(std::move(check));
  }(std::move(state)));
}

}  // namespace tovan
