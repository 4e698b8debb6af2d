/*
 * Decodes Base64 text to bytes, makes sure the folder for them exists, then writes them there
 * under a new name; text that fails to decode ends the work before the disk is touched.
 */
#include "models/created_pictures.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/codes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

fs::path created_dir() { return program_folder() / "created"; }

void save_created_picture(std::string_view base64_text) {
  const auto bytes = base64_decode_strict(trim_white(base64_text));
  if (!bytes) return;
  const fs::path folder = created_dir();
  if (auto made = make_files_folder(folder); !made) {
    file_log("err", made.error());
    return;
  }
  // Three bytes give exactly four Base64 characters, so two pictures saved in one millisecond are
  // unlikely to share a name.
  const auto tag = random_bytes(3);
  const std::string name =
      fmt::format("made-{}-{}.png", now_ms(), base64url_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())));
  if (auto saved = platform::replace_file(folder / name, *bytes); !saved) file_log("err", saved.error().text);
}

}  // namespace tovan
