// A test-only stand-in for the maker's web app, for the page tests in the
// browser: on one loopback port it serves the page's files from the ui folder
// given as its argument (under the window's content security policy), a stub
// pairing page at "/pair", and forwards "/bridge/..." to the loopback relay
// fake's "/..." (the program under test keeps its websocket to that relay).
// A caller who leaves while its answer is on the way takes its forwarded
// request with it, as a browser that aborts a request does.
//
// It prints {"port": web app, "relay": relay} once both listen, answers
// GET /__test/relay with what the relay and the web app saw, and runs until
// its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "support/fake_http.h"
#include "support/fake_relay.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tovan::test::FakeHeaders;
using tovan::test::FakeHttpServer;
using tovan::test::FakeRelay;
using tovan::test::FakeReply;
using tovan::test::FakeRequest;

namespace {

constexpr std::string_view k_bridge = "/bridge";

constexpr std::string_view k_pairing_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pair this browser</title></head>"
    "<body><h1 id=\"pairing\">Pair this browser</h1><p>Scan the square on your PC.</p></body></html>";

std::mutex seen_mutex;
std::vector<std::string> seen_paths;  // under seen_mutex

std::string content_type_of(const fs::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// Only plain names of the folder: nothing above it, nothing hidden.
bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The relay's answer to the same request, passed back byte for byte; a
// caller who leaves first closes the connection to the relay.
void forward(int relay_port, const FakeRequest& req, FakeReply& reply) {
  const std::string target = req.target.substr(k_bridge.size());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(relay_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    reply.send(502, R"({"error":{"message":"The relay did not answer."}})", {{"Content-Type", "application/json"}});
    return;
  }
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay_port) + "\r\n";
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "cookie") continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Content-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close\r\n\r\n" + req.body;
  for (size_t sent = 0; sent < head.size();) {
    const auto n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready == 0) {
      if (reply.client_gone()) break;
      continue;
    }
    if (ready < 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!reply.write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

void answer(const fs::path& ui, FakeRelay& relay, const FakeRequest& req, FakeReply& reply) {
  {
    std::lock_guard lock(seen_mutex);
    seen_paths.push_back(req.path);
  }
  const FakeHeaders page_headers = {{"Content-Security-Policy", tovan::content_security_policy()},
                                    {"Cache-Control", "no-store"}};
  if (req.path == "/__test/relay") {
    json handshakes = json::array();
    for (const auto& h : relay.handshakes()) handshakes.push_back(h.id);
    json seen;
    {
      std::lock_guard lock(seen_mutex);
      seen = seen_paths;
    }
    const json status = {{"connected", relay.connected()}, {"ids", handshakes}, {"cancels", relay.cancels_sent()},
                         {"paths", seen}};
    reply.send(200, status.dump(), {{"Content-Type", "application/json"}});
    return;
  }
  if (req.path == k_bridge || req.path.starts_with(std::string(k_bridge) + "/")) {
    forward(relay.port(), req, reply);
    return;
  }
  if (req.path == "/pair") {
    FakeHeaders headers = page_headers;
    headers.emplace_back("Content-Type", "text/html");
    reply.send(200, k_pairing_page, headers);
    return;
  }
  const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
  if (req.method == "GET" && plain_name(name)) {
    if (auto bytes = read_whole(ui / name)) {
      FakeHeaders headers = page_headers;
      headers.emplace_back("Content-Type", content_type_of(name));
      reply.send(200, *bytes, headers);
      return;
    }
  }
  reply.send(404, "Not here.", {{"Content-Type", "text/plain"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !fs::is_directory(argv[1])) {
    std::cerr << "usage: tovan_web_app_host UI_FOLDER\n";
    return 2;
  }
  const fs::path ui = argv[1];
  FakeRelay relay;
  FakeHttpServer web([&](const FakeRequest& req, FakeReply& reply) { answer(ui, relay, req, reply); });
  std::cout << json{{"port", web.port()}, {"relay", relay.port()}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
