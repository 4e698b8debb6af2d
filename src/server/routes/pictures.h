#pragma once
// The pictures made on this PC, the phone's half of the picture handshake,
// and pictures asked for by prompt.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

struct CreatedEntry {
  std::string name;
  int64_t time = 0;  // last modified, Unix ms
};

// A PNG of the folder (by its name, in any letter case) modified after 1970.
std::optional<CreatedEntry> created_entry(const std::filesystem::path& file);
// The created pictures, newest first; empty when the folder can't be read.
std::vector<CreatedEntry> list_created(const std::filesystem::path& folder);

// GET /v1/tovan/created → {"pictures": [{name, time}]}.
Task<Response> created_list(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/created/file?name= → the file as image/png.
Task<Response> created_file(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/pictures/wanted → {"wanted": [{id, images, prompt}]}.
Task<Response> pictures_wanted(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/pictures/done {id, image, error} → {"taken": …}.
Task<Response> pictures_done(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/image: the prompt as text, or {prompt, image, images} → image/png.
Task<Response> image_route(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
