#include "models/attachments.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "models/chat_messages.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path attachments_dir(AppState& state) {
  const auto chosen = trim_white(settings_snapshot(state).claude_reply_dir);
  if (!chosen.empty()) return fs::path(chosen);
  return program_folder() / "attachments";
}

namespace {

constexpr size_t k_name_bytes = 255;

// A file name of the phone's that can't leave the folder or hide in it.
std::string clean_file_name(std::string_view given) {
  std::string name;
  for (char c : given) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || u == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    name += bad ? '_' : c;
  }
  name = utf8_lossy(name);
  if (trim_white(name).empty()) return "file";
  if (name == "." || name == "..") return "file";
  return name;
}

// Cuts the stem so that stem + suffix + extension fits in k_name_bytes,
// never inside a character.
std::string fit_name(std::string_view stem, std::string_view suffix, std::string_view ext) {
  const size_t room = k_name_bytes > suffix.size() + ext.size() ? k_name_bytes - suffix.size() - ext.size() : 0;
  size_t keep = std::min(stem.size(), room);
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return std::string(stem.substr(0, keep)) + std::string(suffix) + std::string(ext);
}

// The name, clipped, and made unique among those already used: "a (2).txt".
std::string unique_name(const std::string& name, std::set<std::string>& used) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0 && name.size() - dot < k_name_bytes / 2;
  const std::string_view stem = has_ext ? std::string_view(name).substr(0, dot) : std::string_view(name);
  const std::string_view ext = has_ext ? std::string_view(name).substr(dot) : std::string_view();
  std::string candidate = fit_name(stem, "", ext);
  for (int n = 2; used.contains(candidate); ++n) candidate = fit_name(stem, fmt::format(" ({})", n), ext);
  used.insert(candidate);
  return candidate;
}

const std::string* text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> data_url_bytes(const std::string* url) {
  if (!url) return std::nullopt;
  const auto mark = url->find("base64,");
  if (mark == std::string::npos) return std::nullopt;
  return base64_decode_strict(trim_white(std::string_view(*url).substr(mark + 7)));
}

// A fresh folder of its own for one message: made exclusively, so two calls
// never share one. Private in the program's own folder; in a folder the user
// chose, it and its files follow the user's umask, as the user's own files do.
struct MessageFolder {
  fs::path path;
  unsigned file_mode = 0600;
};

std::optional<MessageFolder> make_message_folder(const fs::path& folder) {
  auto file_mode = make_files_folder(folder);
  if (!file_mode) return std::nullopt;
  const bool private_folder = (*file_mode & 077) == 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 0; n < 100; ++n) {
    fs::path sub = folder / (n == 0 ? std::to_string(ns) : fmt::format("{}-{}", ns, n));
    std::error_code ec;
    if (fs::create_directory(sub, ec)) {
      if (private_folder) fs::permissions(sub, fs::perms::owner_all, fs::perm_options::replace, ec);
      return MessageFolder{std::move(sub), *file_mode};
    }
    if (ec && ec != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> save_message_attachments(const fs::path& folder, const nlohmann::json& content) {
  std::vector<fs::path> saved;
  if (!content.is_array()) return saved;
  std::optional<MessageFolder> sub;
  bool sub_failed = false;
  std::set<std::string> used;
  size_t n = 0;
  for (const auto& part : content) {
    ++n;
    const std::string* type = text_at(part, "type");
    if (!type) continue;
    std::string name;
    std::optional<std::string> bytes;
    if (*type == "file") {
      if (auto uploaded = find_uploaded_file(part, folder)) {
        saved.push_back(*uploaded);
        continue;
      }
      const json& file = field_or_null(part, "file");
      const std::string* given = text_at(file, "filename");
      name = clean_file_name(given ? *given : std::string("file"));
      bytes = data_url_bytes(text_at(file, "file_data"));
    } else if (*type == "image_url") {
      name = fmt::format("picture-{}.jpg", n);
      bytes = data_url_bytes(text_at(field_or_null(part, "image_url"), "url"));
    } else {
      continue;
    }
    if (!bytes) continue;
    if (!sub && !sub_failed) {
      sub = make_message_folder(folder);
      sub_failed = !sub;
    }
    if (!sub) continue;
    const fs::path target = sub->path / unique_name(name, used);
    // The folder is new and only ours: the file is written in place, since a
    // temporary name beside a 255-byte name would be too long.
    if (platform::append_to_file(target, *bytes, sub->file_mode))
      saved.push_back(target);
    else
      (void)platform::remove_file(target);
  }
  return saved;
}

}  // namespace tovan
