#pragma once
// The running program with its window for the command tests: settings written
// by the test, fake tools on PATH (only the sandbox's bin folder and the
// system's own), outside services at loopback fakes, the relay off unless a
// test points it at the fake relay.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/window_client.h"

namespace tovan::test {

class RunningWindow {
 public:
  // settings: keys over the defaults (a free port, relay off, Ollama at a
  // dead loopback port, Claude Desktop off).
  explicit RunningWindow(const nlohmann::json& settings = nlohmann::json::object()) {
    api_port = free_tcp_port();
    nlohmann::json s = {{"port", api_port},
                        {"use_bridge", false},
                        {"ollama_url", "http://127.0.0.1:1"},
                        {"use_claude_desktop", false}};
    for (auto& [k, v] : settings.items()) s[k] = v;
    api_port = s["port"].get<int>();
    std::filesystem::create_directories(box.data_dir());
    write_file(box.data_dir() / "settings.json", s.dump());
    std::filesystem::create_directories(bin());
    // The keep-running query and autostart must not reach the real scheduler.
    fake("systemctl", "exit 1\n");
    box.set_env("PATH", bin().string() + ":/usr/bin:/bin");
  }

  std::filesystem::path bin() const { return box.root() / "bin"; }
  std::filesystem::path home() const { return box.root() / "home"; }

  // A shell script on PATH under that name.
  void fake(const std::string& name, const std::string& body) {
    const auto path = bin() / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
  }

  // Service addresses over the test build's defaults (all at a dead port).
  void services(const nlohmann::json& table) {
    const auto file = box.root() / "overrides.json";
    write_file(file, nlohmann::json{{"services", table}}.dump());
    box.set_env("TOVAN_TEST_OVERRIDES", file.string());
  }

  WindowClient& start() {
    window = std::make_unique<WindowClient>(box);
    EXPECT_TRUE(window->ready()) << window->failure();
    return *window;
  }

  nlohmann::json state() { return window->call("get_state"); }

  ProgramSandbox box;
  int api_port = 0;
  std::unique_ptr<WindowClient> window;
};

}  // namespace tovan::test
