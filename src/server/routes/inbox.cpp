// The inbox routes: files other PCs send, filed under a free name in the
// inbox and never over an existing file.
#include <fmt/format.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/inbox.h"
#include "platform/browse.h"
#include "platform/files.h"
#include "server/guard.h"
#include "server/routes/machines.h"

namespace tovan {

namespace {

namespace fs = std::filesystem;

// No cap of its own: a file of any size may come (the limit only keeps the
// read's deadline arithmetic in range).
constexpr uint64_t k_inbox_body_limit = 1ull << 44;
constexpr std::string_view k_no_room = "Couldn't save: there isn't room for it on this PC.";

// For replies and log lines only: utf8_lossy changes bytes that aren't valid UTF-8, so the result
// may no longer open the file.
std::string inbox_path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// When inbox_free_space gives no figure, the file counts as fitting. An exact fit passes too: with
// 500 bytes free, 500 are taken and 501 refused. Nothing is reserved, so a later write can still
// run out of space and reports that itself.
Task<bool> has_room(const fs::path& inbox, uint64_t length) {
  auto measure = [inbox] { return inbox_free_space(inbox); };
  const auto room = co_await on_blocking_pool(std::move(measure));
  co_return !room || length <= *room;
}

Task<std::expected<void, std::string>> make_inbox(const fs::path& inbox) {
  auto make = [inbox]() -> std::expected<void, std::string> {
    // A folder that already exists is no error here, so both routes can call this for each upload.
    // The error_code form turns a failure into a message for the reply instead of an exception.
    std::error_code ec;
    fs::create_directories(inbox, ec);
    if (ec) return std::unexpected(fmt::format("Couldn't make {}: {}", inbox_path_text(inbox), platform::system_error_text(ec.value())));
    return {};
  };
  co_return co_await on_blocking_pool(std::move(make));
}

// Files the finished file under a free name; the reply.
Task<Response> file_it(std::shared_ptr<AppState> state, std::shared_ptr<platform::NewFile> file, fs::path inbox,
                       std::string name, bool print, bool log_print) {
  auto drop = [file]() mutable { file.reset(); };
  // The time is read once, so the names tried for this file are built from the same moment and
  // differ only by n.
  auto place = [file, name, first = now_ms()] {
    return file->place([&](uint64_t n) { return inbox_name_for(name, n, first); });
  };
  auto placed = co_await on_blocking_pool(std::move(place));
  file.reset();
  co_await on_blocking_pool(std::move(drop));
  if (!placed) {
    co_return error_response(*state, 400,
                             fmt::format("Couldn't save {}: {}", inbox_path_text(inbox / name), placed.error().system_text()));
  }
  // *placed is the name the file really got, which can differ from the one sent; the log, the
  // printer and the reply all use this path.
  const fs::path saved = inbox / *placed;
  app_log(*state, "in", fmt::format("Received {} from another PC", inbox_path_text(saved)));
  // Printing comes after filing, so a printer error answers 400 while the file stays in the inbox.
  if (print) {
    auto send = [saved] { return send_to_printer(saved); };
    if (auto printed = co_await on_blocking_pool(std::move(send)); !printed)
      co_return error_response(*state, 400, printed.error());
    if (log_print) app_log(*state, "info", fmt::format("Sent {} to the printer", inbox_path_text(saved)));
  }
  co_return json_response(200, Json{{"ok", true}, {"saved", inbox_path_text(saved)}});
}

Task<std::expected<std::shared_ptr<platform::NewFile>, std::string>> start_file(fs::path inbox) {
  auto start = [inbox] { return platform::NewFile::start(inbox, platform::user_file_mode()); };
  auto started = co_await on_blocking_pool(std::move(start));
  if (!started) co_return std::unexpected(fmt::format("Couldn't save: {}", started.error().system_text()));
  co_return std::make_shared<platform::NewFile>(std::move(*started));
}

}  // namespace

Task<Response> inbox_stream(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string given = query_value(*req, "name").value_or("");
  const bool print = query_value(*req, "print") == "true";
  const fs::path inbox = inbox_dir();
  // Without a declared length there is nothing to compare, and a full disk shows up as a write
  // error further down.
  if (req->body_length && !co_await has_room(inbox, *req->body_length)) co_return error_response(*state, 400, k_no_room);
  if (auto made = co_await make_inbox(inbox); !made) co_return error_response(*state, 400, made.error());
  auto started = co_await start_file(inbox);
  if (!started) co_return error_response(*state, 400, started.error());
  auto file = std::move(*started);
  // Dropped on the blocking pool, so an unfinished file is removed there.
  auto drop = [file]() mutable { file.reset(); };
  std::string piece;
  for (;;) {
    // Each piece is written before the next is asked for, which keeps the bytes in order and only
    // one piece in memory here. An ok result with an empty piece marks the end of the body.
    const BodyRead read = co_await req->next_body_piece(k_inbox_body_limit, piece);
    if (read != BodyRead::ok) {
      // The route's own reference goes first; otherwise it would outlast the one in drop, and the
      // file would not be released on the pool.
      file.reset();
      co_await on_blocking_pool(std::move(drop));
      co_return error_response(*state, 400, "The file stopped arriving: the sender's connection broke off.");
    }
    if (piece.empty()) break;
    auto write = [file, bytes = std::move(piece)] { return file->write(bytes); };
    // A moved-from string has unspecified contents, so piece is made empty again before the next
    // read.
    piece = std::string();
    if (auto wrote = co_await on_blocking_pool(std::move(write)); !wrote) {
      file.reset();
      co_await on_blocking_pool(std::move(drop));
      co_return error_response(*state, 400, fmt::format("Couldn't save: {}", wrote.error().system_text()));
    }
  }
  // The name is looked at only once the body is in, so an upload without a usable name is received
  // in full and then dropped.
  const std::string name = clean_inbox_name(given);
  if (name.empty()) {
    file.reset();
    co_await on_blocking_pool(std::move(drop));
    co_return error_response(*state, 400, "The file has no name.");
  }
  co_return co_await file_it(state, std::move(file), inbox, name, print, false);
}

Task<Response> inbox_json(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string given, data;
  bool print = false;
  // A field that is missing or of another type keeps its default. print must be a JSON boolean
  // here: the string "true" counts as false, though the stream route's query takes that very word.
  if (req->json.is_object()) {
    if (auto it = req->json.find("name"); it != req->json.end() && it->is_string()) given = it->get<std::string>();
    if (auto it = req->json.find("data"); it != req->json.end() && it->is_string()) data = it->get<std::string>();
    if (auto it = req->json.find("print"); it != req->json.end() && it->is_boolean()) print = it->get<bool>();
  }
  // The Base64 text has been copied to data, so letting go of the parsed body avoids holding it
  // twice while decoding. A 30 MB file is about 40 MB of text.
  req->json = Json();
  auto bytes = base64_decode_strict(trim_white(data));
  data.clear();
  if (!bytes) co_return error_response(*state, 400, "The file came through damaged.");
  const std::string name = clean_inbox_name(given);
  if (name.empty()) co_return error_response(*state, 400, "The file has no name.");
  const fs::path inbox = inbox_dir();
  // Compares the decoded size, about three quarters of the text's length. It has to come before
  // bytes is moved into write below.
  if (!co_await has_room(inbox, bytes->size())) co_return error_response(*state, 400, k_no_room);
  if (auto made = co_await make_inbox(inbox); !made) co_return error_response(*state, 400, made.error());
  auto started = co_await start_file(inbox);
  if (!started) co_return error_response(*state, 400, started.error());
  auto file = std::move(*started);
  auto drop = [file]() mutable { file.reset(); };
  auto write = [file, bytes = std::move(*bytes)] { return file->write(bytes); };
  if (auto wrote = co_await on_blocking_pool(std::move(write)); !wrote) {
    file.reset();
    co_await on_blocking_pool(std::move(drop));
    co_return error_response(*state, 400,
                             fmt::format("Couldn't save {}: {}", inbox_path_text(inbox / name), wrote.error().system_text()));
  }
  co_return co_await file_it(state, std::move(file), inbox, name, print, true);
}

}  // namespace tovan
