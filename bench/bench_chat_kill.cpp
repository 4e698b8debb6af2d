// A kill -9 loop over chat writes: 30 rounds, each a real process (this
// program forked) that serves the chat routes while the phone's copies
// arrive by POST /v1/tovan/chats and the live copy queues messages into the
// same chat, killed with SIGKILL at a random moment. After each kill the
// chat's file must hold every message of every answered POST, and every
// message queued before the last answered POST (an answered change writes
// everything queued before it); only queued messages of the last save gap may
// be missing. The next round's process reads the file the last one left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_targets.h"
#include "chats/chat_sync.h"
#include "chats/chat_writer.h"
#include "core/json_fields.h"
#include "route_bench.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan;

namespace {

constexpr int k_rounds = 30;
constexpr int k_base_messages = 2'000;
constexpr const char* k_chat = "kill-loop";

// One request on its own connection; the status, 0 when the exchange failed.
int post(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "POST /v1/tovan/chats HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nx-tovan-device: phone-3\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        bench::k_code, body.size(), body);
    std::string_view left = request;
    bool sent = true;
    while (!left.empty()) {
      const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        sent = false;
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    std::string got;
    char buf[4096];
    while (sent && got.size() < 12) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.size() >= 12 && got.starts_with("HTTP/1.1 ")) status = std::atoi(got.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

json message(const std::string& id, int64_t time, size_t text_bytes) {
  return {{"id", id}, {"role", "user"}, {"text", std::string(text_bytes, 'x') + " " + id}, {"time", time}};
}

// The child: the server on the data folder, queued messages from a thread.
// Tells the parent its port, then each queued message's id once queued.
[[noreturn]] void serve(const fs::path& dir, int round, int report_fd) {
  auto server = bench::start_server(dir);
  if (!server) std::_Exit(2);
  const std::string ready = fmt::format("port {}\n", server->port);
  if (::write(report_fd, ready.data(), ready.size()) < 0) std::_Exit(2);
  for (int i = 0;; ++i) {
    const std::string id = fmt::format("live-{}-{}", round, i);
    (void)chats::queue_chat_message(*server->state, k_chat,
                                    message(id, 2'000'000'000'000 + int64_t{round} * 1'000'000 + i, 300));
    const std::string line = fmt::format("queued {}\n", id);
    if (::write(report_fd, line.data(), line.size()) < 0) std::_Exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tovan-bench-chat-kill-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  std::mt19937 rng(4711);  // not for secrets: only the kill's moment
  // A chat of real size to begin with, written the way the program writes it.
  {
    fs::create_directories(dir / "data" / "chats");
    json chat = {{"id", k_chat}, {"title", "kill loop"}, {"updatedAt", 1}, {"messages", json::array()}};
    for (int i = 0; i < k_base_messages; ++i)
      chat["messages"].push_back(message(fmt::format("base-{}", i), 1'000'000 + i, 600));
    std::ofstream(dir / "data" / "chats" / chats::synced_chat_file_name(k_chat)) << compact_json(chat);
  }
  std::set<std::string> acknowledged, queued_before_ack;
  int damaged = 0, failed_rounds = 0;
  size_t mended = 0;  // files whose end a kill left half rewritten
  size_t queued_total = 0, queued_lost = 0;
  std::vector<double> lost_spans;
  int64_t phone_time = 1'500'000'000'000;
  for (int round = 0; round < k_rounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::close(fds[0]);
      serve(dir, round, fds[1]);
    }
    ::close(fds[1]);
    // The child's reports, read on a thread while this one posts.
    std::atomic<int> port{0};
    std::mutex lock;
    std::vector<std::pair<std::string, bench::Clock::time_point>> queued;
    std::thread reader([&, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          const std::string line = pending.substr(0, end);
          if (line.starts_with("port ")) port = std::atoi(line.c_str() + 5);
          if (line.starts_with("queued ")) {
            std::lock_guard guard(lock);
            queued.emplace_back(line.substr(7), bench::Clock::now());
          }
        }
      }
      ::close(fd);
    });
    for (int i = 0; i < 400 && port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (port == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      reader.join();
      std::fprintf(stderr, "round %d: the child did not start\n", round);
      return 1;
    }
    const auto started = bench::Clock::now();
    // The first copy after a start takes longest (the chat is read): most kills come after some were answered.
    const auto kill_at = started + std::chrono::milliseconds(300 + rng() % 1500);
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_until(kill_at);
      ::kill(child, SIGKILL);
      killed = true;
    });
    // The phone's copies: each adds one message and changes an older one.
    for (int i = 0; !killed; ++i) {
      const std::string id = fmt::format("phone-{}-{}", round, i);
      json copy = {{"id", k_chat}, {"updatedAt", ++phone_time}, {"messages", json::array()}};
      copy["messages"].push_back(message(id, phone_time, 400));
      std::vector<std::string> queued_now;
      {
        std::lock_guard guard(lock);
        for (const auto& [q, at] : queued) queued_now.push_back(q);
      }
      const int answered = post(port, compact_json(copy));
      if (answered != 200 && answered != 0) std::fprintf(stderr, "round %d: the copy was answered %d\n", round, answered);
      if (answered == 200) {
        acknowledged.insert(id);
        queued_before_ack.insert(queued_now.begin(), queued_now.end());
      }
    }
    killer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    reader.join();
    const bool by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

    // What the file holds now, read as the next start reads it: an end that
    // the kill left half rewritten is first finished from its journal.
    mended += chats::finish_chat_file_rewrites(dir / "data" / "chats");
    const fs::path file = dir / "data" / "chats" / chats::synced_chat_file_name(k_chat);
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    json stored = json::parse(bytes.str(), nullptr, false);
    std::set<std::string> present;
    if (stored.is_object() && stored["messages"].is_array()) {
      for (const auto& m : stored["messages"])
        if (m.is_object() && m["id"].is_string()) present.insert(m["id"].get<std::string>());
    } else {
      ++damaged;
    }
    size_t missing = 0;
    for (const auto& id : acknowledged) missing += !present.contains(id);
    for (const auto& id : queued_before_ack) missing += !present.contains(id);
    // Queued and never written: only the newest may be missing.
    double span = 0;
    for (const auto& [id, at] : queued) {
      ++queued_total;
      if (present.contains(id)) continue;
      ++queued_lost;
      span = std::max(span, std::chrono::duration<double, std::milli>(kill_at - at).count());
    }
    lost_spans.push_back(span);
    if (missing || !by_kill) ++failed_rounds;
    std::printf("kill: round %2d: killed after %3.0f ms%s; %zu answered copies kept so far, %zu missing; %zu queued\n",
                round + 1, std::chrono::duration<double, std::milli>(kill_at - started).count(),
                by_kill ? "" : " (ended otherwise)", acknowledged.size(), missing, queued.size());
  }
  std::printf("kill: %d rounds; damaged files: %d; rounds losing an answered write: %d; queued messages lost %zu of %zu, "
              "the oldest queued %.0f ms before its kill (median over rounds %.0f ms; the save gap is 500 ms)\n",
              k_rounds, damaged, failed_rounds, queued_lost, queued_total,
              *std::max_element(lost_spans.begin(), lost_spans.end()), bench::median(lost_spans));
  std::printf("kill: ends left half rewritten by a kill and finished from their journal at the next start: %zu\n",
              mended);
  std::printf("kill: %s\n", bench::load_average().c_str());
  tovan::bench::print_target("chats: kill -9 loop over chat writes (30 rounds), nothing answered lost",
                             fmt::format("{} of {} rounds lost nothing", k_rounds - failed_rounds, k_rounds), "-",
                             failed_rounds == 0 && damaged == 0);
  if (!std::getenv("TOVAN_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return failed_rounds == 0 && damaged == 0 ? 0 : 1;
}
