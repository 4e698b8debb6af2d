// One line per target for scripts/bench's closing table: what is aimed at, the
// figure, the peer's figure (or "-" where there is none) and whether it was
// met. The line starts with "target\t" so the script can pick it out of the
// benches' own figures.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace tovan::bench {

inline void print_target(std::string_view target, std::string_view figure, std::string_view peer, bool met) {
  fmt::print("target\t{}\t{}\t{}\t{}\n", target, figure, peer, met ? "met" : "NOT met");
  std::fflush(stdout);
}

}  // namespace tovan::bench
