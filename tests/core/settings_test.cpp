/*
 * Checks how settings become JSON text and come back, above all from a file that is wrong or
 * broken. Two fixed records are compared with stored golden files, then saved and loaded again.
 * The other tests write a text to settings.json in a temporary folder, call load_settings and look
 * at the values, at the damaged and defaulted results, and at the copy kept as settings.json.bad.
 * damaged_settings_text turns such a result into the line for the activity log, so several tests
 * check both together.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Reads from the source tree, so the golden files need no copying next to the test program.
std::string golden(const std::string& name) {
  return read_file(fs::path(TOVAN_SOURCE_DIR) / "tests/core/golden" / name);
}

// Gives fixed values to the fields that default_settings() draws at random or derives from the
// machine; without them the text would differ between runs and could not match a golden file.
Settings empty_record() {
  Settings s;
  s.access_code = "tovan-abcd-efgh-jkmn";
  s.ollama_url = "http://localhost:11434";
  s.bridge_url = "https://relay.example.invalid/bridge";
  s.pc_id = "abcd2345";
  s.pc_secret = std::string(32, 'p');
  return s;
}

// Changes nearly every field and picks awkward values: empty lists and entries, negative numbers,
// non-ASCII text and characters that JSON must escape.
Settings full_record() {
  Settings s = empty_record();
  s.port = 9000;
  s.access_code = "tovan-wxyz-2345-6789";
  s.openai_key = "sk-open";
  // "Zed" is there for the order of keys: by byte value a capital Z comes before the small
  // letters, so it is written ahead of "claude" although it is listed last here.
  s.api_keys = {{"openrouter", "o-key"}, {"claude", "c-key"}, {"Zed", "z-key"}};
  s.ai_accounts["claude"] = {{"0123456789ab", "Work", "c-key"}, {"ba9876543210", "", ""}};
  s.ai_account_in_use["claude"] = "0123456789ab";
  s.ai_accounts_picked = {{"claude", {"ba9876543210", "0123456789ab"}}, {"openai", {}}};
  s.custom_url = "http://127.0.0.1:5000/v1";
  s.extra_models = {"ollama/llama3", "custom/x"};
  s.ollama_url = "http://10.0.0.2:11434";
  s.use_openai = s.use_ollama = s.use_chatgpt = false;
  s.chatgpt = Tokens{"acc", "ref", "idt", "acct-1", -5};
  s.disabled = {"openai/gpt-4o"};
  s.known = {"openai/gpt-4o", "claude/sonnet"};
  s.use_bridge = false;
  s.email = "me@example.org";
  s.account_token = "tok";
  s.account_email = "me@example.org";
  s.other_pcs = {{"pc2", "tovan-aaaa-bbbb-cccc", "Küche “Laptop”", "relay"}, {}};
  s.keep_running = true;
  s.old_ids = {"oldid234"};
  s.use_claude_desktop = false;
  s.claude_account = "acc-1";
  s.claude_accounts_picked = {"acc-1", "acc-2"};
  s.claude_account_names = {{"acc-1", "Home"}};
  s.claude_account_emails = {{"acc-2", "w@example.org"}, {"acc-1", "home@example.org"}};
  s.claude_reply_dir = "C:\\Users\\me\\Files";
  // The quotes, tab, 0x01 byte and newline can't stand bare in a JSON string, so this value comes
  // back equal only if each one is escaped and read back.
  s.claude_cli_dir = std::string("/home/me/\"quoted\"\ttab\x01\n");
  s.keep_text_copies = false;
  s.claude_click_from_bottom = -5;
  s.require_2fa = true;
  s.totp_secret = "JBFHX9CSUMMI2IFV";
  // INT64_MAX has no exact double, so the round trip below would change it if the reader or writer
  // went through floating point.
  s.devices = {{"dev1", "Phone", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                1700000000000, INT64_MAX}};
  return s;
}

// Key order, indentation and escapes all count here, so a new or moved setting needs both golden
// files updated.
TEST(SettingsFile, WrittenByteForByte) {
  EXPECT_EQ(settings_json_text(empty_record()), golden("settings-empty.json"));
  EXPECT_EQ(settings_json_text(full_record()), golden("settings-full.json"));
}

TEST(SettingsFile, SavedFileLoadsBackEqual) {
  TempDir dir;
  for (const auto& record : {empty_record(), full_record(), default_settings()}) {
    write_file(dir / "settings.json", settings_json_text(record));
    auto loaded = load_settings(dir / "settings.json");
    EXPECT_EQ(loaded.settings, record);
    EXPECT_TRUE(loaded.file_has_access_code);
  }
  // None of the three loads may have taken the broken-file path, which would have left this copy
  // behind.
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST(SettingsFile, DefaultsAreFreshEachCall) {
  const auto a = default_settings();
  const auto b = default_settings();
  // The access code and the secret must be drawn anew for each call; a shared value here would
  // mean that two installations could start with the same ones.
  EXPECT_NE(a.access_code, b.access_code);
  EXPECT_NE(a.pc_secret, b.pc_secret);
  EXPECT_EQ(a.pc_secret.size(), 32u);
  EXPECT_EQ(a.pc_id.size(), 8u);
  EXPECT_EQ(a.port, 8787);
  EXPECT_EQ(a.ollama_url, "http://localhost:11434");
  EXPECT_TRUE(a.bridge_url.ends_with("/bridge"));
  EXPECT_EQ(a.claude_click_from_bottom, 110);
  EXPECT_FALSE(a.chatgpt.has_value());
}

// Texts with one key set to a value: whether the strict read takes it, and
// which port a load ends with (the lenient path keeps every other key).
TEST(SettingsFile, StrictAndLenientReads) {
  struct Case {
    std::string body;  // placed after "openai_key":"sk-x" in the object
    bool strict_ok;
    uint16_t port_after_load;
  };
  // Port 8787 after a load is the default, which shows that the value was refused. 8.787e3 equals
  // 8787 but is refused for its form, and 2147483648 is one more than a 32-bit int holds. An
  // unknown key passes the strict read. A repeated key fails it, yet the lenient read then takes
  // the later value, 9001.
  const Case cases[] = {
      {R"("port":9000)", true, 9000},
      {R"("port":80)", true, 80},
      {R"("port":70000)", false, 8787},
      {R"("port":-1)", false, 8787},
      {R"("port":8787.5)", false, 8787},
      {R"("port":8.787e3)", false, 8787},
      {R"("port":"9000")", false, 8787},
      {R"("port":null)", false, 8787},
      {R"("port":9000,"claude_click_from_bottom":-5)", true, 9000},
      {R"("port":9000,"claude_click_from_bottom":2147483648)", false, 9000},
      {R"("port":9000,"chatgpt":null)", true, 9000},
      {R"("port":9000,"chatgpt":{})", false, 9000},
      {R"("port":9000,"devices":[{"id":"d","name":"n","token_hash":"h","added":1}])", false, 9000},
      {R"("port":9000,"unknown_key":{"any":[1,2]})", true, 9000},
      {R"("port":9000,"use_bridge":"yes")", false, 9000},
      {R"("port":9000,"ai_accounts":{"claude":{"id":"x"}})", false, 9000},
      {R"("port":9000,"extra_models":["a",1])", false, 9000},
      {R"("port":9000,"port":9001)", false, 9001},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // openai_key is a good value ahead of the tested one, so finding it after each load shows that
    // one bad neighbour does not cost the rest.
    const std::string text = R"({"openai_key":"sk-x",)" + c.body + "}";
    EXPECT_EQ(parse_settings(text).has_value(), c.strict_ok) << c.body;
    write_file(dir / "settings.json", text);
    const auto loaded = load_settings(dir / "settings.json").settings;
    EXPECT_EQ(loaded.port, c.port_after_load) << c.body;
    EXPECT_EQ(loaded.openai_key, "sk-x") << c.body;
  }
}

// A null text goes back to the empty default, and a device entry without its other members leaves
// the list empty, while port and require_2fa on either side of it survive. A null chatgpt is a
// valid "none". The file holds no access code, so the load supplies one.
TEST(SettingsFile, LenientReadDropsOnlyTheBadValues) {
  TempDir dir;
  write_file(dir / "settings.json",
             R"({"openai_key":null,"port":9001,"devices":[{"id":"d"}],"require_2fa":true,"chatgpt":null})");
  const auto loaded = load_settings(dir / "settings.json");
  EXPECT_EQ(loaded.settings.port, 9001);
  EXPECT_EQ(loaded.settings.openai_key, "");
  EXPECT_TRUE(loaded.settings.devices.empty());
  EXPECT_TRUE(loaded.settings.require_2fa);
  EXPECT_FALSE(loaded.settings.chatgpt.has_value());
  EXPECT_FALSE(loaded.settings.access_code.empty());
}

// Builds objects inside each other around a single 0: depth 2 gives {"a":{"a":0}}. Memory for the
// text grows with depth, but no recursion is used.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "0";
  return text + std::string(depth, '}');
}

TEST(SettingsFile, ADamagedFileKeepsEveryValueItStillHolds) {
  // Nesting this deep can use up the stack of a reader that calls itself for each level, so the
  // load must get past it and still find the members that follow.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string text;
    int port;
    bool relay;                       // use_bridge after the load
    std::string email;                // "" when it went back to its default
    std::vector<std::string> absent;  // keys the activity-log line must not name
  };
  // A value at the very end counts only if it is surely whole. In "port":90 the digits may be the
  // start of 9000, so the port returns to 8787. With two objects in a row the first one counts.
  // Where use_bridge can't be read the expected value is false, not the usual default of true.
  const Case cases[] = {
      // cut short: every member before the cut; the last, unfinished one goes
      {R"({"port":9000,"use_bridge":false,"email":"a@)", 9000, false, "", {"port"}},
      {R"({"port":9000,"use_bridge":false,)", 9000, false, "", {"port", "use_bridge"}},
      {R"({"use_bridge":true,"email":"e","port":90)", 8787, true, "e", {"email", "use_bridge"}},
      {"{\n  \"port\": 9000,\n  \"email\": \"e\",\n  \"devices\": [\n    {\"id\": \"d\"", 9000, false, "e", {"email"}},
      // broken in the middle: the members around the break stay
      {R"({"port":9000,"email":"a" "b","use_bridge":false,"keep_running":true})", 9000, false, "", {"use_bridge"}},
      {R"({"port" 9000,"use_bridge":false,"email":"e"})", 8787, false, "e", {"use_bridge", "email"}},
      {R"({"port":"9000","use_bridge":false,"email":"e"})", 8787, false, "e", {"email"}},
      {"{\"port\":9000,\"email\":\"\xC3\",\"use_bridge\":false}", 9000, false, "", {"port"}},
      {"{\"x\":" + deep + ",\"port\":9000,\"use_bridge\":false,\"email\":}", 9000, false, "", {"port"}},
      {"{\"x\":" + std::string(100'000, '{'), 8787, false, "", {}},
      {"{\"port\":9000,\"theme\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}", 9000, false, "", {"port"}},
      {"{\"port\":9000,\"devices\":[" + nested_objects(200'000) + "]}", 9000, false, "", {"port"}},
      // trailing text, a byte-order mark
      {R"({"port":9000} {"port":9001})", 9000, false, "", {"port"}},
      {R"({"port":9000}x)", 9000, false, "", {"port"}},
      {"\xEF\xBB\xBF{\"port\":9000}", 9000, false, "", {"port"}},
      // nothing to recover: the defaults, but the relay stays off
      {R"("just text")", 8787, false, "", {}},
      {"42", 8787, false, "", {}},
      {"[1,2]", 8787, false, "", {}},
      {"", 8787, false, "", {}},
      {"{", 8787, false, "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Some texts run to hundreds of thousands of characters, too long for a failure message.
    const std::string shown = c.text.substr(0, 60);
    write_file(dir / "settings.json", c.text);
    const auto loaded = load_settings(dir / "settings.json");
    EXPECT_TRUE(loaded.damaged) << shown;
    EXPECT_EQ(loaded.settings.port, c.port) << shown;
    EXPECT_EQ(loaded.settings.use_bridge, c.relay) << shown;
    EXPECT_EQ(loaded.settings.email, c.email) << shown;
    EXPECT_FALSE(loaded.file_has_access_code) << shown;
    // The folder is shared by all the rounds, so this also shows that a newer broken file replaces
    // the copy left by the one before.
    EXPECT_EQ(read_file(dir / "settings.json.bad"), c.text) << "the broken file is kept aside";
    const std::string line = damaged_settings_text(loaded);
    EXPECT_TRUE(line.starts_with("settings.json was damaged; it is kept as settings.json.bad")) << line;
    // No text in the table has an access code, so the line must name it in each round.
    EXPECT_NE(line.find("access_code"), std::string::npos) << line;
    for (const auto& key : c.absent) {
      // A listed key follows a space and ends with a comma, or with a full stop if it is last. The
      // space matters: "email," alone would also be found inside "account_email,".
      EXPECT_EQ(line.find(" " + key + ","), std::string::npos) << key << " in " << line;
      EXPECT_EQ(line.find(" " + key + "."), std::string::npos) << key << " in " << line;
    }
    // Said only when the file's own switch could not be read.
    EXPECT_EQ(line.find(" The relay is off until you switch it back on.") != std::string::npos,
              c.text.find("\"use_bridge\"") == std::string::npos)
        << line;
  }
}

// Losing the switch or the secret to damage must not turn the check off. An unreadable switch
// counts as on, and a secret is kept only when it is whole.
TEST(SettingsFile, ADamagedFileKeepsTwoStepVerificationOn) {
  TempDir dir;
  Settings written = default_settings();
  written.access_code = "tovan-aaaa-bbbb-cccc";
  written.require_2fa = true;
  written.totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const std::string whole = settings_json_text(written);
  // The search text includes the colon and space as settings_json_text writes them. It is 15
  // characters long, which is the 15 added below to cut right after the key and before its value.
  const size_t switch_at = whole.find("\"require_2fa\": ");
  const size_t secret_at = whole.find(written.totp_secret);
  // A failed search gives npos, and the cuts worked out from it would land in the wrong place, so
  // the test stops here.
  ASSERT_NE(switch_at, std::string::npos);
  ASSERT_NE(secret_at, std::string::npos);
  const std::string lost = "Two-step verification's secret was lost: set it up again in the window; until then "
                           "phones that aren't verified yet are refused.";
  const std::string stays_on = "Two-step verification is on until you switch it off.";
  struct Case {
    std::string name;
    std::string text;
    bool on;
    std::string secret;
    bool says_on;
    bool says_lost;
  };
  // The two sentences are independent. With the switch lost both appear. With the switch read as
  // true but the secret cut after 10 characters, only the lost secret is reported. The third text
  // ends on the secret's closing quote, which makes the value whole even without a comma. A switch
  // read as false brings neither sentence, although the port after it is cut.
  const Case cases[] = {
      {"cut just after the switch's key", whole.substr(0, switch_at + 15), true, "", true, true},
      {"cut inside the secret", whole.substr(0, secret_at + 10), true, "", false, true},
      {"cut just after the secret", whole.substr(0, secret_at + written.totp_secret.size() + 1), true,
       written.totp_secret, false, false},
      {"switched off, cut later", std::string(R"({"require_2fa": false, "totp_secret": "", "port": 90)"), false, "",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "settings.json", c.text);
    const auto loaded = load_settings(dir / "settings.json");
    ASSERT_TRUE(loaded.damaged);
    EXPECT_EQ(loaded.settings.require_2fa, c.on);
    EXPECT_EQ(loaded.settings.totp_secret, c.secret);
    const std::string line = damaged_settings_text(loaded);
    EXPECT_EQ(line.find(stays_on) != std::string::npos, c.says_on) << line;
    EXPECT_EQ(line.find(lost) != std::string::npos, c.says_lost) << line;
    // The line goes to the activity log, so the secret must stay out of it even when it was
    // recovered.
    EXPECT_EQ(line.find(written.totp_secret), std::string::npos) << "the secret is never shown";
  }
}

// Fixes the whole sentence, its order of keys and the boundary between kept and lost settings,
// using a cut at a known key.
TEST(SettingsFile, TheDamageLineNamesWhatWentBackToDefaults) {
  TempDir dir;
  Settings written = default_settings();
  written.port = 9123;
  written.use_bridge = false;
  written.access_code = "tovan-aaaa-bbbb-cccc";
  const std::string whole = settings_json_text(written);
  // Cut just before "pc_id": everything up to bridge_url survives.
  write_file(dir / "settings.json", whole.substr(0, whole.find("\"pc_id\"")));
  const auto loaded = load_settings(dir / "settings.json");
  EXPECT_EQ(loaded.settings.port, 9123);
  EXPECT_FALSE(loaded.settings.use_bridge);
  EXPECT_EQ(loaded.settings.access_code, "tovan-aaaa-bbbb-cccc");
  EXPECT_TRUE(loaded.file_has_access_code);
  // The names follow the order in which settings are written, so the first is the key at the cut
  // and the last is the file's final key.
  EXPECT_EQ(loaded.defaulted.front(), "pc_id");
  EXPECT_EQ(loaded.defaulted.back(), "devices");
  // require_2fa also lay beyond the cut but is not among the names: it is switched on instead of
  // going back to a default, and has its own sentence. The relay is not mentioned because
  // use_bridge was read before the cut.
  EXPECT_EQ(damaged_settings_text(loaded),
            "settings.json was damaged; it is kept as settings.json.bad. Back to their defaults: pc_id, pc_secret, "
            "email, account_token, account_email, other_pcs, keep_running, old_ids, use_claude_desktop, "
            "claude_account, claude_accounts_picked, claude_account_names, claude_account_emails, claude_reply_dir, "
            "claude_cli_dir, keep_text_copies, claude_click_from_bottom, totp_secret, devices. Two-step "
            "verification is on until you switch it off. Two-step verification's secret was lost: set it up again in "
            "the window; until then phones that aren't verified yet are refused.");

  // Only a repeated key: nothing is lost.
  write_file(dir / "settings.json", R"({"port":9000,"port":9001,"use_bridge":true})");
  const auto repeated = load_settings(dir / "settings.json");
  EXPECT_EQ(repeated.settings.port, 9001);
  EXPECT_TRUE(repeated.settings.use_bridge);
  // Each new setting raises this count by one, and one written after pc_id also has to join the
  // list of names above.
  EXPECT_EQ(repeated.defaulted.size(), 36u);  // all but port and use_bridge
  EXPECT_EQ(damaged_settings_text(repeated).find("relay"), std::string::npos);

  // A whole file is not damaged; a missing one starts with the relay on.
  write_file(dir / "settings.json", whole);
  EXPECT_FALSE(load_settings(dir / "settings.json").damaged);
  // An undamaged load gives an empty text, so there is nothing to log.
  EXPECT_EQ(damaged_settings_text(load_settings(dir / "settings.json")), "");
  fs::remove(dir / "settings.json");
  EXPECT_TRUE(load_settings(dir / "settings.json").settings.use_bridge);
}

// A missing file is the normal first start, not damage: the defaults apply, a code is drawn, and
// nothing is set aside.
TEST(SettingsFile, MissingFileGivesDefaultsAndNoBadCopy) {
  TempDir dir;
  const auto loaded = load_settings(dir / "settings.json");
  EXPECT_EQ(loaded.settings.port, 8787);
  EXPECT_FALSE(loaded.file_has_access_code);
  EXPECT_FALSE(loaded.settings.access_code.empty());
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST(SettingsFile, OnlyPortGiven) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"port":9000})");
  const auto first = load_settings(dir / "settings.json");
  const auto second = load_settings(dir / "settings.json");
  EXPECT_EQ(first.settings.port, 9000);
  EXPECT_FALSE(first.file_has_access_code);
  // The codes differ because a load draws a missing code without saving it. Until the settings are
  // written, each load gives another one, and file_has_access_code tells the caller that this is
  // the case.
  EXPECT_NE(first.settings.access_code, second.settings.access_code);
  EXPECT_EQ(first.settings.pc_id, second.settings.pc_id);  // derived from the machine
  EXPECT_EQ(first.settings.use_bridge, true);
}

TEST(SettingsFile, FileHasAccessCode) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The text only has to be a string that isn't empty: a single space counts, as nothing is
  // trimmed, while the number 5 does not. Of two values the later one decides, so "x" followed by
  // "" gives false.
  const Case cases[] = {
      {R"({"access_code":" "})", true},
      {R"({"access_code":"tovan-aaaa-bbbb-cccc"})", true},
      {R"({"access_code":""})", false},
      {R"({"access_code":5})", false},
      {R"({"access_code":"x","port":"bad"})", true},  // lenient path
      {R"({"access_code":"x","access_code":""})", false},
      {R"(["access_code"])", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "settings.json", c.text);
    EXPECT_EQ(load_settings(dir / "settings.json").file_has_access_code, c.expected) << c.text;
  }
}

// Loading and writing again tidies a file: keys that no setting uses disappear, and map entries
// come out in byte order whatever their order in the file.
TEST(SettingsFile, StartUpRewriteDropsUnknownKeysAndSortsMaps) {
  TempDir dir;
  write_file(dir / "settings.json",
             R"({"api_keys":{"openrouter":"o","claude":"c","Zed":"z"},"old_key":1,"access_code":"tovan-a"})");
  const auto loaded = load_settings(dir / "settings.json");
  const auto text = settings_json_text(loaded.settings);
  EXPECT_EQ(text.find("old_key"), std::string::npos);
  EXPECT_NE(text.find("\"api_keys\": {\n    \"Zed\": \"z\",\n    \"claude\": \"c\",\n    \"openrouter\": \"o\"\n  },"),
            std::string::npos);
  // The text ends at its closing brace; a newline added by an editor is not part of the written
  // form.
  EXPECT_FALSE(text.ends_with("\n"));
}

}  // namespace
}  // namespace tovan
