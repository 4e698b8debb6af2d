#pragma once
// The fixed description of the application: identity, its one window, the
// page's content security policy and the version.
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

inline constexpr std::string_view app_version = "0.8.27";
inline constexpr std::string_view k_product_name = "Tovan Desktop";
inline constexpr std::string_view k_package_name = "tovan-desktop";
inline constexpr std::string_view k_package_description =
    "Tovan Desktop: answers chats from the Tovan phone app with GPT or Ollama models";
inline constexpr std::string_view k_company_name = "Kemro";
inline constexpr std::string_view k_main_window_label = "main";
inline constexpr std::string_view k_window_title = "Tovan Desktop";

struct SemVer {
  int major, minor, patch;
};
inline constexpr SemVer k_semver{0, 8, 27};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_page;
  int width, height;
  int min_width, min_height;
  bool visible;
  bool resizable, maximizable, minimizable, closable, decorations;
  std::string theme;
  unsigned char background_rgba[4];
  bool zoom_keys;
  bool file_drop;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // SHA-256 of each script file, in the "'sha256-<base64>'" form of the policy.
  std::vector<std::string> script_hashes;
  bool global_bridge;
};

// The window toolkit's two local schemes on this platform, named by role.
inline constexpr std::string_view k_local_file_sources = "tovan-asset: http://tovan-asset.localhost";
inline constexpr std::string_view k_command_channel_sources = "tovan-ipc: http://tovan-ipc.localhost";

std::string content_security_policy();

// Assembles the configuration; the program entry calls it once, on a thread
// with an 8 MiB stack.
AppContext generated_context();

}  // namespace tovan
