// The sites of a browser job's scope, and the part of WHATWG URL parsing that
// deciding on them needs: the scheme and the host. Browsers read addresses
// this way, so a generic URI parser would let "http://a.com\@b.com" or
// "http://0x7f.1" slip past the scope. What this reader cannot decide fails.
#include "agents/browser_jobs.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <unicode/uidna.h>

#include "core/text_utils.h"

namespace tovan {

namespace {

// These tests compare fixed ranges, so the locale has no say and bytes from 0x80 up fail whether
// char is signed or not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_ascii_hex; anything else would yield a meaningless number, so
// each caller tests first.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// For these schemes a backslash counts as a slash and the host goes through domain and IPv4
// processing. Expects a lower-case scheme, which parse_url_host supplies.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Bytes that would end or split a host if they stood in one unescaped. Percent is not among them,
// so an opaque host may keep its escapes as written.
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is checked after percent-decoding, so a percent sign still present there is refused, as
// are the remaining control bytes and DEL.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Decodes once and does not rescan its output: "%2541" becomes "%41", not "A". An incomplete or
// non-hex escape is copied through unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// An IPv4 number part: decimal, octal after "0", hex after "0x"; the value is
// capped so that any figure past 2^32 stays past it.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is no number, whereas "0x" with nothing after it passes this test
  // and ends up as 0.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    // A lone "0" stays decimal because both prefix cases need two characters. "010" is read as
    // octal 8, and "08" fails on its 8.
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // The cap also keeps the product from overflowing: at most 2^40 * 16 + 15 is formed, far below
    // 2^64, however many digits come in.
    value = std::min<uint64_t>(value * uint64_t(radix) + uint64_t(d), uint64_t(1) << 40);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() directly. A trailing
// dot gives an empty last part. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped, so "a.09" answers true and the host is then refused by parse_ipv4 rather than
// kept as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. With two parts the limit is 2^24,
  // so in "127.1" the 1 covers three bytes; with four parts it is 256.
  const uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  // Earlier numbers take the bytes from the top: for "127.1" this adds 127 << 24 to 1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the shortened lower-case form with brackets, so
// different spellings of one address compare equal.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = input.size();
  // Reads past the end give a zero byte, which lets the checks below look ahead without testing
  // the length each time.
  auto at = [&](size_t i) { return i < n ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself stands for one zero piece, so piece moves on, and compress marks where the
    // pieces after the gap begin. A second "::" is refused further down.
    compress = ++piece;
  }
  while (p < n) {
    // Must come before anything is stored: piece indexes address, which has eight entries.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < n && is_ascii_hex(at(p))) {
      value = value * 16 + unsigned(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < n) {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number, so step back and read
      // them again as IPv4. The four numbers need two pieces, hence the bound of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p)) || p >= n) return std::nullopt;
        while (p < n && is_ascii_digit(at(p))) {
          const unsigned number = unsigned(at(p) - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = uint16_t(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':' && p < n) {
      ++p;
      // A single colon must be followed by something, so "1:" fails; in "1::" the second colon is
      // still there for the next round.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = uint16_t(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "::1", compress
    // is 1 and piece is 2, so one swap carries the 1 from index 1 to index 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly greater keeps the first of two equal runs, and the starting length of 1 leaves a
    // single zero written out as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After index 0 the previous piece has already written its own colon, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", unsigned(address[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += "]";
  return out;
}

// UTS 46 with the URL Standard's options: no hyphen or DNS length checks,
// non-transitional, bidi and joiner rules on, no STD3 rules.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once and shared by later calls. If opening fails, the null pointer stays and each
  // domain is refused.
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                          int32_t(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so one retry with that size is enough. The status
  // has to be cleared first, since ICU functions return at once when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(size_t(length) + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                    &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults in the name itself are reported in info.errors and not in status, so both need
  // checking. Length, empty-label and hyphen faults are let through.
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(size_t(length));
  return out;
}

// The host of a special URL.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The order matters: decoding and UTS 46 mapping can produce delimiters or digits, so the byte
  // and number checks run on the result. "a%2Fb" becomes "a/b" and is refused, and full-width
  // digits are seen as an IPv4 address.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The host of a URL of another scheme: kept as written, with bytes outside
// printable ASCII percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // No decoding, lower-casing or IPv4 reading happens here; only a bracketed address is
  // normalised.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string out;
  for (unsigned char c : input) {
    if (forbidden_host_byte(c)) return std::nullopt;
    if (c <= 0x1F || c >= 0x7F) {
      // Exactly room for a percent sign, two hex digits and the closing zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", unsigned(c));
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

// Cleans the text, splits off the scheme, isolates the authority, then drops credentials and port
// before handing the host to the parser for its scheme. An empty host is a valid answer, distinct
// from nothing, so callers that need a host must test for it.
std::optional<UrlHost> parse_url_host(std::string_view address) {
  // C0 controls and spaces at the ends go, tabs and line breaks anywhere.
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  std::string input;
  for (char c : address)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  size_t p = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.'))
    ++p;
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  UrlHost url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, p));
  ++p;
  const bool special = is_special(url.scheme);
  // Backslash is a separator only for special schemes; elsewhere it remains an ordinary character
  // until the host check refuses it.
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    // Only "file://host/..." (either slash) names a host.
    if (!(p + 1 < input.size() && slash(input[p]) && slash(input[p + 1]))) return url;
    p += 2;
    size_t end = p;
    while (end < input.size() && !slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
    const std::string_view buffer = std::string_view(input).substr(p, end - p);
    // A drive letter there is a path, not a host.
    if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|')) return url;
    if (buffer.empty()) return url;
    // No credentials or port are split off for file addresses; a colon or "@" left in the host
    // makes it fail.
    auto host = parse_special_host(buffer);
    if (!host) return std::nullopt;
    url.host = *host == "localhost" ? std::string() : *host;
    return url;
  }
  if (special) {
    // Any run of slashes and backslashes leads to the authority.
    while (p < input.size() && slash(input[p])) ++p;
  } else {
    if (!(p + 1 < input.size() && input[p] == '/' && input[p + 1] == '/')) return url;  // no authority
    p += 2;
  }
  size_t end = p;
  while (end < input.size() && !slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(p, end - p);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  // Host and port part at the first ":" outside brackets.
  bool in_brackets = false;
  // Brackets are tracked so that the colons inside "[::1]:80" are not taken for the port
  // separator.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // The port is checked but not returned, so it plays no part in matching sites. An empty one,
    // as in "a.com:", passes.
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    uint64_t value = 0;
    // Capped above 65535 so that a long run of digits cannot wrap round to a valid port.
    for (char c : port) value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), 100000);
    if (value > 65535) return std::nullopt;
    if (host_text.empty()) return std::nullopt;
  }
  if (host_text.empty()) {
    if (special) return std::nullopt;
    return url;
  }
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  return url;
}

// Reduces a user's entry to "*", a "*." pattern or a bare lower-case host; nothing means the entry
// is unusable.
std::optional<std::string> normalize_site(std::string_view text) {
  std::string_view t = trim_white_view(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  const std::string site = lower_case(t);
  if (site.empty() || site.size() > 255) return std::nullopt;
  if (site == "*") return site;
  // A wildcard needs a second dot, so "*.example.com" is kept while "*.com" falls through and is
  // refused for its asterisk.
  if (site.size() >= 3 && site.starts_with("*.") && site.find('.', 2) != std::string::npos) return site;
  if (site.find("://") != std::string::npos) {
    auto url = parse_url_host(site);
    if (!url || url->host.empty()) return std::nullopt;
    return lower_case(url->host);
  }
  std::string_view host = site;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // Only an all-digit port is cut off, so "example.com:8080" becomes "example.com"; any other
    // colon stays and fails the character check.
    if (!port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit)) host = host.substr(0, colon);
  }
  // The one bare name accepted without a dot.
  if (host == "localhost") return std::string(host);
  for (char c : host)
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.') return std::nullopt;
  if (host.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Answers false unless the address parses as http or https with a host and some entry matches, so
// an empty list allows nothing.
bool site_allows_url(const std::vector<std::string>& sites, std::string_view address) {
  auto url = parse_url_host(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return false;
  const std::string host = lower_case(url->host);
  for (const auto& given : sites) {
    auto site = normalize_site(given);
    // An entry that cannot be normalised matches nothing, but the others still count.
    if (!site) continue;
    if (*site == "*") return true;
    if (site->starts_with("*.")) {
      const std::string_view domain = std::string_view(*site).substr(2);
      if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.'))
        return true;
      continue;
    }
    if (host == *site) return true;
  }
  return false;
}

}  // namespace tovan
