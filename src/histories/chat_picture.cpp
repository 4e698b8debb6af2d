/*
 * Turns a picture key from a chat into a file on disk. Each transcript has an index from key to
 * source, brought up to date by reading just the bytes added since the last request. A source is
 * either a path or the position of the transcript line that holds the picture's base64 data; such
 * a line is read again on demand and the picture written to a scratch folder. The indexes are
 * shared by all threads behind one lock, and their offsets count on transcripts growing only at
 * the end.
 */
#include "histories/chat_picture.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include "histories/desktop_chats.h"
#include "core/json_fields.h"
#include "histories/picture_names.h"
#include "histories/file_tail.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

// The most read in one go, not a limit on a line: a longer line is put together from several
// reads.
constexpr size_t k_picture_read_size = 16 * 1024 * 1024;
constexpr size_t k_cache_keep = 5;

// Where a transcript line lies, in raw file bytes without its line break, and which picture in it
// is meant. Keeping the position instead of the data keeps the index small.
struct InlinePicture {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string ref;
};
using PictureSource = std::variant<std::string, InlinePicture>;  // a file path, or a line holding the data

// What is known of one transcript up to consumed, which lies just past the last whole line
// indexed. In keys the first mention of a picture stays, while read_results takes the latest data
// a Read call returned. Both use the same keys, so one lookup key serves for both.
struct PictureIndex {
  uint64_t consumed = 0;
  std::map<std::string, PictureSource> keys;
  std::map<std::string, std::string> pending_reads;  // Read call id -> picture key
  std::map<std::string, InlinePicture> read_results;
};

// The lock guards the map and the indexes in it, so hold it for as long as an index is in use.
struct PictureCache {
  std::mutex lock;
  std::map<fs::path, PictureIndex> indexes;
};

PictureCache& picture_cache() {
  static PictureCache c;
  return c;
}

// Most lines name no picture; only these are parsed.
bool may_name_picture(std::string_view line) {
  if (line.find("image") != std::string_view::npos) return true;
  if (line.find("\"type\":\"assistant\"") != std::string_view::npos) return true;
  // A picture extension in any ASCII case, without lower-casing a copy of the line.
  for (size_t dot = line.find('.'); dot != std::string_view::npos; dot = line.find('.', dot + 1)) {
    // Five characters are enough for the longest extensions, the dot included.
    const auto tail = ascii_lower(line.substr(dot, 5));
    for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp"})
      if (std::string_view(tail).starts_with(ext)) return true;
  }
  return false;
}

// Adds the pictures of one line to the index. Offset and length are passed in because they
// describe the raw bytes; the decoded text can differ in length once invalid bytes are replaced.
void index_line(PictureIndex& index, std::string_view raw, uint64_t offset, uint64_t length) {
  if (!may_name_picture(raw)) return;
  const std::string text = utf8_lossy(raw);
  const json line = parse_json_or_discarded(text);
  if (line.is_discarded()) return;
  const std::string folder(text_field(line, "cwd"));
  std::vector<std::string> candidates;
  find_picture_paths(line, folder, text_field(line, "type") == "assistant", candidates);
  const json* content = nullptr;
  const json* attachment = field(line, "attachment");
  // A queued command carries its content under the attachment's prompt, other lines under the
  // message.
  if (attachment && text_field(*attachment, "type") == "queued_command") {
    content = field(*attachment, "prompt");
  } else if (const json* message = field(line, "message")) {
    content = field(*message, "content");
  }
  if (content && content->is_array()) {
    for (const auto& el : *content)
      if (text_field(el, "type") == "image")
        if (auto ref = inline_picture_ref(el)) candidates.push_back(std::move(*ref));
  }
  for (auto& c : candidates) {
    const std::string key = picture_key(c);
    if (index.keys.contains(key)) continue;
    // The prefix tells pictures held in this line from paths; only the former need its position.
    if (c.starts_with("inline/"))
      index.keys.emplace(key, InlinePicture{offset, length, std::move(c)});
    else
      index.keys.emplace(key, std::move(c));
  }
  if (!content || !content->is_array()) return;
  for (const auto& el : *content) {
    const auto type = text_field(el, "type");
    // A Read call and its result stand on different lines. The call's id is remembered with the
    // picture's key until the result arrives, which may be in a later indexing run.
    if (type == "tool_use" && text_field(el, "name") == "Read") {
      const json* input = field(el, "input");
      const std::string* path = input ? string_field(*input, "file_path") : nullptr;
      if (!path || !has_picture_extension(*path)) continue;
      // The path is resolved against the line's folder before the key is made, so a relative and a
      // full path to one file can share a key.
      if (const std::string* id = string_field(el, "id"))
        index.pending_reads[*id] = picture_key(resolve_in_folder(*path, folder));
    } else if (type == "tool_result") {
      const std::string* id = string_field(el, "tool_use_id");
      if (!id) continue;
      auto pending = index.pending_reads.find(*id);
      if (pending == index.pending_reads.end()) continue;
      // The key is moved out first, as erasing the entry ends the life of the string the iterator
      // refers to.
      const std::string key = std::move(pending->second);
      index.pending_reads.erase(pending);
      const json* result = field(el, "content");
      if (!result || !result->is_array()) continue;
      for (const auto& part : *result) {
        if (text_field(part, "type") != "image") continue;
        auto ref = inline_picture_ref(part);
        if (!ref) continue;
        // Assignment replaces data from an earlier Read of the same file, and the break below
        // keeps the first usable picture of this result.
        index.read_results[key] = InlinePicture{offset, length, std::move(*ref)};
        break;
      }
    }
  }
}

// Indexes the lines added since the last call; the system's error text on failure.
std::expected<void, std::string> index_new_lines(PictureIndex& index, const fs::path& path, uint64_t size) {
  auto file = platform::OpenFile::open(path);
  if (!file) return std::unexpected(file.error().system_text());
  // Sized to what is new: most calls find a few lines added.
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(k_picture_read_size, size - index.consumed)), '\0');
  std::string pending;
  uint64_t pending_start = index.consumed;  // file offset of pending's first byte
  uint64_t position = index.consumed;
  uint64_t left = size - index.consumed;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    auto n = file->read_at(position, std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected(n.error().system_text());
    // The file may have become shorter since its size was taken; what was read so far still
    // counts.
    if (*n == 0) break;
    position += *n;
    left -= *n;
    pending.append(buffer.data(), *n);
    const size_t last_nl = pending.rfind('\n');
    // No line is complete yet, so the piece stays in pending and the next read is added to it.
    if (last_nl == std::string::npos) continue;
    size_t start = 0;
    while (start <= last_nl) {
      const size_t nl = pending.find('\n', start);
      if (nl > start) index_line(index, std::string_view(pending).substr(start, nl - start), pending_start + start, nl - start);
      start = nl + 1;
    }
    // Only whole lines count as consumed, and an unfinished last line is read again next time.
    // With consumed at 100 and "ab\ncd" pending, "ab" is indexed at 100 with length 2, consumed
    // becomes 103 and "cd" waits.
    index.consumed = pending_start + last_nl + 1;
    pending.erase(0, last_nl + 1);
    pending_start = index.consumed;
  }
  return {};
}


}  // namespace

// Searches the JSON depth first for the image whose reference equals ref and writes it out. Images
// with another reference are passed over without looking inside them, and the first success ends
// the search.
std::optional<fs::path> extract_inline_picture(const json& value, std::string_view ref) {
  if (value.is_array()) {
    for (const auto& el : value)
      if (auto p = extract_inline_picture(el, ref)) return p;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (text_field(value, "type") == "image") {
    if (inline_picture_ref(value) != std::optional<std::string>(std::string(ref))) return std::nullopt;
    const json* source = field(value, "source");
    const auto data = trim_white_view(source ? text_field(*source, "data") : std::string_view());
    const auto bytes = base64_decode_strict(data);
    if (!bytes) return std::nullopt;
    std::string_view name = ref;
    if (name.starts_with("inline/")) name.remove_prefix(7);
    // The name must stay a single entry directly inside the scratch folder: "inline/a.png" gives
    // "a.png", while a name with a separator in it is refused.
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..")
      return std::nullopt;
    auto dir = platform::private_scratch_dir(k_pasted_folder);
    if (!dir) return std::nullopt;
    const fs::path target = *dir / std::string(name);
    std::error_code ec;
    // A picture already stored under this name is returned without writing it again.
    if (fs::exists(target, ec)) return target;
    if (!platform::replace_file(target, *bytes)) return std::nullopt;
    return target;
  }
  for (const auto& [key, v] : value.items())
    if (auto p = extract_inline_picture(v, ref)) return p;
  return std::nullopt;
}

std::expected<fs::path, std::string> transcript_picture(const fs::path& transcript, std::string_view key) {
  std::error_code ec;
  const uint64_t size = fs::file_size(transcript, ec);
  if (ec) return std::unexpected(ec.message());

  std::optional<PictureSource> found;
  {
    auto& c = picture_cache();
    std::lock_guard guard(c.lock);
    PictureIndex index;
    if (auto it = c.indexes.find(transcript); it != c.indexes.end()) {
      // An index that reaches past the current size can't be continued, so it is dropped and the
      // transcript read from the start.
      if (it->second.consumed <= size) index = std::move(it->second);
      // The entry is taken out while it is worked on; emplace further down wouldn't replace one
      // that was still there.
      c.indexes.erase(it);
    }
    if (index.consumed < size) {
      // On failure the half-updated index is not put back, so the next request starts afresh.
      if (auto done = index_new_lines(index, transcript, size); !done) return std::unexpected(done.error());
    }
    const std::string k(key);
    std::optional<InlinePicture> read_result;
    // Copies are taken because the index moves into the cache below, and the result is used after
    // the lock is released.
    if (auto r = index.read_results.find(k); r != index.read_results.end()) read_result = r->second;
    if (auto it = index.keys.find(k); it != index.keys.end()) {
      if (const auto* path = std::get_if<std::string>(&it->second)) {
        // The file itself is preferred, with the data from a Read call standing in once it is
        // gone. Without such data the path is returned even if nothing is there, so callers must
        // expect a missing file.
        if (fs::is_regular_file(*path, ec) || !read_result)
          found = *path;
        else
          found = *read_result;
      } else {
        found = it->second;
      }
    } else if (read_result) {
      found = *read_result;
    }
    // This entry was taken out above, so the size counts the other transcripts: with five the new
    // one becomes the sixth, with six all are dropped first.
    if (c.indexes.size() > k_cache_keep) c.indexes.clear();
    c.indexes.emplace(transcript, std::move(index));
  }
  if (!found) return std::unexpected(std::string("that picture isn't in this chat"));
  if (const auto* path = std::get_if<std::string>(&*found)) return fs::path(*path);
  const auto& pic = std::get<InlinePicture>(*found);
  // Reading and decoding happen outside the lock, so a large picture doesn't hold up requests for
  // others.
  auto bytes = read_file_range(transcript, pic.offset, pic.length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Decoded the same way as in index_line, so the reference worked out now matches the one stored.
  const json value = parse_json_or_discarded(utf8_lossy(*bytes));
  if (value.is_discarded()) return std::unexpected(std::string("couldn't read that picture: the line is not JSON"));
  auto file = extract_inline_picture(value, pic.ref);
  if (!file) return std::unexpected(std::string("couldn't read that picture"));
  return std::move(*file);
}

std::expected<fs::path, std::string> chat_picture(std::string_view title, std::string_view key,
                                                  const PickedAccounts& picked) {
  // A title that leads to no transcript ends here with the lookup's own error text.
  auto transcript = desktop_transcript_by_title(title, picked);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  return transcript_picture(*transcript, key);
}

#ifdef TOVAN_TEST_HOOKS
size_t picture_cache_size_for_tests() {
  std::lock_guard guard(picture_cache().lock);
  return picture_cache().indexes.size();
}
void reset_picture_cache_for_tests() {
  std::lock_guard guard(picture_cache().lock);
  picture_cache().indexes.clear();
}
#endif

}  // namespace tovan::histories
