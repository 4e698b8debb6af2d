// The window's own ask through the running program's chat API, answered by a
// loopback provider or a fake `claude`, with two-step verification on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>

#include "commands/running_window.h"
#include "support/claude_env.h"
#include "support/fake_http.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view k_ask_code = "tovan-abcd-efgh-jkmn";

// Without an ask_id the key is still sent, holding null.
json ask_args(const std::string& model, const json& ask_id = nullptr) {
  return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"folder", nullptr}, {"askId", ask_id}};
}

// Sends the whole body as one piece with no delay.
test::FakeAnswer whole(const json& body) {
  test::FakeAnswer answer;
  answer.pieces.push_back({0, body.dump()});
  return answer;
}

// Holds a fake provider and the running program that is pointed at it. The provider is declared
// first, so it is destroyed last and is still there while the program shuts down.
class DesktopAsk : public testing::Test {
 protected:
  // The model name picks the answer, and it arrives without its prefix: "openai/plain" is asked
  // for as "plain". A body that isn't JSON leaves the name empty and falls through to the 500 at
  // the end, as does a model not named here.
  void SetUp() override {
    provider.answer([](const test::FakeRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string model = body.is_object() ? body.value("model", "") : "";
      if (model == "plain") return test::openai_whole_answer("Hello there");
      if (model == "no-choices") return whole({{"id", "x"}});
      if (model == "empty-choices") return whole({{"choices", json::array()}});
      if (model == "parts")
        return whole({{"choices", {{{"message", {{"content", {{{"type", "text"}, {"text", "a"}}}}}}}}}});
      // An error that is not the API's error body: the answer is read as any other.
      if (model == "other-error")
        return whole({{"error", "plain"}, {"choices", {{{"message", {{"content", "x"}}}}}}});
      if (model == "images")
        return whole({{"choices", {{{"message", {{"content", "pic"}}}}}}, {"tovan_images", {"QUJD", {{"k", 1}}}}});
      if (model == "slow") {
        test::FakeAnswer slow = test::openai_whole_answer("late");
        // Two minutes is longer than the 90 seconds ask_later() waits, so a reply that comes in
        // time can't be this answer.
        slow.pieces[0].delay_ms = 120'000;
        return slow;
      }
      return test::error_answer(500, R"({"detail":"no such model here"})");
    });
  }
  // Keys in extra replace the defaults of the same name, which is how a test sets a port of its
  // own. The service address is handed over before the program starts.
  test::WindowClient& start(const json& extra = json::object()) {
    json settings = {{"access_code", k_ask_code},
                     {"require_2fa", true},
                     {"totp_secret", "JBFHX9CSUMMI2IFV"},
                     {"openai_key", "sk-test-key"},
                     {"use_openai", true}};
    for (auto& [k, v] : extra.items()) settings[k] = v;
    running = std::make_unique<test::RunningWindow>(settings);
    running->services({{"openai", provider.server.base_url()}});
    return running->start();
  }
  // The ask's reply, started now and awaited later.
  std::future<test::CommandReply> ask_later(const json& args) {
    // Runs on a thread of its own, so the test can stop the ask while it is pending. The arguments
    // are captured by copy because the caller's temporary is gone by the time the thread reads
    // them.
    return std::async(std::launch::async, [this, args] {
      return running->window->invoke("desktop_ask", args, std::chrono::seconds(90));
    });
  }
  // The model refresh asks the provider too; only chat requests count here.
  bool chat_requests_reach(size_t count) {
    return test::wait_until([&] {
      const auto seen = provider.server.requests();
      return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const test::FakeRequest& r) {
               return r.path == "/v1/chat/completions";
             })) >= count;
    }, std::chrono::seconds(60));
  }
  test::FakeProvider provider;
  std::unique_ptr<test::RunningWindow> running;
};

TEST_F(DesktopAsk, AnswersComeBackAsTextAndPictures) {
  auto& window = start();
  // A reply without choices, or whose content is a list of parts and not a string, is a successful
  // ask with empty text. Pictures are passed on just as the provider sent them, even an entry that
  // is an object, and images is null when there are none.
  const struct {
    std::string model;
    json reply;
  } cases[] = {
      {"openai/plain", {{"images", nullptr}, {"text", "Hello there"}}},
      {"openai/no-choices", {{"images", nullptr}, {"text", ""}}},
      {"openai/empty-choices", {{"images", nullptr}, {"text", ""}}},
      {"openai/parts", {{"images", nullptr}, {"text", ""}}},
      {"openai/images", {{"images", {"QUJD", {{"k", 1}}}}, {"text", "pic"}}},
      {"openai/other-error", {{"images", nullptr}, {"text", "x"}}},
  };
  for (const auto& c : cases) {
    const auto reply = window.invoke("desktop_ask", ask_args(c.model, "id-" + c.model));
    EXPECT_TRUE(reply.ok) << c.model << ": " << reply.value;
    EXPECT_EQ(reply.value, c.reply) << c.model;
  }
  // The chat API's own refusal is the message as it stands.
  const auto refused = window.invoke("desktop_ask", ask_args("nobody/none"));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string() && !refused.value.get<std::string>().empty()) << refused.value;

  auto requests = provider.server.requests();
  // The request list also holds the program's model refresh, so it is cut down to chat requests
  // before the first one is looked at.
  std::erase_if(requests, [](const test::FakeRequest& r) { return r.path != "/v1/chat/completions"; });
  ASSERT_FALSE(requests.empty());
  // The x-tovan-local header must not be passed on to an outside provider.
  for (const auto& request : requests) EXPECT_FALSE(request.header("x-tovan-local")) << request.target;
  const json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["messages"], json::parse(R"([{"role":"user","content":"Hi"}])"));
  // Nothing logged holds the access code.
  EXPECT_EQ(test::read_file(running->box.log_file()).find(k_ask_code), std::string::npos);
}

// Two asks share the id "same". The second one ends the first, a stop call ends the second, and an
// ask that has finished can no longer be stopped.
TEST_F(DesktopAsk, AnAskIsStoppedByItsIdOrByALaterAskOfTheSameId) {
  auto& window = start();
  // Stopping an empty or unknown id answers false and is not an error.
  EXPECT_EQ(window.call("desktop_ask_stop", {{"askId", ""}}), false);
  EXPECT_EQ(window.call("desktop_ask_stop", {{"askId", "never"}}), false);

  auto first = ask_later(ask_args("openai/slow", "same"));
  // The first ask must have reached the provider before the second is sent. Otherwise the two
  // could arrive in either order, and the second might be the one that is stopped.
  ASSERT_TRUE(chat_requests_reach(1));
  auto second = ask_later(ask_args("openai/slow", "same"));
  const auto stopped = first.get();
  EXPECT_TRUE(stopped.ok);
  // A stopped ask counts as a success with empty text, so a caller has to look at the stopped key
  // and not only at ok.
  EXPECT_EQ(stopped.value, (json{{"stopped", true}, {"text", ""}}));

  ASSERT_TRUE(chat_requests_reach(2));
  EXPECT_EQ(window.call("desktop_ask_stop", {{"askId", "same"}}), true);
  EXPECT_EQ(second.get().value, (json{{"stopped", true}, {"text", ""}}));

  EXPECT_EQ(window.call("desktop_ask", ask_args("openai/plain", "done"))["text"], "Hello there");
  // The id is forgotten once its ask has ended, so there is nothing left to stop.
  EXPECT_EQ(window.call("desktop_ask_stop", {{"askId", "done"}}), false);
}

TEST_F(DesktopAsk, StoppingAClaudeCodeAskEndsItsWholeProcessGroup) {
  // The process id in the name keeps test programs that run side by side apart. An old record is
  // removed first, or the wait below could pick up process ids from an earlier run.
  const fs::path record = fs::temp_directory_path() / fmt::format("tovan-ask-record-{}.json", ::getpid());
  fs::remove(record);
  // The fixture's start() isn't used here because the fake claude and its script have to be in
  // place between making the program and starting it. The lambda is called at once and hands back
  // the started window.
  auto& window = [&]() -> test::WindowClient& {
    running = std::make_unique<test::RunningWindow>(json{{"access_code", k_ask_code}, {"require_2fa", true}});
    fs::create_symlink(FAKE_CLAUDE_BINARY, running->bin() / "claude");
    const fs::path script = running->box.root() / "claude-script.json";
    test::write_file(script, json{{"stall", true}, {"grandchild", true}, {"record", record.string()}}.dump());
    running->box.set_env("FAKE_CLAUDE_SCRIPT", script.string());
    return running->start();
  }();
  auto asked = ask_later(ask_args("claude-cli/opus", "cc"));
  json seen;
  // The record may be missing or half written when it is read. Parsing without exceptions then
  // gives a value that isn't an object, and the loop tries again.
  ASSERT_TRUE(test::wait_until([&] {
    seen = json::parse(test::read_file(record), nullptr, false);
    return seen.is_object() && seen.contains("grandchild");
  }, std::chrono::seconds(20)));
  const pid_t pid = seen["pid"].get<pid_t>();
  const pid_t grandchild = seen["grandchild"].get<pid_t>();
  // The run is recorded under its ask id only once it started; wait for the
  // stop to find it.
  bool stopped = false;
  ASSERT_TRUE(test::wait_until([&] {
    stopped = window.call("desktop_ask_stop", {{"askId", "cc"}}).get<bool>();
    return stopped;
  }));
  EXPECT_TRUE(test::process_gone(pid));
  // Ending only the direct child would leave this process running, so both are checked.
  EXPECT_TRUE(test::process_gone(grandchild));
  EXPECT_EQ(asked.get().value, (json{{"stopped", true}, {"text", ""}}));
  fs::remove(record);
}

TEST_F(DesktopAsk, WithoutItsOwnServerEveryAskFailsSoonAndSaysSo) {
  // The port is taken (bound, never listening): the program's server cannot
  // start there, and a connection to it is refused.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // With the socket bound to every IPv4 address, the program can't bind the same port, whether it
  // asks for loopback or for all addresses.
  ASSERT_GE(holder, 0);
  const int port = test::free_tcp_port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Another process could take the free port between the lookup and this call; the test then stops
  // here instead of going on with a wrong setup.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto& window = start({{"port", port}});
  const std::string message = window.rejection("desktop_ask", ask_args("openai/plain"));
  // Only the start of the message is compared, since the rest depends on how the connection
  // failed.
  EXPECT_TRUE(message.starts_with("Tovan's own server didn't answer: ")) << message;
  ::close(holder);
}

}  // namespace
}  // namespace tovan
