// The agent tool server: its catalogue, the JSON-RPC framing, and the tools
// run through tools/call.
#include "agents/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "agents/browser_jobs.h"
#include "agents/pictures.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/settings.h"
#include "models/created_pictures.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parameters are taken by value, so they live in the coroutine's frame while it waits. The
// promise is shared, so a reply that arrives after the test gave up still has somewhere to go.
Task<void> run_rpc(std::shared_ptr<AppState> state, std::string text, std::shared_ptr<std::promise<ToolsRpcReply>> done) {
  auto reply = co_await handle_tools_rpc(state, std::move(text));
  done->set_value(std::move(reply));
}

// Returns at once with the future, which lets a test act while the tool is still waiting;
// make_with_phone depends on that. start_runtime runs on every call, so no test has to start the
// runtime itself.
std::future<ToolsRpcReply> rpc_async(std::shared_ptr<AppState> state, std::string text) {
  start_runtime();
  auto done = std::make_shared<std::promise<ToolsRpcReply>>();
  auto future = done->get_future();
  spawn_task(run_rpc(std::move(state), std::move(text), done));
  return future;
}

// A tool that hangs costs the test 30 seconds instead of blocking it for good. Status 0 matches
// none of the statuses expected here, so a timeout shows up as a failed check with its text.
ToolsRpcReply wait_reply(std::future<ToolsRpcReply> f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {0, "no reply in time"};
  return f.get();
}

// The path is built from the source folder, so the working directory doesn't matter. This parse
// throws on a malformed file, which fails the calling test.
json golden_catalogue() {
  const fs::path golden = fs::path(TOVAN_SOURCE_DIR) / "tests" / "agents" / "golden" / "agent-tools.json";
  return json::parse(test::read_file(golden));
}

// Each test gets a fresh state and its own temporary folder, but the list of wanted pictures
// outlives a fixture. It is therefore reset both before and after a test, or one test's leftover
// request could be answered by the next.
class AgentTools : public testing::Test {
 protected:
  AgentTools() {
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "data" / "settings.json";
    state_->settings = default_settings();
    reset_wanted_pictures_for_tests();
  }
  ~AgentTools() override { reset_wanted_pictures_for_tests(); }

  ToolsRpcReply rpc(std::string text) { return wait_reply(rpc_async(state_, std::move(text))); }
  // The result of one tools/call.
  json call(std::string_view name, const json& arguments) {
    // The id is fixed because the calls made through here run one after another, each waiting for
    // its reply.
    const json message = {{"jsonrpc", "2.0"},
                          {"id", 9},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    const auto reply = rpc(message.dump());
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a timeout the body isn't JSON; the parse then gives a discarded value, and indexing it
    // throws, which ends the test.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false)["result"];
  }
  static std::string text_of(const json& result) { return result["content"][0]["text"]; }
  // A successful result has no isError key at all, so its presence is checked first: indexing a
  // const json with a missing key is undefined.
  static bool failed(const json& result) { return result.contains("isError") && result["isError"] == true; }

  // Must stay declared before profile_, whose initializer reads its path. Destruction runs the
  // other way, so the variable is restored before the folder goes.
  test::TempDir dir_;
  test::ScopedEnv profile_{"USERPROFILE", dir_.path().c_str()};
  std::shared_ptr<AppState> state_;
};

// ---- the catalogue ----------------------------------------------------------

TEST(AgentToolCatalogue, MatchesTheGoldenFile) { EXPECT_EQ(list_tools(), golden_catalogue()); }

TEST(AgentToolCatalogue, OrderAndSchemaRules) {
  const json tools = list_tools()["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    // Counts the keys of a tool entry, so a fourth key fails here even if the golden file was
    // updated to match.
    EXPECT_EQ(tool.size(), 3u);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
  }
  // The numeric indexes below count into this list: 1 is browser_start, 3 is browser_action, 7 is
  // list_machines. Adding or moving a tool means changing them too.
  EXPECT_EQ(names, (std::vector<std::string>{"make_image", "browser_start", "browser_status", "browser_action",
                                             "browser_complete", "browser_cancel", "phone_files", "list_machines",
                                             "send_file", "drive_search", "drive_download", "print_file",
                                             "list_chats", "send_to_chat", "route"}));
  // Only properties, no "required", where an agent may call with nothing.
  for (size_t i : {6u, 7u, 9u, 12u}) EXPECT_FALSE(tools[i]["inputSchema"].contains("required")) << tools[i]["name"];
  // A tool without arguments still states an empty properties object instead of leaving the key
  // out.
  EXPECT_EQ(tools[7]["inputSchema"]["properties"], json::object());
  const json scope = tools[1]["inputSchema"]["properties"]["scope"];
  EXPECT_FALSE(scope["properties"]["actions"]["items"].contains("type"));
  EXPECT_EQ(scope["properties"]["actions"]["items"]["enum"].size(), 8u);
  EXPECT_FALSE(tools[3]["inputSchema"]["properties"]["action"].contains("type"));
  // Compared as a whole object, so an added maximum or description would fail. The limits of
  // max_seconds are looked up one by one, which leaves its other keys open.
  EXPECT_EQ(scope["properties"]["max_credits"], (json{{"type", "integer"}, {"minimum", 0}}));
  EXPECT_EQ(scope["properties"]["max_seconds"]["maximum"], 7200);
  EXPECT_EQ(scope["properties"]["max_seconds"]["minimum"], 1);
  EXPECT_EQ(scope["properties"]["sites"]["description"],
            "Exact hosts or wildcard subdomains, for example example.com and *.example.com.");
}

// ---- framing ----------------------------------------------------------------

TEST_F(AgentTools, FramingTable) {
  // Bodies are compared as exact text. That works because nlohmann::json keeps object keys sorted,
  // which is why "error" comes before "id" and "jsonrpc" comes last or next to last.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string message;
    int status;
    std::string body;
  };
  // Whether the id key is there decides between request and notification: without it the reply is
  // 202 with no body, even for tools/call. An id of null is refused with 400, while 0 is an
  // ordinary id and is echoed. An unknown method is a JSON-RPC error, but an unknown tool is a
  // result with isError; "Route" fails because names are case sensitive. A protocolVersion that is
  // a string comes back as sent, here "2024-11-05"; a missing or numeric one gives "2025-03-26".
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"browser_start"}})", 202, ""},
      {"{", 400, parse_error},
      {"", 400, parse_error},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, invalid},
      {R"("ping")", 400, invalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, invalid},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", 200, R"({"id":{"x":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", 200, R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"ping"})", 200, R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/lists"})", 200,
       R"({"error":{"code":-32601,"message":"No such method: tools/lists"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5})", 200,
       R"({"error":{"code":-32601,"message":"No such method: "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", 200,
       R"({"id":6,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"tovan","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", 200,
       R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"tovan","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":20241105}})", 200,
       R"({"id":8,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"tovan","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Route"}})", 200,
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"No tool called Route","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})", 200,
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"No tool called ","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    const auto reply = rpc(c.message);
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.body, c.body) << c.message;
  }
  const auto listed = rpc(R"({"jsonrpc":"2.0","id":11,"method":"tools/list"})");
  // Compared after parsing, so the layout of the golden file makes no difference.
  EXPECT_EQ(json::parse(listed.body)["result"], golden_catalogue());
  // A notification runs nothing: no job was made.
  EXPECT_FALSE(fs::exists(browser_jobs_path(state_->settings_path)));
}

// ---- browser tools ----------------------------------------------------------

TEST_F(AgentTools, BrowserToolsRunTheJobOperations) {
  // Without a goal the start must fail. The message only has to be non-empty; its wording isn't
  // fixed here.
  const json bad = call("browser_start", json::object());
  EXPECT_TRUE(failed(bad));
  EXPECT_FALSE(text_of(bad).empty());

  // The inner braces around "example.com" make a one-element array, not a string.
  const json started = call("browser_start", {{"goal", "Find the invoice"},
                                              {"acceptance", "The PDF is downloaded"},
                                              {"scope", {{"sites", {"example.com"}}, {"max_credits", 0}}}});
  ASSERT_FALSE(failed(started)) << started;
  // One key means the result holds just its content, with no isError beside it.
  EXPECT_EQ(started.size(), 1u);
  // The tool's text is itself a JSON document, so it needs a second parse after the one for the
  // reply.
  const json job = json::parse(text_of(started));
  const std::string id = job["id"];
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["requested_by"], "Tovan agent");

  const json status = call("browser_status", {{"job_id", id}});
  EXPECT_EQ(json::parse(text_of(status))["id"], id);
  // A job waiting for approval takes no actions; the message is the operation's own.
  const json action = call("browser_action", {{"job_id", id}, {"idempotency_key", "k1"}, {"action", "read"},
                                              {"args", json::object()}});
  EXPECT_TRUE(failed(action));
  // The refused action left the job as it was, so completing it still meets the status "pending"
  // and names it.
  const json complete = call("browser_complete", {{"job_id", id}, {"summary", "done"}});
  EXPECT_EQ(text_of(complete), "That browser job is pending.");
  EXPECT_TRUE(failed(complete));
  // Cancelling works on a pending job too. It ends as "blocked", and permission_revoked stays
  // false.
  const json cancelled = call("browser_cancel", {{"job_id", id}});
  EXPECT_EQ(json::parse(text_of(cancelled))["status"], "blocked");
  EXPECT_EQ(json::parse(text_of(cancelled))["permission_revoked"], false);
  // Wrongly typed arguments read as empty texts.
  EXPECT_EQ(text_of(call("browser_status", {{"job_id", 5}})), "No browser job with that id.");
}

// ---- make_image -------------------------------------------------------------

const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "small picture";

// Starts the tool with the phone counted as open, and answers for the phone.
json make_with_phone(std::shared_ptr<AppState> state, const json& arguments,
                     std::expected<std::string, std::string> answer) {
  // Has to come before the call: this is what makes the phone count as open when the tool looks
  // for it.
  hand_out_wanted_pictures();
  const json message = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "make_image"}, {"arguments", arguments}}}};
  // Sent without waiting, because the tool replies only once the picture below has been answered.
  // A blocking call would sit here until its timeout.
  auto reply = rpc_async(state, message.dump());
  std::vector<std::string> ids;
  EXPECT_TRUE(test::wait_until([&] {
    ids = wanted_picture_ids();
    return !ids.empty();
  }));
  // front() on an empty vector is undefined, so a tool that never asked skips the answer; its own
  // reply is still collected and returned. Taking the first id assumes that no other request is
  // open, which the fixture's reset provides.
  if (!ids.empty()) { EXPECT_TRUE(answer_wanted_picture(ids.front(), std::move(answer))); }
  return json::parse(wait_reply(std::move(reply)).body, nullptr, false)["result"];
}

// Uses the plain call with nobody answering for a phone, so each refusal has to come from the
// arguments alone.
TEST_F(AgentTools, MakeImageRefusesBeforeAsking) {
  const fs::path folder = dir_.path() / "folder";
  fs::create_directories(folder);
  const fs::path fifo = dir_.path() / "pipe";
  // Opening a pipe for reading normally blocks until a writer appears, so the tool has to look at
  // the kind of file first. The call is asserted, since without the pipe its case would test a
  // missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_.path() / "big.png";
  test::write_file(big, "");
  // One byte past the limit is the smallest size that must be refused. resize_file needs an
  // existing file, hence the empty write before it.
  fs::resize_file(big, k_tool_image_limit + 1);
  const fs::path missing = dir_.path() / "missing.png";
  struct Case {
    json arguments;
    std::string text;
  };
  // A blank prompt and one of the wrong type get the same message as a missing one. /dev/zero
  // never ends, so reading it until end of file would not return.
  const std::vector<Case> cases = {
      {json::object(), "Say what to draw in prompt."},
      {{{"prompt", "  \n "}}, "Say what to draw in prompt."},
      {{{"prompt", 7}}, "Say what to draw in prompt."},
      {{{"prompt", "a cat"}, {"images", {missing.string()}}},
       "Couldn't read " + missing.string() + ": No such file or directory"},
      {{{"prompt", "a cat"}, {"images", {folder.string()}}},
       "Couldn't read " + folder.string() + ": it is not a regular file"},
      {{{"prompt", "a cat"}, {"images", {fifo.string()}}},
       "Couldn't read " + fifo.string() + ": it is not a regular file"},
      {{{"prompt", "a cat"}, {"images", {"/dev/zero"}}}, "Couldn't read /dev/zero: it is not a regular file"},
      {{{"prompt", "a cat"}, {"images", {big.string()}}},
       "Couldn't read " + big.string() + ": it is larger than 20 MiB"},
  };
  for (const auto& c : cases) {
    const json result = call("make_image", c.arguments);
    EXPECT_TRUE(failed(result)) << c.arguments;
    EXPECT_EQ(text_of(result), c.text) << c.arguments;
  }
  // No refused call may leave a request behind for the phone to pick up.
  EXPECT_TRUE(wanted_picture_ids().empty());
}

TEST_F(AgentTools, MakeImageSavesWhatThePhoneMade) {
  const fs::path source = dir_.path() / "source.png";
  test::write_file(source, k_png);
  // Neither "out" nor "deeper" exists yet, so a successful save shows that missing folders are
  // created.
  const fs::path target = dir_.path() / "out" / "deeper" / "cat.png";
  // The number 3 among the images is not a path; the call still succeeds, so such an entry doesn't
  // spoil the others.
  const json saved = make_with_phone(state_, {{"prompt", "a cat"}, {"images", {source.string(), 3}},
                                                     {"save_to", target.string()}},
                                     base64_encode(k_png));
  EXPECT_FALSE(failed(saved)) << saved;
  EXPECT_EQ(text_of(saved), "Saved the picture to " + target.string());
  EXPECT_EQ(test::read_file(target), k_png);

  // Only spaces in save_to: the created folder, under a name of its own.
  const json made = make_with_phone(state_, {{"prompt", "a dog"}, {"save_to", "   "}}, base64_encode(k_png));
  ASSERT_FALSE(failed(made)) << made;
  const std::string text = text_of(made);
  const std::string prefix = "Saved the picture to " + (created_dir() / "agent-").string();
  EXPECT_TRUE(text.starts_with(prefix) && text.ends_with(".png")) << text;
  // The name isn't known beforehand, so the path is what remains of the text after the fixed
  // words.
  EXPECT_EQ(test::read_file(text.substr(std::string("Saved the picture to ").size())), k_png);

  // Aims at the cat picture saved above. The spaces and "!" make the answer invalid Base64, and
  // the old bytes must survive, so nothing may be written before decoding succeeds.
  const json unreadable = make_with_phone(state_, {{"prompt", "a bird"}, {"save_to", target.string()}},
                                          std::string("not base64!"));
  EXPECT_TRUE(failed(unreadable));
  EXPECT_TRUE(text_of(unreadable).starts_with("The picture came back unreadable: ")) << unreadable;
  EXPECT_EQ(test::read_file(target), k_png);

  // A folder where the file should go: the write fails and leaves nothing behind.
  const fs::path blocked = dir_.path() / "blocked";
  fs::create_directories(blocked / "x.png");
  const json refused = make_with_phone(state_, {{"prompt", "a fish"}, {"save_to", (blocked / "x.png").string()}},
                                       base64_encode(k_png));
  EXPECT_TRUE(failed(refused));
  EXPECT_TRUE(text_of(refused).starts_with("Couldn't save to " + (blocked / "x.png").string() + ": ")) << refused;
  // The one entry allowed is the folder x.png itself; a leftover temporary file would make it two.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocked)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Nothing is written between the three calls, so reserving a name must itself take it. With the
// number 5 the names run agent-5.png, agent-5-1.png, agent-5-2.png.
TEST(AgentPictureNames, DefaultNameIsTakenExclusively) {
  test::TempDir dir;
  auto first = reserve_agent_picture(dir.path(), 5);
  auto second = reserve_agent_picture(dir.path(), 5);
  auto third = reserve_agent_picture(dir.path(), 5);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "agent-5.png");
  EXPECT_EQ(second->filename(), "agent-5-1.png");
  EXPECT_EQ(third->filename(), "agent-5-2.png");
  // A folder that doesn't exist must give an error, not a hunt through ever higher suffixes.
  auto missing = reserve_agent_picture(dir.path() / "nowhere", 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't save to ")) << missing.error();
}

}  // namespace
}  // namespace tovan
