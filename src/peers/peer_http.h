#pragma once
// Requests to other copies of this program, whose answers are read only up to
// a cap: a foreign server can't make this PC hold a large body.
#include <cstddef>

#include "core/http_client.h"

namespace tovan {

inline constexpr size_t k_peer_answer_cap = 64 * 1024;

struct CappedAnswer {
  HttpResponse response;  // body: at most the cap
  bool over = false;      // the answer's body was longer
};

// With stop_when_over the request ends at the cap (an error comes back);
// otherwise the rest of the body is read and dropped.
HttpResult<CappedAnswer> send_with_capped_answer(const HttpClientConfig& client, const HttpRequest& request, size_t cap,
                                                 bool stop_when_over);

}  // namespace tovan
