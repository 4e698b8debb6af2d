// Linked PCs: 200 machines reached through a loopback stand-in of the relay,
// listed with the window's linked_pcs (through the command bridge) while a
// phone sends guarded GET /v1/models on a kept connection; then the same with
// 20 of the machines never answering. Prints the listing's time, the blocking
// pool's peak threads and the GETs' p99 beside a run without the listing, in
// interleaved rounds, with medians and the machine's load.
#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "bench_targets.h"
#include "commands/dispatch.h"
#include "core/runtime.h"
#include "peers/machines.h"
#include "route_bench.h"
#include "support/fake_http.h"

using namespace tovan;
using namespace tovan::bench;

namespace {

constexpr int k_machines = 200;
constexpr int k_stalled = 20;
constexpr double k_target_list_ms = 1000;
constexpr double k_target_p99_growth_ms = 5;

std::string pc_id(int i) { return fmt::format("benchpc{:03}", i); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The phone's GETs on one kept connection until told to stop.
struct PhoneLoad {
  std::atomic<bool> stop{false};
  std::vector<double> took;
  std::thread thread;
  explicit PhoneLoad(int port) {
    thread = std::thread([this, port] {
      Client phone(port);
      while (!stop) {
        const auto start = Clock::now();
        const auto [status, body] = phone.get("/v1/models");
        took.push_back(ms_since(start));
        if (status != 200) std::fprintf(stderr, "GET /v1/models answered %d\n", status);
      }
    });
  }
  std::vector<double> finish() {
    stop = true;
    thread.join();
    return took;
  }
};

// The pool's largest size while it runs.
struct PoolWatch {
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak{0};
  std::thread thread;
  PoolWatch() {
    thread = std::thread([this] {
      while (!stop) {
        peak = std::max(peak.load(), blocking_pool_size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  size_t finish() {
    stop = true;
    thread.join();
    return peak;
  }
};

struct Listing {
  double ms = 0;
  int online = 0;
  size_t pool_peak = 0;
  double p99 = 0;
};

Listing list_once(int port) {
  PoolWatch pool;
  PhoneLoad phone(port);
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  const auto start = Clock::now();
  dispatch_command(platform::CommandCall{"linked_pcs", "{}", [promise](bool ok, std::string json) {
                                           promise->set_value(ok ? std::move(json) : "[]");
                                         }});
  const std::string json = answer.get();
  Listing l;
  l.ms = ms_since(start);
  for (size_t at = 0; (at = json.find("\"online\":true", at)) != std::string::npos; ++at) ++l.online;
  l.p99 = percentile(phone.finish(), 0.99);
  l.pool_peak = pool.finish();
  return l;
}

double p99_without_listing(int port, double ms) {
  PhoneLoad phone(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::max(ms, 200.0))));
  return percentile(phone.finish(), 0.99);
}

}  // namespace

int main() {
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(3, rounds_text ? std::atoi(rounds_text) : 5);
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-linked-{}", ::getpid());
  auto server = start_server(dir);
  if (!server) return 1;
  manage_state(server->state);

  // The relay's stand-in: every PC answers its greeting at once, except the
  // stalled ones while they are switched on.
  std::set<std::string> stalled;
  for (int i = 0; i < k_stalled; ++i) stalled.insert(pc_id(i * (k_machines / k_stalled)));
  std::atomic<bool> stall{false};
  test::FakeHttpServer relay;
  relay.otherwise([&](const test::FakeRequest& req) {
    test::FakeAnswer a;
    const auto id_end = req.path.find('/', 3);
    const std::string id = req.path.starts_with("/p/") && id_end != std::string::npos ? req.path.substr(3, id_end - 3) : "";
    if (!req.path.ends_with("/v1/tovan/peer/hello") || id.empty()) {
      a.status = 404;
      return a;
    }
    if (stall && stalled.contains(id)) a.head_delay_ms = 10'000;
    a.pieces.push_back({0, fmt::format(R"({{"app":"tovan-desktop","name":"PC {}"}})", id)});
    return a;
  });
  {
    std::lock_guard lock(server->state->settings_mutex);
    server->state->settings.bridge_url = relay.base_url();
  }
  std::vector<Machine> machines;
  for (int i = 0; i < k_machines; ++i) machines.push_back({fmt::format("PC {}", i), pc_id(i), "tovan-code-code-code"});
  if (auto added = add_new_machines(*server->state, machines); !added || added->size() != k_machines) {
    std::fprintf(stderr, "couldn't store the machines\n");
    return 1;
  }

  fmt::print("linked_pcs over {} machines behind a loopback relay, {} rounds, with a phone's GET /v1/models beside it; {}\n",
             k_machines, rounds, load_average());
  list_once(server->port);  // connections and threads warmed once
  std::vector<double> all_ms, all_p99, stalled_ms, stalled_p99, base_p99;
  std::vector<double> all_pool, stalled_pool;
  for (int r = 0; r < rounds; ++r) {
    stall = false;
    const size_t connections_before = relay.connections();
    const Listing all = list_once(server->port);
    // Each one costs the relay a handshake: a listing goes over the
    // connections the last one left (those of stalled PCs end at their limit).
    const size_t opened = relay.connections() - connections_before;
    const double base = p99_without_listing(server->port, all.ms);
    stall = true;
    const Listing some = list_once(server->port);
    all_ms.push_back(all.ms);
    all_p99.push_back(all.p99);
    all_pool.push_back(static_cast<double>(all.pool_peak));
    stalled_ms.push_back(some.ms);
    stalled_p99.push_back(some.p99);
    stalled_pool.push_back(static_cast<double>(some.pool_peak));
    base_p99.push_back(base);
    fmt::print("  round {}: all answering {:.0f} ms ({} online, {} relay connections opened, pool peak {}, GET p99 {:.2f} ms); {} stalled {:.0f} ms "
               "({} online, pool peak {}, GET p99 {:.2f} ms); no listing GET p99 {:.2f} ms ({})\n",
               r + 1, all.ms, all.online, opened, all.pool_peak, all.p99, k_stalled, some.ms, some.online, some.pool_peak,
               some.p99, base, load_average());
  }
  const double list_ms = median(all_ms), growth = median(all_p99) - median(base_p99),
               stalled_growth = median(stalled_p99) - median(base_p99);
  fmt::print("{} answering: listed in {:.0f} ms (target within {:.0f} ms), pool peak {:.0f} threads; GET p99 {:.2f} ms "
             "beside {:.2f} ms without the listing (+{:.2f} ms)\n",
             k_machines, list_ms, k_target_list_ms, median(all_pool), median(all_p99), median(base_p99), growth);
  fmt::print("{} stalled: listed in {:.0f} ms, pool peak {:.0f} threads; GET p99 {:.2f} ms (+{:.2f} ms); {}\n", k_stalled,
             median(stalled_ms), median(stalled_pool), median(stalled_p99), stalled_growth, load_average());
  print_target("linked: 200 answering machines listed within 1 s", fmt::format("{:.0f} ms", list_ms), "-",
               list_ms <= k_target_list_ms);
  print_target("linked: GET p99 grows by under 5 ms while listing",
               fmt::format("+{:.2f} ms (+{:.2f} ms with {} stalled)", growth, stalled_growth, k_stalled),
               fmt::format("{:.2f} ms without", median(base_p99)),
               growth < k_target_p99_growth_ms && stalled_growth < k_target_p99_growth_ms);
  stop_server(*server->state);
  remove_bench_dir(dir);
  std::fflush(stdout);
  std::_Exit(0);  // the run time's threads are still parked
}
