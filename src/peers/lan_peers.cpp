/*
 * Finds other PCs on the local network and links with them. peers_scan turns this PC's addresses
 * into targets, probes them for an open port, asks those that accept for a greeting and lists the
 * ones not yet stored. peer_link sends this PC's Hello to another one, and peer_answer settles a
 * request that waits here. LinkTable holds both directions in memory: requests from others, and
 * the PCs this one has asked. Slow work runs on the blocking pool, and the table's lock is held
 * only inside its own methods.
 */
#include "peers/lan_peers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/clock.h"
#include "core/codes.h"
#include "core/http_client.h"
#include "core/utf8.h"
#include "peers/machines.h"
#include "peers/peer_http.h"
#include "platform/browse.h"

namespace tovan {

namespace {

using tcp = asio::ip::tcp;

constexpr int64_t k_probe_limit_ms = 500;
// One socket per worker at a time, so this also bounds the open sockets. The 253 targets of one
// network fit in a single round of about half a second; two networks, 506 targets, take about two.
constexpr size_t k_probes_at_once = 256;
constexpr int64_t k_greeting_limit_ms = 3'000;
constexpr int64_t k_link_limit_ms = 10'000;
constexpr size_t k_greeting_cap = 64 * 1024;
constexpr size_t k_peer_name_chars = 40;

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t host_order) {
  return fmt::format("{}.{}.{}.{}", host_order >> 24, (host_order >> 16) & 255, (host_order >> 8) & 255,
                     host_order & 255);
}

bool scanned_network(uint32_t a) {
  const uint32_t b0 = a >> 24, b1 = (a >> 16) & 255;
  return b0 == 10 || (b0 == 172 && b1 == 16) || (b0 == 192 && b1 == 168);
}

// A refusal's "error"."message", when it has one.
std::optional<std::string> link_refusal_message(std::string_view body) {
  // Parsing without exceptions gives a discarded value for bad JSON, which isn't an object and so
  // ends at the next check.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// First probe: which targets accept a connection on the port within the limit,
// in the order the attempts ended.
Task<std::vector<std::string>> open_targets(std::vector<std::string> targets, uint16_t port) {
  struct Shared {
    std::vector<std::string> targets;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::vector<std::string> open;
  };
  auto shared = std::make_shared<Shared>();
  // The list doesn't change once the workers run, so they read it without the mutex; only the list
  // of open targets needs it.
  shared->targets = std::move(targets);
  const size_t workers = std::min(k_probes_at_once, shared->targets.size());
  // Without this, the channel would be made with no room and no worker would ever be started for
  // it.
  if (workers == 0) co_return std::vector<std::string>{};
  auto ex = co_await asio::this_coro::executor;
  // Room for one message per worker, so a worker's try_send always finds a place and the receiving
  // loop gets all of its messages.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, workers);
  // Captures nothing and takes what it needs as parameters: those are kept in the coroutine's
  // frame, while captures would die with the lambda object, before the detached workers end.
  auto worker = [](std::shared_ptr<Shared> shared, uint16_t port, decltype(done) done) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // Each worker takes the next index until the list runs out, so a slow target holds up one
      // worker and no target is tried twice.
      const size_t i = shared->next.fetch_add(1);
      if (i >= shared->targets.size()) break;
      const auto& target = shared->targets[i];
      boost::system::error_code ec;
      const auto address = asio::ip::make_address_v4(target, ec);
      if (ec) continue;
      auto socket = std::make_shared<tcp::socket>(ex);
      auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(k_probe_limit_ms));
      auto late = std::make_shared<std::atomic<bool>>(false);
      // The handler can run after this round has moved on, so it shares ownership of the socket
      // and the flag. A cancelled wait arrives with an error and must touch neither.
      timer->async_wait([socket, late](boost::system::error_code wait_ec) {
        if (wait_ec) return;
        late->store(true);
        boost::system::error_code ignored;
        socket->close(ignored);
      });
      co_await socket->async_connect(tcp::endpoint(address, port), redirect_into(ec));
      timer->cancel();
      boost::system::error_code ignored;
      socket->close(ignored);
      // The limit can pass just as the connect succeeds. The socket is then already closed, and
      // late makes the target count as not open.
      if (!ec && !late->load()) {
        std::lock_guard lock(shared->mutex);
        shared->open.push_back(target);
      }
    }
    done->try_send(boost::system::error_code{});
  };
  // Each prober on its own strand: the time limit's handler closes the socket
  // the connect waits on, and a socket must not be closed from two threads.
  for (size_t i = 0; i < workers; ++i)
    asio::co_spawn(asio::make_strand(ex), worker(shared, port, done), asio::detached);
  // Waits for one message from each worker, so the result is complete before it is copied.
  for (size_t i = 0; i < workers; ++i) {
    boost::system::error_code ec;
    co_await done->async_receive(redirect_into(ec));
  }
  std::lock_guard lock(shared->mutex);
  co_return shared->open;
}

}  // namespace

// ---- Hello and the greeting ----

std::string hello_json(const Hello& hello) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = hello.code;
  j["name"] = hello.name;
  j["pc"] = hello.pc;
  j["port"] = hello.port;
  // The replace handler puts a substitute character where a name holds invalid UTF-8; the default
  // one would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Hello own_hello(AppState& state) {
  const Settings settings = settings_snapshot(state);
  return Hello{settings.pc_id, pc_name(), settings.access_code, settings.port};
}

// Checks pc, name, code and then port, and reports the first problem found. Extra fields are
// ignored.
std::expected<Hello, std::string> parse_hello(std::string_view body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("The request body isn't valid JSON.");
  if (!value.is_object()) return std::unexpected("struct Hello: expected an object");
  Hello hello;
  for (const char* key : {"pc", "name", "code"}) {
    const auto it = value.find(key);
    if (it == value.end()) return std::unexpected(fmt::format("struct Hello: missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("struct Hello: field `{}` isn't a string", key));
  }
  const auto port = value.find("port");
  if (port == value.end()) return std::unexpected("struct Hello: missing field `port`");
  // The parser marks whole numbers from 0 up as unsigned, so -1 and 80.0 both fail here. The range
  // check keeps the later cast to uint16_t from cutting the value.
  if (!port->is_number_unsigned() || port->get<uint64_t>() > 65535)
    return std::unexpected("struct Hello: field `port` isn't a number from 0 to 65535");
  hello.pc = value["pc"].get<std::string>();
  hello.name = value["name"].get<std::string>();
  hello.code = value["code"].get<std::string>();
  hello.port = static_cast<uint16_t>(port->get<uint64_t>());
  return hello;
}

std::string greeting_json(AppState& state) {
  const Settings settings = settings_snapshot(state);
  nlohmann::json j = {{"name", pc_name()}, {"pc", settings.pc_id}, {"port", settings.port}, {"tovan_desktop", true}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json found_pc_json(const FoundPc& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pc"] = row.pc;
  j["name"] = row.name;
  j["reach"] = row.reach;
  j["waiting"] = row.waiting;
  return j;
}

std::string clean_peer_name(std::string_view name) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  const std::string text = utf8_lossy(name);
  while (i < text.size() && chars < k_peer_name_chars) {
    const char32_t cp = utf8_next(text, i);
    // Control characters are skipped before the count, so they don't use up any of the 40
    // characters.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    utf8_append(out, cp);
    ++chars;
  }
  return out;
}

// ---- the scan ----

std::vector<std::string> scan_targets(const std::vector<std::string>& own_addresses) {
  std::vector<uint32_t> kept;
  for (const auto& text : own_addresses) {
    const auto a = parse_ipv4(text);
    if (!a || !scanned_network(*a)) continue;
    // Two own addresses in the same block would list it twice, so only the first counts. The
    // second one stays a target, and found_pc_from_greeting drops its answer by the pc id.
    if (std::none_of(kept.begin(), kept.end(), [&](uint32_t k) { return (k >> 8) == (*a >> 8); })) kept.push_back(*a);
  }
  std::vector<std::string> out;
  for (const uint32_t a : kept)
    for (uint32_t host = 1; host <= 254; ++host) {
      const uint32_t target = (a & 0xFFFFFF00u) | host;
      if (target != a) out.push_back(ipv4_text(target));
    }
  return out;
}

std::optional<FoundPc> found_pc_from_greeting(std::string_view target, uint16_t own_port, std::string_view body,
                                              std::string_view own_pc, const std::vector<std::string>& stored_reaches,
                                              const std::set<std::string>& asked) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto pc = value.find("pc"), name = value.find("name");
  if (pc == value.end() || !pc->is_string() || name == value.end() || !name->is_string()) return std::nullopt;
  uint64_t port = own_port;
  if (const auto p = value.find("port"); p != value.end() && p->is_number_unsigned()) port = p->get<uint64_t>();
  FoundPc row;
  row.pc = pc->get<std::string>();
  row.name = clean_peer_name(name->get<std::string>());
  row.reach = fmt::format("{}:{}", target, port);
  if (row.pc == own_pc) return std::nullopt;
  // Compared as exact text, so a stored machine is recognised only when its reach is written as
  // this same address and port.
  if (std::find(stored_reaches.begin(), stored_reaches.end(), row.reach) != stored_reaches.end()) return std::nullopt;
  row.waiting = asked.contains(row.pc);
  return row;
}

std::vector<std::string> scan_interface_addresses() {
#ifdef TOVAN_TEST_HOOKS
  // A test build scans only from inside a named network namespace (one that
  // "ip netns add" made, as the tests do), never from the machine's own: PID
  // 1's namespace can't always be read, but a named one can be compared.
  struct stat own {};
  // Two paths name the same network namespace when both device and inode match, which is what the
  // comparisons below test.
  if (::stat("/proc/self/ns/net", &own) != 0) return {};
  bool named = false;
  std::error_code ec;
  // With the error code given, a missing folder yields no entries instead of an exception; named
  // then stays false and nothing is scanned.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 && other.st_dev == own.st_dev && other.st_ino == own.st_ino) named = true;
  }
  struct stat first {};
  if (!named || (::stat("/proc/1/ns/net", &first) == 0 && first.st_dev == own.st_dev && first.st_ino == own.st_ino))
    return {};
#endif
  return platform::ipv4_address_texts();
}

Task<std::vector<FoundPc>> peers_scan(std::shared_ptr<AppState> state) {
  const Settings settings = settings_snapshot(*state);
  auto list = [] { return scan_interface_addresses(); };
  const auto addresses = co_await on_blocking_pool(std::move(list));
  // The probe uses this PC's own port, so only PCs that listen on the same one are found.
  auto open = co_await open_targets(scan_targets(addresses), settings.port);
  std::vector<FoundPc> rows;
  if (open.empty()) co_return rows;
  auto greet = [state, open, settings] {
    std::vector<std::string> reaches;
    // Read once before the loop, so every row of this scan is judged against the same stored
    // machines and asked PCs.
    for (auto& m : load_machines(state->settings_path)) reaches.push_back(std::move(m.reach));
    const auto asked = link_table().asked();
    std::vector<FoundPc> found;
    // The greetings are asked one after another, so each open target that stays silent can add up
    // to 3 seconds to the scan.
    for (const auto& target : open) {
      HttpRequest request;
      request.url = fmt::format("http://{}:{}/v1/tovan/peer/hello", target, settings.port);
      request.timeout_ms = k_greeting_limit_ms;
      auto answer = send_with_capped_answer(state->http_client, request, k_greeting_cap, true);
      // Whatever else uses this port may answer with anything: an answer over the cap is dropped
      // here, and one of the wrong shape by found_pc_from_greeting.
      if (!answer || answer->over) continue;
      if (auto row = found_pc_from_greeting(target, settings.port, answer->response.body, settings.pc_id, reaches, asked))
        found.push_back(std::move(*row));
    }
    return found;
  };
  rows = co_await on_blocking_pool(std::move(greet));
  co_return rows;
}

// ---- the link table ----

bool LinkTable::ask(PendingLink link, int64_t now) {
  std::lock_guard lock(mutex_);
  // Removes the same PC's earlier request before the count below, so asking again replaces the old
  // request and works even when the table is full.
  std::erase_if(requests_, [&](const PendingLink& r) { return r.pc == link.pc || now - r.at >= k_link_request_life_ms; });
  if (requests_.size() >= k_link_requests_waiting) return false;
  requests_.push_back(std::move(link));
  return true;
}

// Also drops expired requests from the table and returns a copy, so callers can go through it
// without the lock.
std::vector<PendingLink> LinkTable::waiting(int64_t now) {
  std::lock_guard lock(mutex_);
  std::erase_if(requests_, [&](const PendingLink& r) { return now - r.at >= k_link_request_life_ms; });
  return requests_;
}

// Finding and removing happen under one lock, so of two answers to the same request only one gets
// it.
std::optional<PendingLink> LinkTable::take(std::string_view pc) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const PendingLink& r) { return r.pc == pc; });
  if (it == requests_.end()) return std::nullopt;
  PendingLink link = std::move(*it);
  requests_.erase(it);
  return link;
}

void LinkTable::add_asked(const std::string& pc) {
  std::lock_guard lock(mutex_);
  asked_.insert(pc);
}

bool LinkTable::remove_asked(const std::string& pc) {
  std::lock_guard lock(mutex_);
  return asked_.erase(pc) > 0;
}

std::set<std::string> LinkTable::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

// One table for the whole process, made at the first call; the language makes that safe when
// several threads come first together.
LinkTable& link_table() {
  static LinkTable table;
  return table;
}

// ---- the handshake's commands ----

Task<std::expected<void, std::string>> peer_link(std::shared_ptr<AppState> state, std::string reach, std::string pc) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}/v1/tovan/peer/ask", reach);
  request.headers = {{"content-type", "application/json"}};
  request.body = hello_json(own_hello(*state));
  request.timeout_ms = k_link_limit_ms;
  auto send = [state, request] { return send_with_capped_answer(state->http_client, request, k_peer_answer_cap, false); };
  auto answer = co_await on_blocking_pool(std::move(send));
  if (!answer) co_return std::unexpected(std::string("That PC didn't answer. Is Tovan Desktop open on it?"));
  if (!answer->response.ok())
    co_return std::unexpected(link_refusal_message(answer->response.body).value_or("That PC said no."));
  // Noted only after the other PC accepted the request, so a failed or refused one doesn't show as
  // waiting in the next scan.
  link_table().add_asked(pc);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> peer_answer(std::shared_ptr<AppState> state, std::string pc, bool allow) {
  // Taken out before anything else, so a refusal is complete at this point and a second click
  // finds nothing to answer.
  auto link = link_table().take(pc);
  if (!link) co_return std::unexpected(std::string("That request has gone."));
  emit_state_changed(*state);
  if (!allow) co_return std::expected<void, std::string>{};
  auto store = [state, link = *link]() -> std::expected<void, std::string> {
    const auto name = unique_machine_name(state->settings_path, link.name, link.reach);
    return add_machine(*state, name, link.reach, link.code);
  };
  // The machine is stored before the other PC is told. If storing fails, no welcome goes out and
  // the other side doesn't link to a PC that hasn't kept it.
  if (auto stored = co_await on_blocking_pool(std::move(store)); !stored) co_return std::unexpected(stored.error());
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}/v1/tovan/peer/welcome", link->reach);
  // The code is the one the other PC sent with its own request, and so the one it can check.
  request.headers = {{"content-type", "application/json"}, {"Authorization", "Bearer " + link->code}};
  request.body = hello_json(own_hello(*state));
  request.timeout_ms = k_link_limit_ms;
  auto send = [state, request] { return send_with_capped_answer(state->http_client, request, k_peer_answer_cap, false); };
  auto answer = co_await on_blocking_pool(std::move(send));
  // Logged whatever the welcome's outcome, because the machine is already stored. A failed welcome
  // leaves a link in one direction, and the error below says so.
  app_log(*state, "info", fmt::format("Linked with {}.", link->name));
  if (!answer || !answer->response.ok())
    co_return std::unexpected(fmt::format(
        "You can send files to {}, but it couldn't be told to link back. Ask it to link again.", link->name));
  co_return std::expected<void, std::string>{};
}

}  // namespace tovan
