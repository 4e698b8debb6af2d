#include "models/provider_relay.h"

#include "core/fast_json.h"
#include "core/text.h"
#include "models/chat_messages.h"
#include "models/upstream_transfer.h"

namespace tovan {

using nlohmann::json;

namespace {

// Upstream bytes waiting for the caller beyond this hold the transfer back,
// so a caller that reads slowly costs no more than this.
constexpr size_t k_queued_bytes_limit = 1 << 20;

// The streamed reply's body; dropping it cancels the upstream.
struct RelayBody {
  std::shared_ptr<UpstreamTransfer> x;
  std::string label;
  std::shared_ptr<AppState> state;
  std::string line_buffer;
  std::string answer;  // the delta texts, for the activity line
  bool done = false;
  ~RelayBody() { stop_upstream(*x); }
};

Task<std::optional<std::string>> next_relay_piece(std::shared_ptr<RelayBody> body) {
  if (body->done) co_return std::nullopt;
  auto piece = co_await next_upstream_piece(body->x);
  if (piece) {
    for (const auto& payload : take_sse_data(body->line_buffer, *piece))
      if (auto text = delta_text(payload)) body->answer += *text;
    co_return piece;
  }
  // A stream that broke off ends the reply early, without a log line.
  if (auto error = upstream_progress(*body->x).error) throw std::runtime_error(error->message);
  body->done = true;
  if (body->answer.empty())
    app_log(*body->state, "err", body->label + " sent an empty reply");
  else
    app_log(*body->state, "out", body->label + " \u2192 " + squash_and_clip(body->answer, 160));
  co_return std::nullopt;
}

}  // namespace

Task<ChatReply> relay_provider_chat(std::shared_ptr<AppState> state, ProviderCall call) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(call.url);
  request.body = compact_json(call.body);
  request.headers.emplace_back("Content-Type", "application/json");
  if (call.key) request.headers.emplace_back("Authorization", "Bearer " + *call.key);

  UpstreamOptions options;
  options.stream = call.stream;
  options.queued_bytes_limit = k_queued_bytes_limit;
  auto x = start_upstream_transfer(state->http_client, std::move(request), options);
  StopUpstreamOnDrop leave{x};
  if (call.caller_gone) call.caller_gone->on_fire([x] { stop_upstream(*x); });
  const UpstreamProgress seen = co_await wait_for_upstream_head(x);
  // Nobody reads this reply any more; it writes no log line.
  if (seen.stopped) co_return json_reply(503, json::object());
  if (!seen.head) {
    const std::string error = seen.error ? seen.error->message : std::string();
    co_return error_reply(*state, 502,
                          "Couldn't reach " + call.name + "." + call.unreachable_hint + " (" + error + ")");
  }
  if (seen.streamed) {
    leave.armed = false;
    auto relay = std::make_shared<RelayBody>();
    relay->x = x;
    relay->label = std::move(call.label);
    relay->state = state;
    co_return event_stream_reply([relay] { return next_relay_piece(relay); });
  }

  const std::string text = co_await whole_upstream_body(x);  // a failed read gives the empty text
  const UpstreamProgress end = upstream_progress(*x);
  if (end.stopped) co_return json_reply(503, json::object());
  if (seen.status < 200 || seen.status > 299)
    co_return error_reply(*state, seen.status, call.name + ": " + upstream_error_message(text));
  json answer;
  std::string unreadable;
  if (end.error) {
    unreadable = end.error->message;
  } else if (auto read = read_other_json(text)) {
    answer = std::move(*read);
  } else {
    unreadable = std::move(read.error());
  }
  if (!unreadable.empty()) co_return error_reply(*state, 502, call.name + " sent something unreadable: " + unreadable);
  app_log(*state, "out", call.label + " \u2192 " + squash_and_clip(whole_answer_text(answer), 160));
  co_return json_reply(200, answer);
}

}  // namespace tovan
