// The ComfyUI watcher against a loopback websocket that plays ComfyUI's
// messages: the jobs, preview and preview_seq each script leaves behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/runtime.h"
#include "media/comfy_watch.h"
#include "support/fake_comfy_socket.h"
#include "support/scaled_timings.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan::test {
namespace {

using nlohmann::json;

// The file log goes to a temporary folder; a loaded machine may take a while
// to answer a handshake, so only the stalled one's limit is short.
const ScaledTimings g_scaled_timings("media", R"({"comfy_handshake_limit": 5000})");

// Wraps `data` in the envelope the watcher reads, an object with `type` and `data`. Steps that
// need a broken envelope, such as a number for `type`, write their text directly instead.
std::string message(std::string_view type, json data) { return json{{"type", type}, {"data", std::move(data)}}.dump(); }

// Each test gets its own AppState, but a port's status is looked up by port number alone, so what
// a watcher leaves behind stays readable after it ends and a later watcher on the same port finds
// it.
class ComfyWatch : public testing::Test {
 protected:
  void SetUp() override {
    start_runtime();
    // The last test depends on this number: 8787 is refused there because it is the app's own
    // port, though it lies well above the low ports.
    state_->settings.port = 8787;
  }
  // Watches the fake's port until the watcher ends; the port's status.
  ComfyPortStatus watch_to_end(FakeComfySocket& fake) {
    const auto port = static_cast<uint16_t>(fake.port());
    watch_comfy_port(state_, port);
    // A port without a status counts as not finished, so the wait can't pass before an entry
    // exists. On a port watched earlier the old entry is already there, so this relies on
    // watch_comfy_port marking it as watching before it returns.
    EXPECT_TRUE(wait_until([&] {
      auto status = comfy_port_status_for_tests(port);
      return status && !status->watching;
    }));
    // After a timeout there may be no entry; the empty status lets the caller's checks fail one by
    // one instead of reading an empty optional.
    return comfy_port_status_for_tests(port).value_or(ComfyPortStatus{});
  }
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

// Each script is played to a new fake, and the status is read only after the watcher has ended, so
// the checks see the final state and not a moment between two messages.
TEST_F(ComfyWatch, ScriptsGiveJobsAndPreviews) {
  // The media type in the data URL follows the format number in the message, 1 for JPEG and 2 for
  // PNG, and not the bytes: the second watcher test sends plain words and still gets both types.
  const std::string png = "\x89PNG\r\n\x1a\npicture";
  struct Case {
    std::string name;
    std::vector<ComfyStep> steps;
    // Null, which `{}` gives here, stands for no jobs and is turned into an empty object before
    // the comparison.
    json jobs;
    std::string preview;
    std::string preview_for;
    // Counts the pictures taken in, not the binary messages: the preview case sends four and ends
    // at 2, since one has a header but no picture and one is another event.
    uint64_t preview_seq;
  };
  // A progress message replaces both figures, with null for one it lacks: after 2 of 9, data that
  // is the number 7 leaves `value` and `max` null. Other messages merge into the job, so an error
  // after 1 of 4 keeps those figures. In the oversized case the success that follows is never
  // applied, and the job stays running.
  const Case cases[] = {
      {"a job runs to its end",
       {comfy_text(message("execution_start", {{"prompt_id", "p"}})),
        comfy_text(message("progress", {{"prompt_id", "p"}, {"value", 3}, {"max", 20}})),
        comfy_text(message("progress", {{"prompt_id", "p"}, {"value", 20}, {"max", 20}})),
        comfy_text(message("executing", {{"prompt_id", "p"}, {"node", nullptr}}))},
       {{"p", {{"status", "done"}, {"value", 20}, {"max", 20}}}}, "", "", 0},
      {"a node still running is not the end",
       {comfy_text(message("executing", {{"prompt_id", "p"}, {"node", "7"}}))},
       {},  // the job is made only by a merge
       "", "", 0},
      {"an error keeps the progress beside it",
       {comfy_text(message("progress", {{"prompt_id", "p"}, {"value", 1}, {"max", 4}})),
        comfy_text(message("execution_error", {{"prompt_id", "p"}, {"exception_message", "Out of memory"}})),
        comfy_text(message("execution_error", {{"prompt_id", "q"}, {"exception_message", 5}})),
        comfy_text(message("execution_interrupted", {{"prompt_id", "r"}})),
        comfy_text(message("execution_success", {{"prompt_id", "s"}}))},
       {{"p", {{"status", "error"}, {"value", 1}, {"max", 4}, {"error", "Out of memory"}}},
        {"q", {{"status", "error"}, {"error", "Something went wrong in ComfyUI."}}},
        {"r", {{"status", "error"}, {"error", "Stopped."}}},
        {"s", {{"status", "done"}}}},
       "", "", 0},
      {"data without prompt_id goes to the current prompt",
       {comfy_text(message("progress", {{"value", 1}})),
        comfy_text(message("execution_start", {{"prompt_id", "p"}})),
        comfy_text(message("progress", {{"value", 2}, {"max", 9}})),
        comfy_text(R"({"type":"progress","data":7})")},
       {{"", {{"status", "running"}, {"value", 1}, {"max", nullptr}}},
        {"p", {{"status", "running"}, {"value", nullptr}, {"max", nullptr}}}},
       "", "", 0},
      {"unknown types, bad JSON and typeless messages change nothing",
       {comfy_text(message("status", {{"prompt_id", "p"}})), comfy_text("not json {"), comfy_text("[1,2]"),
        comfy_text(R"({"type":5,"data":{"prompt_id":"p"}})"), comfy_text(R"({"data":{"prompt_id":"p"}})")},
       json::object(), "", "", 0},
      {"previews: PNG, JPEG, too short and another event",
       {comfy_text(message("execution_start", {{"prompt_id", "p"}})), comfy_binary(1, 1, "jpeg!"),
        comfy_binary(1, 2, png), comfy_raw_binary(std::string("\0\0\0\1\0\0\0\2", 8)), comfy_binary(2, 2, "other")},
       {{"p", {{"status", "running"}}}}, "data:image/png;base64," + base64_encode(png), "p", 2},
      {"an oversized message ends the watcher",
       {comfy_text(message("execution_start", {{"prompt_id", "p"}})), comfy_oversized(),
        comfy_text(message("execution_success", {{"prompt_id", "p"}}))},
       {{"p", {{"status", "running"}}}}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfySocket fake;
    fake.script(c.steps);
    const auto status = watch_to_end(fake);
    // One id means one handshake: the watcher doesn't connect again after the script has run out.
    EXPECT_EQ(fake.client_ids(), std::vector<std::string>{"tovan-desktop-media"});
    json jobs = json::object();
    for (const auto& [id, job] : status.jobs) jobs[id] = job;
    EXPECT_EQ(jobs, c.jobs.is_null() ? json::object() : c.jobs);
    EXPECT_EQ(status.preview, c.preview);
    EXPECT_EQ(status.preview_for, c.preview_for);
    EXPECT_EQ(status.preview_seq, c.preview_seq);
  }
}

// The script names 202 prompts, "current" and then p0 to p200, so two must go. "current" is the
// oldest but is spared as the running prompt, which leaves it and the 199 jobs from p2 to p200.
TEST_F(ComfyWatch, KeepsTheNewestTwoHundredJobsAndTheCurrentOne) {
  FakeComfySocket fake;
  std::vector<ComfyStep> steps{comfy_text(message("execution_start", {{"prompt_id", "current"}}))};
  for (int i = 0; i < 201; ++i)
    steps.push_back(comfy_text(message("execution_success", {{"prompt_id", fmt::format("p{}", i)}})));
  fake.script(steps);
  const auto status = watch_to_end(fake);
  EXPECT_EQ(fake.client_ids().size(), 1u) << fake.connections();
  EXPECT_EQ(status.jobs.size(), 200u);
  EXPECT_TRUE(status.jobs.contains("current"));
  EXPECT_FALSE(status.jobs.contains("p0"));
  EXPECT_FALSE(status.jobs.contains("p1"));
  EXPECT_TRUE(status.jobs.contains("p2"));
  EXPECT_TRUE(status.jobs.contains("p200"));
}

TEST_F(ComfyWatch, ASecondWatcherContinuesTheEntryAndSeenHidesAKnownPicture) {
  FakeComfySocket fake;
  const auto port = static_cast<uint16_t>(fake.port());
  fake.script({comfy_text(message("execution_start", {{"prompt_id", "p"}})), comfy_binary(1, 2, "one")});
  watch_to_end(fake);
  // The same fake gets a second script, so the port stays the same and the new watcher adds to the
  // old entry: the job goes from running to done and the count from 1 to 2.
  fake.script({comfy_text(message("execution_success", {{"prompt_id", "p"}})), comfy_binary(1, 1, "two")});
  const auto status = watch_to_end(fake);
  EXPECT_EQ(fake.client_ids().size(), 2u);
  EXPECT_EQ(status.preview_seq, 2u);
  // The second watcher has no current prompt until an execution_start.
  EXPECT_EQ(status.preview_for, "");
  const json progress = comfy_progress(port, 1);
  // Comparing the text is stricter than comparing values, as JSON numbers 2 and 2.0 would be
  // equal.
  EXPECT_EQ(progress.dump(), json({{"jobs", {{"p", {{"status", "done"}}}}},
                                   {"preview", "data:image/jpeg;base64," + base64_encode("two")},
                                   {"preview_for", ""},
                                   {"preview_seq", 2}})
                                 .dump());
  // The caller has seen picture 2, the newest, so the picture is left out; with 1 above it was
  // sent.
  EXPECT_EQ(comfy_progress(port, 2)["preview"], "");
}

TEST_F(ComfyWatch, AStalledHandshakeEndsOnScaledTime) {
  // Replaces the file's limit of 5000 for this test, and has to be set before the watcher starts
  // its handshake.
  ScopedTimings short_limit{{"comfy_handshake_limit", 300}};
  FakeComfySocket fake;
  fake.stall(true);
  const auto started = std::chrono::steady_clock::now();
  const auto status = watch_to_end(fake);
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_FALSE(status.watching);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ComfyWatch, NothingListeningEndsAtOnceAndRefusedPortsOpenNothing) {
  uint16_t free_port = 0;
  {
    // Takes a port and gives it up at the end of the block, which yields a number that nothing
    // listens on.
    FakeComfySocket gone;
    free_port = static_cast<uint16_t>(gone.port());
  }
  watch_comfy_port(state_, free_port);
  // No entry at all is accepted here as well, unlike in watch_to_end, which waits for one.
  EXPECT_TRUE(wait_until([&] { return !comfy_port_status_for_tests(free_port).value_or(ComfyPortStatus{}).watching; }));
  // 80 and 1023 are below 1024 and 8787 is the port set in SetUp. A refused port must not even get
  // an entry.
  for (uint16_t port : {uint16_t{80}, uint16_t{1023}, uint16_t{8787}}) {
    watch_comfy_port(state_, port);
    EXPECT_FALSE(comfy_port_status_for_tests(port)) << port;
  }
}

}  // namespace
}  // namespace tovan::test
