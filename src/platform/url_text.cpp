/*
 * Turns percent-encoded text into bytes and back. Decoding has a strict way, which gives nothing
 * on a malformed escape, and a lenient one for forms, which repairs such text first; form_pairs
 * cuts a body into pieces and hands each key and value to the lenient one. The two encoders differ
 * in which bytes stay and in whether a space becomes '+'.
 */
#include "platform/url_text.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tovan::platform {

namespace urls = boost::urls;

namespace {

constexpr urls::grammar::lut_chars k_form_safe_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789"
    "-._*";

bool starts_escape(std::string_view text, size_t at) {
  // Both digits must lie inside the text: for "%4" at the end the size is 2, and 0 + 2 < 2 is
  // false, so nothing past the end is read.
  return at + 2 < text.size() && urls::grammar::hexdig_chars(text[at + 1]) &&
         urls::grammar::hexdig_chars(text[at + 2]);
}

std::string decoded(std::string_view text, urls::encoding_opts opts) {
  if (auto valid = urls::make_pct_string_view(text)) return valid->decode(opts);
  // Lenient: each '%' that starts no escape is escaped itself, so that it
  // decodes back to a '%' and the rest reads as before.
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !starts_escape(text, i))
      repaired += "%25";
    else
      repaired += text[i];
  }
  // Every '%' now starts an escape, so value() has a result: "5%zz" became "5%25zz" and decodes to
  // "5%zz".
  return urls::make_pct_string_view(repaired).value().decode(opts);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  auto valid = urls::make_pct_string_view(text);
  if (!valid) return std::nullopt;
  return valid->decode();
}

std::string form_decode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return decoded(text, opts);
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    // Split before decoding, so an escaped "%26" or "%3D" stays part of its key or value.
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string percent_encode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::string form_encode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, k_form_safe_chars, opts);
}

}  // namespace tovan::platform
