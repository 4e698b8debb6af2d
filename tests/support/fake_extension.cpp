/*
 * Acts as the client of the extension's HTTP routes, against a program listening on loopback. A
 * request goes out on a fresh socket through exchange(), which feeds the reply's body to a scanner
 * that hashes Base64 values on the fly and keeps the rest as text for the JSON parser. step()
 * joins the two halves of the extension's work: poll() fetches a message, then carry_out() picks
 * the approval or report to send. What was sent and received collects in polls_ and reports_,
 * which have no lock, so one thread at a time may use a FakeExtension.
 */
#include "support/fake_extension.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace tovan::test {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t k_kept_base64 = 1u << 20;
// Matched byte for byte, with the value's opening quote, so a reply written with a space after the
// colon keeps its value as plain text.
constexpr std::string_view k_base64_key = R"("base64":")";

std::string hex(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// A running SHA-256. hex_digest() finalises the context, so it comes once, after the last add().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return hex(out, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard padded Base64 a character at a time into a hash.
class Base64Sink {
 public:
  // Four characters make 24 bits, which make three bytes. For "TWE=" the values 19, 22, 4 and a
  // padding 0 give 0x4D6100, and the one '=' drops the last byte, leaving "Ma".
  void add(char c) {
    if (ended_) {
      valid_ = false;
      return;
    }
    if (c == '=') {
      // Padding may fill only the last one or two places of a group.
      if (filled_ < 2) valid_ = false;
      ++padding_;
      quad_[filled_++] = 0;
    } else {
      const int v = sextet(c);
      // A bad character, or data after '=' as in "TQ=x", marks the value invalid but still fills
      // its place, so the grouping of what follows does not shift.
      if (v < 0 || padding_ > 0) valid_ = false;
      quad_[filled_++] = v < 0 ? 0 : v;
    }
    if (filled_ < 4) return;
    const uint32_t bits = (uint32_t(quad_[0]) << 18) | (uint32_t(quad_[1]) << 12) | (uint32_t(quad_[2]) << 6) |
                          uint32_t(quad_[3]);
    const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    // Two '=' leave one byte. A malformed "====" makes the bound -1, so nothing is written.
    for (int i = 0; i < 3 - padding_; ++i) out_.push_back(static_cast<char>(bytes[i]));
    if (out_.size() >= 64 * 1024) flush();
    filled_ = 0;
    if (padding_ > 0) ended_ = true;
  }
  // Characters left in an unfinished group make the value invalid and are not counted in its size.
  // An empty value is valid, with size 0 and the hash of no bytes.
  ExtensionUpload finish() {
    flush();
    ExtensionUpload up;
    up.size = size_;
    up.sha256 = sha_.hex_digest();
    up.valid = valid_ && filled_ == 0;
    return up;
  }

 private:
  void flush() {
    sha_.add(out_.data(), out_.size());
    size_ += out_.size();
    out_.clear();
  }
  Sha256 sha_;
  std::array<int, 4> quad_{};
  int filled_ = 0;
  int padding_ = 0;
  bool ended_ = false;
  bool valid_ = true;
  uint64_t size_ = 0;
  std::string out_;
};

// Reads a reply's body as it streams in: the text is kept, except a Base64
// value too long to keep, which is only decoded and hashed.
class BodyScanner {
 public:
  // The state lives in members, so the key or its value may be split between two calls at any
  // byte. Text is copied until the key matches; from then on characters go to the sink until the
  // closing quote.
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (!sink_) {
        text_.push_back(c);
        if (c == '"' && text_.ends_with(k_base64_key)) {
          sink_ = std::make_unique<Base64Sink>();
          kept_.clear();
          keeping_ = true;
        }
        continue;
      }
      if (c == '"') {
        upload_ = sink_->finish();
        sink_.reset();
        // A value that grew too long is left out here, so the text reads "base64":"" and still
        // parses as JSON.
        if (keeping_) text_ += kept_;
        text_.push_back('"');
        kept_.clear();
        continue;
      }
      sink_->add(c);
      if (keeping_) {
        kept_.push_back(c);
        if (kept_.size() > k_kept_base64) {
          keeping_ = false;
          kept_ = std::string();
        }
      }
    }
  }
  const std::string& text() const { return text_; }
  const std::optional<ExtensionUpload>& upload() const { return upload_; }

 private:
  std::string text_;
  std::unique_ptr<Base64Sink> sink_;
  std::string kept_;
  bool keeping_ = false;
  std::optional<ExtensionUpload> upload_;
};

struct RawReply {
  int status = 0;
  std::string body;
  std::optional<ExtensionUpload> upload;
};

class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives next; empty at the end, on an error or at the deadline.
  std::string_view read(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Catches a passed deadline before poll() sees it, as poll() takes a negative timeout to mean
    // no limit.
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 0) return {};
    // The view points into buf_, so the next read() overwrites it; use or copy the bytes first.
    return {buf_.data(), static_cast<size_t>(n)};
  }

 private:
  int fd_;
  std::array<char, 64 * 1024> buf_{};
};

// One request on its own connection; the body must come with its length.
RawReply exchange(int port, const std::string& code, std::string_view method, std::string_view path,
                  const std::string& body) {
  // The status stays 0 on every early return below, which is how callers see a failed or
  // broken-off exchange.
  RawReply out;
  Socket socket(port);
  if (!socket.ok()) return out;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                    "Connection: close\r\n",
                                    method, path, port, code);
  if (method != "GET") request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  request += "\r\n" + body;
  if (!socket.send_all(request)) return out;

  // Long enough for a few hundred MiB of Base64 under the sanitizers.
  const auto until = Clock::now() + std::chrono::seconds(100);
  std::string head;
  std::string rest;
  for (;;) {
    const auto got = socket.read(until);
    if (got.empty()) return out;
    head.append(got);
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // The read that completed the head may have brought the start of the body too, so those
      // bytes are scanned before more are read.
      rest = head.substr(end + 4);
      head.resize(end + 4);
      break;
    }
  }
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing keeps the length, so an offset found in the copy is good in head as well. The
  // searched text is 17 characters, which puts at + 17 just after the colon.
  const auto at = lower.find("\r\ncontent-length:");
  if (head.size() < 12 || at == std::string::npos) return out;
  const uint64_t length = std::stoull(head.substr(at + 17));
  BodyScanner scanner;
  uint64_t seen = 0;
  auto take = [&](std::string_view bytes) {
    // Keeps seen from passing length, where the unsigned subtraction would wrap. With length 10
    // and 8 seen, five arriving bytes are cut to two.
    bytes = bytes.substr(0, length - seen);
    scanner.add(bytes);
    seen += bytes.size();
  };
  take(rest);
  while (seen < length) {
    const auto got = socket.read(until);
    if (got.empty()) return out;  // broken off
    take(got);
  }
  out.status = std::stoi(head.substr(9, 3));
  out.body = scanner.text();
  out.upload = scanner.upload();
  return out;
}

// With exceptions off, text that is not JSON, such as the empty body of a failed exchange, gives a
// discarded value, for which kind() returns "".
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

}  // namespace

std::string ExtensionPoll::kind() const {
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) return "";
  return message["kind"].get<std::string>();
}

FakeExtension::FakeExtension(int port, std::string access_code) : port_(port), code_(std::move(access_code)) {}

// A failed poll is recorded too, with status 0, so polls() counts attempts and not just replies.
ExtensionPoll FakeExtension::poll() {
  RawReply raw = exchange(port_, code_, "GET", "/v1/tovan/browser/extension/next", "");
  ExtensionPoll out;
  out.status = raw.status;
  out.message = parse(raw.body);
  out.upload = raw.upload;
  polls_.push_back(out);
  return out;
}

ExtensionReport FakeExtension::approve(const std::string& job_id, const json& allow) {
  const json body = {{"job_id", job_id}, {"allow", allow}};
  RawReply raw = exchange(port_, code_, "POST", "/v1/tovan/browser/extension/approve", body.dump());
  ExtensionReport out{body, raw.status, parse(raw.body)};
  reports_.push_back(out);
  return out;
}

ExtensionReport FakeExtension::report(const json& body) {
  RawReply raw = exchange(port_, code_, "POST", "/v1/tovan/browser/extension/report", body.dump());
  ExtensionReport out{body, raw.status, parse(raw.body)};
  reports_.push_back(out);
  return out;
}

// Sends at most one approval, or one report and its repeat. An idle, failed or unfamiliar poll
// sends nothing.
void FakeExtension::carry_out(const ExtensionPoll& poll) {
  if (poll.kind() == "approval") {
    approve(poll.message["job"]["id"].get<std::string>(), allow_);
    return;
  }
  if (poll.kind() != "command") return;
  const json& command = poll.message["command"];
  const std::string action = command["action"].get<std::string>();
  const auto scripted = moves_.find(action);
  const ExtensionMove move = scripted == moves_.end() ? ExtensionMove::complete : scripted->second;
  // Returns before url_ is touched, so a navigate that is never reported leaves the page as it
  // was.
  if (move == ExtensionMove::never_report) return;

  // Like a browser tab, it stays on the page it was last sent to.
  const json& args = command["args"];
  // This happens before the move is applied, so even a navigate scripted to fail or block reports
  // the new address.
  if (action == "navigate" && args.is_object() && args.contains("url") && args["url"].is_string())
    url_ = args["url"].get<std::string>();
  // Starts as a good completed report; the switch then alters just what the scripted move needs.
  // Failed and blocked reports trade result for error.
  json body = {{"job_id", poll.message["job"]["id"]},
               {"command_id", command["id"]},
               {"status", "completed"},
               {"result", {{"action", action}, {"ok", true}}},
               {"page", {{"url", url_}, {"title", "Example page"}}},
               {"evidence", json::array({{{"kind", "text"}, {"text", "Done: " + action}}})}};
  switch (move) {
    case ExtensionMove::fail:
      body["status"] = "failed";
      body.erase("result");
      body["error"] = {{"code", "element_missing"}, {"message", "The button was not on the page."}};
      break;
    case ExtensionMove::block:
      body["status"] = "blocked";
      body.erase("result");
      body["error"] = {{"code", "human_check"}, {"message", "The page asks for a human check."}};
      break;
    case ExtensionMove::unknown_command:
      body["command_id"] = "never-given";
      break;
    case ExtensionMove::many_evidence:
      body["evidence"] = json::array();
      for (int i = 0; i < 100; ++i) body["evidence"].push_back({{"kind", "text"}, {"text", fmt::format("entry {}", i)}});
      break;
    case ExtensionMove::oversized_page:
      // The html alone is 4,194,305 characters, one past 4 MiB before the rest of the report is
      // added.
      body["page"]["html"] = std::string((4u << 20) + 1, 'x');
      break;
    default:
      break;
  }
  report(body);
  if (move == ExtensionMove::report_twice) report(body);
}

ExtensionPoll FakeExtension::step() {
  ExtensionPoll got = poll();
  carry_out(got);
  return got;
}

// Polls at least once, even with a zero timeout. The wanted test runs after step(), so the
// scripted response has already been sent when this returns. The deadline is checked between
// steps, and a slow exchange can run past it.
std::optional<ExtensionPoll> FakeExtension::step_until(const std::function<bool(const ExtensionPoll&)>& wanted,
                                                       std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  do {
    ExtensionPoll got = step();
    if (wanted(got)) return got;
    if (got.kind() == "idle") ::usleep(20'000);
  } while (Clock::now() < until);
  return std::nullopt;
}

// Commands for other actions that come first are carried out as scripted on the way.
std::optional<ExtensionPoll> FakeExtension::next_command(const std::string& action,
                                                         std::chrono::milliseconds timeout) {
  return step_until(
      [&](const ExtensionPoll& p) { return p.kind() == "command" && p.message["command"]["action"] == action; },
      timeout);
}

// The last read usually falls short and fails the stream, but gcount() still gives the bytes it
// got. A file that cannot be opened skips the loop and yields the hash of no bytes.
std::string sha256_of_file(const std::string& path) {
  Sha256 sha;
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.add(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return sha.hex_digest();
}

}  // namespace tovan::test
