/*
 * Answers the phone's requests to browse and change files on this PC. A path from the phone goes
 * through phone_path, which refuses it or gives an absolute normal form, and a new file name goes
 * through clean_file_name, which leaves no separator in it. Listing, opening, writing, trashing
 * and renaming then run as jobs on the blocking pool while the coroutine waits, and a failure
 * comes back as a value that becomes an error reply. An upload keeps its unfinished file in a
 * shared pointer and gets its final name only once the body has ended.
 */
#include "server/routes/file_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_fields.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/browse.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/url_text.h"
#include "server/file_reply.h"
#include "server/guard.h"
#include "server/router.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Given for a path that phone_path refuses as well as for one that isn't there, so the phone shows
// one message for both.
constexpr std::string_view k_file_gone = "That file isn't on the PC any more.";
constexpr std::string_view k_folder_gone = "That folder isn't on the PC any more.";
// A JSON body of delete or rename names a path and a name, nothing large.
constexpr uint64_t k_small_body_limit = 64 * 1024;

struct Place {
  std::string_view label;
  std::string_view user_dir;  // its key in user-dirs.dirs; empty for the profile itself
};
// places_list goes through these in order, so the phone gets them in this order. The label doubles
// as the folder's name under the profile when user-dirs.dirs has no entry for the key.
constexpr std::array<Place, 7> k_places = {{{"Desktop", "DESKTOP"},
                                            {"Documents", "DOCUMENTS"},
                                            {"Downloads", "DOWNLOAD"},
                                            {"Pictures", "PICTURES"},
                                            {"Videos", "VIDEOS"},
                                            {"Music", "MUSIC"},
                                            {"Home", ""}}};

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};
// Extensions stand in lower case because mime_for_path lowers the name's own before comparing; an
// upper-case row would never match. The size is written out, so a new row needs the count raised
// too.
constexpr std::array<MimeRow, 34> k_mime_types = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/plain"},
    {"ini", "text/plain"},
    {"cfg", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"apk", "application/vnd.android.package-archive"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"", ""},
}};

// JSON text has to be UTF-8, but a file name on Linux may hold other bytes, so a path is made
// valid before it goes into a reply or the log.
std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// The key's value from the query, else from the JSON body's text field.
std::string param(const Request& req, const Json& body, std::string_view key) {
  // The query wins over the body. A missing key, a body that isn't an object and a value that
  // isn't a string all end in an empty text, which the handlers refuse.
  if (auto value = query_value(req, key)) return *value;
  if (body.is_object())
    if (auto it = body.find(key); it != body.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Delete and rename may name their item in a small JSON body instead.
Task<Json> small_json_body(std::shared_ptr<Request> req) {
  // With the path in the query the body isn't read at all, so a rename that gives its path there
  // has to give its name there too.
  if (query_value(*req, "path")) co_return Json();
  std::string body, piece;
  for (;;) {
    if (co_await req->next_body_piece(k_small_body_limit, piece) != BodyRead::ok) co_return Json();
    if (piece.empty()) break;
    body += piece;
  }
  // With exceptions turned off, text that isn't JSON gives a discarded value instead of a throw,
  // and param sees that it is no object.
  co_return Json::parse(body, nullptr, false);
}

Json place_item(std::string_view name, const fs::path& path, std::string_view kind) {
  return Json{{"name", name}, {"path", path_text(path)}, {"dir", true}, {std::string(kind), true}};
}

// A place that is a link (a Documents folder kept on another disk) is given
// as the folder it points to: the folder route opens no link.
fs::path place_folder(const fs::path& folder) {
  auto info = platform::file_info(folder, false);
  if (!info || info->kind != platform::FileKind::link) return folder;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return ec ? folder : real;
}

Json places_list() {
  Json items = Json::array();
  // Paths go to the phone as text and come back the same way, so a profile whose path isn't valid
  // UTF-8 is left out with its named folders. The root and the drives still follow.
  if (auto profile = platform::profile_dir(); profile && utf8_valid(profile->string())) {
    const auto dirs = platform::user_dirs(*profile);
    for (const auto& place : k_places) {
      // Starts from the default, such as Videos under the profile; a matching user-dirs entry then
      // replaces it. Home has an empty key and stays the profile itself.
      fs::path folder = place.user_dir.empty() ? *profile : *profile / place.label;
      for (const auto& [key, dir] : dirs)
        if (!place.user_dir.empty() && key == place.user_dir) folder = dir;
      if (platform::is_dir(folder)) items.push_back(place_item(place.label, place_folder(folder), "place"));
    }
  }
  items.push_back(place_item("/", "/", "drive"));
  for (const auto& mount : platform::removable_mounts())
    if (platform::is_dir(mount)) items.push_back(place_item(path_text(mount.filename()), mount, "drive"));
  return Json{{"path", ""}, {"parent", nullptr}, {"items", std::move(items)}};
}

// "/home/a" gives "/home", "/home" gives "/", and "/" gives an empty text, which files_list
// answers with the places.
std::string parent_text(const fs::path& path) {
  if (!path.has_relative_path()) return "";
  return path_text(path.parent_path());
}

// One entry of a folder with what it sorts by, made once: a sort over tens of
// thousands of entries compares each many times.
struct ListedEntry {
  std::string name;  // valid UTF-8
  std::string key;   // name in lower case
  bool dir;
  uint64_t size;
  int64_t modified_ms;
};

// Names that differ only in case compare as equal here; the listing's stable_sort keeps such
// entries in the order they were read.
bool listed_before(const ListedEntry& a, const ListedEntry& b) {
  if (a.dir != b.dir) return a.dir;
  return a.key < b.key;
}

// The FolderListing's text, written straight from the entries: the same bytes
// the JSON library would write for it (keys in byte order), without a tree of
// values for every entry.
std::string folder_listing_text(std::string_view given, const fs::path& folder,
                                std::vector<platform::FolderItem> listed) {
  std::vector<ListedEntry> entries;
  entries.reserve(listed.size());
  for (auto& item : listed) {
    if (item.name.starts_with('.')) continue;
    std::string name = utf8_lossy(item.name);
    std::string key = lower_case(name);
    // Nanoseconds become milliseconds, so 1,500,000,000 gives 1500. A time before 1970 is given as
    // 0.
    entries.push_back({std::move(name), std::move(key), item.dir, item.size,
                       item.modified_ns < 0 ? 0 : item.modified_ns / 1'000'000});
    // Gives the name's memory back as soon as its copies are made, so a huge folder isn't held
    // twice.
    item.name = std::string();
  }
  listed = {};
  std::stable_sort(entries.begin(), entries.end(), listed_before);

  std::string prefix = path_text(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::string escaped_prefix;
  append_json_string(escaped_prefix, prefix);
  escaped_prefix.pop_back();  // the closing quote: the name follows
  // Only an estimate for the reservation, with room for escapes, keys and numbers. A low one costs
  // another allocation, not a wrong text.
  size_t length = 64;
  for (const auto& e : entries) length += 2 * e.name.size() + escaped_prefix.size() + 96;
  std::string out;
  out.reserve(length);
  out.append("{\"items\":[");
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    // The keys have to stay in byte order (dir, modified, name, path, size) to match what the JSON
    // library writes; the same holds for items, parent and path around them.
    out.append(e.dir ? "{\"dir\":true,\"modified\":" : "{\"dir\":false,\"modified\":");
    fmt::format_to(std::back_inserter(out), "{}", e.modified_ms);
    out.append(",\"name\":");
    append_json_string(out, e.name);
    out.append(",\"path\":");
    out.append(escaped_prefix);
    // The prefix stands here as "/home/a/ with its quote still open, and the name is written as
    // "b.txt" with both. Taking out the quote at this position joins them into "/home/a/b.txt".
    const size_t at = out.size();
    append_json_string(out, e.name);
    out.erase(at, 1);  // the name's opening quote
    out.append(",\"size\":");
    fmt::format_to(std::back_inserter(out), "{}", e.dir ? 0 : e.size);
    out.push_back('}');
  }
  out.append("],\"parent\":");
  out.append(compact_json(Json(parent_text(folder))));
  out.append(",\"path\":");
  // The text as the phone sent it, while the entries use the normal form: for "/home/./a" this
  // stays as it is and the entries begin with "/home/a/".
  out.append(compact_json(Json(std::string(given))));
  out.push_back('}');
  return out;
}

int64_t kilobytes(uint64_t bytes) { return static_cast<int64_t>(bytes / 1024); }

bool is_private_ipv4(std::string_view address) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  // The fifth conversion catches anything after the last number: a plain address fills four, while
  // one with a port or letters behind it fills five and is refused.
  if (std::sscanf(std::string(address).c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  // The ranges set aside for private networks. In the middle one the second number decides: 172.16
  // to 172.31 belong to it and 172.32 doesn't. Loopback is in none of them.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

std::string mime_for_path(std::string_view name) {
  const auto dot = name.rfind('.');
  // The part after the last full stop, so "a.tar.gz" is looked up as "gz" and gets the general
  // type. A name with no full stop is looked up whole: a file called "pdf" counts as a PDF.
  const std::string ext = lower_case(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // A name that ends in a full stop has an empty extension; skipping the empty row keeps it from
  // getting that row's empty type.
  for (const auto& row : k_mime_types)
    if (!row.ext.empty() && row.ext == ext) return std::string(row.type);
  return "application/octet-stream";
}

Task<std::expected<std::string, std::string>> read_file_bytes(fs::path path) {
  auto read = [path = std::move(path)]() -> std::expected<std::string, std::string> {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().system_text());
    return std::move(*bytes);
  };
  co_return co_await on_blocking_pool(std::move(read));
}

// Sorts entries that are already JSON by the listing's own rule, listed_before. Missing or
// mistyped fields don't throw: such an item counts as a file with an empty name, after the folders
// and ahead of the named files.
bool file_entry_order(const Json& a, const Json& b) {
  auto entry = [](const Json& item) {
    ListedEntry e{{}, {}, false, 0, 0};
    if (!item.is_object()) return e;
    if (auto it = item.find("dir"); it != item.end() && it->is_boolean()) e.dir = it->get<bool>();
    if (auto it = item.find("name"); it != item.end() && it->is_string())
      e.key = lower_case(it->get_ref<const std::string&>());
    return e;
  };
  return listed_before(entry(a), entry(b));
}

std::optional<fs::path> phone_path(std::string_view text) {
  // A NUL would end the path early in a system call, so the path opened would differ from the one
  // checked.
  if (text.empty() || text.front() != '/' || !utf8_valid(text) || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Works on the text alone, without looking at the disk: "/home/a/../b/" becomes "/home/b" and
  // "/.." becomes "/". The root keeps its only slash.
  std::string normal = fs::path(text).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return fs::path(normal);
}

std::string clean_file_name(std::string_view name, bool keep_leading_dots) {
  std::string cleaned;
  for (char32_t cp : utf8_decode_lossy(name)) {
    const bool reserved = cp == U'\\' || cp == U'/' || cp == U':' || cp == U'*' || cp == U'?' || cp == U'"' ||
                          cp == U'<' || cp == U'>' || cp == U'|';
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    utf8_append(cleaned, reserved || control ? U'_' : cp);
  }
  // " .notes. " gives "notes", or ".notes" with keep_leading_dots. "." and ".." come out empty
  // either way, because full stops at the end are always dropped, so a result can't mean the
  // folder itself or its parent.
  std::string_view view = trim_white_view(cleaned);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  if (!keep_leading_dots)
    while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  return std::string(view);
}

std::string numbered_name(std::string_view name, uint64_t n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  // A full stop at the front doesn't start an extension: ".bashrc" with 2 gives ".bashrc (2)".
  // Otherwise the number goes before the last one: "a.tar.gz" with 3 gives "a.tar (3).gz".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Task<Response> files_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string given = query_value(*req, "path").value_or("");
  if (trim_white(given).empty()) {
    auto places = [] { return places_list(); };
    co_return json_response(200, co_await on_blocking_pool(std::move(places)));
  }
  const auto folder = phone_path(given);
  if (!folder)
    co_return error_response(*state, 404,
                             fmt::format("Couldn't open that folder: {}", platform::system_error_text(ENOENT)));
  // Sorting and writing the JSON happen in the job too, so a folder with many entries doesn't hold
  // up the thread this coroutine runs on.
  auto list = [folder = *folder, given]() -> std::expected<std::string, std::string> {
    auto listed = platform::list_folder(folder);
    if (!listed) return std::unexpected(listed.error().system_text());
    return folder_listing_text(given, folder, std::move(*listed));
  };
  auto text = co_await on_blocking_pool(std::move(list));
  if (!text) co_return error_response(*state, 404, fmt::format("Couldn't open that folder: {}", text.error()));
  Response res = empty_response(200);
  res.set_header("content-type", "application/json");
  res.body = std::move(*text);
  co_return res;
}

Task<Response> files_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const auto path = phone_path(query_value(*req, "path").value_or(""));
  if (!path) co_return error_response(*state, 404, k_file_gone);
  std::string name = path_text(path->filename());
  if (name.empty()) name = "file";
  // A link is listed as a file and read as one that can't be read, never as
  // its target.
  auto open = [path = *path, type = mime_for_path(name)] { return file_response(path, type, false); };
  auto reply = co_await on_blocking_pool(std::move(open));
  if (!reply) co_return error_response(*state, 404, k_file_gone);
  // The length comes from the opened reply, before any of it is sent; a reply without one counts
  // as 0. A file of exactly 45 MiB still passes.
  const uint64_t size = reply->stream_length.value_or(0);
  if (size > k_phone_file_limit)
    co_return error_response(*state, 413,
                             fmt::format("That file is too big to open on the phone ({} MB; {} MB at most).",
                                         size / (1024 * 1024), k_phone_file_limit / (1024 * 1024)));
  reply->set_header("x-tovan-file-name", platform::percent_encode(name));
  app_log(*state, "info", fmt::format("Sent {} to the phone ({} KB)", name, kilobytes(size)));
  co_return std::move(*reply);
}

Task<Response> files_put(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const auto folder = phone_path(query_value(*req, "folder").value_or(""));
  // Folder and name are settled before the upload is started, so a request refused for either
  // leaves no file behind.
  if (!folder || !platform::is_dir(*folder)) co_return error_response(*state, 404, k_folder_gone);
  const std::string name = clean_file_name(query_value(*req, "name").value_or(""));
  if (name.empty()) co_return error_response(*state, 400, "The file has no name.");

  auto start = [folder = *folder] { return platform::NewFile::start(folder, platform::user_file_mode()); };
  auto started = co_await on_blocking_pool(std::move(start));
  if (!started)
    co_return error_response(*state, 500, fmt::format("Couldn't save it on the PC: {}", started.error().system_text()));
  auto file = std::make_shared<platform::NewFile>(std::move(*started));
  // Dropped on the blocking pool, so a file left unfinished is removed there.
  auto drop = [file]() mutable { file.reset(); };
  uint64_t length = 0;
  std::string piece;
  for (;;) {
    const BodyRead read = co_await req->next_body_piece(k_body_limit, piece);
    if (read != BodyRead::ok) {
      // This coroutine lets go first, so that drop holds the last reference and the file's
      // destructor runs on the pool. In the other order it would run here.
      file.reset();
      co_await on_blocking_pool(std::move(drop));
      if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
      co_return text_response(400, "The request body could not be read.");
    }
    // A good read with an empty piece is the end of the body.
    if (piece.empty()) break;
    length += piece.size();
    // The write is awaited before the next piece is read, so the pieces land in order and an
    // upload doesn't pile up in memory.
    auto write = [file, bytes = std::move(piece)] { return file->write(bytes); };
    piece = std::string();
    if (auto wrote = co_await on_blocking_pool(std::move(write)); !wrote) {
      file.reset();
      co_await on_blocking_pool(std::move(drop));
      co_return error_response(*state, 500, fmt::format("Couldn't save it on the PC: {}", wrote.error().system_text()));
    }
  }
  // Names are tried by number: 1 gives the name itself, 2 gives "photo (2).jpg". The name it
  // settled on comes back, and the log and the reply use that one.
  auto place = [file, name] { return file->place([&name](uint64_t n) { return numbered_name(name, n); }); };
  auto placed = co_await on_blocking_pool(std::move(place));
  file.reset();
  co_await on_blocking_pool(std::move(drop));
  if (!placed)
    co_return error_response(*state, 500, fmt::format("Couldn't save it on the PC: {}", placed.error().system_text()));
  app_log(*state, "info", fmt::format("Saved {} from the phone ({} KB)", *placed, kilobytes(length)));
  co_return json_response(200, Json{{"saved", *placed}, {"path", path_text(*folder / *placed)}});
}

Task<Response> files_delete(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const Json body = co_await small_json_body(req);
  const std::string given = param(*req, body, "path");
  const auto path = phone_path(given);
  if (!path || !platform::file_info(*path, false)) co_return error_response(*state, 404, k_file_gone);
  auto trash = [path = *path] { return platform::move_to_trash(path); };
  if (auto moved = co_await on_blocking_pool(std::move(trash)); !moved)
    co_return error_response(*state, 500, fmt::format("Couldn't delete it: {}", moved.error().text));
  app_log(*state, "info", fmt::format("Moved {} to the Recycle Bin for the phone", given));
  co_return json_response(200, Json{{"trashed", true}});
}

Task<Response> files_rename(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const Json body = co_await small_json_body(req);
  const auto path = phone_path(param(*req, body, "path"));
  if (!path || !platform::file_info(*path, false)) co_return error_response(*state, 404, k_file_gone);
  // Full stops at the start are kept, so a hidden file can stay hidden under its new name.
  const std::string name = clean_file_name(param(*req, body, "name"), true);
  if (name.empty()) co_return error_response(*state, 400, "Give it a name.");
  const fs::path target = path->has_relative_path() ? path->parent_path() / name : fs::path(name);
  constexpr std::string_view taken = "Something in that folder already has that name.";
  // Answers the usual case early, including a rename to the name the item already has. The name
  // can still be taken after this check; rename_no_replace then reports EEXIST, which gives the
  // same 409.
  if (platform::file_info(target, false)) co_return error_response(*state, 409, taken);
  auto rename = [from = *path, target] { return platform::rename_no_replace(from, target); };
  if (auto renamed = co_await on_blocking_pool(std::move(rename)); !renamed) {
    if (renamed.error().code == EEXIST) co_return error_response(*state, 409, taken);
    co_return error_response(*state, 500, fmt::format("Couldn't rename it: {}", renamed.error().system_text()));
  }
  co_return json_response(200, Json{{"renamed", name}, {"path", path_text(target)}});
}

Task<Response> pc_addresses(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const Settings settings = settings_snapshot(*state);
  Json addresses = Json::array();
  // With no private address the list stays empty and the reply is still a 200.
  for (const auto& address : platform::ipv4_address_texts())
    if (is_private_ipv4(address)) addresses.push_back(fmt::format("http://{}:{}/v1", address, settings.port));
  co_return json_response(200, Json{{"pc_id", settings.pc_id}, {"addresses", std::move(addresses)}});
}

}  // namespace tovan
