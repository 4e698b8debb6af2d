#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/devices.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

struct Devices : testing::Test {
  test::FrozenClock clock{1'700'000'000'000};
  test::TempDir dir;
  test::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
  AppState state;
  fs::path file() { return dir / "devices.json"; }
  void SetUp() override { state.settings_path = dir / "settings.json"; }
};

TEST_F(Devices, ReadsWhatTheFileGivesAndRefusesABadFileWhole) {
  const struct {
    std::string text;
    size_t devices, blocked;
  } cases[] = {
      {R"({"devices":[{"id":"a","name":"A","first_seen":1,"last_seen":2}]})", 1, 0},
      {R"({"blocked":["x","y"]})", 0, 2},
      {"{}", 0, 0},
      {R"({"devices":[{"id":"a","name":"A","first_seen":1.7e12,"last_seen":2}],"blocked":["x"]})", 0, 0},
      {R"({"devices":[{"id":"a","name":"A","first_seen":99999999999999999999,"last_seen":2}]})", 0, 0},
      {R"({"devices":[{"id":"a","first_seen":1,"last_seen":2}]})", 0, 0},
      {R"({"blocked":["x"],"blocked":["y"]})", 0, 0},
      {R"({"blocked":[]} x)", 0, 0},
      {"{\"blocked\":[\"\xff\"]}", 0, 0},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    const auto store = load_device_store(state.settings_path);
    EXPECT_EQ(store.devices.size(), c.devices) << c.text;
    EXPECT_EQ(store.blocked.size(), c.blocked) << c.text;
  }
  // The last bad file was kept aside before anything could replace it.
  EXPECT_EQ(read_file(dir / "devices.json.bad"), "{\"blocked\":[\"\xff\"]}");
}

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
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_EQ(listed[1].id, "b");
}

TEST_F(Devices, PruneFoldsOtherRecordsOfTheNameInListOrder) {
  std::vector<SeenDevice> list{{"keep", "Phone", 50, 60, {}},
                               {"old1", "Phone", 30, 40, {"older1"}},
                               {"case", "phone", 1, 2, {}},
                               {"old2", "Phone", 20, 30, {"older2"}}};
  auto pruned = prune_devices(list, "keep", "Phone");
  EXPECT_EQ(pruned.ids, (std::vector<std::string>{"old1", "older1", "old2", "older2"}));
  EXPECT_EQ(pruned.earliest_first_seen, 20);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "case");
  EXPECT_TRUE(prune_devices(list, "x", "").ids.empty());
}

TEST_F(Devices, TheGuardRecordsLinksRenamesAndRespectsTheQuietTime) {
  record_device(state, "p1", std::nullopt);
  auto store = load_device_store(state.settings_path);
  ASSERT_EQ(store.devices.size(), 1u);
  EXPECT_EQ(store.devices[0].name, "A device");
  const auto written = read_file(file());

  clock.advance(29'999);
  record_device(state, "p1", std::nullopt);
  EXPECT_EQ(read_file(file()), written);  // seen less than 30 s ago: nothing written

  // A new id with a name folds the older record of that name into itself.
  record_device(state, "old", std::string("Pixel"));
  clock.advance(1);
  record_device(state, "new", std::string("Pixel"));
  store = load_device_store(state.settings_path);
  ASSERT_EQ(store.devices.size(), 2u);
  EXPECT_EQ(store.devices[0].id, "new");
  EXPECT_EQ(store.devices[0].old_ids, std::vector<std::string>{"old"});
  EXPECT_EQ(store.devices[0].first_seen, 1'700'000'029'999);
  const auto log = log_ring_copy(state);
  EXPECT_EQ(log.back().text, "Pixel linked to this PC");
}

TEST_F(Devices, UnlinkBlocksEveryIdOnceAndTrimsTo200) {
  DeviceStore store;
  for (int i = 0; i < 199; ++i) store.blocked.push_back("b" + std::to_string(i));
  store.devices.push_back({"p", "Phone", 1, 2, {"q", "q", "b5"}});
  save_device_store(state, store);
  EXPECT_EQ(block_device(state, "p"), "Phone");
  store = load_device_store(state.settings_path);
  EXPECT_TRUE(store.devices.empty());
  ASSERT_EQ(store.blocked.size(), 200u);  // 199 + p + q = 201, trimmed from the front
  EXPECT_EQ(store.blocked.front(), "b1");
  EXPECT_EQ(store.blocked.back(), "q");
  EXPECT_EQ(log_ring_copy(state).back().text, "Phone was unlinked from this PC");

  fs::remove(file());
  EXPECT_EQ(block_device(state, "nobody"), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Devices, AnUnlinkThatCannotBeSavedIsAnErrorAndChangesNothing) {
  record_device(state, "p", std::string("Phone"));
  const auto before = read_file(file());
  fs::create_directories(dir / "devices.json.tmp" / "x");  // the temporary file cannot be made
  const auto unlinked = block_device(state, "p");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error(), "Couldn't save devices.json: Is a directory");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(device_is_blocked(state, "p"));

  // A store that cannot be read is never replaced by a fresh one.
  fs::remove_all(dir / "devices.json.tmp");
  fs::remove(file());
  fs::create_directories(file() / "x");
  EXPECT_FALSE(block_device(state, "p"));
  clock.advance(31'000);
  record_device(state, "q", std::string("Tablet"));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(Devices, AnUnlinkRacingManyRequestsStaysUnlinked) {
  record_device(state, "victim", std::string("Phone"));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::atomic<int> recorded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        clock.advance(31'000);
        record_device(state, (t == 0 ? "victim" : "other" + std::to_string(t)), std::nullopt);
        ++recorded;
      }
    });
  }
  go = true;
  // The unlink lands in the middle of the recording.
  EXPECT_TRUE(test::wait_until([&] { return recorded >= 8; }));
  EXPECT_EQ(block_device(state, "victim"), "Phone");
  for (auto& th : threads) th.join();
  EXPECT_TRUE(device_is_blocked(state, "victim"));
  const auto store = load_device_store(state.settings_path);
  EXPECT_TRUE(std::none_of(store.devices.begin(), store.devices.end(), [](auto& d) { return d.id == "victim"; }));
}

}  // namespace
}  // namespace tovan
