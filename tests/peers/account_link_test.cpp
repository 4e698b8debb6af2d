// Linking by pairing code and through the maker account, and the list of
// linked PCs with their online probe, against a loopback relay stand-in.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/runtime.h"
#include "peers/account_link.h"
#include "peers/machines.h"
#include "peers/peer_http.h"
#include "support/fake_http.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The text is split at its first dot, so the code may contain more of them. Both halves are
// trimmed and neither may end up empty. The id is put in lower case, so "  PCBBBB02 ." gives
// "pcbbbb02".
TEST(PairingCode, IsReadAsIdAndAccessCode) {
  struct Case {
    std::string typed;
    std::string pc, code;  // empty pc: refused
  };
  const Case cases[] = {
      {"  PCBBBB02 .  tovan-dddd-eeee  ", "pcbbbb02", "tovan-dddd-eeee"},
      {"pcbbbb02.code.with.dots", "pcbbbb02", "code.with.dots"},
      {"pcbbbb02", "", ""},
      {"", "", ""},
      {" . code", "", ""},
      {"pcbbbb02.  ", "", ""},
  };
  for (const auto& c : cases) {
    auto read = read_pairing_code(c.typed);
    if (c.pc.empty()) {
      ASSERT_FALSE(read) << c.typed;
      EXPECT_EQ(read.error(), k_not_a_pc_code);
    } else {
      ASSERT_TRUE(read) << c.typed;
      EXPECT_EQ(read->pc, c.pc);
      EXPECT_TRUE(read->code == c.code) << c.typed;  // compared without printing a code
    }
  }
}

// Rows that don't qualify are skipped one by one without spoiling the rest. Of the eight, only
// Bravo and pceeee05 remain: the others are this PC, have an empty or non-text code, have an id of
// the wrong form, or are no object. Capitals in an id are refused here, not lowered as in a typed
// code.
TEST(AccountPcs, OnlyRelayIdsOfOtherPcsWithCodesAreTaken) {
  Json pcs = Json::array({
      {{"pc", "pcaaaa01"}, {"code", "own"}, {"name", "Me"}},
      {{"pc", "pcbbbb02"}, {"code", "c2"}, {"name", "  Bravo \"one\" [x]\n"}},
      {{"pc", "pccccc03"}, {"code", ""}, {"name", "No code"}},
      {{"pc", "10.0.0.5:8787"}, {"code", "c"}, {"name", "A host"}},
      {{"pc", "PCDDDD04"}, {"code", "c"}, {"name", "Capitals"}},
      {{"pc", "pceeee05"}, {"code", "c5"}, {"name", "   "}},
      {{"pc", "pcffff06"}, {"code", 7}, {"name", "Code not text"}},
      "not an object",
  });
  const auto rows = account_pcs_from_reply(Json{{"pcs", pcs}}.dump(), "pcaaaa01");
  ASSERT_EQ(rows.size(), 2u);
  // Quotes, brackets and the line break are taken out of the name and its ends trimmed.
  EXPECT_EQ(rows[0].name, "Bravo one x");
  EXPECT_EQ(rows[0].reach, "pcbbbb02");
  // A name of spaces only is replaced by the id, so no row is left without a name.
  EXPECT_EQ(rows[1].name, "pceeee05");
  // A reply that can't be used gives an empty list, the same as an account with no other PCs.
  EXPECT_TRUE(account_pcs_from_reply("not json", "x").empty());
  EXPECT_TRUE(account_pcs_from_reply(R"({"pcs":{}})", "x").empty());

  Json many = Json::array();
  // These ids are valid and all different, so only the cap can shorten the list.
  for (int i = 0; i < 250; ++i) many.push_back({{"pc", fmt::format("pc{:06}", i)}, {"code", "c"}, {"name", "n"}});
  EXPECT_EQ(account_pcs_from_reply(Json{{"pcs", many}}.dump(), "x").size(), k_account_pcs_most);
}

TEST(OtherPcs, ThePhonesListIsCleaned) {
  struct Case {
    Json item;
    bool kept;
    std::string id;
  };
  // Longer than the 48 characters a name may keep; it is cut, and the entry isn't refused for it.
  const std::string sixty(60, 'n');
  const Case cases[] = {
      {{{"pc", "  PCBBBB02 "}, {"code", "c"}, {"name", sixty}, {"kind", "Windows"}}, true, "pcbbbb02"},
      {{{"pc", "pcbbb"}}, false, ""},                         // 5 characters
      {{{"pc", std::string(33, 'a')}}, false, ""},            // 33
      {{{"pc", "pc-bbbb02"}}, false, ""},                     // a dash
      {{{"pc", "pcaaaa01"}, {"code", "c"}}, false, ""},       // this PC
      {{{"pc", "pcbbbb02"}, {"code", std::string(257, 'c')}}, false, ""},
      {{{"pc", "pcbbbb02"}, {"code", 5}}, true, "pcbbbb02"},  // a code not text is empty
      {Json("pcbbbb02"), false, ""},
  };
  for (const auto& c : cases) {
    auto pc = other_pc_from_json(c.item, "pcaaaa01");
    ASSERT_EQ(pc.has_value(), c.kept) << c.item.dump().substr(0, 80);
    if (!pc) continue;
    EXPECT_EQ(pc->id, c.id);
  }
  // This and the check of the code further down pick rows by position, so a row added to the table
  // must go after them or the numbers here must change.
  auto named = other_pc_from_json(cases[0].item, "pcaaaa01");
  EXPECT_EQ(named->name, std::string(48, 'n'));
  EXPECT_EQ(named->kind, "Windows");
  EXPECT_EQ(other_pc_from_json(cases[6].item, "pcaaaa01")->code, "");
}

// A relay stand-in: "/p/{id}/v1/..." answered by the test, "/account/pcs" too.
class AccountLink : public testing::Test {
 protected:
  // The runtime has to be running before a coroutine is started on io(). The time of the last
  // account sync is shared by the whole process, so it is cleared here; otherwise an earlier test
  // could keep the account from being asked.
  void SetUp() override {
    start_runtime();
    forget_last_account_sync_for_tests();
    state_ = std::make_shared<AppState>();
    // machines.json lies beside this file, so each test has its own list of linked PCs.
    state_->settings_path = dir_.path() / "settings.json";
    state_->settings.pc_id = "pcaaaa01";
    // The extra slashes must be dropped when addresses are built, because the routes below start
    // with a single one.
    state_->settings.bridge_url = relay_.base_url() + "//";
    timings_.set("pc_online_limit", 300);
    timings_.set("pc_link_code_limit", 2'000);
  }
  void TearDown() override { forget_last_account_sync_for_tests(); }

  // Sets up the two requests a link makes: the greeting answers anyone, while the model list
  // answers 401 unless the right code is sent. Linking needs both, since the greeting alone proves
  // nothing about the code.
  void serve_pc(const std::string& id, const std::string& code, const std::string& greeting) {
    relay_.on("GET", "/p/" + id + "/v1/tovan/peer/hello", FakeAnswer{200, "application/json", {}, 0, {{0, greeting}}});
    // The code is captured by copy because the handler runs after this function has returned.
    relay_.on("GET", "/p/" + id + "/v1/models", [code](const FakeRequest& r) {
      const bool right = r.header("authorization") == "Bearer " + code;
      return FakeAnswer{right ? 200 : 401, "application/json", {}, 0, {{0, R"({"data":[]})"}}};
    });
  }
  // Runs the coroutine on the runtime's threads and blocks the test until it is done.
  std::expected<std::string, std::string> link(const std::string& code) {
    return asio::co_spawn(io(), peer_link_code(state_, code), asio::use_future).get();
  }
  std::vector<LinkedPc> list() { return asio::co_spawn(io(), linked_pcs(state_), asio::use_future).get(); }
  // Counts requests whose path matches exactly, which also lets a test show that nothing was
  // asked.
  size_t asked(const std::string& path) {
    size_t n = 0;
    for (const auto& r : relay_.requests()) n += r.path == path;
    return n;
  }

  TempDir dir_;
  FakeHttpServer relay_;
  ScopedTimings timings_;
  std::shared_ptr<AppState> state_;
};

TEST_F(AccountLink, ACodeLinksThePcUnderItsGreetingsName) {
  serve_pc("pcbbbb02", "code-b.2", R"({"name":"Bravo","pc":"pcbbbb02"})");
  auto linked = link("  PCBBBB02 . code-b.2 ");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, "Bravo");
  const auto machines = load_machines(state_->settings_path);
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].name, "Bravo");
  EXPECT_EQ(machines[0].reach, "pcbbbb02");
  EXPECT_TRUE(machines[0].code == "code-b.2");
  // The greeting carries no access code; the model list does.
  for (const auto& r : relay_.requests())
    EXPECT_EQ(r.header("authorization").has_value(), r.path.ends_with("/models")) << r.path;

  // An old code: the greeting answers, the model list refuses.
  auto old = link("pcbbbb02.old-code");
  ASSERT_FALSE(old);
  // Nothing is stored for a refused code: the count of two at the end is made up of Bravo and
  // pccccc03.
  EXPECT_EQ(old.error(), k_code_did_not_open);

  // A blank name stores the PC under its id, replacing nothing else.
  serve_pc("pccccc03", "c3", R"({"name":"   "})");
  EXPECT_EQ(link("pccccc03.c3").value_or(""), "pccccc03");
  EXPECT_EQ(load_machines(state_->settings_path).size(), 2u);
}

TEST_F(AccountLink, CodesThatCannotLinkSayWhy) {
  // A 200 answer that isn't JSON is treated like no answer when linking.
  relay_.on("GET", "/p/pcgarbage/v1/tovan/peer/hello", FakeAnswer{200, "text/html", {}, 0, {{0, "<html>"}}});
  relay_.on("GET", "/p/pcstall1/v1/tovan/peer/hello", FakeAnswer{200, "application/json", {}, 5'000, {{0, "{}"}}});
  struct Case {
    std::string code;
    std::string_view error;
  };
  const Case cases[] = {
      {"pcaaaa01.mine", k_own_pc_code},
      {"PCAAAA01 . mine", k_own_pc_code},
      {"no-dot-here", k_not_a_pc_code},
      {"pcgarbage.c", k_pc_did_not_answer},
      {"pcnobody9.c", k_pc_did_not_answer},  // the relay answers 404 without JSON
      {"pcstall1.c", k_pc_did_not_answer},
  };
  // Shortened so that the stalled greeting, held back for 5'000, runs past the limit quickly.
  timings_.set("pc_link_code_limit", 300);
  for (const auto& c : cases) {
    auto linked = link(c.code);
    ASSERT_FALSE(linked) << c.code;
    EXPECT_EQ(linked.error(), c.error) << c.code;
  }
  // This PC's own code is recognised from its id, before a request is made.
  EXPECT_EQ(asked("/p/pcaaaa01/v1/tovan/peer/hello"), 0u);
  // None of the refused codes may leave a file behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "machines.json"));
}

TEST_F(AccountLink, TheListProbesEveryPcAndTheAccountIsAskedOnceAMinute) {
  serve_pc("pcbbbb02", "cb", R"({"name":"Bravo"})");
  relay_.on("GET", "/p/pcstall1/v1/tovan/peer/hello", FakeAnswer{200, "application/json", {}, 5'000, {{0, "{}"}}});
  relay_.on("GET", "/p/pcrefuse/v1/tovan/peer/hello", FakeAnswer{502, "text/plain", {}, 0, {{0, "no PC"}}});
  ASSERT_TRUE(add_machine(*state_, "Bravo", "pcbbbb02", "cb"));
  // The port was free a moment ago, so nothing should be listening and the connection is refused.
  ASSERT_TRUE(add_machine(*state_, "Closed", fmt::format("127.0.0.1:{}", free_tcp_port()), "c"));
  ASSERT_TRUE(add_machine(*state_, "Stalled", "pcstall1", "c"));
  ASSERT_TRUE(add_machine(*state_, "Refusing", "pcrefuse", "c"));

  // Signed out: no account request.
  auto rows = list();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "Bravo");
  EXPECT_TRUE(rows[0].online);
  // The three ways of failing (no listener, no answer in time, status 502) all read as offline,
  // and none of them removes a row or makes the list fail.
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(rows[i].online) << rows[i].name;
  EXPECT_EQ(linked_pcs_json({rows[0], rows[1]}), R"([{"name":"Bravo","online":true},{"name":"Closed","online":false}])");
  EXPECT_EQ(asked("/account/pcs"), 0u);

  // Signed in: the account's PCs come in, once for two lists.
  state_->settings.account_token = "acct-token";
  // The reply holds this PC itself, which is skipped, Bravo with a known id and code, and Delta,
  // which is new. The list therefore grows from four to five.
  relay_.on("GET", "/account/pcs", [](const FakeRequest& r) {
    const bool right = r.header("authorization") == "Bearer acct-token";
    const std::string body = R"({"pcs":[{"pc":"pcaaaa01","code":"own","name":"Me"},
      {"pc":"pcbbbb02","code":"cb","name":"Bravo again"},{"pc":"pcdddd04","code":"cd","name":"Delta"}]})";
    return FakeAnswer{right ? 200 : 401, "application/json", {}, 0, {{0, right ? body : "{}"}}};
  });
  rows = list();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].name, "Delta");
  // The relay has no greeting for Delta, so it is listed but offline.
  EXPECT_FALSE(rows[4].online);
  (void)list();
  EXPECT_EQ(asked("/account/pcs"), 1u);
  const auto machines = load_machines(state_->settings_path);
  EXPECT_EQ(machines[0].name, "Bravo");  // same id and code: left alone

  // Forgotten, it comes back at the next sync that is due.
  EXPECT_EQ(remove_machine(*state_, " delta ").value_or(false), true);
  EXPECT_EQ(remove_machine(*state_, " delta ").value_or(true), false);
  // Stands in for the minute passing. The account still lists Delta, so the next sync adds it
  // again.
  forget_last_account_sync_for_tests();
  EXPECT_EQ(list().size(), 5u);
  EXPECT_EQ(asked("/account/pcs"), 2u);
}

// Greetings that wait: the probes hold no thread meanwhile, no more than
// k_online_probes_at_once are asked at a time, and their connections are kept
// for the next listing.
TEST_F(AccountLink, WaitingProbesHoldNoThreadAndARunAtOnceIsBounded) {
  // Long enough that no probe gives up while the gate is shut.
  timings_.set("pc_online_limit", 120'000);
  // Holds back the relay's answers until the test has counted what is waiting.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void let_go() {
      {
        // The flag changes under the lock, so a handler can't miss the wake-up between testing it
        // and going to sleep. The lock is released before the handlers are woken, as each needs it
        // to go on.
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  // Shared with the handler, which the relay keeps beyond the end of this function.
  auto gate = std::make_shared<Gate>();
  relay_.otherwise([gate](const FakeRequest&) {
    std::unique_lock lock(gate->mutex);
    // Requests that arrive after the gate has opened find the flag set and pass straight through,
    // as the last six probes and the second listing do.
    gate->opened.wait(lock, [&] { return gate->open; });
    return FakeAnswer{200, "application/json", {}, 0, {{0, "{}"}}};
  });
  // Six more than may run together, so some probes have to wait for a place.
  constexpr size_t k_pcs = k_online_probes_at_once + 6;
  std::vector<Machine> machines;
  for (size_t i = 0; i < k_pcs; ++i) machines.push_back({fmt::format("PC {}", i), fmt::format("pcwait{:02}", i), "c"});
  ASSERT_EQ(add_new_machines(*state_, machines).value_or(std::vector<std::string>{}).size(), k_pcs);

  auto listed = asio::co_spawn(io(), linked_pcs(state_), asio::use_future);
  const bool all_asked = relay_.wait_for_requests(k_online_probes_at_once, std::chrono::seconds(60));
  const size_t asked_at_once = relay_.requests().size();
  const size_t pool = blocking_pool_size();
  // Opened before the first ASSERT: a failed one leaves the test at once, and the handlers would
  // then wait for ever. The counts are taken earlier, while every probe asked is still waiting.
  gate->let_go();
  ASSERT_TRUE(all_asked);
  EXPECT_EQ(asked_at_once, k_online_probes_at_once);
  // With fewer threads in the pool than probes waiting, the probes can't each be holding one.
  EXPECT_LT(pool, k_online_probes_at_once);
  const auto rows = listed.get();
  ASSERT_EQ(rows.size(), k_pcs);
  // Rows keep the order of the stored PCs, whichever probe finishes first.
  for (size_t i = 0; i < k_pcs; ++i) {
    EXPECT_EQ(rows[i].name, fmt::format("PC {}", i));
    EXPECT_TRUE(rows[i].online) << rows[i].name;
  }
  EXPECT_EQ(relay_.requests().size(), k_pcs);

  // The next listing goes over the connections of this one.
  const size_t opened = relay_.connections();
  ASSERT_EQ(list().size(), k_pcs);
  EXPECT_EQ(relay_.connections(), opened);
}

// A greeting is read up to the peers' answer cap; a longer one is no answer.
TEST_F(AccountLink, AGreetingPastTheCapIsOffline) {
  struct Case {
    std::string pc;
    int status;
    size_t bytes;
    bool online;
  };
  // A body of spaces is no JSON, yet it counts as online: the probe goes by status and size, not
  // by content. Exactly the cap still passes and one byte more doesn't, and a 204 without a body
  // is enough.
  const Case cases[] = {
      {"pcfull01", 200, k_peer_answer_cap, true},
      {"pcover01", 200, k_peer_answer_cap + 1, false},
      {"pcempty1", 204, 0, true},
      {"pcgone01", 404, 2, false},
  };
  for (const auto& c : cases) {
    relay_.on("GET", "/p/" + c.pc + "/v1/tovan/peer/hello",
              FakeAnswer{c.status, "application/json", {}, 0, {{0, std::string(c.bytes, ' ')}}});
    ASSERT_TRUE(add_machine(*state_, c.pc, c.pc, "c"));
  }
  const auto rows = list();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].online, cases[i].online) << cases[i].pc;
}

}  // namespace
}  // namespace tovan::test
