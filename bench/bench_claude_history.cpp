// The phone's Claude screen polling a chat's history through the route, as
// the phone asks it (GET /v1/tovan/claude/history):
//  - a Claude Desktop session whose 50 MB transcript ends in a live turn of
//    1 MiB (beside the session files of 300 other chats), polled with nothing changed and right after 64 KiB were appended,
//    beside `tail -c 1048576 F | tail -n +2 | jq -c 'select(.type=="assistant")
//    | .message.usage.output_tokens'` on the same file (the live turn's token
//    counts, the one thing a poll must find anew; the second tail drops the
//    cut first line jq would stop at);
//  - a Cursor chat of 8,000 bubbles holding 14 MB of text ("cursor:" id),
//    polled with nothing changed and after one new bubble (written, as Cursor
//    writes, through one connection it keeps open), beside the sqlite3 tool
//    selecting the chat's composerData and every bubble of it;
//  - the peak memory of polling a Cursor chat with one 100 MiB bubble;
//  - one look of the wait for Cursor's answer on the 8,000-bubble chat while
//    Cursor is writing (nothing new yet), beside reading the whole chat.
// Rounds alternate between the route and its peer; medians are printed with
// the machine's load. With TOVAN_BENCH_PROGRAM naming another build's
// program, that program is started as a process of its own on the same files
// and every poll is made of it too, the two in an order that turns each round.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "bench_targets.h"
#include "bridges/desktop/cursor_db.h"
#include "core/clock.h"
#include "core/rfc3339.h"
#include "route_bench.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan;

namespace {

constexpr int k_rounds = 7;
constexpr uint64_t k_transcript_bytes = 50'000'000;
constexpr uint64_t k_live_bytes = 1 << 20;
constexpr uint64_t k_append_bytes = 64 << 10;
constexpr int k_bubbles = 8'000;
constexpr uint64_t k_bubble_text = 14'000'000 / k_bubbles;
constexpr uint64_t k_huge_bubble = 100ull << 20;
constexpr int k_other_sessions = 300;

// Not for secrets: only varies the generated text.
std::mt19937 rng(20261215);

std::string words(size_t bytes) { return bench::chat_words(rng, bytes); }

int64_t clock_ms = 1'765'000'000'000;

std::string stamp() { return ms_to_rfc3339(clock_ms += 1'000); }

std::string user_line(const std::string& text) {
  return json{{"type", "user"}, {"timestamp", stamp()}, {"message", {{"role", "user"}, {"content", text}}}}.dump() +
         "\n";
}

std::string assistant_line(const json& content, int tokens) {
  return json{{"type", "assistant"},
              {"timestamp", stamp()},
              {"message",
               {{"role", "assistant"},
                {"model", "claude-bench"},
                {"content", content},
                {"usage", {{"input_tokens", 10}, {"output_tokens", tokens}}}}}}
             .dump() +
         "\n";
}

// A finished turn: the prompt, a tool call and its result, the answer.
std::string finished_turn(int i) {
  std::string out = user_line(words(300 + rng() % 300));
  const std::string tool_id = fmt::format("toolu_{}", i);
  out += assistant_line(json::array({{{"type", "tool_use"}, {"id", tool_id}, {"name", "Bash"},
                                      {"input", {{"command", "make test"}}}}}),
                        40);
  out += json{{"type", "user"},
              {"timestamp", stamp()},
              {"message",
               {{"role", "user"},
                {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", tool_id},
                                          {"content", words(4'000 + rng() % 8'000)}}})}}}}
             .dump() +
         "\n";
  out += assistant_line(json::array({{{"type", "text"}, {"text", words(1'000 + rng() % 2'000)}}}), 300);
  return out;
}

// Assistant lines of a turn still running.
std::string live_lines(uint64_t bytes) {
  std::string out;
  while (out.size() < bytes)
    out += assistant_line(json::array({{{"type", "text"}, {"text", words(2'000 + rng() % 2'000)}}}), 25);
  return out;
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

// A command's wall time in ms, its output dropped. Spawned, not forked: a
// fork marks every page of this process (the in-process server's caches
// among them) copy-on-write, and the server's next writes to each page then
// fault, a cost no user's program pays for a tool run by another process.
double run_shell(const std::string& command) {
  const auto start = bench::Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return bench::ms_since(start);
}

std::string quoted(const fs::path& path) { return fmt::format("'{}'", path.string()); }

void sql(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", error ? error : "sqlite error");
    std::exit(1);
  }
}

void put(sqlite3* db, const std::string& key, const std::string& value) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) {
    std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(st);
}

// Cursor's state.vscdb as Cursor writes it (WAL), with its two tables.
sqlite3* open_cursor_db(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sql(db, "PRAGMA journal_mode=WAL");
  sql(db, "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  sql(db, "CREATE TABLE IF NOT EXISTS composerHeaders (composerId TEXT PRIMARY KEY ON CONFLICT REPLACE, createdAt "
          "INTEGER, lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, value TEXT)");
  return db;
}

json bubble_header(int b) { return {{"bubbleId", fmt::format("b{}", b)}, {"type", b % 2 ? 2 : 1}}; }

void put_bubble(sqlite3* db, const std::string& chat, int b, std::string text) {
  put(db, fmt::format("bubbleId:{}:b{}", chat, b),
      json{{"type", b % 2 ? 2 : 1}, {"text", std::move(text)}, {"createdAt", stamp()}}.dump());
}

void put_chat(sqlite3* db, const std::string& chat, const std::string& name, const json& headers) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO composerHeaders VALUES (?1, 1, ?2, 0, 0, ?3)", -1, &st, nullptr);
  const std::string value = json{{"name", name}}.dump();
  sqlite3_bind_text(st, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, clock_ms);
  sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  put(db, "composerData:" + chat,
      json{{"status", "completed"}, {"modelConfig", {{"modelName", "gpt-5"}}}, {"fullConversationHeadersOnly", headers}}
          .dump());
}

// Runs make in a child process and waits for it; the bench stops when it fails.
void made_in_child(const std::function<void()>& make) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    make();
    std::_Exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "making the bench's files failed\n");
    std::exit(1);
  }
}
// More than the child's lines advance the clock by (one second a line).
constexpr int64_t k_child_clock_ms = 1'000'000'000;

std::string ms(double v) { return fmt::format("{:.2f} ms", v); }

// One poll: its time, and the reply's status checked.
double poll(bench::Client& client, const std::string& target, size_t* bytes = nullptr, uint64_t* total = nullptr) {
  const auto start = bench::Clock::now();
  const auto [status, body] = client.get(target);
  const double took = bench::ms_since(start);
  if (status != 200) {
    std::fprintf(stderr, "%s answered %d: %.300s\n", target.c_str(), status, body.c_str());
    std::exit(1);
  }
  if (bytes) *bytes = body.size();
  if (total) *total = json::parse(body).value("total", uint64_t{0});
  return took;
}

// The median of polls asking only for what follows the messages already
// shown (the reply's total), nothing having changed.
double follow_on_polls(bench::Client& client, const std::string& target) {
  uint64_t total = 0;
  poll(client, target, nullptr, &total);
  std::vector<double> times;
  for (int round = 0; round < k_rounds; ++round)
    times.push_back(poll(client, fmt::format("{}&after={}", target, total)));
  return bench::median(times);
}

// Another build's program on the bench's files: its own data folder under
// the same APPDATA, the same access code and stored phones.
class PeerProgram {
 public:
  PeerProgram(const std::string& program, const fs::path& root) : port_(test::free_tcp_port()) {
    const fs::path data = root / "appdata" / "com.kemro.tovan.desktop";
    for (const fs::path& sub : {data, root / "config", root / "runtime", root / "tmp"}) fs::create_directories(sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    std::ofstream(data / "settings.json") << json{{"port", port_}, {"access_code", bench::k_code}}.dump();
    json devices = json::array();
    for (int i = 0; i < bench::k_stored_phones; ++i)
      devices.push_back({{"id", fmt::format("phone-{}", i)}, {"name", fmt::format("Phone {}", i)},
                         {"first_seen", 1'700'000'000'000}, {"last_seen", 1'700'000'000'000 + i}});
    std::ofstream(data / "devices.json") << json{{"devices", devices}, {"blocked", json::array({"old-phone"})}}.dump();
    auto env = bench::sandbox_env(root);
    pid_ = bench::start_minimized(program, env, (root / "peer.out").string());
  }
  ~PeerProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = 0;
};

// The peak resident memory of a process, in KiB, and a fresh start of it.
uint64_t peak_kib_of(const std::string& proc) {
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
void reset_peak_of(const std::string& proc) { std::ofstream(proc + "/clear_refs") << "5"; }

// This build's route and, when given, the peer program's, each with its own
// keep-alive connection and figures.
struct Side {
  std::string name;
  int port = 0;
  std::string proc;  // its /proc folder
  std::unique_ptr<bench::Client> client;
  std::vector<double> unchanged, appended, cursor_unchanged, cursor_new;
  double follow = 0, cursor_follow = 0, grown_mib = 0, before_mib = 0;
};

// The sides in an order that turns each round.
std::vector<Side*> turn(std::vector<Side>& sides, int round) {
  std::vector<Side*> out;
  for (size_t i = 0; i < sides.size(); ++i) out.push_back(&sides[(i + static_cast<size_t>(round)) % sides.size()]);
  return out;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tovan-bench-claude-history-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path home = dir / "home";
  const fs::path appdata = dir / "appdata";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USERPROFILE", home.c_str(), 1);
  ::setenv("APPDATA", appdata.c_str(), 1);
  for (const char* name : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::setenv(name, (dir / "elsewhere").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");

  // Cursor's database first: its 100 MiB bubble is written before the peak is measured.
  const fs::path cursor_folder = appdata / "Cursor" / "User" / "globalStorage";
  fs::create_directories(cursor_folder);
  const fs::path cursor_db = cursor_folder / "state.vscdb";
  // The files are made by a child process: their making frees some 400 MB
  // of strings of every size, which would otherwise leave the heap the
  // in-process server allocates from nothing like a running program's.
  made_in_child([&] {
    sqlite3* db = open_cursor_db(cursor_db);
    sql(db, "BEGIN");
    json headers = json::array();
    for (int b = 0; b < k_bubbles; ++b) {
      put_bubble(db, "big", b, words(k_bubble_text));
      headers.push_back(bubble_header(b));
    }
    put_chat(db, "big", "Big chat", headers);
    put_bubble(db, "huge", 0, "Summarise this:");
    put_bubble(db, "huge", 1, std::string(k_huge_bubble, 'h'));
    put_chat(db, "huge", "Huge bubble", json::array({bubble_header(0), bubble_header(1)}));
    sql(db, "COMMIT");
    sqlite3_close(db);
  });

  // The session and its transcript: finished turns, then 1 MiB of a live turn.
  const fs::path sessions = appdata / "Claude" / "claude-code-sessions" / "acc-1" / "ws";
  fs::create_directories(sessions);
  std::ofstream(sessions / "s-big.json")
      << json{{"cliSessionId", "s-big"}, {"title", "Big session"}, {"lastActivityAt", now_ms()}}.dump();
  // The user's other chats: every poll looks through their session files for
  // the chat's model.
  for (int i = 0; i < k_other_sessions; ++i)
    std::ofstream(sessions / fmt::format("local_other-{}.json", i))
        << json{{"cliSessionId", fmt::format("s-other-{}", i)},
                {"sessionId", fmt::format("local_other-{}", i)},
                {"title", fmt::format("Chat {}", i)},
                {"model", "claude-bench"},
                {"lastActivityAt", now_ms() - 60'000 * (i + 1)}}
               .dump();
  const fs::path projects = home / ".claude" / "projects" / "-work";
  fs::create_directories(projects);
  const fs::path transcript = projects / "s-big.jsonl";
  made_in_child([&] {
    std::string text;
    for (int i = 0; text.size() < k_transcript_bytes - k_live_bytes; ++i) text += finished_turn(i);
    text += user_line("Now port the parser");
    text += live_lines(k_live_bytes);
    append(transcript, text);
  });
  // Later lines and bubbles come after the child's in time.
  clock_ms += k_child_clock_ms;

  auto server = bench::start_server(dir);
  if (!server) return 1;
  std::vector<Side> sides;
  sides.push_back(Side{"this build", server->port, "/proc/self"});
  std::unique_ptr<PeerProgram> peer;
  if (const char* other = std::getenv("TOVAN_BENCH_PROGRAM"); other && *other) {
    peer = std::make_unique<PeerProgram>(other, dir);
    if (peer->pid() <= 0) return 1;
    sides.push_back(Side{"TOVAN_BENCH_PROGRAM", peer->port(), fmt::format("/proc/{}", peer->pid())});
  }
  for (auto& side : sides) side.client = std::make_unique<bench::Client>(side.port);
  const std::string session = "/v1/tovan/claude/history?id=s-big";
  const std::string cursor = "/v1/tovan/claude/history?id=cursor:big";
  const std::string huge = "/v1/tovan/claude/history?id=cursor:huge";
  // The peer answers once its server is up.
  for (size_t i = 1; i < sides.size(); ++i) {
    bool up = false;
    for (int t = 0; t < 1200 && !up; ++t) {
      up = sides[i].client->get("/v1/tovan/claude/history?id=cursor:none").first != 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) {
      std::fprintf(stderr, "TOVAN_BENCH_PROGRAM did not answer\n");
      return 1;
    }
  }

  // The peak memory of one poll of the 100 MiB bubble, from what was resident before.
  // The reply goes to curl, so only the server's own memory counts here.
  for (auto& side : sides) {
    reset_peak_of(side.proc);
    const uint64_t before_kib = peak_kib_of(side.proc);
    run_shell(fmt::format("curl -sf -o /dev/null -H 'Authorization: Bearer {}' -H 'x-tovan-device: phone-3' "
                          "'http://127.0.0.1:{}{}'",
                          bench::k_code, side.port, huge));
    const uint64_t peak = peak_kib_of(side.proc);
    side.grown_mib = static_cast<double>(peak - before_kib) / 1024;
    side.before_mib = static_cast<double>(before_kib) / 1024;
    fmt::print("claude history: {}: a chat with a 100 MiB bubble: peak resident {:.0f} MiB ({:.0f} MiB over the "
               "{:.0f} MiB before) ({})\n",
               side.name, static_cast<double>(peak) / 1024, side.grown_mib, side.before_mib, bench::load_average());
  }

  size_t reply_bytes = 0;
  for (auto& side : sides) {
    const double cold = poll(*side.client, session, &reply_bytes);
    fmt::print("claude history: {}: 50 MB transcript, first poll {} ({} bytes of reply)\n", side.name, ms(cold),
               reply_bytes);
  }
  const std::string pipeline = fmt::format(
      "tail -c 1048576 {} | tail -n +2 | jq -c 'select(.type==\"assistant\") | .message.usage.output_tokens'",
      quoted(transcript));
  std::vector<double> jq_times;
  for (int round = 0; round < k_rounds; ++round) {
    for (Side* side : turn(sides, round)) side->unchanged.push_back(poll(*side->client, session));
    jq_times.push_back(run_shell(pipeline));
    append(transcript, live_lines(k_append_bytes));
    for (Side* side : turn(sides, round)) side->appended.push_back(poll(*side->client, session));
    // The file's time must settle before the next unchanged poll may keep it.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (Side* side : turn(sides, round)) poll(*side->client, session);
  }
  const double jq_median = bench::median(jq_times);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  for (auto& side : sides) {
    side.follow = follow_on_polls(*side.client, session);
    fmt::print("claude history: {}: 50 MB transcript, unchanged and asking only for new messages (after=total) {}\n",
               side.name, ms(side.follow));
  }
  for (auto& side : sides)
    fmt::print("claude history: {}: 50 MB transcript, unchanged {} and after 64 KiB appended {}; tail | jq {} ({})\n",
               side.name, ms(bench::median(side.unchanged)), ms(bench::median(side.appended)), ms(jq_median),
               bench::load_average());

  const std::string all_values =
      "SELECT value FROM cursorDiskKV WHERE key = 'composerData:big'; "
      "SELECT value FROM cursorDiskKV WHERE key >= 'bubbleId:big:' AND key < 'bubbleId:big;';";
  const std::string sqlite_command = fmt::format("sqlite3 -readonly {} \"{}\"", quoted(cursor_db), all_values);
  // Cursor keeps its database open while it runs: its writes come through
  // one connection held across the rounds, so the WAL file and its index
  // stay beside the database as they do on a user's PC.
  sqlite3* cursor_writer = open_cursor_db(cursor_db);
  for (auto& side : sides) {
    const double cold = poll(*side.client, cursor, &reply_bytes);
    fmt::print("claude history: {}: Cursor chat of 8,000 bubbles, first poll {} ({} bytes of reply)\n", side.name,
               ms(cold), reply_bytes);
  }
  std::vector<double> sqlite_times;
  int next_bubble = k_bubbles;
  for (int round = 0; round < k_rounds; ++round) {
    for (Side* side : turn(sides, round)) side->cursor_unchanged.push_back(poll(*side->client, cursor));
    sqlite_times.push_back(run_shell(sqlite_command));
    {
      sql(cursor_writer, "BEGIN");
      put_bubble(cursor_writer, "big", next_bubble, words(k_bubble_text));
      json headers = json::array();
      for (int b = 0; b <= next_bubble; ++b) headers.push_back(bubble_header(b));
      put_chat(cursor_writer, "big", "Big chat", headers);
      sql(cursor_writer, "COMMIT");
      ++next_bubble;
    }
    for (Side* side : turn(sides, round)) side->cursor_new.push_back(poll(*side->client, cursor));
  }
  const double sqlite_median = bench::median(sqlite_times);
  for (auto& side : sides) {
    side.cursor_follow = follow_on_polls(*side.client, cursor);
    fmt::print("claude history: {}: Cursor chat, unchanged and asking only for new messages (after=total) {}\n",
               side.name, ms(side.cursor_follow));
  }
  for (auto& side : sides)
    fmt::print("claude history: {}: Cursor chat, unchanged {} and after one new bubble {}; sqlite3 tool {} ({})\n",
               side.name, ms(bench::median(side.cursor_unchanged)), ms(bench::median(side.cursor_new)),
               ms(sqlite_median), bench::load_average());

  sqlite3_close(cursor_writer);

  // The answer wait: Cursor has the chat generating, its bubbles unchanged.
  std::vector<double> answer_looks, whole_reads;
  {
    auto seen = cursor::cursor_bubble_ids("big");
    if (!seen) {
      std::fprintf(stderr, "%s\n", seen.error().c_str());
      return 1;
    }
    sqlite3* db = open_cursor_db(cursor_db);
    json headers = json::array();
    for (int b = 0; b < next_bubble; ++b) headers.push_back(bubble_header(b));
    put(db, "composerData:big",
        json{{"status", "generating"}, {"modelConfig", {{"modelName", "gpt-5"}}}, {"fullConversationHeadersOnly", headers}}
            .dump());
    sqlite3_close(db);
    for (int round = 0; round < k_rounds; ++round) {
      auto start = bench::Clock::now();
      auto look = cursor::read_cursor_answers_since("big", *seen);
      answer_looks.push_back(bench::ms_since(start));
      if (!look || !look->answers.empty()) {
        std::fprintf(stderr, "the answer wait's look failed\n");
        return 1;
      }
      start = bench::Clock::now();
      if (!cursor::read_cursor_conversation("big")) return 1;
      whole_reads.push_back(bench::ms_since(start));
    }
  }
  const double look = bench::median(answer_looks);
  fmt::print("claude history: Cursor answer wait, one look at the 8,000-bubble chat {}; reading the whole chat {} ({})\n",
             ms(look), ms(bench::median(whole_reads)), bench::load_average());

  // The figure of this build beside the peer's: the other program's where
  // one runs, else the tool's where the target names one.
  const Side& ours = sides[0];
  const Side* other = sides.size() > 1 ? &sides[1] : nullptr;
  auto peer_or = [&](auto figure, const std::string& otherwise) {
    return other ? fmt::format("{} ({})", figure(*other), otherwise) : otherwise;
  };
  const double u = bench::median(ours.unchanged), a = bench::median(ours.appended);
  bench::print_target("claude history: 50 MB transcript unchanged < 5 ms", ms(u),
                      peer_or([](const Side& s) { return ms(bench::median(s.unchanged)); }, "-"), u < 5);
  bench::print_target("claude history: after a 64 KiB append <= half of tail | jq", ms(a),
                      peer_or([](const Side& s) { return ms(bench::median(s.appended)); }, ms(jq_median) + " jq"),
                      a <= jq_median / 2);
  const double cu = bench::median(ours.cursor_unchanged), cn = bench::median(ours.cursor_new);
  bench::print_target("claude history: 8,000-bubble Cursor chat unchanged < 5 ms", ms(cu),
                      peer_or([](const Side& s) { return ms(bench::median(s.cursor_unchanged)); }, "-"), cu < 5);
  bench::print_target("claude history: after one new bubble <= 2x sqlite3's whole chat", ms(cn),
                      peer_or([](const Side& s) { return ms(bench::median(s.cursor_new)); }, ms(sqlite_median) + " sqlite3"),
                      cn <= 2 * sqlite_median);
  const double limit_mib = 3.0 * static_cast<double>(k_huge_bubble >> 20);
  bench::print_target(
      "claude history: 100 MiB bubble's poll peak < 3x the bubble",
      fmt::format("{:.0f} MiB over {:.0f} MiB", ours.grown_mib, ours.before_mib),
      peer_or([](const Side& s) { return fmt::format("{:.0f} MiB", s.grown_mib); }, fmt::format("{:.0f} MiB", limit_mib)),
      ours.grown_mib < limit_mib);

  bench::print_target("claude history: Cursor answer wait, one look < 20 ms", ms(look), ms(bench::median(whole_reads)),
                      look < 20);

  peer.reset();
  stop_server(*server->state);
  if (!std::getenv("TOVAN_BENCH_KEEP")) bench::remove_bench_dir(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
