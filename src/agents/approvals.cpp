/*
 * Answers JSON-RPC messages for a one-tool MCP server and parks each tools/call until the user
 * answers or the time limit passes. handle_approvals_rpc passes the call to wait_for_approval,
 * which adds an entry with a OneShotAnswer to a process-wide list and suspends. answer_approval
 * finds that entry by id and sets the answer, which wakes the call; list_waiting_approvals reads
 * the same list. waiting_mutex guards the list and the last id.
 */
#include "agents/approvals.h"
#include "core/json_fields.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/services.h"
#include "core/text.h"

namespace tovan {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::mutex& waiting_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PendingApproval>& waiting_approvals() {
  static std::vector<PendingApproval> list;
  return list;
}
int64_t& last_id_ms() {
  static int64_t last = 0;
  return last;
}


json approve_tool() {
  return json{{"name", "approve"},
              {"description", "Asks the user on their phone, in Tovan, whether this may go ahead."},
              {"inputSchema",
               {{"type", "object"},
                {"properties",
                 {{"tool_name", {{"type", "string"}}},
                  {"input", {{"type", "object"}}},
                  {"tool_use_id", {{"type", "string"}}}}},
                {"required", {"tool_name", "input"}}}}};
}

// Waits for the user's answer to one tool call and gives the verdict text.
Task<std::string> wait_for_approval(std::shared_ptr<AppState> state, std::string tool_name, ordered_json input) {
  const auto call = describe_tool_call(tool_name, json(input));
  auto ex = co_await asio::this_coro::executor;
  // Shared between this coroutine and the list entry, so the answer object stays alive whichever
  // of them lets go first.
  auto answer = std::make_shared<OneShotAnswer<bool>>(ex);
  std::string id;
  {
    // This lock ends with the block, before the co_await below; holding it through the wait would
    // stop other calls, listings and answers.
    std::lock_guard lock(waiting_mutex());
    // Strictly increasing, so two calls in one millisecond never share an id.
    const int64_t ms = std::max(now_ms(), last_id_ms() + 1);
    last_id_ms() = ms;
    id = fmt::format("a{}", ms);
    waiting_approvals().push_back({id, call.what, call.detail, now_ms(), answer});
  }
  app_log(*state, "info", fmt::format("Waiting for your OK on the phone: {}", call.what));

  const std::chrono::milliseconds limit(timing_ms("approval_wait"));
  const auto got = co_await OneShotAnswer<bool>::wait(answer, limit);
  const bool allowed = got.value_or(false);  // no answer in time refuses
  {
    // Removed after an answer and after a timeout alike, so a late answer finds no entry and gets
    // false. Other calls may have come or gone meanwhile, so the entry is looked up by id, not by
    // position.
    std::lock_guard lock(waiting_mutex());
    std::erase_if(waiting_approvals(), [&](const PendingApproval& p) { return p.id == id; });
  }
  app_log(*state, "info", fmt::format("{} on the phone: {}", allowed ? "Allowed" : "Not allowed", call.what));

  // Allowing hands the input back as it came; ordered_json keeps its keys in the order the caller
  // sent.
  ordered_json verdict;
  if (allowed)
    verdict = ordered_json{{"behavior", "allow"}, {"updatedInput", input}};
  else
    verdict = ordered_json{{"behavior", "deny"}, {"message", k_deny_message}};
  co_return compact_json(verdict);
}

}  // namespace

ToolCallText describe_tool_call(std::string_view tool_name, const json& input) {
  if (tool_name == "Bash")
    return {fmt::format("Run a command: {}", squash_and_clip(string_or_empty(input, "command"), 160)),
            string_or_empty(input, "description")};
  if (tool_name == "Edit")
    return {fmt::format("Edit {}", string_or_empty(input, "file_path")),
            fmt::format("- {}\n+ {}", squash_and_clip(string_or_empty(input, "old_string"), 600),
                        squash_and_clip(string_or_empty(input, "new_string"), 600))};
  if (tool_name == "Write")
    return {fmt::format("Write {}", string_or_empty(input, "file_path")), squash_and_clip(string_or_empty(input, "content"), 800)};
  if (tool_name == "MultiEdit") {
    // Stays 0 when edits is missing or is not an array.
    size_t changes = 0;
    if (input.is_object())
      if (auto edits = input.find("edits"); edits != input.end() && edits->is_array()) changes = edits->size();
    return {fmt::format("Edit {}", string_or_empty(input, "file_path")), fmt::format("{} changes", changes)};
  }
  if (tool_name == "NotebookEdit")
    return {fmt::format("Edit notebook {}", string_or_empty(input, "notebook_path")),
            squash_and_clip(string_or_empty(input, "new_source"), 600)};
  if (tool_name == "WebFetch") return {fmt::format("Open {}", string_or_empty(input, "url")), ""};
  if (tool_name == "WebSearch") return {fmt::format("Search the web: {}", string_or_empty(input, "query")), ""};
  // A tool with no wording of its own shows its name and its clipped input, so the user still sees
  // what is asked.
  return {fmt::format("Use {}", tool_name), squash_and_clip(compact_json(input), 600)};
}

Task<std::optional<std::string>> handle_approvals_rpc(std::shared_ptr<AppState> state, std::string text) {
  // Nesting is checked on the raw text first, so a message that is too deep never reaches the
  // parser and ends as discarded, like one that does not parse.
  const auto message = json_nests_too_deep(text) ? ordered_json(ordered_json::value_t::discarded)
                                                  : ordered_json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) co_return std::nullopt;
  const auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) co_return std::nullopt;
  const json id = json(*id_it);

  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  ordered_json params = ordered_json::object();
  if (auto p = message.find("params"); p != message.end() && p->is_object()) params = *p;

  json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "initialize") {
    // Used only when the client names no version; otherwise its own is echoed.
    std::string version = "2024-11-05";
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = v->get<std::string>();
    reply["result"] = {{"protocolVersion", version},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "tovan"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", json::array({approve_tool()})}};
  } else if (method == "tools/call") {
    std::string tool_name = "a tool";
    ordered_json input;
    if (auto args = params.find("arguments"); args != params.end() && args->is_object()) {
      if (auto t = args->find("tool_name"); t != args->end() && t->is_string()) tool_name = t->get<std::string>();
      if (auto i = args->find("input"); i != args->end()) input = *i;
    }
    std::string verdict = co_await wait_for_approval(state, std::move(tool_name), std::move(input));
    // The verdict is JSON carried as a string inside the text item, so a refusal is also a normal
    // result, not an RPC error.
    reply["result"] = {{"content", json::array({{{"type", "text"}, {"text", std::move(verdict)}}})}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", fmt::format("No such method: {}", method)}};
  }
  co_return compact_json(reply);
}

json list_waiting_approvals() {
  json waiting = json::array();
  std::lock_guard lock(waiting_mutex());
  for (const auto& p : waiting_approvals())
    waiting.push_back({{"id", p.id}, {"what", p.what}, {"detail", p.detail}, {"at", p.at}});
  return json{{"waiting", std::move(waiting)}};
}

bool answer_approval(std::string_view id, bool allow) {
  std::shared_ptr<OneShotAnswer<bool>> answer;
  {
    std::lock_guard lock(waiting_mutex());
    auto& list = waiting_approvals();
    auto it = std::find_if(list.begin(), list.end(), [&](const PendingApproval& p) { return p.id == id; });
    if (it == list.end()) return false;
    // Moving the pointer out lets one answer through: a second one that comes before the waiting
    // call removes its entry finds null and gets false.
    answer = std::move(it->answer);
  }
  if (!answer) return false;
  // Set after the lock is gone, since the woken call locks the same mutex to remove its entry.
  return answer->set(allow);
}

}  // namespace tovan
