#pragma once
// One request to a model's service whose answer is read as it arrives: the
// transfer runs on the run time's event loop (a request with a body read piece
// by piece, or pinned to an address, on the blocking pool) and hands over its
// head, its pieces and its end; tasks wait for them without holding a thread.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/http_client.h"

namespace tovan {

struct UpstreamOptions {
  // A 2xx answer's body comes piece by piece (next_upstream_piece); the body
  // of any other answer, and every body when false, is gathered whole.
  bool stream = true;
  // With stream: the body of an answer of any status comes piece by piece.
  bool stream_every_status = false;
  // Pieces the reader has not taken yet beyond this many bytes hold the
  // transfer back, so a slow reader costs no more than this.
  size_t queued_bytes_limit = std::numeric_limits<size_t>::max();
  // With stream: what one read off the connection brings is joined into
  // pieces of up to this many bytes (HttpStreamHandlers::gather), so a large
  // answer crosses to the reader in few pieces; 0 hands on every slice.
  size_t gather = 0;
};

// What is known of the transfer so far.
struct UpstreamProgress {
  bool head = false;  // the answer's head arrived
  int status = 0;
  HttpHeaders headers;  // the answer's, once its head arrived
  bool streamed = false;  // its body comes piece by piece
  bool ended = false;
  std::optional<HttpError> error;  // why it ended early, once ended
  bool stopped = false;            // stop_upstream was called
};

struct UpstreamTransfer;

std::shared_ptr<UpstreamTransfer> start_upstream_transfer(HttpClientConfig client, HttpRequest request,
                                                          UpstreamOptions options);

UpstreamProgress upstream_progress(UpstreamTransfer& transfer);

// Returns once the head arrived or the transfer ended without one.
Task<UpstreamProgress> wait_for_upstream_head(std::shared_ptr<UpstreamTransfer> transfer);

// The next piece of a streamed body; nullopt at its end (the progress's error
// says whether it broke off).
Task<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamTransfer> transfer);

// The gathered body once the transfer ended; empty when it failed.
Task<std::string> whole_upstream_body(std::shared_ptr<UpstreamTransfer> transfer);

// Nobody reads any more: the transfer stops, also while it waits for a silent
// service or for the reader to make room.
void stop_upstream(UpstreamTransfer& transfer);

// Stops the transfer when dropped while armed (the task that waits for it
// went away).
struct StopUpstreamOnDrop {
  std::shared_ptr<UpstreamTransfer> transfer;
  bool armed = true;
  ~StopUpstreamOnDrop() {
    if (armed) stop_upstream(*transfer);
  }
};

}  // namespace tovan
