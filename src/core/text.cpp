/*
 * Decodes UTF-8 to code points, works on those and encodes again, so limits count characters, not
 * bytes. Both public functions share fold_white; one folds before cutting, the other after.
 */
#include "core/text.h"

#include "core/utf8.h"

namespace tovan {

namespace {
std::u32string fold_white(const std::u32string& cps) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t cp : cps) {
    if (is_white_space(cp)) {
      // Held back until a visible character follows, so neither end gets a space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(cp);
  }
  return out;
}
}  // namespace

std::string squash_and_clip(std::string_view text, size_t n) {
  auto folded = fold_white(utf8_decode_lossy(text));
  if (folded.size() > n) {
    folded.resize(n);
    folded.push_back(U'\u2026');
  }
  return utf8_encode(folded);
}

std::string clean_display_name(std::string_view text) {
  std::u32string kept;
  for (char32_t cp : utf8_decode_lossy(text)) {
    if (kept.size() == 60) break;
    // Tabs and line breaks go before folding: "a\tb" becomes "ab".
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == U'"' || cp == U'[' || cp == U']') continue;
    kept.push_back(cp);
  }
  return utf8_encode(fold_white(kept));
}

}  // namespace tovan
