/*
 * Takes a chat request from its model text to a backend's reply. answer_chat_request resolves the
 * route, then either hands the message to a delivery function or calls the entry function of the
 * backend's table row. The order of its checks matters: routing, Cursor chats, the switch, the
 * activity line, delivery by message id, the live copy, and the key check last. When a live copy
 * was started, the reply leaves through live_copy_stream, which feeds each piece to the copy on
 * its way to the phone. The model list is shared state and is read under models_mutex.
 */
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
#include "models/providers.h"

namespace tovan {

using nlohmann::json;

namespace {

// Only a JSON true counts; 1 or the string "true" reads as false.
bool true_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// "Phone → claude/opus: hello (+2 photos)"
void log_request(AppState& state, const ChatCall& call, const RoutedModel& route) {
  // A missing "messages" stays null through the readers below and ends as empty text and zero
  // photos, so the line is still written.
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

// The refusal of an API request whose key is missing, if it is.
std::optional<std::string> missing_key(const ChatBackendRow& row, const Settings& settings) {
  // The two kinds keep their keys in different places: openai_key for one, a provider entry under
  // the row's id for the other. Other kinds pass here without a check.
  if (row.kind == BackendKind::openai_api && settings.openai_key.empty())
    return "No OpenAI API key in Tovan Desktop.";
  if (row.kind == BackendKind::api_provider && !provider_entry(settings, row.id))
    return "No API key for that in Tovan Desktop.";
  return std::nullopt;
}

// The body of a wrapped stream: the live copy beside it for its whole life.
struct CopiedBody {
  BodyStream inner;
  std::unique_ptr<chats::LiveReplyState> live;
};

// The shared pointer is a parameter, so the coroutine keeps the body alive while it waits, even if
// the reply drops its stream meanwhile.
Task<std::optional<std::string>> next_copied_piece(std::shared_ptr<CopiedBody> body) {
  std::optional<std::string> piece;
  try {
    piece = co_await body->inner();
  } catch (...) {
    chats::live_copy_failed(*body->live);
    // Passed on after the copy has noted the failure, because the exception is what tells the
    // writer to break the reply off.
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
  // The writes only queue with the chat's writer: inline.
  auto live = std::make_unique<chats::LiveReplyState>(std::move(state), std::move(copy));
  // A reply without a stream goes to the copy as one chunk followed at once by the end.
  if (!reply.stream) {
    chats::live_copy_chunk(*live, reply.body);
    chats::live_copy_ended(*live);
    return reply;
  }
  auto body = std::make_shared<CopiedBody>();
  body->inner = std::move(reply.stream);
  body->live = std::move(live);
  // The closure owns the body, so dropping the reply's stream releases the backend's stream and
  // the live copy together.
  reply.stream = [body] { return next_copied_piece(body); };
  return reply;
}

std::optional<RoutedModel> route_model(std::string_view model, AppState& state) {
  // The split is at the first slash: with a known backend "a", "a/b/c" gives backend "a" and model
  // "b/c". With an unknown prefix the whole text goes on to the list search, where an entry
  // "x/a/b/c" matches it.
  if (auto slash = model.find('/'); slash != std::string_view::npos) {
    const auto prefix = model.substr(0, slash);
    const auto rest = model.substr(slash + 1);
    if (!rest.empty() && find_chat_backend(prefix))
      return RoutedModel{std::string(prefix), std::string(rest)};
  }
  std::lock_guard lock(state.models_mutex);
  for (const auto& entry : state.models) {
    const auto slash = entry.id.find('/');
    if (slash == std::string::npos) continue;
    // The strings are copied into the result, so it stays valid after the lock is released and the
    // list changes.
    if (std::string_view(entry.id).substr(slash + 1) == model) return RoutedModel{entry.backend, std::string(model)};
  }
  return std::nullopt;
}

bool is_loopback_address(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

std::string sender_label(std::string_view peer_ip, const std::optional<std::string>& bridge_client) {
  // The bridge's name is used only for a loopback peer and only with tabs and printable ASCII,
  // which keeps line breaks out of the activity line. Otherwise the address is shown.
  if (bridge_client && is_loopback_address(peer_ip) &&
      std::all_of(bridge_client->begin(), bridge_client->end(), [](unsigned char c) {
        return c == '\t' || (c >= 32 && c <= 126);
      }))
    return *bridge_client + " (via bridge)";
  return std::string(peer_ip);
}

Task<ChatReply> answer_chat_request(std::shared_ptr<AppState> state, ChatCall call) {
  // Turning any other JSON into an empty object lets the lookups below treat every field as
  // absent.
  if (!call.body.is_object()) call.body = json::object();
  const std::string requested = string_or_empty(call.body, "model");
  const bool stream = true_field(call.body, "stream");

  auto route = route_model(requested, *state);
  if (!route)
    co_return error_reply(*state, 404,
                          fmt::format("Tovan Desktop doesn't know the model \u201c{}\u201d. Refresh the model list on "
                                      "the phone.",
                                      requested));
  // Dereferenced without a check, so each model-list entry's backend must name a row of the table.
  const ChatBackendRow& row = *find_chat_backend(route->backend);

  auto backends = chat_backends();
  const std::string message_id = string_or_empty(call.body, "tovan_msg_id");
  // A message into a Cursor chat passes neither the switch nor the route's
  // activity line.
  if (row.kind == BackendKind::chat_id && route->model.starts_with("cursor:")) {
    auto deliver = std::move(backends.deliver_to_cursor_chat);
    // substr(7) drops "cursor:", so "cursor:abc" delivers to "abc".
    ChatDelivery where{"", route->model.substr(7), message_id, false};
    co_return co_await deliver(state, std::move(call.body), std::move(where));
  }

  // The answer is copied out so the mutex is released before the reply is built or anything is
  // awaited.
  bool off;
  {
    std::lock_guard lock(state->models_mutex);
    off = model_switched_off(state->models, route->backend, route->model);
  }
  if (off)
    co_return error_reply(*state, 403,
                          fmt::format("{}/{} is switched off in Tovan Desktop.", route->backend, route->model));

  log_request(*state, call, *route);

  // A Claude Desktop message with the phone's message id is delivered before
  // any live copy starts.
  const bool desktop_chat = row.kind == BackendKind::desktop_chat || row.kind == BackendKind::chat_id;
  // Without a message id these kinds go on through the ordinary path below.
  if (!message_id.empty() && desktop_chat) {
    auto deliver = std::move(backends.deliver_with_message_id);
    ChatDelivery where{route->backend, route->model, message_id, true_field(call.body, "tovan_queue")};
    co_return co_await deliver(state, std::move(call.body), std::move(where));
  }

  // Only queues the user message with the chat's writer: no file work here.
  std::optional<chats::LiveCopy> live_copy = chats::start_live_copy(*state, call.body, requested);
  Settings settings = settings_snapshot(*state);
  // A refusal for a missing key ends the live copy with nothing to copy.
  if (auto refusal = missing_key(row, settings)) co_return error_reply(*state, 401, *refusal);

  BackendCall backend_call;
  backend_call.state = state;
  backend_call.row = &row;
  backend_call.backend = route->backend;
  backend_call.model = route->model;
  // The body is given away only here, after the activity line and the live copy have read it;
  // stream was read at the top for the same reason.
  backend_call.body = std::move(call.body);
  backend_call.stream = stream;
  backend_call.settings = std::move(settings);
  backend_call.backends = std::move(backends);
  backend_call.caller_gone = call.caller_gone;
  auto reply = co_await row.entry(std::move(backend_call));
  if (!live_copy) co_return reply;
  co_return live_copy_stream(std::move(reply), std::move(*live_copy), state);
}

}  // namespace tovan
