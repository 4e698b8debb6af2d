/*
 * Turns the PC's identity into JSON text and back, and settles at start-up whether the stored
 * record or the settings win. Loading and saving each take the store's lock before touching the
 * file. Reconciling changes only the settings in memory and reports through `write` whether a save
 * is due; later changes show up by comparing the settings with the last written record.
 */
#include "core/identity.h"

#include <array>

#include "core/store.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan {

namespace {
// Reading and writing share this table, so a changed key alters both at once.
constexpr std::array<JsonField<Identity>, 3> k_identity_fields = {
    json_field<&Identity::pc_id>("pc_id", true), json_field<&Identity::pc_secret>("pc_secret", true),
    json_field<&Identity::access_code>("access_code", true)};
}  // namespace

JsonStatus read_json(const Json& v, Identity& out) {
  // Filled separately so that a failed read leaves `out` untouched.
  Identity fresh;
  if (auto r = read_record<Identity>(v, k_identity_fields, fresh, RecordForm::object_or_array); !r) return r;
  out = std::move(fresh);
  return {};
}

std::string identity_json_text(const Identity& identity) {
  return pretty_json_text(write_record<Identity>(identity, k_identity_fields));
}

std::optional<Identity> parse_identity(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  Identity identity;
  if (!read_json(*value, identity)) return std::nullopt;
  return identity;
}

std::optional<Identity> load_identity(const std::filesystem::path& data_dir) {
  const StoreFile store(data_dir / k_identity_file_name);
  const auto held = store.lock();
  auto stored = load_store<Identity>(store, held, parse_identity);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::expected<void, std::string> save_identity(const std::filesystem::path& data_dir, const Identity& identity) {
  if (auto made = platform::create_private_dir(data_dir); !made) return std::unexpected(std::move(made.error().text));
  const StoreFile store(data_dir / k_identity_file_name);
  const auto held = store.lock();
  if (auto saved = store.save(held, identity_json_text(identity)); !saved) return std::unexpected(std::move(saved.error().text));
  return {};
}

Identity identity_of(const Settings& settings) {
  return {settings.pc_id, settings.pc_secret, settings.access_code};
}

bool identity_changed(const Settings& settings, const Identity& last_written) {
  return identity_of(settings) != last_written;
}

IdentityReconciliation reconcile_identity(Settings& settings, const std::optional<Identity>& stored,
                                          bool file_has_access_code) {
  // A record with an empty pc_id is ignored whole, even if it holds an access code.
  if (stored && !stored->pc_id.empty()) {
    settings.pc_id = stored->pc_id;
    settings.pc_secret = stored->pc_secret;
    IdentityReconciliation taken{*stored, false, {"pc_id", "pc_secret"}};
    // With "A" stored and "B" in the settings file, "B" stays in the settings while on_disk keeps
    // "A" and write stays false; identity_changed against on_disk then gives true.
    const bool settings_code_wins = file_has_access_code && !settings.access_code.empty();
    if (!settings_code_wins) {
      settings.access_code = stored->access_code;
      // An empty stored code is still copied above, but not reported as taken.
      if (!stored->access_code.empty()) taken.taken.emplace_back("access_code");
    }
    return taken;
  }
  return {identity_of(settings), true};
}

}  // namespace tovan
