// The ChatGPT/Codex window read as nodes: which elements give one and what it
// holds, the context text, and whole reads on scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bridges/desktop/gpt_screen.h"
#include "bridges/desktop/gpt_window.h"
#include "support/desktop_scene.h"

namespace tovan::test {
namespace {

using nlohmann::json;
using namespace tovan::gpt;

std::vector<int32_t> parts(int n) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(i == 0 ? -7 : i);
  return out;
}

TEST(GptScreenNode, KeepsTheControlsAPhoneCanUse) {
  struct Case {
    const char* what;
    SceneElement element;
    std::optional<std::string> role;  // nullopt: no node
  };
  auto at = [](SceneElement e) { return e.rect(100, 200, 180, 230); };
  auto scrolling_pane = [](std::string name) {
    auto pane = SceneElement(50033, std::move(name), "pane").with("rows_in_view", 1).patterns({"scroll"});
    pane.child(SceneElement::text("a")).child(SceneElement::text("b"));
    return pane;
  };
  std::vector<Case> cases = {
      {"a button", at(SceneElement::button("Send")), "button"},
      {"a hyperlink", at(SceneElement(50005, "Docs", "link")), "button"},
      {"a tab", at(SceneElement(50019, "Chats", "tab item")), "button"},
      {"a list item", at(SceneElement::list_item("Plan")), "button"},
      {"a tree item", at(SceneElement(50024, "Folder", "tree item")), "button"},
      {"a menu item", at(SceneElement::menu_item("Codex")), "button"},
      {"a radio button", at(SceneElement(50013, "Fast", "radio button")), "button"},
      {"a check box", at(SceneElement(50002, "Auto", "check box")), "button"},
      {"a combo box", at(SceneElement(50003, "Model", "combo box")), "button"},
      {"a text", at(SceneElement::text("Hello")), "text"},
      {"an edit without a name", at(SceneElement::edit("")), "edit"},
      {"an edit that also scrolls", at(SceneElement::edit("Box").patterns({"scroll"}).with("rows_in_view", 1)), "edit"},
      {"a nameless pane that scrolls", at(scrolling_pane("")), "scroll"},
      {"a pane that can't scroll", at(SceneElement(50033, "Pane", "pane").patterns({"scroll"})), std::nullopt},
      {"a group", at(SceneElement::group("Group")), std::nullopt},
      {"a button without a name", at(SceneElement::button("")), std::nullopt},
      {"a button with a blank name", at(SceneElement::button(" \t\u00a0")), std::nullopt},
      {"a text with a blank name", at(SceneElement::text("  ")), std::nullopt},
      {"a list item without a name", at(SceneElement::list_item("")), std::nullopt},
      {"Close", at(SceneElement::button("Close")), std::nullopt},
      {"Minimize", at(SceneElement::button("Minimize")), std::nullopt},
      {"Maximize", at(SceneElement::button("Maximize")), std::nullopt},
      {"Restore, even as a text", at(SceneElement::text("Restore")), std::nullopt},
      {"a spaced Close", at(SceneElement::button(" Close")), "button"},
      {"a lower-case close", at(SceneElement::button("close")), "button"},
      {"offscreen", at(SceneElement::button("Send").with("offscreen", true)), std::nullopt},
      {"no width", SceneElement::button("Send").rect(100, 200, 100, 230), std::nullopt},
      {"no height", SceneElement::button("Send").rect(100, 200, 180, 199), std::nullopt},
      {"a password box", at(SceneElement::edit("Password").with("password", true)), std::nullopt},
      {"a runtime id of 33 parts", at(SceneElement::button("Send").with("runtime_id", parts(33))), "button"},
      {"a runtime id of 34 parts", at(SceneElement::button("Send").with("runtime_id", parts(34))), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    DesktopScene scene;
    scene.window({.id = 1, .title = "Codex"}, {cases[i].element.id("it")});
    ScopedDesktop d(scene);
    auto node = screen_node(d->element("it"), 7);
    ASSERT_EQ(node.has_value(), cases[i].role.has_value()) << cases[i].what << " " << (node ? node->dump() : "");
    if (!node) continue;
    EXPECT_EQ((*node)["role"], *cases[i].role) << cases[i].what;
    EXPECT_EQ((*node)["order"], 7) << cases[i].what;
  }
}

TEST(GptScreenNode, FillsItsFieldsAndSkipsWhatCantBeRead) {
  DesktopScene scene;
  scene.window({.id = 1, .title = "Codex"},
               {SceneElement::button("Send ").id("send").rect(-20, -10, 30, 15).disabled().with("runtime_id", parts(33)),
                SceneElement::edit("Ask anything").id("placeholder").value(" Ask anything ").rect(0, 0, 10, 10),
                SceneElement::edit("Ask anything").id("typed").value("Ask anything, please").rect(0, 0, 10, 10),
                SceneElement(platform::k_type_edit, "Ask", "edit").id("text-only").patterns({"text"}).value("Ask").rect(0, 0, 10, 10),
                SceneElement(platform::k_type_edit, "", "edit").id("no-pattern").value("hidden").rect(0, 0, 10, 10),
                SceneElement::text("Hello").id("empty-id").with("runtime_id", json::array()).rect(0, 0, 10, 10),
                SceneElement::text("Hello").id("unreadable").rect(0, 0, 10, 10)});
  ScopedDesktop d(scene);
  d->fail({.call = "runtime_id", .target = "unreadable"});
  d->fail({.call = "enabled", .target = "typed"});
  auto send = screen_node(d->element("send"), 0);
  ASSERT_TRUE(send);
  std::string id = "-7";
  for (int i = 1; i < 33; ++i) id += "." + std::to_string(i);
  EXPECT_EQ(*send, (json{{"id", id}, {"order", 0}, {"role", "button"}, {"text", "Send "}, {"value", ""},
                         {"enabled", false}, {"left", -20}, {"top", -10}, {"width", 50}, {"height", 25}}));
  EXPECT_EQ((*screen_node(d->element("placeholder"), 1))["value"], "");  // the placeholder read back
  auto typed = screen_node(d->element("typed"), 2);
  EXPECT_EQ((*typed)["value"], "Ask anything, please");
  EXPECT_EQ((*typed)["enabled"], false);  // unreadable counts as disabled
  EXPECT_EQ((*screen_node(d->element("text-only"), 3))["value"], "");
  EXPECT_EQ((*screen_node(d->element("no-pattern"), 4))["value"], "");
  EXPECT_EQ((*screen_node(d->element("empty-id"), 5))["id"], "");
  EXPECT_FALSE(screen_node(d->element("unreadable"), 6));
}

TEST(GptScreenContext, TakesTextsNearTheTopRightOfTheSidebar) {
  const platform::Rect window{1000, 500, 2200, 1300};
  struct Case {
    int top, left;
    const char* role;
    bool kept;
  };
  const std::vector<Case> cases = {
      {500 + 109, 1000 + 301, "text", true},  {500 + 110, 1000 + 301, "text", false},
      {500 + 109, 1000 + 300, "text", false}, {500 - 50, 1000 + 900, "text", true},
      {500 + 10, 1000 + 400, "button", false},
  };
  for (const auto& c : cases) {
    const json nodes = json::array({{{"role", c.role}, {"top", c.top}, {"left", c.left}, {"text", "Title"}}});
    EXPECT_EQ(screen_context(window, nodes), c.kept ? "Title" : "") << c.top << "," << c.left << " " << c.role;
  }
  const json several = json::array({{{"role", "text"}, {"top", 10}, {"left", 400}, {"text", "One"}},
                                    {{"role", "text"}, {"top", "x"}, {"left", 400}, {"text", "Top not a number"}},
                                    {{"role", "text"}, {"top", 10}, {"left", 2.5}, {"text", "Left not a number"}},
                                    {{"role", "text"}, {"top", 20}, {"left", 500}, {"text", "Two"}}});
  EXPECT_EQ(screen_context(platform::Rect{}, several), "One\nTop not a number\nTwo");
}

TEST(GptScreenRead, ReadsTheWindowAfterWakingItsRenderWidget) {
  ScopedDesktop d(gpt_desktop_scene());
  auto screen = gpt_screen();
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_EQ((*screen)["window"], "300");
  EXPECT_EQ((*screen)["context"], "Plan the trip");
  const auto lines = d->input_lines();
  EXPECT_NE(std::ranges::find(lines, "wake 3001"), lines.end());
  EXPECT_EQ(std::ranges::find(lines, "wake 3002"), lines.end());  // not a render widget
  std::vector<std::string> texts;
  std::vector<int64_t> orders;
  for (const auto& n : (*screen)["nodes"]) {
    texts.push_back(n["text"]);
    orders.push_back(n["order"]);
  }
  // The window buttons are left out, their places stay in order.
  EXPECT_EQ(texts, (std::vector<std::string>{"Switch mode, current mode: Codex", "Plan the trip", "Fix the build",
                                             "Plan the trip", "", "Message 0", "Message 1", "Message 2",
                                             "Ask Codex anything", "Send", "Stop"}));
  EXPECT_EQ(orders.front(), 2);
  EXPECT_EQ((*screen)["nodes"][4]["role"], "scroll");
  EXPECT_EQ((*screen)["nodes"][10]["enabled"], false);

  // The user leaves the window: nothing is listed until the app is asked again.
  ScopedDesktop without(gpt_desktop_scene({.with_switch = false}));
  EXPECT_EQ(gpt_screen(), std::unexpected(std::string(k_no_controls)));
  ScopedDesktop hidden(gpt_desktop_scene({.running = false}));
  EXPECT_EQ(gpt_screen(), std::unexpected(std::string(k_no_gpt_window)));
}

TEST(GptScreenRead, AWindowOfOnlyHiddenControlsIsNotAnEmptyScreen) {
  DesktopScene scene = gpt_desktop_scene({.mode = "", .chats = {}});
  auto& elements = scene.mutable_json()["windows"][0]["elements"];
  std::function<void(json&)> hide = [&](json& e) {
    e["offscreen"] = true;
    if (e.contains("children"))
      for (auto& c : e["children"]) hide(c);
  };
  for (auto& e : elements) hide(e);
  elements.push_back(SceneElement::button("Flat").rect(0, 0, 0, 10).json());
  ScopedDesktop d(scene);
  EXPECT_EQ(gpt_screen(), std::unexpected(std::string(k_no_controls)));
  d->fail({.call = "window_elements", .error = platform::DesktopError{platform::k_e_fail, "Unspecified error"}});
  EXPECT_EQ(gpt_screen(), std::unexpected(std::string("Unspecified error (0x80004005)")));
}

}  // namespace
}  // namespace tovan::test
