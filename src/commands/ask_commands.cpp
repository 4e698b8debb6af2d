// The window's own ask: one chat request through this PC's chat API, on the
// phone's road, that the page can stop by its ask id.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "bridges/claude/claude_code.h"
#include "commands/commands.h"
#include "core/async.h"
#include "core/fast_json.h"
#include "core/http_client.h"
#include "core/json_fields.h"
#include "core/local_call.h"

namespace tovan {

namespace {

using nlohmann::json;

// A larger answer is not one the window can use.
constexpr size_t k_ask_answer_limit = 64ull * 1024 * 1024;

// When stopped is true the answer is an empty placeholder that isn't sent to the window.
struct AskResult {
  bool stopped = false;
  CommandResult answer;
};

// One running ask: whichever of its answer and its stop comes first settles it.
struct AskRun {
  // Room for one signal lets the bell ring before anyone waits: an ask settled early leaves its
  // signal in the channel, and the later receive completes at once.
  explicit AskRun(const asio::any_io_executor& ex) : bell(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  // Shared with the HTTP request, so stopping the ask also ends its transfer.
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
  std::mutex mutex;
  std::optional<AskResult> result;  // under mutex

  // False when the ask was settled already.
  bool settle(AskResult outcome) {
    {
      std::lock_guard lock(mutex);
      if (result) return false;
      // The first outcome stays; later ones are dropped. It is stored before the bell rings, so
      // the woken waiter finds it.
      result = std::move(outcome);
    }
    bell.try_send(boost::system::error_code{});
    return true;
  }
  // Stops a waiting ask and its transfer; false when it no longer waited.
  bool stop() {
    // Settled before the transfer is cancelled. The other way round, the cancelled transfer could
    // settle first with its error, and the ask would end as failed instead of stopped.
    const bool stopped = settle({true, std::string()});
    cancel->cancel();
    return stopped;
  }
};

std::mutex g_stops_mutex;
// Running asks by ask id, under g_stops_mutex. Asks without an id aren't entered, so they can't be
// stopped from the window.
std::map<std::string, std::shared_ptr<AskRun>> g_ask_stop_signals;

// Removes and returns the run under this id. With only given, it does so just when the entry is
// still that run, so a finished ask can't remove a newer one that reused its id.
std::shared_ptr<AskRun> take_stop_signal(const std::string& id, const AskRun* only = nullptr) {
  std::lock_guard lock(g_stops_mutex);
  auto it = g_ask_stop_signals.find(id);
  if (it == g_ask_stop_signals.end() || (only && it->second.get() != only)) return nullptr;
  auto run = std::move(it->second);
  g_ask_stop_signals.erase(it);
  return run;
}

// text: choices[0].message.content when every step is there and it is a text.
std::string answer_text(const json& body) {
  if (!body.is_object()) return "";
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return "";
  const json& first = (*choices)[0];
  if (!first.is_object()) return "";
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

// Runs on a pool thread and blocks until the answer is whole. Failures come back as sentences for
// the user, worded by whether a response head had arrived.
CommandResult send_ask(const HttpClientConfig& client, const HttpRequest& request) {
  std::string body;
  bool too_large = false;
  HttpStreamHandlers handlers;
  // Any status is let through, because an error's body is read below for its message.
  handlers.on_head = [](int, const HttpHeaders&) { return true; };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so body never grows past the limit; returning false ends the
    // transfer.
    if (body.size() + chunk.size() > k_ask_answer_limit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = http_stream(client, request, handlers);
  // Tested before the transfer's own result, so the user is told about the size and not about a
  // transfer that was cut short.
  if (too_large) return std::unexpected("That answer made no sense: The answer is larger than 64 MiB.");
  if (!sent) {
    if (!sent.error().head_received())
      return std::unexpected(fmt::format("Tovan's own server didn't answer: {}", sent.error().message));
    return std::unexpected(fmt::format("That answer made no sense: {}", sent.error().message));
  }
  auto value = read_other_json(body);
  if (!value) return std::unexpected(fmt::format("That answer made no sense: {}", value.error()));
  if (auto message = error_body_message(*value)) return std::unexpected(*message);
  json reply = json::object();
  // images is null when the reply has none, so the window finds both keys in every successful
  // answer.
  reply["images"] = value->is_object() && value->contains("tovan_images") ? (*value)["tovan_images"] : json();
  reply["text"] = answer_text(*value);
  return compact_json(reply);
}

}  // namespace

// Registers the run, hands the blocking request to the pool, then waits for the bell without
// holding a thread. Either send_ask or a stop settles the run.
Task<CommandResult> cmd_desktop_ask(std::shared_ptr<AppState> state, CommandArgs args) {
  std::string model = args.text("model");
  json messages = args.value("messages");
  const std::string folder = args.text_or_null("folder").value_or("");
  const std::string ask_id = args.text_or_null("askId").value_or("");
  const Settings settings = settings_snapshot(*state);

  json body = json::object();
  body["model"] = std::move(model);
  body["stream"] = false;
  body["messages"] = std::move(messages);
  body["tovan_folder"] = folder;
  body["tovan_ask_id"] = ask_id;

  const auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<AskRun>(executor);
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", settings.port);
  request.headers = {{"Authorization", "Bearer " + settings.access_code},
                     {std::string(k_local_call_header), local_call_secret()},
                     {"Content-Type", "application/json"}};
  request.body = compact_json(body);
  request.cancel = run->cancel;

  // Entered before the request is submitted, so a stop can find the ask from the moment its work
  // begins.
  if (!ask_id.empty()) {
    std::shared_ptr<AskRun> earlier;
    {
      std::lock_guard lock(g_stops_mutex);
      auto& slot = g_ask_stop_signals[ask_id];
      // The swap is made under the lock, but the earlier run is stopped after it is released, so
      // settling and cancelling don't hold up other asks.
      earlier = std::exchange(slot, run);
    }
    // An ask replaced under its id ends as stopped.
    if (earlier) earlier->stop();
  }
  const HttpClientConfig client = state->http_client;
  // The job shares ownership of the run, so it can still settle safely after a stop has ended this
  // coroutine; its late answer is then dropped.
  submit_blocking([run, client, request = std::move(request)] { run->settle({false, send_ask(client, request)}); });

  boost::system::error_code ec;
  co_await run->bell.async_receive(redirect_into(ec));
  // Counts as stopped unless a result is found, which covers a wait that ended without one. The
  // receive error goes into ec and isn't thrown.
  AskResult result{true, std::string()};
  {
    std::lock_guard lock(run->mutex);
    if (run->result) result = std::move(*run->result);
  }
  if (result.stopped) co_return std::string(R"({"stopped":true,"text":""})");
  // Only an answered ask clears its own entry here. For a stopped one, the stop command has
  // already taken the entry out or a newer ask has its slot.
  if (!ask_id.empty()) take_stop_signal(ask_id, run.get());
  co_return result.answer;
}

CommandResult cmd_desktop_ask_stop(AppState&, const CommandArgs& args) {
  const std::string ask_id = args.text("askId");
  // The Claude Code run is ended first, so a stopped ask leaves nothing working.
  if (!ask_id.empty()) stop_claude_code_run(ask_id);
  // Answers "true" only if the ask was still waiting. An unknown id, an empty one or an ask
  // settled a moment earlier gives "false".
  auto run = ask_id.empty() ? nullptr : take_stop_signal(ask_id);
  return std::string(run && run->stop() ? "true" : "false");
}

}  // namespace tovan
