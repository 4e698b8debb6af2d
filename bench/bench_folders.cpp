// Big folders: a folder of 50,000 files listed through GET files/list as the
// phone asks (its headers, a keep-alive connection), beside `ls -l` of the
// same folder in the same interleaved rounds, and the peak memory the listing
// adds beside the reply's size; then the window's list_pictures over a
// pictures folder of 20,000 files (called as the window's thread calls it)
// beside `ls -l` of that folder. Medians; the machine's load printed.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/pc_commands.h"
#include "platform/url_text.h"
#include "route_bench.h"

extern char** environ;

using namespace tovan;
using namespace tovan::bench;

namespace {

constexpr int k_folder_entries = 50'000;
constexpr int k_pictures = 20'000;

// Files of mixed names, cases and sizes (holes, so they cost no disk), and a
// few folders, as a Downloads folder grows.
void fill_folder(const fs::path& folder, int count, bool pictures) {
  fs::create_directories(folder);
  const char* stems[] = {"IMG_", "Screenshot ", "report-", "Photo ", "scan_", "Invoice ", "notes.", "Übersicht "};
  const char* exts[] = {".jpg", ".png", ".pdf", ".txt", ".JPG", ".zip", ".webp", ".docx"};
  for (int i = 0; i < count; ++i) {
    const bool dir = !pictures && i % 250 == 0;
    const std::string name = fmt::format("{}{:05}{}", stems[(i * 7) % 8], (i * 7919) % 100'000,
                                         dir ? "" : pictures ? exts[(i % 2) * 4] : exts[i % 8]);
    const fs::path p = folder / name;
    if (dir) {
      fs::create_directory(p);
      continue;
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::ftruncate(fd, (i * 131) % 5'000'000);
      ::close(fd);
    }
  }
}

// `ls -l folder` with its output thrown away, in the C locale (its fastest sort).
double ls_ms(const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text = {"LC_ALL=C"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LC_ALL=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = "ls", a1 = "-l", a2 = folder.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ls", &actions, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(start);
}

// One GET whose body is counted and dropped, so the client holds no copy.
struct Fetched {
  int status = 0;
  size_t length = 0;
};
Fetched fetch(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nx-tovan-device: phone-3\r\n"
      "Connection: close\r\n\r\n",
      target, k_code);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  Fetched got;
  char buf[64 * 1024];
  size_t body = 0;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<size_t>(n);
      continue;
    }
    head.append(buf, static_cast<size_t>(n));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      got.status = std::atoi(head.c_str() + 9);
      body = head.size() - end - 4;
      in_body = true;
    }
  }
  ::close(fd);
  got.length = body;
  return got;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

}  // namespace

int main() {
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(5, rounds_text ? std::atoi(rounds_text) : 7);
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-folders-{}", ::getpid());
  const fs::path big = dir / "Downloads";
  const fs::path pictures = dir / "attachments";
  fill_folder(big, k_folder_entries, false);
  fill_folder(pictures, k_pictures, true);
  auto server = start_server(dir);
  if (!server) return 1;
  server->state->settings.claude_reply_dir = pictures.string();
  const std::string target = "/v1/tovan/files/list?path=" + platform::percent_encode(big.string());

  // Warm the folder into the page cache for both sides.
  ls_ms(big);
  const Fetched first = fetch(server->port, target);
  if (first.status != 200) {
    std::fprintf(stderr, "files/list failed: %d\n", first.status);
    return 1;
  }

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    const double l = ls_ms(big);
    const auto start = Clock::now();
    const Fetched got = fetch(server->port, target);
    const double o = ms_since(start);
    if (got.status != 200) std::fprintf(stderr, "round %d: files/list answered %d\n", r + 1, got.status);
    ours.push_back(o);
    theirs.push_back(l);
    fmt::print("  folder round {}: GET files/list {:.1f} ms, ls -l {:.1f} ms ({})\n", r + 1, o, l, load_average());
  }
  const double o = median(ours), t = median(theirs);
  fmt::print("{} entries: GET files/list {:.1f} ms, ls -l {:.1f} ms, {:.2f}× (target ≤ 1.2×), median of {} rounds; {}\n",
             k_folder_entries, o, t, o / t, rounds, load_average());

  // What one listing adds at its peak, against the size of its reply. Memory
  // freed by the rounds above is handed back first, or the listing would
  // reuse it and seem to cost nothing; the peak is then reset to what is
  // resident. The bench's own client holds the reply once, counted in.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const Fetched measured = fetch(server->port, target);
  const long added = status_kib("VmHWM:") - before;
  fmt::print("{} entries: peak memory added {:.1f} MB for a reply of {:.1f} MB ({:.2f}×, target ≤ 3×)\n",
             k_folder_entries, added / 1024.0, measured.length / 1e6, added * 1024.0 / measured.length);

  std::vector<double> mine, ls;
  size_t listed = 0;
  const CommandArgs none("list_pictures", nlohmann::json::object());
  ls_ms(pictures);
  for (int r = 0; r < rounds; ++r) {
    const double l = ls_ms(pictures);
    const auto start = Clock::now();
    auto list = cmd_list_pictures(*server->state, none);
    const double m = ms_since(start);
    listed = list ? list->size() : 0;
    mine.push_back(m);
    ls.push_back(l);
    fmt::print("  pictures round {}: list_pictures {:.1f} ms, ls -l {:.1f} ms ({})\n", r + 1, m, l, load_average());
  }
  const double pm = median(mine), pl = median(ls);
  fmt::print("{} pictures: list_pictures {:.1f} ms ({} KB of JSON), ls -l {:.1f} ms, {:.2f}× (target ≤ 1.2×), median of {} "
             "rounds; {}\n",
             k_pictures, pm, listed / 1000, pl, pm / pl, rounds, load_average());
  stop_server(*server->state);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
