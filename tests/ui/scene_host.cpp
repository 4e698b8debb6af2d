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
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../bridges/desktop/cursor_fixture.h"
#include "support/desktop_scene.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tovan_scene_host claude|cursor <folder> [timings JSON]\n");
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const fs::path root = argv[2];
    DesktopScene scene;
    if (kind == "claude") scene = claude_scene();
    else if (kind == "cursor") scene = cursor_chat_scene(root);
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
