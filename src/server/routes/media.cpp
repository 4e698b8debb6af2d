#include "server/routes/media.h"

#include <fmt/format.h>

#include <charconv>

#include "app/app_config.h"
#include "core/codes.h"
#include "core/services.h"
#include "media/comfy.h"
#include "media/comfy_watch.h"
#include "media/tool_link.h"
#include "models/agent_probes.h"
#include "models/attachments.h"
#include "models/chatgpt_tokens.h"
#include "platform/desktop.h"
#include "platform/network.h"
#include "platform/process_control.h"
#include "server/guard.h"
#include "server/router.h"

namespace tovan {

namespace {

constexpr uint16_t k_comfy_default_port = 8188;
constexpr int64_t k_tool_request_limit_ms = 600'000;
// Pieces of the tool's answer that the phone has not taken yet hold the tool
// back beyond this.
constexpr size_t k_tool_queue_limit = 1024 * 1024;
// A large answer (a video, a model file) is read off the tool's socket and
// written to the phone in pieces of up to this size: small pieces cost a
// wakeup and a write each, which held the pass-through to a fraction of the
// loopback's speed.
constexpr size_t k_tool_piece = 256 * 1024;

template <class T>
std::optional<T> read_query_number(const Request& req, std::string_view key) {
  auto text = query_value(req, key);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

uint16_t comfy_port_query(const Request& req) {
  return read_query_number<uint16_t>(req, "port").value_or(k_comfy_default_port);
}

// start-comfy's refusals: a bare message, kept out of the activity log.
Response comfy_refusal(int status, std::string_view message) {
  return json_response(status, Json{{"error", {{"message", message}}}});
}

// The tool's body for the phone; the connection to the tool closes when the
// reply is dropped (the phone went away).
struct ToolBody {
  explicit ToolBody(std::shared_ptr<ToolLink> opened) : link(std::move(opened)) {}
  ~ToolBody() { stop_tool_link(link); }
  ToolBody(const ToolBody&) = delete;
  ToolBody& operator=(const ToolBody&) = delete;
  std::shared_ptr<ToolLink> link;
};

Task<std::optional<std::string>> next_tool_piece(std::shared_ptr<ToolBody> body) {
  auto piece = co_await next_tool_body_piece(body->link);
  if (!piece) throw BodyBrokenOff(piece.error());
  co_return std::move(*piece);
}

Task<std::optional<SocketBody>> take_tool_body_socket(std::shared_ptr<ToolBody> body) {
  auto taken = co_await take_tool_socket(body->link);
  if (!taken) co_return std::nullopt;
  SocketBody out;
  out.fd = taken->fd;
  out.first = std::move(taken->first);
  out.deadline = taken->deadline;
  co_return out;
}

}  // namespace

Task<Response> media_hello(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  const Settings settings = settings_snapshot(*state);
  auto look = [] {
    auto codex = codex_account_email();
    return std::make_pair(platform::lan_ipv4_addresses(), codex && !codex->empty());
  };
  const auto [addresses, codex_signed_in] = co_await on_blocking_pool(std::move(look));
  Json lan = Json::array();
  for (const auto& address : addresses) lan.push_back(fmt::format("http://{}:{}/v1", address, settings.port));
  co_return json_response(200, Json{{"client_id", k_comfy_client_id},
                                    {"has", agents_on_pc(settings, last_agent_probes(), codex_signed_in,
                                                         platform::desktop()->drives_windows())},
                                    {"kind", "Windows"},
                                    {"lan", std::move(lan)},
                                    {"name", pc_name()},
                                    {"version", app_version}});
}

Task<Response> media_tool_proxy(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const uint16_t port = req->path_port.value_or(0);
  if (!is_comfy_port(*state, port)) co_return error_response(*state, 400, "That port isn't one of your AI tools.");

  // The path as the phone sent it, escapes included; a port written another
  // way (leading zeros) leaves nothing to cut, and the tool gets "/".
  const std::string prefix = fmt::format("/v1/tovan/media/tool/{}", port);
  const std::string forward = req->path.starts_with(prefix + "/") ? req->path.substr(prefix.size()) : "/";
  ToolCall call;
  call.port = port;
  call.method = req->method;
  call.target = forward;
  if (!req->query.empty()) call.target += "?" + req->query;
  if (auto type = req->header("content-type")) call.content_type = std::string(*type);
  call.connect_limit_ms = state->http_client.connect_timeout_ms;
  call.limit_ms = k_tool_request_limit_ms;
  call.piece_size = k_tool_piece;
  call.queued_limit = k_tool_queue_limit;
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(k_body_limit);
    if (read == BodyRead::too_large) co_return text_response(413, "The request body is larger than 64 MiB.");
    if (read == BodyRead::failed) co_return text_response(400, "The request body could not be read.");
    call.body = std::move(req->body);
  }
  // ComfyUI queues a job: its watcher connects while the job is accepted.
  if (req->method == "POST" && forward.ends_with("prompt")) watch_comfy_port(state, port);

  // Redirects are not followed: a 3xx is the tool's answer for the phone.
  auto answer = co_await call_tool(std::move(call));
  if (!answer) co_return text_response(502, "nothing on that port");
  auto body = std::make_shared<ToolBody>(std::move(answer->link));

  Response res;
  res.status = answer->status;
  if (auto type = find_header(answer->headers, "content-type")) res.headers.push_back({"content-type", *type});
  if (res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) co_return res;
  // Also for HEAD: the phone learns the length, and no body goes out.
  res.stream_length = answer->length;
  res.stream = [body] { return next_tool_piece(body); };
  res.spent = [body](std::string&& piece) { recycle_tool_piece(*body->link, std::move(piece)); };
  res.take_socket = [body] { return take_tool_body_socket(body); };
  co_return res;
}

Task<Response> media_progress(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const uint16_t port = comfy_port_query(*req);
  const uint64_t seen = read_query_number<uint64_t>(*req, "seen").value_or(0);
  // Only ports that may hold a tool are watched; others answer empty.
  watch_comfy_port(state, port);
  co_return json_response(200, comfy_progress(port, seen));
}

Task<Response> media_status(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  auto collect = [] { return media_status_json(); };
  co_return json_response(200, co_await on_blocking_pool(std::move(collect)));
}

Task<Response> start_comfy(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  // The port comes from the query alone; a body is never read.
  const uint16_t port = comfy_port_query(*req);
  if (!is_comfy_port(*state, port)) co_return comfy_refusal(400, "That port can't be used.");
  auto busy = [port] {
    return platform::loopback_port_answers(port, std::chrono::milliseconds(timing_ms("comfy_busy_check_limit")));
  };
  if (co_await on_blocking_pool(std::move(busy)))
    co_return comfy_refusal(409, fmt::format("Something is already running on port {}.", port));
  auto start = [port]() -> std::expected<std::filesystem::path, std::optional<std::string>> {
    auto install = comfy_python();
    if (!install) return std::unexpected(std::optional<std::string>());
    const auto folder = program_folder();
    (void)make_files_folder(folder);  // without it, ComfyUI starts with its output unsaved
    const auto log = folder / fmt::format("comfy{}.log", port);
    platform::DetachedOptions options;
    options.cwd = install->dir;
    options.output = log;
    options.new_session = true;
    auto started = platform::start_detached(
        {install->python, "main.py", "--listen", "127.0.0.1", "--port", std::to_string(port)}, options);
    if (!started) return std::unexpected(std::optional<std::string>(started.error()));
    return log;
  };
  const auto started = co_await on_blocking_pool(std::move(start));
  if (!started && !started.error()) co_return comfy_refusal(404, "ComfyUI isn't installed in ~/ComfyUI on this box.");
  if (!started) co_return comfy_refusal(500, fmt::format("Couldn't start ComfyUI: {}", *started.error()));
  app_log(*state, "info", fmt::format("Started ComfyUI on port {} for Tovan Media", port));
  co_return json_response(200, Json{{"log", started->string()}, {"port", port}, {"started", true}});
}

}  // namespace tovan
