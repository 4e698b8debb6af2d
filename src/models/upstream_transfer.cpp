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
  Bell bell{io().get_executor(), 1};

  void ring() { bell.try_send(boost::system::error_code{}); }

  bool on_head(int status, const HttpHeaders& headers) {
    {
      std::lock_guard lock(mutex);
      progress.head = true;
      progress.status = status;
      progress.headers = headers;
      progress.streamed = options.stream && (options.stream_every_status || (status >= 200 && status <= 299));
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
      room.wait(lock, [&] { return progress.stopped || queued_bytes < options.queued_bytes_limit; });
      if (progress.stopped) return false;
      pieces.emplace_back(chunk);
      queued_bytes += chunk.size();
    }
    ring();
    return true;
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
  submit_blocking([x, client, request = std::move(request)]() mutable { run_transfer(x, client, std::move(request)); });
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
    {
      std::lock_guard lock(x->mutex);
      if (!x->pieces.empty()) {
        piece = std::move(x->pieces.front());
        x->pieces.pop_front();
        x->queued_bytes -= piece->size();
      } else if (x->progress.ended) {
        co_return std::nullopt;
      }
    }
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
