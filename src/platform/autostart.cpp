#include "platform/autostart.h"

#include "platform/files.h"
#include "platform/system.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {
// Desktop-entry quoting: every argument in double quotes with ", `, $ and the
// backslash escaped, and % doubled (field codes).
std::string quote_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

fs::path autostart_entry_path() {
  fs::path base;
  if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty())
    base = *v;
  else if (auto home = env("HOME"); home && !home->empty())
    base = fs::path(*home) / ".config";
  return base / "autostart" / "tovan-desktop.desktop";
}

std::string autostart_entry_text(const fs::path& program, const std::vector<std::string>& args) {
  std::string exec = quote_arg(program.string());
  for (const auto& a : args) {
    exec += ' ';
    exec += quote_arg(a);
  }
  // Appended piece by piece: g++ 12 at -O2 and above takes a literal put
  // before a moved string for an overlapping copy (-Wrestrict and
  // -Wstringop-overflow false alarms).
  std::string text = "[Desktop Entry]\nType=Application\nName=Tovan Desktop\nExec=";
  text += exec;
  text += "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  return text;
}

std::expected<void, std::string> enable_autostart(const fs::path& program, const std::vector<std::string>& args) {
  const auto path = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Other programs read the entry: it gets the usual mode of a desktop entry.
  auto written = replace_file(path, autostart_entry_text(program, args), {.mode = 0644});
  if (!written) return std::unexpected("Couldn't write " + path.string() + ": " + written.error().system_text());
  return {};
}

std::expected<void, std::string> disable_autostart() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);
  if (ec) return std::unexpected("Couldn't remove " + autostart_entry_path().string() + ": " + ec.message());
  return {};
}

bool autostart_enabled() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace tovan::platform
