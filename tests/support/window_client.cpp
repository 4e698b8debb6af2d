/*
 * Drives the running program over loopback HTTP. The constructor starts the process, polls its
 * output for the printed address and posts the token in it to get session_, the secret that later
 * requests carry in X-Tovan-Session. Commands go out as separate requests, while listen() keeps
 * one stream open in events_. parse_events() cuts that stream's text into events and stores them
 * in seen_, from which next_event() hands them out. When setup fails, session_ stays empty and
 * failure_ says why.
 */
#include "support/window_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/wait.h"

namespace tovan::test {

namespace {

constexpr std::string_view k_printed_prefix = "Open the Tovan Desktop window: ";
constexpr std::string_view k_output_name = "window";

// Matches don't overlap: four newlines in a row hold two blank-line separators, not three.
size_t count_of(std::string_view text, std::string_view what, size_t from = 0) {
  size_t n = 0;
  for (auto at = text.find(what, from); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Keeps a command name within one path segment: "a/b" becomes "a%2Fb". The bytes are read as
// unsigned because isalnum() is undefined for negative values.
std::string percent_encoded(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// The sandbox is held by reference, so it must outlive this client.
WindowClient::WindowClient(ProgramSandbox& sandbox, std::vector<std::string> args, std::chrono::milliseconds timeout)
    : sandbox_(sandbox) {
  pid_ = sandbox_.start(args, std::string(k_output_name));
  std::string token;
  const bool shown = wait_until(
      [&] {
        const std::string out = sandbox_.output(std::string(k_output_name));
        const auto at = out.find(k_printed_prefix);
        if (at == std::string::npos) return false;
        const auto end = out.find('\n', at);
        // The output may be read while the line is still being written; without its newline the
        // token could be cut off, so the poll goes on.
        if (end == std::string::npos) return false;
        // http://127.0.0.1:<port>/?token=<hex>
        const std::string_view line =
            std::string_view(out).substr(at + k_printed_prefix.size(), end - at - k_printed_prefix.size());
        constexpr std::string_view head = "http://127.0.0.1:";
        const auto slash = line.find("/?token=");
        if (!line.starts_with(head) || slash == std::string_view::npos) return false;
        window_port_ = std::atoi(std::string(line.substr(head.size(), slash - head.size())).c_str());
        token = std::string(line.substr(slash + 8));
        return window_port_ > 0 && !token.empty();
      },
      timeout);
  if (!shown) {
    failure_ = "the program printed no window address; its errors: " + read_file(sandbox_.root() / "window.err");
    return;
  }
  const auto reply = send_http(window_port_, fmt::format("POST /__shell/session HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n"
                                                         "Origin: http://127.0.0.1:{0}\r\nContent-Type: text/plain\r\n"
                                                         "Content-Length: {1}\r\nConnection: close\r\n\r\n{2}",
                                                         window_port_, token.size(), token));
  // With exceptions off, a body that isn't JSON gives a discarded value, which fails is_object()
  // below instead of throwing.
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !body.is_object() || !body.contains("secret") || !body["secret"].is_string()) {
    failure_ = fmt::format("the window's address was not exchanged for a session (HTTP {})", reply.status);
    return;
  }
  session_ = body["secret"].get<std::string>();
}

WindowClient::~WindowClient() = default;

HttpReply WindowClient::request(const std::string& method, const std::string& target, const std::string& body) {
  return send_http(window_port_,
                   fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovan-Session: {}\r\n"
                               "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                               method, target, window_port_, session_, body.size(), body));
}

CommandReply WindowClient::invoke(std::string_view command, const nlohmann::json& args,
                                  std::chrono::milliseconds timeout) {
  const std::string body = args.dump();
  const auto reply = send_http(
      window_port_,
      fmt::format("POST /__shell/invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovan-Session: {}\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  percent_encoded(command), window_port_, session_, body.size(), body),
      timeout);
  CommandReply out;
  out.status = reply.status;
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  // Without a usable reply object, ok stays false and value holds the raw body as a string, so a
  // failure message can still show it.
  if (reply.status != 200 || !parsed.is_object() || !parsed.contains("ok")) {
    out.value = reply.body;
    return out;
  }
  // Only a JSON true counts as success; 1 or "true" does not. A missing "value" or "error" comes
  // back as null.
  out.ok = parsed["ok"] == true;
  out.value = out.ok ? parsed.value("value", nlohmann::json()) : parsed.value("error", nlohmann::json());
  return out;
}

// A refusal marks the test as failed but doesn't stop it, so the caller goes on with null.
nlohmann::json WindowClient::call(std::string_view command, const nlohmann::json& args) {
  auto reply = invoke(command, args);
  if (!reply.ok) {
    ADD_FAILURE() << command << " was refused: " << reply.value.dump();
    return nullptr;
  }
  return reply.value;
}

std::string WindowClient::rejection(std::string_view command, const nlohmann::json& args) {
  auto reply = invoke(command, args);
  if (reply.ok || !reply.value.is_string()) {
    ADD_FAILURE() << command << " answered " << (reply.ok ? "" : "with a refusal that is no text: ")
                  << reply.value.dump();
    return {};
  }
  return reply.value.get<std::string>();
}

bool WindowClient::listen() {
  if (events_) return true;
  events_ = std::make_unique<LoopbackConnection>(window_port_);
  events_->send(fmt::format("GET /__shell/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovan-Session: {}\r\n"
                            "Accept: text/event-stream\r\n\r\n",
                            window_port_, session_));
  // The stream opens with a comment; events sent after it reach this client.
  if (!events_->read_until(": open\n\n")) return false;
  // Parsing starts just past the opening comment, whose 8 characters include both newlines.
  parsed_ = events_->received().find(": open\n\n") + 8;
  return true;
}

// Splits off the complete frames received since the last call. A frame whose blank line hasn't
// arrived stays unparsed, and parsed_ keeps its start for the next call.
void WindowClient::parse_events() {
  const std::string& all = events_->received();
  for (;;) {
    const auto end = all.find("\n\n", parsed_);
    if (end == std::string::npos) return;
    // The extra character keeps the last line's newline, so the loop below finds one for each
    // line. For "event: a\ndata: 1\n\n" from offset 0, end is 16, the frame is 17 characters and
    // parsed_ moves to 18.
    const std::string frame = all.substr(parsed_, end - parsed_ + 1);
    parsed_ = end + 2;
    Event ev;
    std::string data;
    size_t line_start = 0;
    while (line_start < frame.size()) {
      const auto nl = frame.find('\n', line_start);
      const std::string line = frame.substr(line_start, nl - line_start);
      line_start = nl + 1;
      // Several data lines in one frame are joined with newlines, as event streams define it.
      if (line.starts_with("event: "))
        ev.name = line.substr(7);
      else if (line.starts_with("data: "))
        data += (data.empty() ? "" : "\n") + line.substr(6);
    }
    if (ev.name.empty()) continue;  // a ping
    ev.data = std::move(data);
    seen_.push_back(std::move(ev));
  }
}

std::optional<nlohmann::json> WindowClient::next_event(std::string_view name, std::chrono::milliseconds timeout) {
  if (!events_ && !listen()) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    parse_events();
    // Searches from the oldest event, so events of one name come out in order of arrival. Taken
    // ones are only marked, not removed, because events_seen() counts them too.
    for (auto& ev : seen_)
      if (!ev.taken && ev.name == name) {
        ev.taken = true;
        return nlohmann::json::parse(ev.data, nullptr, false);
      }
    // The time is checked after the search, so an event that is already here is returned even with
    // a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || events_->closed()) return std::nullopt;
    // Waits for one frame more than the whole stream holds now. That frame may be a ping or
    // another event, so the loop parses and searches again with the time that is left.
    const auto frames = count_of(events_->received(), "\n\n");
    events_->read_until_count("\n\n", frames + 1, left);
  }
}

size_t WindowClient::events_seen(std::string_view name) {
  if (!events_) return 0;
  // A 1 ms read picks up what has just arrived, so the count is a snapshot and not a wait. Without
  // a stream the answer is 0, and none is opened.
  events_->read_until_count("\n\n", count_of(events_->received(), "\n\n") + 1, std::chrono::milliseconds(1));
  parse_events();
  return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Event& e) { return e.name == name; }));
}

}  // namespace tovan::test
