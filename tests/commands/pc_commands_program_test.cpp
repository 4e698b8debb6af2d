// The window's commands for updates, Ollama, PC figures, AI apps, pictures and
// pickers, called through the window of the running program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_http.h"
#include "support/ports.h"
#include "support/special_files.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/update_service.h"
#include "support/wait.h"
#include "support/window_client.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view k_code = "tovan-test-code-1234";

void write_program(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

void write_entry(const fs::path& file, const std::string& name) {
  fs::create_directories(file.parent_path());
  test::write_file(file, "[Desktop Entry]\nType=Application\nName=" + name + "\n");
}

// A sandbox with settings holding a known access code, the relay off, and
// every outside service of the overrides file at loopback.
struct Sandbox {
  explicit Sandbox(json overrides = json::object()) {
    port = test::free_tcp_port();
    fs::create_directories(box.data_dir());
    test::write_file(box.data_dir() / "settings.json",
                     json{{"port", port}, {"use_bridge", false}, {"ollama_url", "http://127.0.0.1:1"},
                          {"access_code", k_code}}
                         .dump());
    overrides["services"]["ollama_download"] = recorder.base_url();
    test::write_file(box.root() / "overrides.json", overrides.dump());
    box.set_env("TOVAN_TEST_OVERRIDES", (box.root() / "overrides.json").string());
  }
  fs::path bin() const { return box.root() / "bin"; }
  // PATH with the test's programs first.
  void use_bin() { box.set_env("PATH", bin().string() + ":/usr/bin:/bin"); }

  test::HttpReply stats(std::string_view code) {
    test::HttpReply reply;
    test::wait_until([&] {
      reply = test::send_http(port, fmt::format("GET /v1/tovan/stats HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: "
                                                "Bearer {}\r\nConnection: close\r\n\r\n",
                                                port, code));
      return reply.status != 0;
    });
    return reply;
  }

  test::ProgramSandbox box;
  test::FakeHttpServer recorder;
  int port = 0;
};

// Running, and not merely waiting to be reaped.
bool alive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The reply's value as sent, keys in the order they came.
nlohmann::ordered_json sent_value(test::WindowClient& window, const std::string& command,
                                  const json& args = json::object()) {
  const auto reply = window.request("POST", "/__shell/invoke/" + command, args.dump());
  auto parsed = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  if (!parsed.is_object() || parsed.value("ok", false) != true) {
    ADD_FAILURE() << command << ": " << reply.body;
    return nullptr;
  }
  return parsed["value"];
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> k_stats_keys = {"cpu_name",  "disk_total", "disk_used", "gpu_fan",   "gpu_name",
                                               "gpu_power", "gpu_power_limit", "gpu_temp", "gpu_util", "os",
                                               "ram_kind",  "ram_total", "ram_used",  "unified",   "vram_total",
                                               "vram_used"};

// Without a desktop session, zenity, nvidia-smi or ollama: what the window
// can still do, and what it says it can't.
TEST(PcCommandsProgram, PicturesFiguresAndWhatThisSystemLacks) {
  Sandbox s;
  s.use_bin();
  fs::create_directories(s.bin());
  test::WindowClient window(s.box);
  ASSERT_TRUE(window.ready()) << window.failure();

  // PC figures: nothing of a graphics card, the rest there, through both doors.
  const auto stats = window.call("pc_stats");
  EXPECT_EQ(keys_of(stats), k_stats_keys);
  EXPECT_EQ(stats["unified"], false);
  EXPECT_GT(stats.value("ram_total", 0.0), 0.0);
  for (const auto* key : {"gpu_fan", "gpu_name", "gpu_power", "gpu_power_limit", "gpu_temp", "gpu_util", "vram_total",
                          "vram_used"})
    EXPECT_TRUE(stats[key].is_null()) << key;
  const auto route = s.stats(k_code);
  EXPECT_EQ(route.status, 200) << route.body;
  EXPECT_EQ(keys_of(json::parse(route.body, nullptr, false)), k_stats_keys);
  const auto refused = s.stats("wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("Stats: wrong access code."), std::string::npos) << refused.body;

  // Ollama is not installed from the window here, and nothing is fetched.
  EXPECT_EQ(window.rejection("install_ollama"),
            "Installing Ollama from Tovan isn't available on this system. Install it with your system's package "
            "manager or from Ollama's website, then come back and tick Ollama.");
  EXPECT_EQ(window.rejection("pick_files"),
            "Choosing files isn't available on this system: there is no desktop session.");
  EXPECT_EQ(window.rejection("pick_folder"),
            "Choosing files isn't available on this system: there is no desktop session.");

  // The pictures folder.
  const auto folder = s.box.root() / "home" / "Tovan" / "attachments";
  EXPECT_EQ(window.call("list_pictures"), json::array()) << "no folder yet";
  fs::create_directories(folder / "sub.png");
  test::write_file(folder / "Photo.JPG", "old");
  test::write_file(folder / "a.webp", "newer");
  test::write_file(folder / "b.txt", "text");
  test::write_file(folder / ".hidden.jpg", "hid");
  test::write_file(folder / "x.bmp", "bmp");
  fs::create_symlink(folder / "a.webp", folder / "link.png");
  ASSERT_EQ(::mkfifo((folder / "pipe.jpg").c_str(), 0600), 0);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(folder / "Photo.JPG", now - 1h);
  fs::last_write_time(folder / ".hidden.jpg", now - 2h);
  fs::last_write_time(folder / "a.webp", now);
  const auto list = window.call("list_pictures");
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["name"], "a.webp");
  EXPECT_EQ(list[1]["name"], "Photo.JPG");
  EXPECT_EQ(list[2]["name"], ".hidden.jpg");
  EXPECT_EQ(keys_of(sent_value(window, "list_pictures")[0]), (std::vector<std::string>{"name", "when", "size"}));
  EXPECT_EQ(list[0]["size"], 5);
  EXPECT_GT(list[0]["when"].get<int64_t>(), list[1]["when"].get<int64_t>());

  EXPECT_EQ(window.call("picture_data", {{"name", "x.bmp"}}), "data:image/jpeg;base64,Ym1w");
  EXPECT_EQ(window.call("picture_data", {{"name", ".hidden.jpg"}}), "data:image/jpeg;base64,aGlk");
  EXPECT_EQ(window.call("picture_data", {{"name", "a.webp"}}), "data:image/webp;base64,bmV3ZXI=");
  EXPECT_EQ(window.rejection("picture_data", {{"name", "missing.png"}}), "No such file or directory (os error 2)");
  // A link is no picture of the folder, least of all one that leads out of it;
  // a pipe is refused at once.
  fs::create_symlink("/etc/passwd", folder / "passwd.jpg");
  for (const auto* name : {"link.png", "passwd.jpg"})
    EXPECT_EQ(window.rejection("picture_data", {{"name", name}}), "Too many levels of symbolic links (os error 40)")
        << name;
  EXPECT_EQ(window.rejection("picture_data", {{"name", "pipe.jpg"}}), "Invalid argument (os error 22)");
  for (const auto* name : {"../x.jpg", "a/b.jpg", "..\\x.jpg", "C:x.jpg"})
    EXPECT_EQ(window.rejection("picture_data", {{"name", name}}), "not a picture in that folder") << name;
  test::write_file(folder / "huge.png", std::string(32 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(window.rejection("picture_data", {{"name", "huge.png"}}), "That picture is too big to show here.");

  for (const auto* name : {"..\\x.jpg", "a/b.jpg", "C:x.jpg", ".hidden.jpg", "", "sub.png", "link.png"})
    EXPECT_EQ(window.rejection("delete_picture", {{"name", name}}), "not a picture in that folder") << name;
  EXPECT_TRUE(fs::exists(folder / ".hidden.jpg"));
  EXPECT_TRUE(fs::is_directory(folder / "sub.png"));
  EXPECT_TRUE(fs::exists(folder / "a.webp"));
  EXPECT_EQ(window.rejection("delete_picture", {{"name", "missing.png"}}), "No such file or directory (os error 2)");
  EXPECT_EQ(window.call("delete_picture", {{"name", "Photo.JPG"}}), nullptr);
  EXPECT_FALSE(fs::exists(folder / "Photo.JPG"));

  // Saved pictures go to Downloads; a recording to the temporary folder, for this user only.
  const auto downloads = s.box.root() / "home" / "Downloads";
  const auto saved = window.call("save_picture", {{"name", "my: cat?.png"}, {"data", "data:image/png;base64,QUJD"}});
  EXPECT_EQ(saved, (downloads / "my cat.png").string());
  EXPECT_EQ(test::read_file(downloads / "my cat.png"), "ABC");
  EXPECT_EQ(window.call("save_picture", {{"name", "my: cat?.png"}, {"data", "REVG"}}), saved);
  EXPECT_EQ(test::read_file(downloads / "my cat.png"), "DEF");
  EXPECT_EQ(window.call("save_picture", {{"name", ".."}, {"data", "QUJD"}}), (downloads / "Tovan picture.png").string());
  EXPECT_FALSE(window.rejection("save_picture", {{"name", "x.png"}, {"data", "data:,not base64!"}}).empty());

  const auto recording = window.call("save_recording", {{"data", "data:audio/webm;base64,R0hJ"}});
  ASSERT_TRUE(recording.is_string());
  const fs::path recorded = recording.get<std::string>();
  EXPECT_EQ(recorded.parent_path(), s.box.root() / "tmp");
  EXPECT_TRUE(recorded.filename().string().starts_with("tovan-dictation-"));
  EXPECT_EQ(recorded.extension(), ".webm");
  EXPECT_EQ(recorded.filename().string().size(), std::string("tovan-dictation-12345678.webm").size());
  EXPECT_EQ(test::read_file(recorded), "GHI");
  EXPECT_EQ(fs::status(recorded).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(window.call("save_recording", {{"data", "R0hJ"}}), recording);

  EXPECT_TRUE(s.recorder.requests().empty());
}

// With a desktop session and the outside tools on PATH (fakes): the pickers,
// Ollama already there, two graphics cards, and the AI apps of fixture folders.
TEST(PcCommandsProgram, PickersOllamaCardsAndAiApps) {
  Sandbox s;
  s.use_bin();
  const auto calls = s.box.root() / "zenity-calls";
  const auto answer = s.box.root() / "zenity-answer";
  // The fake zenity records its arguments (one per line, then a blank line)
  // and answers with the file's bytes and exit code.
  write_program(s.bin() / "zenity", fmt::format(R"(if [ -e '{1}.stall' ]; then echo $$ > '{1}.pid'; while :; do sleep 1; done; fi
for a in "$@"; do printf '%s\n' "$a" >> '{0}'; done
echo >> '{0}'
cat '{1}.out'
exit $(cat '{1}.code'))",
                                                calls.string(), answer.string()));
  auto answer_with = [&](const std::string& out, int code) {
    test::write_file(answer.string() + ".out", out);
    test::write_file(answer.string() + ".code", std::to_string(code));
  };
  write_program(s.bin() / "ollama", "while :; do sleep 1; done");
  write_program(s.bin() / "claude", "exit 0");
  write_program(s.bin() / "nvidia-smi", R"(case "$1" in
  --query-gpu=memory.*) printf '1000, 8192\n3000, 8192\n' ;;
  *) printf 'NVIDIA RTX A4000, 35, 61, [N/A], 140.00, 40\nNVIDIA T400, 1, 2, 3, 4, 5\n' ;;
esac)");
  s.box.set_env("DISPLAY", ":99");
  const auto data = s.box.root() / "data";
  const auto home_data = s.box.root() / "home" / ".local" / "share";
  s.box.set_env("XDG_DATA_DIRS", data.string() + ":" + (home_data / "flatpak/exports/share").string());
  write_entry(data / "applications/ollama.desktop", "Ollama version 0.5.1");
  write_entry(data / "applications/lm.desktop", "LM Studio 0.3.5");
  write_entry(data / "applications/help.desktop", "Claude Help");
  write_entry(data / "applications/cleaner.desktop", "Llama Cleaner");
  write_entry(data / "applications/gpt.desktop", "GPT4All");
  write_entry(home_data / "flatpak/exports/share/applications/gpt.desktop", "GPT4All");
  write_entry(home_data / "flatpak/exports/share/applications/chatgpt.desktop", "OpenAI.ChatGPT-Desktop");
  write_entry(home_data / "applications/claude.desktop", "Claude");
  fs::create_directory_symlink(data / "applications", data / "applications/loop");
  fs::create_directory_symlink(home_data / "applications", home_data / "applications/loop");

  // A running program named ollama.
  const pid_t ollama = s.box.start({}, "ollama", s.bin() / "ollama");
  test::WindowClient window(s.box);
  ASSERT_TRUE(window.ready()) << window.failure();

  // Pickers: cancelled, three files in order, a leading blank kept, a folder, a picture.
  answer_with("", 1);
  EXPECT_EQ(window.call("pick_files"), json::array());
  EXPECT_EQ(window.call("pick_folder"), "");
  EXPECT_EQ(window.call("pick_picture"), "");
  answer_with("/tmp/c.txt\n/tmp/a b.txt\n /tmp/lead.txt\n", 0);
  EXPECT_EQ(window.call("pick_files"), (json{"/tmp/c.txt", "/tmp/a b.txt", " /tmp/lead.txt"}));
  answer_with("/home/x/My Folder \n", 0);
  EXPECT_EQ(window.call("pick_folder"), "/home/x/My Folder ");
  answer_with("/tmp/\xff.png\n", 0);
  EXPECT_FALSE(window.rejection("pick_picture").empty());
  const auto recorded = test::read_file(calls);
  EXPECT_EQ(recorded,
            "--file-selection\n--multiple\n--separator=\n\n--title=Send files\n\n"
            "--file-selection\n--directory\n--title=The folder the Claude CLI works in\n\n"
            "--file-selection\n--title=Send a picture to this chat\n"
            "--file-filter=Pictures | *.png *.jpg *.jpeg *.gif *.webp *.bmp\n\n"
            "--file-selection\n--multiple\n--separator=\n\n--title=Send files\n\n"
            "--file-selection\n--directory\n--title=The folder the Claude CLI works in\n\n"
            "--file-selection\n--title=Send a picture to this chat\n"
            "--file-filter=Pictures | *.png *.jpg *.jpeg *.gif *.webp *.bmp\n\n");

  const auto pics = s.box.root() / "pics";
  fs::create_directories(pics);
  test::write_file(pics / "p.BMP", "ABC");
  test::write_file(pics / "p.heic", "ABC");
  test::write_file(pics / "big.png", std::string(32 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(window.call("picked_picture_data", {{"path", (pics / "p.BMP").string()}}), "data:image/bmp;base64,QUJD");
  EXPECT_EQ(window.call("picked_picture_data", {{"path", (pics / "p.heic").string()}}), "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(window.rejection("picked_picture_data", {{"path", (pics / "none.png").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(window.rejection("picked_picture_data", {{"path", (pics / "big.png").string()}}),
            "That picture is too big to show here.");

  EXPECT_EQ(window.call("install_ollama"), "Ollama is already on this PC. Start it and it appears above.");
  EXPECT_TRUE(s.recorder.requests().empty());

  const auto stats = window.call("pc_stats");
  EXPECT_EQ(keys_of(stats), k_stats_keys);
  EXPECT_EQ(stats["vram_used"], 3.90625);
  EXPECT_EQ(stats["vram_total"], 16.0);
  EXPECT_EQ(stats["gpu_name"], "NVIDIA RTX A4000");
  EXPECT_TRUE(stats["gpu_power"].is_null());
  EXPECT_EQ(stats["gpu_power_limit"], 140.0);
  const auto route = json::parse(s.stats(k_code).body, nullptr, false);
  EXPECT_EQ(route["vram_total"], 16.0);
  EXPECT_EQ(route["gpu_fan"], 40.0);

  json apps;
  test::wait_until([&] {
    apps = window.call("ai_apps");
    return apps.is_array() && std::any_of(apps.begin(), apps.end(), [](const json& a) {
             return a["id"] == "ollama" && a["running"] == true;
           });
  });
  // Other programs on this machine may be running under these names too:
  // only Ollama's flag is the test's own.
  ASSERT_TRUE(apps.is_array());
  for (size_t i = 1; i < apps.size(); ++i)
    EXPECT_FALSE(apps[i]["running"] == true && apps[i - 1]["running"] == false) << "running apps come first";
  std::vector<std::string> rows;
  for (const auto& a : apps)
    rows.push_back(fmt::format("{}|{}|{}|{}", a["id"].get<std::string>(), a["name"].get<std::string>(),
                               a["where_found"].get<std::string>(), a["control"].get<std::string>()));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "chatgpt-desktop|ChatGPT Desktop|Flatpak app|api",
                      "claude-code|Claude Code|" + (s.bin() / "claude").string() + "|full",
                      "claude-desktop|Claude Desktop|" + (home_data / "applications/claude.desktop").string() + "|full",
                      "gpt4all|GPT4All|Flatpak app|none",
                      "lm-studio|LM Studio|installed program|none",
                      "ollama|Ollama|installed program|full",
                  }));
  EXPECT_EQ(keys_of(sent_value(window, "ai_apps")[0]),
            (std::vector<std::string>{"id", "name", "where_found", "running", "control"}));
  ::kill(-ollama, SIGKILL);

  // A dialog has no time limit, but it ends with the program.
  test::write_file(answer.string() + ".stall", "");
  auto waiting = std::async(std::launch::async, [&] { return window.invoke("pick_files", json::object(), 60s); });
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(answer.string() + ".pid").ends_with('\n'); }));
  const pid_t dialog = std::stoi(test::read_file(answer.string() + ".pid"));
  EXPECT_TRUE(alive(dialog));
  ::kill(window.pid(), SIGKILL);
  EXPECT_FALSE(waiting.get().ok);
  EXPECT_TRUE(test::wait_until([&] { return !alive(dialog); }));
}

// Stops whatever runs from the program file when the test ends.
struct StopProcessesOf {
  fs::path program;
  static std::vector<pid_t> processes_of(const fs::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(entry.path() / "exe", link_ec) == program) out.push_back(std::stoi(name));
    }
    return out;
  }
  ~StopProcessesOf() {
    for (pid_t pid : processes_of(program)) ::kill(pid, SIGKILL);
  }
};

TEST(PcCommandsProgram, UpdatesAreCheckedDownloadedAndInstalledOnlyWhenSigned) {
  test::UpdateSigner signer;
  test::FakeUpdateService service;
  Sandbox s(json{{"services", {{"update", service.base_url()}}},
                 {"timings", {{"update_first_check", 3'600'000}, {"update_exit_delay", 200}}},
                 {"update_public_key", signer.public_key_hex()}});
  // A copy of the program in the test's folder is what gets replaced; the
  // update is a small stand-in that records how it was started.
  const auto program = s.bin() / "tovan-desktop";
  fs::create_directories(program.parent_path());
  fs::copy_file(test::program_path(), program);
  StopProcessesOf stop{program};
  auto bytes = test::read_file(TOVAN_RECORD_START);
  bytes.resize(std::max<size_t>(bytes.size(), 600'000), '\0');
  const auto started = s.box.root() / "started";
  s.box.set_env("TOVAN_RECORD_START", started.string());
  const auto url = service.offer("tovan-desktop-0.8.28", bytes, signer);
  service.manifest("0.8.28", url);

  test::ScopedEnv use_copy("TOVAN_BINARY", program.c_str());
  test::WindowClient window(s.box);
  ASSERT_TRUE(window.ready()) << window.failure();

  const auto status = window.call("check_update");
  EXPECT_EQ(keys_of(sent_value(window, "check_update")), (std::vector<std::string>{"current", "latest", "state", "percent", "message", "url"}));
  EXPECT_EQ(status["latest"], "0.8.28");
  EXPECT_EQ(status["state"], "available");
  EXPECT_EQ(status["url"], url);

  EXPECT_EQ(window.rejection("download_update", {{"url", "http://127.0.0.1:1/elsewhere/tovan"}}),
            "Updates only come from 127.0.0.1.");
  const auto saved = window.invoke("download_update", {{"url", url}}, 120s);
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  ASSERT_TRUE(saved.value.is_string());
  EXPECT_EQ(test::read_file(saved.value.get<std::string>()), bytes);

  // Unsigned: refused, and the program keeps running.
  const auto unsigned_file = s.box.root() / "unsigned";
  test::write_file(unsigned_file, bytes);
  EXPECT_EQ(window.rejection("install_update", {{"path", unsigned_file.string()}}),
            "The update has no signature, so it wasn't installed.");
  EXPECT_TRUE(window.call("get_logs").is_array());

  // The install runs on the window's thread: a pipe held it (and every quick
  // command) until a writer came, a large file was read whole before its
  // signature was looked for. The signature is looked for first, only regular
  // files are read, and none over 256 MiB.
  test::TempDir special_dir;
  for (const auto& special : test::make_special_files(special_dir.path(), ".bin", 300ull << 20)) {
    test::write_file(special.path.string() + ".sig", std::string(64, 's'));
    const std::string want = special.kind == "huge" ? "The downloaded update looks wrong — check for updates again."
                             : special.kind == "socket"
                                 ? "Couldn't read the update: No such device or address (os error 6)"
                                 : "Couldn't read the update: Invalid argument (os error 22)";
    EXPECT_EQ(window.rejection("install_update", {{"path", special.path.string()}}), want) << special.kind;
    EXPECT_TRUE(window.call("get_state").is_object()) << special.kind;
  }
  const auto pipe_signed = special_dir / "pipe-signed.bin";
  test::write_file(pipe_signed, bytes);
  ASSERT_EQ(::mkfifo((pipe_signed.string() + ".sig").c_str(), 0600), 0);
  EXPECT_EQ(window.rejection("install_update", {{"path", pipe_signed.string()}}),
            "The update has no signature, so it wasn't installed.");

  EXPECT_EQ(window.invoke("install_update", {{"path", saved.value.get<std::string>()}}, 120s).value, nullptr);
  EXPECT_EQ(s.box.wait(window.pid(), 60s), 0);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(started); }, 30s));
  const auto args = test::read_file(started);
  EXPECT_EQ(args.substr(args.find('\n') + 1), "--after-update\n");
  EXPECT_EQ(test::read_file(program), bytes);
  EXPECT_TRUE(fs::exists(s.bin() / "tovan-desktop.old.exe"));
}

}  // namespace
}  // namespace tovan
