// The program's resident memory at real size: the Release program is started
// as the user runs it, then
//  - 35 chat requests that name a synced chat of 10,000 messages (6.9 MB) go
//    through its chat route to a loopback provider (the live copy's work);
//  - GET /v1/tovan/cli/chats and /v1/tovan/cli/history read a large Claude
//    Code transcript (100 MB unless given in MB as the first argument);
// and its resident memory is printed after start-up, after each piece of
// work and after a minute idle (TOVAN_BENCH_NO_IDLE skips the minute), with
// what the bounded reader caches hold as the program's log last gave it.
// TOVAN_BENCH_PROGRAM names another build's program to measure instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "proc_stat.h"
#include "bench_targets.h"
#include "support/fake_http.h"
#include "support/ports.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* k_code = "tovan-bnch-memo-bnch";
constexpr int k_chat_messages = 10'000;
constexpr int k_chat_requests = 35;
constexpr long k_after_work_target_mb = 60;
constexpr long k_idle_target_mb = 30;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

long rss_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/statm", pid));
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Waits until the process has been idle for a second (at most one clock
// tick of CPU time in it), or 20 s at most; the seconds waited.
double wait_until_idle(pid_t pid) {
  const auto start = std::chrono::steady_clock::now();
  long quiet_from = tovan::bench::proc_cpu_ticks(pid);
  int quiet = 0;  // fifths of a second with at most one tick since quiet_from
  while (quiet < 5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = tovan::bench::proc_cpu_ticks(pid);
    if (now - quiet_from <= 1) {
      ++quiet;
    } else {
      quiet = 0;
      quiet_from = now;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One request on a fresh connection ("Connection: close"), read to the end.
int send_request(int port, const std::string& request, std::string* body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string got;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (got.size() < 12) return 0;
  if (body) {
    const auto head_end = got.find("\r\n\r\n");
    *body = head_end == std::string::npos ? std::string() : got.substr(head_end + 4);
  }
  return std::atoi(got.c_str() + 9);
}

std::string request(std::string_view method, std::string_view target, const std::string& body = {}) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n{}Content-Length: "
      "{}\r\n\r\n{}",
      method, target, k_code, body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
}

std::string words(size_t bytes, unsigned seed) {
  static const char* k_words[] = {"the", "build", "fails", "because", "parser", "reads", "a", "line", "and",
                                  "returns", "error", "when", "config", "value", "missing", "für", "naïve", "→"};
  std::string out;
  for (unsigned i = seed; out.size() < bytes; i = i * 1103515245u + 12345u) {
    out += k_words[(i >> 16) % std::size(k_words)];
    out += ' ';
  }
  return out;
}

// A synced chat of the phone's form, about 690 bytes a message.
void write_chat(const fs::path& file) {
  json messages = json::array();
  for (int i = 0; i < k_chat_messages; ++i)
    messages.push_back({{"id", fmt::format("m{}", i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"text", words(600, static_cast<unsigned>(i))},
                        {"time", 1'700'000'000'000 + i}});
  const json chat = {{"id", "big"},           {"createdAt", 1'700'000'000'000}, {"title", "Big"},
                     {"customTitle", ""},      {"messages", std::move(messages)},
                     {"updatedAt", 1'700'000'000'000 + k_chat_messages}};
  std::ofstream(file, std::ios::binary) << chat.dump();
}

// A Claude Code transcript of about this many bytes: prompts, answers and tool results.
void write_transcript(const fs::path& file, uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  const std::string result = words(8000, 7), answer = words(1500, 3);
  uint64_t written = 0;
  for (int64_t i = 0; written < bytes; ++i) {
    const auto line = [&](json v) {
      v["cwd"] = "/home/dev/project";
      v["sessionId"] = "bench-session";
      v["timestamp"] = fmt::format("2025-05-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
      v["uuid"] = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
      auto text = v.dump() + "\n";
      written += text.size();
      out << text;
    };
    json prompt = {{"role", "user"}, {"content", words(300, static_cast<unsigned>(i))}};
    line(json{{"type", "user"}, {"message", prompt}});
    json text = {{"type", "text"}, {"text", answer}};
    json reply = {{"role", "assistant"}, {"model", "claude-bench"}, {"content", json::array({text})}};
    line(json{{"type", "assistant"}, {"message", reply}});
    json tool = {{"type", "tool_result"}, {"tool_use_id", fmt::format("t{}", i)}, {"content", result}};
    json back = {{"role", "user"}, {"content", json::array({tool})}};
    line(json{{"type", "user"}, {"message", back}});
  }
}

struct MemoryReport {
  std::string line;
  double caches_mb = 0;
};

// The last "Memory handed back: …; caches hold N MB …" line of the program's log.
std::optional<MemoryReport> last_memory_report(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::optional<MemoryReport> last;
  constexpr std::string_view k_start = "Memory handed back: ", k_caches = "caches hold ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(k_start);
    if (at == std::string::npos) continue;
    const auto caches = line.find(k_caches, at);
    if (caches == std::string::npos) continue;
    last = MemoryReport{line.substr(at), std::strtod(line.c_str() + caches + k_caches.size(), nullptr)};
  }
  return last;
}

// Threads, and the resident memory split as smaps_rollup gives it.
std::string memory_split(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (std::string_view key : {"Anonymous:", "Rss:"})
      if (line.starts_with(key)) {
        const long kb = std::strtol(line.c_str() + key.size(), nullptr, 10);
        out += fmt::format("{}{} {:.1f} MB", out.empty() ? "" : ", ", key.substr(0, key.size() - 1),
                           static_cast<double>(kb) / 1024);
      }
  }
  size_t threads = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++threads;
  return fmt::format("{}, {} threads", out, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t transcript_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/tmp/tovan-bench-memory-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path data = root / "appdata/com.kemro.tovan.desktop";
  for (const auto& d : {data / "chats", root / "home/.claude/projects/-home-dev-big", root / "config",
                        root / "runtime", root / "tmp"})
    fs::create_directories(d);
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  tovan::test::FakeProvider provider{"/v1"};
  provider.answer(tovan::test::openai_whole_answer(words(2000, 11)));
  const int port = tovan::test::free_tcp_port();
  std::ofstream(data / "settings.json") << fmt::format(R"({{"port": {}, "access_code": "{}", "custom_url": "{}"}})",
                                                       port, k_code, provider.base_url());
  write_chat(data / "chats" / "big.json");
  write_transcript(root / "home/.claude/projects/-home-dev-big/big.jsonl", transcript_mb * 1024 * 1024);
  const auto chat_mb = static_cast<double>(fs::file_size(data / "chats" / "big.json")) / (1024 * 1024);

  auto env = tovan::bench::sandbox_env(root);
  const auto out_path = (root / "program.out").string();
  const char* other = std::getenv("TOVAN_BENCH_PROGRAM");
  const std::string program = other && *other ? other : TOVAN_BINARY;
  const pid_t pid = tovan::bench::start_minimized(program, env, out_path);
  if (pid == 0) return 1;
  const bool keep = std::getenv("TOVAN_BENCH_KEEP") != nullptr;
  auto stop = [&](int code) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, WNOHANG);
    std::error_code ec;
    if (!keep) fs::remove_all(root, ec);
    std::fflush(stdout);
    std::_Exit(code);
  };
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = send_request(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "the program did not answer (its output is in %s)\n", out_path.c_str());
    stop(1);
  }
  fmt::print("memory: the Release program {}, {}\n", program, load_average());
  // The program answers at once, while its start-up work (the first pass of
  // the text copies, a look for Ollama) still runs; idle is after that.
  const long at_first_answer = rss_mb(pid);
  const double waited = wait_until_idle(pid);
  const long start_up = rss_mb(pid);
  fmt::print("memory: at the first answer: {} MB; idle after start-up ({:.1f} s later): {} MB ({})\n",
             at_first_answer, waited, start_up, memory_split(pid));

  for (int i = 0; i < k_chat_requests; ++i) {
    const json body = {{"model", "custom/bench"},
                       {"messages", {{{"role", "user"}, {"content", words(200, static_cast<unsigned>(i))}}}},
                       {"tovan_chat", "big"},
                       {"tovan_reply", fmt::format("reply-{}", i)},
                       {"tovan_said", fmt::format("said-{}", i)}};
    if (const int status = send_request(port, request("POST", "/v1/chat/completions", body.dump())); status != 200) {
      std::fprintf(stderr, "a chat request answered %d\n", status);
      stop(1);
    }
  }
  // The live copy's saves run behind the replies: the work ends when the
  // last reply is in the file.
  const auto chat_file = data / "chats" / "big.json";
  const std::string last_reply = fmt::format("\"reply-{}\"", k_chat_requests - 1);
  bool saved = false;
  for (int i = 0; i < 600 && !saved; ++i) {
    std::ifstream in(chat_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    saved = text.find(last_reply) != std::string::npos;
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!saved) {
    std::fprintf(stderr, "the live copy's last reply never reached the file\n");
    stop(1);
  }
  const long after_chat = rss_mb(pid);
  fmt::print("memory: after {} chat requests on a synced chat of {} messages ({:.1f} MB): {} MB\n", k_chat_requests,
             k_chat_messages, chat_mb, after_chat);

  std::string body;
  if (const int status = send_request(port, request("GET", "/v1/tovan/cli/chats"), &body); status != 200) {
    std::fprintf(stderr, "the transcript list answered %d\n", status);
    stop(1);
  }
  const long after_list = rss_mb(pid);
  fmt::print("memory: after listing the transcripts: {} MB\n", after_list);
  if (const int status = send_request(port, request("GET", "/v1/tovan/cli/history?id=big"), &body); status != 200) {
    std::fprintf(stderr, "the history answered %d\n", status);
    stop(1);
  }
  const long after_work = rss_mb(pid);
  fmt::print("memory: after reading a {} MB transcript (list and history, {} MB answered): {} MB\n", transcript_mb,
             body.size() / (1024 * 1024), after_work);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fmt::print("memory: 3 s after the work: {} MB\n", rss_mb(pid));
  fmt::print("memory: under {} MB after the work (the caches included): {}\n", k_after_work_target_mb,
             std::max(after_chat, after_work) < k_after_work_target_mb ? "yes" : "no");
  tovan::bench::print_target("memory: idle after start-up < 30 MB", fmt::format("{} MB", start_up), "-",
                             start_up < k_idle_target_mb);
  if (!std::getenv("TOVAN_BENCH_NO_IDLE")) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const long idle = rss_mb(pid);
    fmt::print("memory: after a minute idle: {} MB ({}); {}\n", idle, load_average(), memory_split(pid));
    // What the bounded caches hold, as the program last wrote it when it
    // handed memory back; a program that writes no such line is judged as if
    // its caches held nothing.
    const auto report = last_memory_report(data / "tovan-desktop.log");
    const double caches_mb = report ? report->caches_mb : 0;
    if (report)
      fmt::print("memory: the program's last release: \"{}\"\n", report->line);
    else
      fmt::print("memory: the program wrote no release line: its caches counted as empty\n");
    const double beyond = static_cast<double>(idle) - caches_mb;
    fmt::print("memory: {} MB above start-up after the idle minute; {:.1f} MB beyond what the caches hold\n",
               idle - start_up, beyond);
    tovan::bench::print_target("memory: after the work and an idle minute, beyond the reader caches < 60 MB",
                               fmt::format("{:.1f} MB ({} MB resident, caches {:.1f} MB)", beyond, idle, caches_mb),
                               "-", beyond < k_after_work_target_mb);
  }
  stop(0);
}
