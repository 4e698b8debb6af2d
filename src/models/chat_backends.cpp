/*
 * Maps each backend id to the coroutine that answers its chat requests, and holds the functions
 * that other subsystems register for them. A request travels as a BackendCall with its own copy of
 * those functions; the entry in its table row awaits one of them, runs one as a tool, or turns the
 * call into a request to a provider. Entries move the body out of the call, so a call serves one
 * answer. Registration changes the shared set under a mutex, while readers get a copy with the
 * gaps filled.
 */
#include "models/chat_backends.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/async.h"
#include "models/chatgpt_chat.h"
#include "models/provider_relay.h"
#include "models/providers.h"

namespace tovan {

using nlohmann::json;

namespace {

// (Arguments are named before each co_await: see core/async.h.)

Task<ChatReply> answer_by_sign_in(BackendCall call) {
  auto chat = call.backends.chat_via_chatgpt;
  co_return co_await chat(call.state, call.model, std::move(call.body), call.stream);
}

Task<ChatReply> deliver_to_desktop_chat(BackendCall call) {
  auto deliver = call.backends.deliver_without_message_id;
  // The message id stays empty and the queue flag false, whatever the body holds. The backend
  // field carries the row's id, which differs between a chat given by name and one given by id.
  ChatDelivery where{call.backend, call.model, {}, false};
  co_return co_await deliver(call.state, std::move(call.body), std::move(where));
}

// The tool's answer whole, or as an event stream kept alive while it works.
Task<ChatReply> answer_by_tool(BackendCall call, ChatToolFn run, std::string label) {
  // The name is copied from the row, the label comes from the caller: they differ, as in "Codex
  // CLI" and "codex-cli/" plus the model.
  ReplyLabel reply_label{std::move(label), std::string(call.row->name)};
  // The job owns copies of the state, model and body and refers to nothing in this coroutine's
  // frame, so it doesn't depend on how long the frame lives.
  std::function<ToolOutcome()> job = [run = std::move(run), state = call.state, model = call.model,
                                      body = std::move(call.body)] { return run(state, model, body); };
  auto tool = start_tool_run(std::move(job));
  if (call.stream)
    co_return event_stream_reply(
        completion_stream(std::move(reply_label), call.state, std::move(tool), real_wait(), call.caller_gone));
  co_return co_await whole_answer_reply(std::move(reply_label), call.state, std::move(tool), call.caller_gone);
}

Task<ChatReply> answer_by_claude_code(BackendCall call) {
  auto run = call.backends.run_claude_code;
  // Built before the call is moved: function parameters are initialised in no fixed order, so
  // reading the call beside std::move(call) could find its strings already emptied.
  std::string label = call.backend + "/" + call.model;
  co_return co_await answer_by_tool(std::move(call), std::move(run), std::move(label));
}

Task<ChatReply> answer_by_codex(BackendCall call) {
  auto run = call.backends.run_codex;
  std::string label = call.backend + "/" + call.model;
  co_return co_await answer_by_tool(std::move(call), std::move(run), std::move(label));
}

// Cursor's agent has one model, whatever the request names.
Task<ChatReply> answer_by_cursor_agent(BackendCall call) {
  auto run = call.backends.ask_cursor_agent;
  std::string label = call.backend + "/agent";
  co_return co_await answer_by_tool(std::move(call), std::move(run), std::move(label));
}

// Empties the call's body and caller_gone but leaves its state in place, which the relays still
// read afterwards.
ProviderCall upstream_call(BackendCall& call, std::string url, std::optional<std::string> key) {
  // The provider gets the model without our prefix: "openrouter/a/b" is sent as "a/b", while the
  // label keeps the full id.
  call.body["model"] = call.model;
  ProviderCall upstream;
  upstream.url = std::move(url);
  upstream.label = call.backend + "/" + call.model;
  upstream.name = std::string(call.row->name);
  upstream.key = std::move(key);
  upstream.body = std::move(call.body);
  upstream.stream = call.stream;
  upstream.caller_gone = std::move(call.caller_gone);
  return upstream;
}

// The route refused the request before this when the key is missing.
Task<ChatReply> relay_to_openai(BackendCall call) {
  auto upstream = upstream_call(call, openai_chat_url(), call.settings.openai_key);
  co_return co_await relay_provider_chat(call.state, std::move(upstream));
}

// The route refused the request before this when provider_entry gives nothing.
Task<ChatReply> relay_to_provider(BackendCall call) {
  const auto target = *provider_entry(call.settings, call.backend);
  // An empty key is handed on as no key at all, not as an empty string.
  std::optional<std::string> key;
  if (!target.key.empty()) key = target.key;
  auto upstream = upstream_call(call, target.base + "/chat/completions", std::move(key));
  co_return co_await relay_provider_chat(call.state, std::move(upstream));
}

Task<ChatReply> relay_to_ollama(BackendCall call) {
  // Trailing slashes are cut so that the joined address has just one: "host//" gives
  // "host/v1/chat/completions".
  std::string base = call.settings.ollama_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto upstream = upstream_call(call, base + "/v1/chat/completions", std::nullopt);
  upstream.unreachable_hint = " Is Ollama running?";
  co_return co_await relay_provider_chat(call.state, std::move(upstream));
}

using enum BackendKind;

// The order here is the order of the listed ids. Ids must be unique, since a lookup returns the
// first match. The rows that share relay_to_provider are told apart by id alone, so provider_entry
// has to know the id of each such row.
constexpr ChatBackendRow k_backends[] = {
    {"claude-desktop", "Claude Desktop", desktop_chat, deliver_to_desktop_chat},
    {"claude-cli", "Claude Code", tool, answer_by_claude_code},
    {"codex-cli", "Codex CLI", tool, answer_by_codex},
    {"cursor-desktop", "Cursor", tool, answer_by_cursor_agent},
    {"chatgpt", "ChatGPT", sign_in, answer_by_sign_in},
    {"openai", "OpenAI", openai_api, relay_to_openai},
    {"ollama", "Ollama", local_server, relay_to_ollama},
    {"claude", "Claude API", api_provider, relay_to_provider},
    {"deepseek", "DeepSeek API", api_provider, relay_to_provider},
    {"kimi", "Kimi (Moonshot) API", api_provider, relay_to_provider},
    {"gemini", "Gemini API", api_provider, relay_to_provider},
    {"grok", "Grok (xAI) API", api_provider, relay_to_provider},
    {"perplexity", "Perplexity API", api_provider, relay_to_provider},
    {"openrouter", "OpenRouter", api_provider, relay_to_provider},
    {"custom", "Custom API (OpenAI-compatible)", api_provider, relay_to_provider},
    {"claude-desktop-id", "Claude Desktop", chat_id, deliver_to_desktop_chat},
};

// Counted at compile time to size the array below: 16 rows less the chat-id row give 15.
constexpr size_t k_listed_count =
    std::count_if(std::begin(k_backends), std::end(k_backends), [](const ChatBackendRow& r) { return r.kind != chat_id; });

// A constant with static storage, so the span handed out by listed_backend_ids stays valid for the
// whole run.
constexpr auto k_listed_ids = [] {
  std::array<std::string_view, k_listed_count> ids{};
  size_t n = 0;
  for (const auto& row : k_backends)
    if (row.kind != chat_id) ids[n++] = row.id;
  return ids;
}();

// Checks only how many chat-id rows there are; keeping that row last is left to whoever edits the
// table.
static_assert(std::size(k_backends) - k_listed_count == 1, "one chat-id prefix");

// "{name}: {not built}" with the name of the backend that would deliver.
Task<ChatReply> delivery_not_built(std::shared_ptr<AppState> state, std::string_view backend_id) {
  // The lookup's result is used without a null check, so the id must be one from the table.
  co_return error_reply(*state, 502, std::string(find_chat_backend(backend_id)->name) + ": " + k_backend_not_built);
}

ChatDeliveryFn not_built_delivery(std::string_view backend_id) {
  // Captures a view, not a copy, so the id must outlive the function; the callers pass string
  // literals.
  return [backend_id](std::shared_ptr<AppState> state, json, ChatDelivery) {
    return delivery_not_built(std::move(state), backend_id);
  };
}

// The tool's name is put before the sentence where its answer is made.
ToolOutcome tool_not_built(std::shared_ptr<AppState>, std::string, json) {
  return std::unexpected(std::string(k_backend_not_built));
}

std::mutex g_mutex;
ChatBackends g_registered;

}  // namespace

std::span<const ChatBackendRow> chat_backend_table() { return k_backends; }

// Compares the whole id, so "claude" doesn't find "claude-cli". The pointer leads into the
// constant table and stays valid; an unknown id gives null.
const ChatBackendRow* find_chat_backend(std::string_view id) {
  auto it = std::find_if(std::begin(k_backends), std::end(k_backends), [&](const ChatBackendRow& r) { return r.id == id; });
  return it == std::end(k_backends) ? nullptr : &*it;
}

std::span<const std::string_view> listed_backend_ids() { return k_listed_ids; }

void change_chat_backends(const std::function<void(ChatBackends&)>& change) {
  std::lock_guard lock(g_mutex);
  // Runs with the mutex held, so the change must not call chat_backends or change_chat_backends: a
  // std::mutex can't be locked twice by one thread.
  change(g_registered);
}

ChatBackends chat_backends() {
  ChatBackends b;
  {
    std::lock_guard lock(g_mutex);
    b = g_registered;
  }
  // Gaps are filled in the copy only, so the registered set keeps its empty slots. A function
  // registered later shows up in the next copy, not in those already handed out.
  if (!b.chat_via_chatgpt) b.chat_via_chatgpt = chat_via_chatgpt;
  for (auto* slot : {&b.run_claude_code, &b.run_codex, &b.ask_cursor_agent})
    if (!*slot) *slot = tool_not_built;
  if (!b.deliver_to_cursor_chat) b.deliver_to_cursor_chat = not_built_delivery("cursor-desktop");
  if (!b.deliver_with_message_id) b.deliver_with_message_id = not_built_delivery("claude-desktop");
  if (!b.deliver_without_message_id) b.deliver_without_message_id = not_built_delivery("claude-desktop");
  return b;
}

}  // namespace tovan
