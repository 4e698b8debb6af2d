#pragma once
// A scripted stand-in for the browser extension. It speaks the extension's
// three routes with the access code: it polls for work, answers approvals,
// takes commands and reports on them as its script says, misbehaviour
// included. An upload's Base64 is checked and hashed as it streams in, so a
// file of hundreds of MiB never sits in the test's memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::test {

// What the extension does with a command it is handed.
enum class ExtensionMove {
  complete,         // reports completed, with the page it is on and one evidence entry
  fail,             // reports failed, with an error
  block,            // reports blocked, with an error
  report_twice,     // reports completed, then sends the same report again
  never_report,     // takes the command and says nothing
  unknown_command,  // reports completed on a command id it was never given
  many_evidence,    // reports completed with 100 evidence entries
  oversized_page,   // reports completed with a page over 4 MiB written compactly
};

// The Base64 of an upload, as it arrived.
struct ExtensionUpload {
  uint64_t size = 0;      // bytes it decodes to
  std::string sha256;     // of those bytes, lower-case hex
  bool valid = true;      // the standard alphabet, padded, nothing after the padding
};

// One poll's answer.
struct ExtensionPoll {
  int status = 0;          // 0: no reply, or one broken off
  nlohmann::json message;  // the reply; a Base64 value over 1 MiB is left out ("")
  std::optional<ExtensionUpload> upload;
  std::string kind() const;  // "approval", "command", "idle", or "" for anything else
};

// A report sent and the program's answer.
struct ExtensionReport {
  nlohmann::json body;
  int status = 0;
  nlohmann::json reply;
};

class FakeExtension {
 public:
  FakeExtension(int port, std::string access_code);

  // How approvals are answered: allow true approves, false blocks.
  void set_approval(bool allow) { allow_ = allow; }
  // What to do with commands of that action (default: complete).
  void script(const std::string& action, ExtensionMove move) { moves_[action] = move; }

  // One poll, answered as scripted.
  ExtensionPoll step();
  // Polls until a poll hands out something the test waits for; nothing at the timeout.
  std::optional<ExtensionPoll> step_until(const std::function<bool(const ExtensionPoll&)>& wanted,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Polls until a command of that action comes.
  std::optional<ExtensionPoll> next_command(const std::string& action,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The routes on their own, for a test that answers by hand.
  ExtensionPoll poll();
  ExtensionReport approve(const std::string& job_id, const nlohmann::json& allow);
  ExtensionReport report(const nlohmann::json& body);

  const std::vector<ExtensionPoll>& polls() const { return polls_; }
  const std::vector<ExtensionReport>& reports() const { return reports_; }

 private:
  void carry_out(const ExtensionPoll& poll);

  int port_;
  std::string code_;
  bool allow_ = true;
  std::string url_ = "https://example.com/";
  std::map<std::string, ExtensionMove> moves_;
  std::vector<ExtensionPoll> polls_;
  std::vector<ExtensionReport> reports_;
};

// The lower-case hex SHA-256 of a file's bytes, read a piece at a time.
std::string sha256_of_file(const std::string& path);

}  // namespace tovan::test
