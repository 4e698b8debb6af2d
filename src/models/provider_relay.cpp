#include "models/provider_relay.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/async.h"
#include "core/http_client.h"
#include "core/text.h"
#include "models/chat_messages.h"

namespace tovan {

using nlohmann::json;

namespace {

// Upstream bytes waiting for the caller beyond this hold the transfer back,
// so a caller that reads slowly costs no more than this.
constexpr size_t k_queued_bytes_limit = 1 << 20;

// One upstream exchange: the transfer runs on the blocking pool and hands
// over its head, its pieces and its end; the chat route's side waits for them
// without holding a thread.
struct Exchange {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex;
  std::condition_variable room;
  bool head = false;
  int status = 0;
  bool pass_through = false;  // a 2xx answer to a stream request: its pieces go to the caller
  std::deque<std::string> pieces;
  size_t queued_bytes = 0;
  std::string whole;  // the body of any other answer
  bool ended = false;
  std::optional<HttpError> error;
  bool caller_gone = false;
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
  Bell bell{io().get_executor(), 1};

  void ring() { bell.try_send(boost::system::error_code{}); }
  // The caller went away: the upstream request is cancelled, also while it
  // waits for a silent upstream.
  void leave() {
    {
      std::lock_guard lock(mutex);
      caller_gone = true;
    }
    room.notify_all();
    cancel->cancel();
  }
};

void run_transfer(std::shared_ptr<Exchange> x, HttpClientConfig client, HttpRequest request, bool stream) {
  HttpStreamHandlers handlers;
  handlers.on_head = [x, stream](int status, const HttpHeaders&) {
    {
      std::lock_guard lock(x->mutex);
      x->head = true;
      x->status = status;
      x->pass_through = stream && status >= 200 && status <= 299;
    }
    x->ring();
    return true;
  };
  handlers.on_chunk = [x](std::string_view chunk) {
    {
      std::unique_lock lock(x->mutex);
      if (!x->pass_through) {
        x->whole.append(chunk);
        return !x->caller_gone;
      }
      x->room.wait(lock, [&] { return x->caller_gone || x->queued_bytes < k_queued_bytes_limit; });
      if (x->caller_gone) return false;
      x->pieces.emplace_back(chunk);
      x->queued_bytes += chunk.size();
    }
    x->ring();
    return true;
  };
  request.cancel = x->cancel;
  auto result = http_stream(client, request, handlers);
  {
    std::lock_guard lock(x->mutex);
    x->ended = true;
    if (!result) x->error = result.error();
  }
  x->ring();
}

// Cancels the upstream when the task that waits for it is dropped.
struct LeaveOnDrop {
  std::shared_ptr<Exchange> x;
  bool armed = true;
  ~LeaveOnDrop() {
    if (armed) x->leave();
  }
};

Task<void> wait_for(std::shared_ptr<Exchange> x, bool whole_answer) {
  for (;;) {
    {
      std::lock_guard lock(x->mutex);
      if (x->ended || (!whole_answer && x->head && x->pass_through)) co_return;
    }
    co_await x->bell.async_receive(asio::use_awaitable);
  }
}

// The streamed reply's body; dropping it cancels the upstream.
struct RelayBody {
  std::shared_ptr<Exchange> x;
  std::string label;
  std::shared_ptr<AppState> state;
  std::string line_buffer;
  std::string answer;  // the delta texts, for the activity line
  bool done = false;
  ~RelayBody() { x->leave(); }
};

Task<std::optional<std::string>> next_relay_piece(std::shared_ptr<RelayBody> body) {
  if (body->done) co_return std::nullopt;
  auto& x = *body->x;
  for (;;) {
    std::optional<std::string> piece;
    bool ended = false;
    std::optional<HttpError> error;
    {
      std::lock_guard lock(x.mutex);
      if (!x.pieces.empty()) {
        piece = std::move(x.pieces.front());
        x.pieces.pop_front();
        x.queued_bytes -= piece->size();
      } else if (x.ended) {
        ended = true;
        error = x.error;
      }
    }
    if (piece) {
      x.room.notify_all();
      for (const auto& payload : take_sse_data(body->line_buffer, *piece))
        if (auto text = delta_text(payload)) body->answer += *text;
      co_return piece;
    }
    if (ended) {
      // A stream that broke off ends the reply early, without a log line.
      if (error) throw std::runtime_error(error->message);
      body->done = true;
      if (body->answer.empty())
        app_log(*body->state, "err", body->label + " sent an empty reply");
      else
        app_log(*body->state, "out", body->label + " \u2192 " + squash_and_clip(body->answer, 160));
      co_return std::nullopt;
    }
    co_await x.bell.async_receive(asio::use_awaitable);
  }
}

}  // namespace

Task<ChatReply> relay_provider_chat(std::string url, std::string label, std::optional<std::string> key, json body,
                                    std::shared_ptr<AppState> state, std::string name, bool stream) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = compact_json(body);
  request.headers.emplace_back("Content-Type", "application/json");
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);

  auto x = std::make_shared<Exchange>();
  LeaveOnDrop leave{x};
  submit_blocking([x, client = state->http_client, request = std::move(request), stream]() mutable {
    run_transfer(x, client, std::move(request), stream);
  });
  co_await wait_for(x, false);

  bool head, pass_through;
  int status;
  {
    std::lock_guard lock(x->mutex);
    head = x->head;
    pass_through = x->pass_through;
    status = x->status;
  }
  if (!head) {
    std::string error;
    {
      std::lock_guard lock(x->mutex);
      error = x->error ? x->error->message : std::string();
    }
    const std::string hint = name == "Ollama" ? " Is Ollama running?" : "";
    co_return error_reply(*state, 502, "Couldn't reach " + name + "." + hint + " (" + error + ")");
  }
  if (pass_through) {
    leave.armed = false;
    auto relay = std::make_shared<RelayBody>();
    relay->x = x;
    relay->label = std::move(label);
    relay->state = state;
    co_return event_stream_reply([relay] { return next_relay_piece(relay); });
  }

  co_await wait_for(x, true);
  std::string text;
  std::optional<HttpError> error;
  {
    std::lock_guard lock(x->mutex);
    text = std::move(x->whole);
    error = x->error;
  }
  if (status < 200 || status > 299) {
    if (error) text.clear();  // a failed read gives the empty text
    co_return error_reply(*state, status, name + ": " + upstream_error_message(text));
  }
  json answer;
  std::string unreadable;
  if (error) {
    unreadable = error->message;
  } else {
    try {
      answer = json::parse(text);
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
  }
  if (!unreadable.empty()) co_return error_reply(*state, 502, name + " sent something unreadable: " + unreadable);
  app_log(*state, "out", label + " \u2192 " + squash_and_clip(whole_answer_text(answer), 160));
  co_return json_reply(200, answer);
}

}  // namespace tovan
