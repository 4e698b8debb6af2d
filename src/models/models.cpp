/*
 * Builds the list of models on offer by asking one backend after another, and keeps the list, the
 * on/off flags and the status texts in the shared AppState. gather_models takes the refresh lock,
 * copies the settings and the old list, and runs backend_outcome for each listed id; slow work
 * goes to the blocking pool and comes back as an Outcome. record_outcome turns that into entries
 * and a status, then the user's extra ids are added, first sights are noted, and the result is
 * published under the state's mutexes. The phone's reply is built from that published list.
 */
#include "models/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <iterator>
#include <map>
#include <unordered_set>

#include "core/text_utils.h"
#include "histories/desktop_chats.h"
#include "core/fast_json.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/utf8.h"
#include "models/chat_backends.h"
#include "models/chatgpt_tokens.h"
#include "models/agent_probes.h"
#include "models/model_sources.h"
#include "models/providers.h"
#include "platform/desktop.h"
#include "platform/files.h"

namespace tovan {

using nlohmann::json;

namespace {

// A backend's models, or the status that says why it has none.
using Outcome = std::expected<std::vector<ModelPair>, std::string>;

// These texts serve as statuses and are also compared word for word in means_not_set_up, so a
// backend that reports one of them loses its earlier models.
constexpr std::string_view k_off = "Off";
constexpr std::string_view k_no_api_key = "No API key";
constexpr std::string_view k_not_signed_in = "Not signed in";
// What the HTTP client says of a body that does not parse.
constexpr std::string_view k_not_json = "The answer wasn't valid JSON.";
constexpr std::string_view k_chatgpt_client_version = "0.155.0";


Outcome status(std::string_view text) { return std::unexpected(std::string(text)); }

// "Off", "No API key", "Not signed in" and a window that can't be driven here
// mean the backend is not set up: its models go. Any other status is a
// failure, and the backend keeps its models.
bool means_not_set_up(std::string_view text) {
  // Whole texts are compared: "Off" matches, while "HTTP 401" doesn't and so counts as a failure
  // whose old models stay.
  return text == k_off || text == k_no_api_key || text == k_not_signed_in || text == platform::k_no_desktop_text;
}

// Claude Desktop and Cursor's Agents window answer only by driving their
// windows: where that can't be done they offer nothing.
bool needs_driven_window(std::string_view backend) {
  return backend == "claude-desktop" || backend == "cursor-desktop";
}

std::optional<json> parse_body(const std::string& body) {
  auto value = parse_other_json(body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The array under key of an object; nothing when it is missing or not an array.
const json* array_at(const json& value, const char* key) {
  // The returned pointer points into value, so value must outlive it and stay unchanged while it
  // is in use.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Applies a reader to the elements in order and drops those for which it gives nothing. A null
// array gives no names, so a ChatGPT or OpenAI answer without the expected array ends as "0
// models", a success that replaces the earlier models, rather than as a failure.
template <class Reader>
std::vector<std::string> read_names(const json* array, Reader reader) {
  std::vector<std::string> names;
  if (!array) return names;
  for (const auto& item : *array)
    if (auto name = reader(item)) names.push_back(std::move(*name));
  return names;
}

// Rethrows the stored exception to learn its type, so failure must not be null. Something that
// isn't a std::exception has no message to copy and gets the fixed text.
std::string job_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "The check stopped before it gave an answer.";
}

// ---- the blocking work of each backend (run on the blocking pool)

Outcome chatgpt_models(HttpClientConfig client, Tokens tokens) {
  const auto url = fmt::format("{}/codex/models?client_version={}", without_trailing_slashes(service_url("chatgpt")),
                               k_chatgpt_client_version);
  HttpHeaders headers{{"Authorization", "Bearer " + tokens.access},
                      {"chatgpt-account-id", tokens.account_id},
                      {"originator", "codex_cli_rs"}};
  auto answer = http_get(client, url, std::move(headers), timing_ms("models_chatgpt_limit"));
  if (!answer) return status(answer.error().message);
  // Checked before parsing, so an error page gives "HTTP 503", say, rather than the text about
  // invalid JSON.
  if (!answer->ok()) return status(fmt::format("HTTP {}", answer->status));
  auto body = parse_body(answer->body);
  if (!body) return status(k_not_json);
  return name_pairs(read_names(array_at(*body, "models"), chatgpt_listed_slug));
}

Outcome openai_models(HttpClientConfig client, std::string key) {
  const auto url = without_trailing_slashes(service_url("openai")) + "/v1/models";
  auto answer = http_get(client, url, {{"Authorization", "Bearer " + key}}, timing_ms("models_openai_limit"));
  if (!answer) return status(answer.error().message);
  // Parsed before the status is checked, because a refusal can carry its reason in the body under
  // error and message. A refusal whose body isn't JSON therefore gives the invalid-JSON text.
  auto body = parse_body(answer->body);
  if (!body) return status(k_not_json);
  if (!answer->ok()) {
    if (body->is_object()) {
      auto error = body->find("error");
      if (error != body->end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return status(message->get<std::string>());
      }
    }
    return status("Couldn't load models");
  }
  auto names = read_names(array_at(*body, "data"), keep_openai_chat_model);
  std::sort(names.begin(), names.end());
  return name_pairs(names);
}

Outcome ollama_models(HttpClientConfig client, std::string ollama_url) {
  const auto url = without_trailing_slashes(ollama_url) + "/api/tags";
  auto answer = http_get(client, url, {}, timing_ms("models_ollama_limit"));
  if (!answer) return status(fmt::format("Not running at {}", ollama_url));
  auto body = parse_body(answer->body);
  if (!body) return status(k_not_json);
  auto names = read_names(array_at(*body, "models"), ollama_model_name);
  if (names.empty()) return status("Running, but no models yet (try: ollama pull llama3.2)");
  std::sort(names.begin(), names.end());
  return name_pairs(names);
}

Outcome provider_models(HttpClientConfig client, std::string id, ProviderTarget target) {
  HttpHeaders headers;
  // A target with no key is asked without an authentication header. Claude's listing takes its key
  // in x-api-key together with a version header; the other providers take a bearer token.
  if (!target.key.empty()) {
    if (id == "claude") {
      headers = {{"x-api-key", target.key}, {"anthropic-version", "2023-06-01"}};
    } else {
      headers = {{"Authorization", "Bearer " + target.key}};
    }
  }
  auto answer = http_get(client, target.base + "/models", std::move(headers), timing_ms("models_provider_limit"));
  if (!answer) return status(answer.error().message);
  // Answered before the fallback below, or a refused key would be covered up by the provider's
  // default model.
  if (answer->status == 401 || answer->status == 403) return status("That key was refused");
  // pairs stays empty for other HTTP errors, for a body that doesn't parse and for a list with no
  // usable element; these cases share the fallback below.
  std::vector<ModelPair> pairs;
  if (answer->ok()) {
    if (auto body = parse_body(answer->body)) {
      if (const auto* data = array_at(*body, "data"))
        for (const auto& item : *data)
          if (auto pair = provider_model_pair(item)) pairs.push_back(std::move(*pair));
    }
  }
  if (!pairs.empty()) return pairs;
  // A listing of no use: the provider's own default model stands in.
  const auto* row = find_api_provider(id);
  if (row && !row->default_model.empty()) {
    const std::string fallback(row->default_model);
    return std::vector<ModelPair>{{fallback, fallback}};
  }
  return status("It listed no models: add one by name");
}

// Codex's model cache: every listed model, in the file's order; anything
// unreadable gives no models.
Outcome codex_models(ModelSources sources) {
  // An empty list is a success here: it becomes the status "0 models", which status_means_ready
  // accepts, so a missing cache doesn't mark the backend as failed.
  std::vector<std::string> names;
  const auto home = sources.codex_home();
  if (home.empty()) return name_pairs(names);
  auto text = platform::read_file(home / "models_cache.json");
  if (!text) return name_pairs(names);
  auto body = parse_body(*text);
  if (!body) return name_pairs(names);
  const auto* models = array_at(*body, "models");
  if (!models) return name_pairs(names);
  constexpr std::string_view prefix = "codex-cli/";
  for (const auto& entry : sources.codex_model_entries(*models)) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const auto& text_id = id->get_ref<const std::string&>();
    // The prefix comes off because record_outcome puts the backend id back: "codex-cli/abc"
    // becomes "abc" here and "codex-cli/abc" again in the list. An id without the prefix is
    // skipped.
    if (text_id.starts_with(prefix)) names.push_back(text_id.substr(prefix.size()));
  }
  return name_pairs(names);
}

// ---- asking one backend

// Runs a backend's blocking job; a job that throws gives its failure's text.
Task<Outcome> outcome_on_pool(std::function<Outcome()> job) {
  std::exception_ptr failure;
  try {
    auto outcome = co_await on_blocking_pool(std::move(job));
    co_return outcome;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return status(job_failure_text(failure));
}

// A yes/no check of a tool on the blocking pool; a failed job counts as no.
Task<bool> check_on_pool(std::function<bool()> check) {
  // backend_outcome reports a no as "Off", so a check that throws also removes the backend's
  // earlier models.
  try {
    auto yes = co_await on_blocking_pool(std::move(check));
    co_return yes;
  } catch (...) {
  }
  co_return false;
}

// Both branches give a status and neither gives models: even a good reading such as "5 chats"
// travels on the error side, and record_outcome has a case for it.
Task<Outcome> claude_desktop_outcome(ModelSources sources) {
  std::function<Outcome()> job = [read = sources.read_sidebar_statuses]() -> Outcome {
    auto rows = read();
    if (!rows) return status(rows.error());
    // Its chats are listed by the chat routes, not as models.
    return status(fmt::format("{} chats (shown in the phone's Vizoze Rudaru)", rows->size()));
  };
  auto outcome = co_await outcome_on_pool(std::move(job));
  co_return outcome;
}

// Chooses by id and checks the settings before a request is made, so a backend that is switched
// off or lacks its key costs no network call. The jobs capture copies of what they need, because
// they run on the pool and not in this coroutine. An id with no branch of its own is looked up as
// an API provider at the end.
Task<Outcome> backend_outcome(std::shared_ptr<AppState> state, std::string backend,
                              std::shared_ptr<const Settings> settings, ModelSources sources) {
  const auto client = state->http_client;
  if (backend == "claude-desktop") {
    if (!settings->use_claude_desktop) co_return status(k_off);
    if (!platform::desktop()->drives_windows()) co_return status(platform::k_no_desktop_text);
    auto outcome = co_await claude_desktop_outcome(sources);
    co_return outcome;
  }
  if (backend == "claude-cli") {
    auto check = sources.check_claude_cli;
    const bool installed = co_await check_on_pool(std::move(check));
    if (!installed) co_return status(k_off);
    co_return name_pairs({"fable", "opus", "sonnet", "haiku"});
  }
  if (backend == "codex-cli") {
    auto check = sources.codex_cli_installed;
    const bool installed = co_await check_on_pool(std::move(check));
    if (!installed) co_return status(k_off);
    std::function<Outcome()> job = [sources] { return codex_models(sources); };
    auto outcome = co_await outcome_on_pool(std::move(job));
    co_return outcome;
  }
  if (backend == "cursor-desktop") {
    // Presence is checked before the desktop, so a PC without Cursor's database says "Off" rather
    // than that its windows can't be driven.
    std::function<bool()> find = [path = sources.cursor_db_path] { return path().has_value(); };
    const bool present = co_await check_on_pool(std::move(find));
    if (!present) co_return status(k_off);
    if (!platform::desktop()->drives_windows()) co_return status(platform::k_no_desktop_text);
    co_return name_pairs({"agent"});
  }
  if (backend == "chatgpt") {
    if (!settings->use_chatgpt) co_return status(k_off);
    if (!settings->chatgpt) co_return status(k_not_signed_in);
    auto tokens = co_await chatgpt_access_token(state);
    if (!tokens) co_return status(tokens.error());
    std::function<Outcome()> job = [client, t = std::move(*tokens)] { return chatgpt_models(client, t); };
    auto outcome = co_await outcome_on_pool(std::move(job));
    co_return outcome;
  }
  if (backend == "openai") {
    if (!settings->use_openai) co_return status(k_off);
    if (settings->openai_key.empty()) co_return status(k_no_api_key);
    std::function<Outcome()> job = [client, key = settings->openai_key] { return openai_models(client, key); };
    auto outcome = co_await outcome_on_pool(std::move(job));
    co_return outcome;
  }
  if (backend == "ollama") {
    if (!settings->use_ollama) co_return status(k_off);
    std::function<Outcome()> job = [client, url = settings->ollama_url] { return ollama_models(client, url); };
    auto outcome = co_await outcome_on_pool(std::move(job));
    co_return outcome;
  }
  auto target = provider_entry(*settings, backend);
  if (!target) co_return status(k_no_api_key);
  std::function<Outcome()> job = [client, backend, t = std::move(*target)] {
    return provider_models(client, backend, t);
  };
  auto outcome = co_await outcome_on_pool(std::move(job));
  co_return outcome;
}

// Adds a backend's outcome to the new list and its status to the map.
void record_outcome(const std::string& backend, Outcome outcome, const std::vector<ModelEntry>& previous,
                    std::vector<ModelEntry>& list, std::map<std::string, std::string>& statuses) {
  // Ids join backend and name, so "llama3.2" from ollama becomes "ollama/llama3.2". The false is a
  // placeholder: gather_models sets enabled once first sights are noted.
  if (outcome) {
    for (auto& [name, display] : *outcome) list.push_back({backend + "/" + name, backend, display, false});
    statuses[backend] = models_status(outcome->size());
    return;
  }
  // Claude Desktop lists chats, never models: its status is its answer, and
  // what the list held for it came from the user's extra models, which are
  // added again below only while they are still there.
  if (!means_not_set_up(outcome.error()) && backend != "claude-desktop")
    for (const auto& entry : previous)
      if (entry.backend == backend) list.push_back({entry.id, entry.backend, entry.name, false});
  statuses[backend] = std::move(outcome.error());
}

bool is_backend_id(std::string_view text) {
  const auto ids = listed_backend_ids();
  return std::find(ids.begin(), ids.end(), text) != ids.end();
}

// The user's own model ids, whatever their backend's status.
void add_extra_models(const std::vector<std::string>& extra, std::vector<ModelEntry>& list) {
  const bool drives_windows = platform::desktop()->drives_windows();
  for (const auto& id : extra) {
    // The first slash ends the backend and the last one starts the display name:
    // "ollama/team/tiny" gives backend "ollama" and name "tiny", while the id keeps its full text.
    // Ids without a slash are skipped.
    const auto slash = id.find('/');
    if (slash == std::string::npos) continue;
    const auto backend = id.substr(0, slash);
    if (!is_backend_id(backend)) continue;
    if (!drives_windows && needs_driven_window(backend)) continue;
    // The list grows inside this loop, so this drops ids the backend already listed as well as a
    // repeat within the extra ids.
    if (std::any_of(list.begin(), list.end(), [&](const ModelEntry& e) { return e.id == id; })) continue;
    list.push_back({id, backend, id.substr(id.rfind('/') + 1), false});
  }
}

// Notes every model seen for the first time in `known`, switching some new
// OpenAI models off; gives the disabled list after that.
std::vector<std::string> note_first_sights(AppState& state, const std::vector<ModelEntry>& list) {
  // Works on the live settings under their mutex, not on the snapshot the refresh began with, so
  // switches changed while the backends were being asked aren't lost.
  std::lock_guard lock(state.settings_mutex);
  auto& s = state.settings;
  std::unordered_set<std::string> known(s.known.begin(), s.known.end());
  constexpr std::string_view openai_prefix = "openai/";
  for (const auto& entry : list) {
    // insert reports false for an id seen before. Skipping it leaves the user's choice alone: a
    // model switched back on isn't switched off again by the next refresh.
    if (!known.insert(entry.id).second) continue;
    s.known.push_back(entry.id);
    if (entry.backend == "openai" && entry.id.starts_with(openai_prefix) &&
        off_on_first_sight(std::string_view(entry.id).substr(openai_prefix.size())))
      s.disabled.push_back(entry.id);
  }
  return s.disabled;
}

// Drops the returned list to give a Task<void> to spawn. The state pointer sits in the coroutine's
// own frame, so the state stays alive until the refresh ends.
Task<void> refresh_in_background(std::shared_ptr<AppState> state) { co_await gather_models(std::move(state)); }

}  // namespace

std::string models_status(size_t n) { return fmt::format("{} {}", n, n == 1 ? "model" : "models"); }

bool status_means_ready(std::string_view status) {
  // Reads the leading number, rebuilds the status from it and accepts just an exact match. "3
  // models" reads 3 and matches; "3 chats" reads 3 but isn't "3 models"; "HTTP 500" has no leading
  // number; "1 models" fails because one is written "1 model".
  size_t n = 0;
  const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), n);
  return ec == std::errc() && end != status.data() && status == models_status(n);
}

std::vector<ModelPair> name_pairs(const std::vector<std::string>& names) {
  std::vector<ModelPair> pairs;
  pairs.reserve(names.size());
  for (const auto& name : names) pairs.emplace_back(name, name);
  return pairs;
}

std::optional<std::string> keep_openai_chat_model(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  // An id needs one of the beginnings and none of the words anywhere in it: "gpt-4o-mini" stays,
  // "gpt-4o-audio-preview" goes for "audio", "o1-pro" goes for "-pro", and "dall-e-3" has no
  // listed beginning.
  static constexpr std::string_view k_beginnings[] = {"gpt-", "o1", "o3", "o4", "chatgpt-"};
  static constexpr std::string_view k_not_chat[] = {"audio",  "realtime",  "transcribe", "tts",
                                                    "image",  "search",    "instruct",   "embedding",
                                                    "codex",  "deep-research", "computer", "-pro"};
  if (std::none_of(std::begin(k_beginnings), std::end(k_beginnings), [&](auto b) { return id.starts_with(b); }))
    return std::nullopt;
  if (std::any_of(std::begin(k_not_chat), std::end(k_not_chat),
                  [&](auto word) { return id.find(word) != std::string::npos; }))
    return std::nullopt;
  return id;
}

std::optional<std::string> chatgpt_listed_slug(const json& item) {
  if (!item.is_object()) return std::nullopt;
  // Just a visibility string other than "list" hides a model; an element without the field, or
  // with a non-string there, still counts.
  if (auto v = item.find("visibility"); v != item.end() && v->is_string() && v->get_ref<const std::string&>() != "list")
    return std::nullopt;
  auto slug = item.find("slug");
  if (slug == item.end() || !slug->is_string()) return std::nullopt;
  return slug->get<std::string>();
}

std::optional<std::string> ollama_model_name(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto name = item.find("name");
  if (name == item.end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  if (text.find("embed") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<ModelPair> provider_model_pair(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  std::string model = id->get<std::string>();
  std::string display;
  // The first of these keys that holds a string decides, even when it is blank: a display_name of
  // spaces trims to nothing and the id is shown, without a look at name.
  for (const char* key : {"display_name", "name", "display"}) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    display = trim_white(it->get_ref<const std::string&>());
    break;
  }
  if (display.empty()) display = model;
  return ModelPair{std::move(model), std::move(display)};
}

// Splits the name at its dashes and looks for a part that reads as a year: "gpt-4o-2024-08-06"
// gives "gpt", "4o", then "2024", and stops with true. "gpt-4-0613" has no such part but is caught
// by "gpt-4-" below, while "gpt-4o" and "gpt-4.1" pass both tests and start switched on.
bool off_on_first_sight(std::string_view name) {
  auto dated_part = [](std::string_view part) {
    return part.size() == 4 && part.starts_with("20") &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (size_t start = 0;;) {
    const auto dash = name.find('-', start);
    if (dated_part(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start)))
      return true;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return name.starts_with("gpt-3") || name == "gpt-4" || name.starts_with("gpt-4-") || name.starts_with("o1") ||
         name.find("preview") != std::string_view::npos;
}

Task<std::vector<ModelEntry>> gather_models(std::shared_ptr<AppState> state) {
  // turn holds the refresh lock until this coroutine returns, so another refresh can't replace the
  // list between the copy into previous and the new list's arrival.
  auto turn = co_await state->refresh_lock->lock();
  const auto settings = std::make_shared<const Settings>(settings_snapshot(*state));
  std::vector<ModelEntry> previous;
  {
    // The mutex is held just for the copy; holding it over the co_awaits below would block other
    // users of the list for as long as the backends take to answer.
    std::lock_guard lock(state->models_mutex);
    previous = state->models;
  }
  const auto sources = model_sources();

  std::vector<ModelEntry> list;
  std::map<std::string, std::string> statuses;
  for (auto backend_id : listed_backend_ids()) {
    std::string backend(backend_id);
    auto outcome = co_await backend_outcome(state, backend, settings, sources);
    record_outcome(backend, std::move(outcome), previous, list, statuses);
  }
  // Comes after the loop, since its duplicate test has to see what the backends listed.
  add_extra_models(settings->extra_models, list);

  // Must come before the flags are set below, so that a model switched off on first sight is
  // already off in this very list.
  const auto disabled = note_first_sights(*state, list);
  persist_settings(*state);
  emit_state_changed(*state);

  const std::unordered_set<std::string> off(disabled.begin(), disabled.end());
  for (auto& entry : list) entry.enabled = !off.contains(entry.id);
  {
    std::lock_guard lock(state->models_mutex);
    state->models = list;
  }
  {
    std::lock_guard lock(state->backends_mutex);
    state->backends = std::move(statuses);
  }
  // The first notice went out before the new list was in place; this one covers the list and the
  // statuses.
  emit_state_changed(*state);
  // A tool installed or removed since is seen by the next state view.
  after_model_refresh(state);
  co_return list;
}

void start_model_refresh(std::shared_ptr<AppState> state) { spawn_task(refresh_in_background(std::move(state))); }

json model_list_entries(const std::vector<ModelEntry>& models) {
  json data = json::array();
  for (const auto& entry : models) {
    if (!entry.enabled) continue;
    data.push_back({{"id", entry.id}, {"object", "model"}, {"owned_by", entry.backend}});
  }
  return data;
}

Task<json> list_desktop_chat_models() {
  auto read = [] { return histories::list_desktop_chats(picked_claude_accounts()); };
  std::vector<histories::DesktopChat> found;
  try {
    found = co_await on_blocking_pool(std::move(read));
  } catch (...) {
    found.clear();  // a failed read lists no chats
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
  json data = json::array();
  for (const auto& chat : found)
    data.push_back({{"id", "claude-desktop-id/" + chat.id},
                    {"object", "model"},
                    {"owned_by", "claude-desktop"},
                    {"name", chat.title}});
  co_return data;
}

Task<json> model_list_reply(std::shared_ptr<AppState> state, bool with_chats) {
  co_await gather_models(state);
  std::vector<ModelEntry> models;
  {
    // The refresh lock is released by now, so this copy may already be newer than the list
    // gather_models returned.
    std::lock_guard lock(state->models_mutex);
    models = state->models;
  }
  auto data = model_list_entries(models);
  if (with_chats && settings_snapshot(*state).use_claude_desktop && platform::desktop()->drives_windows()) {
    auto desktop_chats = co_await list_desktop_chat_models();
    for (auto& chat : desktop_chats) data.push_back(std::move(chat));
  }
  // Has to come before data is moved into the reply; the count includes the chats added above.
  app_log(*state, "info", fmt::format("Phone fetched the model list ({} models)", data.size()));
  json reply = json::object();
  reply["data"] = std::move(data);
  reply["object"] = "list";
  co_return reply;
}

}  // namespace tovan
