#pragma once
// How much of Claude's session allowance is used, as Claude Desktop shows it
// behind its "Usage:" button: opened, read and closed again by UI Automation
// only (no mouse or keyboard). Blocking: run on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan {

inline constexpr std::string_view k_usage_not_shown = "Claude Desktop isn't showing its usage right now";

// One element of the opened panel as the reading rules see it.
struct UsageElement {
  int32_t control_type = 0;
  std::string name;
  std::optional<std::string> value;  // Value pattern; nullopt without it
  std::optional<double> range;       // RangeValue pattern; nullopt without it
};

inline constexpr int32_t k_type_progress_bar = 50012;

// "Session: 42%" or "Session: 42%, Resets 5 pm" from the panel's elements in
// tree order; nothing when it shows no limit label or no percentage.
std::optional<std::string> usage_value_text(const std::vector<UsageElement>& elements);
// The last reading again: "heading, Session: 42% (3 min ago), Resets 5 pm".
std::string usage_fallback_text(std::string_view heading, std::string_view stored, int64_t minutes);

// "Usage: …, Session: 42%, Resets …", the last reading with its age when the
// panel gives nothing now, or the button's name alone.
std::expected<std::string, std::string> claude_usage_job();
// claude_usage_job one at a time: callers arriving meanwhile share its result.
std::expected<std::string, std::string> read_desktop_usage();

// Claude Code's last usage report as Claude Desktop's: null when it names an
// account and Claude Desktop is signed in to another one.
nlohmann::json usage_limits_for(nlohmann::json limits, const std::optional<std::string>& signed_in);

// Forgets the last reading (a restart does the same).
void forget_desktop_usage_for_tests();

}  // namespace tovan
