#include "models/models.h"

#include "core/async.h"

namespace tovan {

Task<std::vector<ModelEntry>> gather_models(std::shared_ptr<AppState> state) {
  auto turn = co_await state->refresh_lock->lock();
  // The backends' own listings arrive with the chat backends.
  std::vector<ModelEntry> models;
  std::map<std::string, std::string> backends;
  {
    std::lock_guard lock(state->models_mutex);
    state->models = models;
  }
  {
    std::lock_guard lock(state->backends_mutex);
    state->backends = std::move(backends);
  }
  persist_settings(*state);
  emit_state_changed(*state);
  app_log(*state, "info", "The model list is not built in this version yet.");
  co_return models;
}

}  // namespace tovan
