#include "core/local_api.h"

namespace tovan {

std::shared_ptr<const LocalApiDoor> local_api_door(AppState& state, uint16_t port) {
  std::lock_guard lock(state.server_mutex);
  if (!state.server.door || state.server.door->port != port) return nullptr;
  return state.server.door;
}

void open_local_api_door(AppState& state, std::shared_ptr<const LocalApiDoor> door) {
  std::lock_guard lock(state.server_mutex);
  state.server.door = std::move(door);
}

void close_local_api_door(AppState& state, const LocalApiDoor* door) {
  std::shared_ptr<const LocalApiDoor> closed;  // let go of outside the lock
  std::lock_guard lock(state.server_mutex);
  if (state.server.door.get() == door) closed = std::exchange(state.server.door, nullptr);
}

}  // namespace tovan
