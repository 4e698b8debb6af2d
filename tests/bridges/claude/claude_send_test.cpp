/*
 * Follows a message from the phone to the point where a simulated Claude Desktop window takes it.
 * The first tests call prepare_phone_message and safe_file_name directly and check the saved
 * files, their names and the notes added to the text. The later ones run send_to_claude_desktop on
 * the runtime and compare the reply with what the scene took and what was recorded as typed in. A
 * job may run on after its reply, so some checks poll. The typed-in record outlasts a single test,
 * which is why the fixture clears it before and after each one.
 */
#include "bridges/claude/claude_send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "bridges/claude/claude_typing.h"
#include "bridges/claude/claude_window.h"
#include "chats/typed_in.h"
#include "core/async.h"
#include "core/base64.h"
#include "platform/files.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"
#include "support/scaled_timings.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::SceneElement;
using test::ScopedDesktop;
using testing::ElementsAre;

// Scaled for every test of this program: only the limits of a phone message.
const test::ScaledTimings g_scaled("test_bridges_claude", R"({"claude_send_wait": 3000, "claude_type_limit": 2000})");

const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string k_gif = "GIF89a....";

// Labels the bytes as image/png whatever they are. The saved extension therefore shows what the
// content decided: k_gif goes in under this label and comes out as .jpg.
json image_part(const std::string& bytes) {
  return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(bytes)}}}};
}
// The space after the comma and the newline at the end make the decoder cope with white space
// around the base64 text. Without a name the "filename" key is left out altogether.
json file_part(std::optional<std::string> name, const std::string& bytes) {
  json file = {{"file_data", "data:application/octet-stream;base64, " + base64_encode(bytes) + "\n"}};
  if (name) file["filename"] = *name;
  return {{"type", "file"}, {"file", file}};
}
json body_with(json content) { return {{"messages", json::array({{{"role", "user"}, {"content", content}}})}}; }

std::string name_of(const fs::path& p) { return p.filename().string(); }

class PhoneMessageTest : public testing::Test {
 protected:
  fs::path folder() const { return env_.attachments(); }
  test::ClaudeEnv env_;
};

TEST_F(PhoneMessageTest, PicturesAndFilesAreSavedAndNamedInTheNotes) {
  auto only_picture = prepare_phone_message(body_with(json::array({image_part(k_png)})), folder());
  ASSERT_EQ(only_picture.attach.size(), 1u);
  EXPECT_THAT(name_of(only_picture.attach[0]), testing::MatchesRegex("photo-[a-z2-9]{8}\\.png"));
  EXPECT_EQ(only_picture.message, "Sent from the phone, saved on this PC: " + only_picture.attach[0].string());
  EXPECT_EQ(platform::read_file(only_picture.attach[0]).value_or(""), k_png);

  auto gif = prepare_phone_message(body_with(json::array({image_part(k_gif)})), folder());
  ASSERT_EQ(gif.attach.size(), 1u);
  EXPECT_EQ(gif.attach[0].extension(), ".jpg");

  // Five file parts give four saved files: the one named "bad" can't be decoded and is dropped,
  // tool.exe goes to mention and not to attach, and the part without a name becomes document.pdf.
  auto files = prepare_phone_message(
      body_with(json::array({{{"type", "text"}, {"text", "See these"}}, file_part("notes/a:b.TXT", "hello"),
                             file_part("tool.exe", "MZ"), file_part(std::nullopt, "whatever"),
                             {{"type", "file"}, {"file", {{"filename", "bad"}, {"file_data", "data:x;base64,!!!"}}}},
                             file_part(std::string("nul\0name.md", 11), "x")})),
      folder());
  ASSERT_EQ(files.attach.size(), 3u);
  ASSERT_EQ(files.mention.size(), 1u);
  EXPECT_EQ(name_of(files.attach[0]), "notes_a_b.TXT");
  EXPECT_THAT(files.attach[0].parent_path().filename().string(), testing::MatchesRegex("[a-z2-9]{8}"));
  EXPECT_EQ(files.attach[0].parent_path().parent_path(), folder());
  EXPECT_EQ(name_of(files.attach[1]), "document.pdf");
  EXPECT_EQ(name_of(files.attach[2]), "nul_name.md");
  EXPECT_EQ(name_of(files.mention[0]), "tool.exe");
  // Attached files are listed before the mentioned one, although tool.exe came second in the
  // message.
  EXPECT_EQ(files.message, "See these\n\nSent from the phone, saved on this PC: " + files.attach[0].string() +
                               "\nSent from the phone, saved on this PC: " + files.attach[1].string() +
                               "\nSent from the phone, saved on this PC: " + files.attach[2].string() +
                               "\nSent from the phone, saved on this PC: " + files.mention[0].string());
  struct stat st{};
  ASSERT_EQ(::stat(files.attach[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(files.attach[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PhoneMessageTest, FilesWithNamesUpToTheLongestAllowedAreSaved) {
  json parts = json::array();
  // n counts the whole name with its four-byte ".txt", so 255 means 251 letters and the extension.
  // That is the usual limit for a name on Linux file systems, and such a file still has to be
  // written under its full name.
  for (size_t n : {243u, 244u, 255u}) parts.push_back(file_part(std::string(n - 4, 'n') + ".txt", "bytes"));
  auto message = prepare_phone_message(body_with(parts), folder());
  ASSERT_EQ(message.attach.size(), 3u);
  for (const auto& path : message.attach) {
    EXPECT_EQ(platform::read_file(path).value_or(""), "bytes") << name_of(path).size();
    EXPECT_NE(message.message.find(path.string()), std::string::npos);
  }
  EXPECT_EQ(name_of(message.attach[2]).size(), 255u);
}

TEST_F(PhoneMessageTest, OnlyTheLastUserMessageCounts) {
  json body = {{"messages", json::array({{{"role", "user"}, {"content", json::array({image_part(k_png)})}},
                                         {{"role", "assistant"}, {"content", "ok"}},
                                         {{"role", "user"}, {"content", "just words"}},
                                         {{"role", "assistant"}, {"content", "fine"}}})}};
  auto message = prepare_phone_message(body, folder());
  EXPECT_EQ(message.message, "just words");
  EXPECT_TRUE(message.attach.empty());
  // The picture in the earlier user message isn't just left out of the note: it is not saved
  // either, so the folder was not even created.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST(SafeFileName, Cases) {
  EXPECT_EQ(safe_file_name(R"( a\b/c:d*e?f"g<h>i|j.txt )"), "a_b_c_d_e_f_g_h_i_j.txt");
  EXPECT_EQ(safe_file_name("  "), "document.pdf");
  EXPECT_EQ(safe_file_name(".."), "document.pdf");
  EXPECT_EQ(safe_file_name("line\nbreak"), "line_break");
  // 304 bytes come down to 255 by shortening the stem: 251 x's stay, and the ".pdf" survives
  // whole.
  const auto long_name = safe_file_name(std::string(300, 'x') + ".pdf");
  EXPECT_EQ(long_name.size(), 255u);
  EXPECT_TRUE(long_name.ends_with("xx.pdf"));
  // A character is not cut in two.
  std::string wide;
  // Each é takes two bytes in UTF-8, so 130 of them and ".md" make 263 bytes, over the limit. The
  // result may be shorter than 255, since a character is dropped whole.
  for (int i = 0; i < 130; ++i) wide += "é";
  const auto cut = safe_file_name(wide + ".md");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("é.md"));
}

// ---- the delivery ----

constexpr platform::WindowId k_window = 100;

test::DesktopScene chat_scene() {
  auto scene = test::claude_desktop_scene({.rows = {{"Trip", ""}}, .open_chat = "Trip"});
  // A press of this button leaves "invoke switch" in the input log, the mark by which the tests
  // see a model switch.
  scene.add(k_window, SceneElement::button("Switch model").id("switch"));
  return scene;
}

// Runs the coroutine on the runtime and blocks the calling thread for its reply. The promise is
// shared with the completion handler, so it exists for as long as either side needs it; an
// exception from the coroutine comes out of get().
ChatReply deliver(std::shared_ptr<AppState> state, std::string title, json body) {
  auto promise = std::make_shared<std::promise<ChatReply>>();
  auto future = promise->get_future();
  asio::co_spawn(io(), send_to_claude_desktop(std::move(state), std::move(title), std::move(body)),
                 [promise](std::exception_ptr ep, ChatReply reply) {
                   if (ep) promise->set_exception(ep);
                   else promise->set_value(std::move(reply));
                 });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

std::string error_text(const ChatReply& reply) {
  // With exceptions turned off, a body that isn't JSON parses to a discarded value, is_object() is
  // false and the raw text is returned.
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].value("message", "") : reply.body;
}

class SendToClaudeDesktop : public testing::Test {
 protected:
  SendToClaudeDesktop() {
    start_runtime();
    forget_typed_in();
    clear_cancellations_for_tests();
  }
  ~SendToClaudeDesktop() override {
    // Jobs that outlived their replies end before the desktop goes.
    std::lock_guard wait(claude_input_lock());
    forget_typed_in();
  }
  // The data folder is the test program's own: the file goes too.
  static void forget_typed_in() {
    if (auto path = chats::typed_in_path()) fs::remove(*path);
    chats::reset_typed_in_for_tests();
  }
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& e : chats::typed_in_snapshot()) out.push_back(e.text);
    return out;
  }
  test::ClaudeEnv env_;
};

TEST_F(SendToClaudeDesktop, NothingToSend) {
  ScopedDesktop desktop(chat_scene());
  // Here image_url is a plain string and not an object with a url, and its data isn't base64. With
  // no text and no usable picture, nothing remains to send.
  const json undecodable = {{"type", "image_url"}, {"image_url", "data:image/png;base64,%%%"}};
  for (json body : {json::object(), body_with("   "), body_with(json::array({undecodable}))}) {
    auto reply = deliver(env_.shared_state(), "Trip", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_text(reply), "Nothing to send.");
  }
  EXPECT_TRUE(desktop->taken().empty());
}

TEST_F(SendToClaudeDesktop, DeliversAndSwitchesTheModelForASlashModelMessage) {
  ScopedDesktop desktop(chat_scene());
  auto reply = deliver(env_.shared_state(), "Trip", body_with("  /model opus"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"delivered":true})");
  ASSERT_EQ(desktop->taken().size(), 1u);
  // The text goes in exactly as sent, with its leading spaces, while the record below holds it
  // trimmed.
  EXPECT_EQ(desktop->taken()[0].text, "  /model opus");
  EXPECT_THAT(typed(), ElementsAre("/model opus"));
  // The reply doesn't wait for the model switch, so the press is polled for.
  EXPECT_TRUE(test::wait_until([&] {
    auto lines = desktop->input_lines();
    return std::ranges::find(lines, "invoke switch") != lines.end();
  }));
}

// Only a message starting with "/model" as typed (white space before it
// allowed) switches. The one that must not switch goes first: a job it
// started would have pressed before the second message is even typed.
TEST_F(SendToClaudeDesktop, ACapitalisedSlashModelDoesntSwitch) {
  ScopedDesktop desktop(chat_scene());
  EXPECT_EQ(deliver(env_.shared_state(), "Trip", body_with("/Model opus")).status, 200);
  EXPECT_EQ(deliver(env_.shared_state(), "Trip", body_with("  /model opus")).status, 200);
  auto presses = [&] {
    auto lines = desktop->input_lines();
    return std::ranges::count(lines, "invoke switch");
  };
  EXPECT_TRUE(test::wait_until([&] { return presses() > 0; }));
  EXPECT_EQ(presses(), 1);
  EXPECT_THAT(typed(), ElementsAre("/Model opus", "/model opus"));
}

TEST_F(SendToClaudeDesktop, WithoutClaudeDesktopTheJobsErrorIsTheReply) {
  auto reply = deliver(env_.shared_state(), "Trip", body_with("hello"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_text(reply), "Claude Desktop: Claude Desktop isn't installed");
}

// Three messages into a window that hangs for a while: the first gives up at
// the typing limit (and is still typed and recorded), the second types once
// the first job is done, the third gives up waiting for its turn.
TEST_F(SendToClaudeDesktop, MessagesGoInOrderOfArrivalWithinTheirLimits) {
  // The first gives up at 2 s but its job stalls to 2.7 s; the second waits
  // for the typing box behind it and has until 4 s; the third gives up at
  // about 2.3 s, while the second still holds the turn.
  test::ScopedTimings limits{{"claude_send_wait", 2'300}, {"claude_type_limit", 2'000}};
  ScopedDesktop desktop(chat_scene());
  // Slows the first element listing by 2.7 s and then lets it succeed: times limits the rule to
  // one call, and an empty error means a delay without a failure. The second message's listings
  // run at normal speed.
  desktop->fail({.call = "window_elements", .times = 1, .error = std::nullopt, .stall_ms = 2'700});
  std::vector<std::future<ChatReply>> replies;
  auto& turn = claude_send_lock();
  for (const char* text : {"first", "second", "third"}) {
    // One message holds the turn and the rest wait: the first iteration looks for held(), the
    // second for one waiter, the third for two.
    const auto before = replies.size();
    replies.push_back(std::async(std::launch::async, deliver, env_.shared_state(), "Trip", body_with(text)));
    // Arrival order: each one is in the queue before the next is sent.
    ASSERT_TRUE(test::wait_until([&] { return before == 0 ? turn.held() : turn.waiting() == before; },
                                 std::chrono::seconds(10)));
  }
  auto first = replies[0].get(), second = replies[1].get(), third = replies[2].get();
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(error_text(first), "Claude Desktop didn't take the message. Its window may be covered or the PC locked.");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(error_text(third), "Claude Desktop is still busy with the message before this one. Try again in a moment.");
  // A 502 doesn't mean the text stayed out: "first" was typed after its reply had gone. The third
  // is missing because it gave up before its turn, which its 503 tells apart.
  ASSERT_EQ(desktop->taken().size(), 2u);
  EXPECT_EQ(desktop->taken()[0].text, "first");
  EXPECT_EQ(desktop->taken()[1].text, "second");
  // Each job records after letting go of the input lock: either may record first.
  EXPECT_THAT(typed(), testing::UnorderedElementsAre("first", "second"));
}

}  // namespace
}  // namespace tovan
