#pragma once
// Copies of this program on the local network: the greeting they answer, the
// scan that finds them, and the link handshake (one asks, the other's user
// allows, each stores the other as a machine).
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/state.h"

namespace tovan {

// The introduction one PC sends another when linking.
struct Hello {
  std::string pc;
  std::string name;
  std::string code;
  uint16_t port = 0;
};
// Keys in alphabetical order: code, name, pc, port.
std::string hello_json(const Hello& hello);
// This PC's own introduction, from a settings snapshot.
Hello own_hello(AppState& state);
// Reads a link route's body; why it isn't a Hello otherwise.
std::expected<Hello, std::string> parse_hello(std::string_view body);
// The greeting GET /v1/tovan/peer/hello answers (no access code in it).
std::string greeting_json(AppState& state);

// One row of the scan.
struct FoundPc {
  std::string pc;
  std::string name;
  std::string reach;
  bool waiting = false;
};
nlohmann::ordered_json found_pc_json(const FoundPc& row);

// A name another PC gives itself: control characters dropped, 40 characters kept.
std::string clean_peer_name(std::string_view name);

// The addresses the scan probes: for each private IPv4 address (10/8,
// 172.16/16, 192.168/16), the first of its /24, the hosts 1 to 254 of that
// /24 but itself.
std::vector<std::string> scan_targets(const std::vector<std::string>& own_addresses);

// A row from a neighbour's greeting, or nothing when it is to be skipped.
std::optional<FoundPc> found_pc_from_greeting(std::string_view target, uint16_t own_port, std::string_view body,
                                              std::string_view own_pc, const std::vector<std::string>& stored_reaches,
                                              const std::set<std::string>& asked);

// A link request waiting for this PC's user.
struct PendingLink {
  std::string pc;
  std::string name;
  std::string code;
  std::string reach;
  int64_t at = 0;
};

inline constexpr int64_t k_link_request_life_ms = 300'000;
inline constexpr size_t k_link_requests_waiting = 5;

// The waiting requests and the PCs this one has asked, for the whole process.
class LinkTable {
 public:
  // False when five others are waiting (the asker's earlier one and expired
  // ones are dropped first).
  bool ask(PendingLink link, int64_t now);
  std::vector<PendingLink> waiting(int64_t now);
  std::optional<PendingLink> take(std::string_view pc);
  void add_asked(const std::string& pc);
  bool remove_asked(const std::string& pc);
  std::set<std::string> asked() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PendingLink> requests_;
  std::set<std::string> asked_;
};
LinkTable& link_table();

// The window's commands.
Task<std::vector<FoundPc>> peers_scan(std::shared_ptr<AppState> state);
Task<std::expected<void, std::string>> peer_link(std::shared_ptr<AppState> state, std::string reach, std::string pc);
Task<std::expected<void, std::string>> peer_answer(std::shared_ptr<AppState> state, std::string pc, bool allow);

// The interfaces' IPv4 addresses the scan starts from. In test builds none
// unless the process runs in a named network namespace a test made, so a scan
// never leaves a test's namespace.
std::vector<std::string> scan_interface_addresses();

}  // namespace tovan
