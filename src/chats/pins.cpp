/*
 * Folds arriving pins into the JSON object kept on disk, holding one lock from load to save so
 * that no other holder of it can write in between and have its pins overwritten by an older map.
 */
#include "chats/pins.h"

#include <fmt/format.h>

#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/state.h"
#include "core/store.h"
#include "core/utf8.h"

namespace tovan::chats {

namespace fs = std::filesystem;

namespace {

int64_t pin_at(const json& pin) { return int64_field(pin, "at").value_or(0); }

}  // namespace

fs::path pins_path(const fs::path& settings_path) {
  const fs::path parent = settings_path.parent_path();
  return parent.empty() ? fs::path("pins.json") : parent / "pins.json";
}

std::expected<json, std::string> merge_pins(const fs::path& settings_path, const json& body) {
  const StoreFile file(pins_path(settings_path));
  const auto held = file.lock();

  auto loaded = load_store<json>(file, held, [](std::string_view bytes) -> std::optional<json> {
    // Bytes that are not UTF-8 become a discarded value, which is no object either, so one check
    // refuses both.
    json parsed = utf8_valid(bytes) ? parse_other_json(bytes) : json(json::value_t::discarded);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  });
  if (!loaded) return std::unexpected(fmt::format("Couldn't read pins.json: {}", loaded.error().system_text()));
  json stored = loaded->value_or(json::object());

  if (body.is_object()) {
    for (const auto& [key, pin] : body.items()) {
      auto it = stored.find(key);
      const int64_t old_at = it == stored.end() ? -1 : pin_at(*it);
      // Strictly later: against a stored 5, an arriving 5 changes nothing and 6 replaces it. A new
      // key gets in with 0 but not with -1.
      if (pin_at(pin) > old_at) stored[key] = pin;
    }
  }

  std::string text;
  try {
    text = compact_json(stored);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto saved = file.save(held, text); !saved) return std::unexpected(unsaved_change_text(saved.error().system_text()));
  return stored;
}

}  // namespace tovan::chats
