// Pictures offered to the phone and made through the ChatGPT back end (a
// loopback fake).
#include "agents/pictures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "core/async.h"
#include "core/base64.h"
#include "core/settings.h"
#include "models/chatgpt_tokens.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;
using Made = std::expected<std::string, std::string>;

// The frozen clock starts here and counts milliseconds. Ids and file names are built from the
// clock, so tests can spell them out exactly.
constexpr int64_t k_t0 = 1'800'000'000'000;
// Endings that make_image puts after ChatGPT's own error. Which of the two appears shows whether
// the phone counted as open when both ways failed.
constexpr std::string_view k_not_open = "Tovan isn't open on your phone, so it couldn't make it there either.";
constexpr std::string_view k_phone_failed = "The phone couldn't make it either.";

// Takes its arguments by value because make returns while this coroutine is still running;
// references to the caller's variables could dangle. The shared promise stays alive until the
// result has been set.
Task<void> run_make(std::shared_ptr<AppState> state, std::string prompt, std::vector<std::string> images,
                    std::shared_ptr<StopSignal> stop, std::shared_ptr<std::promise<Made>> done) {
  auto made = co_await make_image(std::move(state), std::move(prompt), std::move(images), std::move(stop));
  done->set_value(std::move(made));
}

// Turns a hang into an ordinary error value, so the comparison fails instead of blocking the run.
// The limit is real time and does not follow the frozen clock. get() uses up the future, so call
// this once per future.
Made result_of(std::future<Made>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected(std::string("no result in time"));
  return f.get();
}

std::string picture_event(const std::string& b64) {
  return json{{"type", "response.output_item.done"}, {"item", {{"type", "image_generation_call"}, {"result", b64}}}}
      .dump();
}

// Builds a server-sent event stream with one piece per payload. The blank line after each data
// line is what ends an event. Payloads go in unchecked, so a test can also send broken JSON.
FakeAnswer event_stream(const std::vector<std::string>& payloads) {
  FakeAnswer a;
  a.content_type = "text/event-stream";
  a.chunked = true;
  for (const auto& p : payloads) a.pieces.push_back({0, "data: " + p + "\n\n"});
  return a;
}

const std::string k_completed = R"({"type":"response.completed"})";

class Pictures : public testing::Test {
 protected:
  // The waiting requests and the last poll are reached without an AppState, so they outlive a
  // fixture and are reset both before and after each test. By default the user is signed in and
  // ChatGPT answers with one picture, while the phone has not polled and so counts as closed.
  void SetUp() override {
    start_runtime();
    reset_wanted_pictures_for_tests();
    services_.set("chatgpt", chatgpt_.base_url() + "/backend-api");
    state_->settings_path = dir_ / "data" / "settings.json";
    state_->settings = default_settings();
    state_->settings.chatgpt = Tokens{"tok-secret", "refresh-secret", "", "acct-1", k_t0 + 3'600'000};
    answer_with(event_stream({picture_event(k_chatgpt_picture), k_completed}));
  }
  void TearDown() override { reset_wanted_pictures_for_tests(); }

  // A later call replaces the answer for the same route, which is how tests override the one from
  // SetUp.
  void answer_with(FakeAnswer a) { chatgpt_.on("POST", "/backend-api/codex/responses", std::move(a)); }

  // Starts make_image in the background and returns at once, so the test can play the phone while
  // the request waits.
  std::future<Made> make(std::string prompt, std::vector<std::string> images = {},
                         std::shared_ptr<StopSignal> stop = nullptr) {
    auto done = std::make_shared<std::promise<Made>>();
    auto f = done->get_future();
    spawn_task(run_make(state_, std::move(prompt), std::move(images), std::move(stop), done));
    return f;
  }
  // The phone polls at that time; the clock then goes back to k_t0.
  void phone_polls_at(int64_t ms) {
    // The poll is remembered with the clock's time, so a poll at k_t0 - 29'999 is 29,999 ms old
    // once the clock is back. It also hands out whatever is waiting, so call it before make, or
    // the request will already count as handed out.
    clock_.set(ms);
    hand_out_wanted_pictures();
    clock_.set(k_t0);
  }
  // Waits until n requests wait for the phone.
  std::vector<std::string> wait_for_requests(size_t n) {
    // The request is queued on another thread, so it may not be there yet when make returns. On a
    // timeout the shorter list comes back; check its size before indexing.
    test::wait_until([&] { return wanted_picture_ids().size() >= n; }, std::chrono::seconds(10));
    return wanted_picture_ids();
  }
  std::vector<std::string> created(std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty list instead of an exception.
    // The order of directory entries is unspecified.
    for (const auto& e : fs::directory_iterator(dir_ / "Tovan" / "created", ec))
      if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    return names;
  }
  std::vector<std::string> info_lines() {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(*state_))
      if (e.kind == "info") out.push_back(e.text);
    return out;
  }

  test::FrozenClock clock_{k_t0};
  test::ScopedServices services_;
  test::ScopedTimings timings_;
  const std::string k_chatgpt_picture = base64_encode("made by chatgpt");
  test::TempDir dir_;
  // Declared after dir_ because its initializer reads that path. Pictures are saved below this
  // profile folder, so created() looks in the temporary directory.
  test::ScopedEnv profile_{"USERPROFILE", dir_.path().c_str()};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  FakeHttpServer chatgpt_;
};

TEST_F(Pictures, ThePhoneIsHandedARequestOnceEveryThreeMinutesAndItsPictureIsKept) {
  // Without a recent poll the request would never wait for the phone and would go straight to
  // ChatGPT.
  phone_polls_at(k_t0);
  auto made = make("a red fox", {"data:image/png;base64,AAAA", "BBBB"});
  const auto ids = wait_for_requests(1);
  ASSERT_EQ(ids, std::vector<std::string>{fmt::format("p{}", k_t0)});

  const auto first = hand_out_wanted_pictures();
  EXPECT_EQ(first, json::parse(fmt::format(R"([{{"id":"p{}","images":["data:image/png;base64,AAAA","BBBB"],"prompt":"a red fox"}}])", k_t0)));
  EXPECT_EQ(hand_out_wanted_pictures(), json::array());
  // At exactly 180,000 ms after the hand-out the request is still held back; one millisecond more
  // and it is offered again, so a phone that lost it gets another chance.
  clock_.advance(180'000);
  EXPECT_EQ(hand_out_wanted_pictures(), json::array());
  clock_.advance(1);
  EXPECT_EQ(hand_out_wanted_pictures().size(), 1u);

  const std::string png = base64_encode("\x89PNG from the phone");
  // An unknown id is refused and leaves the real request waiting.
  EXPECT_FALSE(answer_wanted_picture("p1", png));
  EXPECT_TRUE(answer_wanted_picture(ids[0], png));
  EXPECT_EQ(result_of(made), png);
  EXPECT_FALSE(answer_wanted_picture(ids[0], png));  // answered already
  EXPECT_TRUE(wanted_picture_ids().empty());
  // The file is named after the time of the answer, not of the request, hence the 180,001 ms added
  // by the two clock steps.
  EXPECT_EQ(created("phone-"), std::vector<std::string>{fmt::format("phone-{}.png", k_t0 + 180'001)});
  EXPECT_EQ(test::read_file(dir_ / "Tovan" / "created" / created("phone-")[0]), "\x89PNG from the phone");
  EXPECT_TRUE(chatgpt_.requests().empty());
}

// Any picture text from the phone ends the request, even text that isn't valid base64: that is
// passed on as it came but not saved. Only a failure or silence leads to ChatGPT, with one info
// line giving the reason.
TEST_F(Pictures, WhatThePhoneAnswersDecidesWhetherChatGptIsAsked) {
  const struct {
    const char* name;
    std::optional<Made> answer;  // nothing: the phone never answers
    std::string result;
    std::string log;  // the info line, empty when none
    bool phone_file;
  } cases[] = {
      {"picture", base64_encode("ok"), base64_encode("ok"), "", true},
      {"unreadable picture", Made("not base64!"), "not base64!", "", false},
      {"failure", Made(std::unexpected("out of credits")), k_chatgpt_picture,
       "The phone couldn't make the picture (out of credits); trying this PC", false},
      {"no answer", std::nullopt, k_chatgpt_picture,
       "The phone couldn't make the picture (the phone didn't send the picture back in time); trying this PC", false},
  };
  // Keeps the silent case short. The same wait applies to the other cases, so their answers must
  // arrive within it.
  timings_.set("picture_phone_wait", 150);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case, so files saved by an earlier one are not counted.
    test::TempDir profile;
    test::ScopedEnv env("USERPROFILE", profile.path().c_str());
    clear_log_ring(*state_);
    chatgpt_.clear_requests();
    phone_polls_at(k_t0);
    auto made = make("a boat");
    const auto ids = wait_for_requests(1);
    ASSERT_EQ(ids.size(), 1u);
    if (c.answer) {
      EXPECT_TRUE(answer_wanted_picture(ids[0], *c.answer));
    }
    EXPECT_EQ(result_of(made), c.result);
    EXPECT_TRUE(wanted_picture_ids().empty());
    EXPECT_EQ(info_lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    // An empty log text also marks the cases the phone settled, where ChatGPT must not be asked.
    EXPECT_EQ(chatgpt_.requests().size(), c.log.empty() ? 0u : 1u);
    std::error_code ec;
    size_t phone_files = 0;
    // Counts by prefix because pictures from ChatGPT are saved in the same folder under "made-".
    for (const auto& e : fs::directory_iterator(profile.path() / "Tovan" / "created", ec))
      phone_files += e.path().filename().string().starts_with("phone-");
    EXPECT_EQ(phone_files, c.phone_file ? 1u : 0u);
  }
}

TEST_F(Pictures, IdsStayDistinctAndAStoppedWaitRemovesOnlyItsOwnRequest) {
  phone_polls_at(k_t0);
  auto stop = std::make_shared<StopSignal>();
  auto first = make("one", {}, stop);
  // The first request must be queued before the second is made, or their ids could swap. The clock
  // stands still, so both would be "p" plus k_t0; the second moves on to k_t0 + 1.
  ASSERT_EQ(wait_for_requests(1).size(), 1u);
  auto second = make("two");
  const auto ids = wait_for_requests(2);
  EXPECT_EQ(ids, (std::vector<std::string>{fmt::format("p{}", k_t0), fmt::format("p{}", k_t0 + 1)}));

  stop->fire();
  // Waiting for the result first makes sure the stopped request has finished before the list is
  // checked. Stopping gives an error and does not fall back to ChatGPT.
  EXPECT_FALSE(result_of(first).has_value());
  EXPECT_EQ(wanted_picture_ids(), std::vector<std::string>{ids[1]});
  EXPECT_FALSE(answer_wanted_picture(ids[0], "AAAA"));
  EXPECT_TRUE(answer_wanted_picture(ids[1], "AAAA"));
  EXPECT_EQ(result_of(second), "AAAA");
  EXPECT_TRUE(chatgpt_.requests().empty());
}

TEST_F(Pictures, APollLessThanThirtySecondsOldMeansThePhoneIsOpen) {
  // ChatGPT fails throughout, so the ending of the error tells which way the phone was judged.
  answer_with(test::error_answer(500, "down", "text/plain"));
  const std::string failure = "ChatGPT 500 Internal Server Error: down. ";

  auto never = make("x");  // the phone never polled
  EXPECT_EQ(result_of(never), std::unexpected(failure + std::string(k_not_open)));

  // A poll exactly 30,000 ms old already counts as closed; the one at 29,999 ms further down is
  // still open.
  phone_polls_at(k_t0 - 30'000);
  auto closed = make("x");
  EXPECT_EQ(result_of(closed), std::unexpected(failure + std::string(k_not_open)));
  // No line about the phone failing, because it was never asked.
  EXPECT_TRUE(info_lines().empty());

  phone_polls_at(k_t0 - 29'999);
  auto open = make("x");
  const auto ids = wait_for_requests(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(answer_wanted_picture(ids[0], std::unexpected(std::string(k_no_phone_picture))));
  EXPECT_EQ(result_of(open), std::unexpected(failure + std::string(k_phone_failed)));
}

TEST_F(Pictures, TheChatGptRequestCarriesTheSignInModelAndPictures) {
  {
    std::lock_guard lock(state_->models_mutex);
    // The first entry is switched off and the second belongs to another provider, so "gpt-pic"
    // must be chosen even though it comes last.
    state_->models = {{"chatgpt/off", "chatgpt", "off", false},
                      {"openai/gpt-x", "openai", "gpt-x", true},
                      {"chatgpt/gpt-pic", "chatgpt", "gpt-pic", true}};
  }
  const std::string a = base64_encode("A"), b = base64_encode("B"), c = base64_encode("C");
  // Text and unreadable events are skipped. The first picture is the result, but both a and b are
  // saved; c follows the completed event and is ignored.
  answer_with(event_stream({R"({"type":"response.output_text.delta","delta":"hi"})", "{not json", picture_event(a),
                            picture_event(b), k_completed, picture_event(c)}));
  // The image type comes from the first characters of the data, not from the label: the one
  // labelled png starts with "/9j/" and is sent as jpeg, with its surrounding spaces trimmed. Data
  // that matches no known start, such as "ab", is sent as png.
  auto made = make("a lighthouse", {"data:image/png;base64, /9j/4AAQ ", "UklGRiQ", "iVBORw0", "ab"});
  EXPECT_EQ(result_of(made), a);
  EXPECT_EQ(created("made-").size(), 2u);  // the one after the end is not read

  const auto requests = chatgpt_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(req.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(req.header("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(req.header("originator"), "codex_cli_rs");
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  const auto body = json::parse(req.body);
  const std::string key = body["prompt_cache_key"];
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(req.header("session_id"), key);
  const auto expected = json::parse(R"({
    "model": "gpt-pic",
    "instructions": "Create the picture described with the image generation tool. No text reply is needed.",
    "input": [{"type": "message", "role": "user", "content": [
      {"type": "input_text", "text": "a lighthouse"},
      {"type": "input_image", "image_url": "data:image/jpeg;base64,/9j/4AAQ"},
      {"type": "input_image", "image_url": "data:image/webp;base64,UklGRiQ"},
      {"type": "input_image", "image_url": "data:image/png;base64,iVBORw0"},
      {"type": "input_image", "image_url": "data:image/png;base64,ab"}]}],
    "tools": [{"type": "image_generation", "size": "auto"}],
    "tool_choice": {"type": "image_generation"},
    "parallel_tool_calls": false, "store": false, "stream": true, "include": []})");
  // The key has no fixed value, so it is checked above for length and against session_id. The rest
  // is compared whole, so an added or dropped field fails the test.
  auto without_key = body;
  without_key.erase("prompt_cache_key");
  EXPECT_EQ(without_key, expected);
  // The access token must not turn up in any log line, whatever its kind.
  for (const auto& e : log_ring_copy(*state_)) EXPECT_EQ(e.text.find("tok-secret"), std::string::npos);

  {
    std::lock_guard lock(state_->models_mutex);
    state_->models = {{"chatgpt/off", "chatgpt", "off", false}};
  }
  // With no enabled ChatGPT model left, the built-in name is used.
  EXPECT_EQ(picture_model(*state_), "gpt-6-astra");
}

TEST_F(Pictures, ChatGptFailuresNameWhatWentWrong) {
  const std::string pic = base64_encode("late");
  const struct {
    const char* name;
    FakeAnswer answer;
    // A value is the full expected result. An error is only ChatGPT's part; the loop adds ". " and
    // the closed-phone ending, since no phone polls in this test.
    Made result;
  } cases[] = {
      {"status", test::error_answer(429, "slow  down\n please", "text/plain"),
       std::unexpected("ChatGPT 429 Too Many Requests: slow down please")},
      {"error event", event_stream({R"({"type":"error","message":"bad prompt"})", picture_event(pic)}),
       std::unexpected("bad prompt")},
      {"error event without message", event_stream({R"({"type":"error"})"}), std::unexpected("Stream error")},
      {"failed", event_stream({R"({"type":"response.failed","response":{"error":{"message":"refused"}}})"}),
       std::unexpected("refused")},
      {"failed without message", event_stream({R"({"type":"response.failed","response":"x"})"}),
       std::unexpected("Response failed")},
      {"no picture", event_stream({R"({"type":"response.output_text.delta","delta":"no"})", k_completed}),
       std::unexpected("ChatGPT made no picture for that")},
      {"ends without completed", event_stream({picture_event(pic)}), pic},
  };
  // The cases show that runs of spaces and line breaks in an error body shrink to one space, that
  // an error event ends reading before a later picture, and that a picture still counts when the
  // stream stops without a completed event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    auto made = make("x");
    const auto got = result_of(made);
    if (c.result)
      EXPECT_EQ(got, c.result);
    else
      EXPECT_EQ(got, std::unexpected(c.result.error() + ". " + std::string(k_not_open)));
  }

  // Nothing is expected to listen on this loopback port. The middle of the message depends on the
  // system, so only its start and end are checked.
  services_.set("chatgpt", "http://127.0.0.1:1/backend-api");
  auto unreachable = make("x");
  const auto got = result_of(unreachable);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Couldn't reach ChatGPT: ")) << got.error();
  EXPECT_TRUE(got.error().ends_with(k_not_open)) << got.error();

  // The server is reachable again and its record emptied, so finding no requests shows that the
  // missing sign-in alone kept ChatGPT from being asked.
  chatgpt_.clear_requests();
  services_.set("chatgpt", chatgpt_.base_url() + "/backend-api");
  state_->settings.chatgpt.reset();
  auto signed_out = make("x");
  const auto signed_out_result = result_of(signed_out);
  ASSERT_FALSE(signed_out_result.has_value());
  EXPECT_TRUE(signed_out_result.error().ends_with(k_not_open)) << signed_out_result.error();
  EXPECT_TRUE(chatgpt_.requests().empty());
}

TEST(PictureBase64, ProblemsAreNamed) {
  const struct {
    const char* text;
    std::optional<std::string> problem;
  } cases[] = {{"QUJD", std::nullopt},
               {"QUI=", std::nullopt},
               {"QU@D", "invalid symbol at offset 2"},
               {"QUJDR", "invalid length 5"},
               {"QU=D", "invalid symbol at offset 2"},
               {"QUJ=", "invalid padding"}};
  for (const auto& c : cases) EXPECT_EQ(base64_problem(c.text), c.problem) << c.text;
}

}  // namespace
}  // namespace tovan
