/*
 * Runs the program's start against a temporary data folder and checks what it leaves on disk, in
 * memory and in the activity log. A test writes settings.json and identity.json first and calls
 * build() afterwards, because the start reads them, settles differences between them and saves the
 * result. The state it returns is then read through settings_snapshot and log_ring_copy. Later
 * tests go on to the background work and the line logged when no chat backend answers, which need
 * the runtime started first. The last one checks the start banner's text alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/keep_running.h"
#include "app/startup.h"
#include "core/identity.h"
#include "core/runtime.h"
#include "models/chat_backends.h"
#include "models/model_sources.h"
#include "models/models.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Members are built in the order they are declared: dir has to come first, since both APPDATA and
// folder take their path from it.
struct Startup : testing::Test {
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  fs::path folder = dir / "com.kemro.tovan.desktop";
  // The folder exists before the body runs, so a test can put its files there ahead of build().
  void SetUp() override { fs::create_directories(folder); }
  // Each call is a new start over the same folder, so a second call in one test meets what the
  // first one saved.
  std::shared_ptr<AppState> build() { return build_state(folder, nullptr); }
};

TEST_F(Startup, AFirstStartWritesBothFilesInFullFormWithOwnerOnlyModes) {
  // Takes away the folder SetUp made, so the start has to create it and the mode checked at the
  // end is the one the start gave it.
  fs::remove_all(folder);
  auto state = build();
  const auto settings = settings_snapshot(*state);
  EXPECT_EQ(read_file(folder / "settings.json"), settings_json_text(settings));
  EXPECT_EQ(read_file(folder / "identity.json"), identity_json_text(identity_of(settings)));
  // The mask keeps the nine rwx bits, so the mode must be exactly 0600, with nothing for group or
  // others.
  for (const char* name : {"settings.json", "identity.json"})
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  // 0700: on a folder the owner also needs the execute bit to reach the files inside.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// When identity.json holds a usable pc_id, its pc_id and pc_secret are taken; its access code is
// taken only if settings.json has none of its own.
TEST_F(Startup, IdentityFileAndSettingsReconcile) {
  const Identity stored{"pcid0001", "secret-1", "tovan-iiii-iiii-iiii"};
  struct Row {
    std::string settings_json;
    Identity want;
  } rows[] = {
      // The settings' own access code wins over the stored one.
      {R"({"access_code":"tovan-ssss-ssss-ssss"})", {"pcid0001", "secret-1", "tovan-ssss-ssss-ssss"}},
      // No access code in the file: the stored one comes back although the defaults made a new one.
      {R"({"port":8787})", stored},
  };
  // Both files are written again for each row, because the start in the row before saved its own
  // result over them.
  for (const auto& row : rows) {
    save_identity(folder, stored);
    write_file(folder / "settings.json", row.settings_json);
    auto state = build();
    const auto s = settings_snapshot(*state);
    EXPECT_EQ(identity_of(s), row.want) << row.settings_json;
    // identity.json follows the settings after the start-up save.
    EXPECT_EQ(*load_identity(folder), row.want);
  }
  // An identity with an empty pc_id is rewritten from the settings.
  save_identity(folder, Identity{"", "x", "y"});
  // The identity's empty pc_id makes the whole of it unusable, so "x" and "y" are dropped as well
  // and all three values come from the settings.
  write_file(folder / "settings.json", R"({"pc_id":"abcdefgh","pc_secret":"s2","access_code":"tovan-aaaa-aaaa-aaaa"})");
  build();
  EXPECT_EQ(*load_identity(folder), (Identity{"abcdefgh", "s2", "tovan-aaaa-aaaa-aaaa"}));
  // An empty secret in a usable identity empties the settings' secret.
  save_identity(folder, Identity{"pcid0002", "", "tovan-bbbb-bbbb-bbbb"});
  // settings.json still holds "s2" from the case before, so the empty result shows that an empty
  // stored secret is taken over and not treated as absent.
  EXPECT_EQ(settings_snapshot(*build()).pc_secret, "");
}

TEST_F(Startup, ADamagedSettingsFileIsToldInTheActivityLogAndWhatItHeldIsKept) {
  // The text breaks off inside the email value. The three settings before it are complete and must
  // survive; email is lost.
  const std::string cut = R"({"port":9123,"use_bridge":true,"keep_running":true,"email":"a@)";
  write_file(folder / "settings.json", cut);
  auto state = build();
  const auto log = log_ring_copy(*state);
  // Matched by its beginning only, because the list of keys goes on after access_code.
  const auto told = std::find_if(log.begin(), log.end(), [](const LogEntry& e) {
    return e.kind == "err" && e.text.starts_with("settings.json was damaged; it is kept as settings.json.bad. "
                                                 "Back to their defaults: access_code, ");
  });
  ASSERT_NE(told, log.end());
  // The commas on both sides match email as a whole entry in the list, not as part of a longer
  // key.
  EXPECT_NE(told->text.find(", email,"), std::string::npos) << told->text;
  EXPECT_EQ(told->text.find("port"), std::string::npos) << told->text;
  // The copy has to hold the damaged text byte for byte, while settings.json itself is written
  // anew and parses again.
  EXPECT_EQ(read_file(folder / "settings.json.bad"), cut);
  const auto saved = parse_settings(read_file(folder / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, 9123);
  EXPECT_TRUE(saved->use_bridge);
  EXPECT_TRUE(saved->keep_running);
}

// The log says what happened: no ".bad" copy is claimed for a settings.json
// that could not be read at all, and what identity.json brought back is not
// listed as back to its default.
TEST_F(Startup, TheDamagedSettingsLineSaysWhatHappened) {
  const Identity stored{"pcid0001", "secret-1", "tovan-iiii-iiii-iiii"};
  // In the first row settings.json is a directory, so there is no text to keep aside; in the
  // second there is text, but it ends inside a string.
  const struct {
    const char* name;
    bool folder;
    const char* starts;
  } cases[] = {
      {"settings.json is a folder", true, "settings.json could not be read (Is a directory). Back to their defaults: "},
      {"settings.json is cut short", false, "settings.json was damaged; it is kept as settings.json.bad. Back to their defaults: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first row's settings.json directory would stand where the second row writes
    // its file.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_TRUE(save_identity(folder, stored));
    // The inner x keeps the directory from being empty, so a plain remove of it would fail.
    if (c.folder)
      fs::create_directories(folder / "settings.json" / "x");
    else
      write_file(folder / "settings.json", R"({"port":9123,"email":"a@)");
    auto state = build();
    // Neither row's settings.json yields any of the three identity values, so all of them must
    // come from identity.json.
    EXPECT_EQ(identity_of(settings_snapshot(*state)), stored);
    const auto log = log_ring_copy(*state);
    const auto told = std::find_if(log.begin(), log.end(), [](const LogEntry& e) {
      return e.kind == "err" && e.text.starts_with("settings.json");
    });
    ASSERT_NE(told, log.end());
    EXPECT_TRUE(told->text.starts_with(c.starts)) << told->text;
    EXPECT_NE(told->text.find(" Brought back from identity.json: pc_id, pc_secret, access_code."), std::string::npos)
        << told->text;
    // Cuts out the list from its label up to the next full stop. The same three keys are named in
    // the later "Brought back" sentence, so a search of the whole line would find them there.
    const auto defaults_at = told->text.find("Back to their defaults: ");
    const auto back = told->text.substr(defaults_at, told->text.find('.', defaults_at) - defaults_at);
    for (const char* key : {"access_code", "pc_id", "pc_secret"}) EXPECT_EQ(back.find(key), std::string::npos) << back;
    EXPECT_EQ(fs::exists(folder / "settings.json.bad"), !c.folder);
  }
}

// A start removes the temporary files the stores' writes leave when the
// program stops half way, and nothing else.
TEST_F(Startup, AStartRemovesTheStoresLeftoverTemporaryFilesOnly) {
  fs::create_directories(folder / "chats");
  // All end in .json.tmp or, in the hidden form, carry an extra part between .json and .tmp. The
  // last one lies in chats, so that folder has to be gone through too.
  const std::vector<fs::path> leftovers = {folder / "settings.json.tmp", folder / "devices.json.tmp",
                                           folder / ".pins.json.a1B2c3.tmp", folder / "chats" / "c1.json.tmp"};
  // Near misses that must stay: no .json before .tmp, text after .tmp, nothing before .json, and
  // the hidden form without its extra part. The two in chats are not temporary files at all.
  const std::vector<fs::path> others = {folder / "notes.tmp",         folder / "x.json",
                                        folder / "keep.json.tmp.old", folder / ".json.tmp",
                                        folder / ".pins.json.tmp",    folder / "chats" / "c1.json",
                                        folder / "chats" / "c2.json.bad"};
  for (const auto& file : leftovers) write_file(file, "{");
  for (const auto& file : others) write_file(file, "{");
  // The link and the directory below have a matching name but are not regular files. The directory
  // is empty, so a plain remove would succeed on it; that it stays shows the type counts and not
  // just the name.
  fs::create_symlink(folder / "x.json", folder / "link.json.tmp");
  fs::create_directories(folder / "dir.json.tmp");
  build();
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
  // Looks at the link itself; fs::exists would follow it to x.json.
  EXPECT_TRUE(fs::is_symlink(folder / "link.json.tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "dir.json.tmp"));
}

TEST_F(Startup, AnIdentityThatCouldNotBeWrittenIsWrittenByTheNextSave) {
  // The directory takes the name identity.json is first written under, so that write fails. The
  // start's clean-up leaves it there, as it is no regular file.
  const auto blocker = folder / "identity.json.tmp";
  std::filesystem::create_directories(blocker / "x");
  auto state = build();
  EXPECT_FALSE(std::filesystem::exists(folder / "identity.json"));
  std::filesystem::remove_all(blocker);
  // No setting has changed since the start, yet the save must still write the identity that is
  // missing.
  ASSERT_TRUE(persist_settings(*state));
  const auto written = load_identity(folder);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, identity_of(settings_snapshot(*state)));
}

// A damaged file nested far past the JSON depth limit: the start goes on with
// what the file still holds and keeps the file aside.
TEST_F(Startup, ASettingsFileNestedTooDeepStartsWithWhatItStillHolds) {
  // Both texts are well formed and only too deep. The objects row needs 200,001 closing braces:
  // 200,000 for the nested ones and one for the outer object. port stands before the deep value in
  // both, so it can still be read.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays", R"({"port":9000,"theme":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}"},
      {"objects", [] {
         std::string text = R"({"port":9000,"chatgpt":)";
         for (int i = 0; i < 200'000; ++i) text += R"({"a":)";
         return text + "0" + std::string(200'001, '}');
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder / "settings.json", c.text);
    const auto settings = settings_snapshot(*build());
    EXPECT_EQ(settings.port, 9000);
    // In the second row a settings.json.bad is already there from the first, so the older copy has
    // to give way to the new one.
    EXPECT_EQ(read_file(folder / "settings.json.bad"), c.text);
    EXPECT_EQ(read_file(folder / "settings.json"), settings_json_text(settings));
  }
}

TEST_F(Startup, AnEmptyPcIdGetsTheMachineIdAndIsAnnounced) {
  // The id is empty in both files, so neither can supply it to the other.
  save_identity(folder, Identity{"", "", ""});
  write_file(folder / "settings.json", R"({"pc_id":""})");
  auto state = build();
  int changes = 0;
  // Set after the start, so only events from check_pc_id are counted. The comparison adds 1 for
  // state-changed and 0 for other events.
  state->emit_event = [&](const std::string& name, const std::string&) { changes += name == "state-changed"; };
  check_pc_id(*state);
  const auto id = settings_snapshot(*state).pc_id;
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(parse_settings(read_file(folder / "settings.json"))->pc_id, id);
  EXPECT_EQ(log_ring_copy(*state).back().text, "This PC is now known as " + id);
  // A set id is left alone.
  check_pc_id(*state);
  // Compares with the id from the first call, so a second call that made up a new one would fail
  // here.
  EXPECT_EQ(settings_snapshot(*state).pc_id, id);
}

TEST_F(Startup, BackgroundWorkStartsTheServerTheRelayAndARefresh) {
  // The background work runs on the shared runtime, which has to be up before anything is started
  // on it.
  start_runtime();
  const int port = test::free_tcp_port();
  // The address for Ollama points at a loopback port where no server is expected, so the refresh
  // gets no models from it.
  write_file(folder / "settings.json", "{\"port\": " + std::to_string(port) +
                                           ", \"use_bridge\": false, \"ollama_url\": \"http://127.0.0.1:1\"}");
  auto state = build();
  start_background_work(state);
  {
    // status is a reference into the shared state, so the lock is held until the last check on it
    // is done.
    std::lock_guard lock(state->server_mutex);
    // The listener may already have reported.
    const auto& status = state->server.status;
    EXPECT_TRUE(status == "Starting on port " + std::to_string(port) + "…" ||
                status == "Listening on port " + std::to_string(port))
        << status;
    EXPECT_NE(state->server.shutdown, nullptr);
  }
  // The count is expected to reach 1 even though use_bridge is false in the settings above.
  EXPECT_EQ(state->bridge_generation.load(), 1u);
  // The refresh ends with a status for every backend.
  size_t statuses = 0;
  // The result of the wait is not used: on a timeout the check after it fails and shows how many
  // statuses did arrive.
  test::wait_until([&] {
    std::lock_guard lock(state->backends_mutex);
    statuses = state->backends.size();
    return statuses == 15;
  });
  EXPECT_EQ(statuses, 15u);
  // Nothing here can answer a chat: the activity log says where to switch a backend on.
  EXPECT_TRUE(test::wait_until([&] {
    // Searches the whole log, since other lines may come after this one.
    for (const auto& e : log_ring_copy(*state))
      if (e.text == no_backend_text(false)) return true;
    return false;
  }));
}

TEST(BackendStatus, OnlyAModelCountMeansTheBackendAnswers) {
  // A whole number, one space and the noun in its right form: "model" for 1, "models" for the
  // rest. Zero counts as ready too, because the backend did answer.
  for (const char* ready : {"0 models", "1 model", "12 models"}) EXPECT_TRUE(status_means_ready(ready)) << ready;
  // Among these are near misses of that form: the wrong plural, no number, a minus sign and a
  // trailing space.
  for (const char* not_ready : {"Off", "No API key", "Not signed in", "1 models", "2 model", "models", "-1 models",
                                "3 models ", "12 chats (shown in the phone's list)", "Not running at http://x/"})
    EXPECT_FALSE(status_means_ready(not_ready)) << not_ready;
}

// Codex answers chats without its model cache: with it alone the first
// refresh lists no model, yet the no-backend line must not appear.
TEST_F(Startup, TheNoBackendLineCountsBackendsThatAnswerNotModels) {
  start_runtime();
  write_file(folder / "settings.json", R"({"use_bridge": false, "ollama_url": "http://127.0.0.1:1"})");
  auto state = build();
  // Runs one refresh to its end: get() blocks until the coroutine has finished on io(), so it
  // would wait for ever without start_runtime. The map is then copied under its lock.
  auto statuses = [&] {
    boost::asio::co_spawn(io(), gather_models(state), boost::asio::use_future).get();
    std::lock_guard lock(state->backends_mutex);
    return state->backends;
  };
  // Empties every source first, so what is installed on the machine running the test has no
  // influence; Codex is then the one program reported.
  change_model_sources([](ModelSources& s) {
    s = {};
    s.codex_cli_installed = [] { return true; };
  });
  auto with_codex = statuses();
  EXPECT_EQ(with_codex["codex-cli"], "0 models");
  EXPECT_EQ(no_backend_line(with_codex, false), std::nullopt);
  // Takes Codex away again, and with it the one backend that answered, so the line is due.
  change_model_sources([](ModelSources& s) { s = {}; });
  EXPECT_EQ(no_backend_line(statuses(), false), no_backend_text(false));

  // The line names every backend of this build by the key or program that
  // switches it on, and no window section that isn't there yet.
  const auto text = no_backend_text(false);
  // Goes through the table itself, so an api_provider row added later without a mention in the
  // text fails here.
  for (const auto& row : chat_backend_table())
    if (row.kind == BackendKind::api_provider) {
      EXPECT_NE(text.find(row.id), std::string::npos) << row.id;
    }
  for (const char* key : {"settings.json", "openai_key", "api_keys", "custom_url", "ollama_url", "Claude Code (claude)",
                          "Codex CLI (codex)", "ChatGPT"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  EXPECT_EQ(text.find("AI & Models"), std::string::npos);
  EXPECT_EQ(text.find("Claude Desktop"), std::string::npos) << "no window to drive here";
  // The argument decides whether the desktop programs are named: true brings in the Claude Desktop
  // wording that must be absent with false.
  EXPECT_NE(no_backend_text(true).find("Claude Desktop (use_claude_desktop) or Cursor"), std::string::npos);
}

TEST(StartBanner, GivesThePhonesAddressesThePortAndWhereTheCodeIsKept) {
  const std::vector<platform::LanAddress> lan = {{"http://192.168.1.20:9000/v1", "Home network (Wi-Fi)"},
                                       {"http://100.101.1.2:9000/v1", "Tailscale: works anywhere your phone is on Tailscale"}};
  // The network addresses keep the order they were given in, each followed by its label, and the
  // loopback address comes last.
  EXPECT_EQ(start_banner(9000, lan, "/home/u/.config/com.kemro.tovan.desktop"),
            "The phone connects to this PC at (OpenAI-compatible base address, with the access code):\n"
            "  http://192.168.1.20:9000/v1  Home network (Wi-Fi)\n"
            "  http://100.101.1.2:9000/v1  Tailscale: works anywhere your phone is on Tailscale\n"
            "  http://127.0.0.1:9000/v1  this PC only\n"
            "Port 9000. Data folder: /home/u/.config/com.kemro.tovan.desktop\n"
            "The access code is kept in /home/u/.config/com.kemro.tovan.desktop/settings.json (\"access_code\").\n");
  // With no network address a note takes the place of the list, and the loopback line stays.
  const auto alone = start_banner(8787, {}, "/d");
  EXPECT_NE(alone.find("  (no network address: the phone can't reach this PC over a network now)\n"
                       "  http://127.0.0.1:8787/v1  this PC only\n"),
            std::string::npos)
      << alone;
}

}  // namespace
}  // namespace tovan
