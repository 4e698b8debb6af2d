#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "platform/process.h"
#include "support/fake_http.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::ScopedTimings;

const HttpClientConfig k_client{};  // the shared client's settings

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeAnswer) {
  FakeHttpServer server([](const FakeRequest& r, FakeReply& reply) {
    if (r.path == "/missing") return reply.send(404, "no such thing");
    reply.send(201, "{\"got\":" + r.body + "}", {{"Content-Type", "application/json"}, {"X-Reply", "yes"}});
  });
  auto posted = http_post(k_client, server.base_url() + "/v1/echo?x=1", "[1,2]",
                          {{"Content-Type", "application/json"}, {"X-Empty", ""}});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "{\"got\":[1,2]}");
  EXPECT_EQ(posted->header("x-reply"), "yes");
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/echo?x=1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-empty"), "");
  EXPECT_FALSE(seen.header("expect"));

  // Any status is an answer; the caller judges it.
  auto missing = http_get(k_client, server.base_url() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->ok());
  EXPECT_EQ(missing->body, "no such thing");
}

TEST(HttpClient, FailuresAreSentencesWithoutTheAddressOrItsSecrets) {
  const int dead = test::free_tcp_port();
  auto refused = http_get(k_client, fmt::format("http://user:hunter2@127.0.0.1:{}/p?key=SECRET123", dead),
                          {{"Authorization", "Bearer SECRET456"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't connect to 127.0.0.1.");
  EXPECT_FALSE(refused.error().head_received());

  EXPECT_EQ(http_get(k_client, "ftp://127.0.0.1/x").error().message, "The address isn't a valid web address.");
  EXPECT_EQ(http_get(k_client, "http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}}).error().message,
            "A request header isn't valid.");
}

TEST(HttpClient, InvalidHostsAreRefusedWithTheTextOfAnUnknownHost) {
  // No lookup leaves the machine: a test hook fails every lookup at once.
  fail_http_lookups_for_tests(true);
  auto unknown = http_get(k_client, "http://nowhere.example/x");
  fail_http_lookups_for_tests(false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Couldn't find the server nowhere.example.");

  auto reserved = http_get(k_client, "https://updates.tovan.invalid/downloads/desktop.json");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message, "Couldn't find the server updates.tovan.invalid.");

  // Also where a redirect points.
  FakeHttpServer server([](const FakeRequest&, FakeReply& reply) {
    reply.send(302, "", {{"Location", "http://relay.tovan.invalid./next"}});
  });
  EXPECT_EQ(http_get(k_client, server.base_url()).error().message, "Couldn't find the server relay.tovan.invalid.");
}

TEST(HttpClient, TheOverallLimitEndsAStalledAnswer) {
  FakeHttpServer server([](const FakeRequest& r, FakeReply& reply) {
    if (r.path == "/body") {
      reply.send_head(200, {}, 100);
      reply.write("part");
    }
    reply.wait_for_client_close(10s);
  });
  const auto start = std::chrono::steady_clock::now();
  auto silent = http_get(k_client, server.base_url() + "/head", {}, 300);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "127.0.0.1 took too long to answer.");
  auto slow_body = http_get(k_client, server.base_url() + "/body", {}, 300);
  ASSERT_FALSE(slow_body);
  EXPECT_EQ(slow_body.error().message, "The answer from 127.0.0.1 took too long to arrive.");
  EXPECT_EQ(slow_body.error().status, 200);
  EXPECT_LT(elapsed_ms(start), 5000);
}

TEST(HttpClient, AnAnswerCutShortIsAFailureAfterTheHead) {
  FakeHttpServer server([](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {}, 1000);
    reply.write("only a little");
  });
  auto cut = http_get(k_client, server.base_url());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 200);
  EXPECT_EQ(cut.error().message, "The connection to 127.0.0.1 broke off.");
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyWithinTheirOrigin) {
  FakeHttpServer other([](const FakeRequest&, FakeReply& reply) { reply.send(200, "elsewhere"); });
  const auto other_base = other.base_url();
  FakeHttpServer server([&](const FakeRequest& r, FakeReply& reply) {
    if (r.path == "/same") return reply.send(301, "", {{"Location", "/landed"}});
    if (r.path == "/away") return reply.send(307, "", {{"Location", other_base + "/landed"}});
    if (r.path == "/post") return reply.send(303, "", {{"Location", "/landed"}});
    if (r.path == "/loop") return reply.send(302, "", {{"Location", "/loop"}});
    reply.send(200, r.method + " " + r.body);
  });
  const HttpHeaders secrets = {{"Authorization", "Bearer abc"}, {"x-api-key", "k"}, {"Accept", "text/plain"}};

  auto same = http_get(k_client, server.base_url() + "/same", secrets);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "GET ");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer abc");

  auto away = http_get(k_client, server.base_url() + "/away", secrets);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "elsewhere");
  const auto there = other.requests().at(0);
  EXPECT_FALSE(there.header("authorization"));
  EXPECT_FALSE(there.header("x-api-key"));
  EXPECT_EQ(there.header("accept"), "text/plain");

  auto posted = http_post(k_client, server.base_url() + "/post", "payload", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "GET ");

  auto looped = http_get(k_client, server.base_url() + "/loop");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "127.0.0.1 sent the request on too many times.");

  HttpRequest unfollowed;
  unfollowed.url = server.base_url() + "/same";
  unfollowed.follow_redirects = false;
  auto first = http_send(k_client, unfollowed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 301);
  EXPECT_EQ(first->header("location"), "/landed");
}

TEST(HttpClient, AStreamArrivesPieceByPieceAndStopsWhenTheCallerSaysSo) {
  std::atomic<bool> client_left{false};
  std::atomic<bool> first_seen{false};
  FakeHttpServer server([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "text/event-stream"}});
    reply.write("data: 1\n\n");
    // The second piece only once the first has been seen.
    test::wait_until([&] { return first_seen.load(); }, 10s);
    reply.write("data: 2\n\n");
    client_left = reply.wait_for_client_close(10s);
  });
  std::vector<std::string> pieces;
  int head_status = 0;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](int status, const HttpHeaders& headers) {
    head_status = status;
    EXPECT_EQ(find_header(headers, "content-type"), "text/event-stream");
    return true;
  };
  handlers.on_chunk = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    first_seen = true;
    return std::string_view(piece).find("2") == std::string_view::npos;
  };
  HttpRequest request;
  request.url = server.base_url() + "/v1/chat/completions";
  auto streamed = http_stream(k_client, request, handlers);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().cancelled);
  EXPECT_EQ(streamed.error().status, 200);
  EXPECT_EQ(head_status, 200);
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front(), "data: 1\n\n");
  EXPECT_TRUE(test::wait_until([&] { return client_left.load(); }));
}

TEST(HttpClient, AGatheringStreamJoinsWhatOneReadBringsButHoldsNothingBack) {
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  std::atomic<size_t> received{0};
  FakeHttpServer server([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "application/octet-stream"}}, big.size() + 5);
    reply.write(big);
    // A late piece comes on its own, not held back waiting for more.
    test::wait_until([&] { return received.load() == big.size(); }, 10s);
    reply.write("tail!");
  });
  std::vector<std::string> pieces;
  HttpStreamHandlers handlers;
  handlers.gather = 64 * 1024;
  handlers.on_chunk = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    received += piece.size();
    return true;
  };
  HttpRequest request;
  request.url = server.base_url();
  request.receive_buffer = 64 * 1024;
  auto streamed = http_stream(k_client, request, handlers);
  ASSERT_TRUE(streamed) << streamed.error().message;
  std::string all;
  size_t largest = 0;
  for (const auto& p : pieces) {
    all += p;
    largest = std::max(largest, p.size());
  }
  EXPECT_TRUE(all == big + "tail!");
  EXPECT_GT(largest, 16u * 1024);  // more than one slice joined
  EXPECT_LE(largest, 64u * 1024 + 16 * 1024);
  EXPECT_EQ(pieces.back(), "tail!");
}

TEST(HttpClient, CancelStopsARequestThatWaitsForData) {
  ScopedTimings rare_looks{{"http_look", 60'000}};
  std::atomic<bool> client_left{false};
  FakeHttpServer server([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "text/event-stream"}});
    client_left = reply.wait_for_client_close(10s);
  });
  HttpRequest request;
  request.url = server.base_url();
  request.cancel = std::make_shared<HttpCancel>();
  std::atomic<bool> head_seen{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread caller_goes_away([&, cancel = request.cancel] {
    test::wait_until([&] { return head_seen.load(); }, 10s);
    cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
  });
  HttpStreamHandlers handlers{{}, [](std::string_view) { return true; }};
  handlers.on_head = [&](int, const HttpHeaders&) {
    head_seen = true;
    return true;
  };
  auto streamed = http_stream(k_client, request, handlers);
  caller_goes_away.join();
  const auto took = elapsed_ms(cancelled_at);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().cancelled);
  EXPECT_EQ(streamed.error().message, "The request was cancelled.");
  // Woken at once, not at the next periodic look, which is a minute away.
  EXPECT_LT(took, 30'000);
  EXPECT_TRUE(test::wait_until([&] { return client_left.load(); }));

  // A request given a token that was cancelled already never starts.
  const auto before = server.requests().size();
  EXPECT_TRUE(http_send(k_client, request).error().cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(HttpClient, DownloadsSaveOnlyAWholeGoodAnswer) {
  const std::string content(300'000, 'z');
  FakeHttpServer server([&](const FakeRequest& r, FakeReply& reply) {
    if (r.path == "/gone") return reply.send(410, "gone for good");
    if (r.path == "/cut") {
      reply.send_head(200, {}, content.size());
      reply.write(std::string_view(content).substr(0, 1000));
      return;
    }
    reply.send(200, content);
  });
  test::TempDir dir;
  const auto file = dir / "voice.bin";
  uint64_t last = 0;
  std::optional<uint64_t> announced;
  int calls = 0;
  HttpRequest request;
  request.url = server.base_url() + "/file";
  auto saved = http_download(k_client, request, file, [&](uint64_t received, std::optional<uint64_t> total) {
    EXPECT_GE(received, last);
    last = received, announced = total, ++calls;
    return true;
  });
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(test::read_file(file), content);
  EXPECT_EQ(last, content.size());
  EXPECT_EQ(announced, content.size());
  EXPECT_GE(calls, 1);

  for (const char* path : {"/gone", "/cut"}) {
    const auto target = dir / (std::string("x") + (path + 1));
    request.url = server.base_url() + path;
    auto result = http_download(k_client, request, target);
    if (std::string(path) == "/gone") {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 410);
      EXPECT_EQ(result->body, "gone for good");
    } else {
      ASSERT_FALSE(result);
    }
    EXPECT_FALSE(fs::exists(target)) << path;
    EXPECT_FALSE(fs::exists(target.string() + ".part")) << path;
  }

  // The progress handler can stop it.
  request.url = server.base_url() + "/file";
  auto stopped = http_download(k_client, request, dir / "stopped.bin", [](uint64_t, std::optional<uint64_t>) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled);
  EXPECT_FALSE(fs::exists(dir / "stopped.bin"));
}

TEST(HttpClient, ManyThreadsMayUseItAtOnce) {
  FakeHttpServer server([](const FakeRequest& r, FakeReply& reply) { reply.send(200, r.target); });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto target = fmt::format("/t{}/{}", t, i);
        auto r = http_get(k_client, server.base_url() + target);
        if (r && r->body == target) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

// A CA and certificates made for the test with the openssl command.
class HttpClientTls : public testing::Test {
 protected:
  void SetUp() override {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Tovan Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    certificate("loopback", "IP:127.0.0.1");
    certificate("other", "DNS:other.example");
  }
  void TearDown() override { set_http_ca_file_for_tests(std::nullopt); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void run(const std::vector<std::string>& argv) {
    auto result = platform::run_process(argv, "");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->exit_code, 0) << result->err;
  }
  void certificate(const std::string& name, const std::string& alt_name) {
    test::write_file(dir_ / (name + ".ext"), "subjectAltName=" + alt_name +
                                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-set_serial", name == "other" ? "2" : "1", "-days", "2", "-out", path(name + ".pem"), "-extfile",
         path(name + ".ext")});
  }
  test::FakeHttpOptions tls(const std::string& name) const {
    return {test::fake_tls(dir_ / (name + ".pem"), dir_ / (name + ".key"))};
  }

  test::TempDir dir_;
};

TEST_F(HttpClientTls, TrustsOnlyACertificateForTheHostFromTheGivenCa) {
  FakeHttpServer plain([](const FakeRequest&, FakeReply& reply) { reply.send(200, "plain"); });
  const auto plain_base = plain.base_url();
  FakeHttpServer good(
      [&](const FakeRequest& r, FakeReply& reply) {
        if (r.path == "/down") return reply.send(302, "", {{"Location", plain_base + "/x"}});
        reply.send(200, "secure");
      },
      tls("loopback"));
  FakeHttpServer wrong_host([](const FakeRequest&, FakeReply& reply) { reply.send(200, "?"); }, tls("other"));

  // The system's store knows nothing of the test CA.
  EXPECT_EQ(http_get(k_client, good.base_url()).error().message,
            "The secure connection to 127.0.0.1 couldn't be verified.");

  set_http_ca_file_for_tests(dir_ / "ca.pem");
  auto accepted = http_get(k_client, good.base_url());
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, "secure");

  auto refused = http_get(k_client, wrong_host.base_url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The secure connection to 127.0.0.1 couldn't be verified.");

  auto downgraded = http_get(k_client, good.base_url() + "/down");
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().message,
            "127.0.0.1 sent the request on to an address that isn't secure, so it wasn't followed.");
  EXPECT_EQ(plain.requests().size(), 0u);
}

}  // namespace
}  // namespace tovan
