#pragma once
// The agent tool route: the fastest driving route between two places, from a
// public geocoding service (Nominatim's search) and a public routing service
// (OSRM's route), answered as five short lines.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// An answer read whole from one of the outside services is refused past this.
inline constexpr size_t k_tool_answer_cap = 16ull << 20;

struct Place {
  double latitude = 0;
  double longitude = 0;
  std::string label;
};

// A decimal number with an optional sign ("+" too) and exponent; nothing for
// any other text, "nan" and "inf" included.
std::optional<double> read_decimal(std::string_view text);
// The shortest decimal that reads back as the same number, never with an
// exponent or a trailing ".0": 52, 13.405.
std::string shortest_number(double value);
// Seconds as whole minutes, halves away from zero; 0 for no number, and
// saturating at the ends of the 64-bit range.
int64_t whole_minutes(double seconds);
// "TovanDesktop/1 (<the maker's host>)".
std::string route_user_agent();

// A "lat,lon" pair as it is, else the geocoding service's first match.
boost::asio::awaitable<std::expected<Place, std::string>> geocode_place(std::shared_ptr<AppState> state,
                                                                         std::string place);
// The names of the steps longer than 800 m, in order, repeats kept.
std::vector<std::string> main_road_names(const nlohmann::json* steps);
// The answer text, or why there is none.
boost::asio::awaitable<std::expected<std::string, std::string>> route_between(std::shared_ptr<AppState> state,
                                                                               std::string from, std::string to);

}  // namespace tovan
