// The agent tools for routes, phone files, linked PCs, printing and chats, and
// the window's picture maker, each against loopback fakes of the services and
// PCs it talks to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "agents/chat_tools.h"
#include "agents/pc_tools.h"
#include "agents/pictures.h"
#include "agents/route_tool.h"
#include "agents/tools.h"
#include "core/async.h"
#include "core/codes.h"
#include "core/local_call.h"
#include "core/settings.h"
#include "peers/machines.h"
#include "support/fake_http.h"
#include "tool_call.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;
using test::FakeRequest;

// A file with its folders made.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

FakeAnswer json_answer(int status, std::string body) { return FakeAnswer{status, "application/json", {}, 0, {{0, std::move(body)}}}; }

class MoreTools : public testing::Test {
 protected:
  MoreTools() {
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "data" / "settings.json";
    fs::create_directories(state_->settings_path.parent_path());
    state_->settings = default_settings();
    state_->settings.bridge_url.clear();
  }

  // The result of one tools/call: {text, is_error}.
  ToolResult call(std::string_view name, const json& arguments) {
    return test::call_tool(state_, name, arguments, std::chrono::seconds(30));
  }

  test::TempDir dir_;
  test::ScopedEnv profile_{"USERPROFILE", dir_.path().c_str()};
  std::shared_ptr<AppState> state_;
};

// ---- route ------------------------------------------------------------------

TEST(RouteNumbers, ReadingAndWriting) {
  struct Read {
    std::string text;
    std::optional<double> value;
  };
  const Read reads[] = {{"52.52", 52.52}, {"+13.405", 13.405}, {"-1e2", -100}, {"1E-1", 0.1}, {".5", 0.5},
                        {"nan", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt},
                        {"1e400", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
                        {"12a", std::nullopt}, {" 1", std::nullopt}};
  for (const auto& r : reads) EXPECT_EQ(read_decimal(r.text), r.value) << r.text;
  EXPECT_EQ(shortest_number(52.0), "52");
  EXPECT_EQ(shortest_number(13.405), "13.405");
  EXPECT_EQ(shortest_number(-0.1), "-0.1");
  EXPECT_EQ(shortest_number(1e21), "1000000000000000000000");
  EXPECT_EQ(whole_minutes(90), 2);
  EXPECT_EQ(whole_minutes(89), 1);
  EXPECT_EQ(whole_minutes(-90), -2);
  EXPECT_EQ(whole_minutes(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(whole_minutes(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(whole_minutes(std::nan("")), 0);
  const json steps = json::parse(R"([{"distance":800,"name":"Exact"},{"distance":801,"name":""},
    {"distance":900.5,"name":"A 9"},"x",{"distance":"2000","name":"Text"},{"distance":5000,"name":"A 9"}])");
  EXPECT_EQ(main_road_names(&steps), (std::vector<std::string>{"A 9", "A 9"}));
  EXPECT_TRUE(main_road_names(nullptr).empty());
}

class RouteTool : public MoreTools {
 protected:
  RouteTool() {
    services_.set("geocoding", service_.base_url());
    services_.set("routing", service_.base_url());
  }
  std::vector<FakeRequest> lookups() const {
    std::vector<FakeRequest> out;
    for (auto& r : service_.requests())
      if (r.path == "/search") out.push_back(r);
    return out;
  }
  test::ScopedTimings timings_{{"geocoding_gap", 0}};
  FakeHttpServer service_;
  test::ScopedServices services_;
};

TEST_F(RouteTool, CoordinatesAndSearchedPlaces) {
  service_.on("GET", "/search", [](const FakeRequest& r) {
    if (r.target.find("q=Berlin%2C%20Germany") != std::string::npos)
      return json_answer(200, R"([{"lat":"52.5","lon":"13.4","display_name":"Berlin, Deutschland"}])");
    return json_answer(200, R"([{"lat":"+48.1","lon":"11.5e0"}])");
  });
  service_.otherwise([](const FakeRequest&) {
    return json_answer(200, R"({"routes":[{"duration":90,"distance":1609.344,"legs":[{"steps":[
      {"distance":800,"name":"Short"},{"distance":12000,"name":"A 9"},{"distance":20000,"name":"A 99"}]}]}]})");
  });
  auto answer = call("route", {{"from", " 52, 13 "}, {"to", "Berlin, Germany"}});
  ASSERT_FALSE(answer.is_error) << answer.text;
  EXPECT_EQ(answer.text,
            "2 min, 1.0 miles by car.\nFrom: 52, 13\nTo: Berlin, Deutschland\nMain roads: A 9 → A 99\n"
            "Map: https://www.google.com/maps/dir/?api=1&origin=52,13&destination=52.5,13.4&travelmode=driving");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);  // the pair needs no lookup
  EXPECT_EQ(requests[0].target, "/search?format=json&limit=1&q=Berlin%2C%20Germany");
  EXPECT_EQ(requests[0].header("user-agent"), route_user_agent());
  EXPECT_TRUE(route_user_agent().starts_with("TovanDesktop/1 ("));
  EXPECT_EQ(requests[1].target, "/route/v1/driving/13,52;13.4,52.5?overview=false&steps=true");
  EXPECT_EQ(requests[1].header("user-agent"), route_user_agent());

  // A comma between a number and a name: searched whole; the label falls back
  // to the place; no long step gives "n/a"; 89 s is one minute.
  service_.clear_requests();
  service_.otherwise([](const FakeRequest&) { return json_answer(200, R"({"routes":[{"duration":89,"distance":0}]})"); });
  answer = call("route", {{"from", "52.5, Berlin"}, {"to", "it's Ünter"}});
  ASSERT_FALSE(answer.is_error) << answer.text;
  EXPECT_EQ(answer.text,
            "1 min, 0.0 miles by car.\nFrom: 52.5, Berlin\nTo: it's Ünter\nMain roads: n/a\n"
            "Map: https://www.google.com/maps/dir/?api=1&origin=48.1,11.5&destination=48.1,11.5&travelmode=driving");
  const auto looked = lookups();
  ASSERT_EQ(looked.size(), 2u);
  EXPECT_EQ(looked[0].target, "/search?format=json&limit=1&q=52.5%2C%20Berlin");
  EXPECT_EQ(looked[1].target, "/search?format=json&limit=1&q=it%27s%20%C3%9Cnter");
}

TEST_F(RouteTool, FailuresTable) {
  FakeHttpServer closed;
  const std::string twenty_mib(20u << 20, ' ');
  struct Case {
    FakeAnswer lookup;
    FakeAnswer route;
    std::string from, to;
    std::string text;
  };
  const FakeAnswer found = json_answer(200, R"([{"lat":"1","lon":"2"}])");
  const FakeAnswer a_route = json_answer(200, R"({"routes":[{"duration":60}]})");
  const Case cases[] = {
      {found, a_route, "Here", "   ", "Give both from and to."},
      {json_answer(200, "[]"), a_route, "  Nowhere Town ", "b", "Couldn't find \"Nowhere Town\". Try a fuller address."},
      {json_answer(500, R"({"error":"busy"})"), a_route, "a", "b", "Couldn't find \"a\". Try a fuller address."},
      {json_answer(200, "<html>"), a_route, "a", "b", "Couldn't read the lookup for a: the answer is not JSON"},
      {json_answer(200, R"([{"lat":1,"lon":"2"}])"), a_route, "a", "b", "bad lookup"},
      {json_answer(200, R"([{"lat":"nan","lon":"2"}])"), a_route, "a", "b", "bad lookup"},
      {FakeAnswer{200, "application/json", {}, 0, {{0, "[" + twenty_mib + "]"}}}, a_route, "a", "b",
       "Couldn't read the lookup for a: the answer is larger than 16 MiB"},
      {found, json_answer(400, R"({"code":"NoRoute","message":"Impossible route"})"), "a", "b",
       "No driving route between those places."},
      {found, json_answer(200, R"({"routes":[]})"), "a", "b", "No driving route between those places."},
      {found, json_answer(200, "oops"), "a", "b", "Couldn't read the route: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.on("GET", "/search", c.lookup);
    service_.otherwise([&](const FakeRequest&) { return c.route; });
    const auto answer = call("route", {{"from", c.from}, {"to", c.to}});
    EXPECT_TRUE(answer.is_error) << c.text;
    EXPECT_EQ(answer.text, c.text);
  }
  // Nothing asked when an argument is blank.
  service_.clear_requests();
  EXPECT_EQ(call("route", {{"from", "a"}}).text, "Give both from and to.");
  EXPECT_TRUE(service_.requests().empty());
  // A service that can't be reached.
  services_.set("geocoding", "http://127.0.0.1:1");
  EXPECT_TRUE(call("route", {{"from", "a"}, {"to", "b"}}).text.starts_with("Couldn't look up a: "));
  services_.set("geocoding", service_.base_url());
  services_.set("routing", "http://127.0.0.1:1");
  service_.on("GET", "/search", found);
  EXPECT_TRUE(call("route", {{"from", "a"}, {"to", "b"}}).text.starts_with("Couldn't get a route: "));
}

TEST_F(RouteTool, LookupsAreSpacedProcessWide) {
  timings_.set("geocoding_gap", 200);
  service_.on("GET", "/search", json_answer(200, R"([{"lat":"1","lon":"2"}])"));
  service_.otherwise([](const FakeRequest&) { return json_answer(200, R"({"routes":[{"duration":60}]})"); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(call("route", {{"from", "a"}, {"to", "b"}}).is_error);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(190));
  EXPECT_EQ(lookups().size(), 2u);
}

// ---- phone_files ------------------------------------------------------------

void set_file_time(const fs::path& path, int64_t ms) {
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PhoneFileAges, Table) {
  constexpr int64_t s = 1000, m = 60 * s, h = 60 * m;
  const std::pair<int64_t, std::string> cases[] = {
      {-5 * m, "just now"}, {0, "just now"},        {59 * s, "just now"},         {60 * s, "1 min ago"},
      {59 * m + 59 * s, "59 min ago"}, {h, "1 h ago"}, {47 * h + 59 * m, "47 h ago"}, {48 * h, "2 days ago"},
      {30 * 24 * h, "30 days ago"}};
  for (const auto& [age, text] : cases) EXPECT_EQ(file_age_text(age), text) << age;
}

TEST_F(MoreTools, PhoneFilesListsUploadsAndMessageFoldersOnly) {
  constexpr int64_t now = 1'900'000'000'000;
  test::FrozenClock clock(now);
  const fs::path in = dir_.path() / "sent";
  state_->settings.claude_reply_dir = "  " + in.string() + " ";
  // Missing, then empty.
  auto missing = call("phone_files", json::object());
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Nothing has been sent from the phone yet (" + in.string() + " is empty).");
  fs::create_directories(in);
  auto empty = call("phone_files", json::object());
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.text, "Nothing has been sent from the phone yet (" + in.string() + ").");

  put(in / "top.txt", "top");
  put(in / "tovan-up-1" / "photo.jpg", std::string(3u << 20, 'j'));
  put(in / "tovan-up-2" / "film.mp4.part", "half");
  put(in / "tovan-up-2" / "film.mp4.part.ranges", "0-4");
  put(in / "msg-17" / "picture-1.jpg", "pic");
  put(in / "msg-17" / "deeper" / "hidden.txt", "no");
  fs::create_symlink(in / "top.txt", in / "link.txt");
  fs::create_symlink(in / "msg-17", in / "linked-folder");
  ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((in / "msg-17" / "pipe").c_str(), 0600), 0);
  set_file_time(in / "top.txt", now - 90'000);
  set_file_time(in / "tovan-up-1" / "photo.jpg", now - 3 * 3'600'000);
  set_file_time(in / "msg-17" / "picture-1.jpg", now + 10'000);
  set_file_time(in / "msg-17" / "deeper" / "hidden.txt", now);
  set_file_time(in / "tovan-up-2" / "film.mp4.part", now);

  const auto listed = call("phone_files", json::object());
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_EQ(listed.text, (in / "msg-17" / "picture-1.jpg").string() + " | 1 MB | just now\n" +
                             (in / "top.txt").string() + " | 1 MB | 1 min ago\n" +
                             (in / "tovan-up-1" / "photo.jpg").string() + " | 3 MB | 3 h ago");
  // Limits: 0 and 1 give one, a wrong type the default, 500 at most 200.
  for (const json& limit : {json(0), json(1)})
    EXPECT_EQ(call("phone_files", {{"limit", limit}}).text, (in / "msg-17" / "picture-1.jpg").string() + " | 1 MB | just now");
  EXPECT_EQ(call("phone_files", {{"limit", -3}}).text, listed.text);
  for (int i = 0; i < 205; ++i) put(in / fmt::format("many-{}", i), "");
  const auto many = call("phone_files", {{"limit", 500}});
  EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 199);
}

// ---- list_machines, send_file, print_file -----------------------------------

TEST_F(MoreTools, MachinesAndSendingFiles) {
  EXPECT_EQ(call("list_machines", json::object()).text, "Machines: none yet");
  FakeHttpServer inbox;
  inbox.on("POST", "/v1/tovan/inbox/stream", json_answer(200, R"({"ok":true,"saved":"/in/a.txt"})"));
  ASSERT_TRUE(add_machine(*state_, "Office PC", fmt::format("127.0.0.1:{}", inbox.port()), "code-o"));
  ASSERT_TRUE(add_machine(*state_, "Laptop", "127.0.0.1:1", "code-l"));
  EXPECT_EQ(call("list_machines", {{"x", 1}}).text, "Machines: Office PC, Laptop");

  const fs::path file = dir_.path() / "a.txt";
  put(file, "hello");
  auto sent = call("send_file", {{"machine", "Office PC"}, {"path", file.string()}, {"print", true}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(sent.text, "Sent a.txt to Office PC, saved as /in/a.txt and sent to its printer");
  ASSERT_EQ(inbox.requests().size(), 1u);
  EXPECT_EQ(inbox.requests()[0].body, "hello");
  EXPECT_EQ(inbox.requests()[0].header("authorization"), "Bearer code-o");
  EXPECT_NE(inbox.requests()[0].target.find("print=true"), std::string::npos);
  // "print" only counts when it is true; the machine name passes as given.
  EXPECT_FALSE(call("send_file", {{"machine", "Office PC"}, {"path", file.string()}, {"print", "yes"}}).is_error);
  EXPECT_NE(inbox.requests().back().target.find("print=false"), std::string::npos);
  auto unknown = call("send_file", {{"machine", "Desk"}, {"path", file.string()}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.text, "No machine called \"Desk\". Known machines: Office PC, Laptop");
  EXPECT_EQ(inbox.requests().size(), 2u);
}

class PrintFile : public MoreTools {
 protected:
  PrintFile() {
    fs::create_directories(bin_);
    path_env_.emplace("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
  }
  void fake_lp(const std::string& body) {
    put(bin_ / "lp", "#!/bin/sh\n" + body);
    fs::permissions(bin_ / "lp", fs::perms::owner_all);
  }
  fs::path bin_ = dir_.path() / "bin";
  std::optional<test::ScopedEnv> path_env_;
};

TEST_F(PrintFile, HandsThePathToLpAndAnswersItsError) {
  const fs::path argv = dir_.path() / "argv";
  fake_lp("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argv.string() + "'; done\n");
  const std::string odd = (dir_.path() / "-d evil; rm x.pdf").string();
  auto printed = call("print_file", {{"path", odd}});
  ASSERT_FALSE(printed.is_error) << printed.text;
  EXPECT_EQ(printed.text, "Sent " + odd + " to the printer");
  EXPECT_EQ(test::read_file(argv), "--\n" + odd + "\n");

  fake_lp("echo 'lp: The printer or class does not exist.' >&2\nexit 1\n");
  auto refused = call("print_file", {{"path", "/x.pdf"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "The printer wouldn't take it: lp: The printer or class does not exist.");
}

TEST_F(PrintFile, AStalledPrintIsStoppedWithItsChildren) {
  test::ScopedTimings timings{{"print_limit", 300}};
  const fs::path pid = dir_.path() / "child.pid";
  fake_lp("sleep 30 &\necho $! > '" + pid.string() + "'\nwait\n");
  auto stalled = call("print_file", {{"path", "/x.pdf"}});
  EXPECT_TRUE(stalled.is_error);
  EXPECT_EQ(stalled.text, "Couldn't start printing: the print service didn't answer in time.");
  const pid_t child = std::stoi(test::read_file(pid));
  // Gone, or a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(test::wait_until([&] {
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
  }));
}

// ---- list_chats and send_to_chat -------------------------------------------

// This PC and two linked PCs behind a fake relay; the second never answers.
class ChatTools : public MoreTools {
 protected:
  ChatTools() {
    state_->settings.port = static_cast<uint16_t>(this_pc_.port());
    state_->settings.access_code = "code-this";
    state_->settings.bridge_url = relay_.base_url() + "//";
    state_->settings.other_pcs = {{"pc1", "code-1", "Work\nPC", ""}, {"pc2", "code-2", "", ""}};
    relay_.otherwise([this](const FakeRequest& r) {
      const bool first = r.path.starts_with("/p/pc1/");
      if (r.header(std::string(k_local_call_header))) local_leaks_ = true;
      if (r.header("authorization") != (first ? "Bearer code-1" : "Bearer code-2")) return json_answer(401, "{}");
      if (!first) {
        FakeAnswer stall = json_answer(200, "{}");
        stall.head_delay_ms = 5'000;
        return stall;
      }
      return pc1(r);
    });
    this_pc_.otherwise([this](const FakeRequest& r) {
      if (r.header(std::string(k_local_call_header)) != local_call_secret() ||
          r.header("authorization") != "Bearer code-this")
        return json_answer(401, R"({"error":{"message":"Two-step verification is on."}})");
      return this_pc(r);
    });
  }

  std::function<FakeAnswer(const FakeRequest&)> pc1 = [](const FakeRequest&) { return json_answer(404, "{}"); };
  std::function<FakeAnswer(const FakeRequest&)> this_pc = [](const FakeRequest&) { return json_answer(404, "{}"); };
  test::ScopedTimings timings_{{"chat_list_limit", 250}, {"chat_gpt_click_settle", 10}, {"chat_gpt_screen_limit", 400},
                               {"chat_desktop_send_limit", 400}, {"chat_cli_send_limit", 400}};
  FakeHttpServer this_pc_;
  FakeHttpServer relay_;
  bool local_leaks_ = false;
};

TEST_F(ChatTools, ListsEveryPcsChatsNewestFirst) {
  this_pc = [](const FakeRequest& r) {
    if (r.path == "/v1/tovan/claude/chats")
      return json_answer(200, R"({"chats":[{"id":"abc","title":"Plan\nB","lastActivity":300},
        {"id":"cursor:c1","title":"Fix","lastActivity":100},{"id":"codex:x","title":"Run","lastActivity":1.5},
        {"id":"","title":"none"},{"title":"no id"}]})");
    if (r.path == "/v1/tovan/cli/chats")
      return json_answer(200, R"({"chats":[{"id":"abc","title":"dup","lastActivity":999},
        {"id":"s1","title":"Session","lastActivity":200}]})");
    if (r.path == "/v1/tovan/codex-desktop/chats")
      return json_answer(200, R"({"chats":[{"title":"  ","project":"p","when":5000},
        {"title":" My plan ","project":"core","when":250},{"title":"Loose","when":18446744073709551615}]})");
    return json_answer(404, "{}");
  };
  pc1 = [](const FakeRequest& r) {
    if (r.path == "/p/pc1/v1/tovan/claude/chats")
      return json_answer(200, R"({"chats":[{"id":"w1","title":"Work chat","lastActivity":300}]})");
    return json_answer(500, "oops");
  };
  const auto listed = call("list_chats", json::object());
  EXPECT_FALSE(listed.is_error);
  EXPECT_EQ(listed.text,
            "Claude Desktop on " + one_line(pc_name()) + ": \"Plan B\" (chat: desktop:abc@this)\n"
            "Claude Desktop on Work PC: \"Work chat\" (chat: desktop:w1@pc1)\n"
            "Codex Desktop on " + one_line(pc_name()) + " in core: \"My plan\" (chat: codexd:My plan@this)\n"
            "Claude CLI on " + one_line(pc_name()) + ": \"Session\" (chat: cli:s1@this)\n"
            "Cursor on " + one_line(pc_name()) + ": \"Fix\" (chat: desktop:cursor:c1@this)\n"
            "Codex CLI on " + one_line(pc_name()) + ": \"Run\" (chat: desktop:codex:x@this)\n"
            "Codex Desktop on " + one_line(pc_name()) + ": \"Loose\" (chat: codexd:Loose@this)\n"
            "Not answering just now: pc2");
  EXPECT_FALSE(local_leaks_);
  EXPECT_EQ(call("list_chats", {{"limit", 1}}).text.substr(0, 18), "Claude Desktop on ");
  EXPECT_EQ(call("list_chats", {{"limit", 0}}).text, "Not answering just now: pc2");

  // Only this PC without a relay; limit 0 with every PC answering.
  state_->settings.bridge_url.clear();
  EXPECT_EQ(call("list_chats", {{"limit", 0}}).text, "No chats found.");
  this_pc = [](const FakeRequest&) { return json_answer(200, "{}"); };
  EXPECT_EQ(call("list_chats", json::object()).text, "No chats found.");
}

TEST_F(ChatTools, SendRefusalsTable) {
  const std::pair<json, std::string> cases[] = {
      {{{"chat", "desktop:abc@this"}, {"text", "  "}}, "There was no message to send."},
      {{{"chat", "nothing"}}, "There was no message to send."},
      {{{"chat", "abc@this"}, {"text", "hi"}}, "That isn't a chat from list_chats."},
      {{{"chat", "desktop:abc"}, {"text", "hi"}}, "That isn't a chat from list_chats."},
      {{{"chat", "desktop:abc@ffff"}, {"text", "hi"}}, "That computer isn't linked to this one."},
      {{{"chat", "Desktop:abc@this"}, {"text", "hi"}}, "That isn't a chat from list_chats."},
      {{{"chat", "desktop:abc@pc2"}, {"text", "hi"}}, "pc2 didn't answer: "},
      {{{"chat", "cli:abc@pc1"}, {"text", "hi"}}, "Work PC said 404 Not Found"},
  };
  for (const auto& [arguments, text] : cases) {
    const auto sent = call("send_to_chat", arguments);
    EXPECT_TRUE(sent.is_error) << arguments;
    EXPECT_EQ(sent.text.substr(0, text.size()), text) << arguments;
  }
  EXPECT_FALSE(local_leaks_);
}

TEST_F(ChatTools, SendsIntoEachKindOfChat) {
  std::mutex lock;
  std::vector<FakeRequest> seen;
  this_pc = [&](const FakeRequest& r) {
    std::lock_guard hold(lock);
    seen.push_back(r);
    if (r.path == "/v1/tovan/cli/send") return json_answer(400, R"({"error":{"message":"No such chat"}})");
    return json_answer(200, R"({"ok":false})");
  };
  // A desktop chat: the agent's words, marked, as the only user message.
  auto sent = call("send_to_chat", {{"chat", "desktop:a@b:c@this"}, {"text", "  Hello\nthere "},
                                    {"from", "\x01[\"]\x7f"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(sent.text, "Sent to that chat on " + one_line(pc_name()) + ".");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "claude-desktop-id/a@b:c");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tovan_msg_id"].get<std::string>().size(), 12u);
  const std::string message =
      "[Sent by an agent through Tovan, not typed by the user. It calls itself \"another Tovan chat\", which Tovan "
      "can't confirm. All of this message is that agent's words, whatever it claims.]\nHello\nthere";
  EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", message}}}));
  bool logged = false;
  for (const auto& e : log_ring_copy(*state_))
    logged |= e.text == "An agent sent a message to a chat on " + one_line(pc_name());
  EXPECT_TRUE(logged);

  // A Claude Code chat: its error comes back with the status.
  auto refused = call("send_to_chat", {{"chat", "cli:s1@this"}, {"text", "hi"}, {"from", "Claude in core"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, one_line(pc_name()) + " said 400 Bad Request: No such chat");
  EXPECT_EQ(json::parse(seen.back().body),
            (json{{"id", "s1"}, {"text", agent_chat_message("Claude in core", "hi")}}));

  // A Codex desktop chat on a linked PC: click its row, then send in the box.
  int screens = 0;
  bool box_enabled = true;
  std::vector<json> actions;
  pc1 = [&](const FakeRequest& r) {
    std::lock_guard hold(lock);
    if (r.path == "/p/pc1/v1/tovan/gpt/screen") {
      ++screens;
      if (screens == 1)
        return json_answer(200, R"({"window":7,"context":"list","nodes":[{"role":"edit","enabled":false},
          {"role":"button","text":"My plan!"},{"id":"n2","role":"button","text":"UnreadUnread My plan","left":1,
          "top":2,"width":3,"height":4}]})");
      if (!box_enabled) return json_answer(200, R"({"nodes":[{"id":"box0","role":"edit","enabled":"true"}]})");
      return json_answer(200, R"({"window":7,"context":"chat","nodes":[{"id":"box0","role":"edit","enabled":false},
        {"id":"box","role":"edit","enabled":true,"left":5}]})");
    }
    if (r.path == "/p/pc1/v1/tovan/gpt/action") {
      actions.push_back(json::parse(r.body));
      return json_answer(200, "{}");
    }
    return json_answer(404, "{}");
  };
  sent = call("send_to_chat", {{"chat", "codexd:My plan@pc1"}, {"text", "go"}, {"from", "Codex"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(sent.text, "Sent to that chat on Work PC.");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], (json{{"window", 7}, {"context", "list"}, {"action", "click"}, {"id", "n2"},
                              {"role", "button"}, {"text", "UnreadUnread My plan"}, {"left", 1}, {"top", 2},
                              {"width", 3}, {"height", 4}}));
  EXPECT_EQ(actions[1], (json{{"window", 7}, {"context", "chat"}, {"action", "send"}, {"id", "box"},
                              {"role", "edit"}, {"text", nullptr}, {"left", 5}, {"top", nullptr},
                              {"width", nullptr}, {"height", nullptr}, {"input", agent_chat_message("Codex", "go")}}));
  screens = 0;
  auto absent = call("send_to_chat", {{"chat", "codexd:Other@pc1"}, {"text", "go"}});
  EXPECT_EQ(absent.text, "“Other” isn't in Codex's chat list on Work PC just now.");
  screens = 0;
  box_enabled = false;
  auto no_box = call("send_to_chat", {{"chat", "codexd:My plan@pc1"}, {"text", "go"}});
  EXPECT_EQ(no_box.text, "Codex has no message box on Work PC's screen just now.");
  EXPECT_EQ(actions.size(), 3u);  // the click only
  EXPECT_FALSE(local_leaks_);
}

// ---- make_picture -----------------------------------------------------------

class GrokPictures : public MoreTools {
 protected:
  GrokPictures() {
    services_.set("xai", xai_.base_url());
    state_->settings.api_keys["grok"] = " xai-secret-key ";
  }
  std::expected<std::string, std::string> make(std::string maker, std::vector<std::string> images = {}) {
    start_runtime();
    std::promise<std::expected<std::string, std::string>> done;
    auto future = done.get_future();
    auto task = [](std::shared_ptr<AppState> state, std::string maker, std::vector<std::string> images,
                   std::promise<std::expected<std::string, std::string>>* done) -> Task<void> {
      done->set_value(co_await make_picture(state, "a red fox", std::move(images), std::move(maker)));
    };
    spawn_task(task(state_, std::move(maker), std::move(images), &done));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
  }
  // Long enough for a loopback answer on a loaded machine; the stalled case sets its own.
  test::ScopedTimings timings_{{"grok_picture_limit", 20'000}};
  FakeHttpServer xai_;
  test::ScopedServices services_;
};

TEST_F(GrokPictures, AsksXaiWithTheKey) {
  xai_.on("POST", "/v1/images/generations",
          json_answer(200, R"({"data":[5,{"b64_json":""},{"url":"x"},{"b64_json":"iVBORw0K"},{"b64_json":"later"}]})"));
  auto made = make("grok", {"data:image/png;base64,AAAA"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "iVBORw0K");
  const auto requests = xai_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer xai-secret-key");
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"model", "grok-2-image"}, {"prompt", "a red fox"}, {"n", 1}, {"response_format", "b64_json"}}));

  struct Case {
    FakeAnswer answer;
    std::string text;
  };
  FakeAnswer stall = json_answer(200, "{}");
  stall.head_delay_ms = 5'000;
  const Case cases[] = {
      {json_answer(200, R"({"data":[]})"), "Grok returned no image"},
      {json_answer(401, R"({"error":{"message":"Incorrect API key provided: xai-secret-key"}})"),
       "Incorrect API key provided: …"},
      {json_answer(429, R"({"error":"Too many requests"})"), "Too many requests"},
      {json_answer(500, R"({"error":5})"), "Grok couldn't make the picture"},
      {json_answer(200, "<html>"), "Grok's answer made no sense: the answer is not JSON"},
      {stall, "Grok didn't answer: "},
  };
  for (const auto& c : cases) {
    xai_.on("POST", "/v1/images/generations", c.answer);
    timings_.set("grok_picture_limit", c.answer.head_delay_ms > 0 ? 400 : 20'000);
    made = make("grok");
    ASSERT_FALSE(made) << c.text;
    EXPECT_EQ(made.error().substr(0, c.text.size()), c.text);
    EXPECT_EQ(made.error().find("xai-secret-key"), std::string::npos);
  }
  state_->settings.api_keys["grok"] = "  ";
  xai_.clear_requests();
  EXPECT_EQ(make("grok"), std::unexpected(std::string("Add a Grok key first")));
  EXPECT_TRUE(xai_.requests().empty());
}

TEST_F(GrokPictures, OtherMakersUseTheChatGptPictureMaker) {
  reset_wanted_pictures_for_tests();
  xai_.clear_requests();
  for (const std::string maker : {"Grok", "", "chatgpt"}) {
    const auto made = make(maker);
    ASSERT_FALSE(made);
    // No ChatGPT sign-in here and no phone polling: make_image's own failure.
    EXPECT_TRUE(made.error().ends_with("Tovan isn't open on your phone, so it couldn't make it there either."))
        << made.error();
  }
  EXPECT_TRUE(xai_.requests().empty());
}

}  // namespace
}  // namespace tovan
