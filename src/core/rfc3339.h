#pragma once
// RFC 3339 date-times ("2025-03-01T12:30:05.123Z", "…+02:00") and Unix milliseconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// Unix milliseconds (UTC) of an RFC 3339 date-time; digits of a fraction beyond
// milliseconds are dropped (rounded towards the past). nullopt when the text
// is not one.
std::optional<int64_t> rfc3339_to_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for Unix milliseconds (years 0 to 9999).
std::string ms_to_rfc3339(int64_t ms);

}  // namespace tovan
