/*
 * Drives the store of linked devices and blocked ids that lives in devices.json beside the
 * settings file. record_device and block_device change the store held in memory for a settings
 * path, while load_device_store reads the file itself, so comparing the two shows what has reached
 * the disk. Writes after record_device land later, which is why a test calls
 * wait_for_device_writes before it looks at the file. The fixture gives each test its own
 * directory, state and hand-moved clock, so times and file contents can be checked exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/devices.h"
#include "core/store.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

struct Devices : testing::Test {
  // Time stands still in milliseconds until a test calls advance, so recorded times come out as
  // exact sums, such as this start plus 29'999.
  test::FrozenClock clock{1'700'000'000'000};
  test::TempDir dir;
  // Built after dir, whose path it takes, and so destroyed before it; keep this member order.
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  AppState state;
  fs::path file() { return dir / "devices.json"; }
  // devices.json is looked for next to this path, so file() and the store agree only while both
  // use dir.
  void SetUp() override { state.settings_path = dir / "settings.json"; }
};

TEST_F(Devices, ReadsBothRecordFormsAndSalvagesADamagedFile) {
  // A record counts only when it is whole. ["a","A",1] has three of the four needed values and is
  // dropped, and so is an object without a name or with 1.7e12 or a 20-digit number as first_seen.
  // The neighbours of a bad record still load, and two blocked lists are joined as x, y though the
  // file counts as damaged.
  const struct {
    std::string text;
    // The ids expected back, in file order.
    std::vector<std::string> devices, blocked;
    bool damaged;
  } cases[] = {
      {R"({"devices":[{"id":"a","name":"A","first_seen":1,"last_seen":2}]})", {"a"}, {}, false},
      {R"({"blocked":["x","y"]})", {}, {"x", "y"}, false},
      {"{}", {}, {}, false},
      // Records (and the store itself) as arrays of their values in field order.
      {R"({"devices":[["a","A",1,2],["b","B",3,4,["z"]]],"blocked":["x"]})", {"a", "b"}, {"x"}, false},
      {R"([[["a","A",1,2]],["x"]])", {"a"}, {"x"}, false},
      {R"({"devices":[["a","A",1]]})", {}, {}, true},
      // Damage: the whole records and blocked ids before it are kept.
      {R"({"devices":[{"id":"a","name":"A","first_seen":1,"last_seen":2},{"id":"b","name":"B","fi)", {"a"}, {}, true},
      {R"({"devices":[{"id":"a","name":"A","first_seen":1,"last_seen":2,"old_ids":["q","r)", {}, {}, true},
      {R"({"devices":[],"blocked":["x","y","z)", {}, {"x", "y"}, true},
      {R"({"devices":[{"id":"a","name":"A","first_seen":1.7e12,"last_seen":2}],"blocked":["x"]})", {}, {"x"}, true},
      {R"({"devices":[{"id":"a","name":"A","first_seen":99999999999999999999,"last_seen":2}]})", {}, {}, true},
      {R"({"devices":[{"id":"a","first_seen":1,"last_seen":2},{"id":"b","name":"B","first_seen":1,"last_seen":2}]})",
       {"b"}, {}, true},
      {R"({"blocked":["x"],"blocked":["y"]})", {}, {"x", "y"}, true},
      {R"({"blocked":["x"]} x)", {}, {"x"}, true},
      // A blocked list after the damage still reads: an unlinked id is never forgotten.
      {R"({"devices":[{"id":"a","name":"A","first_seen":1,"last_seen":2},{"id":"b",,}],"blocked":["x","y"]})",
       {"a"}, {"x", "y"}, true},
      {"{\"blocked\":[\"x\",\"\xff\"]}", {}, {"x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the copy an earlier case may have left, so one found below was made by this case.
    fs::remove(dir / "devices.json.bad");
    write_file(file(), c.text);
    const auto store = load_device_store(state.settings_path);
    std::vector<std::string> ids;
    for (const auto& d : store.devices) ids.push_back(d.id);
    EXPECT_EQ(ids, c.devices);
    EXPECT_EQ(store.blocked, c.blocked);
    // A damaged file is kept aside before anything can replace it.
    EXPECT_EQ(fs::exists(dir / "devices.json.bad"), c.damaged);
    // The copy must hold the same bytes, even where the text is cut short or not valid UTF-8.
    if (c.damaged) { EXPECT_EQ(read_file(dir / "devices.json.bad"), c.text); }
  }
}

TEST_F(Devices, ADamagedFileNeverReadmitsAnUnlinkedDevice) {
  // Cut short inside the blocked list: the ids before the cut still hold.
  write_file(file(), R"({"devices":[{"id":"p","name":"Phone","first_seen":1,"last_seen":2}],"blocked":["gone","old)");
  // The state's first question about a device loads the file, and with it makes the .bad copy
  // checked below.
  EXPECT_TRUE(device_is_blocked(state, "gone"));
  // This id had no closing quote, so it may be only part of a longer one and is not taken as
  // blocked.
  EXPECT_FALSE(device_is_blocked(state, "old"));
  EXPECT_EQ(read_file(dir / "devices.json.bad"),
            R"({"devices":[{"id":"p","name":"Phone","first_seen":1,"last_seen":2}],"blocked":["gone","old)");
  // The next save writes what was salvaged; the damaged copy stays beside it.
  record_device(state, "new", std::string("Tablet"));
  wait_for_device_writes(state.settings_path);
  const auto saved = load_device_store(state.settings_path);
  // Read back from the rewritten file: the salvaged block travelled through memory into the new
  // save.
  EXPECT_EQ(saved.blocked, std::vector<std::string>{"gone"});
  // The salvaged p and the newly recorded one.
  EXPECT_EQ(saved.devices.size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "devices.json.bad"));
}

// The expected text fixes the layout byte for byte: two-space indent, no final newline, old_ids
// left out when empty, and the unknown member x not carried over.
TEST_F(Devices, WritesTheExactFormRoundTrip) {
  write_file(file(), R"({"devices":[{"id":"a","name":"Ann \"P\"","first_seen":-5,"last_seen":2,"old_ids":["z"],"x":1},
    {"id":"b","name":"B","first_seen":1,"last_seen":2}],"blocked":[]})");
  const auto store = load_device_store(state.settings_path);
  EXPECT_EQ(device_store_text(store),
            "{\n  \"devices\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Ann \\\"P\\\"\",\n      \"first_seen\": "
            "-5,\n      \"last_seen\": 2,\n      \"old_ids\": [\n        \"z\"\n      ]\n    },\n    {\n      \"id\": "
            "\"b\",\n      \"name\": \"B\",\n      \"first_seen\": 1,\n      \"last_seen\": 2\n    }\n  ],\n  "
            "\"blocked\": []\n}");
  EXPECT_EQ(device_store_text(DeviceStore{}), "{\n  \"devices\": [],\n  \"blocked\": []\n}");
  // Equal times keep file order.
  const auto listed = devices_newest_first(state.settings_path);
  // Both records have last_seen 2, so only a stable order keeps a before b.
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_EQ(listed[1].id, "b");
}

TEST_F(Devices, TheListVisitIsNewestFirstForALoadedAndAChangedStore) {
  // Written oldest first, as an older build or a hand edit may leave it.
  write_file(file(), R"({"devices":[{"id":"old","name":"O","first_seen":1,"last_seen":10},
    {"id":"tie1","name":"T","first_seen":1,"last_seen":20},{"id":"tie2","name":"U","first_seen":1,"last_seen":20},
    {"id":"new","name":"N","first_seen":1,"last_seen":30}],"blocked":[]})");
  auto visited = [&] {
    std::vector<std::string> ids;
    visit_devices_newest_first(state.settings_path, [&](const SeenDevice& d) { ids.push_back(d.id); });
    return ids;
  };
  // The last_seen values 30, 20, 20 and 10 give this order, with the tie left as it stood in the
  // file.
  EXPECT_EQ(visited(), (std::vector<std::string>{"new", "tie1", "tie2", "old"}));
  // The frozen clock is far above 30, so this record goes to the front.
  record_device(state, "fresh", std::string("F"));  // a change leaves the records sorted
  EXPECT_EQ(visited(), (std::vector<std::string>{"fresh", "new", "tie1", "tie2", "old"}));
  // The visits read memory and need no wait; this one lets the pending write finish before the
  // test ends.
  wait_for_device_writes(state.settings_path);
}

// Names match by exact case, so "phone" stays. Each removed record gives its own id and then its
// old ids, so a later unlink can block them all.
TEST_F(Devices, PruneFoldsOtherRecordsOfTheNameInListOrder) {
  std::vector<SeenDevice> list{{"keep", "Phone", 50, 60, {}},
                               {"old1", "Phone", 30, 40, {"older1"}},
                               {"case", "phone", 1, 2, {}},
                               {"old2", "Phone", 20, 30, {"older2"}}};
  auto pruned = prune_devices(list, "keep", "Phone");
  EXPECT_EQ(pruned.ids, (std::vector<std::string>{"old1", "older1", "old2", "older2"}));
  // The smaller first_seen of the two removed records, 30 and 20; the kept record's own 50 plays
  // no part in it.
  EXPECT_EQ(pruned.earliest_first_seen, 20);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "case");
  EXPECT_TRUE(prune_devices(list, "x", "").ids.empty());
}

TEST_F(Devices, TheGuardRecordsLinksRenamesAndRespectsTheQuietTime) {
  // With no name given, a new device is stored as "A device".
  record_device(state, "p1", std::nullopt);
  wait_for_device_writes(state.settings_path);
  auto store = load_device_store(state.settings_path);
  ASSERT_EQ(store.devices.size(), 1u);
  EXPECT_EQ(store.devices[0].name, "A device");
  // Keeps the bytes on disk so that a skipped write can be told from a rewritten file.
  const auto written = read_file(file());

  clock.advance(29'999);
  record_device(state, "p1", std::nullopt);
  wait_for_device_writes(state.settings_path);
  EXPECT_EQ(read_file(file()), written);  // seen less than 30 s ago: nothing written

  // A new id with a name folds the older record of that name into itself.
  record_device(state, "old", std::string("Pixel"));
  // One millisecond makes the new record later than the old one, so the order checked below does
  // not rest on a tie.
  clock.advance(1);
  record_device(state, "new", std::string("Pixel"));
  wait_for_device_writes(state.settings_path);
  store = load_device_store(state.settings_path);
  // p1 remains because its name differs; only the two records named Pixel became one.
  ASSERT_EQ(store.devices.size(), 2u);
  EXPECT_EQ(store.devices[0].id, "new");
  EXPECT_EQ(store.devices[0].old_ids, std::vector<std::string>{"old"});
  // The start plus 29'999 is when "old" was recorded. The new id was first seen a millisecond
  // later but takes over the earlier time.
  EXPECT_EQ(store.devices[0].first_seen, 1'700'000'029'999);
  const auto log = log_ring_copy(state);
  EXPECT_EQ(log.back().text, "Pixel linked to this PC");
}

TEST_F(Devices, TheStoreIsReadOnceAndKeptInMemory) {
  write_file(file(), R"({"devices":[{"id":"p","name":"Phone","first_seen":1,"last_seen":2}]})");
  // This first question loads the store; the answers below must come from that load.
  EXPECT_FALSE(device_is_blocked(state, "p"));
  // Another writer's file is not read again: the run's store is the one in memory.
  write_file(file(), R"({"blocked":["p"]})");
  // A second read of the file would find p blocked and the device list empty.
  EXPECT_FALSE(device_is_blocked(state, "p"));
  ASSERT_EQ(devices_newest_first(state.settings_path).size(), 1u);
  EXPECT_EQ(devices_newest_first(state.settings_path)[0].name, "Phone");
}

TEST_F(Devices, AGuardWriteThatFailsIsToldOnceAndRetriedWithTheNextChange) {
  record_device(state, "p", std::string("Phone"));
  wait_for_device_writes(state.settings_path);
  // A directory stands where the temporary file should be opened, and its child keeps a plain
  // remove from clearing it.
  fs::create_directories(dir / "devices.json.tmp" / "x");  // the temporary file cannot be made
  auto failures = [&] {
    int n = 0;
    for (const auto& entry : log_ring_copy(state))
      if (entry.kind == "err") ++n;
    return n;
  };
  record_device(state, "q", std::string("Tablet"));
  wait_for_device_writes(state.settings_path);
  record_device(state, "r", std::string("Watch"));
  wait_for_device_writes(state.settings_path);
  // Two writes failed, for q and for r, but only the first is told.
  EXPECT_EQ(failures(), 1);
  const auto ring = log_ring_copy(state);
  const auto told = std::find_if(ring.begin(), ring.end(), [](const LogEntry& e) { return e.kind == "err"; });
  ASSERT_NE(told, ring.end());
  EXPECT_EQ(told->text, "Couldn't save devices.json: Is a directory. It is tried again with the next change.");
  EXPECT_EQ(devices_newest_first(state.settings_path).size(), 3u) << "the records stay in memory";
  // The file on disk is still the one with p alone, since a failed save leaves it untouched.
  EXPECT_EQ(load_device_store(state.settings_path).devices.size(), 1u);

  fs::remove_all(dir / "devices.json.tmp");
  // Moves past the 30 second quiet time, so seeing the known p again counts as a change and starts
  // a write, which carries q and r along.
  clock.advance(31'000);
  record_device(state, "p", std::nullopt);
  wait_for_device_writes(state.settings_path);
  EXPECT_EQ(load_device_store(state.settings_path).devices.size(), 3u);
  EXPECT_EQ(failures(), 1);
}

TEST_F(Devices, TheStopFlushWritesARecordLeftBehindByTheGuard) {
  record_device(state, "p", std::string("Phone"));
  // No wait for the writer: the program's stop is what must get it to disk.
  (void)flush_kept_stores(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const auto stored = load_device_store(state.settings_path);
  ASSERT_EQ(stored.devices.size(), 1u);
  EXPECT_EQ(stored.devices[0].id, "p");
  EXPECT_EQ(stored.devices[0].name, "Phone");
}

TEST_F(Devices, UnlinkBlocksEveryIdOnceAndTrimsTo200) {
  DeviceStore store;
  // Fills b0 to b198, one short of the 200 that are kept.
  for (int i = 0; i < 199; ++i) store.blocked.push_back("b" + std::to_string(i));
  // Of the ids p, q, q and b5, only p and q are new to the blocked list: one q repeats and b5 is
  // already there.
  store.devices.push_back({"p", "Phone", 1, 2, {"q", "q", "b5"}});
  save_device_store(state, store);
  EXPECT_EQ(block_device(state, "p"), "Phone");
  store = load_device_store(state.settings_path);
  EXPECT_TRUE(store.devices.empty());
  ASSERT_EQ(store.blocked.size(), 200u);  // 199 + p + q = 201, trimmed from the front
  // Trimming drops the oldest entry, b0, so new blocks are not the ones lost.
  EXPECT_EQ(store.blocked.front(), "b1");
  EXPECT_EQ(store.blocked.back(), "q");
  EXPECT_EQ(log_ring_copy(state).back().text, "Phone was unlinked from this PC");

  fs::remove(file());
  // An unknown id is a success with no name, not an error, and must not cause a save: the removed
  // file stays away.
  EXPECT_EQ(block_device(state, "nobody"), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Devices, AnUnlinkThatCannotBeSavedIsAnErrorButStaysBlocked) {
  record_device(state, "p", std::string("Phone"));
  wait_for_device_writes(state.settings_path);
  const auto before = read_file(file());
  fs::create_directories(dir / "devices.json.tmp" / "x");  // the temporary file cannot be made
  const auto unlinked = block_device(state, "p");
  // Here the result holds an error, unlike the nullopt given for an unknown id.
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error(), "Couldn't save devices.json: Is a directory");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(device_is_blocked(state, "p")) << "the block holds for this run";
  // The record leaves memory as well, although the file still lists it.
  EXPECT_TRUE(devices_newest_first(state.settings_path).empty());

  // The next change writes the block too.
  fs::remove_all(dir / "devices.json.tmp");
  record_device(state, "q", std::string("Tablet"));
  wait_for_device_writes(state.settings_path);
  EXPECT_EQ(load_device_store(state.settings_path).blocked, std::vector<std::string>{"p"});
}

TEST_F(Devices, AStoreThatCannotBeReadIsNeverReplaced) {
  AppState other;
  other.settings_path = dir / "unreadable" / "settings.json";
  const auto store_file = dir / "unreadable" / "devices.json";
  // A directory in the file's place makes reading fail, which must not be taken for a missing file
  // and an empty store.
  fs::create_directories(store_file / "x");
  EXPECT_FALSE(block_device(other, "p"));
  record_device(other, "q", std::string("Tablet"));
  wait_for_device_writes(other.settings_path);
  EXPECT_TRUE(fs::is_directory(store_file));
  // A store that cannot be read blocks nobody.
  EXPECT_FALSE(device_is_blocked(other, "q"));
}

TEST_F(Devices, AnUnlinkRacingManyRequestsStaysUnlinked) {
  record_device(state, "victim", std::string("Phone"));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::atomic<int> recorded{0};
  // Eight threads wait on go, so that they start recording together once all of them exist.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        // Each step passes the 30 second quiet time, so the calls make changes instead of being
        // skipped as recent.
        clock.advance(31'000);
        // Thread 0 keeps reporting the victim after the unlink, which is what could bring it back;
        // the others only add load.
        record_device(state, (t == 0 ? "victim" : "other" + std::to_string(t)), std::nullopt);
        ++recorded;
      }
    });
  }
  go = true;
  // The unlink lands in the middle of the recording.
  EXPECT_TRUE(test::wait_until([&] { return recorded >= 8; }));
  // Recording without a name must have kept "Phone", since that is the name returned here.
  EXPECT_EQ(block_device(state, "victim"), "Phone");
  for (auto& th : threads) th.join();
  wait_for_device_writes(state.settings_path);
  EXPECT_TRUE(device_is_blocked(state, "victim"));
  const auto store = load_device_store(state.settings_path);
  EXPECT_TRUE(std::none_of(store.devices.begin(), store.devices.end(), [](auto& d) { return d.id == "victim"; }));
}

}  // namespace
}  // namespace tovan
