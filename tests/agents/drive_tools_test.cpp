// The Google Drive tools against a loopback fake of Drive's v3 interface: the
// search's query, file facts, media and PDF export, Google's error objects,
// downloads that fail, break off or can't be saved.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agents/drive_tools.h"
#include "agents/tools.h"
#include "core/async.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "peers/drive.h"
#include "platform/url_text.h"
#include "support/fake_http.h"
#include "tool_call.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;
using test::FakeRequest;

constexpr std::string_view k_drive_token = "drive-access-1";

FakeAnswer drive_json(int status, std::string body) {
  return FakeAnswer{status, "application/json", {}, 0, {{0, std::move(body)}}};
}

FakeAnswer drive_bytes(std::string body) {
  return FakeAnswer{200, "application/octet-stream", {}, 0, {{0, std::move(body)}}};
}

// The query of a request, decoded.
std::map<std::string, std::string> drive_query(const FakeRequest& r) {
  std::map<std::string, std::string> out;
  const auto mark = r.target.find('?');
  if (mark == std::string::npos) return out;
  for (auto& [k, v] : platform::form_pairs(std::string_view(r.target).substr(mark + 1))) out[k] = v;
  return out;
}

class DriveTools : public testing::Test {
 protected:
  DriveTools() {
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "data" / "settings.json";
    fs::create_directories(state_->settings_path.parent_path());
    state_->settings = default_settings();
    services_.set("drive", drive_.base_url());
    sign_in();
  }

  void sign_in() {
    save_drive_store(*state_, {"client", "secret", "refresh-1", std::string(k_drive_token), 1ull << 62, "me@example.test"});
  }

  ToolResult call(std::string_view name, const json& arguments) {
    return test::call_tool(state_, name, arguments, std::chrono::seconds(60));
  }

  fs::path drive_folder() const { return dir_.path() / "Documents" / "Tovan" / "Drive"; }

  // The files left in a folder (none when it is missing).
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv profile_{"USERPROFILE", dir_.path().c_str()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  FakeHttpServer drive_;
  test::ScopedServices services_;
  std::shared_ptr<AppState> state_;
};

TEST(DriveTexts, NamesAndQueries) {
  const std::pair<std::string, std::string> names[] = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"\"x*<y>|z\\w\"", "_x__y__z_w_"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"...", "..."},
      {"tab\there\x7f", "tab_here_"},
      {"c1\u0085\u009f end", "c1__ end"},
      {"Résumé 2024.pdf", "Résumé 2024.pdf"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [given, saved] : names) EXPECT_EQ(drive_file_name(given), saved) << given;

  // A long name keeps its extension and ends at a character.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";
  const std::string clipped = drive_file_name(long_name + ".xlsx");
  EXPECT_LE(clipped.size(), 255u);
  EXPECT_TRUE(clipped.ends_with("é.xlsx")) << clipped;
  EXPECT_TRUE(utf8_valid(clipped));

  const std::pair<std::string, std::string> queries[] = {
      {"it's", "trashed = false and (name contains 'it\\'s' or fullText contains 'it\\'s')"},
      {" a\\b ", "trashed = false and (name contains 'a\\\\b' or fullText contains 'a\\\\b')"},
      {"\\'", "trashed = false and (name contains '\\\\\\'' or fullText contains '\\\\\\'')"},
      {"  ", "trashed = false"},
      {"", "trashed = false"},
  };
  for (const auto& [query, q] : queries) EXPECT_EQ(drive_search_q(query), q) << query;
}

TEST_F(DriveTools, SearchAsksDriveForTheNewestMatches) {
  drive_.on("GET", "/drive/v3/files", [](const FakeRequest& r) {
    if (r.header("authorization") != "Bearer " + std::string(k_drive_token)) return drive_json(401, "{}");
    return drive_json(200, R"({"files":[
      {"id":"f1","name":"Budget","mimeType":"application/vnd.google-apps.spreadsheet","modifiedTime":"2026-12-01T10:00:00Z"},
      {"id":"f2","name":"notes.txt"},
      7]})");
  });
  const auto found = call("drive_search", {{"query", " it's "}});
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_EQ(found.text,
            "f1 | Budget | application/vnd.google-apps.spreadsheet | 2026-12-01T10:00:00Z\n"
            "f2 | notes.txt |  | \n"
            " |  |  | ");
  const auto requests = drive_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(drive_query(requests[0]),
            (std::map<std::string, std::string>{
                {"q", "trashed = false and (name contains 'it\\'s' or fullText contains 'it\\'s')"},
                {"orderBy", "modifiedTime desc"},
                {"pageSize", "15"},
                {"fields", "files(id,name,mimeType,modifiedTime)"}}));
  // Form-encoded: the blank as "+".
  EXPECT_NE(requests[0].target.find("orderBy=modifiedTime+desc"), std::string::npos) << requests[0].target;

  drive_.clear_requests();
  (void)call("drive_search", json::object());
  ASSERT_EQ(drive_.requests().size(), 1u);
  EXPECT_EQ(drive_query(drive_.requests()[0])["q"], "trashed = false");
}

TEST_F(DriveTools, SearchAnswersTable) {
  struct Case {
    FakeAnswer answer;
    std::string text;
    bool is_error;
  };
  FakeAnswer cut = drive_json(200, R"({"files":[{"id":"a"}]})");
  cut.cut_short = true;
  const Case cases[] = {
      {drive_json(200, R"({"files":[]})"), "No files matched.", false},
      {drive_json(200, R"({"kind":"drive#fileList"})"), "No files matched.", false},
      {drive_json(200, R"({"files":{"id":"x"}})"), "No files matched.", false},
      {drive_json(200, "[1,2]"), "No files matched.", false},
      // Google's error object decides, whatever the status.
      {drive_json(403, R"({"error":{"code":403,"message":"Insufficient Permission"}})"),
       "Google Drive: Insufficient Permission", true},
      {drive_json(200, R"({"error":{"message":"Rate limit"},"files":[{"id":"a"}]})"), "Google Drive: Rate limit", true},
      {drive_json(500, R"({"error":"backendError"})"), "No files matched.", false},
      {drive_json(502, "<html>Bad gateway</html>"), "Couldn't read Google Drive's answer: the answer is not JSON", true},
      {drive_json(200, ""), "Couldn't read Google Drive's answer: the answer was empty", true},
      {drive_json(200, std::string(17u << 20, ' ')),
       "Couldn't read Google Drive's answer: the answer is larger than 16 MiB", true},
  };
  for (const auto& c : cases) {
    drive_.on("GET", "/drive/v3/files", c.answer);
    const auto result = call("drive_search", {{"query", "x"}});
    EXPECT_EQ(result.text, c.text) << c.answer.pieces[0].bytes.substr(0, 60);
    EXPECT_EQ(result.is_error, c.is_error) << c.text;
  }
  drive_.on("GET", "/drive/v3/files", cut);
  const auto broken = call("drive_search", {});
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(broken.text.starts_with("Couldn't read Google Drive's answer: ")) << broken.text;
}

TEST_F(DriveTools, WithoutASignInOrAServerNothingIsAsked) {
  services_.set("drive", "http://127.0.0.1:1");
  const auto unreachable = call("drive_search", {});
  EXPECT_TRUE(unreachable.is_error);
  EXPECT_TRUE(unreachable.text.starts_with("Couldn't reach Google Drive: ")) << unreachable.text;
  const auto facts = call("drive_download", {{"file_id", "abc"}});
  EXPECT_TRUE(facts.text.starts_with("Couldn't reach Google Drive: ")) << facts.text;

  gdrive_sign_out(*state_);
  for (const char* tool : {"drive_search", "drive_download"}) {
    const auto refused = call(tool, {{"file_id", "abc"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, k_drive_not_connected);
  }
}

// A Drive of a few files: facts by id, media and PDF export.
class DriveDownloads : public DriveTools {
 protected:
  DriveDownloads() {
    const std::map<std::string, std::string> facts = {
        {"sheet", R"({"name":"Budget","mimeType":"application/vnd.google-apps.spreadsheet"})"},
        {"doc", R"({"name":"Report.PDF","mimeType":"application/vnd.google-apps.document"})"},
        {"folder", R"({"name":"Taxes","mimeType":"application/vnd.google-apps.folder"})"},
        {"odd", R"({"name":"a/b:c?.txt","mimeType":"text/plain"})"},
        {"blank", R"({"name":"","mimeType":"image/png"})"},
        {"nameless", R"({"mimeType":7})"},
        {"gone", R"({"error":{"code":404,"message":"File not found: gone."}})"},
        {"garbled", "<html>"},
        {"refused", R"({"name":"secret.bin"})"},
        {"broken", R"({"name":"broken.bin"})"},
        {"slow", R"({"name":"slow.bin"})"},
    };
    drive_.otherwise([facts](const FakeRequest& r) {
      if (r.header("authorization") != "Bearer " + std::string(k_drive_token)) return drive_json(401, "{}");
      const std::string prefix = "/drive/v3/files/";
      if (!r.path.starts_with(prefix)) return drive_json(404, "{}");
      std::string id = r.path.substr(prefix.size());
      const bool exported = id.ends_with("/export");
      if (exported) id.resize(id.size() - 7);
      const auto query = drive_query(r);
      if (exported) {
        if (query.at("mimeType") != "application/pdf") return drive_json(400, "{}");
        return drive_bytes("%PDF-" + id);
      }
      if (query.contains("fields")) {
        if (query.at("fields") != "name,mimeType") return drive_json(400, "{}");
        return drive_json(id == "gone" ? 404 : 200, facts.contains(id) ? facts.at(id) : "{}");
      }
      if (query.at("alt") != "media") return drive_json(400, "{}");
      if (id == "refused") return drive_json(403, R"({"error":{"message":"no"}})");
      if (id == "broken") {
        FakeAnswer cut = drive_bytes(std::string(100'000, 'b'));
        cut.cut_short = true;
        return cut;
      }
      if (id == "slow") {
        FakeAnswer late = drive_bytes("late");
        late.head_delay_ms = 800;
        return late;
      }
      return drive_bytes("bytes of " + id);
    });
  }
  test::ScopedTimings timings_{{"drive_download_limit", 300}};
};

TEST_F(DriveDownloads, SavesFilesAndGoogleDocumentsAsPdf) {
  struct Case {
    std::string id;
    std::string save_to;
    fs::path saved;  // empty: nothing saved
    std::string content;
  };
  const fs::path own = dir_.path() / "own folder" / "deeper" / "out.bin";
  const Case cases[] = {
      {"sheet", "", drive_folder() / "Budget.pdf", "%PDF-sheet"},
      {"doc", "", drive_folder() / "Report.PDF", "%PDF-doc"},
      {"odd", "", drive_folder() / "a_b_c_.txt", "bytes of odd"},
      {"blank", "", drive_folder() / "file", "bytes of blank"},
      {"nameless", "", drive_folder() / "file", "bytes of nameless"},
      {" odd\t", "  " + own.string() + " \n", own, "bytes of odd"},
  };
  for (const auto& c : cases) {
    const auto result = call("drive_download", {{"file_id", c.id}, {"save_to", c.save_to}});
    ASSERT_FALSE(result.is_error) << c.id << ": " << result.text;
    EXPECT_EQ(result.text, "Saved to " + c.saved.string());
    EXPECT_EQ(test::read_file(c.saved), c.content) << c.id;
  }
  EXPECT_EQ(names_in(drive_folder()), (std::vector<std::string>{"Budget.pdf", "Report.PDF", "a_b_c_.txt", "file"}));
  // The log names the file as Drive calls it.
  std::vector<std::string> logged;
  for (const auto& entry : log_ring_copy(*state_))
    if (entry.kind == "in") logged.push_back(entry.text);
  EXPECT_EQ(logged.front(), "Downloaded Budget.pdf from Google Drive");
  EXPECT_EQ(logged.at(2), "Downloaded a/b:c?.txt from Google Drive");
}

TEST_F(DriveDownloads, RefusalsAndFailuresLeaveNothing) {
  const fs::path occupied = dir_.path() / "occupied";
  fs::create_directories(occupied);
  struct Case {
    std::string id;
    std::string save_to;
    std::string text;  // the whole error, or its start when it ends in "…"
    size_t requests;
  };
  const Case cases[] = {
      {"", "", std::string(k_drive_bad_file_id), 0},
      {"ab c", "", std::string(k_drive_bad_file_id), 0},
      {"../x", "", std::string(k_drive_bad_file_id), 0},
      {"ab%2F", "", std::string(k_drive_bad_file_id), 0},
      {"folder", "", std::string(k_drive_folder_refused), 1},
      {"gone", "", "Google Drive: File not found: gone.", 1},
      {"garbled", "", "the answer is not JSON", 1},
      {"refused", "", "Google Drive wouldn't give the file (403).", 2},
      {"broken", "", "The download broke off: …", 2},
      {"slow", "", "The download failed: …", 2},
      {"odd", occupied.string(), "Couldn't save " + occupied.string() + ": …", 2},
  };
  for (const auto& c : cases) {
    drive_.clear_requests();
    const auto result = call("drive_download", {{"file_id", c.id}, {"save_to", c.save_to}});
    EXPECT_TRUE(result.is_error) << c.id;
    if (c.text.ends_with("…"))
      EXPECT_TRUE(result.text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.id << ": " << result.text;
    else
      EXPECT_EQ(result.text, c.text) << c.id;
    EXPECT_EQ(drive_.requests().size(), c.requests) << c.id;
  }
  // No part file, no half file, and the folder that was in the way is as it was.
  EXPECT_EQ(names_in(drive_folder()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Documents", "data", "occupied"}));
}

TEST_F(DriveDownloads, ALaterDownloadReplacesTheFile) {
  const fs::path target = dir_.path() / "same.bin";
  test::write_file(target, std::string(50'000, 'o'));
  const auto result = call("drive_download", {{"file_id", "new"}, {"save_to", target.string()}});
  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(test::read_file(target), "bytes of new");
}

}  // namespace
}  // namespace tovan
