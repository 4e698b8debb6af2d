// The window's page storage and file drops, through the real web shell on a
// loopback port: what the page's script sends, as it sends it.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/url_text.h"
#include "platform/web_shell.h"
#include "platform/web_shell_internal.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpReply;
using test::send_http;

// start() passes this name to the web shell, and drops_root() expects the folder of that name
// under XDG_RUNTIME_DIR.
constexpr std::string_view k_drops_name = "window-drops";

// Each test gets a web shell with a storage file and a runtime folder of its own, already signed
// in. Calling start() again plays a restart of the program: both folders stay, while the port and
// the session are read anew, so send() reaches the new shell.
class WindowStorageTest : public ::testing::Test {
 protected:
  WindowStorageTest() { start(); }
  // The web shell has to end before the members are destroyed: web_ is declared before log_mutex_
  // and log_, so these would go first while its log function could still use them.
  ~WindowStorageTest() override { web_.reset(); }

  // Starts the web shell anew (the old one ends first) and signs in.
  void start(const std::function<void(WebShellOptions&)>& adjust = {}) {
    // Ending the old shell first lets it write its last save and clear its drops before the new
    // one reads the same folders.
    web_.reset();
    WebShellOptions options;
    options.find_file = [](std::string_view path) -> std::optional<ServedFile> {
      if (path == "/index.html") return ServedFile{"<html><head></head><body></body></html>", "text/html"};
      return std::nullopt;
    };
    options.storage_file = storage_file();
    options.drops_folder_name = std::string(k_drops_name);
    options.address_out = nullptr;
    options.log = [this](std::string_view level, std::string_view text) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(fmt::format("{} {}", level, text));
    };
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) adjust(options);
    auto started = WebShell::start(shell_, std::move(options));
    // ASSERT_TRUE returns from the function it stands in and needs that function to be void, which
    // is why the start is not written out in the constructor.
    ASSERT_TRUE(started) << started.error();
    web_ = std::move(*started);
    port_ = web_->port();

    const std::string address = web_->fresh_address();
    // The 6 is the length of "token=", so the rest of the address is the token.
    const std::string token = address.substr(address.find("token=") + 6);
    // Sent without the session header, since session_ is still empty or belongs to the shell that
    // has just ended. The exchange needs the page's own Origin.
    const auto exchanged = send("POST", "/__shell/session", token, {own_origin(), "Content-Type: text/plain"}, false);
    ASSERT_EQ(exchanged.status, 200);
    session_ = json::parse(exchanged.body).at("secret").get<std::string>();
  }

  fs::path storage_file() const { return data_ / "window-storage.json"; }
  fs::path drops_root() const { return runtime_.path() / std::string(k_drops_name); }
  std::string own_origin() const { return fmt::format("Origin: http://127.0.0.1:{}", port_); }

  // Builds the request by hand so that tests can send doubled or foreign headers. A POST gets a
  // Content-Length even when its body is empty, and with_session set to false leaves the header
  // out so that a caller can supply its own.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 std::vector<std::string> headers = {}, bool with_session = true) const {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port_);
    if (with_session) text += fmt::format("X-Tovan-Session: {}\r\n", session_);
    for (const auto& h : headers) text += h + "\r\n";
    if (method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "Connection: close\r\n\r\n";
    text += body;
    return send_http(port_, text);
  }

  json snapshot() const {
    const auto got = send("GET", "/__shell/storage");
    EXPECT_EQ(got.status, 200);
    // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
    // caller's comparison instead of throwing.
    return json::parse(got.body, nullptr, false);
  }
  // Takes an array of [key, value] pairs; a null value removes the key.
  HttpReply write(const json& writes) const {
    return send("POST", "/__shell/storage", writes.dump(), {"Content-Type: application/json"});
  }

  std::string begin_drop() const {
    const auto begun = send("POST", "/__shell/drop");
    EXPECT_EQ(begun.status, 200) << begun.body;
    // An object without "drop" gives an empty string, which the tests assert against before they
    // build paths from it.
    return json::parse(begun.body, nullptr, false).value("drop", std::string());
  }
  HttpReply drop_file(const std::string& drop, std::string_view name, std::string_view bytes) const {
    // The name travels in the query, so its slashes, control bytes and spaces must be encoded to
    // reach the server as they are.
    return send("POST", fmt::format("/__shell/drop/{}?name={}", drop, percent_encode(name)), bytes,
                {"Content-Type: application/octet-stream"});
  }

  static unsigned mode_of(const fs::path& path) {
    // Keeps only the nine permission bits. A path that cannot be looked up gives 0, which matches
    // none of the expected modes.
    auto info = file_info(path, false);
    return info ? info->mode & 0777 : 0;
  }

  // The order matters: runtime_env_ takes its path from runtime_, and both exist before the
  // constructor starts the web shell, which needs the variable to put its drops there.
  test::TempDir data_;
  test::TempDir runtime_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  Shell shell_;
  std::unique_ptr<WebShell> web_;
  int port_ = 0;
  std::string session_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(WindowStorageTest, WritesApplyInOrderAndOutliveARestartIn0600File) {
  // Later writes win: "appearance" goes from light to dim, and "draft:1" is set and then removed
  // by its null. Removing "never", which was not there, is not counted as refused.
  const auto written = write(json::array({json::array({"appearance", "light"}), json::array({"page", "devices"}),
                                          json::array({"appearance", "dim"}), json::array({"draft:1", "hello"}),
                                          json::array({"draft:1", nullptr}), json::array({"never", nullptr})}));
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, R"({"refused":0})");
  const json expected = {{"appearance", "dim"}, {"page", "devices"}};
  EXPECT_EQ(snapshot(), expected);

  start();
  EXPECT_EQ(snapshot(), expected);
  EXPECT_EQ(json::parse(test::read_file(storage_file())), expected);
  EXPECT_EQ(mode_of(storage_file()), 0600u);
  EXPECT_FALSE(fs::exists(storage_file().string() + ".tmp"));
}

TEST_F(WindowStorageTest, WritesPastTheLimitsAreRefusedAndChangeNothing) {
  // With room for 8 bytes in a key or a value and 20 in all, a few short writes reach each limit.
  start([](WebShellOptions& o) {
    o.limits.storage_value = 8;
    o.limits.storage_total = 20;
  });
  // Sizes count the key's bytes and the value's.
  struct Case {
    std::string key, value;
    bool refused;
  };
  // The cases build on each other, so their order matters. A refused write leaves the old value in
  // place: k still takes 9 bytes after the second case, which is why a brings the total to 18. A
  // replaced value is taken off first, so the shorter k gives 18 - 9 + 2 = 11.
  const std::vector<Case> cases = {
      {"k", "12345678", false},   // 9 in all
      {"k", "123456789", true},   // a value over 8 bytes
      {"longkey_9", "x", true},   // a key over 8 bytes
      {"a", "12345678", false},   // 18
      {"b", "12", true},          // would be 21
      {"k", "1", false},          // a smaller value frees room: 11
      {"b", "12", false},         // 14
      {"c", "é€€", true},         // 8 bytes of UTF-8 fit a value, but would make 23
      {"c", "é€", false},         // 5 bytes: exactly 20
  };
  // All writes go in one request, which shows that a refused one does not stop those after it.
  // Four of the nine are refused, so the reply is {"refused":4}.
  json writes = json::array();
  size_t refused = 0;
  for (const auto& c : cases) {
    writes.push_back(json::array({c.key, c.value}));
    refused += c.refused;
  }
  const auto reply = write(writes);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, fmt::format(R"({{"refused":{}}})", refused));
  EXPECT_EQ(snapshot(), (json{{"a", "12345678"}, {"b", "12"}, {"c", "é€"}, {"k", "1"}}));

  // A body of the wrong shape is refused as a whole with 400, unlike a write over a limit, which
  // is only counted. The shapes are an object, no JSON, a pair without a value, a key that is no
  // string, a value that is neither string nor null, and three elements.
  for (std::string_view bad : {"{}", "not json", R"([["a"]])", R"([[1,"x"]])", R"([["a",1]])", R"([["a","b","c"]])"}) {
    const auto refusedShape =
        send("POST", "/__shell/storage", bad, {"Content-Type: application/json"});
    EXPECT_EQ(refusedShape.status, 400) << bad;
  }
  EXPECT_EQ(snapshot(), (json{{"a", "12345678"}, {"b", "12"}, {"c", "é€"}, {"k", "1"}}));
}

TEST_F(WindowStorageTest, SavesAreSpacedAndTheLastWaitsForTheEnd) {
  // With a pace of an hour the second save cannot come due during the test, so only the end of the
  // shell can write it.
  start([](WebShellOptions& o) { o.timings.storage_save_pace = std::chrono::hours(1); });
  EXPECT_EQ(write(json::array({json::array({"page", "chat"})})).status, 200);
  // The first save goes at once.
  ASSERT_TRUE(test::wait_until([&] {
    // The outer check covers a failed read and the inner one a file that is not there yet. The
    // save may come after the reply, hence the polling.
    auto text = read_file_if_present(storage_file());
    return text && *text && json::parse(**text, nullptr, false) == json{{"page", "chat"}};
  }));
  EXPECT_EQ(write(json::array({json::array({"page", "devices"})})).status, 200);
  // Reads are answered with the newest write even while the file still holds the older one.
  EXPECT_EQ(snapshot(), (json{{"page", "devices"}}));
  EXPECT_EQ(json::parse(test::read_file(storage_file())), (json{{"page", "chat"}})) << "saved within the pace";
  web_.reset();
  EXPECT_EQ(json::parse(test::read_file(storage_file())), (json{{"page", "devices"}})) << "saved at the end";
}

TEST_F(WindowStorageTest, AnUnreadableFileIsKeptAsideAndTheStorageStartsEmpty) {
  // The running shell must end first, or its own last save could replace the file planted here.
  web_.reset();
  test::write_file(storage_file(), R"({"page": 3})");
  start();
  // The planted file is valid JSON, but its value is a number and not a string; that is enough to
  // set the whole file aside.
  EXPECT_EQ(snapshot(), json::object());
  EXPECT_EQ(test::read_file(storage_file().string() + ".bad"), R"({"page": 3})");
  EXPECT_EQ(write(json::array({json::array({"page", "chat"})})).status, 200);
  // The second restart shows that saving works again after the bad file was moved away.
  start();
  EXPECT_EQ(snapshot(), (json{{"page", "chat"}}));
}

TEST_F(WindowStorageTest, StorageAndDropsNeedTheSession) {
  EXPECT_EQ(write(json::array({json::array({"page", "chat"})})).status, 200);
  const std::string drop = begin_drop();
  ASSERT_FALSE(drop.empty());
  struct Try {
    std::string method, target, body;
  };
  const std::vector<Try> tries = {
      {"GET", "/__shell/storage", ""},
      {"POST", "/__shell/storage", R"([["page","devices"]])"},
      {"POST", "/__shell/drop", ""},
      {"POST", fmt::format("/__shell/drop/{}?name=x", drop), "bytes"},
  };
  // send() is told not to add the session itself, so each caller sends just the headers listed.
  // Even the right secret is refused when it comes twice.
  const std::vector<std::pair<std::string, std::vector<std::string>>> callers = {
      {"no session", {}},
      {"a wrong session", {"X-Tovan-Session: " + std::string(64, '0')}},
      {"the session twice", {"X-Tovan-Session: " + session_, "X-Tovan-Session: " + session_}},
  };
  for (const auto& t : tries) {
    for (const auto& [who, headers] : callers)
      EXPECT_EQ(send(t.method, t.target, t.body, headers, false).status, 403) << t.method << " " << t.target << " with " << who;
    // The session does not help a foreign page.
    EXPECT_EQ(send(t.method, t.target, t.body, {"Origin: http://127.0.0.1:1"}).status, 403) << t.target;
  }
  // The refused write and the refused file must have left nothing behind, though the drop they
  // named is open.
  EXPECT_EQ(snapshot(), (json{{"page", "chat"}}));
  EXPECT_TRUE(list_dir(drops_root() / drop).empty());
}

TEST_F(WindowStorageTest, DroppedFilesAreKeptUnderCleanedNamesIn0700Folders) {
  // A copy from a run that did not end in order goes at the next start.
  web_.reset();
  // Planted only after the old shell has ended, because its end clears the drops folder and would
  // hide whether the next start does so too.
  ASSERT_TRUE(create_private_dir(drops_root() / "left-over"));
  test::write_file(drops_root() / "left-over" / "old.txt", "old");
  start();
  EXPECT_FALSE(fs::exists(drops_root() / "left-over"));

  const std::string drop = begin_drop();
  ASSERT_FALSE(drop.empty());
  const fs::path folder = drops_root() / drop;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(drops_root()), 0700u);

  struct Case {
    std::string given, kept;
  };
  // All names go into one folder in this order, so the numbers depend on the earlier cases. "../x"
  // is kept as "x", and the later "x" then becomes "x (2)"; for "photo.png" the number goes before
  // the extension. A name with nothing left after cleaning becomes "dropped file".
  const std::vector<Case> cases = {
      {"../x", "x"},
      {"..\\..\\notes.txt", "notes.txt"},
      {"a/b/photo.png", "photo.png"},
      {"..hidden", "hidden"},
      {" \x01tab\x7f\xc2\x85name.txt ", "tabname.txt"},
      {"", "dropped file"},
      {"/..", "dropped file (2)"},
      {"x", "x (2)"},
      {"photo.png", "photo (2).png"},
  };
  for (const auto& c : cases) {
    const std::string bytes = "bytes of " + c.given;
    const auto kept = drop_file(drop, c.given, bytes);
    ASSERT_EQ(kept.status, 200) << c.given << ": " << kept.body;
    const fs::path path = json::parse(kept.body).at("path").get<std::string>();
    EXPECT_EQ(path, folder / c.kept) << c.given;
    EXPECT_EQ(test::read_file(folder / c.kept), bytes) << c.given;
    EXPECT_EQ(mode_of(folder / c.kept), 0600u) << c.given;
  }
  // One file for each case shows that no copy replaced another and that no temporary file stayed.
  EXPECT_EQ(list_dir(folder).size(), cases.size());
  EXPECT_EQ(list_dir(drops_root()).size(), 1u) << "nothing landed outside the drop's folder";

  // Each drop has a folder of its own; all go when the window ends.
  const std::string second = begin_drop();
  EXPECT_NE(second, drop);
  EXPECT_EQ(drop_file(second, "x", "again").status, 200);
  EXPECT_EQ(test::read_file(drops_root() / second / "x"), "again");
  web_.reset();
  EXPECT_TRUE(list_dir(drops_root()).empty());
}

TEST_F(WindowStorageTest, DropsPastTheirLimitsAreRefusedClearly) {
  // The default limit, told before any byte is sent.
  const std::string first = begin_drop();
  // Only the head is sent, with a length one byte over 64 MiB, so the refusal must come from the
  // declared size.
  const auto huge = send_http(port_, fmt::format("POST /__shell/drop/{}?name=big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                 "X-Tovan-Session: {}\r\nContent-Length: {}\r\n\r\n",
                                                 first, port_, session_, 64ull * 1024 * 1024 + 1));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "A dropped file can be at most 64 MiB.\n");

  start([](WebShellOptions& o) {
    o.limits.drop_files = 3;
    o.limits.drop_file_bytes = 10;
    o.limits.drop_bytes = 25;
  });
  const std::string drop = begin_drop();
  struct Case {
    size_t size;
    int status;
    std::string body;  // the refusal
  };
  // Refused files count for nothing: after the 11 bytes, two files of 10 make 20, another 10 would
  // make 30, and 5 reaches exactly 25. The last file would break both the count and the total (26
  // bytes); the message shows that the count is told first.
  const std::vector<Case> cases = {
      {11, 413, "A dropped file can be at most 10 bytes.\n"},
      {10, 200, ""},
      {10, 200, ""},
      {10, 413, "A drop can hold at most 25 bytes in all.\n"},
      {5, 200, ""},
      {1, 413, "A drop can hold at most 3 files.\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto got = drop_file(drop, fmt::format("f{}", i), std::string(cases[i].size, 'x'));
    EXPECT_EQ(got.status, cases[i].status) << "file " << i;
    if (cases[i].status != 200) { EXPECT_EQ(got.body, cases[i].body) << "file " << i; }
  }
  EXPECT_EQ(list_dir(drops_root() / drop).size(), 3u);
  // A fresh drop starts from nothing.
  EXPECT_EQ(drop_file(begin_drop(), "y", "0123456789").status, 200);
  // A drop the shell never opened.
  const auto unknown = drop_file(std::string(32, 'a'), "z", "z");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "This drop is no longer open; drop the files again.\n");
}

// The script must run before any of the page's own, so it goes first in the head.
TEST(WindowBridgePlacement, TheScriptOpensTheHead) {
  const std::string tag = "<script src=\"/__shell/bridge.js\"></script>";
  struct Case {
    std::string page, expected;
  };
  // The tag is found in either case and with attributes, but <header> must not be taken for
  // <head>. A page without a head gets the script at its very start, and an empty page becomes the
  // script alone.
  const std::vector<Case> cases = {
      {"<html><head><script src=a.js></script></head></html>",
       "<html><head>" + tag + "<script src=a.js></script></head></html>"},
      {"<HTML><HEAD lang=\"en\"><title>T</title></HEAD>", "<HTML><HEAD lang=\"en\">" + tag + "<title>T</title></HEAD>"},
      {"<body><header>h</header></body>", tag + "<body><header>h</header></body>"},
      {"<header>h</header><head></head>", "<header>h</header><head>" + tag + "</head>"},
      {"", tag},
  };
  for (const auto& c : cases) EXPECT_EQ(webshell::with_bridge(c.page), c.expected) << c.page;
}

}  // namespace
}  // namespace tovan::platform
