// The Claude Code chats through the routes, as the phone asks them:
//  - GET /v1/tovan/cli/chats with 10, 1,000 and 10,000 transcripts: the first
//    request (cold: every transcript looked at once), requests with nothing
//    changed (warm), a request after a line was appended to one, and the
//    first request after a restart (the index read back from its cache on
//    disk) with nothing changed and with one transcript appended to;
//  - the same first request after a restart over 2,000 transcripts of a
//    real size (about 244 kB each, 488 MB);
//  - GET /v1/tovan/cli/history of a 10 MB and a 100 MB transcript after
//    appends of 10 kB and 1 MB, and with nothing new: only the appended bytes
//    should cost.
// Three runs, interleaved, each with the machine's load; then the resident
// memory after the work and after a minute idle.
#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_data.h"
#include "bench_targets.h"
#include "core/list_cache.h"
#include "route_bench.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan;

namespace {

bench::Words words = bench::code_words();

int64_t append_turns(const fs::path& path, uint64_t bytes, int64_t& next) {
  return bench::append_turns(words, path, bytes, next);
}

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

constexpr int k_runs = 3;
constexpr int k_warm_requests = 30;
constexpr int k_sizes[] = {10, 1000, 10'000};
constexpr int k_projects = 20;
// Cold reads of the big transcript (its median is the figure).
constexpr int k_cold_reads = 5;

// One list request on a connection of its own.
int client_get_list(int port) {
  bench::Client client(port);
  return client.get("/v1/tovan/cli/chats").first;
}

void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USERPROFILE", home.c_str(), 1);
}

std::string runs_text(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t big_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/tmp/tovan-bench-transcripts-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  // Nothing of Claude Desktop's: every other folder points into the bench's own.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::setenv(name, (dir / "elsewhere").c_str(), 1);
  use_home(dir / "home-start");
  auto server = bench::start_server(dir);
  if (!server) return 1;

  bench::Client client(server->port);
  int64_t next = 0;
  // TOVAN_BENCH_HISTORY_ONLY: the history reads alone (profiling the reader).
  if (!std::getenv("TOVAN_BENCH_HISTORY_ONLY")) {
  // One projects folder per size, shared by the runs through links: each run
  // sees it under a new home, so its first request finds an empty index.
  std::map<int, uint64_t> on_disk;
  std::map<int, fs::path> one_file;
  for (int size : k_sizes) {
    const fs::path set = dir / "sets" / std::to_string(size);
    for (int i = 0; i < size; ++i) {
      const fs::path file = bench::transcript_file(set, i, k_projects);
      on_disk[size] += static_cast<uint64_t>(append_turns(file, 12'000, next));
      if (i == 1) one_file[size] = file;
    }
  }

  struct ListFigures {
    std::vector<double> cold, warm, appended, restart, restart_changed;
    std::vector<std::string> loads;
  };
  // A restart as the list sees it: the index begins again from its cache on
  // disk, which it does whenever another projects folder was listed between.
  const fs::path elsewhere = dir / "home-elsewhere";
  fs::create_directories(elsewhere);
  auto first_after_restart = [&](const fs::path& home) {
    wait_for_list_cache_writes();
    use_home(elsewhere);
    (void)client_get_list(server->port);
    use_home(home);
    const auto t0 = bench::Clock::now();
    const int status = client_get_list(server->port);
    const double ms = bench::ms_since(t0);
    return status == 200 ? ms : -1.0;
  };
  std::map<int, ListFigures> lists;
  for (int run = 0; run < k_runs; ++run) {
    for (size_t k = 0; k < std::size(k_sizes); ++k) {
      const int size = k_sizes[(k + run) % std::size(k_sizes)];
      const fs::path home = dir / fmt::format("home-{}-{}", run, size);
      fs::create_directories(home / ".claude");
      fs::create_directory_symlink(dir / "sets" / std::to_string(size), home / ".claude" / "projects");
      use_home(home);
      auto& f = lists[size];
      f.loads.push_back(bench::load_average());
      auto t0 = bench::Clock::now();
      auto [status, body] = client.get("/v1/tovan/cli/chats");
      f.cold.push_back(bench::ms_since(t0));
      if (status != 200 || json::parse(body)["chats"].size() != static_cast<size_t>(size)) {
        std::fprintf(stderr, "the list answered %d with a wrong list\n", status);
        return 1;
      }
      std::vector<double> warm;
      for (int i = 0; i < k_warm_requests; ++i) {
        t0 = bench::Clock::now();
        if (client.get("/v1/tovan/cli/chats").first != 200) return 1;
        warm.push_back(bench::ms_since(t0));
      }
      f.warm.push_back(bench::median(warm));
      append_turns(one_file[size], 1, next);
      t0 = bench::Clock::now();
      if (client.get("/v1/tovan/cli/chats").first != 200) return 1;
      f.appended.push_back(bench::ms_since(t0));
      f.restart.push_back(first_after_restart(home));
      append_turns(one_file[size], 1, next);
      f.restart_changed.push_back(first_after_restart(home));
    }
  }
  fmt::print("transcripts: GET /v1/tovan/cli/chats through the route, {} runs interleaved (medians; each run in [])\n",
             k_runs);
  for (int size : k_sizes) {
    const auto& f = lists[size];
    fmt::print("transcripts: {:>6} chats ({:.0f} MB): cold {:.2f} ms [{}], warm {:.3f} ms [{}], one appended {:.2f} ms [{}]\n",
               size, static_cast<double>(on_disk[size]) / (1024 * 1024), bench::median(f.cold), runs_text(f.cold),
               bench::median(f.warm), runs_text(f.warm), bench::median(f.appended), runs_text(f.appended));
    for (int run = 0; run < k_runs; ++run) fmt::print("transcripts:          run {}: {}\n", run + 1, f.loads[run]);
  }
  for (int size : k_sizes) {
    const auto& f = lists[size];
    fmt::print("transcripts: {:>6} chats, first list after a restart: nothing changed {:.2f} ms [{}], one appended "
               "{:.2f} ms [{}]\n",
               size, bench::median(f.restart), runs_text(f.restart), bench::median(f.restart_changed),
               runs_text(f.restart_changed));
  }
  const double warm_10k = bench::median(lists[10'000].warm);
  fmt::print("transcripts: target warm list under 5 ms at 10,000 chats: {} ({:.3f} ms)\n",
             warm_10k < 5 ? "met" : "NOT met", warm_10k);
  tovan::bench::print_target("transcripts: warm list at 10,000 < 5 ms", fmt::format("{:.3f} ms", warm_10k), "-",
                             warm_10k < 5);

  // 2,000 transcripts of a real size, listed cold and then first after restarts.
  {
    const int count = 2000;
    const fs::path set = dir / "sets" / "real";
    uint64_t bytes = 0;
    fs::path one;
    for (int i = 0; i < count; ++i) {
      const fs::path project = set / fmt::format("-home-dev-project-{}", i % k_projects);
      fs::create_directories(project);
      const fs::path file = project / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i + 1'000'000, i);
      bytes += static_cast<uint64_t>(append_turns(file, 244 * 1024, next));
      if (i == 1) one = file;
    }
    const fs::path home = dir / "home-real";
    fs::create_directories(home / ".claude");
    fs::create_directory_symlink(set, home / ".claude" / "projects");
    use_home(home);
    const std::string load = bench::load_average();
    auto t0 = bench::Clock::now();
    if (client.get("/v1/tovan/cli/chats").first != 200) return 1;
    const double cold_ms = bench::ms_since(t0);
    std::vector<double> restart, changed;
    for (int run = 0; run < k_runs; ++run) {
      restart.push_back(first_after_restart(home));
      append_turns(one, 1, next);
      changed.push_back(first_after_restart(home));
    }
    const double r = bench::median(restart);
    fmt::print("transcripts: {} transcripts ({:.0f} MB): cold {:.1f} ms; first list after a restart: nothing changed "
               "{:.2f} ms [{}], one appended {:.2f} ms [{}] ({})\n",
               count, static_cast<double>(bytes) / (1024 * 1024), cold_ms, r, runs_text(restart),
               bench::median(changed), runs_text(changed), load);
    tovan::bench::print_target("transcripts: first list after a restart, 2,000 real-size, <= 200 ms",
                               fmt::format("{:.1f} ms", r), fmt::format("cold {:.0f} ms", cold_ms), r >= 0 && r <= 200);
  }

  }

  // History of two transcripts of different sizes after appends of two sizes.
  const fs::path home = dir / "home-history";
  const fs::path project = home / ".claude" / "projects" / "-home-dev-big";
  fs::create_directories(project);
  use_home(home);
  const std::map<std::string, uint64_t> files{{"mid", 10}, {"big", big_mb}};
  std::map<std::string, double> cold;
  std::vector<double> big_cold;  // the big one read cold under further names
  for (const auto& [id, mb] : files) {
    append_turns(project / (id + ".jsonl"), mb * 1024 * 1024, next);
    auto t0 = bench::Clock::now();
    if (client.get("/v1/tovan/cli/history?id=" + id).first != 200) return 1;
    cold[id] = bench::ms_since(t0);
  }
  // More cold reads of the big one: each name a link to the same file is a
  // transcript the reader has not seen (the bytes stay in the page cache).
  big_cold.push_back(cold["big"]);
  for (int k = 1; k < k_cold_reads; ++k) {
    const std::string id = fmt::format("big-{}", k);
    fs::create_hard_link(project / "big.jsonl", project / (id + ".jsonl"));
    auto t0 = bench::Clock::now();
    if (client.get("/v1/tovan/cli/history?id=" + id).first != 200) return 1;
    big_cold.push_back(bench::ms_since(t0));
  }
  // TOVAN_BENCH_SAVE_REPLIES=<folder>: the big transcript's reply is saved
  // there, with the replies for each transcript of TOVAN_BENCH_TRANSCRIPTS=<folder>
  // (each read cold), so builds can be compared byte for byte.
  if (const char* save = std::getenv("TOVAN_BENCH_SAVE_REPLIES")) {
    const fs::path to = save;
    fs::create_directories(to);
    auto keep = [&](const std::string& id) {
      auto [status, body] = client.get("/v1/tovan/cli/history?id=" + id);
      std::ofstream(to / (id + ".reply"), std::ios::binary) << status << "\n" << body;
    };
    keep("big");
    if (const char* more = std::getenv("TOVAN_BENCH_TRANSCRIPTS"))
      for (const auto& entry : fs::directory_iterator(more))
        if (entry.path().extension() == ".jsonl") {
          fs::copy_file(entry.path(), project / entry.path().filename(), fs::copy_options::overwrite_existing);
          keep(entry.path().stem().string());
        }
  }
  const std::pair<const char*, uint64_t> appends[] = {{"10 kB", 10 * 1024}, {"1 MB", 1024 * 1024}, {"nothing", 0}};
  std::map<std::pair<std::string, std::string>, std::vector<double>> history;
  std::vector<std::string> history_loads;
  for (int run = 0; run < k_runs; ++run) {
    history_loads.push_back(bench::load_average());
    for (const auto& [id, mb] : files) {
      for (const auto& [what, bytes] : appends) {
        if (bytes) append_turns(project / (id + ".jsonl"), bytes, next);
        auto t0 = bench::Clock::now();
        if (client.get("/v1/tovan/cli/history?id=" + id).first != 200) return 1;
        history[{id, what}].push_back(bench::ms_since(t0));
      }
    }
  }
  fmt::print("transcripts: GET /v1/tovan/cli/history through the route, {} runs interleaved (medians; each run in [])\n",
             k_runs);
  for (const auto& [id, mb] : files) {
    fmt::print("transcripts:   {} MB transcript: first read {:.1f} ms ({:.0f} MB/s)\n", mb, cold[id],
               static_cast<double>(mb) / (cold[id] / 1000));
    for (const auto& [what, bytes] : appends)
      fmt::print("transcripts:   {} MB transcript, after {} appended: {:.2f} ms [{}]\n", mb, what,
                 bench::median(history[{id, what}]), runs_text(history[{id, what}]));
  }
  for (int run = 0; run < k_runs; ++run) fmt::print("transcripts:   run {}: {}\n", run + 1, history_loads[run]);
  {
    const double rate = static_cast<double>(big_mb) / (bench::median(big_cold) / 1000);
    fmt::print("transcripts:   {} MB transcript read cold {} times: median {:.1f} ms [{}]\n", big_mb, big_cold.size(),
               bench::median(big_cold), runs_text(big_cold));
    tovan::bench::print_target(fmt::format("transcripts: cold history read of {} MB >= 300 MB/s", big_mb),
                               fmt::format("{:.0f} MB/s", rate), "-", rate >= 300);
  }
  fmt::print("transcripts: resident memory after the work: {} MB (peak {} MB)\n", bench::rss_mb(), peak_rss_mb());
  if (!std::getenv("TOVAN_BENCH_NO_IDLE")) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    fmt::print("transcripts: resident memory after a minute idle: {} MB ({})\n", bench::rss_mb(), bench::load_average());
  }
  stop_server(*server->state);
  if (!std::getenv("TOVAN_BENCH_KEEP")) bench::remove_bench_dir(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
