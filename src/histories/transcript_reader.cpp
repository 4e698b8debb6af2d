#include "histories/transcript_reader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "histories/transcript_parser.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_read_size = 16 * 1024 * 1024;
// Before a state is stored, a cache holding more than this many is emptied.
constexpr size_t k_cache_keep = 5;

struct Cache {
  std::mutex lock;
  std::map<fs::path, TranscriptState> states;  // paths compared component by component
  size_t read_size = k_read_size;
  uint64_t bytes_read = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

void parse_complete_lines(TranscriptState& st, std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    size_t end = nl;
    if (end > start && bytes[end - 1] == '\r') --end;
    const auto line = bytes.substr(start, end - start);
    // "\n" never sits inside a UTF-8 sequence, so decoding line by line equals
    // decoding the whole block.
    if (utf8_valid(line))
      parse_transcript_line(st, line);
    else
      parse_transcript_line(st, utf8_lossy(line));
    start = nl + 1;
  }
}

}  // namespace

std::expected<TranscriptItems, std::string> read_transcript(const fs::path& path) {
  std::error_code ec;
  const uint64_t length = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());

  auto& c = cache();
  TranscriptItems items;
  std::shared_ptr<HistoryItem> final_copy;
  std::vector<std::string> pending;
  std::set<std::string> read;
  {
    std::lock_guard guard(c.lock);
    TranscriptState st;
    if (auto it = c.states.find(path); it != c.states.end()) {
      if (length >= it->second.offset) st = std::move(it->second);
      c.states.erase(it);
    }
    if (st.offset < length) {
      auto file = platform::OpenFile::open(path);
      if (!file) return std::unexpected(file.error().system_text());
      // Only as large as the bytes to read, and not zero-filled: a re-read after
      // a small append stays small.
      const size_t buffer_size = static_cast<size_t>(std::min<uint64_t>(c.read_size, length - st.offset));
      std::unique_ptr<char[]> buffer(new char[buffer_size]);
      std::string carry;
      uint64_t left = length - st.offset;
      uint64_t position = st.offset;
      while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer_size));
        auto n = file->read_at(position, std::span<char>(buffer.get(), want));
        if (!n) return std::unexpected(n.error().system_text());
        if (*n == 0) break;
        const size_t got = *n;
        c.bytes_read += got;
        left -= got;
        position += got;
        const size_t carried = carry.size();
        const std::string_view fresh(buffer.get(), got);
        const size_t last_nl = fresh.rfind('\n');
        if (last_nl == std::string_view::npos) {
          carry.append(fresh);
          continue;
        }
        if (carried == 0) {
          parse_complete_lines(st, fresh.substr(0, last_nl));
        } else {
          carry.append(fresh.substr(0, last_nl));
          parse_complete_lines(st, carry);
        }
        st.offset += carried + last_nl + 1;
        carry.assign(fresh.substr(last_nl + 1));
      }
    }
    // Entries before the last never change again and are shared; the last one
    // may still grow, so readers get their own copy of it.
    items.assign(st.items.begin(), st.items.end());
    if (!items.empty()) {
      final_copy = std::make_shared<HistoryItem>(*st.items.back());
      items.back() = final_copy;
    }
    pending = st.pending_pictures;
    read = st.pictures_read;
    if (c.states.size() > k_cache_keep) c.states.clear();
    c.states.emplace(path, std::move(st));
  }

  if (!pending.empty() && final_copy && final_copy->role == "assistant")
    final_copy->images.insert(final_copy->images.end(), pending.begin(), pending.end());
  // Entries whose view differs from the stored one (pictures Claude opened, a
  // question no longer offered) are copied before the change.
  for (size_t i = 0; i < items.size(); ++i) {
    const HistoryItem& item = *items[i];
    std::vector<std::string> looked;
    for (const auto& name : item.images)
      if (read.contains(name)) looked.push_back(name);
    const bool stale_question = i + 1 < items.size() && (!item.choices.empty() || !item.ask_id.empty());
    if (looked.empty() && !stale_question) continue;
    std::shared_ptr<HistoryItem> changed = i + 1 == items.size() ? final_copy : std::make_shared<HistoryItem>(item);
    changed->looked = std::move(looked);
    if (stale_question) {
      changed->choices.clear();
      changed->ask_id.clear();
    }
    items[i] = changed;
  }
  return items;
}

std::vector<HistoryItem> values_of(const TranscriptItems& items) {
  std::vector<HistoryItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(*item);
  return out;
}

#ifdef TOVAN_TEST_HOOKS
void set_transcript_read_size_for_tests(size_t bytes) {
  std::lock_guard guard(cache().lock);
  cache().read_size = bytes ? bytes : k_read_size;
}
size_t transcript_cache_size_for_tests() {
  std::lock_guard guard(cache().lock);
  return cache().states.size();
}
uint64_t transcript_bytes_read_for_tests() {
  std::lock_guard guard(cache().lock);
  return cache().bytes_read;
}
void reset_transcript_cache_for_tests() {
  std::lock_guard guard(cache().lock);
  cache().states.clear();
  cache().bytes_read = 0;
}
#endif

}  // namespace tovan::histories
