/*
 * Links other PCs to this one and lists which of them answer. A typed code is split, its PC
 * greeted and the code tried before the machine is stored; the account's listing is parsed and its
 * new machines are stored the same way. linked_pcs runs that account sync first, so what it adds
 * is in the machines loaded next, then probes their greeting addresses from coroutines. The
 * linking and account requests block, so they run on the blocking pool. The time of the last
 * account ask is shared by all callers.
 */
#include "peers/account_link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "core/clock.h"
#include "core/services.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/peer_http.h"

namespace tovan {

namespace {

// Unix ms of the last ask for the account's PCs; 0 at start.
std::atomic<int64_t> g_last_account_sync{0};

bool account_has_visible(std::string_view text) { return !trim_white_view(text).empty(); }

// A non-object, a missing key and a value of another type all give an empty string, so a number
// where text belongs reads as absent instead of throwing.
std::string account_text_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The status is not examined here: an answer within the cap is handed back whatever its status.
HttpResult<HttpResponse> send_to_service(const HttpClientConfig& client, const HttpRequest& request) {
  auto answer = send_with_capped_answer(client, request, k_service_answer_cap, true);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->over) return std::unexpected(HttpError{"The answer was larger than 1 MiB.", answer->response.status});
  return std::move(answer->response);
}

bool is_pc_id(std::string_view r) {
  return r.size() >= 6 && r.size() <= 32 &&
         std::all_of(r.begin(), r.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Splits at the first dot, so later dots stay in the code: " AB12CD . x.Y " gives pc "ab12cd" and
// code "x.Y". The code keeps its case.
std::expected<PairingCode, std::string> read_pairing_code(std::string_view typed) {
  const std::string_view whole = trim_white_view(typed);
  const auto dot = whole.find('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string(k_not_a_pc_code));
  PairingCode out{ascii_lower(trim_white_view(whole.substr(0, dot))), std::string(trim_white_view(whole.substr(dot + 1)))};
  if (out.pc.empty() || out.code.empty()) return std::unexpected(std::string(k_not_a_pc_code));
  return out;
}

Task<std::expected<std::string, std::string>> peer_link_code(std::shared_ptr<AppState> state, std::string typed) {
  auto read = read_pairing_code(typed);
  if (!read) co_return std::unexpected(read.error());
  const PairingCode pc = std::move(*read);
  if (pc.pc == settings_snapshot(*state).pc_id) co_return std::unexpected(std::string(k_own_pc_code));
  const std::string base = machine_base_url(*state, pc.pc);

  // The greeting carries no code, so its failure is told apart from a code that /models refuses.
  // The machine is stored last, so a link that fails at either request leaves nothing behind.
  auto link = [state, pc, base]() -> std::expected<std::string, std::string> {
    const int64_t limit = timing_ms("pc_link_code_limit");
    HttpRequest hello;
    hello.url = base + "/tovan/peer/hello";
    hello.timeout_ms = limit;
    auto greeting = send_to_service(state->http_client, hello);
    if (!greeting) return std::unexpected(std::string(k_pc_did_not_answer));
    const auto value = nlohmann::json::parse(greeting->body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string(k_pc_did_not_answer));

    HttpRequest models;
    models.url = base + "/models";
    models.headers = {{"Authorization", "Bearer " + pc.code}};
    models.timeout_ms = limit;
    auto opened = send_with_capped_answer(state->http_client, models, k_peer_answer_cap, false);
    if (!opened || !opened->response.ok()) return std::unexpected(std::string(k_code_did_not_open));

    const std::string given = account_text_of(value, "name");
    // The greeting may be any valid JSON; one without a visible name falls back to the id.
    const std::string name = account_has_visible(given) ? given : pc.pc;
    if (auto added = add_machine(*state, name, pc.pc, pc.code); !added) return std::unexpected(added.error());
    return trim_white(name);
  };
  auto linked = co_await on_blocking_pool(std::move(link));
  if (!linked) co_return linked;
  app_log(*state, "info", fmt::format("Linked with {} by its code.", *linked));
  co_return linked;
}

std::vector<Machine> account_pcs_from_reply(std::string_view body, std::string_view own_pc) {
  std::vector<Machine> out;
  const auto value = nlohmann::json::parse(body, nullptr, false);
  // A failed parse gives a discarded value, which is no object either, so this test covers broken
  // JSON too.
  if (!value.is_object()) return out;
  const auto pcs = value.find("pcs");
  if (pcs == value.end() || !pcs->is_array()) return out;
  for (const auto& item : *pcs) {
    // Counts machines kept, not items read: five skipped items followed by 200 good ones still
    // give 200.
    if (out.size() >= k_account_pcs_most) break;
    const std::string pc = account_text_of(item, "pc"), code = account_text_of(item, "code");
    // Only relay ids: any other text would become a direct address to a host.
    if (!is_pc_id(pc) || code.empty() || pc == own_pc) continue;
    std::string name = clean_display_name(account_text_of(item, "name"));
    if (!account_has_visible(name)) name = pc;
    out.push_back({std::move(name), pc, code});
  }
  return out;
}

Task<void> sync_account_pcs(std::shared_ptr<AppState> state) {
  const Settings settings = settings_snapshot(*state);
  // Leaves before the time is set, so a token added a moment later can still ask at once.
  if (settings.account_token.empty()) co_return;
  const int64_t now = now_ms();
  int64_t last = g_last_account_sync.load();
  // One caller of all those within the gap asks; the time is set before asking
  // so a failed attempt counts too.
  do {
    // Zero means never asked and always passes. After an ask at 100,000 a call at 159,999 leaves
    // and one at 160,000 goes on. A failed exchange reloads last, so the loser of a race meets the
    // winner's time here and leaves, while a spurious failure just tries again.
    if (now - last < k_account_sync_gap_ms && last != 0) co_return;
  } while (!g_last_account_sync.compare_exchange_weak(last, now));

  auto ask = [state, settings]() {
    HttpRequest request;
    request.url = without_trailing_slashes(settings.bridge_url) + "/account/pcs";
    request.headers = {{"Authorization", "Bearer " + settings.account_token}};
    request.timeout_ms = timing_ms("account_pcs_limit");
    auto answer = send_to_service(state->http_client, request);
    if (!answer) return;
    const auto wanted = account_pcs_from_reply(answer->body, settings.pc_id);
    // A reply without a usable pcs array ends here too, leaving the stored machines as they are.
    if (wanted.empty()) return;
    auto added = add_new_machines(*state, wanted);
    if (!added) return;
    for (const auto& name : *added) app_log(*state, "info", fmt::format("Linked with {} through your Tovan account.", name));
  };
  co_await on_blocking_pool(std::move(ask));
}

std::optional<OtherPc> other_pc_from_json(const nlohmann::json& item, std::string_view own_pc) {
  if (!item.is_object()) return std::nullopt;
  OtherPc pc;
  // Lower-cased before the check because is_pc_id takes no capitals: " AB12CD " is accepted as
  // "ab12cd".
  pc.id = ascii_lower(trim_white_view(account_text_of(item, "pc")));
  if (!is_pc_id(pc.id) || pc.id == own_pc) return std::nullopt;
  pc.code = account_text_of(item, "code");
  // Too long a code drops the whole item, since a shortened code would be a different one; name
  // and kind are merely cut. An empty code is accepted here, unlike in the account's listing.
  if (pc.code.size() > k_other_pc_code_most) return std::nullopt;
  pc.name = std::string(first_chars(account_text_of(item, "name"), 48));
  pc.kind = std::string(first_chars(account_text_of(item, "kind"), 48));
  return pc;
}

#ifdef TOVAN_TEST_HOOKS
void forget_last_account_sync_for_tests() { g_last_account_sync.store(0); }
#endif

std::string linked_pcs_json(const std::vector<LinkedPc>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = row.name;
    item["online"] = row.online;
    list.push_back(std::move(item));
  }
  // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
  // throw. No rows give "[]".
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<bool> probe_pc_online(std::string address, HttpClientConfig client) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Probe {
    // One slot lets on_end ring before the coroutine has begun to wait, without losing the signal.
    explicit Probe(const asio::any_io_executor& ex) : done(ex, 1) {}
    Done done;
    size_t bytes = 0;
    bool online = false;  // written before `done` rings
  };
  const auto ex = co_await asio::this_coro::executor;
  // Shared by both handlers and this coroutine, so it lives until the last of them lets go.
  auto probe = std::make_shared<Probe>(ex);
  HttpRequest request;
  request.url = std::move(address);
  request.timeout_ms = timing_ms("pc_online_limit");
  HttpAsyncHandlers handlers;
  // A greeting past the cap is no greeting: stopping it fails the probe.
  handlers.stream.on_chunk = [probe](std::string_view chunk) {
    // Added before the comparison: a body of exactly the cap passes, one byte more stops the
    // transfer.
    probe->bytes += chunk.size();
    return probe->bytes <= k_peer_answer_cap;
  };
  handlers.on_end = [probe](HttpResult<HttpResponse> answer) {
    probe->online = answer && answer->ok();
    probe->done.try_send(boost::system::error_code{});
  };
  // The event loop's client keeps the transfer until it ends.
  (void)http_stream_async(client, std::move(request), std::move(handlers));
  boost::system::error_code ec;
  co_await probe->done.async_receive(redirect_into(ec));
  co_return probe->online;
}

Task<std::vector<LinkedPc>> linked_pcs(std::shared_ptr<AppState> state) {
  co_await sync_account_pcs(state);
  auto load = [state] { return load_machines(state->settings_path); };
  const auto machines = co_await on_blocking_pool(std::move(load));
  const std::string relay = settings_snapshot(*state).bridge_url;

  struct Shared {
    std::vector<std::string> addresses;
    // Workers write different elements at the same time. In a vector<bool> neighbours would share
    // a byte, and such writes could race.
    std::vector<char> online;
    std::atomic<size_t> next{0};
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& m : machines) shared->addresses.push_back(machine_base_url_with(relay, m.reach) + "/tovan/peer/hello");
  shared->online.assign(machines.size(), 0);
  // Three machines get three workers; 100 get 64, and the other 36 are taken up as probes finish.
  // With no machines the block below is skipped.
  const size_t workers = std::min(k_online_probes_at_once, machines.size());
  if (workers > 0) {
    auto ex = co_await asio::this_coro::executor;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // A slot for each worker, so no try_send finds the channel full, even before the first
    // receive.
    auto done = std::make_shared<Done>(ex, workers);
    // Captures nothing: parameters are copied into the coroutine's frame, while captures would
    // stay in the lambda object, which a detached coroutine does not keep alive.
    auto worker = [](std::shared_ptr<Shared> shared, std::shared_ptr<AppState> state,
                     std::shared_ptr<Done> done) -> Task<void> {
      for (;;) {
        // Each index goes to one worker. The counter runs past the end, once for each worker, and
        // that is how they stop.
        const size_t i = shared->next.fetch_add(1);
        if (i >= shared->addresses.size()) break;
        auto probe = probe_pc_online(shared->addresses[i], state->http_client);
        shared->online[i] = co_await std::move(probe) ? 1 : 0;
      }
      done->try_send(boost::system::error_code{});
    };
    for (size_t i = 0; i < workers; ++i) asio::co_spawn(ex, worker(shared, state, done), asio::detached);
    // One receive for each worker, so the results are complete before the rows are built from
    // them.
    for (size_t i = 0; i < workers; ++i) {
      boost::system::error_code ec;
      co_await done->async_receive(redirect_into(ec));
    }
  }
  std::vector<LinkedPc> rows;
  rows.reserve(machines.size());
  for (size_t i = 0; i < machines.size(); ++i) rows.push_back({machines[i].name, shared->online[i] != 0});
  co_return rows;
}

}  // namespace tovan
