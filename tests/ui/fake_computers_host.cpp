// Other computers and the account service for the page tests, on one
// loopback HTTP fake. It takes a JSON script (a file named as its argument),
// prints "port N" once it listens, then one JSON line per request it gets,
// and runs until its standard input closes.
//
// The script: {"routes": [rule...]}. A rule matches a request whose path is
// its "path" (or starts with it when "prefix" is true) and, when given, whose
// method is its "method"; the first match answers. A rule answers with:
//   "json": any value (status "status", 200 by default), or
//   "text": a body as it stands ("type" its content type), or
//   "error": {"status", "message"}: an ErrorBody,
// after "delay_ms"; or "stall": true (never answers; prints {"left": path}
// when the caller goes away), "cut": true (a body
// cut short), "not_json": true, "bad_utf8": true (JSON holding invalid
// UTF-8), or "forward": "http://127.0.0.1:PORT" (the request goes to that
// program with its path after "strip" removed, and its answer comes back).
// A rule with "model" matches only a JSON body whose "model" is that name (or
// ends with "/" and it), so one chat route answers each model its own way. A
// rule with "hold": NAME keeps its answer back until a request arrives at
// /__release/NAME (or the caller goes away). A rule with "once": true answers
// only the first request it matches; later ones go on to the next rules.
// Unmatched requests get 404 with an ErrorBody.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_http.h"

using nlohmann::json;
using tovan::test::FakeHeaders;
using tovan::test::FakeHttpServer;
using tovan::test::FakeReply;
using tovan::test::FakeRequest;

namespace {

std::mutex out_mutex;

std::mutex hold_mutex;
std::condition_variable hold_changed;
std::set<std::string> released;  // under hold_mutex

std::mutex once_mutex;
std::set<const json*> used_once;  // rules with "once" that have answered, under once_mutex

json error_body(const std::string& message) {
  return {{"error", {{"message", message}, {"type", "fake_error"}}}};
}

bool matches(const json& rule, const FakeRequest& req) {
  const std::string path = rule.value("path", "");
  const bool prefix = rule.value("prefix", false);
  if (prefix ? !req.path.starts_with(path) : req.path != path) return false;
  if (rule.contains("method") && rule["method"].get<std::string>() != req.method) return false;
  if (!rule.contains("model")) return true;
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) return false;
  const std::string want = rule["model"].get<std::string>();
  const std::string model = body["model"].get<std::string>();
  return model == want || model.ends_with("/" + want);
}

// Waits (up to five minutes) until the hold is released.
bool wait_for_release(const std::string& name) {
  std::unique_lock lock(hold_mutex);
  for (int i = 0; i < 3000; ++i) {
    if (released.contains(name)) return true;
    hold_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  return false;
}

// The answer of another program to the same request, sent over a plain
// HTTP/1.1 connection that closes after it; its bytes pass back unchanged.
void forward(const json& rule, const FakeRequest& req, FakeReply& reply) {
  const std::string to = rule.value("forward", "");
  const auto colon = to.rfind(':');
  const int port = colon == std::string::npos ? 0 : std::stoi(to.substr(colon + 1));
  std::string target = req.target;
  const std::string strip = rule.value("strip", "");
  if (!strip.empty() && target.starts_with(strip)) target = target.substr(strip.size());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    reply.send(502, error_body("The forwarded program did not answer.").dump(), {{"Content-Type", "application/json"}});
    return;
  }
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    head += k + ": " + v + "\r\n";
  }
  head += "Content-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close\r\n\r\n" + req.body;
  for (size_t sent = 0; sent < head.size();) {
    const auto n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[16384];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!reply.write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

void answer(const json& script, const FakeRequest& req, FakeReply& reply) {
  {
    json line = {{"method", req.method}, {"path", req.path}, {"target", req.target},
                 {"device", req.header("x-tovan-device").value_or("")},
                 {"authorization", req.header("authorization").value_or("")}, {"body", req.body}};
    std::lock_guard lock(out_mutex);
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  if (req.path.starts_with("/__release/")) {
    {
      std::lock_guard lock(hold_mutex);
      released.insert(req.path.substr(11));
    }
    hold_changed.notify_all();
    reply.send(200, "{}", {{"Content-Type", "application/json"}});
    return;
  }
  static const json no_routes = json::array();
  const json& routes = script.contains("routes") ? script.at("routes") : no_routes;
  const json* rule = nullptr;
  for (const auto& r : routes)
    if (matches(r, req)) {
      if (r.value("once", false)) {
        std::lock_guard lock(once_mutex);
        if (!used_once.insert(&r).second) continue;
      }
      rule = &r;
      break;
    }
  const FakeHeaders json_type = {{"Content-Type", "application/json"}};
  if (!rule) {
    reply.send(404, error_body("Nothing here: " + req.path).dump(), json_type);
    return;
  }
  if (const auto delay = rule->value("delay_ms", 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (rule->contains("hold") && !wait_for_release(rule->value("hold", ""))) return;
  if (rule->value("stall", false)) {
    // A line of its own (no "path") when the caller gives up on it.
    if (reply.wait_for_client_close(std::chrono::minutes(5))) {
      std::lock_guard lock(out_mutex);
      std::cout << json{{"left", req.path}}.dump() << std::endl;
    }
    return;
  }
  if (rule->contains("forward")) {
    forward(*rule, req, reply);
    return;
  }
  if (rule->value("cut", false)) {
    reply.send_head(200, json_type, 4096);
    reply.write(R"({"data":[{"id":"cut)");
    return;
  }
  if (rule->value("not_json", false)) {
    reply.send(200, "<html>not the API</html>", {{"Content-Type", "text/html"}});
    return;
  }
  if (rule->value("bad_utf8", false)) {
    reply.send(200, "{\"data\":[{\"id\":\"bad\xff\xfe\",\"name\":\"x\"}]}", json_type);
    return;
  }
  if (rule->contains("error")) {
    const auto& e = (*rule)["error"];
    reply.send(e.value("status", 500), error_body(e.value("message", "")).dump(), json_type);
    return;
  }
  const int status = rule->value("status", 200);
  if (rule->contains("text")) {
    reply.send(status, (*rule)["text"].get<std::string>(), {{"Content-Type", rule->value("type", "text/plain")}});
    return;
  }
  reply.send(status, rule->value("json", json(nullptr)).dump(), json_type);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake_computers_host SCRIPT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const json script = json::parse(text.str(), nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::cerr << "The script is not a JSON object.\n";
    return 2;
  }
  FakeHttpServer server([&script](const FakeRequest& req, FakeReply& reply) { answer(script, req, reply); });
  {
    std::lock_guard lock(out_mutex);
    std::cout << "port " << server.port() << std::endl;
  }
  // Runs until the test closes our standard input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
