#pragma once
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/state.h"

namespace tovan {

// One refresh of the model list: waits its turn (one refresh at a time, in
// the order asked), builds the list and the backend statuses, replaces models
// then backends, saves and announces the settings.
boost::asio::awaitable<std::vector<ModelEntry>> gather_models(std::shared_ptr<AppState> state);

}  // namespace tovan
