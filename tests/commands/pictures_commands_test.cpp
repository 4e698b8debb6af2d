/*
 * Checks three helpers behind the picture commands by calling them directly, without starting the
 * program. One turns a suggested name into a name to save under, one decodes base64 text into
 * bytes, and one reads a file from disk into a data URL. The last two return either a value or an
 * error, so their tests cover both outcomes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/pc_commands.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

TEST(SavedPictureName, KeepsLettersDigitsAndFourMarksUpToEighty) {
  // The limit of 80 counts the extension too: 100 letters plus ".png" come back as 80 letters with
  // no ".png". A result of nothing but dots and spaces gives way to the default name.
  const std::pair<std::string, std::string> cases[] = {
      {"my: cat?.png", "my cat.png"},
      {"..", "Tovan picture.png"},
      {" . . ", "Tovan picture.png"},
      {"", "Tovan picture.png"},
      {"/\\:*?", "Tovan picture.png"},
      {"../../etc/passwd", "....etcpasswd"},
      {" .hidden. ", " .hidden. "},
      {"Фото 2024_01-02.jpg", "Фото 2024_01-02.jpg"},
      {"写真①.png", "写真①.png"},
      {std::string(100, 'a') + ".png", std::string(80, 'a')},
      {"a\nb\tc.png", "abc.png"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(saved_picture_name(given), want) << given;
}

TEST(DecodeSentBytes, TakesWhatFollowsTheLastCommaTrimmed) {
  EXPECT_EQ(decode_sent_bytes("data:image/png;base64,QUJD"), "ABC");
  EXPECT_EQ(decode_sent_bytes(" QUJD \n"), "ABC");
  EXPECT_EQ(decode_sent_bytes("a,b,QUI="), "AB");
  EXPECT_EQ(decode_sent_bytes(""), "");
  // In turn: a character outside the base64 alphabet, a missing padding mark, and padding in the
  // middle.
  for (const auto* bad : {"data:,QU*D", "QUJ", "QU==JD"}) {
    auto r = decode_sent_bytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(PictureDataUrl, TypesByExtensionAndRefusesWhatIsTooBig) {
  test::TempDir dir;
  const std::pair<std::string, std::string> types[] = {
      {"a.PNG", "image/png"}, {"a.gif", "image/gif"}, {"a.webp", "image/webp"},
      {"a.bmp", "image/jpeg"}, {"a.heic", "image/jpeg"}, {"noext", "image/jpeg"},
  };
  for (const auto& [name, mime] : types) {
    test::write_file(dir / name, "ABC");
    EXPECT_EQ(picture_data_url((dir / name).string(), false), "data:" + mime + ";base64,QUJD") << name;
  }
  // With true a .bmp keeps its own type; with false, as above, it is labelled image/jpeg.
  EXPECT_EQ(picture_data_url((dir / "a.bmp").string(), true), "data:image/bmp;base64,QUJD");
  EXPECT_EQ(picture_data_url((dir / "missing.png").string(), true).error(), "No such file or directory (os error 2)");

  // A pipe is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(picture_data_url((dir / "pipe.png").string(), true).error(), "Invalid argument (os error 22)");

  // One byte over 32 MiB is refused, while exactly 32 MiB still passes.
  test::write_file(dir / "big.png", std::string(32 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(picture_data_url((dir / "big.png").string(), true).error(), "That picture is too big to show here.");
  test::write_file(dir / "edge.png", std::string(32 * 1024 * 1024, 'x'));
  EXPECT_TRUE(picture_data_url((dir / "edge.png").string(), true).has_value());
}

}  // namespace
}  // namespace tovan
