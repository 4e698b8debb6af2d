#pragma once
// This PC's own API reached from inside the program: the running server
// leaves a door for its state, through which a request made here (the relay's)
// goes straight to the router, with no loopback connection and no HTTP text
// written and parsed again on each side.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/state.h"

namespace tovan {

// One request as a caller on 127.0.0.1 would send it.
struct LocalApiCall {
  std::string method;
  std::string target;  // path and query, escaped as on the wire
  HttpHeaders headers;  // checked for control bytes by the caller
  std::string body;
  // Fired when the caller gives up: the handler sees its caller gone, as when
  // a connection closes.
  std::shared_ptr<StopSignal> abandoned = std::make_shared<StopSignal>();
};

// Where the answer goes, in order: head once, then the body piece by piece as
// the handler makes it (never empty; a large one is not split), then the
// door's task ends. Either returns false when the caller wants no more.
struct LocalApiSink {
  // The content type as a connection's reader would see it; nothing when the
  // answer carries none.
  std::function<bool(int status, std::optional<std::string_view> content_type)> head;
  std::function<boost::asio::awaitable<bool>(std::string_view piece)> piece;
};

struct LocalApiDoor {
  uint16_t port = 0;  // the port the server listens on
  // Serves the call; false (with nothing sent to the sink) when the server
  // has gone meanwhile.
  std::function<boost::asio::awaitable<bool>(LocalApiCall call, std::shared_ptr<LocalApiSink> sink)> serve;
};

// The running server's door when it listens on that port; nothing otherwise
// (stopped, starting, or on another port), and the caller then goes through
// a socket like anyone else.
std::shared_ptr<const LocalApiDoor> local_api_door(AppState& state, uint16_t port);
// Set by the server once it listens (nullptr: none); cleared, when still its
// own, as it stops.
void open_local_api_door(AppState& state, std::shared_ptr<const LocalApiDoor> door);
void close_local_api_door(AppState& state, const LocalApiDoor* door);

}  // namespace tovan
