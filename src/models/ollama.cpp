/*
 * Talks to the Ollama server at the address in the settings, and starts or stops its program on
 * this PC. Waits on HTTP, disk and processes go to the blocking pool, with copies of the client
 * and address where they are needed, so the coroutines don't hold up their thread. Starting and
 * stopping finish with a fresh probe of the server, so the reply tells whether it answers rather
 * than what was attempted.
 */
#include "models/ollama.h"

#include <algorithm>

#include "core/fast_json.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process_control.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ollama's default registry, the folder its pulled models' manifests sit in.
constexpr const char* k_registry_host = "registry.ollama.ai";

HttpResult<HttpResponse> blocking_get(HttpClientConfig client, std::string url, int64_t limit_ms) {
  return http_get(client, std::move(url), {}, limit_ms);
}

ChatReply ollama_error(std::string message) { return json_reply(502, json{{"error", {{"message", message}}}}); }

}  // namespace

std::string ollama_base(AppState& state) {
  auto url = settings_snapshot(state).ollama_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Task<bool> ollama_up(std::shared_ptr<AppState> state) {
  auto probe = [client = state->http_client, url = ollama_base(*state) + "/api/version"] {
    auto answer = blocking_get(client, url, timing_ms("ollama_probe_limit"));
    return answer && answer->ok();
  };
  co_return co_await on_blocking_pool(std::move(probe));
}

fs::path ollama_models_dir() {
  // An empty variable counts as unset. With no profile folder either, the result is the relative
  // path ".ollama/models".
  if (auto dir = platform::env("OLLAMA_MODELS"); dir && !dir->empty()) return fs::path(*dir);
  return platform::profile_dir().value_or(fs::path()) / ".ollama" / "models";
}

// The names come from the folder layout alone, without the server: library/llama3.2/latest gives
// "llama3.2:latest". Models from another registry or outside library aren't listed.
std::vector<std::string> ollama_model_names(const fs::path& models_dir) {
  std::vector<std::string> names;
  for (const auto& model : platform::list_dir(models_dir / "manifests" / k_registry_host / "library"))
    for (const auto& tag : platform::list_dir(model.path))
      names.push_back(utf8_lossy(model.path.filename().string()) + ":" + utf8_lossy(tag.path.filename().string()));
  std::sort(names.begin(), names.end());
  return names;
}

Task<ChatReply> ollama_status(std::shared_ptr<AppState> state) {
  const bool running = co_await ollama_up(state);
  // Read from disk, so the models are listed even while the server is down.
  auto list = [] { return ollama_model_names(ollama_models_dir()); };
  auto models = co_await on_blocking_pool(std::move(list));
  co_return json_reply(200, json{{"running", running}, {"models", models}});
}

Task<ChatReply> ollama_ps(std::shared_ptr<AppState> state) {
  auto ask = [client = state->http_client, url = ollama_base(*state) + "/api/ps"] {
    return blocking_get(client, url, timing_ms("ollama_ps_limit"));
  };
  auto answer = co_await on_blocking_pool(std::move(ask));
  // Parsed just to test that it is JSON; the original text is passed on unchanged.
  if (answer && !parse_other_json(answer->body).is_discarded()) {
    ChatReply reply;
    reply.content_type = "application/json";
    reply.body = std::move(answer->body);
    co_return reply;
  }
  co_return json_reply(200, json{{"models", json::array()}});
}

Task<ChatReply> ollama_load(std::shared_ptr<AppState> state, json body) {
  std::string model;
  // A missing or non-boolean "on" means load.
  bool on = true;
  if (body.is_object()) {
    if (auto m = body.find("model"); m != body.end() && m->is_string()) model = m->get<std::string>();
    if (auto o = body.find("on"); o != body.end() && o->is_boolean()) on = o->get<bool>();
  }
  // No prompt is sent, so Ollama just loads or unloads the model: keep_alive -1 keeps it in memory
  // with no time limit, 0 drops it at once. Without stream set to false the answer could arrive as
  // a series of JSON lines.
  const json request = {{"model", model}, {"keep_alive", on ? -1 : 0}, {"stream", false}};
  auto send = [client = state->http_client, url = ollama_base(*state) + "/api/generate", text = compact_json(request)] {
    return http_post(client, url, text, {{"Content-Type", "application/json"}}, timing_ms("ollama_load_limit"));
  };
  auto answer = co_await on_blocking_pool(std::move(send));
  if (!answer) co_return ollama_error("Ollama isn't running on this PC.");
  // Invalid bytes are replaced before the cut, and at most 300 characters are quoted.
  if (!answer->ok())
    co_return ollama_error("Ollama said: " + std::string(first_chars(utf8_lossy(answer->body), 300)));
  app_log(*state, "info", std::string(on ? "Loaded " : "Unloaded ") + model + " for the phone");
  co_return json_reply(200, json{{"ok", true}});
}

Task<ChatReply> ollama_start(std::shared_ptr<AppState> state) {
  // On Linux Ollama is its command-line program with "serve", in a process
  // group of its own so it outlives this program.
  auto start = [] { return platform::start_detached({"ollama", "serve"}); };
  const auto started = co_await on_blocking_pool(std::move(start));
  app_log(*state, "info", started ? "Started Ollama for the phone" : "Couldn't start Ollama");
  // Polls even when the start failed, as a server may be running already. Twenty failed probes
  // mean twenty pauses, and the probe after the loop gives the reply its value.
  for (int probe = 0; probe < 20; ++probe) {
    if (co_await ollama_up(state)) break;
    co_await sleep_ms(timing_ms("ollama_start_pause"));
  }
  const bool running = co_await ollama_up(state);
  co_return json_reply(200, json{{"running", running}});
}

Task<ChatReply> ollama_stop(std::shared_ptr<AppState> state) {
  auto stop = [] { return platform::end_user_processes_named("ollama", timing_ms("ollama_stop_grace")); };
  co_await on_blocking_pool(std::move(stop));
  app_log(*state, "info", "Stopped Ollama for the phone");
  // A probe made at once could still be answered by a server that is shutting down.
  co_await sleep_ms(timing_ms("ollama_stop_pause"));
  const bool running = co_await ollama_up(state);
  co_return json_reply(200, json{{"running", running}});
}

}  // namespace tovan
