// The window's chat search over generated stores (1,000 and 10,000 synced
// chats of real-sized messages, 300 Claude Code transcripts, 300 Claude
// Desktop session files), for a word that 1 % of the chats hold: a fresh
// process's first search (cold) and a later one (warm), beside
// `rg -j1 -i -F -l` over the same folders, in interleaved rounds with the page
// cache warm for both; then a round of text copies over the unchanged chats.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "chats/chat_search.h"
#include "chats/claude_sources.h"
#include "chats/text_copies.h"
#include "commands/commands.h"
#include "core/state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The word is not among the generated words, so a chat matches just where it was planted.
constexpr std::string_view k_word = "Zebracorn";
constexpr int k_rounds = 5;

// Not for secrets: only varies the generated text.
std::mt19937 rng(20251215);

std::string words(size_t bytes) {
  static const char* k_words[] = {"the", "trip", "starts", "because", "weather", "looks", "a", "train", "and",
                                  "returns", "hotel", "when", "museum", "dinner", "booked", "für", "naïve", "→",
                                  "Straße", "café"};
  // Grows by whole words until at least `bytes` bytes are there. Length is in UTF-8 bytes, so
  // "Straße" counts as seven.
  std::string out;
  while (out.size() < bytes) {
    out += k_words[rng() % std::size(k_words)];
    out += (rng() % 15 == 0) ? '\n' : ' ';
  }
  return out;
}

// A chat as the phone stores it: a dozen or more messages, answers of a few
// hundred to a few thousand characters.
json synced_chat(int i, bool with_word) {
  json messages = json::array();
  // Gives 8 to 23 messages; even positions are the user's, odd ones the assistant's.
  const int count = 8 + static_cast<int>(rng() % 16);
  for (int m = 0; m < count; ++m) {
    const bool user = m % 2 == 0;
    std::string text = words(user ? 80 + rng() % 300 : 400 + rng() % 2500);
    // The word goes once into the middle message: with 9 messages that is number 4, a user's, with
    // 10 it is number 5, an answer. The search has to look at both roles to find every planted
    // chat.
    if (with_word && m == count / 2) text += fmt::format(" {} sighting", k_word);
    json message = {{"id", fmt::format("m{}-{}", i, m)},
                    {"role", user ? "user" : "assistant"},
                    {"text", std::move(text)},
                    {"time", 1'760'000'000'000 + i * 1000 + m}};
    if (!user) message["model"] = "openai/gpt-5";
    messages.push_back(std::move(message));
  }
  // Chats are 1,000 ms apart and have at most 23 messages, so their times don't overlap. updatedAt
  // adds `count`, one more than the last message's offset, so it falls just after that message.
  return {{"id", fmt::format("chat-{}", i)},
          {"title", fmt::format("Chat number {}", i)},
          {"createdAt", 1'760'000'000'000 + i * 1000},
          {"updatedAt", 1'760'000'000'000 + i * 1000 + count},
          {"model", "openai/gpt-5"},
          {"messages", std::move(messages)}};
}

std::string transcript_line(const std::string& role, const std::string& text, int n) {
  // User content is a plain string, assistant content an array of text parts, so a reader of these
  // lines has to handle both shapes.
  json content = role == "user" ? json(text) : json::array({{{"type", "text"}, {"text", text}}});
  json message = {{"role", role}, {"content", content}};
  if (role == "assistant") message["model"] = "claude-bench";
  return json{{"type", role},
              {"uuid", fmt::format("u{}", n)},
              {"timestamp", fmt::format("2025-12-15T10:{:02}:{:02}.000Z", n / 60 % 60, n % 60)},
              {"message", std::move(message)}}
             .dump() +
         "\n";
}

// Creates missing parent folders first, as opening a stream does not. The temporary stream closes
// at the end of the statement, so the text is written out on return.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every path derives from `root`, so a child process can rebuild the same store from one command
// line argument.
struct Store {
  fs::path root;
  fs::path data() const { return root / "appdata" / "com.kemro.tovan.desktop"; }
  fs::path synced() const { return data() / "chats"; }
  fs::path projects() const { return root / "home" / ".claude" / "projects"; }
  fs::path sessions() const { return root / "appdata" / "Claude" / "claude-code-sessions"; }
};

// Chats 7, 107, 207 and so on hold the word: 10 of 1,000 and 100 of 10,000.
void generate(const Store& store, int chats) {
  for (int i = 0; i < chats; ++i)
    write_text(store.synced() / fmt::format("chat-{}.json", i), synced_chat(i, i % 100 == 7).dump());
  // 300 Claude Code chats; Claude Desktop holds the first 150 of them, the
  // other 300 session files name chats with no transcript here.
  for (int t = 0; t < 300; ++t) {
    std::string text;
    const int turns = 20 + static_cast<int>(rng() % 40);
    for (int n = 0; n < turns; ++n) {
      std::string said = words(n % 2 == 0 ? 200 : 1500);
      if (t % 100 == 3 && n == 5) said += fmt::format(" {}", k_word);
      text += transcript_line(n % 2 == 0 ? "user" : "assistant", said, n);
    }
    // t % 10 spreads the transcripts over ten project folders of 30 each.
    write_text(store.projects() / fmt::format("-home-dev-p{}", t % 10) / fmt::format("session-{}.jsonl", t), text);
  }
  for (int s = 0; s < 300; ++s) {
    // session-0 to session-149 match transcript file names written above; gone-150 to gone-299
    // match none.
    const std::string id = s < 150 ? fmt::format("session-{}", s) : fmt::format("gone-{}", s);
    write_text(store.sessions() / "account-1" / "workspace-1" / fmt::format("local_{}.json", s),
               json{{"cliSessionId", id}, {"title", fmt::format("Desktop chat {}", s)}, {"lastActivityAt", 1'765'000'000'000 + s}}
                   .dump());
  }
}

void point_at(const Store& store) {
  ::setenv("HOME", (store.root / "home").c_str(), 1);
  ::setenv("USERPROFILE", (store.root / "home").c_str(), 1);
  ::setenv("APPDATA", (store.root / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (store.root / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (store.root / "config").c_str(), 1);
  // Comes after the variables are set, so that sources built from the environment point into this
  // store and not into the user's own folders.
  tovan::chats::use_claude_chat_sources(tovan::claude_chat_sources_here());
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// One search in this process; its time and the number of hits.
std::pair<double, size_t> search_once(const Store& store) {
  const auto t0 = std::chrono::steady_clock::now();
  const json reply = tovan::chats::search_all_chats(store.data() / "settings.json", k_word);
  // Braces evaluate left to right, so the clock stops before the hits are counted.
  return {seconds_since(t0), reply["hits"].size()};
}

// A fresh process's first search: this program again, in its search mode.
double cold_search(const char* self, const Store& store) {
  // The child times its own search and prints the seconds, so process start and setup stay out of
  // the figure. The quotes keep paths with spaces whole.
  const std::string command = fmt::format("'{}' --search-once '{}'", self, store.root.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[128] = {};
  // fgets waits for the child's line. If the pipe can't be opened or nothing is printed, the
  // result is 0.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::strtod(line, nullptr) : 0;
}

double ripgrep(const Store& store) {
  // -j1 holds rg to one thread, -F takes the word literally, -i ignores case and -l prints just
  // file names. rg also exits non-zero when nothing matches, so that shows as a failure too. Its
  // time includes starting the shell and rg.
  const std::string command =
      fmt::format("rg -j1 -i -F -l '{}' '{}' '{}' '{}' >/dev/null", k_word, store.synced().string(),
                  store.projects().string(), store.sessions().string());
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) fmt::print(stderr, "rg failed\n");
  return seconds_since(t0);
}

struct Figures {
  double cold = 0, warm = 0, rg = 0;
  size_t hits = 0;
};

Figures measure(const char* self, const Store& store, bool have_rg) {
  std::vector<double> cold, warm, theirs;
  Figures out;
  // The result is dropped. This also makes it the process's first search of this store, so the
  // ones timed in the loop below are later ones.
  search_once(store);  // the page cache warm for both sides
  if (have_rg) ripgrep(store);
  // Cold, warm and rg take turns within a round, so a change in machine load touches all three
  // alike and not one series.
  for (int r = 0; r < k_rounds; ++r) {
    cold.push_back(cold_search(self, store));
    const auto [seconds, hits] = search_once(store);
    warm.push_back(seconds);
    out.hits = hits;
    if (have_rg) theirs.push_back(ripgrep(store));
  }
  out.cold = median(cold);
  out.warm = median(warm);
  // Without rg the list is empty and the median is 0; the callers divide by it just when have_rg
  // is set.
  out.rg = median(theirs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode cold_search starts. It must stay ahead of the generating code and print one number
  // alone, because the parent passes the first line to strtod.
  if (argc == 3 && std::string_view(argv[1]) == "--search-once") {
    const Store store{argv[2]};
    point_at(store);
    fmt::print("{:.6f}\n", search_once(store).first);
    return 0;
  }
  const bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  const fs::path base = fs::temp_directory_path() / fmt::format("tovan-bench-search-{}", ::getpid());
  std::vector<std::pair<int, Figures>> results;
  Store last;
  for (int chats : {1'000, 10'000}) {
    const Store store{base / fmt::format("c{}", chats)};
    generate(store, chats);
    // Has to run again for each size, before measuring: the environment and the registered sources
    // would otherwise still belong to the previous store.
    point_at(store);
    results.emplace_back(chats, measure(argv[0], store, have_rg));
    const auto& f = results.back().second;
    fmt::print("search: {:>6} synced chats, 300 transcripts, 300 session files: {} hits; cold median {:.3f} s, "
               "warm median {:.3f} s of {} rounds ({})\n",
               chats, f.hits, f.cold, f.warm, k_rounds, load_average());
    if (have_rg)
      fmt::print("search: {:>6} synced chats: rg -j1 -i -F -l over the same folders: median {:.3f} s; "
                 "warm/rg {:.2f}x, cold/rg {:.2f}x\n",
                 chats, f.rg, f.warm / f.rg, f.cold / f.rg);
    // Ends up as the 10,000 chat store, which the text copies below work on.
    last = store;
  }
  if (!have_rg) fmt::print("search: ripgrep is not installed; no comparison\n");
  // Growth in step with the number of chats would give 10x. For example, 0.02 s against 0.22 s is
  // 11x and within the target.
  if (results.size() == 2)
    fmt::print("search: ten times the chats costs {:.1f}x the time warm, {:.1f}x cold (target at most 12x)\n",
               results[1].second.warm / results[0].second.warm, results[1].second.cold / results[0].second.cold);
  if (results.size() == 2 && have_rg) {
    const Figures& f = results[1].second;
    // The last argument says whether the target is met: with rg at 0.1 s, up to 0.3 s passes.
    tovan::bench::print_target("search: 10,000 chats warm within 3x rg", fmt::format("{:.3f} s ({:.2f}x)", f.warm, f.warm / f.rg),
                               fmt::format("{:.3f} s", f.rg), f.warm <= 3 * f.rg);
    tovan::bench::print_target("search: 10,000 chats cold within 3x rg", fmt::format("{:.3f} s ({:.2f}x)", f.cold, f.cold / f.rg),
                               fmt::format("{:.3f} s", f.rg), f.cold <= 3 * f.rg);
  }
  if (results.size() == 2) {
    const double scale = results[1].second.warm / results[0].second.warm;
    tovan::bench::print_target("search: ten times the chats <= 12x the time", fmt::format("{:.1f}x", scale), "-", scale <= 12);
  }

  // Text copies over the 10,000 chats: one round writes them, the next finds
  // nothing changed.
  tovan::AppState state;
  // The generator writes no settings.json, so the switch is set on the state directly. The path
  // still matters, as its folder is the one that holds `chats`.
  state.settings_path = last.data() / "settings.json";
  state.settings.keep_text_copies = true;
  // Lies beside appdata and home, outside the folders that hold the chats. The environment still
  // points at this store from the last pass of the loop.
  const fs::path copies = last.root / "copies";
  auto t0 = std::chrono::steady_clock::now();
  tovan::write_text_copies(state, copies);
  const double first = seconds_since(t0);
  std::vector<double> unchanged;
  // The copies from the first round stay in place, so these rounds measure the cost of finding
  // that nothing changed.
  for (int r = 0; r < k_rounds; ++r) {
    t0 = std::chrono::steady_clock::now();
    tovan::write_text_copies(state, copies);
    unchanged.push_back(seconds_since(t0));
  }
  fmt::print("text copies: 10000 synced chats and 300 Claude chats: first round {:.3f} s, unchanged round median "
             "{:.3f} s of {} (target under 1 s) ({})\n",
             first, median(unchanged), k_rounds, load_average());
  tovan::bench::print_target("text copies: unchanged round over 10,000 chats < 1 s",
                             fmt::format("{:.3f} s", median(unchanged)), "-", median(unchanged) < 1);
  // `base` holds both stores and the copies, so one removal covers everything generated here.
  if (!std::getenv("TOVAN_BENCH_KEEP")) fs::remove_all(base);
  return 0;
}
