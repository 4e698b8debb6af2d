/*
 * Checks how a picture key leads back to a file. Each test writes transcript lines, makes a key
 * from a path or from an inline picture's reference, and asks for it, mostly by the chat's title.
 * A file the transcript names is returned where it lies, while inline data is first decoded into a
 * folder of its own. What was indexed of a transcript is kept between calls, so some tests grow or
 * shrink the file and ask again, and the fixture empties that cache before each test.
 */
#include "histories/chat_picture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "histories/picture_names.h"
#include "claude_fixture.h"
#include "core/base64.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::assistant_line;
using test::image_part;
using test::text_part;
using test::tool_result;
using test::tool_use;
using test::user_line;
using tovan::test::read_file;
using tovan::test::append_file;
using tovan::test::write_file;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks (the compiler ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                        void (*)(const volatile void*));
// Kept per thread, because the hooks run for allocations on every thread and only the test's own
// should count.
thread_local bool t_watching = false;
thread_local size_t t_largest = 0;
// Runs inside the allocator, so it must not allocate. It keeps the largest single request, not the
// sum.
void note_malloc(const volatile void*, size_t size) {
  if (t_watching) t_largest = std::max(t_largest, size);
}
// Installing takes a pair of hooks; frees play no part in the measurement.
void note_free(const volatile void*) {}
#endif

class ChatPicture : public ::testing::Test {
 protected:
  ChatPicture() {
    reset_picture_cache_for_tests();
    // Ties the title "Pics" to session s1, the name transcript() writes under, so that picture()
    // can get from one to the other.
    h.session("acc", "ws", "chat.json", {{"title", "Pics"}, {"cliSessionId", "s1"}, {"lastActivityAt", 1}});
  }
  fs::path transcript(const std::vector<std::string>& lines) { return h.transcript("s1", lines); }
  std::expected<fs::path, std::string> picture(const std::string& key) { return chat_picture("Pics", key, {}); }

  test::ClaudeHome h;
};

TEST_F(ChatPicture, FindsFilesNamedInTheTranscript) {
  const fs::path shot = h.root() / "shot.png";
  write_file(shot, "png bytes");
  const auto path = transcript({user_line("see " + shot.string())});
  EXPECT_EQ(picture(picture_key(shot.string())), shot);

  // A key no line names; asking again after the transcript grew finds it.
  const fs::path later = h.root() / "later.jpg";
  // The file is there, but that is not enough: its key is unknown until a line of the transcript
  // names the path.
  write_file(later, "jpg");
  EXPECT_EQ(picture(picture_key(later.string())).error(), "that picture isn't in this chat");
  // The path stands in back quotes in an assistant's text this time, and must be found without
  // them.
  append_file(path, assistant_line(json::array({text_part("saved `" + later.string() + "`")})) + "\n");
  EXPECT_EQ(picture(picture_key(later.string())), later);
  EXPECT_EQ(chat_picture("Nope", "pc:x", {}).error(), "Bad connection — couldn't read “Nope” just now");
}

TEST_F(ChatPicture, DecodesInlinePicturesOnceIntoAPrivateFolder) {
  // The first byte, 0x89, is not valid UTF-8 on its own, so the bytes must pass through undamaged
  // as binary data.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const json part = image_part(base64_encode(bytes), "image/png");
  const std::string ref = *inline_picture_ref(part);
  transcript({user_line("warm up"), user_line(json::array({text_part("pasted"), part}))});
  auto file = picture(picture_key(ref));
  ASSERT_TRUE(file) << file.error();
  // The file name is the reference without its first seven characters, so asking again with the
  // same reference leads to the same file.
  EXPECT_EQ(*file, h.root() / "run" / "tovan-pasted" / ref.substr(7));
  EXPECT_EQ(read_file(*file), bytes);
  struct stat st{};
  ::stat(file->parent_path().c_str(), &st);
  // The mask leaves the permission bits: only the owner may list or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file is reused, not written again.
  write_file(*file, "kept");
  // Decoding a second time would put the picture's bytes back in place of "kept".
  EXPECT_EQ(picture(picture_key(ref)), *file);
  EXPECT_EQ(read_file(*file), "kept");
  // Only this program's temporary files sit beside it: none are left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file->parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ChatPicture, BadInlineDataCannotBeRead) {
  const json part = image_part("not base64!", "image/png");
  transcript({user_line(json::array({part}))});
  // The key itself is found, and the failure comes only at decoding, so the error differs from
  // that of an unknown key.
  EXPECT_EQ(picture(picture_key(*inline_picture_ref(part))).error(), "couldn't read that picture");
}

TEST_F(ChatPicture, ADeletedFileReadByClaudeComesFromTheToolResult) {
  const fs::path shot = h.root() / "gone.png";
  write_file(shot, "png");
  const json result_image = image_part(base64_encode("from the result"), "image/png");
  // The id r1 joins the call, which holds the path, to the result, which holds the picture.
  transcript({assistant_line(json::array({tool_use("Read", {{"file_path", shot.string()}}, "r1")})),
              user_line(json::array({tool_result("r1", json::array({result_image}))}))});
  const std::string key = picture_key(shot.string());
  EXPECT_EQ(picture(key), shot);
  // While the file exists it is returned itself; once it is gone, the same key gives a file with
  // the result's data.
  fs::remove(shot);
  auto file = picture(key);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(read_file(*file), "from the result");
}

TEST_F(ChatPicture, AFewNewLinesCostAFewBytesOfMemory) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer's allocation hooks";
#else
  // Static, so the hooks go in once per process even when the test is repeated.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);
  ASSERT_NE(installed, 0);
  const fs::path a = h.root() / "a.png";
  write_file(a, "a");
  const auto path = transcript({user_line("padding")});
  // This first look indexes the transcript before watching starts, so only the work for the
  // appended line is measured.
  EXPECT_EQ(picture(picture_key(a.string())).error(), "that picture isn't in this chat");
  append_file(path, user_line("see " + a.string()) + "\n");
  t_largest = 0;
  t_watching = true;
  const auto found = picture(picture_key(a.string()));
  t_watching = false;
  EXPECT_EQ(found, a);
  // No single allocation may reach one mebibyte for a line this short.
  EXPECT_LT(t_largest, 1u << 20);
#endif
}

TEST_F(ChatPicture, AShrunkTranscriptIsIndexedAgainAndTheCacheHoldsSix) {
  const fs::path a = h.root() / "a.png", b = h.root() / "b.png";
  write_file(a, "a");
  write_file(b, "b");
  transcript({user_line("one " + a.string()), user_line("padding padding padding")});
  EXPECT_EQ(picture(picture_key(a.string())), a);
  // The new text is shorter than the old, so it cannot be an append. The old index has to go, and
  // a.png is no longer found although the file still exists.
  transcript({user_line(b.string())});
  EXPECT_EQ(picture(picture_key(b.string())), b);
  EXPECT_EQ(picture(picture_key(a.string())).error(), "that picture isn't in this chat");

  // With the chat's own transcript, these five make six.
  for (int i = 0; i < 5; ++i) {
    const auto other = h.root() / ("t" + std::to_string(i) + ".jsonl");
    write_file(other, user_line("x") + "\n");
    ASSERT_FALSE(transcript_picture(other, "pc:none"));
  }
  EXPECT_EQ(picture_cache_size_for_tests(), 6u);
  write_file(h.root() / "t7.jsonl", "");
  // The seventh does not push out just one: the cache is emptied and holds only the newcomer, so
  // the size goes from 6 to 1.
  ASSERT_FALSE(transcript_picture(h.root() / "t7.jsonl", "pc:none"));
  EXPECT_EQ(picture_cache_size_for_tests(), 1u);
}

}  // namespace
}  // namespace tovan::histories
