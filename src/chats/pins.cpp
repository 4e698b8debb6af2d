#include "chats/pins.h"

#include <fmt/format.h>

#include <mutex>

#include "core/fast_json.h"
#include "core/json_fields.h"
#include "chats/store_files.h"
#include "core/files.h"
#include "core/utf8.h"

namespace tovan::chats {

namespace fs = std::filesystem;

namespace {

std::mutex& pins_lock() {
  static std::mutex lock;
  return lock;
}

int64_t pin_at(const json& pin) { return int64_field(pin, "at").value_or(0); }

}  // namespace

fs::path pins_path(const fs::path& settings_path) {
  const fs::path parent = settings_path.parent_path();
  return parent.empty() ? fs::path("pins.json") : parent / "pins.json";
}

std::expected<json, std::string> merge_pins(const fs::path& settings_path, const json& body) {
  const fs::path file = pins_path(settings_path);
  std::lock_guard lock(pins_lock());

  auto bytes = read_store_file(file);
  if (!bytes) return std::unexpected(fmt::format("Couldn't read pins.json: {}", bytes.error()));
  json stored = json::object();
  if (*bytes) {
    json parsed = utf8_valid(**bytes) ? parse_other_json(**bytes) : json(json::value_t::discarded);
    if (parsed.is_object())
      stored = std::move(parsed);
    else
      keep_bad_copy(file);
  }

  if (body.is_object()) {
    for (const auto& [key, pin] : body.items()) {
      auto it = stored.find(key);
      const int64_t old_at = it == stored.end() ? -1 : pin_at(*it);
      if (pin_at(pin) > old_at) stored[key] = pin;
    }
  }

  std::string text;
  try {
    text = compact_json(stored);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  fs::path temp = file;
  temp += ".tmp";
  if (auto written = replace_store_file(file, temp, text); !written) return std::unexpected(written.error());
  return stored;
}

}  // namespace tovan::chats
