/*
 * Turns two places, given as names or coordinates, into a short driving summary with a map link.
 * route_between has geocode_place resolve each end in turn, then asks the routing service and
 * reads minutes, miles and main roads from the first route returned. Fetches block, so they run on
 * the blocking pool while the coroutine waits. The state shared between calls is the time of the
 * next geocoding slot, guarded by its own lock; routing requests don't use it.
 */
#include "agents/route_tool.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/async.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/utf8.h"
#include "peers/peer_http.h"
#include "platform/url_text.h"

namespace tovan {

using nlohmann::json;

namespace {

constexpr double k_metres_per_mile = 1609.344;
constexpr double k_main_road_metres = 800;
constexpr std::string_view k_maps_base = "https://www.google.com/maps/dir/";

// The public geocoding service allows one request a second from a program,
// and a route asks twice: requests are spaced process-wide.
std::mutex geocode_gap_lock;
// Guarded by geocode_gap_lock. The lowest value lets the first request go at once, whatever
// steady_ms returns.
int64_t next_geocode_at = std::numeric_limits<int64_t>::min();

// Books the next free slot and returns how long to wait for it. With a gap of 1000 ms, a call at
// 5000 gets 0 and moves the next slot to 6000; a call at 5200 then gets 800 and moves it to 7000.
// The lock covers only the booking, so callers sleep without holding it.
int64_t reserve_geocode_slot() {
  const int64_t gap = timing_ms("geocoding_gap");
  std::lock_guard lock(geocode_gap_lock);
  const int64_t now = steady_ms();
  const int64_t at = std::max(now, next_geocode_at);
  next_geocode_at = at + gap;
  return at - now;
}

// The whole answer, refused past the cap so a service can't fill memory.
HttpResult<HttpResponse> fetch_whole(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"user-agent", route_user_agent()}};
  auto answer = send_with_capped_answer(HttpClientConfig{}, request, k_tool_answer_cap, true);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->over) return std::unexpected(HttpError{"the answer is larger than 16 MiB", answer->response.status});
  return std::move(answer->response);
}

// What a JSON parse refuses, as one short text.
// Why an answer can't be read: the parser's own report is no help to a user.
std::string json_problem(const std::string& body) {
  return body.empty() ? "the answer was empty" : "the answer is not JSON";
}

// Reads a number sent as a JSON string, such as "51.5". A missing key or a bare JSON number gives
// nothing.
std::optional<double> number_text(const json& value, std::string_view key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return read_decimal(it->get_ref<const std::string&>());
}

}  // namespace

// Reads the whole text or nothing: "12.5" and "1e3" pass, while "12.5.1" stops from_chars early
// and "1e999" is out of range, so both are refused. Spaces are refused too, which is why
// geocode_place trims each half first.
std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') {
    // from_chars takes no leading plus, so one is removed. A second sign, as in "+-5", has to be
    // refused here, since from_chars would accept the minus.
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  }
  // from_chars would also take "inf", "nan" and "infinity".
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Fixed notation keeps exponents out of the URLs: 0.00001 is written so and not as "1e-05". The
// digits are the fewest that read back as the same double, and the buffer has room for the 309
// digits of the largest one.
std::string shortest_number(double value) {
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Rounds to the nearest minute, halves away from zero: 89 s gives 1 and 90 s gives 2. Casting NaN
// or a value outside int64_t is undefined, so those cases are settled before the cast.
int64_t whole_minutes(double seconds) {
  const double minutes = std::round(seconds / 60);
  if (std::isnan(minutes)) return 0;
  // As a double this literal becomes 2^63, one past the largest int64_t, so equality has to be
  // caught as well.
  if (minutes >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (minutes <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(minutes);
}

std::string route_user_agent() { return fmt::format("TovanDesktop/1 ({})", url_host(service_url("webapp"))); }

Task<std::expected<Place, std::string>> geocode_place(std::shared_ptr<AppState> state, std::string place) {
  (void)state;
  const std::string trimmed = trim_white(place);
  // "51.5, -0.12" is taken as latitude and longitude, with the typed text as label, and costs
  // neither a request nor a slot. Both halves must be numbers, so "12, High Street" goes on to the
  // lookup.
  if (const auto comma = trimmed.find(','); comma != std::string::npos) {
    const auto lat = read_decimal(trim_white(std::string_view(trimmed).substr(0, comma)));
    const auto lon = read_decimal(trim_white(std::string_view(trimmed).substr(comma + 1)));
    if (lat && lon) co_return Place{*lat, *lon, trimmed};
  }
  if (const int64_t wait = reserve_geocode_slot(); wait > 0) co_await sleep_ms(wait);
  auto job = [url = fmt::format("{}/search?format=json&limit=1&q={}", service_url("geocoding"),
                               platform::percent_encode(trimmed))] { return fetch_whole(url); };
  auto answer = co_await on_blocking_pool(std::move(job));
  if (!answer) {
    if (answer.error().head_received())
      co_return std::unexpected(fmt::format("Couldn't read the lookup for {}: {}", trimmed, answer.error().message));
    co_return std::unexpected(fmt::format("Couldn't look up {}: {}", trimmed, answer.error().message));
  }
  // With exceptions turned off, a bad body comes back as a discarded value instead of throwing out
  // of the coroutine.
  const json found = json::parse(answer->body, nullptr, false);
  if (found.is_discarded())
    co_return std::unexpected(
        fmt::format("Couldn't read the lookup for {}: {}", trimmed, json_problem(answer->body)));
  if (!found.is_array() || found.empty())
    co_return std::unexpected(fmt::format("Couldn't find \"{}\". Try a fuller address.", trimmed));
  const json& first = found.front();
  if (!first.is_object()) co_return std::unexpected(std::string("bad lookup"));
  const auto lat = number_text(first, "lat");
  const auto lon = number_text(first, "lon");
  if (!lat || !lon) co_return std::unexpected(std::string("bad lookup"));
  std::string label = trimmed;
  if (auto it = first.find("display_name"); it != first.end() && it->is_string()) label = it->get<std::string>();
  co_return Place{*lat, *lon, std::move(label)};
}

// Keeps the named steps longer than 800 m, in driving order; one of exactly 800 m is left out. A
// road with two long steps is listed twice. Null or a value that is no array gives an empty list.
std::vector<std::string> main_road_names(const json* steps) {
  std::vector<std::string> names;
  if (!steps || !steps->is_array()) return names;
  for (const auto& step : *steps) {
    if (!step.is_object()) continue;
    auto distance = step.find("distance");
    auto name = step.find("name");
    if (distance == step.end() || !distance->is_number() || !(distance->get<double>() > k_main_road_metres)) continue;
    if (name == step.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    names.push_back(name->get<std::string>());
  }
  return names;
}

Task<std::expected<std::string, std::string>> route_between(std::shared_ptr<AppState> state, std::string from,
                                                            std::string to) {
  if (trim_white(from).empty() || trim_white(to).empty()) co_return std::unexpected(std::string("Give both from and to."));
  auto start = co_await geocode_place(state, from);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto end = co_await geocode_place(state, to);
  if (!end) co_return std::unexpected(std::move(end.error()));

  // The routing URL wants longitude before latitude, the reverse of the map link below. Mixing
  // them up would ask for a route between other places.
  auto job = [url = fmt::format("{}/route/v1/driving/{},{};{},{}?overview=false&steps=true", service_url("routing"),
                               shortest_number(start->longitude), shortest_number(start->latitude),
                               shortest_number(end->longitude), shortest_number(end->latitude))] {
    return fetch_whole(url);
  };
  auto answer = co_await on_blocking_pool(std::move(job));
  if (!answer) {
    if (answer.error().head_received())
      co_return std::unexpected(fmt::format("Couldn't read the route: {}", answer.error().message));
    co_return std::unexpected(fmt::format("Couldn't get a route: {}", answer.error().message));
  }
  const json found = json::parse(answer->body, nullptr, false);
  if (found.is_discarded()) co_return std::unexpected(fmt::format("Couldn't read the route: {}", json_problem(answer->body)));
  // operator[] on a const json requires the key to exist, so contains must come first.
  const json* routes = found.is_object() && found.contains("routes") ? &found["routes"] : nullptr;
  if (!routes || !routes->is_array() || routes->empty() || !routes->front().is_object())
    co_return std::unexpected(std::string("No driving route between those places."));
  const json& route = routes->front();
  const auto number = [&](std::string_view key) {
    auto it = route.find(key);
    return it != route.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
  };
  const auto duration = number("duration");
  // A missing duration or distance shows as 0 instead of failing the whole answer. For the miles,
  // 16093.44 m gives 10.0.
  const int64_t minutes = duration ? whole_minutes(*duration) : 0;
  const double miles = number("distance").value_or(0) / k_metres_per_mile;
  // Steps are optional: a route without them leaves this null, main_road_names returns nothing,
  // and the summary says "n/a".
  const json* steps = nullptr;
  if (auto legs = route.find("legs"); legs != route.end() && legs->is_array() && !legs->empty() &&
                                      legs->front().is_object() && legs->front().contains("steps"))
    steps = &legs->front()["steps"];
  const auto roads = main_road_names(steps);
  std::string road_text;
  for (const auto& road : roads) road_text += (road_text.empty() ? "" : " → ") + road;
  if (road_text.empty()) road_text = "n/a";
  co_return fmt::format(
      "{} min, {:.1f} miles by car.\nFrom: {}\nTo: {}\nMain roads: {}\nMap: "
      "{}?api=1&origin={},{}&destination={},{}&travelmode=driving",
      minutes, miles, start->label, end->label, road_text, k_maps_base, shortest_number(start->latitude),
      shortest_number(start->longitude), shortest_number(end->latitude), shortest_number(end->longitude));
}

}  // namespace tovan
