// Generated stores for the benchmarks: the phone's synced chats and Claude
// Code transcripts, of the shapes the program reads. Every generator draws
// from a Words of its own, so a bench's figures do not move when another
// bench asks for more text.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace tovan::bench {

// Text of made-up words, with a line break now and then. Not for secrets:
// the generator only varies the text.
class Words {
 public:
  Words(uint32_t seed, std::initializer_list<const char*> vocabulary, unsigned line_every)
      : rng_(seed), vocabulary_(vocabulary), line_every_(line_every) {}

  std::string operator()(size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += vocabulary_[rng_() % vocabulary_.size()];
      out += (rng_() % line_every_ == 0) ? '\n' : ' ';
    }
    return out;
  }
  uint32_t next() { return rng_(); }

 private:
  std::mt19937 rng_;
  std::vector<const char*> vocabulary_;
  unsigned line_every_;
};

// The words of a chat with the phone about a trip.
inline Words chat_words(uint32_t seed = 20250101) {
  return Words(seed,
               {"the", "trip", "plan", "because", "model", "answers", "a", "list", "and", "ideas", "for", "when",
                "weather", "train", "hotel", "für", "naïve", "→"},
               15);
}

// The words of a coding session.
inline Words code_words(uint32_t seed = 20240601) {
  return Words(seed,
               {"the", "build", "fails", "because", "parser", "reads", "a", "line", "and", "returns", "error", "when",
                "config", "value", "missing", "für", "naïve", "→"},
               12);
}

// ---- Synced chats, as the phone stores them through the program ----

inline nlohmann::json synced_message(Words& words, int64_t i, bool user) {
  nlohmann::json m = {{"id", fmt::format("m-{:06}", i)},
                      {"role", user ? "user" : "assistant"},
                      {"text", words(user ? 80 + words.next() % 200 : 400 + words.next() % 1200)},
                      {"time", 1'700'000'000'000 + i * 1000}};
  if (!user) m["model"] = "openai/gpt-5";
  return m;
}

// A chat of `messages` messages; `with_photo` adds a photo of about 150 kB
// to its first message. `updated_at` 0: a time in 2023 drawn from the words.
inline nlohmann::json synced_chat(Words& words, const std::string& id, int messages, bool with_photo,
                                  int64_t updated_at = 0) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < messages; ++i) list.push_back(synced_message(words, i, i % 2 == 0));
  const std::string title = words(30);
  if (!updated_at) updated_at = 1'700'000'000'000 + messages * 1000 + static_cast<int64_t>(words.next() % 100000);
  nlohmann::json c = {{"id", id},           {"title", title},      {"customTitle", ""},
                      {"createdAt", 1'700'000'000'000},
                      {"updatedAt", updated_at},
                      {"messages", list},   {"mainModel", "openai/gpt-5"}, {"accounts", {"work"}}};
  if (with_photo) {
    std::string photo(200'000, 'A');  // about a 150 kB JPEG in Base64
    for (auto& ch : photo) ch = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[words.next() % 64];
    c["imageData"] = {{"photo-1.jpg", photo}};
    c["messages"][0]["images"] = {"photo-1.jpg"};
  }
  return c;
}

// ---- Claude Code transcripts ----

inline std::string code_lines(Words& words, size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += fmt::format("{:>5}\tint value_{} = compute(input[{}], \"text\"); // {}\n", n, n, n * 3, words(20));
  }
  return out;
}

inline std::string transcript_stamp(int64_t i) {
  return fmt::format("2025-05-01T10:{:02}:{:02}.{:03}Z", i / 60 % 60, i % 60, i % 1000);
}

// One turn: a prompt, Claude's thinking and text, a tool call and its result.
// `stamp` empty: a time of the turn's number.
inline std::string transcript_turn(Words& words, int64_t i, const std::string& stamp = {}) {
  using nlohmann::json;
  const std::string cwd = "/home/dev/project";
  std::string out;
  auto add = [&](json v) {
    v["cwd"] = cwd;
    v["sessionId"] = "bench-session";
    v["timestamp"] = stamp.empty() ? transcript_stamp(i) : stamp;
    v["uuid"] = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    out += v.dump() + "\n";
  };
  add({{"type", "user"}, {"message", {{"role", "user"}, {"content", words(200 + words.next() % 400)}}}});
  const json usage = {{"input_tokens", 1200}, {"cache_read_input_tokens", 40000 + i}, {"output_tokens", 300}};
  add({{"type", "assistant"},
       {"message",
        {{"role", "assistant"},
         {"model", "claude-bench"},
         {"content", json::array({{{"type", "thinking"}, {"thinking", words(300)}},
                                  {{"type", "text"}, {"text", words(800 + words.next() % 1200)}}})},
         {"usage", usage}}}});
  const std::string tool_id = fmt::format("toolu_{:06}", i);
  json call;
  switch (i % 3) {
    case 0:
      call = {{"type", "tool_use"}, {"id", tool_id}, {"name", "Read"}, {"input", {{"file_path", cwd + "/src/module.cpp"}}}};
      break;
    case 1:
      call = {{"type", "tool_use"}, {"id", tool_id}, {"name", "Bash"},
              {"input", {{"command", "cmake --build build && ctest"}, {"description", "Build and test"}}}};
      break;
    default:
      call = {{"type", "tool_use"},
              {"id", tool_id},
              {"name", "Edit"},
              {"input",
               {{"file_path", cwd + "/src/module.cpp"},
                {"old_string", code_lines(words, 300)},
                {"new_string", code_lines(words, 400)}}}};
  }
  add({{"type", "assistant"},
       {"message", {{"role", "assistant"}, {"model", "claude-bench"}, {"content", json::array({call})}, {"usage", usage}}}});
  add({{"type", "user"},
       {"message",
        {{"role", "user"},
         {"content", json::array({{{"type", "tool_result"},
                                   {"tool_use_id", tool_id},
                                   {"content", code_lines(words, 3000 + words.next() % 6000)}}})}}}});
  return out;
}

// Appends whole turns to `path` until `bytes` were written (one turn at
// least); `next` numbers the turns. Returns the bytes written.
inline int64_t append_turns(Words& words, const std::filesystem::path& path, uint64_t bytes, int64_t& next,
                            const std::string& stamp = {}) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  uint64_t written = 0;
  while (written < bytes) {
    const auto t = transcript_turn(words, next++, stamp);
    out << t;
    written += t.size();
  }
  return static_cast<int64_t>(written);
}

// The file of transcript `i` of a projects folder spread over `projects`
// project folders (created as needed).
inline std::filesystem::path transcript_file(const std::filesystem::path& projects_dir, int64_t i, int projects) {
  const auto project = projects_dir / fmt::format("-home-dev-project-{}", i % projects);
  std::filesystem::create_directories(project);
  return project / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", i, i);
}

}  // namespace tovan::bench
