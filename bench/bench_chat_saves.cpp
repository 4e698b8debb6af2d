// Saves into one long chat, in-process: a merge of a phone's copy into a
// chat of 10,000 messages, step by step, and the live copy's work for
// streamed answers into such chats, beside the same writes saved whole.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "bench_data.h"
#include "bench_targets.h"
#include "chats/chat_sync.h"
#include "chats/chat_writer.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/runtime.h"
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

json message(int64_t i, bool user) { return bench::synced_message(words, i, user); }
json chat(const std::string& id, int messages, bool with_photo) { return bench::synced_chat(words, id, messages, with_photo); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/tovan-bench-chat-saves-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "data");
  start_runtime(4);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "data" / "settings.json";

  // A chat of 10,000 messages, and a phone's copy with its last 100 changed and 10 new ones.
  json big = chat("big", 10'000, true);
  json phone = big;
  for (int i = 9'900; i < 10'000; ++i) phone["messages"][i]["text"] = words(500);
  for (int i = 10'000; i < 10'010; ++i) phone["messages"].push_back(message(i, i % 2 == 0));
  phone["updatedAt"] = big["updatedAt"].get<int64_t>() + 100'000;
  if (!save_synced_chat(state->settings_path, "big", big)) return 1;
  const fs::path big_file = *synced_chat_path(state->settings_path, "big");

  auto t0 = bench::Clock::now();
  auto merged = merge_synced_chat(*state, phone);
  const double merge_ms = bench::ms_since(t0);
  if (!merged) return 1;

  // The same steps one by one.
  t0 = bench::Clock::now();
  const StoreFile big_store(big_file);
  auto raw = big_store.read();
  const double read_ms = bench::ms_since(t0);
  t0 = bench::Clock::now();
  json stored = parse_other_json(**raw);
  const double parse_ms = bench::ms_since(t0);
  t0 = bench::Clock::now();
  json result = merge_chat_copies(std::move(stored), phone);
  const double combine_ms = bench::ms_since(t0);
  t0 = bench::Clock::now();
  const std::string text = compact_json(result);
  const double dump_ms = bench::ms_since(t0);
  t0 = bench::Clock::now();
  if (!big_store.save(big_store.lock(), text)) return 1;
  const double write_ms = bench::ms_since(t0);

  fmt::print("chats: merge into a chat of 10,000 messages ({:.1f} MB): {:.1f} ms, {} messages after\n",
             static_cast<double>(text.size()) / (1024 * 1024), merge_ms, (*merged)["messages"].size());
  t0 = bench::Clock::now();
  const json copied = result;
  const double copy_ms = bench::ms_since(t0);
  t0 = bench::Clock::now();
  const std::string fast_text = fast_compact_json(result);
  const double fast_ms = bench::ms_since(t0);
  fmt::print("chats:   read {:.1f} ms, parse {:.1f} ms, merge {:.1f} ms, serialise {:.1f} ms (the fast writer {:.1f} ms, "
             "same bytes: {}), write and flush {:.1f} ms; a copy of the chat {:.1f} ms\n",
             read_ms, parse_ms, combine_ms, dump_ms, fast_ms, fast_text == text ? "yes" : "NO", write_ms, copy_ms);
  fmt::print("chats: {}\n", bench::load_average());
  tovan::bench::print_target("chats: merge into a chat of 10,000 messages <= 100 ms", fmt::format("{:.1f} ms", merge_ms),
                             "-", merge_ms <= 100);

  // The live copy's work for one streamed answer into a chat of 10,000
  // messages, in real time as the program schedules its saves: the user's
  // message, then the answer rewritten every 3 s for 30 s (as the live copy
  // rewrites a streaming reply) and written once more at its end. Six such
  // answers run side by side, each into a chat of its own, started half a
  // second apart, after each chat took one message (a conversation under
  // way). CPU of the whole process over the window, user and system, per
  // answer, less this thread's own waiting between the writes (its calls
  // into the program count); the saves counted by the file's states seen
  // (inode, size, time). The peer: the
  // same 12 writes each saved whole (the way before message texts were kept
  // and streaming rewrites waited for their own gap).
  constexpr int k_answers = 6, k_rewrites = 10;
  constexpr std::chrono::milliseconds k_rewrite_every{3000}, k_stagger{500};
  // Exact CPU clocks: getrusage counts whole scheduler ticks, which short wake-ups skew.
  const auto clock_ms = [](clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const auto process_cpu_ms = [&] { return clock_ms(CLOCK_PROCESS_CPUTIME_ID); };
  const auto thread_cpu_ms = [&] { return clock_ms(CLOCK_THREAD_CPUTIME_ID); };
  std::vector<double> whole_cpu;
  int64_t at = (*merged)["updatedAt"].get<int64_t>();
  std::vector<std::string> answer_so_far;  // the answer's text at each write
  for (int step = 0; step <= k_rewrites; ++step)
    answer_so_far.push_back((step ? answer_so_far.back() : std::string()) + words(200));
  const std::string said_text = words(150);
  // The peer writes beside the chat, never over it: the writer would read a file changed under it again.
  const StoreFile peer_store(big_file.parent_path() / "big.peer");
  {
    const auto held = load_synced_chat(state->settings_path, "big");
    for (int round = 0; round < 5; ++round) {
      const double before = process_cpu_ms();
      for (int save = 0; save < k_rewrites + 2; ++save) {
        const std::string whole = compact_json(*held);
        if (!peer_store.save(peer_store.lock(), whole)) return 1;
      }
      whole_cpu.push_back(process_cpu_ms() - before);
    }
  }
  std::vector<std::string> answer_chats;
  std::vector<fs::path> answer_files;
  {
    const auto held = load_synced_chat(state->settings_path, "big");
    // The merge's chat is let go now, not by the clock during the window.
    drop_quiet_chats(std::chrono::milliseconds(0));
    for (int i = 0; i < k_answers; ++i) {
      answer_chats.push_back(fmt::format("talk-{}", i));
      json c = *held;
      c["id"] = answer_chats.back();
      if (!save_synced_chat(state->settings_path, answer_chats.back(), c)) return 1;
      answer_files.push_back(*synced_chat_path(state->settings_path, answer_chats.back()));
      (void)queue_chat_message(*state, answer_chats.back(),
                               json{{"id", "before"}, {"role", "user"}, {"text", words(150)}, {"time", at}});
    }
    settle_chat_writes();
  }
  at += 1000;
  // Every write of every answer, in the order of time.
  struct Write {
    bench::Clock::duration when;
    int answer;
    int step;  // -1: the user's message; 0..k_rewrites: the answer so far (k_rewrites: its end)
  };
  std::vector<Write> plan;
  for (int i = 0; i < k_answers; ++i) {
    plan.push_back({k_stagger * i, i, -1});
    for (int step = 0; step <= k_rewrites; ++step)
      plan.push_back({k_stagger * i + k_rewrite_every * step + std::chrono::milliseconds(100), i, step});
  }
  std::stable_sort(plan.begin(), plan.end(), [](const Write& a, const Write& b) { return a.when < b.when; });
  // A save is seen as a new state of the file: inode, size and time (an end rewritten in place keeps the inode).
  std::vector<std::set<std::tuple<uint64_t, uint64_t, int64_t>>> inodes(k_answers);
  const auto note_inodes = [&] {
    for (int i = 0; i < k_answers; ++i)
      if (auto info = platform::file_info(answer_files[i])) inodes[i].emplace(info->file_id, info->size, info->modified_ns);
  };
  note_inodes();
  const std::string window_load = bench::load_average();
  double queue_ms = 0;
  const double window_thread_before = thread_cpu_ms();
  const double window_before = process_cpu_ms();
  const auto window_start = bench::Clock::now();
  for (const Write& w : plan) {
    while (bench::Clock::now() - window_start < w.when) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      note_inodes();
    }
    const std::string& id = answer_chats[w.answer];
    json m = w.step < 0 ? json{{"id", "said"}, {"role", "user"}, {"text", said_text}, {"time", at}}
                        : json{{"id", "reply"},
                               {"role", "assistant"},
                               {"text", answer_so_far[std::max(w.step, 0)]},
                               {"time", at + 1},
                               {"model", "openai/gpt-5"}};
    // What the request's side of the program does for the write counts; this thread's waiting does not.
    const double queue_before = thread_cpu_ms();
    (void)queue_chat_message(*state, id, std::move(m),
                             w.step >= 0 && w.step < k_rewrites ? SaveUrgency::streaming : SaveUrgency::normal);
    queue_ms += thread_cpu_ms() - queue_before;
  }
  // The ends are saved a save gap after the last save at most.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    note_inodes();
  }
  settle_chat_writes();
  note_inodes();
  const double answer_ms =
      (process_cpu_ms() - window_before - (thread_cpu_ms() - window_thread_before) + queue_ms) / k_answers;
  const double whole_ms = bench::median(whole_cpu);
  std::string saves;
  for (const auto& seen : inodes) saves += fmt::format("{}{}", saves.empty() ? "" : " ", seen.size() - 1);
  bool all_there = true;
  for (const auto& id : answer_chats) {
    auto bytes = platform::read_file(*synced_chat_path(state->settings_path, id));
    if (!bytes) return 1;
    const json stored = json::parse(*bytes);
    all_there = all_there && stored["messages"].back()["id"] == "reply" &&
                stored["messages"].back()["text"] == answer_so_far.back();
  }
  const auto list_of = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", x);
    return out;
  };
  fmt::print("chats: live copy of one streamed answer into a chat of 10,000 messages ({} writes over {} s, {} answers "
             "side by side): CPU {:.1f} ms per answer, saves per answer [{}], every answer's end on disk: {} ({}); "
             "writing the chat whole at each write {:.1f} ms [{}]\n",
             k_rewrites + 2, std::chrono::duration_cast<std::chrono::seconds>(k_rewrite_every * k_rewrites).count(),
             k_answers, answer_ms, saves, all_there ? "yes" : "NO", window_load, whole_ms, list_of(whole_cpu));
  // One save's two parts, on the chat as it is now: its text with one message
  // changed (the kept texts of the others reused), and the file's write.
  {
    const auto now = load_synced_chat(state->settings_path, "big");
    json chat_now = *now;
    MessagePlaces places;
    places.valid = true;
    places.messages = chat_now["messages"].size();
    (void)chat_file_text(chat_now, places);  // every message's text, once
    std::vector<double> text_cpu, write_cpu, end_cpu;
    std::string before;
    for (int i = 0; i < 9; ++i) {
      chat_now["messages"].back()["text"] = words(2000 + 100 * i);
      places.touched.push_back(places.messages - 1);
      double t = thread_cpu_ms();
      const std::string file_text = chat_file_text(chat_now, places);
      text_cpu.push_back(thread_cpu_ms() - t);
      t = thread_cpu_ms();
      if (!peer_store.save(peer_store.lock(), file_text)) return 1;
      write_cpu.push_back(thread_cpu_ms() - t);
      // The same change written as only the file's changed end, through its journal.
      if (!before.empty()) {
        const auto same = std::mismatch(before.begin(), before.end(), file_text.begin(), file_text.end());
        const auto at = static_cast<uint64_t>(same.first - before.begin());
        const std::string_view end[] = {std::string_view(file_text).substr(at)};
        t = thread_cpu_ms();
        if (!platform::rewrite_file_end(peer_store.path(), at, end, chat_end_journal(peer_store.path()))) return 1;
        end_cpu.push_back(thread_cpu_ms() - t);
      }
      before = file_text;
    }
    fmt::print("chats:   one save of that chat: its text {:.2f} ms CPU [{}], the write whole {:.2f} ms CPU [{}], "
               "only its end {:.2f} ms CPU [{}]\n",
               bench::median(text_cpu), list_of(text_cpu), bench::median(write_cpu), list_of(write_cpu),
               bench::median(end_cpu), list_of(end_cpu));
  }
  fmt::print("chats: {}\n", bench::load_average());
  tovan::bench::print_target("chats: live copy CPU per streamed answer at 10,000 messages <= 30 ms",
                             fmt::format("{:.1f} ms", answer_ms), fmt::format("whole saves {:.1f} ms", whole_ms),
                             answer_ms <= 30);
  if (!std::getenv("TOVAN_BENCH_KEEP")) bench::remove_bench_dir(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
