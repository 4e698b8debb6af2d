/*
 * Keeps one status per port in a shared table, filled by watcher coroutines and read by
 * comfy_progress. watch_comfy_port claims a port by setting its watching flag and spawns the
 * watcher, which connects, then hands each websocket message to the text or the binary handler
 * under the table's lock. The text handler also moves the watcher's current prompt id, which
 * stands in for a missing id and labels previews. When the watcher ends, its flag is cleared, so a
 * later call can start another; the jobs and the last preview remain.
 */
#include "media/comfy_watch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <mutex>

#include "core/async.h"
#include "core/base64.h"
#include "core/fast_json.h"
#include "core/services.h"

namespace tovan {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// Guards the table and every status in it. The mutex is not recursive, so a function given to
// with_port_status must not call back into it or into comfy_progress.
std::mutex comfy_port_statuses_mutex;
std::map<uint16_t, ComfyPortStatus> comfy_port_statuses;

// Runs change on the port's status (made when missing) under the table's lock.
template <class F>
void with_port_status(uint16_t port, F&& change) {
  std::lock_guard lock(comfy_port_statuses_mutex);
  change(comfy_port_statuses[port]);
}

// Walks from the oldest id and stops once the count is within the limit. With 201 jobs and the
// current one at the front, the front is stepped over and the second is dropped. The id leaves the
// map and the order list together, since both must hold the same jobs.
void drop_oldest_jobs(ComfyPortStatus& status, const std::string& current) {
  auto it = status.job_order.begin();
  while (status.jobs.size() > k_comfy_jobs_limit && it != status.job_order.end()) {
    if (*it == current) {
      ++it;
      continue;
    }
    status.jobs.erase(*it);
    it = status.job_order.erase(it);
  }
}

// A missing member, a null one and data that is no object all come out as null, so callers need
// only one test.
json member_or_null(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? json(nullptr) : *it;
}

// Ends the port's watching, also when the watcher fails on its way out.
struct EndWatching {
  uint16_t port;
  ~EndWatching() {
    with_port_status(port, [](ComfyPortStatus& s) { s.watching = false; });
  }
};

Task<void> watch_comfy(std::shared_ptr<AppState> state, uint16_t port) {
  // Declared before the socket, so it is destroyed after it: the port is free for a new watcher
  // only once this connection is gone. It covers every return below, including a refused
  // connection.
  EndWatching end{port};
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  ws.read_message_max(k_comfy_message_limit);
  auto& tcp = beast::get_lowest_layer(ws);
  // ComfyUI answers at once when it runs; a port that takes the connection
  // and says nothing must not keep a watcher forever.
  tcp.expires_after(std::chrono::milliseconds(timing_ms("comfy_handshake_limit")));
  boost::system::error_code ec;
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), redirect_into(ec));
  if (ec) co_return;
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), fmt::format("/ws?clientId={}", k_comfy_client_id),
                              redirect_into(ec));
  if (ec) co_return;
  // Jobs may run for hours without a message: no idle limit once connected.
  tcp.expires_never();
  app_log(*state, "info", fmt::format("Following ComfyUI on port {} for Tovan Media", port));
  // Starts empty with each connection, so previews carry an empty prompt id until an
  // execution_start names one.
  std::string current;
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, redirect_into(ec));
    if (ec) co_return;
    const std::string message = beast::buffers_to_string(buffer.data());
    // Reads append to the buffer, so without this the next message would arrive joined to this
    // one. The text was copied out first.
    buffer.consume(buffer.size());
    const bool text = ws.got_text();
    // The lock is held only while one message is applied, not while waiting for the next, so
    // progress requests are not blocked by a quiet connection.
    with_port_status(port, [&](ComfyPortStatus& s) {
      if (text)
        apply_comfy_text(s, current, message);
      else
        apply_comfy_binary(s, current, message);
    });
  }
}

}  // namespace

// An id joins the order list only when its job is new, which keeps the list free of duplicates.
// Members absent from the patch keep their values: a job at value 5 that is patched with status
// "done" still has value 5. A null in the patch does overwrite.
void merge_port_status(ComfyPortStatus& status, const std::string& prompt_id, const json& patch) {
  auto [it, added] = status.jobs.try_emplace(prompt_id, json::object());
  if (added) status.job_order.push_back(prompt_id);
  if (it->second.is_object() && patch.is_object())
    for (const auto& [key, value] : patch.items()) it->second[key] = value;
}

void apply_comfy_text(ComfyPortStatus& status, std::string& current, std::string_view message) {
  const json parsed = parse_other_json(message);
  const json data = parsed.is_object() ? member_or_null(parsed, "data") : json(nullptr);
  const json id = member_or_null(data, "prompt_id");
  // Messages without a string prompt id are counted to the prompt that last started.
  const std::string prompt = id.is_string() ? id.get<std::string>() : current;
  const json type = member_or_null(parsed, "type");
  const std::string kind = type.is_string() ? type.get<std::string>() : std::string();
  if (kind == "progress") {
    merge_port_status(status, prompt,
                      {{"status", "running"}, {"value", member_or_null(data, "value")}, {"max", member_or_null(data, "max")}});
  } else if (kind == "executing") {
    // An executing message that names a node changes nothing; one whose node is null or absent
    // marks the prompt as done.
    if (member_or_null(data, "node").is_null()) merge_port_status(status, prompt, {{"status", "done"}});
  } else if (kind == "execution_start") {
    current = prompt;
    merge_port_status(status, prompt, {{"status", "running"}});
  } else if (kind == "execution_error") {
    const json error = member_or_null(data, "exception_message");
    merge_port_status(status, prompt,
                      {{"status", "error"},
                       {"error", error.is_string() ? error.get<std::string>() : "Something went wrong in ComfyUI."}});
  } else if (kind == "execution_success") {
    merge_port_status(status, prompt, {{"status", "done"}});
  } else if (kind == "execution_interrupted") {
    merge_port_status(status, prompt, {{"status", "error"}, {"error", "Stopped."}});
  }
  // Runs after the merge, so a job just added counts towards the limit, and after execution_start
  // has set the current id that must be kept.
  drop_oldest_jobs(status, current);
}

void apply_comfy_binary(ComfyPortStatus& status, const std::string& current, std::string_view message) {
  // Two four-byte numbers come before the picture, so anything under 9 bytes holds no picture at
  // all.
  if (message.size() < 9) return;
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    // The most significant byte comes first: bytes 0, 0, 0, 1 read as 1. The cast keeps bytes of
    // 128 and above from turning negative.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(message[at + i]);
    return value;
  };
  if (word(0) != 1) return;
  const char* mime = word(4) == 2 ? "image/png" : "image/jpeg";
  status.preview = fmt::format("data:{};base64,{}", mime, base64_encode(message.substr(8)));
  status.preview_for = current;
  // Each preview gets a new number, even one identical to the last, and comfy_progress compares it
  // with the number the caller has seen.
  ++status.preview_seq;
}

bool is_comfy_port(AppState& state, uint16_t port) {
  return port >= 1024 && port != settings_snapshot(state).port;
}

void watch_comfy_port(std::shared_ptr<AppState> state, uint16_t port) {
  // Tested before the table is touched, so a refused port gets no entry.
  if (!is_comfy_port(*state, port)) return;
  bool start = false;
  with_port_status(port, [&](ComfyPortStatus& s) {
    // The flag is tested and set under one lock, so of two simultaneous calls only one starts a
    // watcher.
    start = !s.watching;
    s.watching = true;
  });
  if (start) spawn_task(watch_comfy(std::move(state), port));
}

json comfy_progress(uint16_t port, uint64_t seen) {
  json reply = {{"jobs", json::object()}, {"preview", ""}, {"preview_for", ""}, {"preview_seq", 0}};
  std::lock_guard lock(comfy_port_statuses_mutex);
  auto it = comfy_port_statuses.find(port);
  if (it == comfy_port_statuses.end()) return reply;
  const ComfyPortStatus& s = it->second;
  for (const auto& [id, job] : s.jobs) reply["jobs"][id] = job;
  // The picture is left out when the caller already has it: with seen 7 and preview_seq 7 the
  // preview stays empty, while the jobs are still sent in full.
  if (seen != s.preview_seq) reply["preview"] = s.preview;
  reply["preview_for"] = s.preview_for;
  reply["preview_seq"] = s.preview_seq;
  return reply;
}

#ifdef TOVAN_TEST_HOOKS
std::optional<ComfyPortStatus> comfy_port_status_for_tests(uint16_t port) {
  std::lock_guard lock(comfy_port_statuses_mutex);
  auto it = comfy_port_statuses.find(port);
  if (it == comfy_port_statuses.end()) return std::nullopt;
  return it->second;
}

void reset_comfy_statuses_for_tests() {
  std::lock_guard lock(comfy_port_statuses_mutex);
  // Watched ports stay, because their watcher would otherwise recreate the entry with the flag
  // unset and a second watcher could start beside it.
  std::erase_if(comfy_port_statuses, [](const auto& entry) { return !entry.second.watching; });
}
#endif

}  // namespace tovan
