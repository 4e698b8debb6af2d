#pragma once
// Following ComfyUI's jobs for the phone: one watcher per loopback port,
// connected to ComfyUI's websocket, fills that port's status (its jobs and
// the latest live preview) and the progress route reads it. Watchers start on
// demand and end when the connection does; the statuses stay for the run.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// The client id ComfyUI sends a watcher's messages to; the phone learns it
// from media/hello and queues its prompts under it.
inline constexpr std::string_view k_comfy_client_id = "tovan-desktop-media";
// A port keeps this many jobs; the oldest go first.
inline constexpr size_t k_comfy_jobs_limit = 200;
// A websocket message larger than this ends the watcher.
inline constexpr size_t k_comfy_message_limit = 16 * 1024 * 1024;

struct ComfyPortStatus {
  std::string preview;      // "data:{mime};base64,…" of the latest preview picture
  std::string preview_for;  // the prompt that was running when it came
  std::map<std::string, nlohmann::json> jobs;  // prompt id → {status, value, max, error}
  std::deque<std::string> job_order;           // the jobs' ids by first appearance
  uint64_t preview_seq = 0;                    // previews received so far
  bool watching = false;                       // a watcher runs or connects
};

// Merges the patch's members into the job's object (made when missing).
void merge_port_status(ComfyPortStatus& status, const std::string& prompt_id, const nlohmann::json& patch);
// One text message of ComfyUI's websocket; current is the watcher's current
// prompt id (execution_start changes it). Past k_comfy_jobs_limit jobs the
// oldest go, never the current one's.
void apply_comfy_text(ComfyPortStatus& status, std::string& current, std::string_view message);
// One binary message: a preview picture when its event type is 1.
void apply_comfy_binary(ComfyPortStatus& status, const std::string& current, std::string_view message);

// Whether the port may be watched: 1024 and above, and not the API's own.
bool is_comfy_port(AppState& state, uint16_t port);
// Makes sure the port has a status and a running watcher (never for a port
// is_comfy_port refuses). Returns at once.
void watch_comfy_port(std::shared_ptr<AppState> state, uint16_t port);

// The progress reply: {jobs, preview (only when seen differs from
// preview_seq), preview_for, preview_seq}; the empty reply for a port
// without a status.
nlohmann::json comfy_progress(uint16_t port, uint64_t seen);

#ifdef TOVAN_TEST_HOOKS
std::optional<ComfyPortStatus> comfy_port_status_for_tests(uint16_t port);
void reset_comfy_statuses_for_tests();
#endif

}  // namespace tovan
