// The gpt routes' own work: the phone's pictures saved and noted, callers'
// paths kept to pictures saved here, and the preparation steps logged.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base64.h"
#include "server/fixture.h"
#include "server/routes/gpt_desktop.h"
#include "support/desktop_scene.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts the folder's direct entries, subfolders included. With the error_code overload a folder
// that can't be opened yields the end iterator, so a missing folder counts as 0 instead of
// throwing.
size_t files_in(const fs::path& folder) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

TEST(GptActionPictures, TakesAtMostTenPicturesAndNothingWhenOneIsTooMany) {
  TempDir dir;
  const fs::path folder = dir.path() / "attachments";
  // The explicit length of 6 fixes the byte count; the bytes are only the start of a PNG, so the
  // test relies on base64 decoding and not on a complete image.
  const std::string png = base64_encode(std::string("\x89PNG\r\n", 6));
  json ten = json::array();
  // Odd entries carry a data URL prefix, a space and a trailing newline, even ones are bare
  // base64, so five of each form must be accepted.
  for (int i = 0; i < 10; ++i) ten.push_back(i % 2 ? "data:image/png;base64, " + png + "\n" : png);
  auto prepared = prepare_gpt_action(json{{"input", "hi"}, {"images", ten}, {"files", {"/etc/passwd"}}}, folder);
  ASSERT_TRUE(prepared);
  // Ten and not eleven: the caller's own path is dropped and only the saved pictures are listed.
  EXPECT_EQ((*prepared)["files"].size(), 10u);
  EXPECT_FALSE(prepared->contains("images"));
  EXPECT_EQ(files_in(folder), 10u);
  const std::string input = (*prepared)["input"];
  EXPECT_TRUE(input.starts_with("hi\n\nSent from the phone, saved on this PC: ")) << input;
  // Two newlines follow "hi" and nine separate the ten paths, 11 in all.
  EXPECT_EQ(std::ranges::count(input, '\n'), 2 + 9);

  ten.push_back(png);
  // A fresh folder keeps the ten files saved above out of the count, so 0 shows that the limit is
  // checked before the first picture is written.
  TempDir other;
  auto refused = prepare_gpt_action(json{{"input", "hi"}, {"images", ten}}, other.path() / "attachments");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (std::pair<int, std::string>{400, "Send at most 10 pictures at once."}));
  EXPECT_EQ(files_in(other.path() / "attachments"), 0u);

  // Padding is required; a picture that doesn't decode is skipped.
  auto partly = prepare_gpt_action(json{{"input", ""}, {"images", {"iVBORw0KGgo", png}}}, folder);
  // The first string has 11 characters, one short of a multiple of four, so it is skipped and only
  // the second picture is saved.
  ASSERT_TRUE(partly);
  EXPECT_EQ((*partly)["files"].size(), 1u);
  // An unpadded string, a number and an empty string leave no usable picture. That is an error,
  // unlike the partly good list above, which goes through.
  auto none = prepare_gpt_action(json{{"images", {"iVBORw0KGgo", 3, ""}}}, folder);
  EXPECT_EQ(none.error(), (std::pair<int, std::string>{400, "The picture didn't arrive. Send it again."}));
}

TEST(GptActionPictures, KeepsCallersPathsOnlyToPicturesSavedHere) {
  TempDir dir;
  const fs::path folder = dir.path() / "attachments";
  fs::create_directories(folder / "sub");
  write_file(folder / "photo-a.png", "x");
  write_file(folder / "sub" / "photo-b.jpg", "x");
  write_file(dir.path() / "secret.txt", "x");
  // Both links sit inside the folder by name but lead outside it, so comparing path text alone
  // would let them through; the path has to be resolved first.
  fs::create_symlink(dir.path() / "secret.txt", folder / "link.png");
  fs::create_directory_symlink(dir.path(), folder / "up");
  // Only the first two entries are regular files that really lie under the folder. The others
  // leave it through "..", or a link, name a folder, don't exist, are relative, or aren't strings.
  const json files = {(folder / "photo-a.png").string(),
                      (folder / "sub" / "photo-b.jpg").string(),
                      (folder / "sub" / ".." / ".." / "secret.txt").string(),
                      (folder / "link.png").string(),
                      (folder / "up" / "secret.txt").string(),
                      (folder / "sub").string(),
                      folder.string(),
                      (folder / "missing.png").string(),
                      "relative.png",
                      7};
  auto kept = prepare_gpt_action(json{{"action", "send"}, {"input", "x"}, {"files", files}, {"images", json::array()}}, folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["files"], json::array({(folder / "photo-a.png").string(), (folder / "sub" / "photo-b.jpg").string()}));
  EXPECT_EQ((*kept)["input"], "x");
  EXPECT_EQ((*kept)["images"], json::array());  // no picture given: the body goes on as it came
  // A body that isn't an object has no fields to check and comes back unchanged.
  EXPECT_EQ(prepare_gpt_action(json("text"), folder), json("text"));
}

class GptRoutes : public ServerTest {
 protected:
  // The base SetUp must run first, since start_server needs the state and port it creates.
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
};

TEST_F(GptRoutes, ReadsTheScreenAfterPreparingTheAppAndLogsWhatChanged) {
  auto scene = gpt_desktop_scene({.mode = "Chat", .viewer = true});
  // The scene changes only in reaction to the route's own steps: invoking "switch" adds the Codex
  // entry to window 300, and invoking "viewer" removes the open picture. The log lines checked
  // below therefore depend on the route having invoked both.
  scene.react("invoke", "switch",
              json::array({{{"add", SceneElement::menu_item("Codex agent").id("entry").rect(10, 680, 200, 710).json()},
                            {"window", 300}}}),
              300);
  scene.react("invoke", "viewer", json::array({{{"remove", "viewer"}}}));
  ScopedDesktop d(scene);
  // The same path without the access code is refused, so the 200 below comes from the
  // Authorization header.
  EXPECT_EQ(call("GET", "/v1/tovan/gpt/screen").status, 401);
  auto reply = call("GET", "/v1/tovan/gpt/screen", with_code());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto screen = json::parse(reply.body);
  EXPECT_EQ(screen["window"], "300");
  // The log is copied once, after the reply, so the checks below all look at the same lines. The
  // two negative checks show that steps which weren't needed, starting or reopening the app,
  // aren't reported.
  const auto info = log_lines("info");
  auto has = [&](std::string_view text) { return std::ranges::any_of(info, [&](const std::string& l) { return l.find(text) != std::string::npos; }); };
  EXPECT_FALSE(has("Started Codex for the phone"));
  EXPECT_TRUE(has("Closed the picture the ChatGPT app had open, so the phone can see its chats"));
  EXPECT_TRUE(has("Put the ChatGPT app back in Codex mode for the phone"));
  EXPECT_FALSE(has("Reopened Codex"));

  // The code and window are given but no control is named, so the request passes authorization and
  // fails in the action itself, with 409 and a reason in the body.
  auto bad = call("POST", "/v1/tovan/gpt/action", with_code({{"Content-Type", "application/json"}}),
                  json{{"window", "300"}, {"action", "click"}}.dump());
  EXPECT_EQ(bad.status, 409);
  EXPECT_NE(bad.body.find("Missing control"), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace tovan::test
