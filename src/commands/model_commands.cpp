/*
 * Switches a model on or off in both the settings and the loaded list, or gathers the list anew.
 * The two mutexes are taken one after the other, so neither is held while waiting for the other.
 */
#include <algorithm>

#include "commands/commands.h"
#include "core/async.h"
#include "models/models.h"

namespace tovan {

CommandResult cmd_set_model_enabled(AppState& state, const CommandArgs& args) {
  const auto id = args.text("id");
  const bool enabled = args.flag("enabled");
  {
    std::lock_guard lock(state.settings_mutex);
    auto& disabled = state.settings.disabled;
    // Erasing first keeps the id listed at most once, however often the model is switched off.
    std::erase(disabled, id);
    if (!enabled) disabled.push_back(id);
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  {
    std::lock_guard lock(state.models_mutex);
    auto it = std::find_if(state.models.begin(), state.models.end(), [&](const ModelEntry& e) { return e.id == id; });
    if (it != state.models.end()) it->enabled = enabled;
  }
  // Switching a model needs no refresh: the list already holds it.
  emit_state_changed(state);
  // A failed save is reported last, so the model list is switched and announced either way.
  if (!saved) return std::unexpected(saved.error());
  return std::string("null");
}

Task<CommandResult> cmd_refresh_models(std::shared_ptr<AppState> state, CommandArgs) {
  co_await gather_models(std::move(state));
  co_return std::string("null");
}

}  // namespace tovan
