/*
 * Scans UTF-8 text byte by byte and decodes only where a byte of 0x80 or more turns up, so plain
 * ASCII stays cheap. Counting, cutting and trimming step with utf8_next, which moves the index it
 * is given past one character. Clipping builds on first_chars and the backward search on
 * find_text. No state is kept between calls, but the returned views point into the caller's text,
 * which must outlive them.
 */
#include "core/text_utils.h"
#include "core/text_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace tovan {

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would not
  // become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty text passes; DEL (0x7F) and every byte from 0x80 up fail.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Bytes outside A-Z and a-z must match exactly, so accented letters in different case are unequal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80)
      ++i;
    else
      utf8_next(text, i);
  }
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  // Every character takes one byte at least.
  if (text.size() <= n) return text;
  size_t i = 0, k = 0;
  // Piece by piece, while a piece is well-formed UTF-8 (the usual case):
  // there every byte but a continuation byte starts a character, so eight
  // bytes are counted at once. Pieces end where a character starts.
  const auto continues = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  constexpr size_t k_piece = 1024;
  // A word adds at most eight characters, so k + 8 <= n keeps the count from passing n.
  while (k + 8 <= n && i < text.size()) {
    size_t stop = std::min(text.size(), i + k_piece);
    while (stop < text.size() && stop > i && continues(stop)) --stop;
    // Continuation bytes tell the count only in well-formed text. Otherwise the last loop decodes
    // the rest, starting at i, which is still at a character's start.
    if (stop <= i || !utf8_valid(text.substr(i, stop - i))) break;
    constexpr uint64_t highs = 0x8080808080808080ULL, ones = 0x0101010101010101ULL;
    while (k + 8 <= n && i + 8 <= stop) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // One bit per continuation byte (high bit set, the next one clear), summed.
      const uint64_t continuation = (word & ~(word << 1) & highs) >> 7;
      // The multiplication adds all eight byte flags into the top byte. "ab" and three two-byte
      // letters fill eight bytes with three continuation bytes, so k grows by 5.
      k += 8 - static_cast<size_t>((continuation * ones) >> 56);
      i += 8;
    }
    // Inside a character whose first byte was counted: back to that byte.
    if (i < stop && continues(i)) {
      while (continues(i)) --i;
      // The loop below steps over this character whole and counts it again, so the cut never falls
      // inside it.
      --k;
    }
    // The last few characters of the piece one by one.
    while (k < n && i < stop) {
      utf8_next(text, i);
      ++k;
    }
  }
  // Takes what the pieces left: fewer than eight wanted characters, or text from a malformed piece
  // onward.
  while (k < n && i < text.size()) {
    // Eight ASCII bytes are eight characters.
    if (k + 8 <= n && i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        k += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80)
      ++i;
    else
      utf8_next(text, i);
    ++k;
  }
  return text.substr(0, i);
}

std::string clip_chars(std::string_view text, size_t n, std::string_view mark) {
  auto head = first_chars(text, n);
  // Equal sizes mean nothing was cut. The mark comes on top of n: "abcd" with n = 3 and "..."
  // gives "abc...".
  if (head.size() == text.size()) return std::string(text);
  std::string out;
  out.reserve(head.size() + mark.size());
  out += head;
  out += mark;
  return out;
}

size_t find_text(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // An empty view may have no bytes at all, which memmem must not be given.
  if (needle.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  // The offset counts from the start of text, not from the search's starting point.
  return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

size_t find_last(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text.size();
  size_t found = std::string_view::npos;
  for (size_t from = 0; from + needle.size() <= text.size();) {
    const size_t at = find_text(text, needle, from);
    if (at == std::string_view::npos) break;
    found = at;
    // Moving on by one byte, not by the needle's length, finds overlapping matches: "aa" in "aaa"
    // gives 1.
    from = found + 1;
  }
  return found;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

namespace {
// These are all the ASCII members of Unicode White_Space.
bool ascii_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

std::string_view trim_start_white(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII, most texts' ends, needs no decoding.
    if (const auto c = static_cast<unsigned char>(text[i]); c < 0x80) {
      if (!ascii_white(c)) break;
      ++i;
      continue;
    }
    // Decoding moves a copy, so i stays before a character that must be kept.
    size_t next = i;
    if (!is_white_space(utf8_next(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end_white(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    if (const auto c = static_cast<unsigned char>(text[end - 1]); c < 0x80) {
      if (!ascii_white(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t probe = start;
    const char32_t cp = utf8_next(text, probe);
    // In "a" followed by a stray 0x80, start lands on "a" and decoding stops one byte short of
    // end.
    if (probe != end) {
      // Not one well-formed character: treat the last byte alone.
      start = end - 1;
      probe = start;
      if (!is_white_space(utf8_next(text, probe))) break;
      end = start;
      continue;
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_view(std::string_view text) { return trim_end_white(trim_start_white(text)); }

void add_unique(std::vector<std::string>& list, std::string text) {
  // Keeps first-come order; each call searches the list from its front.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last line without "\n" keeps a "\r" at its end.
      out.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    // The end > start check stops an empty line from looking at the byte before it.
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::string_view last_path_component(std::string_view text) {
  const size_t cut = text.find_last_of("/\\");
  // A text ending in a separator gives an empty view.
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at pos without moving it on, and the loop would never end.
  if (from.empty()) return std::string(text);
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Searching resumes after the match and never looks at inserted text: "aa" to "b" turns "aaa"
    // into "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tovan
