#include "histories/transcript_reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "histories/transcript_parser.h"
#include "core/at_once.h"
#include "core/line_reader.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

// Small enough that a piece read stays in the processor's cache while its
// lines are found and parsed: with 16 MiB pieces the copy from the page cache
// and the search for line ends each went out to memory, a third of a cold read.
constexpr size_t k_read_size = 1024 * 1024;
// Lines longer than a read are parsed whole (a turn with many pictures); only
// one past this bound, which no real transcript line comes near, is passed
// over rather than held.
constexpr size_t k_longest_line = 256 * 1024 * 1024;
// What the cached states of all transcripts may hold together; the least
// recently read go first.
constexpr uint64_t k_cache_bytes = 64ull * 1024 * 1024;
// How far apart parsing can start again. Entries before the latest of these
// places are kept as outlines only and parsed again when a reader wants them
// whole.
constexpr uint64_t k_checkpoint_bytes = 1024 * 1024;
// The latest entries before the parser's own stay whole up to this much, so a
// reply's window is seldom parsed again.
constexpr uint64_t k_window_bytes = 4 * 1024 * 1024;

// A larger unread range is parsed in pieces at once, on up to this many threads.
constexpr uint64_t k_parallel_bytes = 8 * 1024 * 1024;
constexpr size_t k_most_pieces = 4;
// A piece's first lines kept to join it to the one before: the state agrees
// with the piece's own within a few lines, as soon as an entry starts that
// owes nothing to those before it.
constexpr size_t k_agree_lines = 64;
constexpr uint64_t k_agree_bytes = 16 * 1024 * 1024;

// A place where parsing can start again: just after a line break, with the
// entry that was last there as it was then, and the pictures then waiting
// for a reply (the parser looks at nothing else of what came before).
struct Checkpoint {
  uint64_t offset = 0;
  size_t last_index = 0;
  std::shared_ptr<const HistoryItem> last;
  std::vector<std::string> pending;
};

// One transcript's state. Its own lock is held across the file's read and
// parse, so readers of different transcripts never wait on each other.
struct CachedTranscript {
  std::mutex lock;
  TranscriptState state;  // state.items: the entries from `base` on
  size_t base = 0;
  std::vector<SharedItem> outlines;  // of the entries before base
  std::vector<Checkpoint> checkpoints;
  uint64_t outline_bytes = 0;  // outlines and checkpoints
  // Outlines of every entry as the last read left them: the first
  // `all_outlines_settled` are those of `outlines`, the rest were made of
  // the parser's entries and are made again at the next read.
  TranscriptItems all_outlines;
  size_t all_outlines_settled = 0;
  // Whole entries just before base: [window_first, base).
  size_t window_first = 0;
  std::deque<SharedItem> window;
  std::deque<uint64_t> window_sizes;  // item_bytes of each, counted once
  uint64_t window_bytes = 0;
  uint64_t window_limit = k_window_bytes;
  // Memory of the entries in state.items before its last, and how many of
  // them that figure covers.
  uint64_t settled_bytes = 0;
  size_t settled_items = 0;
  std::vector<uint64_t> settled_sizes;  // of each of those
  uint64_t bytes = 0;  // the whole state, as last counted
  // Guarded by the cache's lock: still in the cache, and the bytes it counts.
  bool cached = false;
  uint64_t accounted = 0;
  std::list<fs::path>::iterator place;
};

struct Cache {
  std::mutex lock;  // the table and its order only, never held across file work
  std::map<fs::path, std::shared_ptr<CachedTranscript>> states;  // paths compared component by component
  std::list<fs::path> recent;  // most recently read first
  uint64_t bytes = 0;
  uint64_t limit = k_cache_bytes;
  size_t read_size = k_read_size;
  uint64_t checkpoint_bytes = k_checkpoint_bytes;
  uint64_t window_bytes = k_window_bytes;
  uint64_t parallel_bytes = k_parallel_bytes;
  size_t pieces = 0;  // 0: as many as the processor runs at once, up to k_most_pieces
  size_t agree_lines = k_agree_lines;
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> pieces_joined{0};  // pieces taken over as their threads parsed them
#ifdef TOVAN_TEST_HOOKS
  std::function<void(const fs::path&)> read_hook;
#endif
};

Cache& cache() {
  static Cache c;
  return c;
}

// The cache's settings as one read uses them.
struct ReadSettings {
  size_t read_size = k_read_size;
  uint64_t every = k_checkpoint_bytes;
  uint64_t window_limit = k_window_bytes;
  uint64_t parallel_bytes = k_parallel_bytes;
  size_t pieces = 1;
  size_t agree_lines = k_agree_lines;
};

ReadSettings read_settings(Cache& c) {
  std::lock_guard guard(c.lock);
  ReadSettings s{c.read_size, c.checkpoint_bytes, c.window_bytes, c.parallel_bytes, c.pieces, c.agree_lines};
  if (s.pieces == 0) s.pieces = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, k_most_pieces);
  return s;
}

uint64_t text_bytes(const std::string& text) { return sizeof(std::string) + (text.size() > 15 ? text.capacity() : 0); }

uint64_t list_bytes(const std::vector<std::string>& list) {
  uint64_t n = 0;
  for (const auto& s : list) n += text_bytes(s);
  return n;
}

uint64_t item_bytes(const HistoryItem& item) {
  return sizeof(HistoryItem) + 32 + text_bytes(item.role) + text_bytes(item.text) + list_bytes(item.images) +
         list_bytes(item.details) + list_bytes(item.sizes) + text_bytes(item.at) + text_bytes(item.model) +
         list_bytes(item.looked) + list_bytes(item.choices) + text_bytes(item.ask_id);
}

// What a reply needs of an entry it does not show: its role, pictures, model
// and context, and whether its text is blank (an outline's text is "" or ".").
std::shared_ptr<HistoryItem> outline_of(const HistoryItem& item) {
  auto outline = std::make_shared<HistoryItem>();
  outline->role = item.role;
  outline->images = item.images;
  outline->model = item.model;
  outline->context = item.context;
  if (!trim_white_view(item.text).empty()) outline->text = ".";
  return outline;
}

// The outlines that many entries have alike (no pictures, model or context:
// most steps, thinking and the user's words), made once and shared, so a long
// transcript's outlines cost a pointer each. Outlines are never changed.
SharedItem plain_outline(const std::string& role, bool blank) {
  static const auto make = [](std::string_view r, bool b) {
    auto outline = std::make_shared<HistoryItem>();
    outline->role = r;
    if (!b) outline->text = ".";
    return SharedItem(std::move(outline));
  };
  static const SharedItem k_plain[][2] = {{make("user", false), make("user", true)},
                                          {make("assistant", false), make("assistant", true)},
                                          {make("step", false), make("step", true)},
                                          {make("thinking", false), make("thinking", true)},
                                          {make("handoff", false), make("handoff", true)}};
  for (const auto& pair : k_plain)
    if (pair[0]->role == role) return pair[blank ? 1 : 0];
  return nullptr;
}

// outline_of, shared where one alike exists; `bytes` gets what it adds.
SharedItem outline_for(const HistoryItem& item, uint64_t& bytes) {
  if (item.images.empty() && item.model.empty() && item.context == 0)
    if (auto plain = plain_outline(item.role, trim_white_view(item.text).empty())) {
      bytes = 0;
      return plain;
    }
  SharedItem outline = outline_of(item);
  bytes = item_bytes(*outline);
  return outline;
}

// Counts only what changed since the last count.
void count_bytes(CachedTranscript& t) {
  const auto& items = t.state.items;
  for (; t.settled_items + 1 < items.size(); ++t.settled_items) {
    t.settled_sizes.push_back(item_bytes(*items[t.settled_items]));
    t.settled_bytes += t.settled_sizes.back();
  }
  uint64_t bytes = sizeof(CachedTranscript) + t.outline_bytes + t.settled_bytes + t.window_bytes +
                   t.window.size() * (sizeof(SharedItem) + sizeof(uint64_t)) +
                   t.settled_sizes.capacity() * sizeof(uint64_t) +
                   (t.outlines.capacity() + items.capacity() + t.all_outlines.capacity()) * sizeof(SharedItem) +
                   t.checkpoints.capacity() * sizeof(Checkpoint);
  if (!items.empty()) bytes += item_bytes(*items.back());
  bytes += list_bytes(t.state.pending_pictures);
  for (const auto& name : t.state.pictures_read) bytes += 48 + text_bytes(name);
  t.bytes = bytes;
}

void trim_window(CachedTranscript& t) {
  while (t.window_bytes > t.window_limit && !t.window.empty()) {
    t.window_bytes -= t.window_sizes.front();
    t.window.pop_front();
    t.window_sizes.pop_front();
    ++t.window_first;
  }
}

void set_window(CachedTranscript& t, size_t first, std::span<const SharedItem> items) {
  t.window.assign(items.begin(), items.end());
  t.window_sizes.clear();
  t.window_first = first;
  t.window_bytes = 0;
  for (const auto& item : t.window) {
    t.window_sizes.push_back(item_bytes(*item));
    t.window_bytes += t.window_sizes.back();
  }
  trim_window(t);
}

// Keeps outlines of all entries but the last, which stays whole with the
// parser (the entries outlined go to the window as well).
void settle_entries(CachedTranscript& t) {
  auto& items = t.state.items;
  if (items.empty()) return;
  if (t.window.empty()) t.window_first = t.base;
  // The entries before the last were counted by count_bytes up to
  // settled_items; only the rest are counted here.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    uint64_t outline_bytes = 0;
    t.outlines.push_back(outline_for(*items[i], outline_bytes));
    t.outline_bytes += outline_bytes;
    const uint64_t bytes = i < t.settled_sizes.size() ? t.settled_sizes[i] : item_bytes(*items[i]);
    t.window.push_back(items[i]);
    t.window_sizes.push_back(bytes);
    t.window_bytes += bytes;
  }
  trim_window(t);
  t.base += items.size() - 1;
  items.erase(items.begin(), items.end() - 1);
  t.settled_items = 0;
  t.settled_bytes = 0;
  t.settled_sizes.clear();
}

// Keeps outlines of all entries but the last, and marks the place so they
// can be parsed again from here.
void add_checkpoint(CachedTranscript& t, uint64_t offset) {
  auto& items = t.state.items;
  if (items.empty()) return;
  Checkpoint mark{offset, t.base + items.size() - 1, std::make_shared<const HistoryItem>(*items.back()),
                  t.state.pending_pictures};
  settle_entries(t);
  t.outline_bytes += item_bytes(*mark.last) + list_bytes(mark.pending);
  t.checkpoints.push_back(std::move(mark));
}

// The cached state of the path, made when there is none.
std::shared_ptr<CachedTranscript> state_for(Cache& c, const fs::path& path) {
  std::lock_guard guard(c.lock);
  auto [it, fresh] = c.states.try_emplace(path);
  if (fresh) {
    it->second = std::make_shared<CachedTranscript>();
    c.recent.push_front(path);
    it->second->place = c.recent.begin();
    it->second->cached = true;
  } else {
    c.recent.splice(c.recent.begin(), c.recent, it->second->place);
  }
  return it->second;
}

void forget(Cache& c, const fs::path& path) {
  auto it = c.states.find(path);
  if (it == c.states.end()) return;
  c.bytes -= it->second->accounted;
  it->second->cached = false;
  c.recent.erase(it->second->place);
  c.states.erase(it);
}

// Records the state's new size and lets the least recently read go until the
// cache fits its bound; a state larger than the bound is not kept at all.
void settle(Cache& c, CachedTranscript& t, uint64_t bytes) {
  std::lock_guard guard(c.lock);
  if (!t.cached) return;
  c.bytes = c.bytes - t.accounted + bytes;
  t.accounted = bytes;
  while (c.bytes > c.limit && !c.recent.empty()) forget(c, fs::path(c.recent.back()));
}

void drop(Cache& c, const fs::path& path, const CachedTranscript& t) {
  std::lock_guard guard(c.lock);
  if (t.cached) forget(c, path);
}

void start_over(CachedTranscript& t) {
  t.state = TranscriptState{};
  t.base = 0;
  t.outlines.clear();
  t.all_outlines.clear();
  t.all_outlines_settled = 0;
  t.checkpoints.clear();
  t.outline_bytes = 0;
  t.window.clear();
  t.window_sizes.clear();
  t.window_first = 0;
  t.window_bytes = 0;
  t.settled_items = 0;
  t.settled_bytes = 0;
  t.settled_sizes.clear();
}

// Parses the complete lines from the state's offset up to length; after each
// line, at_line_end may mark the place.
template <class AtLineEnd>
std::expected<void, std::string> parse_lines_up_to(Cache& c, const fs::path& path, TranscriptState& st,
                                                   uint64_t length, size_t read_size, AtLineEnd at_line_end) {
  if (st.offset >= length) return {};
  auto file = platform::OpenFile::open(path);
  if (!file) return std::unexpected(file.error().system_text());
  LineBuffer buffer(read_size);
  LineScan scan{st.offset, st.skipping};
  auto read = read_lines(*file, scan, length, k_longest_line, buffer, [&](std::string_view line, uint64_t end) {
    // "\n" never sits inside a UTF-8 sequence, so decoding line by line equals
    // decoding the whole file.
    parse_transcript_file_line(st, line);
    at_line_end(end);
  });
  st.offset = scan.offset;
  st.skipping = scan.skipping;
  if (!read) return std::unexpected(read.error().system_text());
  c.bytes_read += read->bytes;
  return {};
}

std::expected<void, std::string> read_serially(Cache& c, const fs::path& path, CachedTranscript& t, uint64_t length,
                                               const ReadSettings& s) {
  uint64_t marked = t.checkpoints.empty() ? 0 : t.checkpoints.back().offset;
  return parse_lines_up_to(c, path, t.state, length, s.read_size, [&](uint64_t offset) {
    if (offset - marked < s.every) return;
    add_checkpoint(t, offset);
    marked = offset;
  });
}

// A large unread range is parsed in pieces on threads of their own, each
// piece from an empty state. The parser looks back only at the last entry and
// the pictures waiting for a reply, so a piece's entries differ from what a
// read straight through gives only in its first lines: those are parsed again
// from the true state until the state agrees with the piece's own, and the
// rest of the piece is taken as it is.
struct PieceState {  // what the parser looks back at, after one of a piece's first lines
  size_t count = 0;  // the piece's entries then
  std::optional<HistoryItem> last;
  std::vector<std::string> pending;
};

struct Piece {
  uint64_t start = 0;  // just after a line break
  uint64_t end = 0;
  CachedTranscript part;  // entry indexes count from the piece's first entry
  // The first lines, and the state after each (states[0]: before any).
  std::vector<std::string> lines;
  std::vector<uint64_t> line_ends;
  std::vector<PieceState> states;
  uint64_t bytes_read = 0;
  bool done = false;  // parsed up to end
};

// Parses a piece from an empty state on a helper thread. Places to parse
// again from are marked only after the lines kept for joining, so every one
// of them holds once the piece is joined.
void parse_piece(const fs::path& path, Piece& p, const ReadSettings& s) {
  CachedTranscript& t = p.part;
  t.window_limit = s.window_limit;
  t.state.offset = p.start;
  p.states.emplace_back();
  auto file = platform::OpenFile::open(path);
  if (!file) return;
  LineBuffer buffer(s.read_size);
  LineScan scan{p.start, false};
  uint64_t kept = 0;
  bool keeping = true;
  uint64_t marked = p.start;
  auto read = read_lines(*file, scan, p.end, k_longest_line, buffer, [&](std::string_view line, uint64_t end) {
    parse_transcript_file_line(t.state, line);
    keeping = keeping && p.lines.size() < s.agree_lines && kept + line.size() <= k_agree_bytes;
    if (keeping) {
      kept += line.size();
      p.lines.emplace_back(line);
      p.line_ends.push_back(end);
      PieceState& now = p.states.emplace_back();
      now.count = t.state.items.size();
      if (!t.state.items.empty()) now.last = *t.state.items.back();
      now.pending = t.state.pending_pictures;
      return;
    }
    if (end - marked < s.every) return;
    add_checkpoint(t, end);
    marked = end;
  });
  if (!read) return;
  t.state.offset = scan.offset;
  t.state.skipping = scan.skipping;
  p.bytes_read = read->bytes;
  p.done = true;
}

bool state_agrees(const TranscriptState& st, const PieceState& piece) {
  if (st.pending_pictures != piece.pending) return false;
  if (st.items.empty()) return piece.count == 0;
  return piece.count > 0 && *st.items.back() == *piece.last;
}

// What an outline adds to the memory counted (shared ones cost nothing).
uint64_t outline_cost(const SharedItem& outline) {
  return outline == plain_outline(outline->role, outline->text.empty()) ? 0 : item_bytes(*outline);
}

// Takes the piece over once the state agreed with the piece's own after
// `line` of its first lines: the piece's entry then last is the state's last.
void splice_piece(CachedTranscript& t, Piece& p, size_t line) {
  CachedTranscript& part = p.part;
  TranscriptState& st = t.state;
  const size_t count = p.states[line].count;
  if (count == 0) {
    // No entries before the piece's (and so no outlines or places marked).
    t.base = part.base;
    t.outlines = std::move(part.outlines);
    t.checkpoints = std::move(part.checkpoints);
    t.outline_bytes = part.outline_bytes;
    t.window = std::move(part.window);
    t.window_sizes = std::move(part.window_sizes);
    t.window_first = part.window_first;
    t.window_bytes = part.window_bytes;
    st.items = std::move(part.state.items);
  } else if (part.checkpoints.empty()) {
    const size_t joint = count - 1;
    st.items.back() = std::move(part.state.items[joint]);
    st.items.insert(st.items.end(), std::make_move_iterator(part.state.items.begin() + static_cast<std::ptrdiff_t>(joint + 1)),
                    std::make_move_iterator(part.state.items.end()));
  } else {
    // The piece's entry `joint` is entry `at` here.
    const size_t joint = count - 1;
    settle_entries(t);
    const size_t at = t.base;
    const auto here = [&](size_t index) { return index - joint + at; };
    const size_t from = std::max(joint, part.window_first);
    if (from > joint) {
      // Entries between the two windows are not kept whole: the window
      // starts again with the piece's.
      t.window.clear();
      t.window_sizes.clear();
      t.window_bytes = 0;
      t.window_first = here(from);
    }
    for (size_t k = from; k < part.base; ++k) {
      t.window.push_back(std::move(part.window[k - part.window_first]));
      t.window_sizes.push_back(part.window_sizes[k - part.window_first]);
      t.window_bytes += t.window_sizes.back();
    }
    // The piece counted its outlines and places; those of its entries
    // before the joint are left out.
    uint64_t left_out = 0;
    for (size_t k = 0; k < joint; ++k) left_out += outline_cost(part.outlines[k]);
    t.outline_bytes += part.outline_bytes - left_out;
    t.outlines.insert(t.outlines.end(), std::make_move_iterator(part.outlines.begin() + static_cast<std::ptrdiff_t>(joint)),
                      std::make_move_iterator(part.outlines.end()));
    for (auto& mark : part.checkpoints) {
      mark.last_index = here(mark.last_index);
      t.checkpoints.push_back(std::move(mark));
    }
    t.base = here(part.base);
    st.items = std::move(part.state.items);
    trim_window(t);
  }
  t.settled_items = 0;
  t.settled_bytes = 0;
  t.settled_sizes.clear();
  st.pending_pictures = std::move(part.state.pending_pictures);
  st.pictures_read.merge(part.state.pictures_read);
  st.offset = part.state.offset;
  st.skipping = part.state.skipping;
}

// Joins a parsed piece to the state, which stands where the piece starts;
// a piece that failed, or whose start never agrees within its kept lines,
// is parsed here instead.
std::expected<void, std::string> join_piece(Cache& c, const fs::path& path, CachedTranscript& t, Piece& p,
                                            const ReadSettings& s) {
  TranscriptState& st = t.state;
  c.bytes_read += p.bytes_read;
  if (p.done && st.offset == p.start && !st.skipping) {
    uint64_t marked = t.checkpoints.empty() ? 0 : t.checkpoints.back().offset;
    for (size_t line = 0;; ++line) {
      if (state_agrees(st, p.states[line])) {
        splice_piece(t, p, line);
        ++c.pieces_joined;
        return {};
      }
      if (line == p.lines.size()) break;
      parse_transcript_file_line(st, p.lines[line]);
      st.offset = p.line_ends[line];
      if (st.offset - marked >= s.every) {
        add_checkpoint(t, st.offset);
        marked = st.offset;
      }
    }
  }
  return read_serially(c, path, t, p.end, s);
}

std::expected<void, std::string> read_in_pieces(Cache& c, const fs::path& path, CachedTranscript& t, uint64_t length,
                                                const ReadSettings& s) {
  std::vector<uint64_t> bounds;
  {
    auto file = platform::OpenFile::open(path);
    if (!file) return std::unexpected(file.error().system_text());
    uint64_t searched = 0;
    bounds = line_cuts(*file, t.state.offset, length, s.pieces, searched);
    c.bytes_read += searched;
  }
  if (bounds.size() < 3) return read_serially(c, path, t, length, s);
  std::vector<std::unique_ptr<Piece>> pieces;
  for (size_t k = 1; k + 1 < bounds.size(); ++k) {
    auto& p = pieces.emplace_back(std::make_unique<Piece>());
    p->start = bounds[k];
    p->end = bounds[k + 1];
  }
  // The first piece goes on from the state (this thread waits, holding the
  // transcript's lock); the others are parsed from an empty one at the same time.
  std::expected<void, std::string> first;
  run_at_once("transcript", bounds.size() - 1, [&](size_t k) {
    if (k == 0) {
      first = read_serially(c, path, t, bounds[1], s);
      return;
    }
    Piece& piece = *pieces[k - 1];
    try {
      parse_piece(path, piece, s);
    } catch (...) {
      piece.done = false;  // parsed again on the reading thread, where a failure is the read's own
    }
  });
  if (!first) return first;
  for (auto& p : pieces)
    if (auto joined = join_piece(c, path, t, *p, s); !joined) return joined;
  return {};
}

std::expected<void, std::string> read_new_lines(Cache& c, const fs::path& path, CachedTranscript& t, uint64_t length,
                                                const ReadSettings& s) {
  if (s.pieces > 1 && length > t.state.offset && length - t.state.offset > s.parallel_bytes && !t.state.skipping)
    return read_in_pieces(c, path, t, length, s);
  return read_serially(c, path, t, length, s);
}

// The entries from first up to base parsed whole again, from the checkpoint
// before first to the latest one; nothing when the file no longer gives them
// (it was replaced).
std::optional<std::vector<SharedItem>> parse_again(Cache& c, const fs::path& path, const CachedTranscript& t,
                                                  size_t first, size_t read_size) {
  const Checkpoint* from = nullptr;
  for (const auto& mark : t.checkpoints) {
    if (mark.last_index > first) break;
    from = &mark;
  }
  TranscriptState st;
  size_t start_index = 0;
  if (from) {
    st.offset = from->offset;
    st.items.push_back(std::make_shared<HistoryItem>(*from->last));
    st.pending_pictures = from->pending;
    start_index = from->last_index;
  }
  const uint64_t end = t.checkpoints.back().offset;
  if (!parse_lines_up_to(c, path, st, end, read_size, [](uint64_t) {}) || st.offset != end) return std::nullopt;
  if (start_index + st.items.size() < t.base + 1) return std::nullopt;
  std::vector<SharedItem> out;
  out.reserve(t.base - first);
  for (size_t i = first; i < t.base; ++i) out.push_back(st.items[i - start_index]);
  return out;
}

// Outlines of every entry, the last with the pictures waiting for it as
// readers get it; kept with the transcript, so a read after an append makes
// only those of the parser's entries again.
const TranscriptItems& all_outlines(CachedTranscript& t, size_t total) {
  auto& all = t.all_outlines;
  if (all.size() > t.all_outlines_settled) all.resize(t.all_outlines_settled);
  all.reserve(total);
  for (size_t i = all.size(); i < t.base; ++i) all.push_back(t.outlines[i]);
  t.all_outlines_settled = t.base;
  uint64_t unused = 0;
  for (size_t i = t.base; i < total; ++i) all.push_back(outline_for(*t.state.items[i - t.base], unused));
  if (total > 0 && !t.state.pending_pictures.empty() && all.back()->role == "assistant") {
    auto last = std::make_shared<HistoryItem>(*all.back());
    last->images.insert(last->images.end(), t.state.pending_pictures.begin(), t.state.pending_pictures.end());
    all.back() = std::move(last);
  }
  return all;
}

}  // namespace

namespace {

// With `tail`, only the entries from the first one given whole come back
// (the others are left out, not outlined), and `first_out` says which it is.
std::expected<TranscriptItems, std::string> read_items(const fs::path& path, size_t first,
                                                       const std::function<size_t(const TranscriptItems&)>& choose,
                                                       bool tail = false, size_t* first_out = nullptr) {
  std::error_code ec;
  const uint64_t length = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());

  auto& c = cache();
  const ReadSettings s = read_settings(c);
  auto cached = state_for(c, path);
  TranscriptItems items;
  std::vector<std::string> pending;
  std::set<std::string> read;
  {
    std::lock_guard guard(cached->lock);
    CachedTranscript& t = *cached;
    t.window_limit = s.window_limit;
    if (length < t.state.offset) start_over(t);
    for (int attempt = 0;; ++attempt) {
      if (t.state.offset < length) {
#ifdef TOVAN_TEST_HOOKS
        if (c.read_hook) c.read_hook(path);
#endif
        // A failed read leaves a state that may be half way through a block:
        // it is not kept.
        if (auto done = read_new_lines(c, path, t, length, s); !done) {
          start_over(t);
          drop(c, path, t);
          return std::unexpected(done.error());
        }
      }
      const size_t total = t.base + t.state.items.size();
      if (choose) {
        // Outlines of every entry choose the first entry given whole.
        const TranscriptItems& outlines = all_outlines(t, total);
        first = std::min(choose(outlines), total);
        if (tail)
          items.assign(total - first, nullptr);
        else
          items.assign(outlines.begin(), outlines.end());
      } else {
        first = std::min(first, total);
        items.assign(total, nullptr);
        for (size_t i = 0; i < std::min(first, t.base); ++i) items[i] = t.outlines[i];
        uint64_t unused = 0;
        for (size_t i = t.base; i < first; ++i) items[i] = outline_for(*t.state.items[i - t.base], unused);
      }
      // Where entry `first` sits in items.
      const size_t at = tail ? 0 : first;
      for (size_t i = std::max(first, t.base); i < total; ++i) items[i - first + at] = t.state.items[i - t.base];
      if (first >= t.base) break;
      if (!t.window.empty() && t.window_first <= first) {
        std::copy(t.window.begin() + static_cast<std::ptrdiff_t>(first - t.window_first), t.window.end(),
                  items.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      if (auto again = parse_again(c, path, t, first, s.read_size)) {
        std::copy(again->begin(), again->end(), items.begin() + static_cast<std::ptrdiff_t>(at));
        // Kept for the next reply, which most likely shows the same window.
        set_window(t, first, *again);
        break;
      }
      // The file was replaced under the same name: it is read anew.
      start_over(t);
      if (attempt > 0) {
        drop(c, path, t);
        return std::unexpected(std::string("The transcript changed while it was read."));
      }
    }
    count_bytes(t);
    settle(c, t, t.bytes);
    pending = t.state.pending_pictures;
    read = t.state.pictures_read;
  }

  // The last entry may still grow, so readers get their own copy of it; the
  // others never change again and are shared.
  std::shared_ptr<HistoryItem> final_copy;
  if (!items.empty()) {
    final_copy = std::make_shared<HistoryItem>(*items.back());
    items.back() = final_copy;
  }
  if (!pending.empty() && final_copy && final_copy->role == "assistant")
    final_copy->images.insert(final_copy->images.end(), pending.begin(), pending.end());
  // Entries whose view differs from the stored one (pictures Claude opened, a
  // question no longer offered) are copied before the change.
  if (first_out) *first_out = first;
  for (size_t i = tail ? 0 : first; i < items.size(); ++i) {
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

}  // namespace

std::expected<TranscriptItems, std::string> read_transcript(const fs::path& path, size_t first) {
  return read_items(path, first, nullptr);
}

std::expected<TranscriptItems, std::string> read_transcript(
    const fs::path& path, const std::function<size_t(const TranscriptItems&)>& choose_first) {
  return read_items(path, 0, choose_first);
}

std::expected<TranscriptTail, std::string> read_transcript_tail(
    const fs::path& path, const std::function<size_t(const TranscriptItems&)>& choose_first) {
  TranscriptTail out;
  auto items = read_items(path, 0, choose_first, true, &out.first);
  if (!items) return std::unexpected(std::move(items.error()));
  out.items = std::move(*items);
  return out;
}

std::vector<HistoryItem> values_of(const TranscriptItems& items) {
  std::vector<HistoryItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(*item);
  return out;
}

uint64_t transcript_cache_bytes() {
  std::lock_guard guard(cache().lock);
  return cache().bytes;
}

#ifdef TOVAN_TEST_HOOKS
void set_transcript_read_size_for_tests(size_t bytes) {
  std::lock_guard guard(cache().lock);
  cache().read_size = bytes ? bytes : k_read_size;
}
void set_transcript_checkpoint_bytes_for_tests(uint64_t bytes) {
  std::lock_guard guard(cache().lock);
  cache().checkpoint_bytes = bytes ? bytes : k_checkpoint_bytes;
}
void set_transcript_window_bytes_for_tests(uint64_t bytes) {
  std::lock_guard guard(cache().lock);
  cache().window_bytes = bytes ? bytes : k_window_bytes;
}
void set_transcript_pieces_for_tests(uint64_t bytes, size_t pieces, size_t agree_lines) {
  std::lock_guard guard(cache().lock);
  cache().parallel_bytes = bytes ? bytes : k_parallel_bytes;
  cache().pieces = pieces;
  cache().agree_lines = agree_lines ? agree_lines : k_agree_lines;
}
void set_transcript_cache_limit_for_tests(uint64_t bytes) {
  std::lock_guard guard(cache().lock);
  cache().limit = bytes ? bytes : k_cache_bytes;
}
void set_transcript_read_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard guard(cache().lock);
  cache().read_hook = std::move(hook);
}
size_t transcript_cache_size_for_tests() {
  std::lock_guard guard(cache().lock);
  return cache().states.size();
}
uint64_t transcript_cache_bytes_for_tests() { return transcript_cache_bytes(); }
uint64_t transcript_bytes_read_for_tests() { return cache().bytes_read.load(); }
uint64_t transcript_pieces_joined_for_tests() { return cache().pieces_joined.load(); }
void reset_transcript_cache_for_tests() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  while (!c.states.empty()) forget(c, fs::path(c.states.begin()->first));
  c.bytes_read = 0;
}
#endif

}  // namespace tovan::histories
