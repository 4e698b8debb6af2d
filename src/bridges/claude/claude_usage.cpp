/*
 * Reads the session allowance by opening the panel behind the "Usage:" button, polling its
 * elements until a percentage can be made out, and closing it again. The elements are first copied
 * into plain UsageElement values, so the rules in usage_value_text work without a live window. A
 * good reading is remembered for the life of the process under a mutex; when a later one finds
 * nothing, it is shown again with its age.
 */
#include "bridges/claude/claude_usage.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "bridges/claude/claude_window.h"
#include "bridges/ui/shared_read.h"
#include "bridges/ui/ui_toolkit.h"
#include "core/text_utils.h"
#include "platform/desktop.h"

namespace tovan {

namespace {

// Compared with the whole lower-cased name, so entries must be lower case: "Session limit"
// matches, "Session limit reached" doesn't.
constexpr std::string_view k_limit_labels[] = {"session limit", "current session", "5-hour limit"};

bool is_limit_label(std::string_view text) {
  return std::ranges::find(k_limit_labels, lower_case(text)) != std::end(k_limit_labels);
}

struct LastUsage {
  std::mutex mutex;
  std::optional<std::pair<std::string, int64_t>> value;  // the value text and the desktop time it was read
};

LastUsage& last_desktop_usage() {
  static LastUsage last;
  return last;
}

// The first "Usage:" button of a listing.
std::optional<UiElement> usage_button(const std::vector<UiElement>& elements) {
  for (const auto& e : elements)
    if (e.control_type == platform::k_type_button && e.name.starts_with("Usage:")) return e;
  return std::nullopt;
}

// Keeps the listing's order, which usage_value_text relies on to find what follows the label.
// Value and range are asked of progress bars only and stay empty when they can't be read.
std::vector<UsageElement> usage_elements(const std::vector<UiElement>& listed) {
  std::vector<UsageElement> out;
  for (const auto& e : listed) {
    UsageElement u{e.control_type, e.name, std::nullopt, std::nullopt};
    if (e.control_type == k_type_progress_bar) {
      if (auto v = e.element->value()) u.value = *v;
      if (auto r = e.element->range_value()) u.range = *r;
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The empty check is needed because all_of is true for an empty string, which would give a bare
// "%".
bool ascii_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> usage_value_text(const std::vector<UsageElement>& elements) {
  std::vector<std::string> texts;
  for (const auto& e : elements) {
    if (e.control_type != 50020) continue;
    auto t = trim_white_view(e.name);
    if (!t.empty()) texts.emplace_back(t);
  }
  auto label = std::ranges::find_if(texts, [](const std::string& t) { return is_limit_label(t); });
  if (label == texts.end()) return std::nullopt;
  // Takes up to four texts after the label, or fewer near the end, so a reset time or percentage
  // further down, perhaps of another limit, isn't picked up.
  std::vector<std::string> after(label + 1, label + 1 + std::min<ptrdiff_t>(4, texts.end() - label - 1));
  std::optional<std::string> reset;
  for (const auto& t : after)
    if (t.starts_with("Resets")) {
      reset = t;
      break;
    }
  // Three sources in order: the bar's value text, its range number, then a nearby text ending in
  // "%". The bar must itself carry a limit label.
  std::optional<std::string> percent;
  auto bar = std::ranges::find_if(elements, [](const UsageElement& e) {
    return e.control_type == k_type_progress_bar && is_limit_label(e.name);
  });
  if (bar != elements.end()) {
    if (bar->value) {
      // "42 %" is cut at the sign and trimmed to "42", giving "42%". "42.5%" isn't all digits, so
      // it falls through to the range.
      const std::string_view v = *bar->value;
      const auto digits = trim_white_view(v.substr(0, v.find('%')));
      if (ascii_digits(digits)) percent = std::string(digits) + "%";
    }
    if (!percent && bar->range) {
      // 41.6 becomes 42. A NaN or infinity becomes 0, as converting it to an integer would be
      // undefined.
      const double r = std::isfinite(*bar->range) ? std::round(*bar->range) : 0.0;
      percent = fmt::format("{}%", static_cast<int64_t>(r));
    }
  }
  if (!percent) {
    for (const auto& t : after)
      if (t.ends_with('%')) {
        percent = t;
        break;
      }
  }
  if (!percent) return std::nullopt;
  return reset ? fmt::format("Session: {}, {}", *percent, *reset) : fmt::format("Session: {}", *percent);
}

// The age goes right after the percentage, so the stored text is split at its first ", "; without
// one, no reset part is added.
std::string usage_fallback_text(std::string_view heading, std::string_view stored, int64_t minutes) {
  const auto split = stored.find(", ");
  const std::string_view head = stored.substr(0, split);
  std::string out = fmt::format("{}, {} ({} min ago)", heading, head, minutes);
  if (split != std::string_view::npos) out += fmt::format(", {}", stored.substr(split + 2));
  return out;
}

std::expected<std::string, std::string> claude_usage_job() {
  auto window = ensure_claude_desktop(false);
  if (!window) return std::unexpected(window.error());
  auto listed = list_window_elements(*window);
  if (!listed) return std::unexpected(std::string(k_usage_not_shown));
  auto first = usage_button(*listed);
  if (!first) return std::unexpected(std::string(k_usage_not_shown));
  const std::string heading = first->name;
  auto d = platform::desktop();

  std::optional<std::string> value;
  // Each early return leaves value empty, which leads to the remembered reading or the bare
  // heading, not to an error.
  auto read_panel = [&] {
    auto again = list_window_elements(*window);
    if (!again) return;
    auto button = usage_button(*again);
    if (!button) return;
    // A button that can expand is opened and closed explicitly; any other is pressed once to open
    // and once more to close. If opening fails, nothing is polled or closed.
    const bool folds = button->element->offers("expand_collapse").value_or(false);
    if (folds ? !button->element->expand() : !invoke_element(button->element)) return;
    for (int round = 0; round < 12 && !value; ++round) {
      settle_for("claude_usage_poll");
      auto panel = list_window_elements(*window);
      value = usage_value_text(panel ? usage_elements(*panel) : std::vector<UsageElement>{});
    }
    // The panel is closed again whatever it showed.
    if (folds)
      (void)button->element->collapse();
    else
      (void)invoke_element(button->element);
  };
  read_panel();

  auto& last = last_desktop_usage();
  // Taken only after the panel work, so the slow polling doesn't hold up others who need the last
  // reading.
  std::lock_guard lock(last.mutex);
  if (value) {
    // Stored without the heading, since the button's current name is put in front each time.
    last.value = std::pair{*value, d->now()};
    return fmt::format("{}, {}", heading, *value);
  }
  if (!last.value) return heading;
  // A clock set back counts as no time passed; 150,000 ms gives 2 minutes, as the division rounds
  // down.
  const int64_t minutes = std::max<int64_t>(0, d->now() - last.value->second) / 60'000;
  return usage_fallback_text(heading, last.value->first, minutes);
}

std::expected<std::string, std::string> read_desktop_usage() {
  // Overlapping readings could close the panel on each other, so callers should come through here.
  static SharedRead<std::expected<std::string, std::string>> read;
  return read.run([] { return claude_usage_job(); });
}

nlohmann::json usage_limits_for(nlohmann::json limits, const std::optional<std::string>& signed_in) {
  // With no known sign-in, or a report whose account is missing, blank or not a string, there is
  // nothing to compare and the report is kept.
  if (!signed_in || !limits.is_object()) return limits;
  auto account = limits.find("account");
  if (account != limits.end() && account->is_string() && !account->get<std::string>().empty() &&
      account->get<std::string>() != *signed_in)
    return nullptr;
  return limits;
}

void forget_desktop_usage_for_tests() {
  auto& last = last_desktop_usage();
  std::lock_guard lock(last.mutex);
  last.value.reset();
}

}  // namespace tovan
