#pragma once
// The proof that a request to this PC's own API comes from this program (the
// window's calls, the agents' chat tools): a random secret made once per run
// and kept only in memory. Such requests carry it in the header below.
#include <string>
#include <string_view>

namespace tovan {

inline constexpr std::string_view k_local_call_header = "x-tovan-local";

// 64 hexadecimal characters, the same for the life of the process.
const std::string& local_call_secret();

}  // namespace tovan
