#pragma once
// The approval tool through which Claude Code asks the user before it acts: a
// small MCP server with one tool, approve, whose calls wait for the user's
// answer from the phone or the window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

template <class T>
class OneShotAnswer;  // core/async.h

// A tool call waiting for the user's OK.
struct PendingApproval {
  std::string id;  // "a" and decimal digits, strictly increasing
  std::string what;
  std::string detail;
  int64_t at = 0;
  std::shared_ptr<OneShotAnswer<bool>> answer;  // taken by the first answer
};

struct ToolCallText {
  std::string what;
  std::string detail;
};

inline constexpr std::string_view k_deny_message =
    "The user said no to that from their phone (or didn't answer in time).";

// One JSON-RPC message in, the reply text out (nothing for a notification or
// a message that does not parse). A tools/call waits, without holding a
// thread, until the user answers or the wait runs out.
boost::asio::awaitable<std::optional<std::string>> handle_approvals_rpc(std::shared_ptr<AppState> state,
                                                                       std::string text);
// {"waiting": [{at, detail, id, what}]} in arrival order.
nlohmann::json list_waiting_approvals();
// True when the answer reached a call that still waits.
bool answer_approval(std::string_view id, bool allow);
ToolCallText describe_tool_call(std::string_view tool_name, const nlohmann::json& input);

}  // namespace tovan
