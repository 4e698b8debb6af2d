#pragma once
// The phone's chunked upload: a file of any size put together from pieces,
// each one request, in a folder of its own under the attachments folder.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
// The ranges file read as a restart reads it, written back as the route
// writes it; nothing when it doesn't read.
std::optional<std::string> reread_upload_ranges_for_tests(const std::filesystem::path& file);
#endif

}  // namespace tovan
