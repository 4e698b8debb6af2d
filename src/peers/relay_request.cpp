#include "peers/relay_request.h"

#include <fmt/format.h>

#include <atomic>
#include <string_view>

#include "core/base64.h"
#include "core/json_fields.h"
#include "core/local_call.h"
#include "core/runtime.h"
#include "core/text_utils.h"
#include "peers/relay_frames.h"

namespace tovan {

namespace {

constexpr std::string_view k_not_this_pc = "That isn't an address on this PC.";
constexpr std::string_view k_too_many = "Tovan Desktop isn't answering: too many requests from the phone at once.";
// Relayed requests in flight at once. Each holds a blocking thread for its
// whole life (a long stream or a tool run included); the cap keeps most of the
// pool for this PC's own requests, whatever the relay sends.
constexpr int k_relayed_in_flight = 64;
std::atomic<int> g_in_flight{0};
// The most of a local answer read at once and sent as one "data" frame.
constexpr size_t k_relay_piece = 256 * 1024;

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

void relay_request(AppState& state, RelayQueue& queue, const nlohmann::json& frame, RelayRequestHandle& handle) {
  const auto id = text_or(frame, "id", "");
  const auto path = text_or(frame, "path", "/");
  const auto port = settings_snapshot(state).port;
  if (path.empty() || path.front() != '/') {
    queue.push(relay_err_frame(id, k_not_this_pc), &handle);
    return;
  }

  HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, escaped_path(path));
  auto method = text_or(frame, "method", "GET");
  request.method = is_method_token(method) ? method : "GET";
  if (auto body = base64_decode_strict(text_or(frame, "body", ""))) request.body = std::move(*body);
  const nlohmann::json* given = field(frame, "headers");
  const nlohmann::json& headers = given ? *given : null_json();
  request.headers = {
      {"authorization", text_or(headers, "authorization", "")},
      {"content-type", text_or(headers, "content-type", "application/json")},
      {"x-tovan-bridge-client", text_or(frame, "client", "phone")},
      {"x-tovan-device", text_or(headers, "x-tovan-device", "")},
      {"x-tovan-device-name", text_or(headers, "x-tovan-device-name", "")},
      // Proves to the throttle that the relay task sent it; never from the frame.
      {std::string(k_local_call_header), local_call_secret()},
  };
  for (const auto& [name, value] : request.headers) {
    // A value with a line break or other control byte could add headers of its own.
    if (has_control_byte(value)) {
      queue.push(relay_err_frame(id, fmt::format("Tovan Desktop isn't answering: invalid value for the header {}", name)),
                 &handle);
      return;
    }
  }
  request.follow_redirects = false;  // a redirect is the phone's to follow
  // Pieces still go on as they arrive; on a fast local answer larger reads
  // mean fewer frames, each costing a lock, a wake-up and a websocket header.
  request.receive_buffer = k_relay_piece;
  request.cancel = handle.cancel;

  bool head_sent = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](int status, const HttpHeaders& answer_headers) {
    auto type = find_header(answer_headers, "content-type");
    const std::string content_type = type && is_visible_ascii(*type) ? *type : "application/json";
    head_sent = true;
    return queue.push(relay_head_frame(id, status, content_type), &handle);
  };
  handlers.gather = k_relay_piece;
  handlers.on_chunk = [&](std::string_view piece) {
    if (piece.empty()) return true;
    return queue.push_waiting(relay_data_frame(id, piece, queue.spares().take()), handle);
  };
  auto result = http_stream(state.http_client, request, handlers);
  if (!result && !head_sent) {
    if (!result.error().cancelled)
      queue.push(relay_err_frame(id, fmt::format("Tovan Desktop isn't answering: {}", result.error().message)),
                 &handle);
    return;
  }
  queue.push(relay_end_frame(id), &handle);
}

void start_relay_request(std::shared_ptr<AppState> state, std::shared_ptr<RelayQueue> queue, nlohmann::json frame,
                         std::shared_ptr<RelayRequestHandle> handle) {
  if (g_in_flight.fetch_add(1) >= k_relayed_in_flight) {
    g_in_flight.fetch_sub(1);
    queue->push(relay_err_frame(text_or(frame, "id", ""), k_too_many), handle.get());
    handle->finished = true;
    return;
  }
  submit_blocking([state = std::move(state), queue = std::move(queue), frame = std::move(frame),
                   handle = std::move(handle)] {
    struct Finish {
      RelayRequestHandle& h;
      ~Finish() {
        h.finished = true;
        g_in_flight.fetch_sub(1);
      }
    } finish{*handle};
    relay_request(*state, *queue, frame, *handle);
  });
}

}  // namespace tovan
