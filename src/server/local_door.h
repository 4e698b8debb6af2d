#pragma once
// The server's door for requests made inside the program (core/local_api.h):
// each goes through the router exactly as one that came on a connection from
// 127.0.0.1, and its reply is handed over as the connection's reader would
// have read it.
#include <cstdint>
#include <memory>

#include "core/local_api.h"
#include "server/router.h"

namespace tovan {

std::shared_ptr<const LocalApiDoor> make_local_api_door(std::shared_ptr<const Router> router, uint16_t port);

}  // namespace tovan
