/*
 * Lists, shows and deletes the pictures in the attachments folder, has new ones made, and saves
 * pictures and recordings sent by the page. Listing, showing and deleting work directly in the
 * call, whereas both saves decode the Base64 first and then write on the blocking pool. Names from
 * the window are checked or filtered before they are joined to a folder. System errors reach the
 * window as text with their number.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "agents/pictures.h"
#include "commands/pc_commands.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "platform/browse.h"
#include "platform/files.h"
#include "platform/new_file.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Larger pictures are not turned into one text for the page.
constexpr uint64_t k_picture_cap = 32ull * 1024 * 1024;
// Counts characters, not bytes.
constexpr size_t k_saved_name_chars = 80;
constexpr std::string_view k_not_in_folder = "not a picture in that folder";

std::string system_text(const platform::FileError& e) { return fmt::format("{} (os error {})", e.system_text(), e.code); }
std::string system_text(int code) { return fmt::format("{} (os error {})", platform::system_error_text(code), code); }

// Only the last path component counts, so "a.b/c" has no extension; "X.PNG" gives "png".
std::string extension_of(std::string_view name) {
  const auto base = last_path_component(name);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(base.substr(dot + 1));
}

bool is_listed_picture(std::string_view name) {
  const auto ext = extension_of(name);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp";
}

// The extension alone decides, and the bytes aren't looked at. Anything unknown is called JPEG,
// and so is a bmp unless the caller knows that type.
std::string mime_of(std::string_view name, bool knows_bmp) {
  const auto ext = extension_of(name);
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (knows_bmp && ext == "bmp") return "image/bmp";
  return "image/jpeg";
}

// Counts the separators of both Unix and Windows, and the colon of a drive letter.
bool names_another_folder(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

// Letters and digits of every script pass, and so do numbers that are no decimal digits, such as
// "²" or "Ⅷ".
bool is_name_char(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A fresh file only this user can read, never one that was there.
std::expected<fs::path, std::string> write_new_private_file(const fs::path& folder, const std::string& bytes) {
  // A name already taken is tried again with a new random code. Attempts 0 to 7 may go on; a ninth
  // clash, or any other error, is reported.
  for (int attempt = 0;; ++attempt) {
    const auto path = folder / fmt::format("tovan-dictation-{}.webm", random_code(8));
    auto written = platform::write_new_file(path, bytes);
    if (!written) {
      if (written.error().code == EEXIST && attempt < 8) continue;
      return std::unexpected(system_text(written.error()));
    }
    return path;
  }
}

}  // namespace

std::expected<std::string, std::string> picture_data_url(const std::string& path, bool knows_bmp, bool follow_links) {
  auto file = platform::OpenFile::open(path, follow_links);
  if (!file) return std::unexpected(system_text(file.error()));
  // Turns a file that is already too large away before any of it is read.
  if (file->size() > k_picture_cap) return std::unexpected("That picture is too big to show here.");
  // Asks for one byte more than the cap to notice a file that grew after its size was taken:
  // 33554432 bytes still pass, 33554433 don't.
  auto bytes = file->read_range(0, k_picture_cap + 1);
  if (!bytes) return std::unexpected(system_text(bytes.error()));
  if (bytes->size() > k_picture_cap) return std::unexpected("That picture is too big to show here.");
  std::string url = fmt::format("data:{};base64,", mime_of(path, knows_bmp));
  base64_append(url, *bytes);
  return url;
}

std::string saved_picture_name(std::string_view given) {
  std::string name;
  size_t kept = 0;
  // Goes by characters and counts only those kept, so "a/b:c.png" becomes "abc.png". U8_NEXT moves
  // i past what it read and gives a negative c for malformed bytes, which are dropped.
  for (int32_t i = 0; i < static_cast<int32_t>(given.size()) && kept < k_saved_name_chars;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(given.data(), i, static_cast<int32_t>(given.size()), c);
    if (c < 0 || !is_name_char(c)) continue;
    // As i has already moved on, start to i spans exactly this character's bytes.
    name.append(given.substr(start, i - start));
    ++kept;
  }
  // Also true of an empty name. Names such as "." and ".." would mean a folder, not a file.
  if (name.find_first_not_of(". ") == std::string::npos) return "Tovan picture.png";
  return name;
}

std::expected<std::string, std::string> decode_sent_bytes(std::string_view data) {
  // Base64 has no comma, so the last one must end the prefix: "data:image/png;base64,QUJD" leaves
  // "QUJD", and text without a comma is taken whole.
  const auto comma = data.rfind(',');
  if (comma != std::string_view::npos) data.remove_prefix(comma + 1);
  data = trim_white_view(data);
  if (auto bytes = base64_decode_strict(data)) return std::move(*bytes);
  return std::unexpected(base64_problem(data).value_or("invalid Base64"));
}

CommandResult cmd_list_pictures(AppState& state, const CommandArgs&) {
  struct Row {
    std::string name;
    int64_t when;
    uint64_t size;
  };
  std::vector<Row> rows;
  // One look at each entry (the listing's own), without following links: this
  // runs on the window's thread.
  auto listed = platform::list_folder(attachments_dir(state));
  // A folder that can't be listed shows as one without pictures, not as an error.
  if (!listed) return std::string("[]");
  for (auto& item : *listed) {
    // Sub-folders, links and special files are no pictures of the folder.
    if (!item.file || item.modified_ns < 0) continue;
    // A name that isn't valid UTF-8 can't go into JSON unchanged, and an altered one would no
    // longer find its file.
    if (!utf8_valid(item.name) || !is_listed_picture(item.name)) continue;
    // Nanoseconds become milliseconds: 1500000000 gives 1500.
    rows.push_back({std::move(item.name), item.modified_ns / 1'000'000, item.size});
  }
  listed->clear();
  // Newest first; pictures of the same millisecond keep the listing's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.when > b.when; });
  std::string out;
  out.reserve(rows.size() * 64 + 2);
  out.push_back('[');
  for (const auto& r : rows) {
    // The text starts as "[", so more than one character means that a row is already there.
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":");
    append_json_string(out, r.name);
    fmt::format_to(std::back_inserter(out), ",\"when\":{},\"size\":{}}}", r.when, r.size);
  }
  out.push_back(']');
  return out;
}

CommandResult cmd_picture_data(AppState& state, const CommandArgs& args) {
  const auto name = args.text("name");
  if (names_another_folder(name)) return std::unexpected(std::string(k_not_in_folder));
  // Like the list and delete, a link in the folder is no picture of it.
  auto url = picture_data_url((attachments_dir(state) / name).string(), false, false);
  if (!url) return std::unexpected(url.error());
  return json_string(*url);
}

// Names with a leading dot are refused too, which covers "." and "..": they hold no separator and
// yet mean folders.
CommandResult cmd_delete_picture(AppState& state, const CommandArgs& args) {
  const auto name = args.text("name");
  // An empty name would name the folder itself.
  if (name.empty() || names_another_folder(name) || name.starts_with('.'))
    return std::unexpected(std::string(k_not_in_folder));
  const auto path = attachments_dir(state) / name;
  // Asks about the entry itself, so that a link fails the check for a plain file instead of
  // passing for the file it points to.
  auto info = platform::file_info(path, false);
  if (!info) return std::unexpected(system_text(info.error()));
  if (info->kind != platform::FileKind::file) return std::unexpected(std::string(k_not_in_folder));
  if (auto removed = platform::remove_file(path); !removed) return std::unexpected(system_text(removed.error()));
  return std::string("null");
}

Task<CommandResult> cmd_make_picture(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string prompt = args.text("prompt");
  std::vector<std::string> images = args.texts("images");
  std::string maker = args.text_or_null("maker").value_or("");
  auto made = co_await make_picture(state, std::move(prompt), std::move(images), std::move(maker));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return json_string(*made);
}

Task<CommandResult> cmd_save_picture(std::shared_ptr<AppState>, CommandArgs args) {
  const auto name = args.text("name");
  const auto data = args.text("data");
  // Decoded before any folder is touched, so bad data leaves nothing behind.
  auto bytes = decode_sent_bytes(data);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto save = [name, bytes = std::move(*bytes)]() -> std::expected<std::string, std::string> {
    const auto folder = platform::downloads_dir();
    if (!folder) return std::unexpected(std::string("No home folder"));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(system_text(ec.value()));
    // The filtered name can't hold a separator, so the file lands directly in the downloads
    // folder.
    const auto target = *folder / saved_picture_name(name);
    platform::ReplaceOptions options;
    options.mode = platform::user_file_mode();
    if (auto written = platform::replace_file(target, bytes, options); !written)
      return std::unexpected(system_text(written.error()));
    return utf8_lossy(target.string());
  };
  auto saved = co_await on_blocking_pool(std::move(save));
  if (!saved) co_return std::unexpected(saved.error());
  co_return json_string(*saved);
}

Task<CommandResult> cmd_save_recording(std::shared_ptr<AppState>, CommandArgs args) {
  auto bytes = decode_sent_bytes(args.text("data"));
  if (!bytes) co_return std::unexpected(bytes.error());
  auto save = [bytes = std::move(*bytes)]() -> std::expected<std::string, std::string> {
    std::error_code ec;
    const auto folder = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(system_text(ec.value()));
    // The file stays after the call, since the window gets its path back.
    auto path = write_new_private_file(folder, bytes);
    if (!path) return std::unexpected(path.error());
    return utf8_lossy(path->string());
  };
  auto saved = co_await on_blocking_pool(std::move(save));
  if (!saved) co_return std::unexpected(saved.error());
  co_return json_string(*saved);
}

}  // namespace tovan
