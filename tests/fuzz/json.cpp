// JSON from outside: the fast reader, the reader with error texts and the
// strict store reader agree, nothing admitted nests past the limit, and what
// is admitted writes out and reads back the same.
#include <nlohmann/json.hpp>

#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/strict_json.h"
#include "fuzz_target.h"

namespace tovan::fuzz {

namespace {

int depth_of(const nlohmann::json& value, int depth = 0) {
  if (!value.is_structured()) return depth;
  int deepest = depth + 1;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item, depth + 1));
  return deepest;
}

}  // namespace

void run_one(std::string_view input) {
  const nlohmann::json fast = parse_other_json(input);
  const auto read = read_other_json(input);
  FUZZ_CHECK(fast.is_discarded() == !read.has_value());
  const auto lenient = parse_lenient_json(input);
  if (lenient) FUZZ_CHECK(read.has_value());
  if (!read) return;
  FUZZ_CHECK(!json_nests_too_deep(input));
  FUZZ_CHECK(depth_of(*read) <= k_json_depth_limit);
  // NaN never comes out of a parser, so equality is exact.
  FUZZ_CHECK(fast == *read);
  const std::string written = compact_json(*read);
  const nlohmann::json again = parse_other_json(written);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(compact_json(again) == written);
}

}  // namespace tovan::fuzz
