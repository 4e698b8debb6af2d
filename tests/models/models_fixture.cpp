/*
 * Lets a test wait, from its own thread, for asynchronous work. BodyReader reads a body stream in
 * the background and shares its pieces, end and error with the test under one mutex, waking the
 * waiting test at each change. ManualClock hands out a wait function whose waits end only when
 * advance() reaches their due time. Since a due time is worked out when the wait starts, a test
 * should see the waiter registered with wait_for_waiters() before it advances the clock.
 */
#include "models_fixture.h"

#include <algorithm>

namespace tovan::test {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Task<std::vector<std::string>> drain_body(BodyStream stream) {
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = co_await stream();
    if (!piece) break;
    pieces.push_back(std::move(*piece));
  }
  co_return pieces;
}

std::vector<std::string> read_body(const BodyStream& stream) { return run_task(drain_body(stream)); }

// Names are compared exactly, case included, and the first match wins.
std::optional<std::string> header_of(const ChatReply& reply, std::string_view name) {
  for (const auto& [k, v] : reply.headers)
    if (k == name) return v;
  return std::nullopt;
}

// ---- BodyReader

struct BodyReader::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pieces;
  bool ended = false;
  std::optional<std::string> error;
  BodyStream stream;
  // The read and its cancellation run on one strand: a cancellation signal
  // is not safe to emit from another thread.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io());
  // Kept by the read's completion handler too: the run time clears the slot
  // after the read's last step, which may come after this record is gone.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

namespace {
Task<void> read_pieces(std::shared_ptr<BodyReader::Shared> s) {
  try {
    for (;;) {
      auto piece = co_await s->stream();
      // Taken only after the piece has arrived, so the lock is never held while the coroutine is
      // suspended.
      std::lock_guard lock(s->mutex);
      if (!piece) break;
      s->pieces.push_back(std::move(*piece));
      s->changed.notify_all();
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(s->mutex);
    // A failure falls through to the ending below, so waiting tests wake up then too.
    s->error = e.what();
  }
  std::lock_guard lock(s->mutex);
  s->ended = true;
  s->stream = nullptr;  // the body is dropped when its reader ends
  s->changed.notify_all();
}
}  // namespace

BodyReader::BodyReader(BodyStream stream) : shared_(std::make_shared<Shared>()) {
  shared_->stream = std::move(stream);
  auto cancel = shared_->cancel;
  asio::co_spawn(shared_->strand, read_pieces(shared_),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

BodyReader::~BodyReader() { stop(); }

// Waits for the read to end, up to the default timeout, so it must not run on a thread the read
// needs. The posted job holds its own reference to the shared record.
void BodyReader::stop() {
  auto s = shared_;
  asio::post(s->strand, [s] { s->cancel->emit(asio::cancellation_type::terminal); });
  wait_for_end();
}

bool BodyReader::wait_for_pieces(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // The end of the body also wakes this wait, and the count is then checked again: a body that
  // ends short gives false without using up the timeout.
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->pieces.size() >= n || shared_->ended; }) &&
         shared_->pieces.size() >= n;
}

bool BodyReader::wait_for_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->ended; });
}

std::vector<std::string> BodyReader::pieces() {
  std::lock_guard lock(shared_->mutex);
  return shared_->pieces;
}

std::string BodyReader::text() {
  std::string out;
  for (const auto& p : pieces()) out += p;
  return out;
}

bool BodyReader::ended() {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

std::optional<std::string> BodyReader::error() {
  std::lock_guard lock(shared_->mutex);
  return shared_->error;
}

// ---- ManualClock

struct ManualClock::Waiter {
  int64_t due = 0;
  std::shared_ptr<Channel> fired;
};

namespace {
Task<void> manual_wait(std::shared_ptr<ManualClock> clock, int64_t ms) {
  auto w = std::make_shared<ManualClock::Waiter>();
  w->due = clock->now() + ms;
  // Room for one signal lets the clock fire before the receive below has started, without losing
  // the wake-up.
  w->fired = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  clock->add(w);
  // Takes the waiter off the clock even when the wait is cancelled, so waiters() does not count it
  // any longer.
  struct Leave {
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<ManualClock::Waiter> w;
    ~Leave() { clock->remove(w); }
  } leave{clock, w};
  co_await w->fired->async_receive(asio::use_awaitable);
}
}  // namespace

WaitFn ManualClock::wait_fn() {
  auto self = shared_from_this();
  return [self](int64_t ms) { return manual_wait(self, ms); };
}

int64_t ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::add(std::shared_ptr<Waiter> w) {
  std::lock_guard lock(mutex_);
  // A wait of zero or less is due at once and never enters the list.
  if (w->due <= now_)
    w->fired->try_send(boost::system::error_code{});
  else
    waiters_.push_back(std::move(w));
  changed_.notify_all();
}

void ManualClock::remove(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  changed_.notify_all();
}

void ManualClock::advance(int64_t ms) {
  std::lock_guard lock(mutex_);
  now_ += ms;
  // A due time equal to now counts as reached: with waits of 100 and 250 started at 0,
  // advance(100) fires the first and keeps the second.
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
    if (w->due > now_) return false;
    w->fired->try_send(boost::system::error_code{});
    return true;
  });
  changed_.notify_all();
}

bool ManualClock::wait_for_waiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waiters_.size() >= n; });
}

size_t ManualClock::waiters() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tovan::test
