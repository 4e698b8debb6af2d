#include "server/routes/upload.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/services.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "platform/browse.h"
#include "platform/files.h"
#include "platform/url_text.h"
#include "server/guard.h"
#include "server/router.h"
#include "server/routes/file_routes.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_no_fit = "That piece doesn't fit the file.";

// What is known of one upload: its size and the byte ranges whole pieces
// covered. Kept beside the part file too, so a restart loses nothing.
struct Upload {
  uint64_t total = 0;
  std::map<uint64_t, uint64_t> ranges;  // start → end, merged, never touching
  bool completing = false;              // one request puts the finished file in place
  std::shared_ptr<std::mutex> file_lock = std::make_shared<std::mutex>();  // one writer of the ranges file
  int64_t touched_ms = 0;               // steady clock: the last piece that named it
};

std::mutex g_uploads_mutex;
std::map<std::string, Upload> g_uploads;  // by part file path

void add_range(std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      start = before->first;
      end = std::max(end, before->second);
      it = ranges.erase(before);
    }
  }
  while (it != ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

bool covers(const std::map<uint64_t, uint64_t>& ranges, uint64_t total) {
  return ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second >= total;
}

std::string ranges_text(uint64_t total, const std::map<uint64_t, uint64_t>& ranges) {
  Json list = Json::array();
  for (const auto& [start, end] : ranges) list.push_back(Json::array({start, end}));
  return Json{{"total", total}, {"ranges", std::move(list)}}.dump();
}

// The ranges file's upload, when it holds one that makes sense.
std::optional<Upload> read_ranges(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  const Json value = Json::parse(*text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto total = value.find("total");
  const auto list = value.find("ranges");
  if (total == value.end() || !total->is_number_unsigned() || list == value.end() || !list->is_array())
    return std::nullopt;
  Upload upload;
  upload.total = total->get<uint64_t>();
  for (const auto& range : *list) {
    if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() || !range[1].is_number_unsigned())
      return std::nullopt;
    const auto start = range[0].get<uint64_t>(), end = range[1].get<uint64_t>();
    if (end > upload.total) return std::nullopt;
    add_range(upload.ranges, start, end);
  }
  return upload;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A key given twice keeps its last value.
std::optional<std::string> last_query_value(const Request& req, std::string_view key) {
  std::optional<std::string> out;
  for (auto& [name, value] : platform::form_pairs(req.query))
    if (name == key) out = utf8_lossy(value);
  return out;
}

bool proper_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

struct Paths {
  fs::path folder, part, ranges, done;
  std::string key;
};

uint64_t covered_bytes(const std::map<uint64_t, uint64_t>& ranges) {
  uint64_t sum = 0;
  for (const auto& [start, end] : ranges) sum += end - start;
  return sum;
}

uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An upload the phone gave up on would otherwise stay in memory until the
// program ends; its files stay, so a later piece picks it up from disk.
void forget_stale_uploads(int64_t now) {
  const int64_t keep = timing_ms("upload_forget");
  for (auto it = g_uploads.begin(); it != g_uploads.end();) {
    if (!it->second.completing && now - it->second.touched_ms >= keep)
      it = g_uploads.erase(it);
    else
      ++it;
  }
}

// The nearest folder that is there, from the upload's folder up: a new
// upload's folder is made only once the upload is accepted.
fs::path existing_folder(fs::path folder) {
  while (!platform::is_dir(folder) && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// The upload's entry, made from the ranges file or, for a new part file, only
// when the volume has room for the whole file beside what the uploads still
// open will need. Nothing is made on disk. Runs on the blocking pool.
std::expected<void, std::string> ensure_upload(const Paths& paths, uint64_t total) {
  const int64_t now = steady_ms();
  auto known_fits = [&](Upload& upload) -> std::expected<void, std::string> {
    upload.touched_ms = now;
    if (upload.total != total) return std::unexpected(std::string(k_no_fit));
    return {};
  };
  {
    std::lock_guard lock(g_uploads_mutex);
    forget_stale_uploads(now);
    if (auto it = g_uploads.find(paths.key); it != g_uploads.end()) return known_fits(it->second);
  }
  std::optional<Upload> known = read_ranges(paths.ranges);
  std::optional<uint64_t> room;
  if (!known && !platform::file_info(paths.part, false)) {
    if (auto free = platform::free_space(existing_folder(paths.folder))) room = *free;
  }
  if (!known) {
    known = Upload{};
    known->total = total;
  }
  std::lock_guard lock(g_uploads_mutex);
  if (auto it = g_uploads.find(paths.key); it != g_uploads.end()) return known_fits(it->second);
  if (room) {
    uint64_t needed = total;
    for (const auto& [key, upload] : g_uploads)
      needed = add_capped(needed, upload.total - std::min(upload.total, covered_bytes(upload.ranges)));
    if (*room < needed) return std::unexpected(std::string(k_no_fit));
  }
  known->touched_ms = now;
  g_uploads.emplace(paths.key, std::move(*known));
  return {};
}

// Drops an entry that nothing was written for (its folder couldn't be made).
void drop_unwritten_upload(const Paths& paths) {
  std::lock_guard lock(g_uploads_mutex);
  if (auto it = g_uploads.find(paths.key); it != g_uploads.end() && it->second.ranges.empty() && !it->second.completing)
    g_uploads.erase(it);
}

// Writes what is covered now to the ranges file (one writer at a time, the
// newest state last).
void save_ranges(const Paths& paths) {
  std::shared_ptr<std::mutex> file_lock;
  {
    std::lock_guard lock(g_uploads_mutex);
    auto it = g_uploads.find(paths.key);
    if (it == g_uploads.end()) return;
    file_lock = it->second.file_lock;
  }
  std::lock_guard writing(*file_lock);
  std::string text;
  {
    std::lock_guard lock(g_uploads_mutex);
    auto it = g_uploads.find(paths.key);
    if (it == g_uploads.end() || it->second.completing) return;
    text = ranges_text(it->second.total, it->second.ranges);
  }
  platform::replace_file(paths.ranges, text);
}

// Puts the finished file in place once its size is checked and it is on disk.
std::expected<void, std::string> complete(const Paths& paths, uint64_t total) {
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::lock_guard lock(g_uploads_mutex);
    if (auto it = g_uploads.find(paths.key); it != g_uploads.end()) it->second.completing = false;
    return std::unexpected(std::move(why));
  };
  if (auto flushed = platform::flush_file(paths.part); !flushed) return fail(flushed.error().system_text());
  auto info = platform::file_info(paths.part, false);
  if (!info) return fail(info.error().system_text());
  if (info->kind != platform::FileKind::file || info->size != total)
    return fail(platform::system_error_text(EIO));
  if (auto moved = platform::rename_file(paths.part, paths.done); !moved) return fail(moved.error().system_text());
  platform::remove_file(paths.ranges);
  std::lock_guard lock(g_uploads_mutex);
  g_uploads.erase(paths.key);
  return {};
}

}  // namespace

Task<Response> upload_piece(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string id = last_query_value(*req, "id").value_or("");
  if (!proper_id(id)) co_return error_response(*state, 400, "That upload has no proper id.");
  std::string name = clean_file_name(last_query_value(*req, "name").value_or("file"));
  if (name.empty()) name = "file";
  const uint64_t at = parse_u64(last_query_value(*req, "at").value_or("")).value_or(0);
  const uint64_t total = parse_u64(last_query_value(*req, "total").value_or("")).value_or(0);
  const uint64_t declared = req->body_length.value_or(0);
  if (total == 0 || at > total || declared > total - at) co_return error_response(*state, 400, k_no_fit);

  Paths paths;
  paths.folder = attachments_dir(*state) / fmt::format("tovan-up-{}", id);
  paths.part = paths.folder / (name + ".part");
  paths.ranges = paths.folder / (name + ".part.ranges");
  paths.done = paths.folder / name;
  paths.key = paths.part.string();

  // The upload's own rules first: a refused piece leaves nothing on disk.
  auto prepare = [paths, total]() -> std::expected<unsigned, std::string> {
    if (auto known = ensure_upload(paths, total); !known) return std::unexpected("\n" + known.error());
    auto mode = make_files_folder(paths.folder);
    if (!mode) drop_unwritten_upload(paths);
    return mode;
  };
  auto prepared = co_await on_blocking_pool(std::move(prepare));
  if (!prepared) {
    // A leading line break marks the refusals of the upload's own rules.
    if (prepared.error().starts_with('\n')) co_return error_response(*state, 400, prepared.error().substr(1));
    co_return error_response(*state, 500, fmt::format("Couldn't save it: {}", prepared.error()));
  }
  const unsigned mode = *prepared;

  uint64_t received = 0;
  std::optional<uint64_t> have;
  std::string piece;
  for (;;) {
    const BodyRead read = co_await req->next_body_piece(k_body_limit, piece);
    if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
    if (piece.empty()) break;
    if (piece.size() > total - at - received) co_return error_response(*state, 400, k_no_fit);
    const uint64_t length = piece.size();
    auto write = [part = paths.part, offset = at + received, bytes = std::move(piece), mode] {
      return platform::write_file_at(part, offset, bytes, mode);
    };
    piece = std::string();
    auto size = co_await on_blocking_pool(std::move(write));
    if (!size) co_return error_response(*state, 500, fmt::format("Couldn't save it: {}", size.error().system_text()));
    have = *size;
    received += length;
  }
  if (!have) {
    // An empty piece still makes the part file, as a written one would.
    auto touch = [part = paths.part, at, mode] { return platform::write_file_at(part, at, {}, mode); };
    auto size = co_await on_blocking_pool(std::move(touch));
    if (!size) co_return error_response(*state, 500, fmt::format("Couldn't save it: {}", size.error().system_text()));
    have = *size;
  }

  // Only a piece that came whole counts; the one that covers the file last finishes it.
  bool finish = false;
  {
    std::lock_guard lock(g_uploads_mutex);
    auto it = g_uploads.find(paths.key);
    if (it != g_uploads.end() && it->second.total == total) {
      it->second.touched_ms = steady_ms();
      add_range(it->second.ranges, at, at + received);
      if (covers(it->second.ranges, total) && !it->second.completing) finish = it->second.completing = true;
    }
  }
  if (!finish) {
    if (received > 0) {
      auto save = [paths] { save_ranges(paths); };
      co_await on_blocking_pool(std::move(save));
    }
    co_return json_response(200, Json{{"done", false}, {"have", *have}});
  }
  auto finishing = [paths, total] { return complete(paths, total); };
  if (auto completed = co_await on_blocking_pool(std::move(finishing)); !completed)
    co_return error_response(*state, 500, fmt::format("Couldn't save it: {}", completed.error()));
  co_return json_response(200, Json{{"done", true}, {"have", total}, {"path", utf8_lossy(paths.done.string())}});
}

#ifdef TOVAN_TEST_HOOKS
void forget_uploads_for_tests() {
  std::lock_guard lock(g_uploads_mutex);
  g_uploads.clear();
}

size_t uploads_in_memory_for_tests() {
  std::lock_guard lock(g_uploads_mutex);
  return g_uploads.size();
}

std::optional<std::string> reread_upload_ranges_for_tests(const fs::path& file) {
  const auto upload = read_ranges(file);
  if (!upload) return std::nullopt;
  return ranges_text(upload->total, upload->ranges);
}
#endif

}  // namespace tovan
