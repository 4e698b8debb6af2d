// The model list refresh against loopback fakes of the OpenAI API, the
// ChatGPT back end, Ollama and the API providers, with the other subsystems'
// checks registered as stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <future>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/services.h"
#include "models/model_sources.h"
#include "models/models.h"
#include "models/models_fixture.h"
#include "platform/desktop.h"
#include "support/desktop_scene.h"
#include "support/fake_http.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// ---- the item readers

TEST(ModelItemReaders, EachReaderKeepsOrSkipsAnElement) {
  // Each row names a reader, feeds it one raw JSON element and states the id it must keep, or
  // nullopt when the element must be skipped.
  struct Case {
    std::string reader;
    json item;
    std::optional<std::string> want;
  };
  // A fitting beginning is not enough: o3-pro starts like o3-mini, and gpt-4o-realtime-preview
  // like gpt-4o, yet both are skipped. Elements of the wrong shape, such as a bare string, an
  // array or a numeric id, must give nothing rather than throw, since one odd element should not
  // cost the whole listing.
  const std::vector<Case> cases = {
      {"openai", {{"id", "gpt-4o"}}, "gpt-4o"},
      {"openai", {{"id", "o3-mini"}}, "o3-mini"},
      {"openai", {{"id", "chatgpt-4o-latest"}}, "chatgpt-4o-latest"},
      {"openai", {{"id", "text-embedding-3-small"}}, std::nullopt},  // no allowed beginning
      {"openai", {{"id", "gpt-image-1"}}, std::nullopt},
      {"openai", {{"id", "o3-pro"}}, std::nullopt},
      {"openai", {{"id", "gpt-4o-realtime-preview"}}, std::nullopt},
      {"openai", {{"id", "gpt-5-codex"}}, std::nullopt},
      {"openai", {{"id", "GPT-4o"}}, std::nullopt},  // case-sensitive
      {"openai", {{"id", 4}}, std::nullopt},
      {"openai", json::array({"gpt-4o"}), std::nullopt},
      {"chatgpt", {{"slug", "gpt-5"}, {"visibility", "list"}}, "gpt-5"},
      {"chatgpt", {{"slug", "gpt-5"}}, "gpt-5"},                     // no visibility counts as listed
      {"chatgpt", {{"slug", "gpt-5"}, {"visibility", 1}}, "gpt-5"},  // nor does one that is not text
      {"chatgpt", {{"slug", "gpt-5"}, {"visibility", "hide"}}, std::nullopt},
      {"chatgpt", {{"visibility", "list"}}, std::nullopt},
      {"chatgpt", "gpt-5", std::nullopt},
      {"ollama", {{"name", "llama3.2:latest"}}, "llama3.2:latest"},
      {"ollama", {{"name", "nomic-embed-text:latest"}}, std::nullopt},
      {"ollama", {{"model", "llama3.2:latest"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A reader added to the table needs its own line here. Without one, got stays empty and the
    // rows that want nullopt would pass without calling anything.
    std::optional<std::string> got;
    if (c.reader == "openai") got = keep_openai_chat_model(c.item);
    if (c.reader == "chatgpt") got = chatgpt_listed_slug(c.item);
    if (c.reader == "ollama") got = ollama_model_name(c.item);
    EXPECT_EQ(got, c.want) << c.reader << " " << c.item.dump();
  }
}

TEST(ModelItemReaders, ProviderPairsTakeTheFirstTextualDisplayName) {
  struct Case {
    json item;
    std::optional<ModelPair> want;
  };
  // A display field that is not text is passed over, so 3 gives way to "Named". A blank one still
  // ends the search: three spaces trim to nothing, the id m1 is used, and "Named" is never
  // reached. Without an id there is no pair at all.
  const std::vector<Case> cases = {
      {{{"id", "m1"}, {"display_name", " Model One "}, {"name", "other"}}, ModelPair{"m1", "Model One"}},
      {{{"id", "m1"}, {"display_name", 3}, {"name", "Named"}}, ModelPair{"m1", "Named"}},
      {{{"id", "m1"}, {"display", "\tShown\n"}}, ModelPair{"m1", "Shown"}},
      {{{"id", "m1"}, {"display_name", "   "}, {"name", "Named"}}, ModelPair{"m1", "m1"}},  // the first text decides
      {{{"id", "m1"}}, ModelPair{"m1", "m1"}},
      {{{"name", "no id"}}, std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_model_pair(c.item), c.want) << c.item.dump();
}

TEST(ModelItemReaders, DatedOldAndPreviewOpenAIModelsStartSwitchedOff) {
  // A date needs exactly four digits after a dash: -2024-08-06 and -2025 count, while -20240 has a
  // fifth digit and -2o24 a letter. gpt-4 and gpt-4-turbo start off but gpt-4o does not, so a
  // plain test for names beginning with gpt-4 would break the gpt-4o rows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gpt-4o", false},          {"gpt-4o-2024-08-06", true}, {"gpt-4.1-2025", true},
      {"gpt-4o-20240", false},    {"gpt-4o-2o24", false},      {"gpt-3.5-turbo", true},
      {"gpt-4", true},            {"gpt-4-turbo", true},       {"gpt-4o-mini", false},
      {"o1-mini", true},          {"o1", true},                {"o3-mini", false},
      {"gpt-4-turbo-preview", true}, {"gpt-5-preview-x", true}, {"gpt-5", false},
  };
  for (const auto& [name, off] : cases) EXPECT_EQ(off_on_first_sight(name), off) << name;
  // One takes the singular and zero the plural. The refresh tests below compare whole status
  // texts, so a change of this wording shows up there too.
  EXPECT_EQ(models_status(0), "0 models");
  EXPECT_EQ(models_status(1), "1 model");
  EXPECT_EQ(models_status(12), "12 models");
}

// ---- the refresh

FakeAnswer json_answer(const json& body, int status = 200) {
  // Sends the whole body as one piece. The status can be set apart from the body because some
  // cases need readable JSON together with a 401 or a 500.
  return FakeAnswer{.status = status, .pieces = {{0, body.dump()}}};
}

json openai_listing(const std::vector<std::string>& ids) {
  // Starting from an array keeps data an array even when no ids are given; a default json value
  // would stay null.
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

json ollama_tags(const std::vector<std::string>& names) {
  json models = json::array();
  for (const auto& n : names) models.push_back({{"name", n}});
  return {{"models", models}};
}

// These are the backends that must have a status after a refresh. The fresh-start test compares
// the whole status map with this list, so a backend added to the refresh has to be added here as
// well.
const std::vector<std::string> k_backends = {"claude-desktop", "claude-cli", "codex-cli",  "cursor-desktop",
                                             "chatgpt",        "openai",     "ollama",     "claude",
                                             "deepseek",       "kimi",       "gemini",     "grok",
                                             "perplexity",     "openrouter", "custom"};

// Points every network source at a loopback fake and starts with the switches off, so that a test
// sees only the backend it turns on. After refresh(), the statuses and models are read back from
// state, under the mutex that guards each of them.
struct ModelRefresh : ModelsFixture {
  FakeHttpServer openai;
  FakeHttpServer chatgpt;
  // Seven hosts share this one fake, so two providers asking for the same path get the same
  // answer, and a test can tell their requests apart only by the headers.
  FakeHttpServer providers;  // every fixed provider's host
  FakeProvider custom{"/v1"};
  FakeOllama ollama;
  // Held by shared pointer and copied into the emit_event handler, so the handler never depends on
  // this fixture's lifetime. It is atomic because refreshes can be started from several threads at
  // once.
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  ScopedServices services;
  ScopedTimings timings;
  // Claude Desktop's and Cursor's windows can be driven here (see
  // TheWindowBackendsOfferNothingWhereNoWindowCanBeDriven for the release backend).
  std::optional<ScopedDesktop> drivable{std::in_place, DesktopScene{}};

  ModelRefresh() {
    // The sources are changed through a free function and not through this fixture's state, so
    // they are put back both here and in the destructor. Otherwise a function replaced by one test
    // would still be in place for the next.
    change_model_sources([](ModelSources& s) { s = {}; });
    services.set("openai", openai.base_url());
    // The base carries /backend-api, so ChatGPT's requests reach the fake as
    // /backend-api/codex/models.
    services.set("chatgpt", chatgpt.base_url() + "/backend-api");
    for (const char* host : {"anthropic", "deepseek", "moonshot", "gemini", "xai", "perplexity", "openrouter"})
      services.set(host, providers.base_url());
    state->emit_event = [c = changes](const std::string& name, const std::string&) {
      if (name == "state-changed") ++*c;
    };
    // Nothing set up: each test switches on what it looks at.
    std::lock_guard lock(state->settings_mutex);
    // These four backends have switches of their own. The API providers have none here: a key, or
    // an address for the custom one, is what sets them up. Ollama's address already points at the
    // fake, so a test only has to set use_ollama.
    auto& s = state->settings;
    s.use_claude_desktop = s.use_chatgpt = s.use_openai = s.use_ollama = false;
    s.ollama_url = ollama.base_url();
  }
  ~ModelRefresh() override { change_model_sources([](ModelSources& s) { s = {}; }); }

  // The callback runs with settings_mutex held, so keep it to plain edits of the settings and do
  // not nest calls to this method.
  void settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(state->settings_mutex);
    change(state->settings);
  }
  // Blocks the calling thread until gather_models has finished, so the helpers below can read its
  // results from state straight afterwards.
  std::vector<ModelEntry> refresh() { return run_task(gather_models(state)); }
  // A backend without an entry reads as "(none)", which none of the tests expects, so a missing
  // status fails visibly instead of passing for an empty text.
  std::string status_of(const std::string& backend) {
    std::lock_guard lock(state->backends_mutex);
    auto it = state->backends.find(backend);
    return it == state->backends.end() ? "(none)" : it->second;
  }
  // Selects by the entry's backend field, not by the beginning of its id, and keeps the list's
  // order, so comparing the result checks the ordering as well.
  std::vector<std::string> ids_of(const std::string& backend) {
    std::vector<std::string> out;
    std::lock_guard lock(state->models_mutex);
    for (const auto& e : state->models)
      if (e.backend == backend) out.push_back(e.id);
    return out;
  }
  std::vector<std::string> all_ids() {
    std::vector<std::string> out;
    std::lock_guard lock(state->models_mutex);
    for (const auto& e : state->models) out.push_back(e.id);
    return out;
  }
};

TEST_F(ModelRefresh, AFreshStartWithNothingSetUpListsNothingAndSaysWhy) {
  settings([&](Settings& s) {
    // Replaces what the fixture's constructor set, including the Ollama address. The address is
    // then pointed at port 1, where nothing is expected to listen, so that the test does not hang
    // on an Ollama running on the machine.
    s = default_settings();
    s.ollama_url = "http://127.0.0.1:1/";
  });
  const auto list = refresh();
  EXPECT_TRUE(list.empty());
  // Built in layers: every backend first gets "No API key", then those with another reason are
  // overwritten. Comparing the whole map below also catches a backend with a missing or an
  // unexpected status.
  std::map<std::string, std::string> want;
  for (const auto& b : k_backends) want[b] = "No API key";
  want["claude-desktop"] = k_claude_desktop_not_open;  // switched on, but no window to read here
  want["claude-cli"] = want["codex-cli"] = want["cursor-desktop"] = "Off";
  want["chatgpt"] = "Not signed in";
  want["ollama"] = "Not running at http://127.0.0.1:1/";  // as stored, slash and all
  std::lock_guard lock(state->backends_mutex);
  EXPECT_EQ(state->backends, want);
  // One refresh raises state-changed twice; the test that runs two refreshes expects four for the
  // same reason.
  EXPECT_EQ(changes->load(), 2);
  EXPECT_TRUE(std::filesystem::exists(state->settings_path));  // saved on every refresh
}

// One backend switched on at a time: what its source answers gives its models
// and its status.
TEST_F(ModelRefresh, EachBackendsAnswerGivesItsModelsOrItsStatus) {
  // setup receives the fixture, so a row can change settings, fakes, timings or sources. An empty
  // status is a marker that the loop turns into the "Not running at" text, not an expected empty
  // status.
  struct Case {
    std::string name;
    std::string backend;
    std::function<void(ModelRefresh&)> setup;
    std::string status;
    std::vector<std::string> ids;
  };
  // Turns a settings edit into a setup step, for rows that need nothing else arranged.
  auto with = [](std::function<void(Settings&)> change) {
    return [change](ModelRefresh& t) { t.settings(change); };
  };
  auto openai_on = [](Settings& s) {
    s.use_openai = true;
    s.openai_key = "sk-test";
  };
  auto signed_in = [](Settings& s) {
    s.use_chatgpt = true;
    // The last field lies an hour ahead of now (3'600'000 ms), far beyond the time the table takes
    // to run.
    s.chatgpt = Tokens{"acc-token", "ref-token", "id-token", "acct-1", now_ms() + 3'600'000};
  };
  // Answers put on a fake stay there when a row ends, as the loop clears only settings, sources,
  // models and one time limit. A row therefore has to set the answer its own backend will get, and
  // a later answer for the same path must replace the earlier one.
  const std::vector<Case> cases = {
      {"openai off", "openai", with([](Settings& s) { s.openai_key = "sk"; }), "Off", {}},
      {"openai no key", "openai", with([](Settings& s) { s.use_openai = true; }), "No API key", {}},
      {"openai listing", "openai",
       [&](ModelRefresh& t) {
         t.settings(openai_on);
         // Seven ids go in and four come out: the embedding, image and o3-pro ids are skipped and
         // the rest are sorted. gpt-4-turbo-preview comes before gpt-4o because a dash sorts
         // before the letter o. Models that start switched off still count in the status.
         t.openai.on("GET", "/v1/models",
                     json_answer(openai_listing({"gpt-4o", "gpt-4o-2024-08-06", "o1-mini", "gpt-4-turbo-preview",
                                                 "text-embedding-3-small", "gpt-image-1", "o3-pro"})));
       },
       "4 models",
       {"openai/gpt-4-turbo-preview", "openai/gpt-4o", "openai/gpt-4o-2024-08-06", "openai/o1-mini"}},
      {"openai refusal with its message", "openai",
       [&](ModelRefresh& t) {
         t.settings(openai_on);
         // The server's own message becomes the status word for word.
         t.openai.on("GET", "/v1/models", json_answer({{"error", {{"message", "Incorrect API key provided."}}}}, 401));
       },
       "Incorrect API key provided.", {}},
      {"openai failure without a message", "openai",
       [&](ModelRefresh& t) {
         t.settings(openai_on);
         // Here error is a plain text and not an object holding a message, so the general wording
         // is used.
         t.openai.on("GET", "/v1/models", json_answer({{"error", "busy"}}, 500));
       },
       "Couldn't load models", {}},
      {"openai body not JSON", "openai",
       [&](ModelRefresh& t) {
         t.settings(openai_on);
         t.openai.on("GET", "/v1/models", FakeAnswer{.pieces = {{0, "<html>"}}});
       },
       "The answer wasn't valid JSON.", {}},
      {"ollama sorted without embedding models", "ollama",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_ollama = true; });
         // The names arrive out of order, so the expected ids prove the sorting. The embedding
         // model has no tag here, unlike in the reader test, and is still dropped.
         t.ollama.set("GET", "/api/tags", json_answer(ollama_tags({"qwen3:8b", "nomic-embed-text", "llama3.2:latest"})));
       },
       "2 models", {"ollama/llama3.2:latest", "ollama/qwen3:8b"}},
      {"ollama with only an embedding model", "ollama",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_ollama = true; });
         // The 500 does not matter: the body still reads as a list of tags, so Ollama counts as
         // running. Dropping the embedding model leaves nothing, and the status suggests a model
         // to pull instead of saying "0 models".
         t.ollama.set("GET", "/api/tags", json_answer(ollama_tags({"nomic-embed-text"}), 500));
       },
       "Running, but no models yet (try: ollama pull llama3.2)", {}},
      {"ollama not running", "ollama",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) {
           s.use_ollama = true;
           // Both trailing slashes must come back in the status, which quotes the setting as it is
           // stored.
           s.ollama_url = "http://127.0.0.1:1//";
         });
       },
       "Not running at http://127.0.0.1:1//", {}},
      {"ollama too slow", "ollama",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_ollama = true; });
         // The limit is cut to 300 ms while the fake holds back its answer for 2'000 ms, so it is
         // the limit that ends the request. Running out of time must read the same as not running.
         t.timings.set("models_ollama_limit", 300);
         t.ollama.set("GET", "/api/tags", FakeAnswer{.head_delay_ms = 2'000, .pieces = {{0, "{}"}}});
       },
       "", {}},  // checked below: "Not running at" and the address
      {"deepseek listing of no use gives its default", "deepseek",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.api_keys["deepseek"] = "k"; });
         // A listing that fails with a 404 is not reported: the provider's default model takes its
         // place and is counted as usual.
         t.providers.on("GET", "/v1/models", error_answer(404, ""));
       },
       "1 model", {"deepseek/deepseek-v4-pro"}},
      {"gemini lists with display names", "gemini",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.api_keys["gemini"] = "k"; });
         // These ids contain a slash of their own, which stays in the full id after the backend's
         // beginning. The order is the server's, pro before flash; sorting, as done for OpenAI and
         // Ollama, would turn it round.
         t.providers.on("GET", "/v1beta/openai/models",
                        json_answer({{"data", {{{"id", "models/gemini-2.5-pro"}, {"display_name", "Gemini 2.5 Pro"}},
                                               {{"id", "models/gemini-2.5-flash"}}}}}));
       },
       "2 models", {"gemini/models/gemini-2.5-pro", "gemini/models/gemini-2.5-flash"}},
      {"perplexity asks right under its host", "perplexity",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.api_keys["perplexity"] = "k"; });
         t.providers.on("GET", "/models", json_answer({{"data", {{{"id", "sonar"}}}}}));
       },
       "1 model", {"perplexity/sonar"}},
      {"claude key refused", "claude",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.api_keys["claude"] = "k"; });
         // A 403 is taken as a verdict on the key and gives no models, unlike the 404 in the
         // deepseek row.
         t.providers.on("GET", "/v1/models", error_answer(403, R"({"error":"no"})"));
       },
       "That key was refused", {}},
      {"custom without an address", "custom", with([](Settings& s) { s.api_keys["custom"] = "k"; }), "No API key", {}},
      {"custom with nothing listed", "custom",
       [&](ModelRefresh& t) {
         // An address alone sets up the custom backend, while the row above, with a key alone, is
         // still told "No API key".
         t.settings([&](Settings& s) { s.custom_url = t.custom.base_url(); });
         // The custom backend has no default to fall back on, so a failed listing ends in advice
         // to add a model by name.
         t.custom.server.on("GET", "/v1/models", error_answer(500, "oops"));
       },
       "It listed no models: add one by name", {}},
      {"chatgpt off", "chatgpt", with([&](Settings& s) { signed_in(s); s.use_chatgpt = false; }), "Off", {}},
      {"chatgpt not signed in", "chatgpt", with([](Settings& s) { s.use_chatgpt = true; }), "Not signed in", {}},
      {"chatgpt listing", "chatgpt",
       [&](ModelRefresh& t) {
         t.settings(signed_in);
         // Three entries make two models: the hidden one is dropped, and gpt-5-mini, with no
         // visibility, counts as listed.
         t.chatgpt.on("GET", "/backend-api/codex/models",
                      json_answer({{"models",
                                    {{{"slug", "gpt-5"}, {"visibility", "list"}},
                                     {{"slug", "gpt-5-hidden"}, {"visibility", "hide"}},
                                     {{"slug", "gpt-5-mini"}}}}}));
       },
       "2 models", {"chatgpt/gpt-5", "chatgpt/gpt-5-mini"}},
      {"chatgpt refused", "chatgpt",
       [&](ModelRefresh& t) {
         t.settings(signed_in);
         // The body offers no message, so the status falls back to the HTTP number.
         t.chatgpt.on("GET", "/backend-api/codex/models", error_answer(403, "{}"));
       },
       "HTTP 403", {}},
      {"chatgpt without a models array", "chatgpt",
       [&](ModelRefresh& t) {
         t.settings(signed_in);
         // A readable answer without a models array counts as an empty listing and not as a
         // failure.
         t.chatgpt.on("GET", "/backend-api/codex/models", json_answer({{"data", json::array()}}));
       },
       "0 models", {}},
      {"claude code installed", "claude-cli",
       [](ModelRefresh&) { change_model_sources([](ModelSources& s) { s.check_claude_cli = [] { return true; }; }); },
       "4 models", {"claude-cli/fable", "claude-cli/opus", "claude-cli/sonnet", "claude-cli/haiku"}},
      {"claude code check that fails", "claude-cli",
       [](ModelRefresh&) {
         // An exception from the check must count as not installed and must not escape from the
         // refresh.
         change_model_sources([](ModelSources& s) {
           s.check_claude_cli = []() -> bool { throw std::runtime_error("no"); };
         });
       },
       "Off", {}},
      {"claude desktop chats", "claude-desktop",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_claude_desktop = true; });
         change_model_sources([](ModelSources& s) {
           // The chats are only counted for the status. They add no entries to the model list,
           // which is why twelve rows go with no ids.
           s.read_sidebar_statuses = [] { return std::expected<std::vector<SidebarRow>, std::string>(
                                              std::vector<SidebarRow>(12, SidebarRow{"A chat", "Idle"})); };
         });
       },
       "12 chats (shown in the phone's Vizoze Rudaru)", {}},
      {"claude desktop sidebar hidden", "claude-desktop",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_claude_desktop = true; });
         change_model_sources([](ModelSources& s) {
           s.read_sidebar_statuses = []() -> std::expected<std::vector<SidebarRow>, std::string> {
             return std::unexpected(std::string("Couldn't see Claude's chat list. Is the sidebar showing?"));
           };
         });
       },
       "Couldn't see Claude's chat list. Is the sidebar showing?", {}},
      {"claude desktop job that fails", "claude-desktop",
       [&](ModelRefresh& t) {
         t.settings([](Settings& s) { s.use_claude_desktop = true; });
         change_model_sources([](ModelSources& s) {
           // A job that throws must end like one that returns an error: the exception's text
           // becomes the status.
           s.read_sidebar_statuses = []() -> std::expected<std::vector<SidebarRow>, std::string> {
             throw std::runtime_error("The window reader stopped.");
           };
         });
       },
       "The window reader stopped.", {}},
      {"cursor's database present", "cursor-desktop",
       [](ModelRefresh&) {
         change_model_sources([](ModelSources& s) {
           // The row creates no file at this path: getting a path back is enough to offer the one
           // agent model.
           s.cursor_db_path = [] { return std::optional<std::filesystem::path>("/tmp/state.vscdb"); };
         });
       },
       "1 model", {"cursor-desktop/agent"}},
      {"codex installed with its model cache", "codex-cli",
       [](ModelRefresh& t) {
         const auto home = t.dir / "codex";
         std::filesystem::create_directories(home);
         // The temporary stream closes at the end of this statement, so the file is complete
         // before the refresh reads it.
         std::ofstream(home / "models_cache.json")
             << R"({"models":[{"slug":"gpt-5-codex"},{"slug":"gpt-5"},{"slug":"o3"},{"slug":"x"}]})";
         // home is copied into the functions because they are called by the refresh, after this
         // setup step has returned.
         change_model_sources([home](ModelSources& s) {
           s.codex_cli_installed = [] { return true; };
           s.codex_home = [home] { return home; };
           // The Codex bridge's reader: here every slug but "x", and one id of another shape.
           s.codex_model_entries = [](const json& models) {
             std::vector<json> out;
             for (const auto& m : models) {
               const auto slug = m["slug"].get<std::string>();
               if (slug == "x") continue;
               // Four slugs are cached: "x" is dropped by this reader, and "o3" is returned
               // without the codex-cli/ beginning, so the refresh has to leave it out. The other
               // two keep the file's order.
               out.push_back({{"id", slug == "o3" ? slug : "codex-cli/" + slug}, {"object", "model"}});
             }
             return out;
           };
         });
       },
       "2 models", {"codex-cli/gpt-5-codex", "codex-cli/gpt-5"}},
      {"codex installed without a model cache", "codex-cli",
       [](ModelRefresh& t) {
         // The directory is never created, so there is no cache to read. Codex still counts as
         // installed and shows "0 models" rather than "Off".
         change_model_sources([home = t.dir / "nowhere"](ModelSources& s) {
           s.codex_cli_installed = [] { return true; };
           s.codex_home = [home] { return home; };
         });
       },
       "0 models", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change_model_sources([](ModelSources& s) { s = {}; });
    // A backend that fails keeps the models it had, so without this the rows that want no ids
    // would find those left by an earlier row. All the clearing has to come before setup, which
    // builds on it.
    set_models({});
    settings([&](Settings& s) {
      s.use_claude_desktop = s.use_chatgpt = s.use_openai = s.use_ollama = false;
      s.openai_key.clear();
      s.api_keys.clear();
      s.custom_url.clear();
      s.chatgpt.reset();
      s.ollama_url = ollama.base_url();
    });
    c.setup(*this);
    refresh();
    if (c.status.empty()) {
      EXPECT_EQ(status_of(c.backend), "Not running at " + ollama.base_url());
    } else {
      EXPECT_EQ(status_of(c.backend), c.status);
    }
    EXPECT_EQ(ids_of(c.backend), c.ids);
    // Takes back the short limit of the slow Ollama row, so the rows after it run with the usual
    // one.
    timings.reset("models_ollama_limit");
  }
}

TEST_F(ModelRefresh, RequestsCarryTheirKeysAndHeaders) {
  settings([&](Settings& s) {
    s.use_openai = s.use_chatgpt = true;
    s.openai_key = "sk-openai";
    s.chatgpt = Tokens{"acc-token", "ref-token", "id-token", "acct-1", now_ms() + 3'600'000};
    s.api_keys = {{"claude", "k-claude"}, {"grok", "k-grok"}};
    s.custom_url = custom.base_url();
  });
  refresh();
  // Finds the first request by path, leaving the query out. On a miss it records a failure and
  // returns an empty request, so the caller can go on to its header checks without a special case.
  auto request_to = [](const FakeHttpServer& server, const std::string& path) {
    for (const auto& r : server.requests())
      if (r.path == path) return r;
    ADD_FAILURE() << "no request to " << path;
    return FakeRequest{};
  };
  auto openai_req = request_to(openai, "/v1/models");
  EXPECT_EQ(openai_req.header("Authorization"), "Bearer sk-openai");
  auto chatgpt_req = request_to(chatgpt, "/backend-api/codex/models");
  // target keeps the query that path leaves out, so this line is the one that checks
  // client_version.
  EXPECT_EQ(chatgpt_req.target, "/backend-api/codex/models?client_version=0.155.0");
  EXPECT_EQ(chatgpt_req.header("Authorization"), "Bearer acc-token");
  EXPECT_EQ(chatgpt_req.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(chatgpt_req.header("originator"), "codex_cli_rs");
  // Claude's API and Grok's share the fake's /v1/models: tell them apart by their headers.
  bool saw_claude = false, saw_grok = false;
  for (const auto& r : providers.requests()) {
    if (r.header("x-api-key") == "k-claude") {
      saw_claude = true;
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(r.header("Authorization"));
    }
    if (r.header("Authorization") == "Bearer k-grok") saw_grok = true;
  }
  // The header checks sit inside the loop and run only for requests that arrived. These flags make
  // the test fail if either provider was never asked.
  EXPECT_TRUE(saw_claude);
  EXPECT_TRUE(saw_grok);
  auto custom_req = request_to(custom.server, "/v1/models");
  EXPECT_FALSE(custom_req.header("Authorization"));  // a keyless custom server
}

TEST_F(ModelRefresh, AFailingBackendKeepsItsModelsAndSwitchingItOffDropsThem) {
  settings([](Settings& s) { s.use_ollama = true; });
  ollama.set("GET", "/api/tags", json_answer(ollama_tags({"qwen3:8b", "llama3.2:latest"})));
  refresh();
  const std::vector<std::string> listed = {"ollama/llama3.2:latest", "ollama/qwen3:8b"};
  ASSERT_EQ(ids_of("ollama"), listed);

  // A dropped connection says nothing about which models exist, so only the status may change and
  // the earlier list has to stay.
  ollama.set("GET", "/api/tags", FakeAnswer{.drop_connection = true});
  refresh();
  EXPECT_EQ(status_of("ollama"), "Not running at " + ollama.base_url());
  EXPECT_EQ(ids_of("ollama"), listed);

  // Switching off is the user's decision and not a failure, so the kept models must go this time.
  settings([](Settings& s) { s.use_ollama = false; });
  refresh();
  EXPECT_EQ(status_of("ollama"), "Off");
  EXPECT_TRUE(ids_of("ollama").empty());
}

TEST_F(ModelRefresh, FirstSightSwitchesSomeOpenAIModelsOffOnceOnly) {
  settings([](Settings& s) {
    s.use_openai = true;
    s.openai_key = "sk";
  });
  openai.on("GET", "/v1/models",
            json_answer(openai_listing({"gpt-4o", "gpt-4o-2024-08-06", "o1-mini", "gpt-4-turbo-preview"})));
  auto list = refresh();
  std::map<std::string, bool> enabled;
  for (const auto& e : list) enabled[e.id] = e.enabled;
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"openai/gpt-4-turbo-preview", false},
                                                  {"openai/gpt-4o", true},
                                                  {"openai/gpt-4o-2024-08-06", false},
                                                  {"openai/o1-mini", false}}));
  // Every listed model is noted in known, including the one left on. That is how a later refresh
  // can tell a new model from one it has already judged.
  auto saved = settings_snapshot(*state);
  EXPECT_EQ(saved.known, (std::vector<std::string>{"openai/gpt-4-turbo-preview", "openai/gpt-4o",
                                                   "openai/gpt-4o-2024-08-06", "openai/o1-mini"}));

  // The user's choice stands; a model taken out of known is judged again.
  settings([](Settings& s) {
    // gpt-4o is now off by choice. gpt-4o-2024-08-06 is no longer in disabled but still in known,
    // so it must stay on despite its date. o1-mini has left known, so it counts as new and is
    // switched off again.
    s.disabled = {"openai/gpt-4-turbo-preview", "openai/gpt-4o"};
    std::erase(s.known, "openai/o1-mini");
  });
  list = refresh();
  enabled.clear();
  for (const auto& e : list) enabled[e.id] = e.enabled;
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"openai/gpt-4-turbo-preview", false},
                                                  {"openai/gpt-4o", false},
                                                  {"openai/gpt-4o-2024-08-06", true},
                                                  {"openai/o1-mini", false}}));
  saved = settings_snapshot(*state);
  // o1-mini is added after the user's own entries, which stay as they were, and known is back to
  // four names with none repeated.
  EXPECT_EQ(saved.disabled,
            (std::vector<std::string>{"openai/gpt-4-turbo-preview", "openai/gpt-4o", "openai/o1-mini"}));
  EXPECT_EQ(saved.known.size(), 4u);
}

TEST_F(ModelRefresh, ExtraModelsJoinOnceWithAKnownBackend) {
  settings([](Settings& s) {
    s.use_ollama = true;
    // Seven entries add three models: qwen3:8b is already listed by Ollama, nosuch is no backend,
    // one entry has no slash, and the second llama-3 repeats the first.
    s.extra_models = {"ollama/qwen3:8b", "nosuch/model", "model-without-slash", "openrouter/meta/llama-3",
                      "custom/", "openai/gpt-3.5-turbo-instruct", "openrouter/meta/llama-3"};
  });
  ollama.set("GET", "/api/tags", json_answer(ollama_tags({"qwen3:8b"})));
  const auto list = refresh();
  std::vector<std::tuple<std::string, std::string, std::string, bool>> got;
  for (const auto& e : list) got.emplace_back(e.id, e.backend, e.name, e.enabled);
  // The backend is what stands before the first slash and the name what follows the last, so
  // openrouter/meta/llama-3 gives openrouter and llama-3. "custom/" joins with an empty name.
  // Extras come after the listed models, in the order of the setting.
  const decltype(got) want = {
      {"ollama/qwen3:8b", "ollama", "qwen3:8b", true},
      {"openrouter/meta/llama-3", "openrouter", "llama-3", true},  // no key: added all the same
      {"custom/", "custom", "", true},
      {"openai/gpt-3.5-turbo-instruct", "openai", "gpt-3.5-turbo-instruct", false},  // first sight of an old one
  };
  EXPECT_EQ(got, want);
  // The extra that repeats a listed model does not raise the count.
  EXPECT_EQ(status_of("ollama"), "1 model");
}

TEST_F(ModelRefresh, ARemovedExtraModelLeavesTheList) {
  change_model_sources([](ModelSources& s) {
    s.read_sidebar_statuses = [] {
      return std::expected<std::vector<SidebarRow>, std::string>(std::vector<SidebarRow>(2));
    };
  });
  struct Case {
    const char* extra;
    std::function<void(Settings&)> setup;
  };
  const Case cases[] = {
      {"claude-desktop/Project chat", [](Settings& s) { s.use_claude_desktop = true; }},
      {"ollama/pulled-later", [](Settings& s) { s.use_ollama = true; }},
  };
  ollama.set("GET", "/api/tags", json_answer(ollama_tags({"qwen3:8b"})));
  for (const auto& c : cases) {
    settings([&](Settings& s) {
      // Switches are only ever added in this loop, so Claude Desktop is still on in the second
      // pass, and the status check after the loop relies on that.
      c.setup(s);
      s.extra_models = {c.extra};
    });
    refresh();
    auto listed = all_ids();
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.extra), listed.end()) << c.extra;
    // Only the setting changes while the backends go on answering. An extra found after this
    // refresh would have been carried over from the previous list.
    settings([](Settings& s) { s.extra_models.clear(); });
    refresh();
    listed = all_ids();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), c.extra), listed.end()) << c.extra;
  }
  EXPECT_EQ(status_of("claude-desktop"), "2 chats (shown in the phone's Vizoze Rudaru)");
}

TEST_F(ModelRefresh, TheWindowBackendsOfferNothingWhereNoWindowCanBeDriven) {
  change_model_sources([](ModelSources& s) {
    s.read_sidebar_statuses = [] {
      return std::expected<std::vector<SidebarRow>, std::string>(std::vector<SidebarRow>(2));
    };
    s.cursor_db_path = [] { return std::optional<std::filesystem::path>("/tmp/state.vscdb"); };
  });
  settings([](Settings& s) {
    s.use_claude_desktop = true;
    // claude-cli needs no window, so its extra serves as the control: it must still be listed when
    // the other two have gone.
    s.extra_models = {"claude-desktop/Project chat", "cursor-desktop/other", "claude-cli/opus-next"};
  });
  refresh();
  EXPECT_EQ(ids_of("cursor-desktop"), (std::vector<std::string>{"cursor-desktop/agent", "cursor-desktop/other"}));
  EXPECT_EQ(ids_of("claude-desktop"), (std::vector<std::string>{"claude-desktop/Project chat"}));

  drivable.reset();  // the release backend: no window of another program can be driven
  refresh();
  EXPECT_EQ(status_of("claude-desktop"), platform::k_no_desktop_text);
  EXPECT_EQ(status_of("cursor-desktop"), platform::k_no_desktop_text);
  // The agent model and the extras of both window backends disappear although the settings still
  // name them.
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"claude-cli/opus-next"}));
  // Switched off, Claude Desktop says so first.
  settings([](Settings& s) { s.use_claude_desktop = false; });
  refresh();
  EXPECT_EQ(status_of("claude-desktop"), "Off");
}

TEST_F(ModelRefresh, RefreshesStartedTogetherRunOneAfterTheOther) {
  settings([](Settings& s) { s.use_ollama = true; });
  // The handler runs on the fake server's side, so it holds shared counters by value instead of
  // referring to this test's locals.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  ollama.server.on("GET", "/api/tags", [in_flight, most](const FakeRequest&) {
    // Counts the answers being prepared at the same moment. The 150 ms pause gives the other
    // refresh time to arrive, so an overlap would raise most to 2.
    const int now = ++*in_flight;
    if (now > *most) *most = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --*in_flight;
    return json_answer(ollama_tags({"llama3.2:latest"}));
  });
  // refresh() blocks its caller, so each one needs a thread of its own for the two to be under way
  // together.
  auto first = std::async(std::launch::async, [&] { return refresh(); });
  auto second = std::async(std::launch::async, [&] { return refresh(); });
  const auto a = first.get();
  const auto b = second.get();
  // Two requests show that the second refresh was not merged into the first: it waited its turn
  // and then asked again.
  EXPECT_EQ(ollama.server.requests().size(), 2u);
  EXPECT_EQ(most->load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(changes->load(), 4);
}

}  // namespace
}  // namespace tovan::test
