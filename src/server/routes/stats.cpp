#include "server/routes/stats.h"

#include "media/pc_stats.h"

namespace tovan {

Task<Response> stats_get(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  Json stats = Json::object();
  try {
    auto collect = [] { return collect_pc_stats(); };
    stats = co_await on_blocking_pool(std::move(collect));
  } catch (...) {
    // A collection that broke off answers the empty object.
  }
  co_return json_response(200, stats);
}

}  // namespace tovan
