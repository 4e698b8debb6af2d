/*
 * Works out where files from other PCs are put and what they are called. A sender's name goes
 * through clean_inbox_name, which ends in clip_file_name, and inbox_name_for then gives the names
 * to try in turn. Nothing here creates a file or folder.
 */
#include "peers/inbox.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/utf8.h"
#include "platform/browse.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_name_bytes = 255;

// An empty value and one that isn't valid UTF-8 count as unset, so documents_dir moves on to its
// next choice.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// The longest start of the text within the bytes, ending at a character.
std::string_view whole_chars(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Steps back over UTF-8 continuation bytes: a two-byte character cut to one byte gives an empty
  // text, not half a character.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

fs::path documents_dir() {
  fs::path profile = env_text("USERPROFILE").value_or(env_text("HOME").value_or("."));
  fs::path documents = profile / "Documents";
  for (const auto& [key, folder] : platform::user_dirs(profile))
    if (key == "DOCUMENTS") documents = folder;
  return documents;
}

fs::path inbox_dir() { return documents_dir() / "Tovan" / "Inbox"; }

std::string clip_file_name(std::string name) {
  if (name.size() <= k_name_bytes) return name;
  const size_t dot = name.rfind('.');
  std::string_view extension;
  // A leading dot starts no extension, and more than 32 bytes from the dot on count as part of the
  // stem. A 300-byte name ending in ".txt" keeps 251 bytes of stem and those 4.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 32) extension = std::string_view(name).substr(dot);
  const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  return std::string(whole_chars(stem, k_name_bytes - extension.size())) + std::string(extension);
}

std::string clean_inbox_name(std::string_view given) {
  const std::string text = utf8_lossy(given);
  // Both separators count on every platform, as the sender may run another one.
  const size_t cut = text.find_last_of("/\\");
  const std::string_view last = cut == std::string::npos ? std::string_view(text) : std::string_view(text).substr(cut + 1);
  std::string kept;
  for (size_t i = 0; i < last.size();) {
    const char32_t cp = utf8_next(last, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    utf8_append(kept, cp);
  }
  std::string name = trim_white(kept);
  // A name of full stops alone, such as "..", becomes empty.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  return clip_file_name(std::move(name));
}

std::string inbox_name_for(std::string_view name, uint64_t n, int64_t first_ms) {
  if (n <= 1) return std::string(name);
  // With first_ms 1000, the second try starts with "1000-" and the third with "1001-".
  return fmt::format("{}-{}", first_ms + static_cast<int64_t>(n - 2), name);
}

std::optional<uint64_t> inbox_free_space(const fs::path& folder) {
  fs::path at = folder;
  std::error_code ec;
  // The folder may not exist yet, so this climbs to the nearest ancestor that does. The root is
  // its own parent, which ends the climb.
  while (!at.empty() && !fs::exists(at, ec)) {
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  if (at.empty()) at = ".";
  auto free = platform::free_space(at);
  if (!free) return std::nullopt;
  return *free;
}

}  // namespace tovan
