#include "models/chat_route.h"
#include "core/json_fields.h"

#include <algorithm>

#include <fmt/format.h>

#include "chats/live_copy.h"
#include "core/async.h"
#include "core/services.h"
#include "core/text.h"
#include "models/chat_backends.h"
#include "models/chat_messages.h"
#include "models/provider_relay.h"
#include "models/providers.h"

namespace tovan {

using nlohmann::json;

namespace {

bool is_backend_id(std::string_view id) {
  return std::find(std::begin(k_backend_ids), std::end(k_backend_ids), id) != std::end(k_backend_ids);
}

bool true_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// "Phone → claude/opus: hello (+2 photos)"
void log_request(AppState& state, const ChatCall& call, const RoutedModel& route) {
  const json* messages = nullptr;
  if (auto it = call.body.find("messages"); it != call.body.end()) messages = &*it;
  const json* message = last_user_message(messages);
  const auto text = user_message_text(message).value_or("");
  const auto photos = count_image_parts(message).value_or(0);
  const auto note = photos == 0 ? std::string() : fmt::format(" (+{} photo{})", photos, photos == 1 ? "" : "s");
  app_log(state, "in",
          fmt::format("{} \u2192 {}/{}: {}{}", sender_label(call.peer_ip, call.bridge_client), route.backend,
                      route.model, squash_and_clip(text, 160), note));
}

Task<ChatReply> tool_reply(ReplyLabel label, std::shared_ptr<AppState> state, std::function<ToolOutcome()> job,
                           bool stream) {
  auto run = start_tool_run(std::move(job));
  if (stream) co_return event_stream_reply(completion_stream(std::move(label), std::move(state), std::move(run)));
  co_return co_await whole_answer_reply(std::move(label), std::move(state), std::move(run));
}

// Step 9, for a request that has what its backend needs: the backend's reply.
// (Arguments are named before each co_await: see core/async.h.)
Task<ChatReply> dispatch(std::shared_ptr<AppState> state, ChatBackends backends, Settings settings,
                         RoutedModel route, json body, bool stream, std::shared_ptr<StopSignal> caller_gone) {
  const std::string backend = route.backend;
  const std::string model = route.model;
  if (backend == "chatgpt") {
    auto chat = backends.chat_via_chatgpt;
    co_return co_await chat(state, model, std::move(body), stream);
  }
  if (backend == "claude-desktop" || backend == k_chat_id_backend) {
    auto deliver = backends.deliver_without_message_id;
    co_return co_await deliver(state, std::move(body), backend, model);
  }

  std::function<ToolOutcome()> job;
  ReplyLabel label;
  if (backend == "codex-cli") {
    job = [run = backends.run_codex, state, model, body] { return run(state, model, body); };
    label = {"codex-cli/" + model, "Codex CLI"};
  } else if (backend == "claude-cli") {
    job = [run = backends.run_claude_code, state, model, body] { return run(state, model, body); };
    label = {"claude-cli/" + model, "Claude Code"};
  } else if (backend == "cursor-desktop") {
    job = [ask = backends.ask_cursor_agent, state, body] { return ask(body, state); };
    label = {"cursor-desktop/agent", "Cursor"};
  }
  if (job) co_return co_await tool_reply(std::move(label), state, std::move(job), stream);

  // The OpenAI-compatible upstreams.
  std::string url, name;
  std::string relay_label = backend + "/" + model;
  std::optional<std::string> key;
  if (backend == "openai") {
    url = openai_chat_url();
    name = "OpenAI";
    key = settings.openai_key;
  } else if (find_api_provider(backend)) {
    auto target = *provider_entry(settings, backend);
    url = target.base + "/chat/completions";
    name = target.label;
    if (!target.key.empty()) key = target.key;
  } else {
    url = without_trailing_slashes(settings.ollama_url) + "/v1/chat/completions";
    name = "Ollama";
    relay_label = "ollama/" + model;
  }
  body["model"] = model;
  co_return co_await relay_provider_chat(std::move(url), std::move(relay_label), std::move(key), std::move(body),
                                         state, std::move(name), stream, std::move(caller_gone));
}

// The body of a wrapped stream: the live copy beside it for its whole life.
struct CopiedBody {
  BodyStream inner;
  std::unique_ptr<chats::LiveReplyState> live;
};

Task<std::optional<std::string>> next_copied_piece(std::shared_ptr<CopiedBody> body) {
  std::optional<std::string> piece;
  try {
    piece = co_await body->inner();
  } catch (...) {
    chats::live_copy_failed(*body->live);
    throw;
  }
  if (piece)
    chats::live_copy_chunk(*body->live, *piece);
  else
    chats::live_copy_ended(*body->live);
  co_return piece;
}

}  // namespace

ChatReply live_copy_stream(ChatReply reply, chats::LiveCopy copy, std::shared_ptr<AppState> state) {
  auto on_pool = [](std::function<void()> job) { submit_blocking(std::move(job)); };
  auto live = std::make_unique<chats::LiveReplyState>(std::move(state), std::move(copy), on_pool);
  if (!reply.stream) {
    chats::live_copy_chunk(*live, reply.body);
    chats::live_copy_ended(*live);
    return reply;
  }
  auto body = std::make_shared<CopiedBody>();
  body->inner = std::move(reply.stream);
  body->live = std::move(live);
  reply.stream = [body] { return next_copied_piece(body); };
  return reply;
}

std::optional<RoutedModel> route_model(std::string_view model, AppState& state) {
  if (auto slash = model.find('/'); slash != std::string_view::npos) {
    const auto prefix = model.substr(0, slash);
    const auto rest = model.substr(slash + 1);
    if (!rest.empty() && (is_backend_id(prefix) || prefix == k_chat_id_backend))
      return RoutedModel{std::string(prefix), std::string(rest)};
  }
  std::lock_guard lock(state.models_mutex);
  for (const auto& entry : state.models) {
    const auto slash = entry.id.find('/');
    if (slash == std::string::npos) continue;
    if (std::string_view(entry.id).substr(slash + 1) == model) return RoutedModel{entry.backend, std::string(model)};
  }
  return std::nullopt;
}

bool is_loopback_address(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

std::string sender_label(std::string_view peer_ip, const std::optional<std::string>& bridge_client) {
  if (bridge_client && is_loopback_address(peer_ip) &&
      std::all_of(bridge_client->begin(), bridge_client->end(), [](unsigned char c) {
        return c == '\t' || (c >= 32 && c <= 126);
      }))
    return *bridge_client + " (via bridge)";
  return std::string(peer_ip);
}

Task<ChatReply> answer_chat_request(std::shared_ptr<AppState> state, ChatCall call) {
  if (!call.body.is_object()) call.body = json::object();
  const std::string requested = string_or_empty(call.body, "model");
  const bool stream = true_field(call.body, "stream");

  auto route = route_model(requested, *state);
  if (!route)
    co_return error_reply(*state, 404,
                          fmt::format("Tovan Desktop doesn't know the model \u201c{}\u201d. Refresh the model list on "
                                      "the phone.",
                                      requested));

  const auto backends = chat_backends();
  const std::string message_id = string_or_empty(call.body, "tovan_msg_id");
  if (route->backend == k_chat_id_backend && route->model.size() >= 7 && route->model.starts_with("cursor:")) {
    std::string chat_name = route->model.substr(7);
    co_return co_await backends.deliver_to_cursor_chat(state, std::move(call.body), std::move(chat_name), message_id);
  }

  bool off;
  {
    std::lock_guard lock(state->models_mutex);
    off = model_switched_off(state->models, route->backend, route->model);
  }
  if (off)
    co_return error_reply(*state, 403,
                          fmt::format("{}/{} is switched off in Tovan Desktop.", route->backend, route->model));

  log_request(*state, call, *route);

  if (!message_id.empty() && route->backend.starts_with("claude-desktop")) {
    const bool queue = true_field(call.body, "tovan_queue");
    std::string backend = route->backend, target = route->model;
    co_return co_await backends.deliver_with_message_id(state, std::move(call.body), std::move(backend),
                                                        std::move(target), message_id, queue);
  }

  // Reads and writes the synced chat's file: on the blocking pool, and only
  // for a request that names a synced chat and a reply.
  std::optional<chats::LiveCopy> live_copy;
  if (!string_or_empty(call.body, "tovan_chat").empty() && !string_or_empty(call.body, "tovan_reply").empty()) {
    auto start_copy = [state, body = call.body, requested] { return chats::start_live_copy(*state, body, requested); };
    live_copy = co_await on_blocking_pool(std::move(start_copy));
  }
  Settings settings = settings_snapshot(*state);
  // The two refusals for a missing key end the live copy with nothing to copy.
  if (route->backend == "openai" && settings.openai_key.empty())
    co_return error_reply(*state, 401, "No OpenAI API key in Tovan Desktop.");
  if (find_api_provider(route->backend) && !provider_entry(settings, route->backend))
    co_return error_reply(*state, 401, "No API key for that in Tovan Desktop.");
  RoutedModel routed = *route;
  auto reply = co_await dispatch(state, backends, std::move(settings), std::move(routed), std::move(call.body), stream,
                                 call.caller_gone);
  if (!live_copy) co_return reply;
  co_return live_copy_stream(std::move(reply), std::move(*live_copy), state);
}

}  // namespace tovan
