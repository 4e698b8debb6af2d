/*
 * Builds a pretend Cursor out of two halves: a SQLite state database and a simulated Agents
 * window. CursorStateDb fills the database, while cursor_scene() and the functions built on it lay
 * out the window and its reactions. CursorPlayer joins the halves by wrapping the simulated
 * desktop: each pause() looks for newly sent text, writes it to the database as a message, and
 * writes the scripted answers once the scene's clock reaches them. The player and CursorStateDb
 * use separate connections and meet only in the database file, so the tables must exist before the
 * player writes.
 */
#include "cursor_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>

#include <fmt/format.h>

namespace tovan::test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The message is copied before sqlite3_free() releases it. ASSERT_EQ only leaves this function, so
// a failure is recorded and the caller carries on; it also requires the return type to be void.
void run(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string text = error ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

// One statement with text, blob, integer or NULL parameters.
struct Param {
  enum Kind { null, text, blob, integer } kind = null;
  std::string bytes{};
  int64_t number = 0;
};
Param text(std::string s) { return {Param::text, std::move(s)}; }
Param blob(std::string s) { return {Param::blob, std::move(s)}; }
// An empty optional becomes a default Param, which binds as SQL NULL. That keeps "not set"
// distinct from a stored 0.
Param integer(std::optional<int64_t> n) { return n ? Param{Param::integer, {}, *n} : Param{}; }
Param maybe_text(std::optional<std::string> s) { return s ? text(std::move(*s)) : Param{}; }

// Binds params[i] to ?i+1, as SQLite counts parameters from 1; a statement may use one number
// several times. Only SQLITE_DONE passes, so this is for statements that return no rows.
void write(sqlite3* db, const std::string& sql, const std::vector<Param>& params) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    int at = static_cast<int>(i) + 1;
    switch (p.kind) {
      case Param::null: sqlite3_bind_null(st, at); break;
      case Param::text: sqlite3_bind_text(st, at, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT); break;
      case Param::blob: sqlite3_bind_blob(st, at, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT); break;
      case Param::integer: sqlite3_bind_int64(st, at, p.number); break;
    }
  }
  int rc = sqlite3_step(st);
  // The message is taken before finalize, while it still belongs to the step, and the check comes
  // after finalize so that a failure does not leave the statement open.
  std::string error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  ASSERT_EQ(rc, SQLITE_DONE) << error;
}

// Gives nullopt when the key has no row or the query cannot be prepared. Text and blob values are
// both read as raw bytes.
std::optional<std::string> read_kv(sqlite3* db, const std::string& key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM cursorDiskKV WHERE key = ?1", -1, &st, nullptr) != SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite returns a null pointer for a zero-length blob or a NULL value, so such a row yields
    // an empty string and not nullopt.
    auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
    out = std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

// The caller owns the connection and must close it. The busy timeout makes a statement wait up to
// ten seconds for another connection's lock before it gives SQLITE_BUSY, which matters as several
// connections work on the same file.
sqlite3* open_rw(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_busy_timeout(db, 10'000);
  return db;
}

}  // namespace

CursorStateDb::CursorStateDb(const fs::path& appdata, bool wal) {
  auto folder = appdata / "Cursor" / "User" / "globalStorage";
  fs::create_directories(folder);
  path_ = folder / "state.vscdb";
  db_ = open_rw(path_);
  if (wal) run(db_, "PRAGMA journal_mode=WAL");
  // The REPLACE clause makes a plain INSERT overwrite the row that has the same key. kv() and
  // CursorPlayer::append() depend on it to rewrite a chat's record.
  run(db_, "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  // A second header for the same composerId replaces the whole row, so columns not given the
  // second time do not keep their old values.
  run(db_,
      "CREATE TABLE IF NOT EXISTS composerHeaders (composerId TEXT PRIMARY KEY ON CONFLICT REPLACE, createdAt "
      "INTEGER, lastUpdatedAt INTEGER, isArchived INTEGER, isSubagent INTEGER, value TEXT)");
}

// The locking connection is rolled back and closed first, then the main one.
CursorStateDb::~CursorStateDb() {
  release_lock();
  sqlite3_close_v2(db_);
}

void CursorStateDb::header(const Header& h) {
  write(db_, "INSERT INTO composerHeaders VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {text(h.id), integer(h.created), integer(h.updated), integer(h.archived), integer(h.subagent),
         maybe_text(h.value)});
}

// The name is stored inside the JSON value: chat("c1", "Plan") writes {"name":"Plan"}. The
// conversation itself is a separate record, written by composer().
void CursorStateDb::chat(std::string id, std::string name, int64_t updated) {
  header({.id = std::move(id), .updated = updated, .value = Json{{"name", std::move(name)}}.dump()});
}

// The value column has BLOB affinity, so SQLite converts nothing: as_blob decides whether a reader
// finds a blob or text.
void CursorStateDb::kv(const std::string& key, const std::string& value, bool as_blob) {
  write(db_, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", {text(key), as_blob ? blob(value) : text(value)});
}

// Writes the list of bubble ids, not their contents, which bubble() adds. With id "c1" and bubble
// "b1" the key is "composerData:c1" and the list holds {"bubbleId":"b1","type":1}. Without a model
// the modelConfig key is left out entirely.
void CursorStateDb::composer(const std::string& id, const std::vector<std::string>& bubbles, std::string status,
                             std::optional<std::string> model) {
  Json headers = Json::array();
  for (const auto& b : bubbles) headers.push_back({{"bubbleId", b}, {"type", 1}});
  Json data = {{"status", std::move(status)}, {"fullConversationHeadersOnly", headers}};
  if (model) data["modelConfig"] = {{"modelName", *model}};
  kv("composerData:" + id, data.dump());
}

void CursorStateDb::bubble(const std::string& composer, const std::string& bubble, const Json& value, bool as_blob) {
  kv(fmt::format("bubbleId:{}:{}", composer, bubble), value.dump(), as_blob);
}

void CursorStateDb::exec(const std::string& sql) { run(db_, sql); }

// The lock sits on a second connection so that db_ stays outside the transaction. Until
// release_lock(), writes through db_ wait out the busy timeout and then fail too. Under WAL,
// readers still get through. A second call changes nothing.
void CursorStateDb::hold_lock() {
  if (locker_) return;
  locker_ = open_rw(path_);
  run(locker_, "BEGIN EXCLUSIVE");
}

void CursorStateDb::release_lock() {
  if (!locker_) return;
  run(locker_, "ROLLBACK");
  sqlite3_close_v2(locker_);
  locker_ = nullptr;
}

DesktopScene cursor_scene(const CursorSceneOptions& o) {
  // new_chat_drawn(), add_cursor_rename() and cursor_answering_scene() spell this id out as 300,
  // so all of them must change together.
  constexpr platform::WindowId k_window = 300;
  // The conversation above the typing box: a click on the box lands on the box.
  auto panel = [](const std::string& id) {
    // The id is "panel" whichever chat is open, so a reaction can remove the current conversation
    // without knowing it. Only the automation id names the chat.
    return SceneElement::group("Conversation")
        .id("panel")
        .automation_id("tabpanel-project-conversations-" + id)
        .rect(300, 0, 1400, 740);
  };
  std::vector<SceneElement> elements;
  auto new_chat = SceneElement::button("New Chat").id("new").rect(10, 40, 200, 80);
  if (!o.new_chat_late) elements.push_back(new_chat);
  for (size_t i = 0; i < o.chats.size(); ++i) {
    auto entry = SceneElement::button(o.chats[i].second).id(fmt::format("chat-{}", i));
    // Rows are 36 high and start 40 apart: the third chat, i = 2, spans 180 to 216. The offscreen
    // entry gets a rectangle of no height above the window instead.
    const int32_t top = 100 + 40 * static_cast<int32_t>(i);
    if (static_cast<int>(i) == o.offscreen_chat) entry.rect(10, -40, 290, -40);
    else entry.rect(10, top, 290, top + 36);
    elements.push_back(std::move(entry));
  }
  if (!o.open_chat.empty()) elements.push_back(panel(o.open_chat));
  SceneElement prompt(50003, "Prompt", "combo box");
  prompt.id("prompt").rect(340, 760, 1280, 840).sends_on_enter();
  if (o.value_box) prompt.patterns({"value"});
  if (o.box_read_only) prompt.read_only();
  elements.push_back(std::move(prompt));
  if (o.send_button) elements.push_back(SceneElement::button(o.send_name).id("send").rect(1290, 780, 1340, 820));
  // Buttons are 100 wide with a gap of 20, so the second spans 520 to 620.
  for (size_t i = 0; i < o.approvals.size(); ++i)
    elements.push_back(SceneElement::button(o.approvals[i])
                           .id(fmt::format("approve-{}", i))
                           .rect(400 + 120 * static_cast<int32_t>(i), 600, 500 + 120 * static_cast<int32_t>(i), 640));
  if (o.cloud) elements.push_back(SceneElement::button("Cloud").id("cloud").rect(340, 720, 420, 750));

  DesktopScene scene;
  // One decoy has the exact title but is not visible, the other has a longer title that starts the
  // same way. Both share the real window's process and come before it, so picking the first match
  // by process or by title prefix finds the wrong window.
  if (o.decoys) {
    scene.window({.id = 301, .title = "Cursor Agents", .pid = 77, .visible = false});
    scene.window({.id = 302, .title = "Cursor Agents - settings", .pid = 77});
  }
  scene.window({.id = k_window, .title = "Cursor Agents", .rect = {0, 0, 1400, 900}, .pid = 77}, std::move(elements));
  scene.process(77, "/opt/cursor/cursor");
  scene.react("invoke", "send", Json::array({{{"take", "prompt"}}}));
  // Choosing a chat swaps the panel: the old one is removed before the new one is added, because
  // both carry the same id.
  for (size_t i = 0; i < o.chats.size(); ++i)
    scene.react("invoke", fmt::format("chat-{}", i),
                Json::array({{{"remove", "panel"}}, {{"add", panel(o.chats[i].first).json()}, {"window", k_window}}}));
  // This reaction answers a click, not an invoke, and without this_pc the Cloud button is drawn
  // but clicking it brings up nothing.
  if (o.cloud && o.this_pc)
    scene.react("click", "cloud",
                Json::array({{{"add", SceneElement::button("This PC").id("this-pc").rect(340, 680, 420, 710).json()},
                              {"window", k_window}}}));
  return scene;
}

// The same button, id and place that cursor_scene() leaves out under new_chat_late, as an action
// list that draws it later.
Json new_chat_drawn() {
  return Json::array({{{"add", SceneElement::button("New Chat").id("new").rect(10, 40, 200, 80).json()}, {"window", 300}}});
}

// Each step draws what the next one needs: the actions button brings the Rename item, and Rename
// brings the name field. Enter then updates the chat's header row. Without writes_after the
// controls still work but the database never changes.
void add_cursor_rename(DesktopScene& scene, const fs::path& db, const std::string& chat,
                       std::optional<int64_t> writes_after, const std::string& name) {
  scene.add(300, SceneElement::button("Chat actions").id("actions").patterns({"expand_collapse"}).rect(1300, 10, 1340, 40));
  scene.react("invoke", "actions",
              Json::array({{{"add", SceneElement::menu_item("Rename").id("rename").rect(1200, 50, 1340, 80).json()},
                            {"window", 300}}}));
  scene.react("invoke", "rename",
              Json::array({{{"add", SceneElement::edit("Tab name").id("tab-name").value("Plan").rect(400, 10, 900, 40).json()},
                            {"window", 300}}}));
  // The "with" list fills ?1 with the name and ?2 with the chat. json_object() builds a fresh
  // value, so anything else in the header's JSON is dropped.
  if (writes_after)
    scene.react("key", "Enter",
                Json::array({{{"sqlite", db.string()},
                              {"run", Json::array({{{"sql", "UPDATE composerHeaders SET value = json_object('name', ?1) "
                                                             "WHERE composerId = ?2"},
                                                    {"with", Json::array({name, chat})}}})}}}),
                *writes_after, true);
}

// Plays two turns in the same chat. The first is sent with Enter in the box and creates the chat,
// so it carries a new chat name; the second goes through the send button and needs none.
DesktopScene cursor_answering_scene(const fs::path& db, std::vector<std::string> first, std::vector<std::string> then,
                                    int64_t answer_after_ms) {
  auto scene = cursor_scene({.chats = {{"c1", "Plan"}}, .open_chat = "c1"});
  const auto shown = SceneElement::group("Conversation")
                         .id("panel")
                         .automation_id(std::string("tabpanel-project-conversations-") + k_scene_chat)
                         .rect(300, 0, 1400, 740);
  // Only an Enter that reaches the box sends: one typed into another window sends nothing.
  add_cursor_turn(scene, "key", "Enter@prompt",
                  {.db = db.string(), .chat = k_scene_chat, .new_chat_name = "Phone chat",
                   .answers = std::move(first), .answer_after_ms = answer_after_ms});
  // Enter also replaces the panel of "c1" with that of the new chat, so the window shows the
  // conversation the answers are written to. It keeps the id "panel", which the chat entries'
  // reactions remove.
  scene.react("key", "Enter@prompt", Json::array({{{"remove", "panel"}}, {{"add", shown.json()}, {"window", 300}}}), 0,
              true);
  add_cursor_turn(scene, "invoke", "send",
                  {.db = db.string(),
                   .chat = k_scene_chat,
                   .answers = std::move(then),
                   .answer_after_ms = answer_after_ms});
  return scene;
}

// ---- Cursor answering ----

class CursorPlayer final : public platform::Desktop {
 public:
  // The times in later are points on the scene's clock, not delays from construction. sent may be
  // null when the caller does not need the texts.
  CursorPlayer(std::shared_ptr<platform::SimulatedDesktop> scene, fs::path db, std::vector<CursorReply> script,
               std::shared_ptr<std::vector<std::string>> sent, std::vector<std::pair<int64_t, Json>> later)
      : scene_(std::move(scene)), db_(std::move(db)), script_(std::move(script)), sent_(std::move(sent)),
        later_(std::move(later)) {}

  // These calls pass straight through to the scene. pause() is the one override that adds
  // behaviour.
  bool drives_windows() const override { return true; }
  std::vector<platform::WindowInfo> windows() override { return scene_->windows(); }
  platform::DesktopResult<std::string> process_image(platform::ProcessId pid) override { return scene_->process_image(pid); }
  platform::DesktopResult<void> restore_window(platform::WindowId w) override { return scene_->restore_window(w); }
  platform::DesktopResult<void> set_foreground(platform::WindowId w) override { return scene_->set_foreground(w); }
  std::optional<platform::WindowId> foreground_window() override { return scene_->foreground_window(); }
  platform::DesktopResult<std::vector<platform::ElementRef>> window_elements(platform::WindowId w) override {
    return scene_->window_elements(w);
  }
  platform::DesktopResult<platform::ElementRef> focused_element() override { return scene_->focused_element(); }
  platform::DesktopResult<void> key_down(const platform::Key& k) override { return scene_->key_down(k); }
  platform::DesktopResult<void> key_up(const platform::Key& k) override { return scene_->key_up(k); }
  platform::DesktopResult<void> move_mouse(int32_t x, int32_t y) override { return scene_->move_mouse(x, y); }
  platform::DesktopResult<void> left_click() override { return scene_->left_click(); }
  platform::DesktopResult<void> wheel(int32_t n) override { return scene_->wheel(n); }
  platform::DesktopResult<void> open_clipboard() override { return scene_->open_clipboard(); }
  platform::DesktopResult<void> close_clipboard() override { return scene_->close_clipboard(); }
  platform::DesktopResult<void> put_clipboard_text(std::string_view t) override { return scene_->put_clipboard_text(t); }
  platform::DesktopResult<void> register_history_exclusion() override { return scene_->register_history_exclusion(); }
  platform::DesktopResult<void> put_history_exclusion() override { return scene_->put_history_exclusion(); }
  platform::DesktopResult<void> put_clipboard_files(const std::vector<fs::path>& f) override {
    return scene_->put_clipboard_files(f);
  }
  platform::DesktopResult<std::optional<std::string>> clipboard_text() override { return scene_->clipboard_text(); }
  platform::DesktopResult<std::string> store_app_id(std::string_view p, int64_t l) override {
    return scene_->store_app_id(p, l);
  }
  platform::DesktopResult<void> start_store_app(std::string_view id) override { return scene_->start_store_app(id); }
  bool program_file_exists(const fs::path& p) override { return scene_->program_file_exists(p); }
  platform::DesktopResult<void> start_program(const fs::path& p) override { return scene_->start_program(p); }
  int64_t now() override { return scene_->now(); }

  // Time passes in the scene first, outside the lock. Then new messages, later actions and due
  // answers are handled, in that order. Nothing is played between pauses: an answer due at 1500 is
  // written by the first pause that ends at 1500 or after.
  void pause(int64_t ms) override {
    scene_->pause(ms);
    std::lock_guard lock(mutex_);
    auto taken = scene_->taken();
    // What the box sent: its text taken by the send button or by Enter in it.
    for (; taken_seen_ < taken.size(); ++taken_seen_) on_sent(taken[taken_seen_].text);
    // Read after on_sent(), so a reply with no delay is already due and gets written in this same
    // pause.
    int64_t at = scene_->now();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->first <= at) {
        (void)scene_->act(it->second.dump());
        it = later_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->first <= at) {
        answer(it->second);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // Each message uses up one script entry. Once the script has run out, further texts are still
  // recorded in sent_ but leave the database alone.
  void on_sent(const std::string& text) {
    if (sent_) sent_->push_back(text);
    if (step_ >= script_.size()) return;
    CursorReply reply = script_[step_++];
    sqlite3* db = open_rw(db_);
    std::string chat = reply.new_chat.value_or(reply.chat);
    // ?2 fills both createdAt and lastUpdatedAt. It lies 10,000 ahead of the scene's clock, so the
    // new chat counts as newer than rows stamped with the present time.
    if (reply.new_chat)
      write(db, "INSERT INTO composerHeaders VALUES (?1, ?2, ?2, NULL, NULL, ?3)",
            {text_param(chat), integer(scene_->now() + 10'000), text_param(Json{{"name", "Phone chat"}}.dump())});
    // The chat stays "generating" until answer() runs, and for good if the reply has no answers.
    append(db, chat, {{"type", 1}, {"text", text}}, "generating");
    sqlite3_close_v2(db);
    if (!reply.answers.empty()) due_.emplace_back(scene_->now() + reply.after_ms, reply);
  }

  void answer(const CursorReply& reply) {
    sqlite3* db = open_rw(db_);
    std::string chat = reply.new_chat.value_or(reply.chat);
    // Only the last answer completes the chat: three answers set "generating", "generating",
    // "completed".
    for (size_t i = 0; i < reply.answers.size(); ++i)
      append(db, chat, {{"type", 2}, {"text", reply.answers[i]}}, i + 1 == reply.answers.size() ? "completed" : "generating");
    sqlite3_close_v2(db);
  }

  // Reads the chat's record, adds one bubble to its list and writes it back, so other fields such
  // as modelConfig survive. A missing or unreadable record starts as an empty object.
  void append(sqlite3* db, const std::string& chat, const Json& bubble, const std::string& status) {
    std::string key = "composerData:" + chat;
    Json data = Json::parse(read_kv(db, key).value_or("{}"), nullptr, false);
    if (!data.is_object()) data = Json::object();
    auto& headers = data["fullConversationHeadersOnly"];
    if (!headers.is_array()) headers = Json::array();
    // The counter runs across all chats of this player, giving "played-1", "played-2" and so on,
    // so one id never serves two bubbles.
    std::string bubble_id = fmt::format("played-{}", ++bubbles_);
    headers.push_back({{"bubbleId", bubble_id}});
    data["status"] = status;
    // The bubble goes in before the record that lists it. The two inserts are separate
    // transactions, and in the other order a reader could find an id with no bubble behind it.
    write(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", {text_param(fmt::format("bubbleId:{}:{}", chat, bubble_id)), text_param(bubble.dump())});
    write(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", {text_param(key), text_param(data.dump())});
  }

  // on_sent() has a parameter called text that hides the free function of that name, so the player
  // builds its parameters through this one.
  static Param text_param(std::string s) { return text(std::move(s)); }

  std::shared_ptr<platform::SimulatedDesktop> scene_;
  fs::path db_;
  std::vector<CursorReply> script_;
  std::shared_ptr<std::vector<std::string>> sent_;
  std::mutex mutex_;
  // step_ is the next script entry and taken_seen_ the number of taken texts already handled. Both
  // only grow, which keeps a text from being played twice.
  size_t step_ = 0, taken_seen_ = 0;
  int bubbles_ = 0;
  std::vector<std::pair<int64_t, CursorReply>> due_;
  std::vector<std::pair<int64_t, Json>> later_;
};

// The caller can keep its own pointers to the scene and to sent, and so inspect both while the
// player is in use.
std::shared_ptr<platform::Desktop> cursor_playing_desktop(std::shared_ptr<platform::SimulatedDesktop> scene,
                                                          const fs::path& db, std::vector<CursorReply> script,
                                                          std::shared_ptr<std::vector<std::string>> sent,
                                                          std::vector<std::pair<int64_t, Json>> later) {
  return std::make_shared<CursorPlayer>(std::move(scene), db, std::move(script), std::move(sent), std::move(later));
}

}  // namespace tovan::test
