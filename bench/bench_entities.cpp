// Decodes pages made of "&amp;" of 0.5, 1 and 2 MB, sizes interleaved over
// rounds, and prints the median time per MB of each size: a decoder that
// shifts the rest of the page on every entity grows with the size.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "models/websearch.h"

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one.empty() ? "?" : one + " " + five;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int k_rounds = 5;
  const double sizes_mb[] = {0.5, 1, 2};
  std::vector<std::string> pages;
  for (double mb : sizes_mb) {
    std::string page;
    const size_t bytes = static_cast<size_t>(mb * 1024 * 1024);
    page.reserve(bytes);
    while (page.size() + 5 <= bytes) page += "&amp;";
    pages.push_back(std::move(page));
  }
  std::vector<std::vector<double>> ms_per_mb(pages.size());
  size_t kept = 0;  // keeps the work from being optimised away
  for (int round = 0; round < k_rounds; ++round) {
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      kept += tovan::decode_entities(pages[i]).size();
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      ms_per_mb[i].push_back(took.count() / sizes_mb[i]);
    }
  }
  fmt::print("decode_entities over pages of \"&amp;\" ({} rounds, medians)\n", k_rounds);
  for (size_t i = 0; i < pages.size(); ++i)
    fmt::print("  {:>4} MB: {:8.3f} ms per MB   (load {})\n", sizes_mb[i], median(ms_per_mb[i]), load_average());
  return kept == 0 ? 1 : 0;
}
