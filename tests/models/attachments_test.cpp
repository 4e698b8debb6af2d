// Saving the pictures and files of one phone message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "models/attachments.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds message parts as JSON with base64 data URLs, passes them to save_message_attachments, and
// checks the names, contents and modes of what lands on disk. A message that holds something to
// save gets one new subfolder, and the returned paths follow the order of its parts. The names
// come from the sender, so much of the testing is about making them fit for a file system.
json picture(const std::string& bytes) {
  return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(bytes)}}}};
}
// The name is JSON rather than a string so that a test can pass a wrong type, such as the number
// 3.
json file(const json& name, const std::string& bytes) {
  return {{"type", "file"}, {"file", {{"filename", name}, {"file_data", "data:text/plain;base64," + base64_encode(bytes)}}}};
}
// Returns 0 if the file cannot be read, which matches none of the expected modes. The mask keeps
// the setuid, setgid and sticky bits, so an unexpected one shows up.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MessageAttachments, NamesAndPositions) {
  // Names are limited to 255 bytes with the extension kept: 251 x plus ".pdf".
  const std::string long_stem(300, 'x');
  // With ".txt" kept, 251 bytes remain for the stem. After 250 a, one byte is left, but the
  // accented letter takes two, so it is dropped whole.
  const std::string accented = std::string(250, 'a') + "\xc3\xa9\xc3\xa9.txt";  // clipped between characters
  // Separators, reserved characters and control bytes each become "_", and names with nothing
  // usable become "file". The "\x01" literal ends before "b" because a hex escape would take that
  // letter as another digit. A web address or broken base64 saves nothing.
  const struct {
    json part;
    std::string name;  // empty: nothing saved
  } cases[] = {
      {file("a/b:c*?\"<>|.txt", "t"), "a_b_c______.txt"},
      {file("..", "t"), "file"},
      {file(".", "t"), "file"},
      {file("  ", "t"), "file"},
      {file(3, "t"), "file"},
      {file(std::string("a\x01") + "b\x7f.txt", "t"), "a_b_.txt"},
      {file(long_stem + ".pdf", "t"), std::string(251, 'x') + ".pdf"},
      {file(accented, "t"), std::string(250, 'a') + ".txt"},
      {json{{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/a.png"}}}}, ""},
      {json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,!!!"}}}}, ""},
      {json{{"type", "text"}, {"text", "hi"}}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The text part before it counts for picture numbers.
    auto saved = save_message_attachments(dir.path(), json::array({json{{"type", "text"}, {"text", "x"}}, c.part}));
    if (c.name.empty()) {
      EXPECT_TRUE(saved.empty()) << c.part.dump();
      EXPECT_TRUE(fs::is_empty(dir.path())) << c.part.dump();  // no subfolder for nothing
      continue;
    }
    ASSERT_EQ(saved.size(), 1u) << c.part.dump();
    EXPECT_EQ(saved[0].filename(), c.name) << c.part.dump();
    // The file sits exactly one folder below the target, even for names such as ".." or "a/b".
    EXPECT_EQ(saved[0].parent_path().parent_path(), dir.path());
  }
}

TEST(MessageAttachments, OneFolderPerMessageNothingOverwritten) {
  test::TempDir dir;
  const json content = json::array({json{{"type", "text"}, {"text", "see"}}, picture("\x89PNG"), picture("two"),
                                    file("notes.txt", "first"), file("notes.txt", "second"), file("notes", "a"), file("notes", "b")});
  auto saved = save_message_attachments(dir.path(), content);
  ASSERT_EQ(saved.size(), 6u);
  std::vector<std::string> names;
  for (const auto& p : saved) names.push_back(p.filename().string());
  // Pictures are numbered by their place in the message, so the text part makes the first one 2. A
  // repeated name gets its number before the extension, or at the end if it has none.
  EXPECT_EQ(names, (std::vector<std::string>{"picture-2.jpg", "picture-3.jpg", "notes.txt", "notes (2).txt", "notes", "notes (2)"}));
  EXPECT_EQ(test::read_file(saved[0]), "\x89PNG");  // a PNG keeps its bytes under ".jpg"
  EXPECT_EQ(test::read_file(saved[3]), "second");
  const fs::path folder = saved[0].parent_path();
  for (const auto& p : saved) EXPECT_EQ(p.parent_path(), folder);
  // The next message gets a folder of its own.
  auto next = save_message_attachments(dir.path(), json::array({picture("x")}));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].parent_path(), folder);
  // Content that is a plain string instead of an array has no parts to save.
  EXPECT_TRUE(save_message_attachments(dir.path(), "plain text").empty());
}

// In a folder the user chose, the message's folder and files follow the
// user's umask like the user's own files; in the program's own folder they
// stay private whatever the umask.
TEST(MessageAttachments, ModesFollowTheUmaskOnlyInTheUsersFolder) {
  test::TempDir home;
  // Must come before the table below, which calls program_folder() while it is being built, so
  // that the result lies in the temporary home.
  test::ScopedEnv profile("USERPROFILE", home.path().c_str());
  // The umask belongs to the whole process. The destructor puts it back even when an ASSERT leaves
  // the test early.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  const struct {
    const char* name;
    fs::path folder;
    // With umask 022, 0777 becomes 0755 and 0666 becomes 0644; the private modes have no group or
    // other bits for it to remove.
    unsigned folder_mode, file_mode;
  } cases[] = {
      {"a folder the user chose", home / "Replies", 0755, 0644},
      {"the program's own folder", program_folder() / "attachments", 0700, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_message_attachments(c.folder, json::array({picture("x"), file("notes.txt", "n")}));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(mode_of(saved[0].parent_path()), c.folder_mode);
    for (const auto& p : saved) EXPECT_EQ(mode_of(p), c.file_mode) << p;
  }
}

}  // namespace
}  // namespace tovan
