#include "peers/relay_request.h"

#include <fmt/format.h>

#include <atomic>
#include <string_view>

#include "core/base64.h"
#include "core/json_fields.h"
#include "core/local_call.h"
#include "core/text_utils.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_call.h"

namespace tovan {

namespace {

constexpr std::string_view k_not_this_pc = "That isn't an address on this PC.";
constexpr std::string_view k_too_many = "Tovan Desktop isn't answering: too many requests from the phone at once.";
// Relayed requests in flight at once: room for the phone's long streams and
// tool runs, while a flood from the relay costs this PC's own requests no more
// than 64 loopback connections.
constexpr int k_relayed_in_flight = 64;
std::atomic<int> g_in_flight{0};

std::string text_or(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// The path as an address part: bytes an address may not hold are escaped, so
// the path can neither leave 127.0.0.1 nor smuggle a line break into the head.
std::string escaped_path(std::string_view path) {
  static constexpr std::string_view unsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || unsafe.find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

void start_relay_request(std::shared_ptr<AppState> state, std::shared_ptr<RelayQueue> queue, nlohmann::json frame,
                         std::shared_ptr<RelayRequestHandle> handle, boost::asio::any_io_executor executor) {
  const auto id = text_or(frame, "id", "");
  auto answer_now = [&](std::string_view message) {
    queue->push(relay_err_frame(id, message), handle.get());
    handle->finished = true;
  };
  if (g_in_flight.fetch_add(1) >= k_relayed_in_flight) {
    g_in_flight.fetch_sub(1);
    answer_now(k_too_many);
    return;
  }
  struct Slot {
    bool held = true;
    ~Slot() {
      if (held) g_in_flight.fetch_sub(1);
    }
  } slot;

  const auto path = text_or(frame, "path", "/");
  if (path.empty() || path.front() != '/') {
    answer_now(k_not_this_pc);
    return;
  }
  LocalCall call;
  call.id = id;
  call.port = settings_snapshot(*state).port;
  call.door = local_api_door(*state, call.port);
  call.target = escaped_path(path);
  auto method = text_or(frame, "method", "GET");
  call.method = is_method_token(method) ? method : "GET";
  if (auto body = base64_decode_strict(text_or(frame, "body", ""))) call.body = std::move(*body);
  const nlohmann::json* given = field(frame, "headers");
  const nlohmann::json& headers = given ? *given : null_json();
  call.headers = {
      {"authorization", text_or(headers, "authorization", "")},
      {"content-type", text_or(headers, "content-type", "application/json")},
      {"x-tovan-bridge-client", text_or(frame, "client", "phone")},
      {"x-tovan-device", text_or(headers, "x-tovan-device", "")},
      {"x-tovan-device-name", text_or(headers, "x-tovan-device-name", "")},
      // Proves to the throttle that the relay task sent it; never from the frame.
      {std::string(k_local_call_header), local_call_secret()},
  };
  for (const auto& [name, value] : call.headers) {
    // A value with a line break or other control byte could add headers of its own.
    if (has_control_byte(value)) {
      answer_now(fmt::format("Tovan Desktop isn't answering: invalid value for the header {}", name));
      return;
    }
  }
  // A redirect is the phone's to follow: the call never follows one.
  slot.held = false;
  start_local_call(std::move(call), std::move(queue), handle, std::move(executor), [handle] {
    handle->finished = true;
    g_in_flight.fetch_sub(1);
  });
}

int relayed_in_flight_for_tests() { return g_in_flight.load(); }

}  // namespace tovan
