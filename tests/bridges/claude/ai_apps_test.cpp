/*
 * Checks how AI apps are recognised, from the single steps up to a whole scan. Names are
 * classified into a table, desktop entries are parsed from text and programs are looked up on a
 * path. The large scan test then builds folders, links, pipes and a process tree in a temporary
 * directory and compares the complete ordered result. It scans the fixture's processes first and
 * the machine's real ones only afterwards, so the exact comparison does not depend on what else is
 * running.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "bridges/claude/ai_apps.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;

// The values a recognised name must yield. A case holding nullopt in its place expects the table
// to stay empty.
struct Found {
  std::string id, name;
  bool running;
};

TEST(AiAppsClassify, NamesIdsAndRunningFollowTheFoundName) {
  // Running is the display name's first word starting a process name.
  const std::vector<std::string> running = {"ollama", "systemd", "janitor"};
  struct Case {
    std::string_view given;
    std::optional<Found> want;
  };
  // "Jan AI v0.5 (beta)" loses its version and suffix and becomes jan-ai; its first word, jan,
  // starts "janitor", so it counts as running. "2024 Ollama tools" does not, although ollama is in
  // the list, because its first word is 2024.
  const Case cases[] = {
      {"Ollama version 0.5.1", Found{"ollama", "Ollama", true}},
      {"LM Studio 0.3.5", Found{"lm-studio", "LM Studio", false}},
      {"OpenAI.ChatGPT-Desktop", Found{"chatgpt-desktop", "ChatGPT Desktop", false}},
      {"Claude", Found{"claude-desktop", "Claude Desktop", false}},
      {"cursor", Found{"cursor-desktop", "Cursor Desktop", false}},
      {"Jan AI v0.5 (beta)", Found{"jan-ai", "Jan AI", true}},
      {"GPT4All (64-bit)", Found{"gpt4all", "GPT4All", false}},
      {"2024 Ollama tools ", Found{"2024-ollama-tools", "2024 Ollama tools", false}},
      {"  Perplexity   Pro  ", Found{"perplexity-pro", "Perplexity Pro", false}},
      {"Ollama Uninstaller", std::nullopt},
      {"Claude Help", std::nullopt},
      {"Llama Cleaner", std::nullopt},
      {"ChatGPT README", std::nullopt},
      {"Firefox", std::nullopt},
      {"", std::nullopt},
      {"claude.", std::nullopt},  // a package id whose last part is empty gives no id
  };
  for (const auto& c : cases) {
    // A fresh table for each case, as an entry left from an earlier one would break the checks on
    // size and on the first element.
    AiAppTable table;
    classify_ai_apps(table, running, c.given, "installed program");
    if (!c.want) {
      EXPECT_TRUE(table.empty()) << c.given;
      continue;
    }
    ASSERT_EQ(table.size(), 1u) << c.given;
    const auto& app = table.begin()->second;
    EXPECT_EQ(table.begin()->first, c.want->id) << c.given;
    EXPECT_EQ(app.id, c.want->id) << c.given;
    EXPECT_EQ(app.name, c.want->name) << c.given;
    EXPECT_EQ(app.running, c.want->running) << c.given;
    EXPECT_EQ(app.where_found, "installed program");
  }

  // The first entry of an id stays.
  AiAppTable table;
  classify_ai_apps(table, running, "Ollama", "installed program");
  classify_ai_apps(table, running, "Ollama 2", "/usr/bin/ollama");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["ollama"].where_found, "installed program");
}

TEST(AiAppsDesktopEntry, TakesTheMainGroupsUnlocalisedNameOfAVisibleApplication) {
  // Spaces around the equals sign and a trailing carriage return are dropped. Type=Application has
  // to be present, wherever it stands in the group, and a name given only in a localised key or in
  // another group does not count.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Ollama\nExec=ollama\n", "Ollama"},
      {"# comment\n[Desktop Entry]\nName[de]=Lama\nName = LM Studio \nType = Application\r\n", "LM Studio"},
      {"[Desktop Action new]\nName=Claude\n[Desktop Entry]\nType=Application\nName=Other\n", "Other"},
      {"[Desktop Entry]\nName=Claude\nType=Application\n[Desktop Action x]\nName=Claude Help\n", "Claude"},
      {"[Desktop Entry]\nName=Claude\nType=Link\n", std::nullopt},
      {"[Desktop Entry]\nName=Claude\n", std::nullopt},
      {"[Desktop Entry]\nName=Claude\nType=Application\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nName=Claude\nType=Application\nHidden=false\n", "Claude"},
      {"[Desktop Entry]\nName[fr]=Claude\nType=Application\n", std::nullopt},
      {"[Other]\nName=Claude\nType=Application\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(desktop_entry_name(text), want) << text;
}

// Writes the least that desktop_entry_name accepts. Missing parent folders are made, so callers
// can name a deep path directly.
void write_entry(const fs::path& file, const std::string& name) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "[Desktop Entry]\nType=Application\nName=" + name + "\n");
}

// Writes a shell script and marks it executable, so that it can be found on a path and also
// started by its own file name.
void write_program(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

TEST(AiAppsScan, ListsEachAppOnceRunningFirstFromEverySource) {
  test::TempDir dir;
  const auto installed = dir / "share/applications";
  const auto flatpak = dir / "flatpak/applications";
  const auto user = dir / "home/applications";
  write_entry(installed / "ollama.desktop", "Ollama version 0.5.1");
  write_entry(installed / "sub/lm.desktop", "LM Studio 0.3.5");
  write_entry(installed / "a/b/c/d/deep.desktop", "Msty");           // four levels down: read
  write_entry(installed / "a/b/c/d/e/deeper.desktop", "Gemini App");  // five: not
  write_entry(installed / "gpt.desktop", "GPT4All");
  write_entry(installed / "notes.txt", "Grok");                      // no desktop entry
  write_entry(installed / "uninstall.desktop", "Uninstall Ollama");
  write_entry(flatpak / "gpt.desktop", "GPT4All");                   // same name: the Flatpak wins
  write_entry(flatpak / "kimi.desktop", "Kimi");
  write_entry(user / "claude.desktop", "Claude");
  // Without its version, "LM Studio 0.3.5" from the installed folder has the same id, so that
  // entry stays and this one adds no row.
  write_entry(user / "lm2.desktop", "LM Studio");                    // already found
  // Links: a loop and a folder are not entered, a file is read.
  fs::create_directory_symlink(installed, installed / "sub/loop");
  // The target does not exist yet, which a symbolic link allows; the next line creates it. If the
  // link were entered, DeepSeek would show up in the rows.
  fs::create_directory_symlink(dir / "elsewhere", installed / "away");
  write_entry(dir / "elsewhere/deepseek.desktop", "DeepSeek");
  write_entry(dir / "linked/perplexity.desktop", "Perplexity");
  fs::create_symlink(dir / "linked/perplexity.desktop", installed / "perplexity.desktop");
  // Pipes, as an entry or behind a link, are passed over without waiting for a writer.
  ASSERT_EQ(::mkfifo((installed / "pipe.desktop").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "linked/pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "linked/pipe", installed / "piped.desktop");

  const auto bin = dir / "bin";
  // The program claude gives claude-code, a row of its own beside the claude-desktop of the
  // desktop entry. The program ollama adds none, as its id is already taken by the installed
  // entry.
  write_program(bin / "claude", "exit 0");
  // The endless loop keeps the process alive until the scan of the real process list at the end of
  // the test.
  write_program(bin / "ollama", "while :; do sleep 1; done");
  fs::create_directories(dir / "bin2/ollama");  // a folder of that name is no program
  // A running program named ollama marks Ollama as running.
  platform::SpawnOptions options;
  auto child = platform::spawn_process({(bin / "ollama").string()}, options);
  ASSERT_TRUE(child);
  // Ends the script however the test leaves, including by a failed ASSERT. The kill must come
  // before the wait, because the loop never ends by itself, and it goes to the group so that a
  // sleep started by the script is reached too. Being declared after dir, it runs before the
  // folder is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      platform::kill_process_group(pid);
      platform::wait_process(pid);
    }
  } stop{child->pid};

  // The processes of a fixture: other programs on this machine may run under these names.
  const auto proc = dir / "proc";
  fs::create_directories(proc / "17");
  fs::create_directories(proc / "18");
  fs::create_directories(proc / "self");
  // The short name says only bash, so Kimi can be matched through the command line alone, where
  // the file name kimi-helper starts with kimi.
  test::write_file(proc / "17/comm", "bash\n");
  test::write_file(proc / "17/cmdline", std::string("/opt/tools/kimi-helper\0--x\0", 23));
  test::write_file(proc / "18/comm", "sh\n");
  // A folder in proc whose name is not a number is no process: were it read, Msty would be listed
  // as running.
  test::write_file(proc / "self/comm", "msty\n");

  AiAppPlaces places;
  places.proc = proc;
  // The second folder does not exist. The scan has to pass over it and still report everything
  // else.
  places.installed = {installed, dir / "missing"};
  places.flatpak = {flatpak};
  places.user = user;
  places.path = (dir / "bin2").string() + ":" + bin.string();
  const auto apps = scan_ai_apps(places);

  std::vector<std::string> rows;
  for (const auto& a : apps)
    rows.push_back(a.id + "|" + a.name + "|" + a.where_found + "|" + (a.running ? "running" : "-") + "|" + a.control);
  const auto at = [&](const fs::path& p) { return p.string(); };
  // Kimi leads as the one running app, and the rest follow in order of id. Ollama shows as not
  // running here although its script is alive, because this scan reads the fixture's processes.
  // Gemini App, Grok and DeepSeek must be absent.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "kimi|Kimi|Flatpak app|running|api",
                      "claude-code|Claude Code|" + at(bin / "claude") + "|-|full",
                      "claude-desktop|Claude Desktop|" + at(user / "claude.desktop") + "|-|full",
                      "gpt4all|GPT4All|Flatpak app|-|none",
                      "lm-studio|LM Studio|installed program|-|none",
                      "msty|Msty|installed program|-|none",
                      "ollama|Ollama|installed program|-|full",
                      "perplexity|Perplexity|installed program|-|api",
                  }));
  EXPECT_EQ(ai_apps_json({apps.front()}),
            R"([{"id":"kimi","name":"Kimi","where_found":"Flatpak app","running":true,"control":"api"}])");

  // The running programs of the system itself: a script named ollama.
  places.proc = "/proc";
  // Polls, since a new process carries the script's name only once it has been executed. Linux
  // then names it after the script, ollama, and not after the shell that interprets it. Only this
  // one app is looked for, as the machine's other processes could change the remaining rows.
  ASSERT_TRUE(test::wait_until([&] {
    const auto live = scan_ai_apps(places);
    return std::any_of(live.begin(), live.end(), [](const AiApp& a) { return a.id == "ollama" && a.running; });
  }));

  // Nothing readable: nothing listed.
  AiAppPlaces none;
  none.proc = dir / "no-proc";
  EXPECT_TRUE(scan_ai_apps(none).empty());
}

TEST(AiAppsScan, ProgramsOnPathMustBeExecutableFiles) {
  test::TempDir dir;
  write_program(dir / "a/ollama", "exit 0");
  ::chmod((dir / "a/ollama").c_str(), 0644);
  fs::create_directories(dir / "b/ollama");
  write_program(dir / "c/ollama", "exit 0");
  // Before the match in c the search meets a file without execute permission, an empty entry, a
  // relative one and a folder named ollama, and must go on past each of them.
  const auto path = (dir / "a").string() + "::relative:" + (dir / "b").string() + ":" + (dir / "c").string();
  EXPECT_EQ(program_on_path(path, "ollama"), dir / "c/ollama");
  EXPECT_EQ(program_on_path((dir / "a").string(), "ollama"), std::nullopt);
  // An empty path gives no result, though shells by custom read an empty entry as the current
  // folder.
  EXPECT_EQ(program_on_path("", "ollama"), std::nullopt);
}

}  // namespace
}  // namespace tovan
