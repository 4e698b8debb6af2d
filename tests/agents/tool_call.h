// One tools/call through the tools endpoint as an agent sends it, for tests that
// drive the tools in process.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/tools.h"
#include "core/async.h"

namespace tovan::test {

inline Task<void> run_tools_rpc(std::shared_ptr<AppState> state, std::string text,
                                std::shared_ptr<std::promise<ToolsRpcReply>> done) {
  auto reply = co_await handle_tools_rpc(state, std::move(text));
  done->set_value(std::move(reply));
}

// The result of one call: {text, is_error}; "no reply in time" as an error when
// the tool doesn't answer within `wait`.
inline ToolResult call_tool(const std::shared_ptr<AppState>& state, std::string_view name,
                            const nlohmann::json& arguments, std::chrono::seconds wait) {
  start_runtime();
  const nlohmann::json message = {{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", name}, {"arguments", arguments}}}};
  auto done = std::make_shared<std::promise<ToolsRpcReply>>();
  auto future = done->get_future();
  spawn_task(run_tools_rpc(state, message.dump(), done));
  if (future.wait_for(wait) != std::future_status::ready) return {"no reply in time", true};
  const nlohmann::json result = nlohmann::json::parse(future.get().body)["result"];
  return {result["content"][0]["text"], result.contains("isError") && result["isError"] == true};
}

}  // namespace tovan::test
