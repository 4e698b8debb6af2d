/*
 * Checks how chat requests are read: the texts and pictures in their messages, the uploaded files
 * they name, the event-stream lines that answers arrive in, and the folder where attachments are
 * stored. The parsing helpers are fed literal values mixed with malformed elements, which have to
 * be passed over rather than stop the parse. take_sse_data works on a buffer that its caller
 * carries from one piece to the next, so both the returned payloads and the remaining bytes are
 * compared. The attachment tests use the fixture because the folder follows from a setting in
 * state first and from environment variables after that.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "models/attachments.h"
#include "models/chat_messages.h"
#include "models_fixture.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ChatMessages, FlattenContentTakesTextsOfPartsAndNothingElse) {
  // The part's type does not matter: an object counts when its text is a string, so the untyped
  // part is taken while "loose" and the numeric 5 are dropped. The texts taken are joined with a
  // newline.
  const json mixed = json::parse(R"([{"type":"text","text":"first"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
      {"type":"text","text":"second"}, {"text": "any part with text"}, "loose", {"text": 5}])");
  EXPECT_EQ(flatten_content(mixed), "first\nsecond\nany part with text");
  EXPECT_EQ(flatten_content("plain"), "plain");
  // An object standing alone is not content even though it has a text. It gives an empty string,
  // just like a number, null, true or an empty array.
  for (const auto& other : {json(42), json::object({{"text", "x"}}), json(), json(true), json::array()})
    EXPECT_EQ(flatten_content(other), "") << other.dump();
}

TEST(ChatMessages, LastUserMessageSkipsLaterAssistantAndOddElements) {
  // The search passes over "USER" because roles are compared with their case, then over the 7 and
  // the assistant's answer, and stops at the second element. That one holds two image_url parts;
  // its file part does not count as a picture.
  const json messages = json::parse(R"([{"role":"user","content":"one"},{"role":"user","content":[
      {"type":"text","text":"two"},{"type":"image_url"},{"type":"image_url"},{"type":"file"}]},
      {"role":"assistant","content":"answer"}, 7, {"role":"USER","content":"no"}])");
  const json* last = last_user_message(&messages);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(user_message_text(last), "two");
  EXPECT_EQ(count_image_parts(last), 2u);
  EXPECT_EQ(count_image_parts(&messages[0]), std::nullopt);  // content is no array

  const json only_assistant = json::parse(R"([{"role":"assistant","content":"a"}])");
  EXPECT_EQ(last_user_message(&only_assistant), nullptr);
  // No message gives nullopt, whereas a user message without content gives an empty string below.
  // A caller can therefore tell a missing message from one that says nothing.
  EXPECT_EQ(user_message_text(nullptr), std::nullopt);
  EXPECT_EQ(count_image_parts(nullptr), std::nullopt);
  const json not_array = json::object();
  EXPECT_EQ(last_user_message(&not_array), nullptr);
  EXPECT_EQ(last_user_message(nullptr), nullptr);
  const json no_content = json::parse(R"({"role":"user"})");
  EXPECT_EQ(user_message_text(&no_content), "");
}

TEST(ChatMessages, CollapseSpacesFoldsEveryUnicodeSpace) {
  // The newline and the no-break space form one run, so a single space comes out. Runs at either
  // end vanish altogether, which leaves the last input below empty.
  EXPECT_EQ(collapse_spaces("one\n\u00a0two"), "one two");
  EXPECT_EQ(collapse_spaces("\t a \u2028\u3000b\u205f c \r\n"), "a b c");
  EXPECT_EQ(collapse_spaces(" \u0085\u1680 "), "");
}

TEST(ChatMessages, FindUploadedFileNeedsAFileInsideAnUploadFolder) {
  test::TempDir dir;
  // Creates the file with its parent folders and returns the full path as a string, the form in
  // which a request's file_path carries it.
  auto make = [&](const std::string& rel) {
    fs::create_directories((dir.path() / rel).parent_path());
    test::write_file(dir.path() / rel, "x");
    return (dir.path() / rel).string();
  };
  auto part = [](const std::string& path) { return json{{"type", "file"}, {"file", {{"file_path", path}}}}; };
  const fs::path attachments = dir.path();
  // The folder name needs no more than the prefix with its hyphen, and the file inside may have
  // any name that isn't refused below.
  const auto exact = make("tovan-up-/whatever.bin");
  const auto longer = make("tovan-up-abc/tovan-up-file.pdf");
  const auto deeper = make("deep/tovan-up-abc/tovan-up-file.pdf");
  const auto no_hyphen = make("tovan-up/a.pdf");
  const auto own_name = make("other/tovan-up-a.pdf");
  const auto part_file = make("tovan-up-abc/big.mov.part");
  const auto ranges_file = make("tovan-up-abc/big.mov.part.ranges");
  fs::create_directories(dir.path() / "tovan-up-x" / "sub");
  fs::create_symlink(exact, dir.path() / "tovan-up-abc" / "link.bin");

  EXPECT_EQ(find_uploaded_file(part(exact), attachments), fs::path(exact));
  EXPECT_EQ(find_uploaded_file(part(longer), attachments), fs::path(longer));
  // The folder "x" does not exist, so the ".." has to be resolved in the path's text before the
  // disk is looked at. The result is the shortened path, not the one that was sent.
  EXPECT_EQ(find_uploaded_file(part((dir.path() / "x" / ".." / "tovan-up-abc" / "tovan-up-file.pdf").string()),
                               attachments),
            fs::path(longer));
  // Each path breaks one rule: the upload folder lies a level too deep, its name lacks the hyphen,
  // the prefix is on the file instead of the folder, the name ends in .part or .part.ranges, or
  // the path is a symlink, a folder or missing. The symlink is refused although it points at a
  // file that is accepted by its own path.
  for (const auto& bad : {deeper, no_hyphen, own_name, part_file, ranges_file,
                          (dir.path() / "tovan-up-abc" / "link.bin").string(),
                          (dir.path() / "tovan-up-x" / "sub").string(), (dir.path() / "tovan-up-x" / "missing").string()})
    EXPECT_EQ(find_uploaded_file(part(bad), attachments), std::nullopt) << bad;
  EXPECT_EQ(find_uploaded_file(json{{"file", {{"file_path", 3}}}}, attachments), std::nullopt);
  EXPECT_EQ(find_uploaded_file(json("text"), attachments), std::nullopt);
}

TEST(ChatMessages, ModelSwitchedOffWhenAnyEntryWithTheIdIsOff) {
  // The entry that is on comes first for openai/gpt, so a lookup that stopped at the first match
  // would answer wrongly. An id with no entry at all, like claude/x, does not count as switched
  // off.
  const std::vector<ModelEntry> list = {{"openai/gpt", "openai", "gpt", true},
                                        {"openai/gpt", "openai", "gpt", false},
                                        {"ollama/llama", "ollama", "llama", true}};
  EXPECT_TRUE(model_switched_off(list, "openai", "gpt"));
  EXPECT_FALSE(model_switched_off(list, "ollama", "llama"));
  EXPECT_FALSE(model_switched_off(list, "claude", "x"));
}

TEST(ChatMessages, BulletLinesShowEachPath) {
  EXPECT_EQ(bullet_lines({fs::path("/a/b.jpg"), fs::path("c d.pdf")}),
            (std::vector<std::string>{"- /a/b.jpg", "- c d.pdf"}));
}

struct SseCase {
  std::vector<std::string> pieces;
  std::vector<std::vector<std::string>> payloads;  // per piece
  std::string left;                                // in the buffer at the end
};

TEST(TakeSseData, ReadsDataLinesAcrossPieces) {
  const std::string euro = "\u20ac";  // three bytes
  // A payload needs a complete line that starts with lower-case "data:" after optional spaces; it
  // is trimmed, and an empty one is dropped. The euro sign is split after its first byte and still
  // comes out whole, since the bytes wait in the buffer until the newline arrives. The lone \xff
  // becomes the replacement character U+FFFD instead of spoiling the line.
  const std::vector<SseCase> cases = {
      {{"data: {\"a\":1}\r\nda"}, {{"{\"a\":1}"}}, "da"},
      {{"data: one\n", "ta: [DONE]\n"}, {{"one"}, {}}, ""},
      {{"data:\n", "event: x\n", ": comment\n", "\n", "Data: upper\n", "id: 3\nretry: 9\n"},
       {{}, {}, {}, {}, {}, {}},
       ""},
      {{"data: x\ndata: y\n\n"}, {{"x", "y"}}, ""},
      {{"  data:   padded  \r\n"}, {{"padded"}}, ""},
      {{"data: \"" + euro.substr(0, 1), euro.substr(1) + "\"\n"}, {{}, {"\"" + euro + "\""}}, ""},
      {{"data: bad \xff byte\n"}, {{"bad \xef\xbf\xbd byte"}}, ""},
      {{"data: [DONE]x\n"}, {{"[DONE]x"}}, ""},
      {{"data: tail without end"}, {{}}, "data: tail without end"},
  };
  for (const auto& c : cases) {
    // One buffer serves all the pieces of a case, as an unfinished line from one call has to be
    // there for the next.
    std::string buffer;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      EXPECT_EQ(take_sse_data(buffer, c.pieces[i]), c.payloads[i]) << "piece " << i << " of " << c.pieces[0];
    EXPECT_EQ(buffer, c.left);
  }
}

struct AttachmentsTest : test::ModelsFixture {};

TEST_F(AttachmentsTest, AttachmentsDirIsTheReplyFolderElseTheProfileFolder) {
  // USERPROFILE takes precedence over HOME, so it must be unset here or the machine's own value
  // would decide the result.
  test::ScopedEnv profile("USERPROFILE", nullptr);
  test::ScopedEnv home("HOME", (dir / "home").c_str());
  EXPECT_EQ(attachments_dir(*state), dir / "home" / "Tovan" / "attachments");
  {
    test::ScopedEnv user("USERPROFILE", (dir / "user").c_str());
    EXPECT_EQ(attachments_dir(*state), dir / "user" / "Tovan" / "attachments");
  }
  {
    // With both variables gone the folder becomes relative to the working directory.
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(attachments_dir(*state), fs::path(".") / "Tovan" / "attachments");
  }
  // The setting is trimmed and then used as it is, without Tovan/attachments added to it.
  state->settings.claude_reply_dir = "  /srv/replies \n";
  EXPECT_EQ(attachments_dir(*state), fs::path("/srv/replies"));
  EXPECT_FALSE(fs::exists(dir / "home" / "Tovan"));  // only computed
}

TEST_F(AttachmentsTest, SaveUserAttachmentsSavesTheContentIntoTheAttachmentsFolder) {
  state->settings.claude_reply_dir = (dir / "replies").string();
  const json message = json::parse(
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,aGk="}}]})");
  auto saved = save_user_attachments(&message, *state);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  // Two steps up from the file is the reply folder, so the picture lies in a subfolder of it and
  // not directly inside.
  EXPECT_EQ((*saved)[0].parent_path().parent_path(), dir / "replies");
  // The text is the first part and the picture the second, hence the 2, although only one picture
  // is saved. The ending is .jpg even though the data URL declares a PNG. The base64 aGk= decodes
  // to "hi", which is the file's whole content.
  EXPECT_EQ((*saved)[0].filename(), "picture-2.jpg");
  EXPECT_EQ(test::read_file((*saved)[0]), "hi");
  const json bare = json::parse(R"({"role":"user"})");
  // A message without attachments gives an empty list, while no message at all gives nullopt.
  EXPECT_EQ(save_user_attachments(&bare, *state), std::vector<fs::path>{});
  EXPECT_EQ(save_user_attachments(nullptr, *state), std::nullopt);
}

}  // namespace
}  // namespace tovan
