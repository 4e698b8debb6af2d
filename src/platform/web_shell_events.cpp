// The event stream of the window's page server: the events of the shell,
// queued for each open page as server-sent events.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/web_shell_internal.h"

namespace tovan::platform {

namespace {

constexpr size_t k_event_backlog_limit = 8 * 1024 * 1024;  // a page this far behind is cut off

}  // namespace

namespace webshell {

// Splits the payload at each newline, because a bare newline would end the data field: "a\r\nb"
// goes out as "data: a" and "data: b", then the blank line that ends the event. An empty payload
// is sent as null, so the data still parses as JSON.
std::string event_frame(const std::string& name, const std::string& payload_json) {
  std::string frame = "event: " + without_line_breaks(name) + "\n";
  std::string_view rest = payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
  for (;;) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += '\n';
  return frame;
}

}  // namespace webshell

// Must run on the serving thread, which alone touches the streams and their timers.
void WebShell::Core::push_event(const std::string& frame) {
  for (webshell::EventStream* s : streams) {
    if (s->overflowed) continue;
    s->queued += frame.size();
    // The frame that crosses the limit is not queued, which leaves a gap in the stream. The flag
    // is therefore not cleared again, and next_events ends the stream instead of sending what is
    // left.
    if (s->queued > k_event_backlog_limit)
      s->overflowed = true;
    else
      s->frames.push_back(frame);
    if (s->wake) s->wake->cancel();
  }
}

std::string WebShell::Core::event_stream_opening() const {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: {}\r\nX-Frame-Options: DENY\r\n"
      "Connection: close\r\n\r\n: open\n\n",
      options.content_security_policy);
}

webshell::Task<std::optional<std::string>> WebShell::Core::next_events(webshell::EventStream& events,
                                                                      webshell::Timer& timer) {
  std::string out;
  while (out.empty()) {
    if (events.overflowed) {
      log("warn", "The window fell too far behind on events; its event stream was closed.");
      co_return std::nullopt;
    }
    if (!events.frames.empty()) {
      for (auto& f : events.frames) out += f;
      events.frames.clear();
      events.queued = 0;
      break;
    }
    webshell::error_code ec;
    timer.expires_after(options.timings.event_ping);
    // The cancel in push_event ends this wait early with ec set, and the loop then looks again at
    // the flag and the queue. Only a wait that ran its full time with nothing queued gives a ping.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable_t<webshell::Executor>(), ec));
    if (!ec && events.frames.empty()) out = ": ping\n\n";
  }
  co_return out;
}

}  // namespace tovan::platform
