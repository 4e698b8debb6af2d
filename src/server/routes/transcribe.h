#pragma once
// The phone's transcription of a video it uploaded: POST starts it (once per
// video, again only after a failure), GET tells how far it is.
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

// POST /v1/tovan/transcribe {path} → {state, percent, text, transcript, error}.
Task<Response> transcribe_start(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/transcribe?path= → the same record.
Task<Response> transcribe_status(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
