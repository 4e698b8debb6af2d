// Whole HTTP/1.1 connections: the input is every byte one caller sends before
// it stops sending, served through an in-memory stream with the connection's
// real limits, access check and body reading. What comes back is HTTP/1.1
// replies only, and the same replies whether the bytes arrive at once or in
// pieces.
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "core/state.h"
#include "fuzz_target.h"
#include "server/http1.h"
#include "server/router.h"
#include "server/throttle.h"
#include "support/memory_caller.h"
#include "support/scaled_timings.h"

namespace tovan::fuzz {
namespace {

using Executor = boost::asio::any_io_executor;
namespace fs = std::filesystem;

// Wrong access codes are held back by the throttle; scaled down, an input full
// of them still runs in milliseconds.
const test::ScaledTimings g_scaled_timings("fuzz-http1", R"({"throttle_first_wait": 1, "throttle_longest_wait": 4})");

Task<Response> hello(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return text_response(200, "hello " + req->path + "?" + req->query);
}

Task<Response> echo(std::shared_ptr<AppState>, std::shared_ptr<Request> req) {
  co_return json_response(200, req->json);
}

std::optional<std::string> wants_object(const Json& body) {
  if (!body.is_object()) return "The body must be a JSON object.";
  return std::nullopt;
}

struct Server {
  fs::path dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<const Router> router;

  Server() {
    start_runtime(2);
    dir = fs::temp_directory_path() / ("tovan-fuzz-http1-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    state->settings_path = dir / "settings.json";
    state->settings.access_code = "tovan-abcd-efgh-jkmn";
    using enum Access;
    router = std::make_shared<const Router>(
        state, std::vector<Route>{
                   {"GET", "/hello", open, "", hello},
                   {"POST", "/echo", open, "", echo, Input::json},
                   {"GET", "/guarded", guard, "Fuzz", hello},
                   {"POST", "/guarded", guard, "Fuzz", echo, Input::json, wants_object},
               });
  }
  ~Server() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Everything the server writes back to one caller sending these pieces.
  std::string replies(std::string_view input, size_t step) {
    reset_throttle_for_tests();
    test::MemoryCaller<Executor> caller(boost::asio::make_strand(io()),
                                        [this](platform::MemoryStream<Executor> stream, std::function<void()> on_end) {
                                          serve_in_memory(router, std::move(stream), "127.0.0.1", 50123,
                                                          std::move(on_end));
                                        });
    // Once the server has answered and closed, the rest of the bytes have nowhere to go.
    for (size_t at = 0; at < input.size(); at += step)
      if (!caller.send(input.substr(at, step))) break;
    caller.end_input();
    FUZZ_CHECK(caller.wait_ended());
    return caller.received();
  }
};

}  // namespace

void run_one(std::string_view input) {
  static Server server;
  std::string whole = server.replies(input, input.size() + 1);
  FUZZ_CHECK(whole.empty() || whole.starts_with("HTTP/1.1 "));
  const size_t step = 1 + (input.empty() ? 0 : static_cast<unsigned char>(input.back()) % 61);
  // The same replies either way; only a caller that stops sending in the
  // middle of a head may get its 400 or just the close, depending on where
  // the last read ended.
  std::string cut = server.replies(input, step);
  // A head over the limit that also holds a bad line gets 431 or 400 by how
  // its bytes arrived: the parser checks lines only until it first waits for
  // more, then looks for the head's end alone. Either way it is refused and
  // the connection closed, so the two count as one answer here.
  auto same_refusal = [](std::string text) {
    constexpr std::string_view k_431 = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    constexpr std::string_view k_400 = "HTTP/1.1 400 Bad Request\r\n";
    if (const size_t at = text.rfind(k_431); at != std::string::npos) text.replace(at, k_431.size(), k_400);
    return text;
  };
  whole = same_refusal(std::move(whole));
  cut = same_refusal(std::move(cut));
  if (!whole.starts_with(cut) && !cut.starts_with(whole))
    std::fprintf(stderr, "whole: %s\nin pieces of %zu: %s\n", whole.substr(0, 300).c_str(), step,
                 cut.substr(0, 300).c_str());
  FUZZ_CHECK(whole.starts_with(cut) || cut.starts_with(whole));
}

}  // namespace tovan::fuzz
