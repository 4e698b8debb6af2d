// The phone's media routes on a real server: hello, machine status, ComfyUI's
// progress and starting ComfyUI from a test home with a stand-in Python.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "core/codes.h"
#include "media/comfy_watch.h"
#include "platform/network.h"
#include "server/fixture.h"
#include "support/fake_comfy_socket.h"
#include "support/fake_http.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The members point HOME and PATH into the test's own folder before SetUp starts the server, so
// the routes and the programs they run find only what a test puts there. Members are built in the
// order declared, and each variable that is given a value takes it from a member above it, so that
// order must stay.
class MediaRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    fs::create_directories(home_);
    fs::create_directories(bin_);
    start_server();
  }
  void TearDown() override {
    // A lister set by a test would otherwise outlive it and feed its addresses to the next one.
    platform::set_interface_lister_for_tests({});
    ServerTest::TearDown();
  }
  json get_json(const std::string& path, int status = 200) {
    const auto reply = call("GET", path, with_code());
    EXPECT_EQ(reply.status, status) << path << " " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  HttpReply start(const std::string& query = "", const Headers& more = {}, std::string_view body = {}) {
    return call("POST", "/v1/tovan/media/start-comfy" + query, with_code(more), body);
  }
  // ~/ComfyUI with main.py, and the stand-in Python in the venv folders named.
  void install_comfy(std::initializer_list<const char*> venvs) {
    // Can be called again to add a venv, since folders that exist are left alone; naming the same
    // venv twice in one test would fail on the link already there.
    fs::create_directories(home_ / "ComfyUI");
    write_file(home_ / "ComfyUI" / "main.py", "print('hi')\n");
    for (const char* venv : venvs) {
      fs::create_directories(home_ / "ComfyUI" / venv / "bin");
      fs::create_symlink(FAKE_PYTHON_BINARY, home_ / "ComfyUI" / venv / "bin" / "python");
    }
  }
  // The started program writes the record in its own time, so a missing or half-written file only
  // means another try. Remove the record before a second start, or the first one's is read again.
  json wait_for_record() {
    json record;
    EXPECT_TRUE(wait_until([&] {
      if (!fs::exists(record_)) return false;
      record = json::parse(read_file(record_), nullptr, false);
      return record.is_object();
    }));
    return record;
  }

  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
  fs::path record_ = dir_ / "record.json";
  ScopedEnv home_env_{"HOME", home_.c_str()};
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  std::string path_ = bin_.string();
  ScopedEnv path_env_{"PATH", path_.c_str()};
  std::string script_ = (dir_ / "script.json").string();
  ScopedEnv script_env_{"FAKE_PYTHON_SCRIPT", script_.c_str()};
};

TEST_F(MediaRoutes, HelloListsTheLanAddressesAndWhatThisPcIs) {
  platform::set_interface_lister_for_tests([] {
    return std::vector<platform::InterfaceAddress>{
        {"lo", "127.0.0.1"},        {"eth0", "192.168.1.20"}, {"odd", "172.32.0.5"},  {"ll", "169.254.1.1"},
        {"vpn", "100.101.102.103"}, {"a", "10.1.2.3"},        {"b", "172.31.0.1"},    {"c", "100.128.0.1"},
        {"d", "100.63.255.255"},    {"e", "192.169.0.1"},     {"f", "11.0.0.1"}};
  });
  const json hello = get_json("/v1/tovan/media/hello");
  std::vector<std::string> keys;
  for (const auto& [key, value] : hello.items()) keys.push_back(key);
  // nlohmann::json walks an object's keys in sorted order, so the expected list is alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "has", "kind", "lan", "name", "version"}));
  EXPECT_EQ(hello["client_id"], "tovan-desktop-media");
  EXPECT_EQ(hello["kind"], "Windows");
  EXPECT_EQ(hello["name"], pc_name());
  EXPECT_EQ(hello["version"], std::string(app_version));
  EXPECT_TRUE(hello["has"].is_array());
  const auto at = [&](const char* address) { return fmt::format("http://{}:{}/v1", address, port_); };
  EXPECT_EQ(hello["lan"], json({at("192.168.1.20"), at("100.101.102.103"), at("10.1.2.3"), at("172.31.0.1")}));

  // Takes effect on the running server, so the addresses are read again for a later request.
  // Having none gives an empty array, not null.
  platform::set_interface_lister_for_tests([] { return std::vector<platform::InterfaceAddress>{}; });
  EXPECT_EQ(get_json("/v1/tovan/media/hello")["lan"], json::array());
  EXPECT_EQ(call("GET", "/v1/tovan/media/hello").status, 401);
}

TEST_F(MediaRoutes, StatusReadsMemoryDiskCardsAndTheInstall) {
  // The columns are name, total, used, busy, temperature, power, power limit and fan. Memory is in
  // MiB: 24564 * 1048576 = 25757220864 bytes. In the second row [N/A], nan and the absent columns
  // all become null, and the third line, which has no columns, is no card.
  write_file(bin_ / "nvidia-smi", "#!/bin/sh\nprintf 'GPU A, 24564, 1200, 7, 41, 30.55, 450.00, 0\\n'\n"
                                  "printf 'Laptop, [N/A], [N/A], 3, nan\\n'\nprintf 'NVIDIA-SMI has failed\\n'\n");
  ::chmod((bin_ / "nvidia-smi").c_str(), 0755);
  json status = get_json("/v1/tovan/media/status");
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"comfy", "disk", "gpus", "ram"}));
  EXPECT_TRUE(status["comfy"].is_null());
  EXPECT_GT(status["ram"]["total"].get<uint64_t>(), 0u);
  EXPECT_EQ(status["ram"]["used"].get<uint64_t>() + status["ram"]["free"].get<uint64_t>(),
            status["ram"]["total"].get<uint64_t>());
  EXPECT_GT(status["disk"]["total"].get<uint64_t>(), 0u);
  EXPECT_LE(status["disk"]["used"].get<uint64_t>(), status["disk"]["total"].get<uint64_t>());
  EXPECT_EQ(status["gpus"].size(), 2u);
  EXPECT_EQ(status["gpus"][0],
            json::parse(R"({"busy":7,"fan":0.0,"name":"GPU A","power":30.55,"power_limit":450.0,"shared":false,"temp":41.0,)"
            R"("total":25757220864,"used":1258291200})"));
  // This card gives no memory total and comes out as shared.
  EXPECT_EQ(status["gpus"][1],
            json::parse(R"({"busy":3,"fan":null,"name":"Laptop","power":null,"power_limit":null,"shared":true,"temp":null,)"
            R"("total":null,"used":null})"));

  // Status reports the install without a venv. The cards are read again too, and with nvidia-smi
  // gone there are none.
  install_comfy({});
  fs::remove(bin_ / "nvidia-smi");
  status = get_json("/v1/tovan/media/status");
  EXPECT_EQ(status["comfy"], json({{"dir", (home_ / "ComfyUI").string()}}));
  EXPECT_EQ(status["gpus"], json::array());
}

TEST_F(MediaRoutes, ProgressWatchesThePortAndHidesAPictureAlreadySeen) {
  const std::string empty = R"({"jobs":{},"preview":"","preview_for":"","preview_seq":0})";
  // A port below 1024, the API's own, and a port that is not a number (8188).
  for (const std::string& query : std::vector<std::string>{"port=80", fmt::format("port={}", port_), "port=abc"}) {
    const auto reply = call("GET", "/v1/tovan/media/progress?" + query, with_code());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, empty) << query;
  }
  EXPECT_FALSE(comfy_port_status_for_tests(80));
  EXPECT_FALSE(comfy_port_status_for_tests(static_cast<uint16_t>(port_)));

  FakeComfySocket fake;
  fake.script({comfy_text(R"({"type":"execution_start","data":{"prompt_id":"p"}})"), comfy_binary(1, 2, "png")},
              true);
  const std::string poll = fmt::format("/v1/tovan/media/progress?port={}", fake.port());
  // The guard's refusal starts nothing.
  EXPECT_EQ(call("GET", poll).status, 401);
  EXPECT_EQ(fake.connections(), 0u);
  // This poll starts the watcher and answers without waiting for it, so the state is still empty;
  // the next line polls until the picture has come in.
  EXPECT_EQ(call("GET", poll, with_code()).body, empty);
  ASSERT_TRUE(wait_until([&] { return get_json(poll + "&seen=0")["preview_seq"] == 1; }));
  const json seen = get_json(poll + "&seen=1");
  EXPECT_EQ(seen.dump(), R"({"jobs":{"p":{"status":"running"}},"preview":"","preview_for":"p","preview_seq":1})");
  // seen=x is no number and hides nothing. The fake's picture is the three letters "png", which
  // are cG5n in base64.
  EXPECT_EQ(get_json(poll + "&seen=x")["preview"], "data:image/png;base64,cG5n");
  // One watcher however often the phone polls.
  for (int i = 0; i < 5; ++i) get_json(poll);
  EXPECT_EQ(fake.client_ids().size(), 1u);
}

TEST_F(MediaRoutes, StartComfyStartsTheInstallWithItsLog) {
  // Both are there so the record can show that venv is taken before .venv.
  install_comfy({"venv", ".venv"});
  write_file(script_, json({{"record", record_.string()}}).dump());
  // A body is never read, whatever its type or shape.
  const auto reply = start("", {{"Content-Type", "application/json"}}, "{broken");
  // With no port in the query ComfyUI gets 8188, which a real one may hold on the machine running
  // the tests.
  if (reply.status == 409) GTEST_SKIP() << "something on this machine listens on 8188";
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path log = home_ / "Tovan" / "comfy8188.log";
  EXPECT_EQ(json::parse(reply.body), json({{"log", log.string()}, {"port", 8188}, {"started", true}}));
  const json record = wait_for_record();
  EXPECT_EQ(record["program"], (home_ / "ComfyUI" / "venv" / "bin" / "python").string());
  // main.py is given without a folder, so it is found only because the working directory is the
  // install's. ComfyUI is told to listen on loopback alone.
  EXPECT_EQ(record["argv"], json({"main.py", "--listen", "127.0.0.1", "--port", "8188"}));
  EXPECT_EQ(record["cwd"], (home_ / "ComfyUI").string());
  // Equal ids mean the child leads a session of its own, so a hangup of the server's terminal
  // doesn't reach it.
  EXPECT_EQ(record["sid"], record["pid"]);
  EXPECT_EQ(record["stdin"], "/dev/null");
  // The child is reaped once it ends: no zombie keeps its /proc entry.
  const fs::path proc = fs::path("/proc") / std::to_string(record["pid"].get<int>());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); }));
  EXPECT_EQ(read_file(log), "ComfyUI starting\nwarming up\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read or write the log, or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / "Tovan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next start empties the log; a text body changes nothing either.
  fs::remove(record_);
  write_file(log, std::string(1000, 'x'));
  // %2B is an encoded plus, so the port arrives as "+1024" and is read as 1024, the lowest one
  // allowed: the next test has 1023 refused.
  ASSERT_EQ(start("?port=%2B1024", {{"Content-Type", "text/plain"}}, "hello").status, 200);
  EXPECT_EQ(wait_for_record()["argv"][4], "1024");
  EXPECT_TRUE(wait_until([&] { return read_file(home_ / "Tovan" / "comfy1024.log") == "ComfyUI starting\nwarming up\n"; }));
  // Logs are kept per port: the start on 1024 writes comfy1024.log and leaves the 1000 characters
  // in comfy8188.log alone.
  EXPECT_EQ(read_file(log), std::string(1000, 'x'));

  // A link in the log's place is not followed: ComfyUI still starts, its
  // output goes nowhere, and the link's target stays as it was.
  fs::remove(record_);
  write_file(dir_ / "elsewhere", "keep");
  // create_symlink fails when the name is taken, so the earlier log goes first.
  fs::remove(home_ / "Tovan" / "comfy1024.log");
  fs::create_symlink(dir_ / "elsewhere", home_ / "Tovan" / "comfy1024.log");
  ASSERT_EQ(start("?port=1024").status, 200);
  EXPECT_EQ(wait_for_record()["argv"][4], "1024");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
}

TEST_F(MediaRoutes, StartComfyFindsItsPythonOrSaysWhyNot) {
  const auto error = [](std::string_view message) { return json({{"error", {{"message", message}}}}).dump(); };
  // No install yet.
  EXPECT_EQ(start("?port=1024").body, error("ComfyUI isn't installed in ~/ComfyUI on this box."));
  fs::create_directories(home_ / "ComfyUI");
  // The folder alone is not an install: without main.py the answer is still 404.
  EXPECT_EQ(start("?port=1024").status, 404);
  // Nothing is installed yet, so the 400 here and the 409 below show that the port is checked
  // before the install.
  for (const std::string& query : std::vector<std::string>{"?port=1023", "?port=0", fmt::format("?port={}", port_)}) {
    const auto reply = start(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, error("That port can't be used."));
  }
  FakeHttpServer busy;
  EXPECT_EQ(start(fmt::format("?port={}", busy.port())).body,
            error(fmt::format("Something is already running on port {}.", busy.port())));
  EXPECT_EQ(start(fmt::format("?port={}", busy.port())).status, 409);

  // Installed, but no venv and no python3 on PATH: "python" is not found either.
  install_comfy({});
  const auto failed = start("?port=1024");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error("Couldn't start ComfyUI: No such file or directory (os error 2)"));
  // These refusals stay out of the activity log.
  for (const auto& line : log_lines("err")) EXPECT_EQ(line.find("ComfyUI"), std::string::npos) << line;

  // python3 from PATH when no venv has one.
  write_file(script_, json({{"record", record_.string()}}).dump());
  fs::create_symlink(FAKE_PYTHON_BINARY, bin_ / "python3");
  ASSERT_EQ(start("?port=1024").status, 200);
  // The bare name shows that python3 was looked up through PATH.
  EXPECT_EQ(wait_for_record()["program"], "python3");
  // .venv when it is the only one.
  fs::remove(record_);
  // python3 is still in bin_, so this also shows that a venv goes before PATH.
  install_comfy({".venv"});
  ASSERT_EQ(start("?port=1024").status, 200);
  EXPECT_EQ(wait_for_record()["program"], (home_ / "ComfyUI" / ".venv" / "bin" / "python").string());
}

}  // namespace
}  // namespace tovan::test
