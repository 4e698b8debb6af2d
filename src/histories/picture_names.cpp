/*
 * Finds files on disk that a JSON value names and derives the short names under which pictures are
 * asked for. The search walks the value recursively: each text is scanned for written-out paths,
 * values under path-like keys are tried as whole paths joined to the folder, and with search_texts
 * the files lists and text parts give further candidates. A hit has to exist and must not carry a
 * phone photo's name; it enters the caller's list once per spelling. content_pictures then turns
 * that list into keys which hash the path. The same templates serve parsed JSON and both view
 * types, and no state is kept between calls.
 */
#include "histories/picture_names.h"

#include <algorithm>
#include <filesystem>

#include "core/json_fields.h"
#include "core/codes.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// The 17 characters that end a path in free text.
bool is_stop_char(char32_t c) {
  switch (c) {
    case '"': case '\'': case '`': case ',': case ';': case ':': case '(': case ')': case '[':
    case ']': case '{': case '}': case '<': case '>': case '|': case '*': case '?':
      return true;
    default:
      return false;
  }
}

bool ends_path(char32_t c) { return is_white_space(c) || is_stop_char(c); }
// Separators around drive paths in a text: as above, but a colon does not end one.
bool separates_drive_path(char32_t c) { return c != ':' && ends_path(c); }

// The error_code overload makes a failed lookup count as "no file" instead of throwing, so one
// unreachable path only drops that candidate.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Adds the resolved form, so a relative name is stored joined to the folder. No extension is
// tested here: values under path keys are filtered before the call, candidates from files lists
// and message texts are not.
void offer(std::string_view path, std::string_view folder, std::vector<std::string>& list) {
  const std::string resolved = resolve_in_folder(path, folder);
  const fs::path p(resolved);
  if (is_photo_name(p.filename().string())) return;
  if (!is_existing_file(p)) return;
  add_unique(list, resolved);
}

// The code point at i and its length in bytes.
char32_t code_point_at(std::string_view text, size_t i, size_t& length) {
  // ASCII bytes skip the decoder. The caller must pass an i inside the text and step on by length,
  // or it would land in the middle of a multi-byte character.
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  size_t next = i;
  const char32_t cp = utf8_next(text, next);
  length = next - i;
  return cp;
}

// The byte offset of the first character at or after from that ends a path.
size_t path_end(std::string_view text, size_t from, bool (*ends)(char32_t)) {
  // from has to lie on a character boundary. When nothing ends the path, the text's size comes
  // back, meaning that the path runs to the end.
  size_t i = from;
  while (i < text.size()) {
    size_t len;
    if (ends(code_point_at(text, i, len))) return i;
    i += len;
  }
  return i;
}

// The size test comes first, so a text that ends in "C:" is no start and the reads at i + 1 and i
// + 2 stay in range.
bool is_drive_start(std::string_view text, size_t i) {
  return i + 2 < text.size() && is_ascii_letter(static_cast<unsigned char>(text[i])) && text[i + 1] == ':' &&
         (text[i + 2] == '/' || text[i + 2] == '\\');
}

// Paths written out in free text: "C:\..." / "C:/..." or "/x...", up to white
// space or a stop character; taken as found (never joined to a folder).
// ASCII never occurs inside a multi-byte sequence, so starts are found byte by byte.
// Whether a picture's extension (".png", ".jpg", ".jpeg", ".webp", ".gif",
// ASCII case aside) occurs anywhere: every path scan_string keeps ends with
// one, and most texts (code, tool output) hold none.
bool mentions_picture_extension(std::string_view text) {
  // Each dot is tried, since a path may stand anywhere in the text. Near the end of the text the
  // unused bytes of ext stay zero and match nothing: a final ".pn" fails, while ".JPEG" is lowered
  // to "jpeg" and passes.
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    char ext[4] = {};
    for (size_t k = 0; k < 4 && dot + 1 + k < text.size(); ++k) {
      const char c = text[dot + 1 + k];
      ext[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view e(ext, 4);
    if (e.starts_with("png") || e.starts_with("jpg") || e.starts_with("jpeg") || e.starts_with("webp") ||
        e.starts_with("gif"))
      return true;
  }
  return false;
}

void scan_string(std::string_view text, std::vector<std::string>& list) {
  if (!mentions_picture_extension(text)) return;
  std::vector<std::string> taken;
  // Paths can only start at a "/" or one byte before a ":"; jump between those.
  size_t next_slash = text.find('/');
  size_t next_colon = text.find(':');
  size_t i = 0;
  while (i < text.size()) {
    // A cached position is searched for again only once i has passed it, so the text is not
    // rescanned from each start. The colon must lie at i + 1 or later, which also keeps next_colon
    // - 1 from wrapping below zero.
    if (next_slash < i) next_slash = text.find('/', i);
    if (next_colon != std::string_view::npos && next_colon < i + 1) next_colon = text.find(':', i + 1);
    const size_t drive = next_colon == std::string_view::npos ? std::string_view::npos : next_colon - 1;
    // In "see C:/a.png" the slash is at 6 and the colon at 5, so the drive start at 4 wins and the
    // path keeps its drive. Taking the slash first would give "/a.png".
    const size_t candidate = std::min(next_slash, drive);
    if (candidate == std::string_view::npos) break;
    i = candidate;
    size_t look_from;
    if (is_drive_start(text, i)) {
      // The colon is itself a stop character, so the search for the end starts behind it; from i
      // the path would end as "C".
      look_from = i + 2;
    } else if (text[i] == '/' && i + 1 < text.size() && is_ascii_alnum(static_cast<unsigned char>(text[i + 1]))) {
      look_from = i;
    } else {
      // Just one byte is passed, so in "//srv/a.png" the second slash still gets its turn as a
      // start.
      ++i;
      continue;
    }
    const size_t end = path_end(text, look_from, ends_path);
    const std::string_view path = text.substr(i, end - i);
    // The tests on the name come before the disk lookup, so paths to other kinds of files cost no
    // file access.
    if (has_picture_extension(path) && !is_photo_name(last_path_component(path)) && is_existing_file(fs::path(path)))
      taken.emplace_back(path);
    if (end >= text.size()) break;
    // The ending character may be white space of several bytes, so it is stepped over whole.
    size_t len;
    code_point_at(text, end, len);
    i = end + len;
  }
  for (auto& p : taken) add_unique(list, std::move(p));
}

// Candidates in a message text: `code spans` holding a ".", then drive paths.
std::vector<std::string> text_candidates(std::string_view text) {
  std::vector<std::string> out;
  size_t piece = 0, start = 0;
  while (true) {
    const size_t tick = text.find('`', start);
    const std::string_view part = text.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    // Splitting at each tick puts the code spans at odd positions: "see `a.png` now" gives "see "
    // (0), "a.png" (1) and " now" (2). As the ticks mark its ends, a span may hold spaces or be
    // relative to the folder.
    if (piece % 2 == 1) {
      const auto span = trim_white_view(part);
      if (!span.empty() && span.size() <= 399 && span.find('\n') == std::string_view::npos &&
          span.find('.') != std::string_view::npos)
        out.emplace_back(span);
    }
    if (tick == std::string_view::npos) break;
    start = tick + 1;
    ++piece;
  }
  // A drive start needs one of these two pairs, so a text without them is spared the walk by
  // character below.
  if (text.find(":\\") == std::string_view::npos && text.find(":/") == std::string_view::npos) return out;
  char32_t prev = U' ';  // the start of the text counts as after a separator
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const char32_t cp = code_point_at(text, i, len);
    if (is_drive_start(text, i) && (i == 0 || separates_drive_path(prev))) {
      const size_t end = path_end(text, i + 2, separates_drive_path);
      // A colon doesn't end the path here and neither does a dot, so punctuation of the sentence
      // can stick to it: "C:/a.png: done" yields "C:/a.png:", which the loop below trims to
      // "C:/a.png".
      std::string_view path = text.substr(i, end - i);
      while (!path.empty() && (path.back() == '.' || path.back() == ':')) path.remove_suffix(1);
      if (std::find(out.begin(), out.end(), path) == out.end()) out.emplace_back(path);
    }
    prev = cp;
    i += len;
  }
  return out;
}

// Texts under these keys are taken as one whole path, so they may be relative or contain spaces,
// which the scan of free text can't follow.
bool is_path_key(std::string_view key) {
  return key == "file_path" || key == "filePath" || key == "path" || key == "files" || key == "file";
}

}  // namespace

bool is_photo_name(std::string_view name) {
  constexpr std::string_view prefix = "photo-", suffix = ".jpg";
  // Prefix and suffix take 10 bytes, which leaves up to 29 letters or digits between them.
  if (name.size() > 39 || name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The hash covers the whole path, so "/a/x.png" and "/b/x.png" get different keys although both
// end in ":x.png".
std::string picture_key(std::string_view path_or_ref) {
  return "pc:" + sha256_hex(path_or_ref).substr(0, 12) + ":" + std::string(last_path_component(path_or_ref));
}

namespace {

template <class V>
std::optional<std::string> inline_picture_ref_of(const V& part) {
  const V source = part.field("source");
  const V data = source.field("data");
  if (!data.is_string()) return std::nullopt;
  const auto media = source.text_field("media_type");
  // A media type not named below keeps "jpg", so a part with text data gets a reference in any
  // case.
  std::string_view ext = "jpg";
  if (media == "image/webp") ext = "webp";
  else if (media == "image/png") ext = "png";
  else if (media == "image/gif") ext = "gif";
  return "inline/" + sha256_hex(data.text()).substr(0, 16) + "." + std::string(ext);
}

}  // namespace

std::optional<std::string> inline_picture_ref(const json& part) { return inline_picture_ref_of(JsonView(part)); }
std::optional<std::string> inline_picture_ref(const JsonView& part) { return inline_picture_ref_of(part); }
std::optional<std::string> inline_picture_ref(const DomView& part) { return inline_picture_ref_of(part); }

bool has_picture_extension(std::string_view path) {
  // The longest endings have 5 bytes, so no more than that is lowered: of "a/B.PNG" just "b.png"
  // is compared.
  const auto tail = ascii_lower(path.substr(path.size() > 5 ? path.size() - 5 : 0));
  std::string_view t = tail;
  return t.ends_with(".png") || t.ends_with(".jpg") || t.ends_with(".jpeg") || t.ends_with(".webp") ||
         t.ends_with(".gif");
}

// Nothing is normalised: "a/../b.png" in "/w" becomes "/w/a/../b.png", and as picture_key hashes
// the spelling, its key differs from that of "/w/b.png".
std::string resolve_in_folder(std::string_view path, std::string_view folder) {
  const fs::path p{std::string(path)};
  if (folder.empty() || p.is_absolute()) return std::string(path);
  return (fs::path(std::string(folder)) / p).string();
}

namespace {

template <class V>
void find_picture_paths_of(const V& value, std::string_view folder, bool search_texts, std::vector<std::string>& list) {
  if (value.is_string()) {
    scan_string(value.text(), list);
  } else if (value.is_array()) {
    value.each([&](const V& el) { find_picture_paths_of(el, folder, search_texts, list); });
  } else if (value.is_object()) {
    value.each_member([&](std::string_view key, const V& v) {
      // A member may hold one text or a list of them; other list elements are skipped here and
      // reached by the recursion below.
      auto each_string = [&](auto&& fn) {
        if (v.is_string()) {
          fn(v.text());
        } else if (v.is_array()) {
          v.each([&](const V& el) {
            if (el.is_string()) fn(el.text());
          });
        }
      };
      if (is_path_key(key)) {
        each_string([&](std::string_view s) {
          if (has_picture_extension(s)) offer(s, folder, list);
        });
      }
      if (search_texts) {
        // The type is read from the enclosing object, so a "text" member counts only inside a part
        // whose type is "text". Entries of "files" are offered as they are, without a look at
        // their extension.
        std::vector<std::string> candidates;
        if (key == "files") {
          each_string([&](std::string_view s) { candidates.emplace_back(s); });
        } else if (key == "text" && v.is_string() && value.text_field("type") == "text") {
          candidates = text_candidates(v.text());
        }
        for (const auto& c : candidates) offer(c, folder, list);
      }
      // Members handled above are walked again for paths embedded in them; add_unique keeps a path
      // that both ways find with the same spelling from being listed twice.
      find_picture_paths_of(v, folder, search_texts, list);
    });
  }
}

template <class V>
std::vector<std::string> content_pictures_of(const V& value, std::string_view folder, bool search_texts) {
  std::vector<std::string> paths;
  // Relative names are joined to the folder before hashing, so the same value read with another
  // folder gives other keys.
  find_picture_paths_of(value, folder, search_texts, paths);
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(picture_key(p));
  return keys;
}

}  // namespace

void find_picture_paths(const json& value, std::string_view folder, bool search_texts, std::vector<std::string>& list) {
  find_picture_paths_of(JsonView(value), folder, search_texts, list);
}
void find_picture_paths(const JsonView& value, std::string_view folder, bool search_texts,
                        std::vector<std::string>& list) {
  find_picture_paths_of(value, folder, search_texts, list);
}
void find_picture_paths(const DomView& value, std::string_view folder, bool search_texts,
                        std::vector<std::string>& list) {
  find_picture_paths_of(value, folder, search_texts, list);
}

std::vector<std::string> content_pictures(const json& value, std::string_view folder, bool search_texts) {
  return content_pictures_of(JsonView(value), folder, search_texts);
}
std::vector<std::string> content_pictures(const JsonView& value, std::string_view folder, bool search_texts) {
  return content_pictures_of(value, folder, search_texts);
}
std::vector<std::string> content_pictures(const DomView& value, std::string_view folder, bool search_texts) {
  return content_pictures_of(value, folder, search_texts);
}

}  // namespace tovan::histories
