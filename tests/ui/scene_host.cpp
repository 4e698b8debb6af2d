// Desktop scenes for the page tests: writes, under a program's folder about
// to start, the scene file of one of our presets (its actions logged to
// scene-log.jsonl there) and the test overrides naming it, so a page test
// drives the real program on the simulated desktop.
//
//   tovan_scene_host claude <folder> [timings JSON]
//     Claude Desktop showing its chat "Trip"; Send and Enter take the box.
//   tovan_scene_host cursor <folder> [timings JSON]
//     Cursor's Agents window on its chat "c1" ("Plan"), whose state.vscdb is
//     made under <folder>/appdata; the first message that reaches the box is
//     written there as the user's, with the answer "Cursor read it." at once.
//   tovan_scene_host codex <folder> [timings JSON]
//     The Codex app's window on its chat "Plan the trip", whose list shows
//     each chat twice (a row and its title) and whose latest response asks
//     "Which day suits you?" with the buttons "Saturday" and "Sunday"
//     ("answer-0", "answer-1"); clicking "Fix the build" shows that chat.
//     Codex's files are made under <folder>/codex (name it CODEX_HOME): the
//     chats t1 "Plan the trip" (<folder>/codex/sessions/rollout-t1.jsonl, one
//     exchange) and t2 "Fix the build".
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bridges/desktop/cursor_fixture.h"
#include "support/desktop_scene.h"
#include "support/sqlite_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovan::test;

void write_text(const fs::path& where, const std::string& text) {
  std::ofstream out(where, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("can't write " + where.string());
}

DesktopScene claude_scene() {
  return claude_desktop_scene({.rows = {{"Trip", ""}}, .open_chat = "Trip"});
}

DesktopScene cursor_chat_scene(const fs::path& root) {
  CursorStateDb db(root / "appdata");
  db.chat("c1", "Plan");
  db.composer("c1", {});
  auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"});
  add_cursor_turn(scene, "key", "Enter@prompt",
                  {.db = db.path().string(), .chat = "c1", .answers = {"Cursor read it."}, .answer_after_ms = 0});
  add_cursor_turn(scene, "invoke", "send",
                  {.db = db.path().string(), .chat = "c1", .answers = {"Cursor read it."}, .answer_after_ms = 0});
  return scene;
}

std::string rollout_text(const std::string& id, const std::vector<std::pair<std::string, std::string>>& said) {
  std::string text = json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/srv/trip"}}}}.dump() + "\n";
  for (const auto& [role, words] : said)
    text += json{{"type", "response_item"},
                 {"timestamp", "2026-01-02T10:00:00.000Z"},
                 {"payload",
                  {{"type", "message"},
                   {"role", role},
                   {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", words}}}}}}}
                .dump() +
            "\n";
  return text;
}

DesktopScene codex_scene(const fs::path& root) {
  const fs::path codex = root / "codex";
  fs::create_directories(codex / "sessions");
  write_text(codex / "sessions" / "rollout-t1.jsonl",
             rollout_text("t1", {{"user", "Plan a weekend in Rome"}, {"assistant", "Here is **the plan**: the Forum first."}}));
  write_text(codex / "sessions" / "rollout-t2.jsonl",
             rollout_text("t2", {{"user", "Why does the build fail?"}, {"assistant", "A header is missing."}}));
  {
    CodexStateDb db(codex / "state_5.sqlite");
    db.thread({.id = "t1", .name = "Plan the trip", .rollout_path = (codex / "sessions" / "rollout-t1.jsonl").string(),
               .updated_at_ms = 3'000});
    db.thread({.id = "t2", .title = "Fix the build", .rollout_path = (codex / "sessions" / "rollout-t2.jsonl").string(),
               .updated_at_ms = 2'000});
  }
  auto scene = gpt_desktop_scene({.chats = {"Plan the trip", "Fix the build", "Unread Plan the trip", "Fix the build"}});
  auto& elements = scene.mutable_json()["windows"].back()["elements"];
  for (auto it = elements.begin(); it != elements.end(); ++it)
    if (it->value("id", "") == "messages") {
      elements.erase(it);
      break;
    }
  constexpr tovan::platform::WindowId window = 300;
  const auto text_at = [&](const std::string& words, int32_t top, const std::string& id) {
    scene.add(window, SceneElement::text(words).id(id).rect(360, top, 900, top + 20));
  };
  text_at("You said:", 120, "you-said");
  text_at("Plan a weekend in Rome", 145, "you-words");
  text_at("Codex said:", 190, "codex-said");
  scene.add(window, SceneElement::button("Worked for 12s").id("worked").rect(360, 215, 520, 235));
  text_at("Here is the plan: the Forum first.", 240, "codex-words");
  text_at("Latest response", 300, "latest");
  text_at("Which day suits you?", 320, "question");
  scene.add(window, SceneElement::button("Saturday").id("answer-0").rect(360, 350, 460, 380));
  scene.add(window, SceneElement::button("Sunday").id("answer-1").rect(480, 350, 580, 380));
  for (const char* chat : {"chat-1", "chat-3"})
    scene.react("invoke", chat, json::array({{{"set_name", "heading"}, {"to", "Fix the build"}}}));
  return scene;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tovan_scene_host claude|cursor|codex <folder> [timings JSON]\n");
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const fs::path root = argv[2];
    DesktopScene scene;
    if (kind == "claude") scene = claude_scene();
    else if (kind == "cursor") scene = cursor_chat_scene(root);
    else if (kind == "codex") scene = codex_scene(root);
    else throw std::runtime_error("no scene called " + kind);
    scene.log_file((root / "scene-log.jsonl").string());
    write_text(root / "scene.json", scene.dump());
    json overrides = {{"timings", argc > 3 ? json::parse(argv[3]) : json::object()},
                      {"desktop_scene", (root / "scene.json").string()}};
    write_text(root / "overrides.json", overrides.dump());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovan_scene_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
