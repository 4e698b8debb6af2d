/*
 * Checks how the PC's identity (id, secret and access code) is written as JSON, read back
 * strictly, and merged with the settings at start-up. The merge changes the settings in place and
 * reports what identity.json then holds. That reported value is the baseline identity_changed
 * compares later settings against, so the last two tests follow one flow. Tests that touch the
 * disk work in their own temporary folder.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/store.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The secret is split into two literals because a hex escape takes every hex digit after it, and
// the c of "cret" would be read as part of \xA9.
const Identity k_escaped{"ab\"c\\d", "s\xC3\xA9" "cret\x1f\b", "tovan-abcd-efgh-jkmn"};

TEST(IdentityFile, FiveLinesNoFinalBreak) {
  const auto text = identity_json_text(k_escaped);
  // Compared byte for byte, so key order, spacing and escapes all count.
  EXPECT_EQ(text, read_file(fs::path(TOVAN_SOURCE_DIR) / "tests/core/golden/identity.json"));
  EXPECT_EQ(parse_identity(text), k_escaped);
}

TEST(IdentityFile, SaveCreatesFolderAndLoadReadsBack) {
  TempDir dir;
  const auto data = dir / "a" / "b";
  save_identity(data, k_escaped);
  EXPECT_EQ(load_identity(data), k_escaped);
  // No temporary file may stay beside identity.json after a save.
  EXPECT_FALSE(fs::exists(StoreFile(data / "identity.json").temp_path()));
  // The created folder is open to its owner alone, with no bits for group or others.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(IdentityFile, StrictRead) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys, an array in field order and trailing whitespace pass; a byte order mark, a
  // repeated key, a missing or non-string field and other trailing bytes don't.
  const Case cases[] = {
      {R"({"pc_id":"a","pc_secret":"s","access_code":"c"})", true},
      {R"({"pc_id":"a","pc_secret":"s","access_code":"c","more":1})", true},
      {R"(["a","s","c"])", true},
      {"{\"pc_id\":\"a\",\"pc_secret\":\"s\",\"access_code\":\"c\"}\n\t ", true},
      {R"({"pc_id":"a","pc_secret":"s","access_code":"c"}x)", false},
      {"\xEF\xBB\xBF{\"pc_id\":\"a\",\"pc_secret\":\"s\",\"access_code\":\"c\"}", false},
      {R"({"pc_id":"a","pc_secret":"s"})", false},
      {R"(["a","s"])", false},
      {R"({"pc_id":"a","pc_secret":"s","access_code":5})", false},
      {R"({"pc_id":"a","pc_id":"b","pc_secret":"s","access_code":"c"})", false},
      {"{\"pc_id\":\"a\",\"pc_secret\":\"s\",\"access_code\":\"c\"}\xFF", false},
      {"", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "identity.json", c.text);
    EXPECT_EQ(load_identity(dir.path()).has_value(), c.ok) << c.text;
  }
  EXPECT_FALSE(load_identity(dir / "missing").has_value());
}

Settings loaded(std::string pc_id, std::string secret, std::string code) {
  Settings s;
  s.pc_id = std::move(pc_id);
  s.pc_secret = std::move(secret);
  s.access_code = std::move(code);
  return s;
}

TEST(IdentityFile, StartUpReconciliation) {
  struct Case {
    const char* what;
    std::optional<Identity> stored;
    bool file_has_access_code;
    Identity settings_after;
    bool write;
  };
  const Identity stored{"idpc", "idsecret", "idcode"};
  // Without a stored pc_id the settings stay as they are and a write is asked for. Otherwise the
  // stored pc_id and secret win, even an empty secret, and the flag decides whose access code
  // stays.
  const Case cases[] = {
      {"no identity.json", std::nullopt, true, {"setpc", "setsecret", "setcode"}, true},
      {"empty pc_id", Identity{"", "idsecret", "idcode"}, false, {"setpc", "setsecret", "setcode"}, true},
      {"settings file held its own code", stored, true, {"idpc", "idsecret", "setcode"}, false},
      {"settings made a new code", stored, false, {"idpc", "idsecret", "idcode"}, false},
      {"empty secret is taken too", Identity{"idpc", "", "idcode"}, false, {"idpc", "", "idcode"}, false},
      {"space counts as a pc_id", Identity{" ", "s", "c"}, false, {" ", "s", "c"}, false},
  };
  for (const auto& c : cases) {
    auto settings = loaded("setpc", "setsecret", "setcode");
    const auto result = reconcile_identity(settings, c.stored, c.file_has_access_code);
    EXPECT_EQ(identity_of(settings), c.settings_after) << c.what;
    EXPECT_EQ(result.write, c.write) << c.what;
    // The stored identity is dereferenced only when no write is due, so the nullopt case never
    // reaches it.
    EXPECT_EQ(result.on_disk, c.write ? identity_of(settings) : *c.stored) << c.what;
  }

  // With an empty access code in the settings, identity.json's code is taken.
  auto settings = loaded("setpc", "setsecret", "");
  reconcile_identity(settings, stored, true);
  EXPECT_EQ(settings.access_code, "idcode");
}

TEST(IdentityFile, ChangedSinceLastWritten) {
  // The settings' own code won at start-up: identity.json must follow it.
  auto settings = loaded("setpc", "setsecret", "setcode");
  const auto result = reconcile_identity(settings, Identity{"idpc", "idsecret", "idcode"}, true);
  // Settings hold "setcode" while the file holds "idcode", so this counts as a change although
  // reconciling asks for no write here.
  EXPECT_TRUE(identity_changed(settings, result.on_disk));

  const Identity written = identity_of(settings);
  EXPECT_FALSE(identity_changed(settings, written));
  for (auto change : {&Settings::pc_id, &Settings::pc_secret, &Settings::access_code}) {
    // A fresh copy each round leaves exactly one field different.
    auto changed = settings;
    changed.*change += "x";
    EXPECT_TRUE(identity_changed(changed, written));
  }
  auto other = settings;
  // The port is no part of the identity, so changing it calls for no rewrite.
  other.port = 1;
  EXPECT_FALSE(identity_changed(other, written));
}

}  // namespace
}  // namespace tovan
