#pragma once
// The phone's chunked upload: a file of any size put together from pieces,
// each one request, in a folder of its own under the attachments folder.
#include <cstddef>
#include <memory>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

Task<Response> upload_piece(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

#ifdef TOVAN_TEST_HOOKS
// Forgets what memory holds of uploads, as a restart of the program would.
void forget_uploads_for_tests();
// How many uploads memory holds.
size_t uploads_in_memory_for_tests();
#endif

}  // namespace tovan
