#pragma once
// What the model refresh asks other subsystems: whether their tools are on
// this PC and what they offer. Those subsystems build on this one, so they
// register their functions at start-up (a test registers its fakes); one that
// is not registered answers as if its tool were not on this PC.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan {

// (title, status word) of one chat row of Claude Desktop's sidebar.
using SidebarRow = std::pair<std::string, std::string>;

struct ModelSources {
  // Each of these blocks; the refresh runs it on the blocking pool.
  // `claude --version` works.
  std::function<bool()> check_claude_cli;
  // The chat rows of Claude Desktop's sidebar, read without starting it, or
  // why they couldn't be read.
  std::function<std::expected<std::vector<SidebarRow>, std::string>()> read_sidebar_statuses;
  // `codex --version` works.
  std::function<bool()> codex_cli_installed;
  // Codex's home folder.
  std::function<std::filesystem::path()> codex_home;
  // One model object ({id, object, owned_by, name}) per listed element of
  // Codex's models array, in order.
  std::function<std::vector<nlohmann::json>(const nlohmann::json& models)> codex_model_entries;
  // Cursor's state database when it exists.
  std::function<std::optional<std::filesystem::path>()> cursor_db_path;
};

void change_model_sources(const std::function<void(ModelSources&)>& change);
// A copy of the registered functions, with the "not on this PC" answers filled
// in where none is registered.
ModelSources model_sources();

// What an unregistered sidebar reader answers: no window to read.
inline constexpr const char* k_claude_desktop_not_open = "Claude Desktop isn't open";

}  // namespace tovan
