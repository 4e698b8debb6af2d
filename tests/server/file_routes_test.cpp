// The phone's file browser and chunked upload through the running server, on
// folders the tests make.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "platform/browse.h"
#include "platform/url_text.h"
#include "server/fixture.h"
#include "server/routes/file_routes.h"
#include "server/routes/upload.h"
#include "support/special_files.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the file and upload routes both by their replies and by what they leave on disk, since
// names, trash entries and half-written files matter as much as the status. The FileRoutes fixture
// points home and data at temporary folders, so places, uploads and trash land there, and it
// resets the process-wide address, mount and upload state around a test. Requests go through
// get(), post() or upload(), with paths encoded by q(). Uploads keep state between requests, so
// the order of pieces matters, and some tests drop that state midway to show that the disk is
// enough. Two plain tests call the naming and mount helpers directly, without a server.
std::string q(std::string_view text) { return platform::percent_encode(text); }

// Sets access and modification time alike. The no-follow flag stamps a link itself rather than its
// target. The ASSERT leaves only this helper; the test goes on with the failure recorded.
void set_times(const fs::path& p, int64_t unix_seconds) {
  const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Lists one level, dot files and temporary files included, which is how the tests notice
// leftovers. A set, because a directory is read in no fixed order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A file that can't be opened reads as empty, so compare with expected contents rather than with
// "".
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileRoutes : public ServerTest {
 protected:
  // An empty mount table leaves "/" as the only drive, whatever is plugged into the machine
  // running the tests. Uploads are remembered for the whole process, so earlier ones are dropped
  // before the server starts.
  void SetUp() override {
    ServerTest::SetUp();
    platform::set_ipv4_addresses_for_tests(std::nullopt);
    platform::set_mountinfo_for_tests("");
    forget_uploads_for_tests();
    start_server();
  }
  // For the mount table, nullopt returns to the real one, while the empty string in SetUp means a
  // table with no mounts.
  void TearDown() override {
    platform::set_ipv4_addresses_for_tests(std::nullopt);
    platform::set_mountinfo_for_tests(std::nullopt);
    forget_uploads_for_tests();
    ServerTest::TearDown();
  }
  HttpReply get(const std::string& path) { return call("GET", path, with_code()); }
  HttpReply post(const std::string& path, std::string_view body = {}, Headers headers = with_code()) {
    return call("POST", path, headers, body);
  }
  HttpReply post_json(const std::string& path, const json& body) {
    return post(path, body.dump(), with_code({{"Content-Type", "application/json"}}));
  }
  static json body(const HttpReply& r) { return json::parse(r.body, nullptr, false); }
  // Falls back to the raw body when there is no error object, so a failed comparison shows what
  // really came.
  static std::string error(const HttpReply& r) {
    const json b = body(r);
    return b.contains("error") ? b["error"].value("message", "") : r.body;
  }
  // The query goes out as written, which lets a test send repeated keys or broken numbers; a
  // caller with special characters encodes them itself.
  HttpReply upload(std::string_view query, std::string_view piece) {
    return post(fmt::format("/v1/tovan/upload?{}", query), piece);
  }
  fs::path uploads() { return profile_.path() / "Tovan" / "attachments"; }

  // The folders are declared before the variables that take their paths, since members are built
  // in that order. All are in place before SetUp starts the server.
  TempDir profile_;
  TempDir data_;
  ScopedEnv profile_env_{"USERPROFILE", profile_.path().c_str()};
  // Without this variable the configuration is looked for in .config below the home folder, where
  // the places test writes its user-dirs.dirs.
  ScopedEnv config_env_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().c_str()};
};

TEST_F(FileRoutes, AFolderListsWithoutHiddenItemsFoldersFirstAndLinksAsFiles) {
  const fs::path t = dir_.path() / "tree";
  fs::create_directories(t / "B");
  fs::create_directories(t / "z");
  write_file(t / "A", "12345");
  write_file(t / "b.txt", "xy");
  write_file(t / ".dot", "hidden");
  fs::create_directory_symlink(t / "z", t / "link");
  // The times are set once everything exists, because adding an entry to a folder changes that
  // folder's own time. Five different seconds show up any mix-up between items.
  set_times(t / "B", 1'700'000'001);
  set_times(t / "z", 1'700'000'002);
  set_times(t / "A", 1'700'000'003);
  set_times(t / "b.txt", 1'700'000'004);
  set_times(t / "link", 1'700'000'005);
  const std::string root = t.string();
  // The reply gives times in milliseconds, so 1'700'000'001 s becomes 1'700'000'001'000. The link
  // points to a folder but is listed as a file, and its size is the length of the path it holds.
  // The trailing slash stays in "path" but isn't doubled in the items' paths.
  const json want = {
      {"path", root + "/"},
      {"parent", dir_.path().string()},
      {"items",
       {{{"name", "B"}, {"path", root + "/B"}, {"dir", true}, {"size", 0}, {"modified", 1'700'000'001'000}},
        {{"name", "z"}, {"path", root + "/z"}, {"dir", true}, {"size", 0}, {"modified", 1'700'000'002'000}},
        {{"name", "A"}, {"path", root + "/A"}, {"dir", false}, {"size", 5}, {"modified", 1'700'000'003'000}},
        {{"name", "b.txt"}, {"path", root + "/b.txt"}, {"dir", false}, {"size", 2}, {"modified", 1'700'000'004'000}},
        {{"name", "link"},
         {"path", root + "/link"},
         {"dir", false},
         {"size", (t / "z").string().size()},
         {"modified", 1'700'000'005'000}}}}};
  const auto listed = get("/v1/tovan/files/list?path=" + q(root + "/"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body(listed), want);

  // ".." is resolved before use; the root has no parent.
  EXPECT_EQ(body(get("/v1/tovan/files/list?path=" + q(root + "/z/../B")))["parent"], root);
  // The root's parent is the empty path, which is the one that lists the places; that list itself
  // has a null parent.
  EXPECT_EQ(body(get("/v1/tovan/files/list?path=%2F"))["parent"], "");

  // A relative path, a file, a missing folder and two paths with a NUL byte all get the same kind
  // of refusal.
  for (std::string bad : {std::string("tree"), root + "/A", root + "/missing", std::string("%00"), root + "%00x"}) {
    // The entries with a percent sign are encoded already; q() would turn %00 into %2500 and no
    // NUL would arrive.
    const auto refused = get("/v1/tovan/files/list?path=" + (bad.find('%') == std::string::npos ? q(bad) : bad));
    EXPECT_EQ(refused.status, 404) << bad;
    EXPECT_TRUE(error(refused).starts_with("Couldn't open that folder: ")) << bad;
  }
}

TEST_F(FileRoutes, ABlankPathListsThePlacesThenTheDrives) {
  const fs::path home = profile_.path();
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Docs");
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"/nowhere/music\"\n");
  const std::string h = home.string();
  // Documents keeps its name but takes its path from the file, $HOME/Docs. Music is configured to
  // a folder that doesn't exist and is left out. Desktop and Pictures have no entry and are found
  // under their usual names. Home comes after them, and the drive last.
  const json want = {{"path", ""},
                     {"parent", nullptr},
                     {"items",
                      {{{"name", "Desktop"}, {"path", h + "/Desktop"}, {"dir", true}, {"place", true}},
                       {{"name", "Documents"}, {"path", h + "/Docs"}, {"dir", true}, {"place", true}},
                       {{"name", "Pictures"}, {"path", h + "/Pictures"}, {"dir", true}, {"place", true}},
                       {{"name", "Home"}, {"path", h}, {"dir", true}, {"place", true}},
                       {{"name", "/"}, {"path", "/"}, {"dir", true}, {"drive", true}}}}};
  for (std::string_view blank : {"", "?path=", "?path=%20%20%20"})
    EXPECT_EQ(body(get(fmt::format("/v1/tovan/files/list{}", blank))), want) << blank;
}

TEST(MountPoints, OnlyTheUsersRemovableVolumesWithEscapesDecoded) {
  // The mount table writes special characters in octal: \040 is 32, a space, and \134 is 92, a
  // backslash. Bob's volume is another user's, /media/ann is the folder that holds mounts rather
  // than a volume below it, and the broken line is skipped without spoiling the rest.
  const std::string info =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "40 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "51 40 8:17 / /media/ann/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
      "52 40 8:33 / /run/media/ann/Back\\134up rw - ext4 /dev/sdc1 rw\n"
      "53 40 8:49 / /media/bob/Other rw - ext4 /dev/sdd1 rw\n"
      "54 40 8:50 / /media/ann rw - tmpfs tmpfs rw\n"
      "broken line\n";
  const std::vector<fs::path> want = {"/media/ann/USB Stick", "/run/media/ann/Back\\up"};
  EXPECT_EQ(platform::removable_mounts_in(info, "ann"), want);
  // With no user name there is no folder to look below, so the answer is empty rather than all
  // users' volumes.
  EXPECT_TRUE(platform::removable_mounts_in(info, "").empty());
}

TEST(FileNames, MimeCleaningNumberingAndPaths) {
  // The type goes by what follows the last dot, in any case, so archive.tar.gz is judged by gz. A
  // name without a dot is looked up whole, which is why "pdf" alone counts as a PDF and Makefile
  // does not match.
  const std::vector<std::pair<std::string, std::string>> mimes = {
      {"PHOTO.JPG", "image/jpeg"},      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {"pdf", "application/pdf"},
      {"résumé.PDF", "application/pdf"}, {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.", "application/octet-stream"}, {"clip.WebM", "video/webm"}};
  for (const auto& [name, type] : mimes) EXPECT_EQ(mime_for_path(name), type) << name;

  struct Clean {
    std::string in;
    bool keep_leading_dots;
    std::string out;
  };
  // Separators, reserved characters and control characters each become one underscore; then dots
  // and spaces at the end go, and leading dots too unless they are to be kept. So "..\a:b.txt "
  // turns into ".._a_b.txt" and then "_a_b.txt". U+0085 takes two bytes in UTF-8 but gives a
  // single underscore.
  const std::vector<Clean> cleans = {{"a:b?.txt", false, "a_b_.txt"},  {"...", false, ""},
                                     {".env", false, "env"},            {".hidden.", true, ".hidden"},
                                     {"..\\a:b.txt ", false, "_a_b.txt"}, {"  x\ty\x7f.  ", false, "x_y_"},
                                     {"a/b<c>|\"*", false, "a_b_c____"}, {"tab\u0085end", false, "tab_end"}};
  for (const auto& c : cleans) EXPECT_EQ(clean_file_name(c.in, c.keep_leading_dots), c.out) << c.in;

  // Number 1 means the name as it is. From 2 on, the number goes before the last extension, and
  // the leading dot of .bashrc doesn't start one.
  EXPECT_EQ(numbered_name("report.pdf", 1), "report.pdf");
  EXPECT_EQ(numbered_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numbered_name("notes", 2), "notes (2)");
  EXPECT_EQ(numbered_name(".bashrc", 2), ".bashrc (2)");

  // Dots are resolved by text alone, and going up from the root stays at the root. Relative,
  // empty, NUL-bearing and non-UTF-8 paths give nothing. The length 4 is passed because the
  // literal would otherwise end at its NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"/a/b/../c/./d/", "/a/c/d"}, {"/", "/"}, {"/..", "/"}, {"a/b", std::nullopt},
      {"", std::nullopt}, {std::string("/a\0b", 4), std::nullopt}, {"/\xff", std::nullopt}};
  for (const auto& [in, out] : paths) {
    const auto got = phone_path(in);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, out) << in;
  }

  // Folders first; names by lower case; a prefix before a longer name.
  EXPECT_TRUE(file_entry_order(json{{"dir", true}, {"name", "z"}}, json{{"name", "a"}}));
  // In lower case "b" is a prefix of "b.txt", so it comes first although "B" has no extension.
  EXPECT_TRUE(file_entry_order(json{{"name", "B"}}, json{{"name", "b.txt"}}));
  // Names that differ only in case are equal, so neither sorts before the other, as a sort's
  // comparison requires.
  EXPECT_FALSE(file_entry_order(json{{"name", "b"}}, json{{"name", "B"}}));
  // Lower case covers letters beyond ASCII: both names start with é, and then a comes before b.
  EXPECT_TRUE(file_entry_order(json{{"name", "Éa"}}, json{{"name", "éb"}}));
  // Fields of the wrong type must not throw; the entry still gets a place in the order.
  EXPECT_TRUE(file_entry_order(json{{"dir", "yes"}, {"name", 5}}, json{{"name", "a"}}));
}

TEST_F(FileRoutes, FilesAreSentWithTheirTypeAndNameUpTo45MiB) {
  const fs::path folder = dir_.path() / "get";
  fs::create_directories(folder);
  write_file(folder / "résumé.pdf", "%PDF-1.7");
  const auto pdf = get("/v1/tovan/files/get?path=" + q((folder / "résumé.pdf").string()));
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.body, "%PDF-1.7");
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  // The name is percent-encoded to keep the header in ASCII: é is the bytes C3 A9.
  EXPECT_EQ(pdf.header("x-tovan-file-name"), "r%C3%A9sum%C3%A9.pdf");
  EXPECT_EQ(log_lines("info").back(), "Sent résumé.pdf to the phone (0 KB)");

  // Sparse files at the limit and one byte over it.
  {
    std::ofstream(folder / "at-limit.bin").close();
    std::ofstream(folder / "over.bin").close();
  }
  // 45 × 1024 × 1024 is 47,185,920, and a file of exactly that size is still sent. Growing an
  // empty file this way avoids writing 45 MiB to disk.
  fs::resize_file(folder / "at-limit.bin", 47'185'920);
  fs::resize_file(folder / "over.bin", 47'185'921);
  const auto at_limit = get("/v1/tovan/files/get?path=" + q((folder / "at-limit.bin").string()));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body.size(), 47'185'920u);
  const auto over = get("/v1/tovan/files/get?path=" + q((folder / "over.bin").string()));
  EXPECT_EQ(over.status, 413);
  // One byte over the limit still rounds to 45 MB, so both figures in the message read the same.
  EXPECT_EQ(error(over), "That file is too big to open on the phone (45 MB; 45 MB at most).");

  // A folder, a missing file and a relative path are answered alike.
  for (const fs::path& gone : {folder, folder / "missing", fs::path("relative.pdf")}) {
    const auto refused = get("/v1/tovan/files/get?path=" + q(gone.string()));
    EXPECT_EQ(refused.status, 404) << gone;
    EXPECT_EQ(error(refused), "That file isn't on the PC any more.");
  }
  EXPECT_EQ(call("GET", "/v1/tovan/files/get?path=" + q((folder / "résumé.pdf").string())).status, 401);
}

TEST_F(FileRoutes, PutSavesUnderAFreeNameAndNeverOverwrites) {
  const fs::path folder = dir_.path() / "put";
  fs::create_directories(folder);
  write_file(folder / "notes.txt", "old");
  write_file(folder / "notes (2).txt", "older");
  struct Case {
    std::string name;
    int status;
    std::string saved;  // or the error
  };
  // The rows run in order in one folder, and each save changes what is free for the next. Two
  // notes files exist already, so notes.txt becomes number 3; "notes" is free the first time and
  // taken the second. A name made only of dots is cleaned to nothing and refused.
  const std::vector<Case> cases = {
      {"notes.txt", 200, "notes (3).txt"}, {"a:b?.txt", 200, "a_b_.txt"}, {"...", 400, "The file has no name."},
      {".env", 200, "env"},                {"notes", 200, "notes"},       {"notes", 200, "notes (2)"},
  };
  for (const auto& c : cases) {
    const auto put = post(fmt::format("/v1/tovan/files/put?folder={}&name={}", q(folder.string()), q(c.name)), "body");
    EXPECT_EQ(put.status, c.status) << c.name << put.body;
    if (c.status == 200) {
      EXPECT_EQ(body(put), (json{{"saved", c.saved}, {"path", (folder / c.saved).string()}})) << c.name;
      EXPECT_EQ(read_all(folder / c.saved), "body");
    } else {
      EXPECT_EQ(error(put), c.saved);
    }
  }
  EXPECT_EQ(read_all(folder / "notes.txt"), "old");
  EXPECT_EQ(log_lines("info").back(), "Saved notes (2) from the phone (0 KB)");
  // A missing folder is refused, not created.
  const auto no_folder = post(fmt::format("/v1/tovan/files/put?folder={}&name=x", q((folder / "none").string())), "x");
  EXPECT_EQ(no_folder.status, 404);
  EXPECT_EQ(error(no_folder), "That folder isn't on the PC any more.");

  // Two puts of one name at once both land, under two names.
  const fs::path both = dir_.path() / "both";
  fs::create_directories(both);
  // Bodies of 3 MiB give the two requests time to overlap, and different fill bytes would reveal
  // one written into the other.
  const std::string big_one(3 * 1024 * 1024, '1'), big_two(3 * 1024 * 1024, '2');
  auto send = [&](const std::string& bytes) {
    return std::async(std::launch::async, [&, bytes] {
      return post(fmt::format("/v1/tovan/files/put?folder={}&name=same.bin", q(both.string())), bytes);
    });
  };
  auto one = send(big_one), two = send(big_two);
  EXPECT_EQ(one.get().status, 200);
  EXPECT_EQ(two.get().status, 200);
  EXPECT_EQ(names_in(both), (std::set<std::string>{"same.bin", "same (2).bin"}));
  // Which request gets the plain name is left to chance, so the contents are compared as a set.
  std::set<std::string> contents = {read_all(both / "same.bin"), read_all(both / "same (2).bin")};
  EXPECT_EQ(contents, (std::set<std::string>{big_one, big_two}));

  // A put cut off halfway leaves nothing behind, not even its temporary file.
  const fs::path cut = dir_.path() / "cut";
  fs::create_directories(cut);
  {
    // Announces 2,000,000 bytes and sends half of them. The connection closes at the end of this
    // block.
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send(fmt::format("POST /v1/tovan/files/put?folder={}&name=half.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Authorization: Bearer {}\r\nContent-Length: 2000000\r\n\r\n{}",
                                      q(cut.string()), k_code, std::string(1'000'000, 'h'))));
    // Something must be in the folder before the caller leaves; otherwise the check for an empty
    // folder could pass before the put had even begun.
    ASSERT_TRUE(wait_until([&] { return !names_in(cut).empty(); }));
  }
  EXPECT_TRUE(wait_until([&] { return names_in(cut).empty(); }));
}

TEST_F(FileRoutes, DeleteMovesToTheTrashWithItsInfo) {
  const fs::path folder = dir_.path() / "del";
  fs::create_directories(folder / "sub" / "inner");
  write_file(folder / "sub" / "inner" / "f.txt", "f");
  write_file(folder / "a b.txt", "one");
  // The trash lies below XDG_DATA_HOME, with the item itself in files and a record of where it
  // came from in info.
  const fs::path trash = data_.path() / "Trash";

  const auto file = post("/v1/tovan/files/delete?path=" + q((folder / "a b.txt").string()));
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, R"({"trashed":true})");
  EXPECT_EQ(read_all(trash / "files" / "a b.txt"), "one");
  const std::string info = read_all(trash / "info" / "a b.txt.trashinfo");
  std::string path_line;
  // Builds the expected path byte by byte: letters, digits and a few marks stay, other bytes
  // become a percent sign and two capital hex digits, so "a b.txt" ends as "a%20b.txt". The
  // unsigned type keeps isalnum() within its allowed range for bytes above 127.
  for (unsigned char c : folder.string() + "/a b.txt")
    path_line += std::isalnum(c) || std::string_view("/-._~").find(c) != std::string_view::npos
                     ? std::string(1, static_cast<char>(c))
                     : fmt::format("%{:02X}", c);
  // The whole file must match, line ends included; the date is checked only by its form because
  // the moment of deletion isn't known here.
  EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;
  EXPECT_NE(info.find("Path=" + path_line + "\n"), std::string::npos) << info;
  EXPECT_EQ(log_lines("info").back(), "Moved " + (folder / "a b.txt").string() + " to the Recycle Bin for the phone");

  // A second item of the same name gets its own entry; a folder goes whole, by JSON body.
  write_file(folder / "a b.txt", "two");
  EXPECT_EQ(post("/v1/tovan/files/delete?path=" + q((folder / "a b.txt").string())).status, 200);
  // In the trash the number goes after the whole name, "a b.txt.2", unlike the "a b (2).txt" that
  // numbered_name() gives, and the info file carries the same number.
  EXPECT_EQ(read_all(trash / "files" / "a b.txt.2"), "two");
  EXPECT_TRUE(fs::exists(trash / "info" / "a b.txt.2.trashinfo"));
  EXPECT_EQ(post_json("/v1/tovan/files/delete", {{"path", (folder / "sub").string()}}).status, 200);
  EXPECT_EQ(read_all(trash / "files" / "sub" / "inner" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(folder / "sub"));

  // A link goes as itself; what it points to stays.
  write_file(folder / "target.txt", "t");
  fs::create_symlink(folder / "target.txt", folder / "link");
  EXPECT_EQ(post("/v1/tovan/files/delete?path=" + q((folder / "link").string())).status, 200);
  // Deleting moves the link itself, so it must still be a link in the trash.
  EXPECT_TRUE(fs::is_symlink(trash / "files" / "link"));
  EXPECT_EQ(read_all(folder / "target.txt"), "t");

  // Counted first, so that the refused delete can be shown to log nothing.
  const size_t lines = log_lines("info").size();
  const auto missing = post("/v1/tovan/files/delete?path=" + q((folder / "missing").string()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "That file isn't on the PC any more.");
  EXPECT_EQ(log_lines("info").size(), lines);
}

TEST_F(FileRoutes, RenameStaysInItsFolderAndNeverReplaces) {
  const fs::path folder = dir_.path() / "ren";
  fs::create_directories(folder);
  write_file(folder / "x.txt", "x");
  write_file(folder / "y.txt", "y");
  const std::string x = q((folder / "x.txt").string());
  // A file's own present name counts as taken, so this is a conflict rather than a silent success.
  const auto same = post(fmt::format("/v1/tovan/files/rename?path={}&name=x.txt", x));
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(error(same), "Something in that folder already has that name.");
  EXPECT_EQ(post(fmt::format("/v1/tovan/files/rename?path={}&name=y.txt", x)).status, 409);
  // The dots are cleaned away and leave an empty name.
  const auto empty = post(fmt::format("/v1/tovan/files/rename?path={}&name=...", x));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(error(empty), "Give it a name.");
  // The slash becomes an underscore and the last dot goes, so "../.hidden." ends as ".._.hidden".
  // Leading dots are kept here, unlike in put, and without a slash the name can't leave the
  // folder.
  const auto hidden = post(fmt::format("/v1/tovan/files/rename?path={}&name={}", x, q("../.hidden.")));
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(body(hidden), (json{{"renamed", ".._.hidden"}, {"path", (folder / ".._.hidden").string()}}));
  const auto by_body =
      post_json("/v1/tovan/files/rename", {{"path", (folder / ".._.hidden").string()}, {"name", "z.txt"}});
  ASSERT_EQ(by_body.status, 200) << by_body.body;
  // The contents show that it is the first file that was renamed twice, to the hidden name and
  // then to z.txt.
  EXPECT_EQ(read_all(folder / "z.txt"), "x");
  // The old path no longer exists after the renames.
  EXPECT_EQ(post(fmt::format("/v1/tovan/files/rename?path={}&name=a", x)).status, 404);
}

TEST_F(FileRoutes, WhereListsThePrivateAddressesWithThePort) {
  set_settings([](Settings& s) { s.pc_id = "pc-1"; });
  platform::set_ipv4_addresses_for_tests(
      std::vector<std::string>{"127.0.0.1", "192.168.1.5", "172.20.0.3", "172.32.0.1", "100.64.0.1", "10.0.0.9",
                               "192.168.1.5"});
  const auto where = get("/v1/tovan/where");
  ASSERT_EQ(where.status, 200);
  const std::string port = std::to_string(port_);
  EXPECT_EQ(body(where), (json{{"pc_id", "pc-1"},
                               {"addresses",
                                {"http://192.168.1.5:" + port + "/v1", "http://172.20.0.3:" + port + "/v1",
                                 "http://10.0.0.9:" + port + "/v1", "http://192.168.1.5:" + port + "/v1"}}}));
  EXPECT_EQ(call("GET", "/v1/tovan/where").status, 401);
}

TEST_F(FileRoutes, UploadRefusesBadIdsAndPiecesThatDontFit) {
  struct Case {
    std::string query;
    std::string piece;
    int status;
    std::string answer;  // the error, or the stored name
  };
  // Ids of 7 and 65 characters are refused, while 8 and 64 pass. A piece must end within the
  // total: 10 + 5 is 15, over 12. The largest 64-bit offset plus 2 bytes would wrap round to 1 and
  // seem to fit, so that case guards the sum. An offset that is no valid number counts as 0, but a
  // total must be given. Of a repeated key the last value holds, and a name cleaned to nothing
  // becomes "file".
  const std::vector<Case> cases = {
      {"id=abcdefg&total=3", "abc", 400, "That upload has no proper id."},
      {fmt::format("id={}&total=3", std::string(65, 'a')), "abc", 400, "That upload has no proper id."},
      {"id=abcd_efgh&total=3", "abc", 400, "That upload has no proper id."},
      {"id=abcd.efgh&total=3", "abc", 400, "That upload has no proper id."},
      {"id=abcd%C3%A9fgh&total=3", "abc", 400, "That upload has no proper id."},
      {"total=3", "abc", 400, "That upload has no proper id."},
      {"id=abcdefgh&at=10&total=12", "12345", 400, "That piece doesn't fit the file."},
      {"id=abcdefgh&total=0", "", 400, "That piece doesn't fit the file."},
      {"id=abcdefgh&total=x", "a", 400, "That piece doesn't fit the file."},
      {"id=abcdefgh", "a", 400, "That piece doesn't fit the file."},
      {"id=abcdefgh&total=2", "abc", 400, "That piece doesn't fit the file."},
      {"id=abcdefgh&at=18446744073709551615&total=18446744073709551615", "ab", 400, "That piece doesn't fit the file."},
      {"id=ABCD-1234&name=..%5Ca%3Ab.txt%20&total=3", "abc", 200, "_a_b.txt"},
      {fmt::format("id={}&name=...&total=1", std::string(64, 'z')), "a", 200, "file"},
      {"id=only-dots&name=%20%20&at=-1&total=1", "a", 200, "file"},
      {"id=two-keys&id=last-one&name=a&name=b.bin&at=x&total=2", "ab", 200, "b.bin"},
  };
  for (const auto& c : cases) {
    const auto reply = upload(c.query, c.piece);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    // Refused rows hold the error text in answer, accepted ones the stored name.
    if (c.status != 200) {
      EXPECT_EQ(error(reply), c.answer) << c.query;
      continue;
    }
    const json b = body(reply);
    EXPECT_EQ(b["done"], true) << c.query;
    EXPECT_EQ(b["have"], c.piece.size());
    const fs::path stored(b.value("path", ""));
    EXPECT_EQ(stored.filename(), c.answer) << c.query;
    EXPECT_TRUE(stored.parent_path().filename().string().starts_with("tovan-up-"));
    EXPECT_EQ(read_all(stored), c.piece);
  }
  // The repeated id must also choose the folder by its last value.
  EXPECT_EQ(fs::path(body(upload("id=two-keys&id=last-one&name=c&total=1", "c"))["path"]).parent_path().filename(),
            "tovan-up-last-one");

  // A total beyond the volume's free space is refused before anything is written.
  const auto huge = upload("id=too-large-one&name=h.bin&total=1152921504606846976", "x");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(error(huge), "That piece doesn't fit the file.");
  EXPECT_FALSE(fs::exists(uploads() / "tovan-up-too-large-one")) << "a refused first piece makes no folder";
  // 10^15 bytes, far less than the total before but still more than the volume has free.
  const auto absurd = upload("id=absurd-total&name=h.bin&total=1000000000000000", "x");
  EXPECT_EQ(error(absurd), "That piece doesn't fit the file.");
  EXPECT_FALSE(fs::exists(uploads() / "tovan-up-absurd-total"));
}

// Each new upload may claim only the room the open ones don't still need; an
// upload the phone gave up on is forgotten after a day, and a later piece
// picks it up from what is on disk.
TEST_F(FileRoutes, UploadsShareTheFreeSpaceAndAbandonedOnesAreForgotten) {
  SteadyClockShift steady;
  // Leaves an upload open with one of its two bytes, and also creates the uploads folder that
  // statvfs() needs below.
  ASSERT_TRUE(upload("id=first-one&name=a.bin&total=2", "a").status == 200);
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(uploads().c_str(), &volume), 0);
  // Counts the blocks open to ordinary users. Widening before the multiplication keeps large
  // volumes from overflowing.
  const uint64_t room = uint64_t{volume.f_bavail} * volume.f_frsize;
  // Six tenths of the room: one such upload fits, but two would need twelve tenths. Dividing first
  // keeps the product in range.
  const uint64_t most = room / 10 * 6;  // each alone fits, two don't
  const auto big = upload(fmt::format("id=big-one-1&name=b.bin&total={}", most), "b");
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(body(big)["done"], false);
  // Only a few bytes are on disk by now, so this is refused for the room big-one-1 has still to
  // fill.
  const auto second = upload(fmt::format("id=big-one-2&name=b.bin&total={}", most), "b");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(error(second), "That piece doesn't fit the file.");
  EXPECT_FALSE(fs::exists(uploads() / "tovan-up-big-one-2"));
  // These are first-one and big-one-1; the refused upload isn't remembered.
  EXPECT_EQ(uploads_in_memory_for_tests(), 2u);

  // A day later both are forgotten (the next piece of any upload sweeps), and
  // the big one no longer holds the room back.
  steady.advance(86'400'000);
  const auto later = upload(fmt::format("id=big-one-3&name=b.bin&total={}", most), "b");
  EXPECT_EQ(later.status, 200) << later.body;
  // The two old uploads are gone and only big-one-3 remains.
  EXPECT_EQ(uploads_in_memory_for_tests(), 1u);
  // The server no longer knows first-one, so the byte at offset 0 must be found on disk for this
  // second byte to complete the file.
  const auto resumed = upload("id=first-one&name=a.bin&at=1&total=2", "b");
  EXPECT_EQ(body(resumed), (json{{"done", true}, {"have", 2}, {"path", (uploads() / "tovan-up-first-one" / "a.bin").string()}}));
  EXPECT_EQ(read_all(uploads() / "tovan-up-first-one" / "a.bin"), "ab");
  fs::remove_all(uploads() / "tovan-up-big-one-1");
  fs::remove_all(uploads() / "tovan-up-big-one-3");
}

// A named pipe blocked the reading thread until a writer came; a device never
// ends; a sparse file is as large as it says. Each is answered at once.
TEST_F(FileRoutes, PipesSocketsDevicesAndHugeFilesAnswerAtOnce) {
  const fs::path folder = dir_.path() / "special";
  fs::create_directories(folder);
  // The .jpg ending makes the files look like pictures by name, so a preview can't be refused for
  // the extension alone.
  for (const auto& special : make_special_files(folder, ".jpg")) {
    const auto got = get("/v1/tovan/files/get?path=" + q(special.path.string()));
    if (special.kind == "huge") {
      EXPECT_EQ(got.status, 413) << special.kind;
    } else {
      EXPECT_EQ(got.status, 404) << special.kind;
      EXPECT_EQ(error(got), "That file isn't on the PC any more.") << special.kind;
    }
    // Eight at once took all the preview slots before; none holds one now.
    std::vector<std::future<HttpReply>> previews;
    // Nine requests are one more than the eight slots, so previews that held their slots would
    // leave the last one waiting.
    for (int i = 0; i < 9; ++i)
      previews.push_back(std::async(std::launch::async, [&] {
        return get("/v1/tovan/files/thumb?path=" + q(special.path.string()));
      }));
    for (auto& preview : previews) {
      const auto reply = preview.get();
      EXPECT_EQ(reply.status, 415) << special.kind;
      EXPECT_EQ(error(reply), "No preview for that file.");
    }
  }
}

// The listing shows a link as a file; asked for by name, a link is a file
// that can't be read, never its target.
TEST_F(FileRoutes, LinksAreNeverFollowed) {
  const fs::path t = dir_.path() / "links";
  fs::create_directories(t / "inside");
  write_file(t / "inside" / "secret.txt", "secret");
  fs::create_directory_symlink(t / "inside", t / "folder-link");
  fs::create_symlink(t / "inside" / "secret.txt", t / "file-link.txt");
  const auto file = get("/v1/tovan/files/get?path=" + q((t / "file-link.txt").string()));
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(error(file), "That file isn't on the PC any more.");
  // Whatever the status, the target's contents must not be in the body.
  EXPECT_NE(file.body, "secret");
  const auto folder = get("/v1/tovan/files/list?path=" + q((t / "folder-link").string()));
  EXPECT_EQ(folder.status, 404);
  // The end of the message is the system's own error for opening a link as a folder without
  // following it.
  EXPECT_EQ(error(folder), "Couldn't open that folder: Not a directory");
  // Through a link higher up the path it is the folder itself that is named.
  EXPECT_EQ(get("/v1/tovan/files/get?path=" + q((t / "folder-link" / "secret.txt").string())).body, "secret");

  // A place kept elsewhere behind a link is offered as the folder itself.
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", profile_.path() / "Music");
  bool found = false;
  const json places = body(get("/v1/tovan/files/list"));
  for (const auto& item : places["items"])
    if (item["name"] == "Music") {
      found = true;
      // The place is given by its resolved path, because a path ending in a link would be refused
      // when the phone opens it.
      EXPECT_EQ(item["path"], fs::canonical(t / "elsewhere").string());
    }
  // Without this the test would pass if Music were missing from the list, since the loop would
  // compare nothing.
  EXPECT_TRUE(found);
}

// The listing's text is written straight from the entries: the same as the
// JSON library's, for names that need escaping and ones that aren't UTF-8.
TEST_F(FileRoutes, ListingTextMatchesTheJsonOfItsEntries) {
  const fs::path t = dir_.path() / "names";
  fs::create_directories(t);
  // Some literals are split because a hex escape takes in all the hex digits after it: "\x01ctl"
  // would swallow the c.
  const std::vector<std::string> names = {"quote\"d", "back\\slash", "tab\tand\x01" "ctl", "\xff\xfe" "bad", "Émile", "émile2", "Zed"};
  for (const auto& name : names) write_file(t / name, "x");
  fs::create_directories(t / "Sub");
  const auto listed = get("/v1/tovan/files/list?path=" + q(t.string()));
  ASSERT_EQ(listed.status, 200);
  const json parsed = body(listed);
  ASSERT_TRUE(parsed.is_object()) << listed.body;
  // The library keeps object keys sorted and writes no spaces, so the texts agree only if the
  // route orders its keys and escapes its names the same way.
  EXPECT_EQ(listed.body, parsed.dump()) << "keys in the library's order, its escapes";
  std::vector<std::string> order;
  for (const auto& item : parsed["items"]) order.push_back(item["name"]);
  // The folder comes first, then names by lower case. Each of the two invalid bytes is replaced by
  // U+FFFD, whose UTF-8 form starts with EF and so sorts after the C3 of é.
  EXPECT_EQ(order, (std::vector<std::string>{"Sub", "back\\slash", "quote\"d", "tab\tand\x01" "ctl", "Zed", "Émile", "émile2",
                                            "\xef\xbf\xbd\xef\xbf\xbd" "bad"}));
}

TEST_F(FileRoutes, UploadCompletesOnceWhenEveryByteCameWhole) {
  const std::string data = "0123456789abcdefghij";  // 20 bytes in pieces of 5
  // Piece i covers bytes 5i to 5i + 4, so piece 3 is sent at offset 15.
  auto piece = [&](int i, std::string id = "pieces-01") {
    return upload(fmt::format("id={}&name=f.txt&at={}&total=20", id, i * 5), data.substr(i * 5, 5));
  };
  // A gap: the last piece first reaches the full size but not done.
  const auto last = piece(3);
  // "have" is how far the file reaches, 15 + 5 = 20, not how many bytes came; "done" waits until
  // the gap is filled.
  EXPECT_EQ(body(last), (json{{"done", false}, {"have", 20}}));
  EXPECT_EQ(body(piece(0)), (json{{"done", false}, {"have", 20}}));
  // Another total than the first piece's does not fit.
  EXPECT_EQ(error(upload("id=pieces-01&name=f.txt&at=5&total=25", "56789")), "That piece doesn't fit the file.");

  // A restart between pieces loses nothing.
  forget_uploads_for_tests();
  // Bytes 10 to 14 are still missing. The pieces sent before the restart need not be sent again.
  EXPECT_EQ(body(piece(1))["done"], false);

  // A piece cut off mid-body counts for nothing.
  {
    // Announces 5 bytes at offset 10 and delivers 3, which is the very piece still missing.
    LoopbackConnection conn(port_);
    ASSERT_TRUE(conn.send(fmt::format("POST /v1/tovan/upload?id=pieces-01&name=f.txt&at=10&total=20 HTTP/1.1\r\n"
                                      "Host: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: 5\r\n\r\nabc",
                                      k_code)));
    conn.stop_sending();
    // Waits until the server has dealt with the broken request, so the next check can't run ahead
    // of it.
    ASSERT_TRUE(conn.wait_closed());
  }
  const fs::path folder = uploads() / "tovan-up-pieces-01";
  // Sending piece 1 again is allowed and changes nothing. Had the cut piece been counted, this
  // would have completed the file.
  EXPECT_EQ(body(piece(1))["done"], false);
  // The final name appears only when the upload is complete, so a partial file can't be taken for
  // the real one.
  EXPECT_FALSE(fs::exists(folder / "f.txt"));

  const auto done = piece(2);
  EXPECT_EQ(body(done), (json{{"done", true}, {"have", 20}, {"path", (folder / "f.txt").string()}}));
  EXPECT_EQ(read_all(folder / "f.txt"), data);
  // Nothing used to assemble the pieces may stay behind.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"f.txt"}));

  // A later upload with the same id starts afresh and replaces the file when it completes.
  EXPECT_EQ(body(upload("id=pieces-01&name=f.txt&total=3", "new"))["done"], true);
  EXPECT_EQ(read_all(folder / "f.txt"), "new");

  // Pieces sent at once, out of order, complete exactly once.
  std::string big;
  // The letters repeat after 23, and 4096 leaves 2 over when divided by 23, so the 16 pieces all
  // start at a different letter and a misplaced one shows.
  for (int i = 0; i < 16 * 4096; ++i) big += static_cast<char>('a' + i % 23);
  std::vector<std::future<HttpReply>> sent;
  // Started from the last piece down, so the full length may be reached while earlier ranges are
  // still missing.
  for (int i = 15; i >= 0; --i)
    sent.push_back(std::async(std::launch::async, [&, i] {
      return upload(fmt::format("id=parallel-1&name=p.bin&at={}&total={}", i * 4096, big.size()),
                    big.substr(i * 4096, 4096));
    }));
  // Just one reply may say done, whichever piece happens to close the last gap; two would mean the
  // file was finished twice.
  int completed = 0;
  for (auto& f : sent) {
    const auto reply = f.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (body(reply)["done"] == true) ++completed;
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(read_all(uploads() / "tovan-up-parallel-1" / "p.bin"), big);
}

}  // namespace
}  // namespace tovan::test
