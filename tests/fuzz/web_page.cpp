// Pages web research opens: the search results, the readable text and the
// entity decoder, which must give what decoding each entity in turn gives.
#include <string>

#include "core/utf8.h"
#include "fuzz_target.h"
#include "models/websearch.h"

namespace tovan::fuzz {

namespace {

// Tags dropped, each entity replaced over the whole text in turn, white space
// runs made one blank: slow (quadratic), plainly right.
std::string decoded_in_turn(std::string_view fragment) {
  std::string text;
  bool in_tag = false;
  for (char c : fragment) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        text.push_back(' ');
      }
    } else if (c == '<') {
      in_tag = true;
    } else {
      text.push_back(c);
    }
  }
  const std::pair<std::string_view, std::string_view> order[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "}};
  for (const auto& [from, to] : order) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  }
  std::string out;
  for (const auto& word : split_white(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

void run_one(std::string_view input) {
  (void)parse_search_results(input);
  (void)readable_page_text(input);
  const std::string decoded = decode_entities(input);
  if (input.size() < 65536) FUZZ_CHECK(decoded == decoded_in_turn(input));
}

}  // namespace tovan::fuzz
