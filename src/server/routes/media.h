#pragma once
// The phone's media feature: what this PC is and where its API answers, a
// pass-through to the AI tools listening on its loopback ports (ComfyUI above
// all), ComfyUI's job progress, starting ComfyUI, and the machine's figures.
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_media_label = "Tovan Media";

// GET /v1/tovan/media/hello → {client_id, has, kind, lan, name, version}.
Task<Response> media_hello(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// Any method on /v1/tovan/media/tool/{port}/{*rest} → the tool's answer on
// 127.0.0.1:{port}, streamed; 502 "nothing on that port" without one.
Task<Response> media_tool_proxy(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/media/progress?port=&seen= → the port's jobs and preview.
Task<Response> media_progress(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// GET /v1/tovan/media/status → {comfy, disk, gpus, ram}.
Task<Response> media_status(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/media/start-comfy?port= → starts ~/ComfyUI on that port.
Task<Response> start_comfy(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

}  // namespace tovan
