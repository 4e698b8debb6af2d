#pragma once
// The request guard that every guarded route runs before its own work, and
// the one JSON shape of the routes' error replies.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_bridge_client_header = "x-tovan-bridge-client";
inline constexpr std::string_view k_device_header = "x-tovan-device";
inline constexpr std::string_view k_device_name_header = "x-tovan-device-name";

inline constexpr std::string_view k_unlinked_text =
    "This device was unlinked from this PC. Scan the square in Tovan Desktop again to link it.";
inline constexpr std::string_view k_unverified_text =
    "This phone isn't verified yet. In Tovan: Settings → Tovan Desktop (your PC), enter the 6-digit code from "
    "your authenticator app and tap Verify.";

// {"error":{"message":…,"type":…}} as compact text.
std::string error_body(std::string_view message, std::string_view type = "tovan_desktop");
// Logs the message with kind "err" and answers it as an error body; a status
// outside 100..999 becomes 502.
Response error_response(AppState& state, int status, std::string_view message);
// A refused caller: the same reply, and the file log's line names the caller's
// address. A 401 counts as an access refusal for the throttle.
Response refusal_response(AppState& state, const Request& req, int status, std::string_view message);

struct BearerCredential {
  std::string code;
  std::string token;  // after the first "."; empty when none
};
BearerCredential split_bearer(const Request& req);
// Compared in constant time once the lengths agree; an empty access code in
// the settings admits nobody.
bool access_code_matches(AppState& state, const Request& req);

struct DeviceHeaders {
  std::string id;    // at most 64 characters and "…"
  std::string name;  // at most 48 characters and "…"
};
DeviceHeaders read_device_headers(const Request& req);

// An Origin, "sec-fetch-site" or "sec-fetch-mode" header: a web page sent it.
bool is_web_page_request(const Request& req);
// Whether the caller's socket on this PC belongs to the user this program
// runs as: another account on the same PC is no agent of this user's.
bool is_this_users_caller(const Request& req);
// From this PC and this user, not relayed, not from a web page: the
// loopback-only routes' rule.
bool is_loopback_program(const Request& req);
// The same for agents: Node's fetch sends sec-fetch-mode on every request, so
// only Origin or sec-fetch-site (a browser sends one on every POST) mark a page.
bool is_agent_program(const Request& req);
// This program's own call to its API: a loopback-only caller that also shows
// the per-run secret (the window's calls and the agents' chat tools).
bool is_own_program_call(const Request& req);
// The relayed client a request names, when the relay task sent it: from this
// PC, with the per-run secret and a client name of visible ASCII. A request
// naming a client without the secret is a plain caller on this PC.
std::optional<std::string_view> relayed_client(const Request& req);
// Tells the throttle that the caller passed an access check (once).
void note_access_passed(Request& req);

// The guard's first step alone: the 401 for a wrong access code, or nothing.
std::optional<Response> guard_access_refusal(AppState& state, const Request& req, std::string_view label);
// The guard's steps after the access code (unlinked devices, two-step
// verification, recording the device). Reads only memory and never waits for
// a write; the devices must be loaded (devices_loaded) when the request names
// one.
std::optional<Response> guard_device_steps(const std::shared_ptr<AppState>& state, const Request& req);
// The whole guard: nothing when the caller is admitted, else the reply to send
// back unchanged.
Task<std::optional<Response>> guard_request(std::shared_ptr<AppState> state, std::shared_ptr<Request> req,
                                            std::string label);

}  // namespace tovan
