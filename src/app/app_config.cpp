/*
 * Puts the header's constants and the page's script digests together into one AppContext value.
 * The policy text and the script hashes stay separate fields: the hashes are turned from hex into
 * the policy's base64 form but aren't merged into the policy string here.
 */
#include "app/app_config.h"

#include <fmt/format.h>

#include "app/page_files.h"
#include "core/base64.h"
#include "core/log.h"

namespace tovan {

std::string content_security_policy() {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: {}; "
      "font-src 'self' data:; connect-src 'self' {}; frame-ancestors 'none'",
      k_local_file_sources, k_command_channel_sources);
}

namespace {
std::string hex_sha256_to_csp(std::string_view hex) {
  // A SHA-256 digest has 32 bytes, so up to 64 hex digits are read in pairs: "ff0a" gives the
  // bytes 255 and 10. Shorter input leaves the remaining bytes zero, and digits past the 64th are
  // ignored.
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i)
    raw[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return fmt::format("'sha256-{}'", base64_encode(raw));
}
}  // namespace

AppContext generated_context() {
  AppContext ctx;
  ctx.product_name = std::string(k_product_name);
  ctx.version = std::string(app_version);
  ctx.identifier = std::string(k_app_identifier);
  ctx.package_name = std::string(k_package_name);
  ctx.description = std::string(k_package_description);
  // The window is described as hidden; setup_app calls show_main_window later unless the program
  // was started with --minimized.
  ctx.windows.push_back(WindowConfig{
      .label = std::string(k_main_window_label),
      .title = std::string(k_window_title),
      .start_page = "index.html",
      .width = 960,
      .height = 760,
      .min_width = 420,
      .min_height = 500,
      .visible = false,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .decorations = true,
      .theme = "dark",
      .background_rgba = {0, 0, 0, 255},
      .zoom_keys = false,
      .file_drop = true,
  });
  ctx.content_security_policy = content_security_policy();
  for (const char* h : page_script_sha256()) ctx.script_hashes.push_back(hex_sha256_to_csp(h));
  ctx.global_bridge = true;
  return ctx;
}

}  // namespace tovan
