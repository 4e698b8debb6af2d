// Lists 1,000 stored chats (a tenth of them with a photo inside) and merges a
// phone's copy into a chat of 10,000 messages, timing each step of the merge
// (read, parse, merge, serialise, write) to show where the time goes.
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "chats/chat_sync.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/state.h"
#include "core/store.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan;
using namespace tovan::chats;

namespace {

// Not for secrets: only varies the generated text.
std::mt19937 rng(20250101);

std::string words(size_t bytes) {
  static const char* k_words[] = {"the", "trip", "plan", "because", "model", "answers", "a", "list", "and",
                                  "ideas", "for", "when", "weather", "train", "hotel", "für", "naïve", "→"};
  std::string out;
  while (out.size() < bytes) {
    out += k_words[rng() % std::size(k_words)];
    out += (rng() % 15 == 0) ? '\n' : ' ';
  }
  return out;
}

json message(int64_t i, bool user) {
  json m = {{"id", fmt::format("m-{:06}", i)},
            {"role", user ? "user" : "assistant"},
            {"text", words(user ? 80 + rng() % 200 : 400 + rng() % 1200)},
            {"time", 1'700'000'000'000 + i * 1000}};
  if (!user) m["model"] = "openai/gpt-5";
  return m;
}

json chat(const std::string& id, int messages, bool with_photo) {
  json list = json::array();
  for (int i = 0; i < messages; ++i) list.push_back(message(i, i % 2 == 0));
  json c = {{"id", id},       {"title", words(30)}, {"customTitle", ""},         {"createdAt", 1'700'000'000'000},
            {"updatedAt", 1'700'000'000'000 + messages * 1000 + static_cast<int64_t>(rng() % 100000)},
            {"messages", list}, {"mainModel", "openai/gpt-5"}, {"accounts", {"work"}}};
  if (with_photo) {
    std::string photo(200'000, 'A');  // about a 150 kB JPEG in Base64
    for (auto& ch : photo) ch = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
    c["imageData"] = {{"photo-1.jpg", photo}};
    c["messages"][0]["images"] = {"photo-1.jpg"};
  }
  return c;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-chats-{}", ::getpid());
  fs::create_directories(dir);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "settings.json";

  // 1,000 chats of 40 messages, every tenth with a photo.
  uint64_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("chat-{:04}", i);
    const std::string text = compact_json(chat(id, 40, i % 10 == 0));
    bytes += text.size();
    if (!platform::replace_file(*synced_chat_path(state->settings_path, id), text)) return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  const json list = list_synced_chats(state->settings_path);
  const double list_ms = ms_since(t0);
  fmt::print("chats: list of {} chats ({:.1f} MB on disk): {:.1f} ms\n", list["chats"].size(),
             static_cast<double>(bytes) / (1024 * 1024), list_ms);

  // A chat of 10,000 messages, and a phone's copy with its last 100 changed and 10 new ones.
  json big = chat("big", 10'000, true);
  json phone = big;
  for (int i = 9'900; i < 10'000; ++i) phone["messages"][i]["text"] = words(500);
  for (int i = 10'000; i < 10'010; ++i) phone["messages"].push_back(message(i, i % 2 == 0));
  phone["updatedAt"] = big["updatedAt"].get<int64_t>() + 100'000;
  if (!save_synced_chat(state->settings_path, "big", big)) return 1;
  const fs::path big_file = *synced_chat_path(state->settings_path, "big");

  t0 = std::chrono::steady_clock::now();
  auto merged = merge_synced_chat(*state, phone);
  const double merge_ms = ms_since(t0);
  if (!merged) return 1;

  // The same steps one by one.
  t0 = std::chrono::steady_clock::now();
  const StoreFile big_store(big_file);
  auto raw = big_store.read();
  const double read_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  json stored = parse_other_json(**raw);
  const double parse_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  json result = merge_chat_copies(std::move(stored), phone);
  const double combine_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  const std::string text = compact_json(result);
  const double dump_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  if (!big_store.save(big_store.lock(), text)) return 1;
  const double write_ms = ms_since(t0);

  fmt::print("chats: merge into a chat of 10,000 messages ({:.1f} MB): {:.1f} ms, {} messages after\n",
             static_cast<double>(text.size()) / (1024 * 1024), merge_ms, (*merged)["messages"].size());
  fmt::print("chats:   read {:.1f} ms, parse {:.1f} ms, merge {:.1f} ms, serialise {:.1f} ms, write and flush {:.1f} ms\n",
             read_ms, parse_ms, combine_ms, dump_ms, write_ms);
  const std::pair<const char*, double> steps[] = {
      {"reading", read_ms}, {"parsing", parse_ms}, {"merging", combine_ms}, {"serialising", dump_ms}, {"writing", write_ms}};
  const auto* top = std::max_element(std::begin(steps), std::end(steps),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  fmt::print("chats:   most of the merge's time goes to {} ({:.0f}% of the steps)\n", top->first,
             100.0 * top->second / (read_ms + parse_ms + combine_ms + dump_ms + write_ms));
  if (!std::getenv("TOVAN_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
