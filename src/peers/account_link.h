#pragma once
// Linking PCs that need not share a network: by another PC's pairing code
// through the relay, and the PCs of the user's maker account; the list of
// linked PCs with whether each answers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/http_client.h"
#include "core/records.h"
#include "core/state.h"
#include "peers/machines.h"

namespace tovan {

inline constexpr std::string_view k_not_a_pc_code =
    "That isn't a computer's code. Copy it from Pair a device on that computer.";
inline constexpr std::string_view k_own_pc_code = "That's this computer's own code.";
inline constexpr std::string_view k_pc_did_not_answer = "That computer didn't answer. Is Tovan Desktop open on it?";
inline constexpr std::string_view k_code_did_not_open =
    "That code didn't open it. Copy it again from that computer: it changes when New code is pressed.";

// Every answer of the account service and of another PC's greeting is read
// up to this; a longer one counts as no answer.
inline constexpr size_t k_service_answer_cap = 1024 * 1024;
// A request to an outside service whose answer is read up to
// k_service_answer_cap; a longer answer is an error like no answer.
HttpResult<HttpResponse> send_to_service(const HttpClientConfig& client, const HttpRequest& request);

// The account's PCs taken from one listing.
inline constexpr size_t k_account_pcs_most = 200;
// Greeting probes of linked_pcs running at once. They run on the run time's
// event loop and hold no thread while they wait.
inline constexpr size_t k_online_probes_at_once = 64;
// The least time between two asks for the account's PCs.
inline constexpr int64_t k_account_sync_gap_ms = 60'000;

// A pairing code as typed: the PC id (lower case) and its access code.
struct PairingCode {
  std::string pc;
  std::string code;
};
std::expected<PairingCode, std::string> read_pairing_code(std::string_view typed);

// A relay id: 6 to 32 characters of 0-9 and a-z.
bool is_pc_id(std::string_view text);

// The window's command: links the PC of the code and replies its name.
Task<std::expected<std::string, std::string>> peer_link_code(std::shared_ptr<AppState> state, std::string code);

// The machines the account's listing brings, in its order: relay ids only,
// not this PC, at most k_account_pcs_most, names made safe (the id when blank).
std::vector<Machine> account_pcs_from_reply(std::string_view body, std::string_view own_pc);

// Asks the account service for its PCs (at most once a minute for the whole
// process) and stores each new one or one with a new code. Never fails.
Task<void> sync_account_pcs(std::shared_ptr<AppState> state);
#ifdef TOVAN_TEST_HOOKS
// Lets the next sync ask at once.
void forget_last_account_sync_for_tests();
#endif

// The phone's list of the user's other PCs: at most this many kept, and no
// access code longer than this.
inline constexpr size_t k_other_pcs_most = 200;
inline constexpr size_t k_other_pc_code_most = 256;
// One element of the phone's list, or nothing when it is to be skipped: the
// id trimmed and lower-cased (a relay id, not this PC's), name and kind cut
// to 48 characters.
std::optional<OtherPc> other_pc_from_json(const nlohmann::json& item, std::string_view own_pc);

// One row of the window's list of linked PCs.
struct LinkedPc {
  std::string name;
  bool online = false;
};
std::string linked_pcs_json(const std::vector<LinkedPc>& rows);

// True only for a 2xx answer to a GET of the address within the probe's
// limit, its body no longer than k_peer_answer_cap. No thread waits for it.
Task<bool> probe_pc_online(std::string address, HttpClientConfig client);

// The window's list: the account's PCs brought in first, then every machine
// probed (all at once, up to k_online_probes_at_once), in file order.
Task<std::vector<LinkedPc>> linked_pcs(std::shared_ptr<AppState> state);

}  // namespace tovan
