#include "models/upstream_transfer.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tovan {

struct UpstreamTransfer {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  UpstreamOptions options;
  std::mutex mutex;
  std::condition_variable room;
  UpstreamProgress progress;
  std::deque<std::string> pieces;  // of a streamed body
  size_t queued_bytes = 0;
  std::string whole;  // any other body
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
  // On the event loop: the transfer, and whether it is held back for room.
  std::shared_ptr<HttpAsyncTransfer> async;
  bool paused = false;
  Bell bell{io().get_executor(), 1};

  void ring() { bell.try_send(boost::system::error_code{}); }

  bool on_head(int status, const HttpHeaders& headers) {
    {
      std::lock_guard lock(mutex);
      progress.head = true;
      progress.status = status;
      progress.headers = headers;
      progress.streamed = options.stream && (options.stream_every_status || (status >= 200 && status <= 299));
      // A body gathered whole is taken only at its end, which rings anyway:
      // waking the reader for the head as well would cost a hop to another
      // thread for nothing.
      if (!progress.streamed) return true;
    }
    ring();
    return true;
  }

  // A streamed body's piece waits here while the reader's queue is full; false
  // ends the transfer.
  bool on_chunk(std::string_view chunk) {
    {
      std::unique_lock lock(mutex);
      if (progress.stopped) return false;
      if (!progress.streamed) {
        whole.append(chunk);
        return true;
      }
      // On the event loop `has_room` was asked first, so this never waits there.
      room.wait(lock, [&] { return progress.stopped || queued_bytes < options.queued_bytes_limit; });
      if (progress.stopped) return false;
      pieces.emplace_back(chunk);
      queued_bytes += chunk.size();
    }
    ring();
    return true;
  }

  // On the event loop, before a piece: false holds the transfer back until the
  // reader makes room. A stopped transfer takes the piece, to refuse it.
  bool has_room() {
    std::lock_guard lock(mutex);
    if (progress.stopped || !progress.streamed || queued_bytes < options.queued_bytes_limit) return true;
    paused = true;
    return false;
  }

  void on_end(const HttpResult<HttpResponse>& result) {
    {
      std::lock_guard lock(mutex);
      progress.ended = true;
      if (!result) progress.error = result.error();
    }
    ring();
  }
};

namespace {

// Blocking: runs on the blocking pool.
void run_transfer(std::shared_ptr<UpstreamTransfer> x, HttpClientConfig client, HttpRequest request) {
  HttpStreamHandlers handlers;
  handlers.on_head = [x](int status, const HttpHeaders& headers) { return x->on_head(status, headers); };
  handlers.on_chunk = [x](std::string_view chunk) { return x->on_chunk(chunk); };
  handlers.gather = x->options.gather;
  request.cancel = x->cancel;
  x->on_end(http_stream(client, request, handlers));
}

}  // namespace

std::shared_ptr<UpstreamTransfer> start_upstream_transfer(HttpClientConfig client, HttpRequest request,
                                                          UpstreamOptions options) {
  auto x = std::make_shared<UpstreamTransfer>();
  x->options = options;
  if (!http_runs_on_event_loop(request)) {
    submit_blocking([x, client, request = std::move(request)]() mutable { run_transfer(x, client, std::move(request)); });
    return x;
  }
  // The usual road: no thread waits for the service. The handlers hold the
  // transfer weakly; its owners stop it before they let it go.
  std::weak_ptr<UpstreamTransfer> weak = x;
  HttpAsyncHandlers handlers;
  handlers.stream.on_head = [weak](int status, const HttpHeaders& headers) {
    auto x = weak.lock();
    return x && x->on_head(status, headers);
  };
  handlers.stream.on_chunk = [weak](std::string_view chunk) {
    auto x = weak.lock();
    return x && x->on_chunk(chunk);
  };
  handlers.stream.gather = options.gather;
  handlers.room = [weak] {
    auto x = weak.lock();
    return !x || x->has_room();
  };
  handlers.on_end = [weak](HttpResult<HttpResponse> result) {
    if (auto x = weak.lock()) x->on_end(result);
  };
  request.cancel = x->cancel;
  auto async = http_stream_async(client, std::move(request), std::move(handlers));
  bool resume = false;
  {
    std::lock_guard lock(x->mutex);
    x->async = async;
    // Held back, and the reader made room, before the handle was here.
    if (x->paused && x->queued_bytes < x->options.queued_bytes_limit) {
      x->paused = false;
      resume = true;
    }
  }
  if (resume) http_resume(async);
  return x;
}

UpstreamProgress upstream_progress(UpstreamTransfer& x) {
  std::lock_guard lock(x.mutex);
  return x.progress;
}

Task<UpstreamProgress> wait_for_upstream_head(std::shared_ptr<UpstreamTransfer> x) {
  for (;;) {
    {
      std::lock_guard lock(x->mutex);
      if (x->progress.head || x->progress.ended) co_return x->progress;
    }
    co_await x->bell.async_receive(asio::use_awaitable);
  }
}

Task<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamTransfer> x) {
  for (;;) {
    std::optional<std::string> piece;
    std::shared_ptr<HttpAsyncTransfer> held_back;
    {
      std::lock_guard lock(x->mutex);
      if (!x->pieces.empty()) {
        piece = std::move(x->pieces.front());
        x->pieces.pop_front();
        x->queued_bytes -= piece->size();
        if (x->paused && x->async && x->queued_bytes < x->options.queued_bytes_limit) {
          x->paused = false;
          held_back = x->async;
        }
      } else if (x->progress.ended) {
        co_return std::nullopt;
      }
    }
    if (held_back) http_resume(held_back);
    if (piece) {
      x->room.notify_all();
      co_return piece;
    }
    co_await x->bell.async_receive(asio::use_awaitable);
  }
}

Task<std::string> whole_upstream_body(std::shared_ptr<UpstreamTransfer> x) {
  for (;;) {
    {
      std::lock_guard lock(x->mutex);
      if (x->progress.ended) co_return x->progress.error ? std::string() : std::move(x->whole);
    }
    co_await x->bell.async_receive(asio::use_awaitable);
  }
}

void stop_upstream(UpstreamTransfer& x) {
  {
    std::lock_guard lock(x.mutex);
    x.progress.stopped = true;
  }
  x.room.notify_all();
  x.cancel->cancel();
}

}  // namespace tovan
