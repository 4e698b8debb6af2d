#pragma once
// The window as a test sees it: starts the real program in a sandbox, takes
// the one-time address it prints, exchanges it for the window's session and
// then calls commands (/__shell/invoke/<name>) and reads the window's events
// (/__shell/events) the way the page's bridge script does.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http.h"
#include "support/program.h"

namespace tovan::test {

struct CommandReply {
  bool ok = false;
  nlohmann::json value;  // the reply's value, or the rejection (usually the message text)
  int status = 0;        // the HTTP status of the call; 0 when nothing came back
};

class WindowClient {
 public:
  // Starts the program in the sandbox (settings must be written already) and
  // opens the window's session; check ready() before use.
  explicit WindowClient(ProgramSandbox& sandbox, std::vector<std::string> args = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~WindowClient();
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;

  bool ready() const { return !session_.empty(); }
  // Why the window could not be reached (for the test's failure message).
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  int window_port() const { return window_port_; }

  CommandReply invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The value of a call that must succeed; a failed test and null otherwise.
  nlohmann::json call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // The rejection text of a call that must fail; a failed test and "" otherwise.
  std::string rejection(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  // Opens the event stream; events sent from then on are kept in order.
  bool listen();
  // The payload of the next event of that name not yet taken; nullopt when
  // none comes in time. Events of other names are kept for their own waits.
  std::optional<nlohmann::json> next_event(std::string_view name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many events of that name arrived so far (taken or not).
  size_t events_seen(std::string_view name);

  // A plain request to the window's listener, Host and session header set.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {});

 private:
  struct Event {
    std::string name;
    std::string data;
    bool taken = false;
  };
  void parse_events();

  ProgramSandbox& sandbox_;
  pid_t pid_ = -1;
  int window_port_ = 0;
  std::string session_;
  std::string failure_;
  std::unique_ptr<LoopbackConnection> events_;
  size_t parsed_ = 0;  // bytes of the event stream already split into events
  std::vector<Event> seen_;
};

}  // namespace tovan::test
