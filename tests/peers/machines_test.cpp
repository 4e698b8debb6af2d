// The linked machines' store, the naming and address rules, and the pieces
// of the scan and the link handshake that need no network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "peers/inbox.h"
#include "peers/lan_peers.h"
#include "peers/machines.h"
#include "support/temp_dir.h"

namespace tovan::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder. The machine list lies beside settings.json, so the
// store functions find it from settings_path alone.
class MachinesStore : public testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->settings_path = dir_.path() / "settings.json";
  }
  fs::path file() const { return dir_.path() / "machines.json"; }
  // Reads the file again on every call and keeps its order, so a test sees what was really saved.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& m : load_machines(state_->settings_path)) out.push_back(m.name);
    return out;
  }
  TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(MachinesStore, AMissingFileIsEmptyAndARemovalWritesAnEmptyList) {
  EXPECT_TRUE(load_machines(state_->settings_path).empty());
  // The result has two layers: the outer one says whether saving worked, the inner one whether a
  // name matched. Here nothing matched, and the file is written all the same.
  auto removed = remove_machine(*state_, "Office");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(MachinesStore, WritesPrettyInKeyOrderPrivately) {
  // All three values are trimmed of blanks, tabs and newlines before they are stored.
  ASSERT_TRUE(add_machine(*state_, "  Office ", " 192.168.1.20:8787 ", "\tcode-1\n"));
  EXPECT_EQ(read_file(file()),
            "[\n  {\n    \"name\": \"Office\",\n    \"reach\": \"192.168.1.20:8787\",\n    \"code\": \"code-1\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MachinesStore, ADamagedFileIsKeptAsBadAndCountsAsEmpty) {
  // The entry has no code. One incomplete entry makes the whole file count as damaged, not just
  // that entry.
  const std::string damaged = R"([{"name":"Office","reach":"10.0.0.5:8787"}])";
  write_file(file(), damaged);
  EXPECT_TRUE(load_machines(state_->settings_path).empty());
  ASSERT_TRUE(add_machine(*state_, "Laptop", "10.0.0.6:8787", "c"));
  EXPECT_EQ(names(), std::vector<std::string>{"Laptop"});
  // The new list has taken the file's place by now, so this copy is the only thing left to recover
  // the old entries from.
  EXPECT_EQ(read_file(dir_.path() / "machines.json.bad"), damaged);
  // Text after the array, or another type, damages it as well.
  for (const std::string& text : {std::string("[] x"), std::string(R"({"name":"a"})"),
                                 std::string(R"([{"name":"a","reach":"b","code":5}])")}) {
    write_file(file(), text);
    EXPECT_TRUE(load_machines(state_->settings_path).empty()) << text;
  }
  // Other keys and any key order are fine.
  write_file(file(), R"([{"code":"c","x":1,"reach":"r","name":"N"}])");
  EXPECT_EQ(names(), std::vector<std::string>{"N"});
}

TEST_F(MachinesStore, AddingReplacesByNameWithoutLetterCaseAndMovesToTheEnd) {
  ASSERT_TRUE(add_machine(*state_, "Office", "10.0.0.5:8787", "a"));
  ASSERT_TRUE(add_machine(*state_, "Laptop", "10.0.0.6:8787", "b"));
  // "office" removes "Office" and is appended, which leaves Laptop, office. The new spelling,
  // reach and code all replace the old ones.
  ASSERT_TRUE(add_machine(*state_, "office", "10.0.0.7:8787", "c"));
  const auto machines = load_machines(state_->settings_path);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[1].name, "office");
  EXPECT_EQ(machines[1].reach, "10.0.0.7:8787");
  // Each round leaves one value empty, or empty once trimmed. The add is refused and the two
  // stored machines stay.
  for (auto [n, r, c] : {std::tuple{" ", "x", "y"}, std::tuple{"x", "", "y"}, std::tuple{"x", "y", "\n"}}) {
    auto added = add_machine(*state_, n, r, c);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), k_machine_needs_all);
  }
  EXPECT_EQ(load_machines(state_->settings_path).size(), 2u);
}

TEST_F(MachinesStore, RemovingTakesEveryLetterCase) {
  // Two entries that differ only in letter case can't come from add_machine, so they are written
  // by hand. One removal takes both, while "Öffice" is another name because its first letter
  // differs, not just its case.
  write_file(file(), R"([{"name":"Office","reach":"a","code":"1"},{"name":"OFFICE","reach":"b","code":"2"},
                        {"name":"Öffice","reach":"c","code":"3"}])");
  auto removed = remove_machine(*state_, " office ");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(names(), std::vector<std::string>{"Öffice"});
  EXPECT_FALSE(*remove_machine(*state_, "office"));
}

TEST_F(MachinesStore, AFailedSaveIsReported) {
  // A folder can't be overwritten by a file, so the save fails whatever rights the test runs with.
  fs::create_directories(file());  // a folder where the file should be
  auto added = add_machine(*state_, "Office", "10.0.0.5:8787", "a");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("Couldn't save the list of linked PCs: ")) << added.error();
}

TEST_F(MachinesStore, UniqueNamesAddTheReachOnlyForAnotherPc) {
  ASSERT_TRUE(add_machine(*state_, "office", "10.0.0.5:8787", "a"));
  // The same name at another reach is taken for another PC, and without the suffix adding it would
  // replace the first. At the same reach it is the same PC, so the plain name is kept and the
  // entry may be replaced.
  EXPECT_EQ(unique_machine_name(state_->settings_path, " Office ", "10.0.0.7:8787"), "Office (10.0.0.7:8787)");
  EXPECT_EQ(unique_machine_name(state_->settings_path, " Office ", "10.0.0.5:8787"), "Office");
  EXPECT_EQ(unique_machine_name(state_->settings_path, "Laptop", "10.0.0.5:8787"), "Laptop");
  EXPECT_EQ(machine_names(state_->settings_path), "office");
  EXPECT_EQ(machine_names(dir_.path() / "elsewhere" / "settings.json"), "none yet");
}

TEST(MachineBaseUrl, DirectAndRelayForms) {
  const std::string relay = "https://relay.example.test//";
  // A bare host gets port 8787, but a scheme or a path keeps it from being added. /v1 is appended
  // only where it isn't there yet. Lowercase letters and digits without a dot go to the relay if
  // the length fits: 6 characters do, 5 and 33 don't, and capitals make it a host name. The
  // relay's own trailing slashes are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.20:8787", "http://192.168.1.20:8787/v1"},
      {"192.168.1.20", "http://192.168.1.20:8787/v1"},
      {"https://10.0.0.9/v1/", "https://10.0.0.9/v1"},
      {"http://10.0.0.5", "http://10.0.0.5/v1"},
      {"10.0.0.5/api", "http://10.0.0.5/api/v1"},
      {"http://10.0.0.5:9000/v1", "http://10.0.0.5:9000/v1"},
      {"10.0.0.5:9000", "http://10.0.0.5:9000/v1"},
      {"abc12", "http://abc12:8787/v1"},
      {"abc123", "https://relay.example.test/p/abc123/v1"},
      {" server1/ ", "https://relay.example.test/p/server1/v1"},
      {"ABC123", "http://ABC123:8787/v1"},
      {std::string(33, 'a'), "http://" + std::string(33, 'a') + ":8787/v1"},
  };
  for (const auto& [reach, base] : cases) EXPECT_EQ(machine_base_url_with(relay, reach), base) << reach;
}

TEST(SizeText, MegabytesAndGigabytes) {
  // Megabytes are whole and a single byte already counts as 1 MB, so only an empty size reads 0.
  // 5,242,880 is 5 * 1024 * 1024. From 2^30 bytes on the text is in GB with one decimal:
  // 1,610,612,736 / 2^30 = 1.5.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 MB"}, {1, "1 MB"}, {5'242'880, "5 MB"}, {1'610'612'736, "1.5 GB"}, {1ull << 30, "1.0 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ScanTargets, OneSlash24PerNetworkWithoutItsOwnAddress) {
  // Loopback, link-local, public and IPv6 addresses give no targets. Neither do 172.17 and 172.20,
  // although 172.16 does below.
  EXPECT_TRUE(scan_targets({"172.20.0.5", "127.0.0.1", "169.254.1.1", "8.8.8.8", "fe80::1", "172.17.0.1"}).empty());
  const auto targets = scan_targets({"192.168.1.7", "172.20.0.5", "192.168.1.9", "10.1.2.3", "172.16.4.4"});
  ASSERT_EQ(targets.size(), 3u * 253u);
  EXPECT_EQ(targets.front(), "192.168.1.1");
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "192.168.1.7"), 0);
  // The second address of the same /24 is probed like any neighbour.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "192.168.1.9"), 1);
  // The first network fills 0 to 252, so index 253 starts the second. Networks keep the order of
  // the addresses given.
  EXPECT_EQ(targets[253], "10.1.2.1");
  EXPECT_EQ(targets.back(), "172.16.4.254");
}

TEST(GreetingRows, WhatANeighboursGreetingGives) {
  const std::vector<std::string> stored = {"10.0.0.9:8787"};
  const std::set<std::string> asked = {"pcasked"};
  struct Case {
    std::string body;
    std::optional<std::string> reach;  // nothing: skipped
  };
  // A port in the greeting replaces the one that was probed, and an unusable one such as -1 falls
  // back to it. Bodies without a text pc are skipped, and so is the PC's own greeting, known by
  // its id "own".
  const Case cases[] = {
      {R"({"pc":"pcb","name":"B"})", "10.0.0.4:8787"},
      {R"({"pc":"pcb","name":"B","port":9000})", "10.0.0.4:9000"},
      {R"({"pc":"pcb","name":"B","port":-1})", "10.0.0.4:8787"},
      {R"({"error":{"message":"no"}})", std::nullopt},
      {"<html>hello</html>", std::nullopt},
      {R"({"pc":"own","name":"Me"})", std::nullopt},
      {R"({"pc":5,"name":"B"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = found_pc_from_greeting("10.0.0.4", 8787, c.body, "own", stored, asked);
    ASSERT_EQ(row.has_value(), c.reach.has_value()) << c.body;
    if (row) {
      EXPECT_EQ(row->reach, *c.reach);
    }
  }
  // This reach is already among the stored machines, so the neighbour isn't offered again.
  EXPECT_FALSE(found_pc_from_greeting("10.0.0.9", 8787, R"({"pc":"pcb","name":"B"})", "own", stored, asked));
  auto waiting = found_pc_from_greeting("10.0.0.4", 8787, R"({"pc":"pcasked","name":"A\nB"})", "own", stored, asked);
  ASSERT_TRUE(waiting);
  // pcasked is in the asked set, so its row is still listed but marked as waiting for an answer.
  EXPECT_TRUE(waiting->waiting);
  EXPECT_EQ(waiting->name, "AB");
  EXPECT_EQ(found_pc_json(*waiting).dump(), R"({"pc":"pcasked","name":"AB","reach":"10.0.0.4:8787","waiting":true})");
}

TEST(PeerNames, ControlCharactersGoAndFortyCharactersStay) {
  // The newline goes before the characters are counted, so 6 letters and 34 of the x make 40.
  EXPECT_EQ(clean_peer_name("Office\n" + std::string(50, 'x')), "Office" + std::string(34, 'x'));
  // DEL and U+0085 are control characters too. The ü stays, so the filter works on characters and
  // not on bytes above 0x7F.
  EXPECT_EQ(clean_peer_name("Büro\x7f\u0085 PC"), "Büro PC");
  EXPECT_EQ(clean_peer_name(std::string(45, 'a') + "é"), std::string(40, 'a'));
}

TEST(LinkTable, FiveWaitAtMostAndExpireAfterFiveMinutes) {
  LinkTable table;
  const int64_t t0 = 1'700'000'000'000;
  // The requests are one millisecond apart, which lets them expire one at a time further down.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.ask({"pc" + std::to_string(i), "n", "c", "r", t0 + i}, t0 + i));
  EXPECT_FALSE(table.ask({"pc5", "n", "c", "r", t0 + 10}, t0 + 10));
  // The same PC asking again replaces its request: later time, later code.
  EXPECT_TRUE(table.ask({"pc2", "n", "c2", "r", t0 + 20}, t0 + 20));
  auto waiting = table.waiting(t0 + 20);
  ASSERT_EQ(waiting.size(), 5u);
  EXPECT_EQ(waiting.back().code, "c2");
  EXPECT_EQ(waiting.back().at, t0 + 20);
  // pc0 turns 300,000 ms old: the sixth fits and pc0 is gone.
  EXPECT_FALSE(table.ask({"pc5", "n", "c", "r", t0 + 299'999}, t0 + 299'999));
  // At t0 + 300,000 pc0 is exactly five minutes old and goes, while pc1, asked at t0 + 1, is
  // 299,999 ms old and stays as the new front.
  EXPECT_TRUE(table.ask({"pc5", "n", "c", "r", t0 + 300'000}, t0 + 300'000));
  waiting = table.waiting(t0 + 300'000);
  ASSERT_EQ(waiting.size(), 5u);
  EXPECT_EQ(waiting.front().pc, "pc1");
  // Taking a request removes it, so a second answer to the same PC finds nothing.
  EXPECT_TRUE(table.take("pc3"));
  EXPECT_FALSE(table.take("pc3"));
  table.add_asked("b");
  table.add_asked("b");
  EXPECT_EQ(table.asked().size(), 1u);
  EXPECT_TRUE(table.remove_asked("b"));
  EXPECT_FALSE(table.remove_asked("b"));
}

TEST(HelloRecord, WrittenInKeyOrderAndReadStrictly) {
  // The fields are given as pc, name, code, port but written in alphabetical order. Reading
  // accepts any order.
  EXPECT_EQ(hello_json({"pc1", "Office", "code", 8787}), R"({"code":"code","name":"Office","pc":"pc1","port":8787})");
  EXPECT_TRUE(parse_hello(R"({"port":1,"pc":"a","name":"b","code":"c"})"));
  // A missing port, a port past 65535, a name that isn't text, and an array instead of an object.
  for (const char* bad : {R"({"pc":"a","name":"b","code":"c"})", R"({"pc":"a","name":"b","code":"c","port":65536})",
                          R"({"pc":"a","name":1,"code":"c","port":1})", "[]"}) {
    auto hello = parse_hello(bad);
    ASSERT_FALSE(hello) << bad;
    EXPECT_NE(hello.error().find("struct Hello"), std::string::npos) << hello.error();
  }
}

TEST(InboxNames, CleanedAndCut) {
  // Only the part after the last slash or backslash is kept, so a sent name can't choose a folder.
  // Leading dots, control characters and outer blanks go as well, and a name made only of these
  // ends up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\x\\Desktop\\photo.jpg", "photo.jpg"},
      {"../photo.jpg", "photo.jpg"},
      {".bashrc", "bashrc"},
      {"...", ""},
      {"   ", ""},
      {"", ""},
      {" a\tb\x01.txt ", "ab.txt"},
      {"nom accentué.txt", "nom accentué.txt"},
  };
  for (const auto& [given, cleaned] : cases) EXPECT_EQ(clean_inbox_name(given), cleaned) << given;
  // Over 255 bytes: cut at a character, the extension kept.
  std::string long_name;
  // 200 letters of two bytes make 400 bytes. The limit of 255 leaves 251 beside ".pdf", an odd
  // number, so a cut by bytes alone could split a letter in half.
  for (int i = 0; i < 200; ++i) long_name += "é";
  const auto cut = clean_inbox_name(long_name + ".pdf");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("é.pdf")) << cut;
  EXPECT_EQ(inbox_name_for("a.txt", 1, 5000), "a.txt");
  // The second argument is the attempt. The first uses the plain name, later ones put a number in
  // front that starts at 5000 and grows by one: attempt 4 gives 5000 + 2.
  EXPECT_EQ(inbox_name_for("a.txt", 2, 5000), "5000-a.txt");
  EXPECT_EQ(inbox_name_for("a.txt", 4, 5000), "5002-a.txt");
}

TEST(InboxDir, TheDocumentsFolderOfTheProfile) {
  TempDir home;
  // The folder is worked out from the environment, so the variables are set for this test and the
  // result doesn't depend on the user who runs it.
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  EXPECT_EQ(inbox_dir(), home.path() / "Documents" / "Tovan" / "Inbox");
  fs::create_directories(home.path() / ".config");
  // $HOME inside the value has to be expanded. Before this file existed, the plain Documents
  // folder was used.
  write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papiers\"\n");
  EXPECT_EQ(inbox_dir(), home.path() / "Papiers" / "Tovan" / "Inbox");
  // Asking for the path must not create anything.
  EXPECT_FALSE(fs::exists(home.path() / "Papiers"));
}

}  // namespace
}  // namespace tovan::test
