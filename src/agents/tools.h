#pragma once
// The agent tool server: an MCP server for AI agents on this PC, one JSON-RPC
// message per HTTP request, no session. The catalogue is one table of
// {name, description, schema, handler}; a tool is listed once its handler
// exists.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// The outcome of one tool: a success text or an error text.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

using ToolHandler = boost::asio::awaitable<ToolResult> (*)(std::shared_ptr<AppState> state, nlohmann::json arguments);

struct AgentTool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*schema)();
  ToolHandler handler;
};

// The tools in catalogue order.
const std::vector<AgentTool>& agent_tools();
// {"tools": [{description, inputSchema, name}, ...]}, built anew on each call.
nlohmann::json list_tools();

inline constexpr std::string_view k_tools_local_only = "Only for agents running on this PC.";
inline constexpr std::string_view k_default_protocol_version = "2025-03-26";
inline constexpr uint64_t k_tool_image_limit = 20ull << 20;

// The reply to one message: 200 with a JSON-RPC reply, 202 with nothing (a
// notification), or 400 with a JSON-RPC error for a message that cannot be one.
struct ToolsRpcReply {
  int status = 202;
  std::string body;
};
boost::asio::awaitable<ToolsRpcReply> handle_tools_rpc(std::shared_ptr<AppState> state, std::string text);

// The agent tool make_image on its own: reads the source pictures, asks for
// the picture and saves it.
boost::asio::awaitable<ToolResult> make_image_tool(std::shared_ptr<AppState> state, nlohmann::json arguments);

// The target of a picture saved without save_to: "agent-{ms}.png" in the
// folder, made exclusively ("agent-{ms}-{n}.png" on a clash).
std::expected<std::filesystem::path, std::string> reserve_agent_picture(const std::filesystem::path& folder,
                                                                        int64_t ms);

}  // namespace tovan
