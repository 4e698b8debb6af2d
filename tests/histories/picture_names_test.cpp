/*
 * Covers how pictures in a transcript are named and found: photo names, pc: keys made from paths,
 * inline/ names made from embedded data, and the search for paths inside JSON content. The
 * FindPicturePaths fixture puts real files in a temporary folder, because a path that names no
 * existing file is not reported. Its tests vary the shape of the JSON, the working folder and
 * whether texts are searched for code spans.
 */
#include "histories/picture_names.h"

#include <gtest/gtest.h>

#include "claude_fixture.h"
#include "core/codes.h"
#include "support/temp_dir.h"

namespace tovan::histories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovan::test::TempDir;
using tovan::test::write_file;

TEST(PictureNames, PhonePhotoNames) {
  // The part after the hyphen may be empty, and the longest one here has 29 letters and digits.
  for (const char* yes : {"photo-ab12CD34.jpg", "photo-.jpg", "photo-abcdefghijklmnopqrstuvwxyz012.jpg"})
    EXPECT_TRUE(is_photo_name(yes)) << yes;
  // The long name has 30 characters after the hyphen, one more than the longest accepted above,
  // which fixes the limit. Case counts in both the prefix and the extension.
  for (const char* no : {"photo-ab12.png", "photo-ab_12.jpg", "Photo-ab12.jpg", "photo-ab12.JPG",
                         "photo-abcdefghijklmnopqrstuvwxyz0123.jpg", "photo.jpg", "photo-jpg"})
    EXPECT_FALSE(is_photo_name(no)) << no;
}

TEST(PictureNames, KeysAndInlineReferences) {
  const std::string key = picture_key("C:\\shots\\a.png");
  // The hash covers the whole path, so equal file names in different folders get different keys;
  // the name after the last separator, a backslash included, is kept readable.
  EXPECT_EQ(key, "pc:" + sha256_hex("C:\\shots\\a.png").substr(0, 12) + ":a.png");
  EXPECT_TRUE(picture_key("C:\\shots\\").ends_with(":"));
  EXPECT_TRUE(picture_key("plain").ends_with(":plain"));

  const json png = test::image_part("QUJD", "image/png");
  // The hash is taken over the data string as it stands in the JSON, without decoding it.
  EXPECT_EQ(inline_picture_ref(png), "inline/" + sha256_hex("QUJD").substr(0, 16) + ".png");
  EXPECT_TRUE(inline_picture_ref(test::image_part("QUJD", "image/jpeg"))->ends_with(".jpg"));
  // A type without an extension of its own falls back to .jpg, as does a missing type below.
  EXPECT_TRUE(inline_picture_ref(test::image_part("QUJD", "image/bmp"))->ends_with(".jpg"));
  EXPECT_TRUE(inline_picture_ref(test::image_part("QUJD", "image/webp"))->ends_with(".webp"));
  EXPECT_TRUE(inline_picture_ref(json{{"source", {{"data", "x"}}}})->ends_with(".jpg"));
  EXPECT_EQ(inline_picture_ref(json{{"source", {{"data", 5}}}}), std::nullopt);
}

class FindPicturePaths : public ::testing::Test {
 protected:
  // Besides real pictures this sets up near misses: a folder with a picture's extension, a text
  // file, and an existing file whose name is a photo name.
  FindPicturePaths() {
    fs::create_directories(dir.path() / "img");
    fs::create_directories(dir.path() / "folder.png");
    for (const char* name : {"x.png", "img/a.PNG", "notes.txt", "photo-k3m9p2qa.jpg", "b.jpeg"})
      write_file(dir.path() / name, "data");
  }
  std::string p(const std::string& name) const { return (dir.path() / name).string(); }
  // Starts with an empty list on each call, so repeats are dropped within one search; an empty
  // folder means there is none to join relative names to.
  std::vector<std::string> find(const json& v, bool search_texts, const std::string& folder = "") const {
    std::vector<std::string> out;
    find_picture_paths(v, folder, search_texts, out);
    return out;
  }
  TempDir dir;
};

TEST_F(FindPicturePaths, ScansFreeTextForExistingPictures) {
  using V = std::vector<std::string>;
  EXPECT_EQ(find("see " + p("x.png") + ", thanks", false), V{p("x.png")});
  // A full stop stays part of the path in a free-text scan.
  EXPECT_EQ(find("see " + p("x.png") + ".", false), V{});
  // Brackets and quotes end a path, and the second mention of x.png adds nothing; the order is
  // that of first mention.
  EXPECT_EQ(find("(" + p("b.jpeg") + ") and \"" + p("x.png") + "\" and " + p("x.png"), false),
            (V{p("b.jpeg"), p("x.png")}));
  // One reason for refusal each: no such file, a folder, a photo name, and an extension that is no
  // picture's.
  EXPECT_EQ(find(p("missing.png") + " " + p("folder.png") + " " + p("photo-k3m9p2qa.jpg") + " " + p("notes.txt"),
                 false),
            V{});
}

TEST_F(FindPicturePaths, FindsEveryPictureExtensionInAnyCaseInFreeText) {
  using V = std::vector<std::string>;
  for (const char* name : {"c.GIF", "d.WebP", "e.JPG", "f.Jpeg", "g.png", "h.v1.gif"}) {
    SCOPED_TRACE(name);
    write_file(dir.path() / name, "data");
    EXPECT_EQ(find("see " + p(name) + " now", false), V{p(name)});
    EXPECT_EQ(find("code.call(); " + p(name), false), V{p(name)});  // the extension ends the text
  }
  // The file exists, so it is the extension alone that keeps it out.
  write_file(dir.path() / "i.pngx", "data");
  EXPECT_EQ(find("see " + p("i.pngx") + " and a.b.c.", false), V{});
}

TEST_F(FindPicturePaths, ReadsPathKeysWithTheWorkingFolder) {
  using V = std::vector<std::string>;
  const std::string folder = dir.path().string();
  EXPECT_EQ(find({{"file_path", "img/a.PNG"}}, false, folder), V{p("img/a.PNG")});
  // The same relative path inside a text is never joined to the folder.
  EXPECT_EQ(find({{"type", "text"}, {"text", "look at img/a.PNG"}}, true, folder), V{});
  // The number in the list is passed over without ending the search, and the repeated path is
  // reported once.
  EXPECT_EQ(find({{"files", json::array({p("x.png"), 3, p("x.png")})}}, false), V{p("x.png")});
  // A photo name is refused under a path key too, even for an existing file nested in another
  // object.
  EXPECT_EQ(find({{"input", {{"file_path", p("photo-k3m9p2qa.jpg")}}}}, false), V{});
}

TEST_F(FindPicturePaths, SearchesCodeSpansOfTextsWhenAsked) {
  using V = std::vector<std::string>;
  const std::string folder = dir.path().string();
  const json part = {{"type", "text"}, {"text", "wrote `notes.txt` and `img/a.PNG` and `no dot`"}};
  EXPECT_EQ(find(part, true, folder), (V{p("notes.txt"), p("img/a.PNG")}));
  EXPECT_EQ(find(part, false, folder), V{});
  // Only parts of type "text" have their texts searched.
  EXPECT_EQ(find({{"type", "other"}, {"text", "`notes.txt`"}}, true, folder), V{});
  // "files" names are offered whatever their extension.
  EXPECT_EQ(find({{"files", "notes.txt"}}, true, folder), V{p("notes.txt")});
  // Drive paths lose the full stop or colon that ends a sentence.
  fs::create_directories(dir.path() / "C:" / "shots");
  // The folder is literally called "C:", so the drive path, joined to the working folder, names a
  // real file once its full stop is gone.
  write_file(dir.path() / "C:" / "shots" / "s.gif", "gif");
  EXPECT_EQ(find({{"type", "text"}, {"text", "Saved to C:/shots/s.gif."}}, true, folder),
            V{(dir.path() / "C:/shots/s.gif").string()});
  // Takes the whole content array and gives keys instead of paths, in the order the paths were
  // found.
  const auto keys = content_pictures(json::array({part}), folder, true);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], picture_key(p("notes.txt")));
}

}  // namespace
}  // namespace tovan::histories
