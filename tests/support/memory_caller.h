#pragma once
// The caller's end of one in-memory HTTP connection (platform/memory_stream.h):
// a test sends bytes in and reads the replies out, no ports involved. All of
// the caller's work runs on the given executor, which must be a strand or a
// one-thread context the server side also uses.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/memory_stream.h"
#include "support/wait.h"

namespace tovan::test {

template <class Executor>
class MemoryCaller {
 public:
  using TestStream = boost::beast::test::basic_stream<Executor>;
  // Serves the server's end; calls on_end once the connection has ended.
  using Serve = std::function<void(platform::MemoryStream<Executor> stream, std::function<void()> on_end)>;

  MemoryCaller(Executor ex, const Serve& serve) : ex_(ex) {
    on_executor([&] {
      client_ = std::make_unique<TestStream>(ex_);
      TestStream server_end(ex_);
      client_->connect(server_end);
      serve(platform::MemoryStream<Executor>(std::move(server_end)), [ended = ended_] { ended->set_value(); });
    });
  }
  ~MemoryCaller() {
    on_executor([&] { client_.reset(); });
  }
  MemoryCaller(const MemoryCaller&) = delete;
  MemoryCaller& operator=(const MemoryCaller&) = delete;

  // False when the bytes could not go (the server has closed its end).
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    on_executor([&] { boost::asio::write(*client_, boost::asio::buffer(bytes.data(), bytes.size()), ec); });
    return !ec;
  }
  // No more bytes from the caller; replies still arrive.
  void end_input() {
    on_executor([&] { client_->close(); });
  }
  // Everything the server has written so far.
  std::string received() {
    std::string out;
    on_executor([&] { out = std::string(client_->str()); });
    return out;
  }
  bool wait_received(std::string_view part) {
    return wait_until([&] { return received().find(part) != std::string::npos; });
  }
  bool wait_received(size_t replies) {
    return wait_until([&] { return count_replies(received()) >= replies; });
  }
  bool wait_ended() { return ended_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

  static size_t count_replies(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  }

 private:
  // Runs the job on the executor and waits for it. A job that throws still
  // ends the wait, and its exception is thrown again here.
  template <class F>
  void on_executor(F f) {
    std::promise<void> done;
    boost::asio::post(ex_, [&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  Executor ex_;
  std::unique_ptr<TestStream> client_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::future<void> ended_future_ = ended_->get_future();
};

}  // namespace tovan::test
