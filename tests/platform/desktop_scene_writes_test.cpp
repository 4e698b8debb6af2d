// What a scene file adds for the end-to-end runs: failures injected from the
// start, and reactions that write another program's SQLite database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "platform/simulated_desktop.h"
#include "support/desktop_scene.h"
#include "support/temp_dir.h"

namespace tovan::platform {
namespace {

using nlohmann::json;
using test::DesktopScene;
using test::SceneElement;

// The smallest scene the tests need: one window with one button. Each test adds its own failures
// or reactions before building it.
DesktopScene one_button() {
  DesktopScene scene;
  scene.window({.id = 1, .title = "App", .rect = {0, 0, 400, 300}, .pid = 5},
               {SceneElement::button("Go").id("go").rect(10, 10, 100, 40)});
  return scene;
}

TEST(SceneFile, FailuresInjectedFromTheStart) {
  auto scene = one_button();
  // With times at 1 the failure is used up by the first call, so the second name() below gives the
  // real name.
  scene.fail({.call = "name", .target = "go", .times = 1, .error = DesktopError{k_e_access_denied, "Nope"}});
  scene.fail({.call = "invoke", .target = "go", .times = 1, .error = std::nullopt, .stall_ms = 1});
  // Goes through the JSON text instead of build(), so the failures also have to survive being
  // written to a scene file and read back.
  auto desktop = SimulatedDesktop::from_json(scene.dump());
  ASSERT_TRUE(desktop) << desktop.error();
  auto go = (*desktop)->element("go");
  EXPECT_EQ(go->name().error(), (DesktopError{k_e_access_denied, "Nope"}));
  EXPECT_EQ(go->name().value_or(""), "Go");
  EXPECT_TRUE(go->invoke());  // a stall alone, no error
}

// Keeps a real database file open on its own connection, as the other program would, while the
// reactions reach it through its path.
class SceneSqlite : public ::testing::Test {
 protected:
  SceneSqlite() {
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t (a TEXT, b TEXT, c INTEGER, d)", nullptr, nullptr, nullptr);
  }
  ~SceneSqlite() override { sqlite3_close_v2(db); }

  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    // A null column gives a null pointer as text, which a std::string can't be made from, so d is
    // read as the word null.
    sqlite3_prepare_v2(db, "SELECT a, b, c, IFNULL(d, 'null') FROM t", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < 4; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  // The order matters: db_path is built from dir. The folder is also removed only after the
  // destructor has closed the database in it.
  test::TempDir dir;
  std::filesystem::path db_path = dir.path() / "other.db";
  sqlite3* db = nullptr;
};

TEST_F(SceneSqlite, AReactionWritesWithTheClipboardAndTheLastMessageTaken) {
  auto scene = one_button();
  scene.add(1, SceneElement::edit("Box").id("box").value("typed words"));
  scene.clipboard("on the clipboard");
  // The steps run in order: take picks up the text in box, and the statement then binds it as
  // last_taken between the clipboard and the two plain values.
  scene.react("invoke", "go",
              json::array({{{"take", "box"}},
                           {{"sqlite", db_path.string()},
                            {"run", {{{"sql", "INSERT INTO t VALUES (?1, ?2, ?3, ?4)"},
                                      {"with", {{{"clipboard", true}}, {{"last_taken", true}}, 7, nullptr}}}}}}}));
  auto desktop = scene.build();
  ASSERT_TRUE(desktop->element("go")->invoke());
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"on the clipboard", "typed words", "7", "null"}}));
}

// One transaction: a statement that fails takes the ones before it back, and
// the failure shows in the input log.
TEST_F(SceneSqlite, AFailedStatementWritesNothingAndIsLogged) {
  auto scene = one_button();
  scene.react("invoke", "go",
              json::array({{{"sqlite", db_path.string()},
                            {"run", {{{"sql", "INSERT INTO t VALUES ('a', 'b', 1, 2)"}},
                                     {{"sql", "INSERT INTO missing VALUES (1)"}}}}}}));
  // The folder "none" doesn't exist, and SQLite creates a missing file but not its folder, so the
  // open fails.
  const auto nowhere = (dir.path() / "none" / "x.db").string();
  // A second reaction to the same call. It still runs after the first one has failed, which is why
  // two failures are logged.
  scene.react("invoke", "go", json::array({{{"sqlite", nowhere}, {"run", json::array()}}}));
  auto desktop = scene.build();
  // The click itself succeeds; a failed reaction shows only in the log.
  ASSERT_TRUE(desktop->element("go")->invoke());
  EXPECT_TRUE(rows().empty());
  std::vector<std::string> failed;
  for (const auto& line : desktop->input_lines())
    if (line.starts_with("reaction failed: ")) failed.push_back(line);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "reaction failed: no such table: missing in INSERT INTO missing VALUES (1)");
  // SQLite's own reason may follow the path, so only the start is compared.
  EXPECT_TRUE(failed[1].starts_with("reaction failed: couldn't open " + (dir.path() / "none" / "x.db").string()))
      << failed[1];
}

}  // namespace
}  // namespace tovan::platform
