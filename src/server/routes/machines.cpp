/*
 * Answers the phone's requests to list, add and forget machines, and carries out both ends of
 * linking two PCs. peer_ask parks another PC's request in link_table and replies at once, without
 * waiting for the user's decision. peer_welcome finishes a link this PC began: the table must know
 * the sender before it is stored through add_machine, the same call the phone's form ends in. Both
 * read their body through read_hello, and work on the stored machine list runs on the blocking
 * pool.
 */
#include "server/routes/machines.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "peers/lan_peers.h"
#include "peers/machines.h"
#include "server/guard.h"

namespace tovan {

namespace {

// A body of exactly this size passes: 16384 bytes are read, 16385 refused. The refusals in
// read_hello spell out 16 KiB, so they have to change along with it.
constexpr uint64_t k_hello_body_limit = 16 * 1024;
constexpr size_t k_pc_bytes = 64;
constexpr size_t k_code_bytes = 256;
constexpr std::string_view k_not_a_pc = "That isn't a PC to link with.";

// A body that isn't an object, a missing key and a value that isn't a string all come back as
// empty text, which machines_add then refuses as missing.
std::string body_text(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The link routes' body: small, JSON, a Hello. A reply when it is refused.
Task<std::expected<Hello, Response>> read_hello(std::shared_ptr<Request> req) {
  if (!is_json_content_type(req->header("content-type").value_or("")))
    co_return std::unexpected(text_response(415, "Expected a JSON body with the content type application/json."));
  // A declared length over the limit is refused before any reading; a body that declares none is
  // held to the same limit by read_body.
  if (req->body_length && *req->body_length > k_hello_body_limit)
    co_return std::unexpected(text_response(413, "The request body is larger than 16 KiB."));
  if (req->read_body) {
    const BodyRead read = co_await req->read_body(k_hello_body_limit);
    if (read == BodyRead::too_large)
      co_return std::unexpected(text_response(413, "The request body is larger than 16 KiB."));
    if (read == BodyRead::failed) co_return std::unexpected(text_response(400, "The request body could not be read."));
  }
  auto hello = parse_hello(req->body);
  if (!hello)
    co_return std::unexpected(
        text_response(422, fmt::format("The request body doesn't have the expected shape: {}", hello.error())));
  co_return std::move(*hello);
}

}  // namespace

Task<Response> machines_list(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  auto load = [path = state->settings_path] { return load_machines(path); };
  const auto machines = co_await on_blocking_pool(std::move(load));
  Json list = Json::array();
  for (const auto& m : machines) list.push_back(Json{{"name", m.name}, {"reach", m.reach}});
  co_return json_response(200, Json{{"machines", std::move(list)}});
}

Task<Response> machines_add(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string name = body_text(req->json, "name"), reach = body_text(req->json, "reach"),
                    code = body_text(req->json, "code");
  // The name is counted in characters, the other two in bytes, all before trimming: 100 accented
  // letters can pass though they take 200 bytes in UTF-8.
  if (char_count(name) > 100 || reach.size() > 2048 || code.size() > k_code_bytes)
    co_return error_response(*state, 400, "That machine's name, address or code is too long.");
  const std::string trimmed_name = trim_white(name), trimmed_reach = trim_white(reach), trimmed_code = trim_white(code);
  if (trimmed_name.empty() || trimmed_reach.empty() || trimmed_code.empty())
    co_return error_response(*state, 400, k_machine_needs_all);
  auto add = [state, name, reach, code] { return add_machine(*state, name, reach, code); };
  if (auto added = co_await on_blocking_pool(std::move(add)); !added) co_return error_response(*state, 500, added.error());
  co_return json_response(200, Json{{"ok", true}});
}

Task<Response> machines_remove(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto remove = [state, name = body_text(req->json, "name")] { return remove_machine(*state, name); };
  const auto removed = co_await on_blocking_pool(std::move(remove));
  // The result has two layers: an error means the removal failed, while false inside a success
  // means nothing matched the name.
  if (!removed) co_return error_response(*state, 500, removed.error());
  if (!*removed) co_return error_response(*state, 404, "No machine by that name.");
  co_return json_response(200, Json{{"ok", true}});
}

Task<Response> peer_hello(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  Response res;
  res.status = 200;
  res.headers.push_back({"content-type", "application/json"});
  res.body = greeting_json(*state);
  co_return res;
}

Task<Response> peer_ask(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto hello = co_await read_hello(req);
  if (!hello) co_return std::move(hello.error());
  const Settings settings = settings_snapshot(*state);
  // A Hello carrying this PC's own pc_id is refused too, since the PC would be linking with
  // itself.
  if (hello->pc.empty() || hello->code.empty() || hello->pc == settings.pc_id || hello->pc.size() > k_pc_bytes ||
      hello->code.size() > k_code_bytes)
    co_return error_response(*state, 400, k_not_a_pc);
  PendingLink link;
  link.pc = hello->pc;
  link.name = clean_peer_name(hello->name);
  link.code = hello->code;
  // The host is the address the request came from, not one claimed in the Hello, which supplies
  // only the port.
  link.reach = fmt::format("{}:{}", req->peer_ip, hello->port);
  link.at = now_ms();
  const std::string name = link.name;
  if (!link_table().ask(std::move(link), now_ms()))
    co_return error_response(*state, 429, "Too many requests waiting on that PC.");
  app_log(*state, "info",
          fmt::format("{} wants to link with this PC, to send files. Allow it on the Other PCs page.", name));
  emit_state_changed(*state);
  co_return json_response(200, Json{{"waiting", true}});
}

Task<Response> peer_welcome(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  auto hello = co_await read_hello(req);
  if (!hello) co_return std::move(hello.error());
  if (hello->pc.size() > k_pc_bytes || hello->code.size() > k_code_bytes)
    co_return error_response(*state, 400, k_not_a_pc);
  // Comes before store, so a welcome this PC didn't ask for leaves the machine list as it was.
  // Nothing here puts the request back if store then fails.
  if (!link_table().remove_asked(hello->pc)) co_return error_response(*state, 400, "This PC didn't ask to link.");
  const std::string reach = fmt::format("{}:{}", req->peer_ip, hello->port);
  // hello is copied, not moved, because the log line below still reads it.
  auto store = [state, reach, hello = *hello]() -> std::expected<void, std::string> {
    const auto name = unique_machine_name(state->settings_path, clean_display_name(hello.name), reach);
    return add_machine(*state, name, reach, hello.code);
  };
  // An empty code isn't refused above, so add_machine may answer k_machine_needs_all; that is the
  // sender's mistake and gives 400, other errors 500. The match is by text, so add_machine has to
  // return exactly that constant.
  if (auto stored = co_await on_blocking_pool(std::move(store)); !stored)
    co_return error_response(*state, stored.error() == k_machine_needs_all ? 400 : 500, stored.error());
  app_log(*state, "info", fmt::format("Linked with {}: you can send each other files now.", hello->name));
  emit_state_changed(*state);
  co_return json_response(200, Json{{"linked", true}});
}

}  // namespace tovan
