// Event streams from model services: the data lines read from the whole
// stream are those read from it cut into pieces.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "models/chat_messages.h"

namespace tovan::fuzz {

void run_one(std::string_view input) {
  std::string buffer;
  const auto whole = take_sse_data(buffer, input);
  // The piece sizes come from the input itself, so each run cuts differently.
  const size_t step = 1 + (input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 13);
  std::string pieces_buffer;
  std::vector<std::string> pieces;
  for (size_t at = 0; at < input.size(); at += step) {
    auto got = take_sse_data(pieces_buffer, input.substr(at, step));
    pieces.insert(pieces.end(), got.begin(), got.end());
  }
  FUZZ_CHECK(pieces == whole);
  FUZZ_CHECK(pieces_buffer == buffer);
}

}  // namespace tovan::fuzz
