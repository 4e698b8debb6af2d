/*
 * Checks how permission prompts, answer buttons and usage figures are read from Claude Desktop's
 * window, and how answering and stopping act on it. The first tests hand lists of elements
 * straight to the parsing functions, so the wording and distance rules can be tried without a
 * desktop. The ClaudeChatOps tests install a simulated scene through ScopedDesktop, run a whole
 * job against it and compare the recorded input lines, such as "invoke deny", and the log with
 * what is expected. The scene has to be in place before the job runs, and the last usage reading
 * outlives both the job and its desktop.
 */
#include "bridges/claude/claude_chat_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridges/claude/claude_usage.h"
#include "support/claude_env.h"
#include "support/desktop_scene.h"

namespace tovan {
namespace chat_ops_test {

using nlohmann::json;
using platform::Rect;
using test::claude_desktop_scene;
using test::DesktopScene;
using test::SceneElement;
using test::ScopedDesktop;
using testing::ElementsAre;
using Strings = std::vector<std::string>;

constexpr int32_t B = platform::k_type_button;
constexpr int32_t T = k_type_text;

// The left and right edges are fixed at 100 and 300, so cases differ in vertical place alone. The
// defaults span 500 to 530; a height of 0 makes top and bottom equal, which is an empty rectangle.
PromptElement el(int32_t type, std::string name, int32_t top = 500, int32_t height = 30) {
  return {type, std::move(name), Rect{100, top, 300, top + height}};
}

// An empty result means that no prompt is recognised. Ordinary answers need at least two buttons,
// while a lone "Send anyway" is enough once a text reading "held" is among the elements.
TEST(ClaudePrompt, ChoicesAreTheAnswerButtonsOnScreen) {
  struct Case {
    const char* what;
    std::vector<PromptElement> elements;
    Strings choices;
  };
  // Elements without a usable rectangle drop out before the buttons are counted: with "Allow" at
  // height 0, "Deny" and "Reject" still make a prompt, but "Allow" without a rectangle leaves
  // "Deny" alone and so nothing. Labels have their white space folded and trimmed, yet keep their
  // key hints and letter case. The "Do it here" that stands before the question is ignored; the
  // one after it counts.
  const Case cases[] = {
      {"one answer button alone is no prompt", {el(B, "allow")}, {}},
      {"two in tree order, letter case kept", {el(B, "Allow"), el(B, "Deny")}, {"Allow", "Deny"}},
      {"keyboard hints and white space", {el(B, "  Allow   once Ctrl+Enter"), el(B, "Deny Esc")},
       {"Allow once Ctrl+Enter", "Deny Esc"}},
      {"not an answer word", {el(B, "Allow"), el(B, "Copy"), el(B, "Retry")}, {}},
      {"an answer word that is not a button", {el(T, "Allow"), el(B, "Deny")}, {}},
      {"an empty rectangle is not shown", {el(B, "Allow", 500, 0), el(B, "Deny"), el(B, "Reject")}, {"Deny", "Reject"}},
      {"an unreadable rectangle", {{B, "Allow", std::nullopt}, el(B, "Deny")}, {}},
      {"equal neighbours once", {el(B, "Allow"), el(B, "Allow"), el(B, "Deny")}, {"Allow", "Deny"}},
      {"send anyway needs held", {el(B, "Send anyway")}, {}},
      {"send anyway when held", {el(T, " HELD "), el(B, "Send Anyway")}, {"Send Anyway"}},
      {"held on a button does not count", {el(B, "held"), el(B, "send anyway")}, {}},
      {"own session answers after the question",
       {el(B, "Do it here"), el(T, "start this in its own session?"), el(B, "Do it here"), el(B, "New session")},
       {"Do it here", "New session"}},
      {"own session answers without the question", {el(B, "Do it here"), el(B, "New session")}, {}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(prompt_choices(c.elements), c.choices) << c.what;
}

// The choices go in as well as the elements because they change which text is taken. The usage
// limit text wins from 400 pixels away when "Send anyway" is offered, but loses to a nearer text
// when the answers are "Allow" and "Deny".
TEST(ClaudePrompt, TheQuestionIsTheTextNearestAboveTheButtons) {
  struct Case {
    const char* what;
    std::vector<PromptElement> elements;
    Strings choices;
    // Empty when no text qualifies, which is a valid outcome and not an error.
    std::string question;
  };
  const Strings allow_deny{"Allow", "Deny"};
  // Distance is counted from top to top: 500 - 100 = 400 is refused, 500 - 101 = 399 is accepted.
  // "Question" has exactly 8 characters and is passed over. For the own-session question at 300,
  // the text at 340 joins it and the one at 420 does not, whatever their order in the list. In the
  // clipped case "Run this " takes 9 characters, so 291 of the 400 x's fit into 300 before the
  // ellipsis.
  const Case cases[] = {
      {"nearest above", {el(T, "Claude wants to run a command", 300), el(T, "Run ls -la in the folder?", 450),
                         el(B, "Allow", 500), el(B, "Deny", 500)},
       allow_deny, "Run ls -la in the folder?"},
      {"400 pixels above is too far", {el(T, "Run ls -la in the folder?", 100), el(B, "Allow", 500), el(B, "Deny", 500)},
       allow_deny, ""},
      {"399 pixels is near enough", {el(T, "Run ls -la in the folder?", 101), el(B, "Allow", 500), el(B, "Deny", 500)},
       allow_deny, "Run ls -la in the folder?"},
      {"texts of 8 characters or fewer are passed over", {el(T, "Question", 450), el(B, "Allow", 500), el(B, "Deny", 500)},
       allow_deny, ""},
      {"a text level with the buttons is not above them",
       {el(T, "Run ls -la in the folder?", 500), el(B, "Allow", 500), el(B, "Deny", 500)}, allow_deny, ""},
      {"on a tie the later text", {el(T, "First of the two", 450), el(T, "Second of the two", 450), el(B, "Allow", 500),
                                   el(B, "Deny", 500)},
       allow_deny, "Second of the two"},
      {"own session: the text right below joins it",
       {el(T, "Start this in its own session?", 300), el(T, "Far below the question", 420),
        el(T, "Just below the question", 340), el(B, "Do it here", 500), el(B, "New session", 500)},
       {"Do it here", "New session"}, "Start this in its own session? Just below the question"},
      {"usage limit with send anyway", {el(T, "You reached your usage limit", 100), el(T, "Nearer the buttons", 450),
                                        el(B, "Send anyway", 500)},
       {"Send anyway"}, "You reached your usage limit"},
      {"usage limit without send anyway", {el(T, "You reached your usage limit", 300), el(T, "Nearer the buttons", 450),
                                           el(B, "Allow", 500), el(B, "Deny", 500)},
       allow_deny, "Nearer the buttons"},
      {"white space folded and clipped", {el(T, "Run\n  this   " + std::string(400, 'x'), 450), el(B, "Allow", 500),
                                          el(B, "Deny", 500)},
       allow_deny, "Run this " + std::string(291, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_question(c.elements, c.choices), c.question) << c.what;
}

// The value text and the range number are two sources for one percentage. The cases make them
// differ, so the result shows which was used: "  42 %" with a range of 10 gives 42%.
UsageElement bar(std::string name, std::optional<std::string> value, std::optional<double> range) {
  return {k_type_progress_bar, std::move(name), std::move(value), range};
}
// With neither value nor range, a figure such as "58%" can come from the name alone.
UsageElement text(std::string name) { return {50020, std::move(name), std::nullopt, std::nullopt}; }

TEST(ClaudeUsagePanel, PercentageAndResetRules) {
  struct Case {
    const char* what;
    std::vector<UsageElement> elements;
    // Without a value, no session figure is expected to be found.
    std::optional<std::string> value;
  };
  // A bar belongs to the label if their names match regardless of letter case. A value with other
  // words in it, such as "about 40%", gives way to the range, rounded: 41.5 becomes 42 and 7.4
  // becomes 7. The reset text must come soon after the label, counting non-blank texts: behind
  // "a", "b", "58%" and "c" it is fifth and missed, while behind "58%" and "x" it is third and
  // found.
  const Case cases[] = {
      {"the bar's value, blanks trimmed", {text("Current session"), bar("CURRENT SESSION", "  42 %", 10), text("Resets 5 pm")},
       "Session: 42%, Resets 5 pm"},
      {"range value rounded when the value is not digits", {text("Session limit"), bar("session limit", "about 40%", 41.5)},
       "Session: 42%"},
      {"range value when there is no value", {text("5-hour limit"), bar("5-hour limit", std::nullopt, 7.4)}, "Session: 7%"},
      {"a text ending in % without a bar", {text("Current session"), text("58%"), text("Resets in 2 hr")},
       "Session: 58%, Resets in 2 hr"},
      {"a percentage followed by a word is none", {text("Current session"), text("58% used")}, std::nullopt},
      {"no label", {text("Weekly"), text("58%")}, std::nullopt},
      {"a bar of another name", {text("Current session"), bar("Weekly", "30%", 30), text("12%")}, "Session: 12%"},
      {"the reset text fifth after the label is not seen",
       {text("Current session"), text("a"), text("b"), text("58%"), text("c"), text("Resets 5 pm")}, "Session: 58%"},
      {"blank texts do not count", {text("Current session"), text("  "), text("58%"), text(""), text("x"),
                                    text("Resets 5 pm")},
       "Session: 58%, Resets 5 pm"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_value_text(c.elements), c.value) << c.what;
}

// The age goes right behind the old percentage: ahead of the reset time if the reading has one,
// else at the end. An age of zero minutes is still written out.
TEST(ClaudeUsagePanel, FallbackNamesTheAge) {
  EXPECT_EQ(usage_fallback_text("Usage: 40% used", "Session: 42%, Resets 5 pm", 3),
            "Usage: 40% used, Session: 42% (3 min ago), Resets 5 pm");
  EXPECT_EQ(usage_fallback_text("Usage: now", "Session: 42%", 0), "Usage: now, Session: 42% (0 min ago)");
}

// A reading that names one account is withheld from a different one and comes back as null. If
// either side names no account, there is nothing to compare and the reading passes unchanged.
TEST(ClaudeUsageLimits, AnotherAccountsUsageIsNotShown) {
  const json a{{"account", "acct-a"}, {"five_hour", {{"used", 10}}}};
  EXPECT_EQ(usage_limits_for(a, "acct-a"), a);
  EXPECT_TRUE(usage_limits_for(a, "acct-b").is_null());
  EXPECT_EQ(usage_limits_for(a, std::nullopt), a);  // Claude Desktop names no account
  const json nameless{{"account", ""}, {"five_hour", nullptr}};
  EXPECT_EQ(usage_limits_for(nameless, "acct-b"), nameless);
  EXPECT_TRUE(usage_limits_for(nullptr, "acct-b").is_null());
}

// ---- on a scene ----

constexpr platform::WindowId k_window = 100;

class ClaudeChatOps : public testing::Test {
 protected:
  // The last reading is kept outside the fixture. Left over from an earlier test, its 42% would
  // turn up where a bare heading is expected.
  void SetUp() override { forget_desktop_usage_for_tests(); }
  // Copies the message texts out of the log ring, so tests can match wording without the other
  // fields of an entry.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : log_ring_copy(env_.state())) out.push_back(e.text);
    return out;
  }
  // GoogleTest builds the fixture anew for each test, but the desktops opened within one test
  // share this state. Log lines from earlier blocks are therefore still present, which is why the
  // checks use Contains.
  test::ClaudeEnv env_;
};

// "Trip" is the chat shown and has the row "open-0"; "Notes" has "open-1". A job that names
// "Notes" has to switch chats first, and that switch is visible in the input lines.
DesktopScene asking_scene() {
  auto scene = claude_desktop_scene({.rows = {{"Trip", ""}, {"Notes", ""}}, .open_chat = "Trip"});
  test::add_claude_question(scene, k_window);
  return scene;
}

TEST_F(ClaudeChatOps, AskingReadsTheButtonsAndTheirQuestionWithoutTouchingAnything) {
  ScopedDesktop desktop(asking_scene());
  auto prompt = claude_asking_job();
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, (PermissionPrompt{"Claude wants to read a file", {"Allow once", "Deny"}}));
  // Asking is a pure read: no key, press or change of chat may be recorded.
  EXPECT_TRUE(desktop->input_lines().empty());
}

TEST_F(ClaudeChatOps, AnswerPressesTheButtonInTheNamedChat) {
  ScopedDesktop desktop(asking_scene());
  ASSERT_TRUE(answer_claude_job(env_.state(), "Notes", "Deny"));
  // Input lines add up over the life of the desktop, so back() gives the latest press and Contains
  // finds the earlier change of chat.
  auto lines = desktop->input_lines();
  EXPECT_THAT(lines, testing::Contains("invoke open-1"));  // the sidebar row was clicked
  EXPECT_EQ(lines.back(), "invoke deny");
  EXPECT_THAT(log_texts(), testing::Contains("Pressed “Deny” in Claude Desktop from the phone"));

  // A chat not in the sidebar: the button of the chat shown.
  ASSERT_TRUE(answer_claude_job(env_.state(), "Nowhere", "Allow once"));
  EXPECT_EQ(desktop->input_lines().back(), "invoke allow");

  // The label has to match a whole button: "Allow" does not stand for "Allow once", and the error
  // repeats the label asked for.
  auto missing = answer_claude_job(env_.state(), "", "Allow");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Claude isn't offering “Allow” right now");
}

TEST_F(ClaudeChatOps, StopPressesAStopButtonElseEscape) {
  {
    auto scene = asking_scene();
    scene.add(k_window, SceneElement::button("Stop response").id("stop").rect(900, 700, 950, 740));
    ScopedDesktop desktop(scene);
    // A blank title means the chat already shown, so the row of "Trip" must not be pressed.
    ASSERT_TRUE(stop_claude_job(env_.state(), "  "));
    auto lines = desktop->input_lines();
    EXPECT_EQ(lines.back(), "invoke stop");
    EXPECT_THAT(lines, testing::Not(testing::Contains("invoke open-0")));
    EXPECT_THAT(log_texts(), testing::Contains("Stopped Claude in “  ” from the phone"));
  }
  {
    ScopedDesktop desktop(asking_scene());
    // This scene has no stop button, so the job switches to "Notes" and falls back to the Escape
    // key. Ending on "up Escape" shows that the key is released again and not left held down.
    auto stopped = stop_claude_job(env_.state(), "Notes");
    ASSERT_TRUE(stopped) << stopped.error() << testing::PrintToString(desktop->input_lines());
    auto lines = desktop->input_lines();
    EXPECT_THAT(lines, testing::Contains("invoke open-1"));
    EXPECT_EQ(lines.back(), "up Escape");
    EXPECT_THAT(log_texts(), testing::Contains("Stopped Claude in “Notes” from the phone (Escape)"));
  }
  {
    ScopedDesktop desktop(asking_scene());
    // Unlike answering, stopping does not fall back to the chat shown when the title isn't found.
    // An Escape sent anyway would reach a chat that the caller did not name.
    auto gone = stop_claude_job(env_.state(), "Nowhere");
    EXPECT_FALSE(gone);
    EXPECT_THAT(desktop->input_lines(), testing::Not(testing::Contains("down Escape")));
  }
}

// A blank title of any length stops the chat shown; the log keeps a screenful of it.
TEST_F(ClaudeChatOps, ThePhonesTitleIsClippedInTheLog) {
  auto scene = asking_scene();
  scene.add(k_window, SceneElement::button("Stop response").id("stop").rect(900, 700, 950, 740));
  ScopedDesktop desktop(scene);
  ASSERT_TRUE(stop_claude_job(env_.state(), std::string(100'000, ' ')));
  EXPECT_EQ(desktop->input_lines().back(), "invoke stop");
  // The first 200 of the 100,000 blanks stay, and the ellipsis is added beyond them.
  EXPECT_THAT(log_texts(), testing::Contains("Stopped Claude in “" + std::string(200, ' ') + "…” from the phone"));
}

TEST_F(ClaudeChatOps, WithoutClaudeDesktopEachJobSaysItIsntOpen) {
  // A default scene has no Claude window, so the four jobs end with the same message, whatever
  // chat or answer they were given.
  ScopedDesktop desktop(DesktopScene{});
  EXPECT_EQ(stop_claude_job(env_.state(), "Trip").error(), "Claude Desktop isn't open");
  EXPECT_EQ(answer_claude_job(env_.state(), "Trip", "Allow").error(), "Claude Desktop isn't open");
  EXPECT_EQ(claude_asking_job().error(), "Claude Desktop isn't open");
  EXPECT_EQ(claude_usage_job().error(), "Claude Desktop isn't open");
}

// The "Usage:" button opens a panel with the session limit.
DesktopScene usage_scene(bool expands, bool panel_answers) {
  auto scene = claude_desktop_scene({.rows = {{"Trip", ""}}, .open_chat = "Trip"});
  // `expands` selects a button that is expanded and collapsed instead of pressed twice. With
  // `panel_answers` false the panel yields no figures, so the job has to use an earlier reading.
  test::add_claude_usage(scene, {.expands = expands, .panel_answers = panel_answers}, k_window);
  return scene;
}

TEST_F(ClaudeChatOps, UsageOpensReadsAndClosesThePanel) {
  for (bool expands : {true, false}) {
    // Drops the reading of the first pass, so the second has to get its figures from the panel.
    forget_desktop_usage_for_tests();
    ScopedDesktop desktop(usage_scene(expands, true));
    auto usage = claude_usage_job();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(*usage, "Usage: 40% of session, Session: 42%, Resets in 3 hr")
        << expands << testing::PrintToString(desktop->input_lines());
    // The panel is closed again: collapsed, or pressed a second time.
    if (expands) {
      EXPECT_FALSE(desktop->has_element("panel"));
      // ElementsAre also rules out extra input: the panel is opened once, closed once, and nothing
      // else is touched.
      EXPECT_THAT(desktop->input_lines(), ElementsAre("expand usage", "collapse usage"));
    } else {
      EXPECT_THAT(desktop->input_lines(), ElementsAre("invoke usage", "invoke usage"));
    }
  }
}

TEST_F(ClaudeChatOps, UsageFallsBackToTheLastReadingWithItsAge) {
  {
    ScopedDesktop desktop(usage_scene(true, false));
    EXPECT_EQ(claude_usage_job().value_or("?"), "Usage: 40% of session");  // nothing read yet: the heading alone
  }
  {
    // Takes the reading that the last part relies on; it stays after this desktop is gone.
    ScopedDesktop desktop(usage_scene(true, true));
    ASSERT_TRUE(claude_usage_job());
  }
  ScopedDesktop desktop(usage_scene(true, false));
  // 185,000 milliseconds are three minutes and five seconds, told below as 3 whole minutes.
  desktop->pause(3 * 60'000 + 5'000);
  // Changes the heading from 40% to 55%. The result then shows a fresh heading beside the old
  // session figure.
  ASSERT_TRUE(desktop->act(R"([{"set_name": "usage", "to": "Usage: 55% of session"}])"));
  EXPECT_EQ(claude_usage_job().value_or("?"), "Usage: 55% of session, Session: 42% (3 min ago), Resets in 3 hr");
}

TEST_F(ClaudeChatOps, UsageWithoutItsButton) {
  ScopedDesktop desktop(claude_desktop_scene({.rows = {{"Trip", ""}}}));
  EXPECT_EQ(claude_usage_job().error(), "Claude Desktop isn't showing its usage right now");
}

TEST_F(ClaudeChatOps, AClickLandsWhereAMovedWindowsElementIsNow) {
  ScopedDesktop desktop(asking_scene());
  // 100 is the id in k_window.
  ASSERT_TRUE(desktop->act(R"([{"move_window": 100, "to": [300, 200]}])"));
  auto row = desktop->element("open-1")->rect();
  ASSERT_TRUE(row);
  // Makes sure that the row moved along with its window; otherwise the press below would prove
  // nothing about moved elements.
  EXPECT_GE(row->left, 300);
  ASSERT_TRUE(stop_claude_job(env_.state(), "Notes"));
  EXPECT_THAT(desktop->input_lines(), testing::Contains("invoke open-1"));
}

}  // namespace chat_ops_test
}  // namespace tovan
