#include "core/local_api.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tovan {

namespace {

// The open doors, by the state whose server left them. A state cannot go
// while its server runs (the router holds it), and a stopping server takes its
// door out, so an entry never outlives its state.
struct Doors {
  std::mutex mutex;
  std::vector<std::pair<const AppState*, std::shared_ptr<const LocalApiDoor>>> open;
};

Doors& doors() {
  static Doors* d = new Doors;  // never destroyed: tasks may ask while the program ends
  return *d;
}

}  // namespace

std::shared_ptr<const LocalApiDoor> local_api_door(AppState& state, uint16_t port) {
  auto& d = doors();
  std::lock_guard lock(d.mutex);
  for (const auto& [owner, door] : d.open)
    if (owner == &state && door->port == port) return door;
  return nullptr;
}

void open_local_api_door(AppState& state, std::shared_ptr<const LocalApiDoor> door) {
  std::shared_ptr<const LocalApiDoor> replaced;  // let go of outside the lock
  auto& d = doors();
  std::lock_guard lock(d.mutex);
  auto it = std::find_if(d.open.begin(), d.open.end(), [&](const auto& e) { return e.first == &state; });
  if (it == d.open.end()) {
    if (door) d.open.emplace_back(&state, std::move(door));
  } else if (door) {
    replaced = std::exchange(it->second, std::move(door));
  } else {
    replaced = std::move(it->second);
    d.open.erase(it);
  }
}

void close_local_api_door(AppState& state, const LocalApiDoor* door) {
  std::shared_ptr<const LocalApiDoor> closed;  // let go of outside the lock
  auto& d = doors();
  std::lock_guard lock(d.mutex);
  auto it = std::find_if(d.open.begin(), d.open.end(),
                         [&](const auto& e) { return e.first == &state && e.second.get() == door; });
  if (it == d.open.end()) return;
  closed = std::move(it->second);
  d.open.erase(it);
}

}  // namespace tovan
