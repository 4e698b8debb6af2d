#pragma once
// Cursor as the tests see it: a state.vscdb built with SQLite (both tables,
// rollback or WAL journal), the Agents window as a scene, and a desktop that
// plays Cursor answering: a message sent in the window is written to the
// database on a connection of its own, as Cursor would.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/simulated_desktop.h"
#include "support/desktop_scene.h"

struct sqlite3;

namespace tovan::test {

class CursorStateDb {
 public:
  // Creates state.vscdb under appdata/Cursor/User/globalStorage.
  explicit CursorStateDb(const std::filesystem::path& appdata, bool wal = false);
  ~CursorStateDb();
  CursorStateDb(const CursorStateDb&) = delete;
  CursorStateDb& operator=(const CursorStateDb&) = delete;

  const std::filesystem::path& path() const { return path_; }

  struct Header {
    std::string id;
    std::optional<int64_t> created = 1'000;
    std::optional<int64_t> updated = 2'000;
    std::optional<int64_t> archived{};
    std::optional<int64_t> subagent{};
    std::optional<std::string> value{};  // the header JSON text; nullopt: NULL
  };
  void header(const Header& h);
  // A header whose JSON is {"name": name}.
  void chat(std::string id, std::string name, int64_t updated = 2'000);
  // cursorDiskKV: the value as TEXT, or as a BLOB.
  void kv(const std::string& key, const std::string& value, bool blob = false);
  // composerData of a chat: status, model and the bubbles' ids in order.
  void composer(const std::string& id, const std::vector<std::string>& bubbles, std::string status = "completed",
                std::optional<std::string> model = std::string("gpt-5"));
  void bubble(const std::string& composer, const std::string& bubble, const nlohmann::json& value, bool blob = false);
  void exec(const std::string& sql);

  // A second connection holding BEGIN EXCLUSIVE until release_lock.
  void hold_lock();
  void release_lock();

 private:
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3* locker_ = nullptr;
};

// Cursor's Agents window (window id 300): sidebar Buttons named by the chats'
// titles ("chat-<n>"), "New Chat" ("new"), the ComboBox "Prompt" ("prompt"),
// the send button ("send"), the open chat's tab panel, approval buttons.
struct CursorSceneOptions {
  std::vector<std::pair<std::string, std::string>> chats{};  // (composer id, title)
  std::string open_chat{};   // composer id whose tab panel shows
  int offscreen_chat = -1;   // this sidebar entry is scrolled out of view (empty rectangle)
  bool new_chat_late = false;  // no "New Chat" yet: the test draws it (k_new_chat_drawn)
  bool value_box = true;     // the Prompt offers the Value pattern
  bool box_read_only = false;
  bool send_button = true;
  std::string send_name = " send ⏎ ";
  bool cloud = false;        // a new chat starts set to Cloud
  bool this_pc = true;       // Cloud opens the choice "This PC"
  bool decoys = true;        // a hidden "Cursor Agents" and a "Cursor Agents - x" window first
  std::vector<std::string> approvals{};
};
DesktopScene cursor_scene(const CursorSceneOptions& options = {});
// Scene actions that draw "New Chat" in the window.
nlohmann::json new_chat_drawn();
// Renaming in the window of cursor_scene: "Chat actions" ("actions") opens a
// menu with "Rename" ("rename"), which opens the name box "Tab name"
// ("tab-name"); with writes_after, the first Enter has Cursor write `name` as
// the chat's name into the database that much later, else nothing is written.
void add_cursor_rename(DesktopScene& scene, const std::filesystem::path& db, const std::string& chat,
                       std::optional<int64_t> writes_after, const std::string& name);

// Cursor answering through the scene itself, as a scene file does for the
// program: the window of cursor_scene with "Plan" (c1) open; a new chat
// started with a paste and Enter becomes k_scene_chat ("Phone chat", shown at
// once) and gets `first`; the next message sent with the send button goes
// into it and gets `then`. Empty answers: Cursor never answers.
inline constexpr const char* k_scene_chat = "phone-1";
DesktopScene cursor_answering_scene(const std::filesystem::path& db, std::vector<std::string> first,
                                    std::vector<std::string> then, int64_t answer_after_ms = 6'000);

// A desktop that forwards to a simulated one and, at every pause, plays
// Cursor: each message sent in the window since the last pause (the box's
// text taken by the send button, or the clipboard's text at Enter) runs the
// next script step; `later` runs scene actions once the virtual clock
// reaches their time.
struct CursorReply {
  std::optional<std::string> new_chat{};  // a composerHeaders row for a new chat with this id
  std::string chat{};                     // else the chat it goes into
  std::vector<std::string> answers{};     // assistant bubbles; empty: never answers
  int64_t after_ms = 6'000;               // virtual time before the answer
};

class CursorPlayer;
std::shared_ptr<platform::Desktop> cursor_playing_desktop(std::shared_ptr<platform::SimulatedDesktop> scene,
                                                          const std::filesystem::path& db,
                                                          std::vector<CursorReply> script,
                                                          std::shared_ptr<std::vector<std::string>> sent,
                                                          std::vector<std::pair<int64_t, nlohmann::json>> later = {});

}  // namespace tovan::test
