// GET /v1/tovan/chats through the route, as the phone asks it, with 10, 1,000
// and 10,000 stored chats: the first request (cold: every file read into the
// list's index), requests with nothing changed (warm), lists after one
// chat was saved again (each a different chat; median and p99), and the first request after a restart (the index read
// back from its cache on disk) with nothing changed and with one chat saved
// again (each the median of several restarts). Three runs, the sizes
// interleaved; TOVAN_BENCH_RESTARTS sets how many restarts per run. (The saves into one long chat are
// bench_chat_saves.)
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_data.h"
#include "bench_targets.h"
#include "chats/chat_sync.h"
#include "chats/chat_writer.h"
#include "core/list_cache.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/state.h"
#include "core/store.h"
#include "platform/files.h"
#include "route_bench.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan;
using namespace tovan::chats;

namespace {

bench::Words words = bench::chat_words();

json chat(const std::string& id, int messages, bool with_photo) { return bench::synced_chat(words, id, messages, with_photo); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

constexpr int k_runs = 3;
constexpr int k_warm_requests = 30;
// Lists after one chat changed per run and size.
constexpr int k_changes = 40;
// First lists after a restart per run and state (their median is the run's figure).
constexpr int k_restarts = 9;
constexpr int k_sizes[] = {10, 1000, 10'000};

struct Figures {
  std::vector<double> cold, warm, changed, restart, restart_changed;
  std::vector<double> changed_all;  // every list after one change, of every run
  std::vector<std::string> loads;
};

int main() {
  char tmpl[] = "/tmp/tovan-bench-chats-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto server = bench::start_server(dir);
  if (!server) return 1;
  auto state = server->state;

  // One folder of chats per size, shared by the runs through links: each run
  // lists it under a new name, so its first request finds an empty index.
  // Chats of 20 messages; every hundredth carries a photo.
  std::map<int, uint64_t> on_disk;
  for (int size : k_sizes) {
    const fs::path set = dir / "sets" / std::to_string(size);
    fs::create_directories(set);
    for (int i = 0; i < size; ++i) {
      const std::string id = fmt::format("chat-{:05}", i);
      const std::string text = compact_json(chat(id, 20, i % 100 == 0));
      on_disk[size] += text.size();
      if (!platform::replace_file(set / synced_chat_file_name(id), text)) return 1;
    }
  }

  std::map<int, Figures> figures;
  bench::Client client(server->port);
  for (int run = 0; run < k_runs; ++run) {
    for (size_t k = 0; k < std::size(k_sizes); ++k) {
      const int size = k_sizes[(k + run) % std::size(k_sizes)];
      const fs::path data = dir / fmt::format("run-{}-{}", run, size);
      fs::create_directories(data);
      fs::create_directory_symlink(dir / "sets" / std::to_string(size), data / "chats");
      state->settings_path = data / "settings.json";
      auto& f = figures[size];
      f.loads.push_back(bench::load_average());

      auto t0 = bench::Clock::now();
      auto [status, body] = client.get("/v1/tovan/chats");
      f.cold.push_back(bench::ms_since(t0));
      if (status != 200 || json::parse(body)["chats"].size() != static_cast<size_t>(size)) {
        std::fprintf(stderr, "the list answered %d with a wrong list\n", status);
        return 1;
      }
      std::vector<double> warm;
      for (int i = 0; i < k_warm_requests; ++i) {
        t0 = bench::Clock::now();
        if (client.get("/v1/tovan/chats").first != 200) return 1;
        warm.push_back(bench::ms_since(t0));
      }
      f.warm.push_back(bench::median(warm));

      // One chat merged as the phone's copy is (saved through the store,
      // which keeps its folder private), then one list: several times, a different chat each time, so the run's
      // figure is a median of many. Each change comes after the index
      // cache's writes of the one before are done, as a phone's changes come
      // seconds apart.
      const int changes = std::min(k_changes, size - 1);
      std::vector<double> changed;
      for (int i = 0; i < changes; ++i) {
        wait_for_list_cache_writes();
        const std::string id = fmt::format("chat-{:05}", 1 + (i * 7919 + run * 31) % (size - 1));
        if (!merge_synced_chat(*state, chat(id, 21 + run, false))) return 1;
        t0 = bench::Clock::now();
        auto [changed_status, changed_body] = client.get("/v1/tovan/chats");
        changed.push_back(bench::ms_since(t0));
        if (changed_status != 200 || changed_body.find(fmt::format("\"id\":\"{}\"", id)) == std::string::npos) return 1;
      }
      f.changed.push_back(bench::median(changed));
      f.changed_all.insert(f.changed_all.end(), changed.begin(), changed.end());

      // A restart as the list sees it: the index begins again from its cache
      // on disk, which it does whenever another folder was listed between.
      const auto first_after_restart = [&] {
        wait_for_list_cache_writes();
        state->settings_path = dir / "elsewhere" / "settings.json";
        (void)client.get("/v1/tovan/chats");
        state->settings_path = data / "settings.json";
        const auto start = bench::Clock::now();
        const int status = client.get("/v1/tovan/chats").first;
        return status == 200 ? bench::ms_since(start) : -1.0;
      };
      const int restarts = std::getenv("TOVAN_BENCH_RESTARTS") ? std::atoi(std::getenv("TOVAN_BENCH_RESTARTS")) : k_restarts;
      std::vector<double> restart;
      for (int i = 0; i < restarts; ++i) restart.push_back(first_after_restart());
      f.restart.push_back(bench::median(restart));
      // One chat saved again while the program was away: each restart finds
      // a different one changed.
      restart.clear();
      for (int i = 0; i < restarts; ++i) {
        const std::string id = fmt::format("chat-{:05}", 2 + i % (size - 2));
        json again = chat(id, 22 + run, false);
        if (!platform::replace_file(dir / "sets" / std::to_string(size) / synced_chat_file_name(id), compact_json(again)))
          return 1;
        restart.push_back(first_after_restart());
      }
      f.restart_changed.push_back(bench::median(restart));
    }
  }

  fmt::print("chats: GET /v1/tovan/chats through the route, {} runs interleaved (medians; each run's figure in [])\n",
             k_runs);
  const auto runs = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", x);
    return out;
  };
  for (int size : k_sizes) {
    const auto& f = figures[size];
    fmt::print("chats: {:>6} chats ({:.1f} MB): cold {:.2f} ms [{}], warm {:.3f} ms [{}], one changed {:.2f} ms [{}]\n",
               size, static_cast<double>(on_disk[size]) / (1024 * 1024), bench::median(f.cold), runs(f.cold),
               bench::median(f.warm), runs(f.warm), bench::median(f.changed), runs(f.changed));
    for (size_t run = 0; run < f.loads.size(); ++run) fmt::print("chats:          run {}: {}\n", run + 1, f.loads[run]);
  }
  for (int size : k_sizes) {
    const auto& f = figures[size];
    fmt::print("chats: {:>6} chats, list after one chat changed: median {:.2f} ms, p99 {:.2f} ms ({} lists)\n", size,
               bench::median(f.changed_all), percentile(f.changed_all, 99), f.changed_all.size());
  }
  for (int size : k_sizes) {
    const auto& f = figures[size];
    fmt::print("chats: {:>6} chats, first list after a restart: nothing changed {:.2f} ms [{}], one changed {:.2f} ms "
               "[{}]\n",
               size, bench::median(f.restart), runs(f.restart), bench::median(f.restart_changed),
               runs(f.restart_changed));
  }
  const double warm_10k = bench::median(figures[10'000].warm);
  fmt::print("chats: target warm under 5 ms at 10,000 chats: {} ({:.3f} ms)\n", warm_10k < 5 ? "met" : "NOT met",
             warm_10k);
  const auto& big_list = figures[10'000];
  tovan::bench::print_target("chats: warm list at 10,000 < 5 ms", fmt::format("{:.3f} ms", warm_10k), "-", warm_10k < 5);
  tovan::bench::print_target("chats: list after one chat changed at 10,000 <= 5 ms",
                             fmt::format("{:.2f} ms (p99 {:.2f})", bench::median(big_list.changed_all),
                                         percentile(big_list.changed_all, 99)),
                             fmt::format("warm {:.2f} ms", warm_10k), bench::median(big_list.changed_all) <= 5);
  tovan::bench::print_target("chats: first list after a restart at 10,000 <= 50 ms",
                             fmt::format("{:.2f} ms", bench::median(big_list.restart)),
                             fmt::format("cold {:.0f} ms", bench::median(big_list.cold)),
                             bench::median(big_list.restart) >= 0 && bench::median(big_list.restart) <= 50);
  fmt::print("chats: resident memory after the lists: {} MB\n", bench::rss_mb());

  stop_server(*state);
  if (!std::getenv("TOVAN_BENCH_KEEP")) bench::remove_bench_dir(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
