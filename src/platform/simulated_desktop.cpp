/*
 * Plays a desktop in memory for tests: windows, elements, keyboard, mouse, clipboard and
 * processes, with no real screen behind them. A JSON scene fills State, and the desktop and
 * element calls then read and change it under one mutex. Failure rules can delay or fail a call by
 * its name. Input triggers the scene's reactions, which wait in a queue ordered by virtual time
 * and run at the end of certain calls or when pause moves the clock. Elements are handed out as
 * keys rather than pointers, so a reference may outlive its node and then reports that the element
 * is gone.
 */
#include "platform/simulated_desktop.h"

#ifdef TOVAN_TEST_HOOKS

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/files.h"
#include "platform/json_text.h"

namespace tovan::platform {

namespace {

using nlohmann::json;

// What a reference answers once its node has been removed from the scene.
const DesktopError k_gone{k_e_element_gone, "The element is no longer available."};
const DesktopError k_no_pattern{k_e_no_interface, "No such interface supported"};
const DesktopError k_bad_window{0x80070578, "Invalid window handle."};
const DesktopError k_clipboard_busy{k_e_access_denied, "Access is denied."};
const DesktopError k_clipboard_not_open{0x8007058A, "Thread does not have a clipboard open."};
const DesktopError k_not_enabled{0x80040200, "The element is not enabled."};
const DesktopError k_no_file{0x80070002, "The system cannot find the file specified."};

// Picks the length by range and spreads the bits over it, six to each following byte. U+00E9 takes
// two bytes: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9. Surrogates and values past U+10FFFF are not
// checked for.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Removes bytes up to and including the first one that is not a UTF-8 continuation byte. From 61
// C3 A9 it drops A9, then C3, and leaves "a". Empty text stays empty. It takes one code point, so
// a combining accent goes without its base letter.
void pop_last_char(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

// The one spelling of a key used in failure rules, the input log and "key" reactions: the name
// when there is one, else the character itself.
std::string key_label(const Key& key) { return key.name.empty() ? utf8_of(key.character) : key.name; }

// Only these keys are remembered as held between key_down and key_up.
bool is_modifier(const Key& key) { return key.name == "Control" || key.name == "Shift" || key.name == "Alt"; }

// Right and bottom lie outside, so neighbours share no point: of rows 0 to 32 and 32 to 64, y = 32
// belongs to the second. An empty rectangle contains nothing, which keeps rows out of view from
// being hit.
bool contains(const Rect& r, int32_t x, int32_t y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// An editable combo box (Chromium's rich text boxes show as one) types like an edit.
constexpr int32_t k_type_combo_box = 50003;

// One element of the scene. Parent and children are linked by key and looked up again when needed,
// so removing a node leaves no dangling pointer in its relatives. Keys start at 1, which leaves 0
// free to mean "none": a parent of 0 marks an element directly under its window.
struct Node {
  uint64_t key = 0;
  std::string id;
  int32_t type = 0;
  std::string name, automation_id, localized_type;
  Rect rect;
  bool enabled = true;
  std::set<std::string> patterns;
  std::string value;
  double range_value = 0;
  bool read_only = false;
  bool enter_sends = false;
  bool all_selected = false;
  std::vector<std::string> attached;
  // Setting this turns the node into a scroll list: only that many children are listed and drawn,
  // starting at scroll_offset.
  std::optional<int> rows_in_view;
  int row_height = 32;
  // Counted in rows, not pixels.
  int scroll_offset = 0;
  std::vector<uint64_t> children;
  uint64_t parent = 0;
  WindowId window = 0;
  bool offscreen = false;
  bool password = false;
  bool focusable = true;
  std::optional<std::vector<int32_t>> runtime_id;  // nullopt: {42, key}
};

// A window with its top elements. shown is whether the window exists for callers at all, while
// info.visible and info.minimised are what it reports about itself. A window with shown false
// stays in the scene, so a later action or launch can bring it up.
struct SimWindow {
  WindowInfo info;
  bool shown = true;
  std::vector<uint64_t> roots;
  std::string window_class;
  std::vector<std::pair<WindowId, std::string>> children;  // child windows and their classes
  bool asleep = false;        // lists no element until a child's accessible object is asked for
  bool needs_switch = false;  // lists no element unless its process runs with the accessibility switch
};

struct SimProcess {
  std::string name, command_line;
};

// When an event named on happens to target, the actions are queued for after_ms of virtual time
// later. A reaction with once set is marked spent when it is queued, not when it runs, so a second
// event in between doesn't queue it again.
struct Reaction {
  std::string on, target;
  int64_t after_ms = 0;
  bool once = false;
  bool spent = false;
  json actions;
};

// What starting an app or program does: the processes in starts appear at once, and the window in
// shows follows after after_ms. If fails is set, the start gives that text as its error and
// neither happens.
struct Launch {
  std::string key;  // app id or program path
  std::optional<WindowId> shows;
  int64_t after_ms = 0;
  std::optional<std::string> fails;
  json starts = json::array();  // processes a launch starts: {"pid", "image", "command_line"}
};

// Writes another program's database as that program would, on a connection
// of its own, all statements in one transaction. A parameter is a JSON
// value, or {"clipboard": true} / {"last_taken": true}, which `text_of` reads.
std::expected<void, std::string> run_sqlite(const json& action,
                                            const std::function<std::optional<std::string>(const json&)>& text_of) {
  std::string file;
  std::vector<std::pair<std::string, json>> statements;
  // The whole action is read before the database is opened, so a malformed one leaves the file
  // untouched.
  try {
    file = action.at("sqlite").get<std::string>();
    for (const auto& statement : action.value("run", json::array()))
      statements.emplace_back(statement.at("sql").get<std::string>(), statement.value("with", json::array()));
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("a sqlite action has a wrong value: {}", e.what()));
  }
  sqlite3* db = nullptr;
  auto close = [&] { sqlite3_close_v2(db); };
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database. A
  // failed open can still hand back a connection, which carries the message and has to be closed;
  // it is null only when memory ran out.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    close();
    return std::unexpected(fmt::format("couldn't open {}: {}", file, error));
  }
  // Up to five seconds of real time, not of the scene's clock, for another connection's lock to
  // clear.
  sqlite3_busy_timeout(db, 5'000);
  auto fail = [&](std::string_view sql) {
    // The message is copied first, because the ROLLBACK that follows would replace it on the
    // connection.
    std::string error = fmt::format("{} in {}", sqlite3_errmsg(db), sql);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    close();
    return std::unexpected(std::move(error));
  };
  // IMMEDIATE takes the write lock at the start, so a busy database shows here and not after some
  // of the statements have run.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("BEGIN IMMEDIATE");
  for (const auto& [sql, params] : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return fail(sql);
    int at = 0;
    for (const auto& p : params) {
      ++at;
      // Objects are resolved through text_of and strings go as they are, both bound as text; whole
      // numbers are bound as integers. Everything else, such as true, 1.5, null or an object
      // text_of doesn't know, becomes NULL.
      std::optional<std::string> text;
      if (p.is_object()) text = text_of(p);
      else if (p.is_string()) text = p.get<std::string>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since text ends with this round of the loop,
      // before the statement is stepped.
      if (text) sqlite3_bind_text(st, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      else if (p.is_number_integer()) sqlite3_bind_int64(st, at, p.get<int64_t>());
      else sqlite3_bind_null(st, at);
    }
    // One step is enough for a statement that writes. One that yields a row is accepted as well,
    // and its further rows are not fetched.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sql);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("COMMIT");
  close();
  return {};
}

}  // namespace

// The whole scene and its rules. Nothing in here locks: callers hold the desktop's mutex_, except
// from_json, which fills the state before anyone else can see it. Pointers into nodes stay good
// while other nodes come and go, because it is a std::map. Pointers into windows do not survive a
// reorder of that vector.
struct SimulatedDesktop::State {
  // Virtual milliseconds. Only advance moves it, so a test that never pauses stays at the same
  // moment however long it really runs.
  int64_t now = 0;
  uint64_t next_key = 1;
  std::map<uint64_t, Node> nodes;
  std::vector<SimWindow> windows;  // Z order, topmost first
  std::map<ProcessId, std::optional<std::string>> processes;  // nullopt: cannot be opened
  std::map<ProcessId, SimProcess> process_info;
  bool locked = false;  // the workstation is locked: no window comes to the front
  // Windows that set_foreground can't bring to the front (another program
  // holds the foreground lock); refuse_all_foreground: every window.
  std::set<WindowId> refuse_foreground;
  bool refuse_all_foreground = false;
  std::optional<WindowId> foreground;
  // Key of the focused node; 0 when nothing has the focus.
  uint64_t focus = 0;
  // The focus each window had when another came to the front: it gets it back.
  std::map<WindowId, uint64_t> window_focus;
  int32_t cursor_x = 0, cursor_y = 0;
  std::set<std::string> held;

  bool clipboard_open = false;
  // Virtual time until which another program has the clipboard. The initial -1 lies before the
  // clock's start, so it is free at first.
  int64_t clipboard_held_until = -1;
  std::optional<std::string> clipboard;
  std::vector<std::string> clipboard_files;
  bool clipboard_excluded = false;

  std::optional<Launch> store_app;
  std::vector<Launch> program_files;
  std::vector<Reaction> reactions;
  std::multimap<int64_t, json> pending;  // actions that fall due at a virtual time

  std::vector<FailRule> failures;
  std::vector<InputLogEntry> log;
  std::vector<TakenMessage> taken;
  std::optional<std::filesystem::path> log_file;

  // ---- lookups ----
  Node* node(uint64_t key) {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : &it->second;
  }
  Node* by_id(std::string_view id) {
    // Ids are not checked for duplicates; the element added first wins, as keys rise and the map
    // is ordered by them. Elements scrolled out of view and those of hidden windows are found too.
    for (auto& [k, n] : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  SimWindow* window(WindowId id) {
    // Finds only windows that are shown, as a real call would. any_window below also finds hidden
    // ones, for actions that show, move or fill them.
    for (auto& w : windows)
      if (w.info.id == id && w.shown) return &w;
    return nullptr;
  }
  SimWindow* any_window(WindowId id) {
    for (auto& w : windows)
      if (w.info.id == id) return &w;
    return nullptr;
  }

  // ---- the scene ----
  std::expected<uint64_t, std::string> add_node(const json& e, uint64_t parent, WindowId win) {
    // Builds the node and everything under it. The caller links the returned key into its parent's
    // children or its window's roots. An element without an id is named after its key: key 7
    // becomes "e7".
    if (!e.is_object()) return std::unexpected("an element is not an object");
    Node n;
    n.key = next_key++;
    n.id = e.value("id", fmt::format("e{}", n.key));
    n.type = e.value("type", 0);
    n.name = e.value("name", "");
    n.automation_id = e.value("automation_id", "");
    n.localized_type = e.value("localized_type", "");
    if (auto r = e.find("rect"); r != e.end()) {
      if (!r->is_array() || r->size() != 4) return std::unexpected(fmt::format("element {}: rect needs four numbers", n.id));
      n.rect = {(*r)[0].get<int32_t>(), (*r)[1].get<int32_t>(), (*r)[2].get<int32_t>(), (*r)[3].get<int32_t>()};
    }
    n.enabled = e.value("enabled", true);
    for (const auto& p : e.value("patterns", json::array())) n.patterns.insert(p.get<std::string>());
    n.value = e.value("value", "");
    n.range_value = e.value("range_value", 0.0);
    n.read_only = e.value("read_only", false);
    n.enter_sends = e.value("enter_sends", false);
    if (e.contains("rows_in_view")) n.rows_in_view = e["rows_in_view"].get<int>();
    n.row_height = e.value("row_height", 32);
    n.scroll_offset = e.value("scroll_offset", 0);
    n.offscreen = e.value("offscreen", false);
    n.password = e.value("password", false);
    n.focusable = e.value("focusable", true);
    if (auto r = e.find("runtime_id"); r != e.end()) n.runtime_id = r->get<std::vector<int32_t>>();
    n.parent = parent;
    n.window = win;
    // Kept because n is moved from on the next line. The node goes into the map before its
    // children are read, so they get higher keys and have a parent to refer to.
    const auto key = n.key;
    nodes.emplace(key, std::move(n));
    for (const auto& c : e.value("children", json::array())) {
      auto child = add_node(c, key, win);
      if (!child) return child;
      nodes[key].children.push_back(*child);
    }
    return key;
  }

  void remove_node(uint64_t key) {
    Node* n = node(key);
    if (!n) return;
    // Walks a copy, because each child erases itself from this node's list as it goes.
    for (auto c : std::vector<uint64_t>(n->children)) remove_node(c);
    if (Node* p = node(n->parent)) std::erase(p->children, key);
    if (SimWindow* w = any_window(n->window)) std::erase(w->roots, key);
    // Neither the current focus nor one remembered for a window in the background may go on naming
    // a removed node.
    if (focus == key) focus = 0;
    std::erase_if(window_focus, [&](const auto& kv) { return kv.second == key; });
    nodes.erase(key);
  }

  // The list's children in view, and where each one is drawn.
  std::pair<size_t, size_t> view_range(const Node& list) const {
    // Half open, first to end. With 10 children, 4 rows in view and offset 3 it gives 3 to 7; with
    // offset 8 it is cut off to 8 to 10. A node that is no scroll list has all its children in
    // view.
    const size_t count = list.children.size();
    if (!list.rows_in_view) return {0, count};
    const size_t first = std::min<size_t>(std::max(list.scroll_offset, 0), count);
    return {first, std::min(count, first + static_cast<size_t>(std::max(*list.rows_in_view, 0)))};
  }
  int max_offset(const Node& list) const {
    // The offset at which the last row is at the bottom: 10 children with 4 in view give 6. Never
    // negative, so it can serve as the upper bound of a clamp. Without rows_in_view it equals the
    // number of children.
    return std::max(0, static_cast<int>(list.children.size()) - list.rows_in_view.value_or(0));
  }

  // A row of a scroll list, or an element inside one.
  bool in_list_row(const Node& n) {
    // Looks two levels up and no further: the parent is the list, or the parent is a row and its
    // parent the list.
    Node* p = node(n.parent);
    if (!p) return false;
    if (p->rows_in_view) return true;
    Node* list = node(p->parent);
    return list && list->rows_in_view;
  }

  Rect rect_of(const Node& n) {
    // Works out where a node is drawn now, since rows move with the scroll offset. Say the list is
    // {10, 100, 210, 228} with rows 32 high and offset 2. Child 3 is the second row in view, so
    // its top is 100 + (3 - 2) * 32 = 132 and it covers {10, 132, 210, 164}. An element {5, 4, 25,
    // 20} inside that row is drawn at {15, 136, 35, 152}.
    Node* p = node(n.parent);
    // An element inside a row of a scroll list is drawn where the row is: its
    // own rectangle counts from the row's top left corner.
    if (p && !p->rows_in_view && n.rect != Rect{}) {
      if (Node* list = node(p->parent); list && list->rows_in_view) {
        const Rect row = rect_of(*p);
        // A row out of view is empty, and so is what lies in it. Adding the offsets would place
        // the element near the screen's corner instead.
        if (row == Rect{}) return row;
        return Rect{row.left + n.rect.left, row.top + n.rect.top, row.left + n.rect.right, row.top + n.rect.bottom};
      }
    }
    if (!p || !p->rows_in_view) return n.rect;
    const auto [first, end] = view_range(*p);
    const auto at = static_cast<size_t>(std::find(p->children.begin(), p->children.end(), n.key) - p->children.begin());
    // Scrolled out above or below. The empty rectangle also keeps mouse hits away from the row.
    if (at < first || at >= end) return Rect{};
    const Rect list = rect_of(*p);
    const int32_t top = list.top + static_cast<int32_t>(at - first) * p->row_height;
    return Rect{list.left, top, list.right, top + p->row_height};
  }

  void list_into(uint64_t key, std::vector<uint64_t>& out) {
    Node* n = node(key);
    if (!n) return;
    // A parent comes before its children and rows out of view are left out. Hit testing and Escape
    // build on this order: the last match is the innermost one.
    out.push_back(key);
    const auto [first, end] = view_range(*n);
    for (size_t i = first; i < end; ++i) list_into(n->children[i], out);
  }
  std::vector<uint64_t> listing(const SimWindow& w) {
    std::vector<uint64_t> out;
    // An empty list is all a caller sees of a sleeping window; wake_accessibility ends that. For
    // needs_switch the process's command line decides, so the window begins to list its elements
    // once the process has been started with the switch.
    if (w.asleep) return out;
    if (w.needs_switch) {
      auto it = process_info.find(w.info.pid);
      if (it == process_info.end() || it->second.command_line.find("force-renderer-accessibility") == std::string::npos)
        return out;
    }
    for (auto r : w.roots) list_into(r, out);
    return out;
  }
  static std::string file_name_of(const std::string& image) {
    // Accepts both separators, so "C:\Apps\a.exe" and "/opt/a.exe" both give "a.exe". Without a
    // separator the whole text is the name.
    const auto slash = image.find_last_of("\\/");
    return slash == std::string::npos ? image : image.substr(slash + 1);
  }
  void add_process(const json& p, std::string_view arguments) {
    const auto pid = p.at("pid").get<ProcessId>();
    // A closed process has no image to read, so process_image refuses it, yet its name and command
    // line are still recorded for processes(). A pid that exists already is overwritten.
    if (p.value("closed", false)) {
      processes[pid] = std::nullopt;
    } else {
      processes[pid] = p.value("image", "");
    }
    SimProcess info;
    info.name = p.value("name", file_name_of(p.value("image", "")));
    info.command_line = p.value("command_line", "");
    // Launch arguments are added to the command line from the scene, with a space only if there
    // was something before: "a.exe" and "--x" give "a.exe --x".
    if (!arguments.empty()) info.command_line += (info.command_line.empty() ? "" : " ") + std::string(arguments);
    process_info[pid] = std::move(info);
  }

  // ---- foreground and focus ----
  // A window coming to the front takes back the focus it had; the window
  // leaving keeps its own for later.
  void bring_forward(WindowId window) {
    if (foreground == window) return;
    if (Node* f = node(focus); f && f->window != window) {
      window_focus[f->window] = focus;
      focus = 0;
      // Looking up a window that never had the focus adds a 0 entry, which no node matches, so the
      // focus stays empty.
      if (Node* back = node(window_focus[window]); back && back->window == window) focus = back->key;
    }
    foreground = window;
  }
  // The element keys reach: the focus, when it lies in the foreground window.
  // A scene that names no foreground window lets keys reach the focus anywhere.
  Node* key_target() {
    Node* f = node(focus);
    if (!f || (foreground && f->window != *foreground)) return nullptr;
    return f;
  }
  static bool takes_typing(const Node& n) { return (n.type == k_type_edit || n.type == k_type_combo_box) && n.enabled; }

  // ---- logging ----
  void note(std::string what) {
    // The file gets one JSON object per line as things happen. A failed write is ignored, and the
    // log in memory still gets the entry.
    if (log_file) {
      const json line = {{"at", now}, {"input", what}};
      (void)append_to_file(*log_file, compact_json(line) + "\n");
    }
    log.push_back({now, std::move(what)});
  }
  void take(Node& box) {
    // Records the box's text and files with the virtual time, then empties the box as a sent
    // message would. It queues no "value" reaction for the emptying.
    TakenMessage m{now, box.id, box.value, box.attached};
    if (log_file) {
      const json line = {{"at", now}, {"taken", {{"element", m.element}, {"text", m.text}, {"files", m.files}}}};
      (void)append_to_file(*log_file, compact_json(line) + "\n");
    }
    taken.push_back(std::move(m));
    box.value.clear();
    box.attached.clear();
    box.all_selected = false;
  }

  // ---- failures ----
  std::optional<FailRule> consult(std::string_view call, std::string_view target) {
    // The first rule that fits and has uses left answers, so the order of rules matters. A rule
    // with times 2 goes 2, 1, 0 and from then on is passed over; a negative count never runs out.
    // An empty target in the rule fits any target. The caller gets a copy.
    for (auto& r : failures) {
      if (r.call != call || (!r.target.empty() && r.target != target) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      return r;
    }
    return std::nullopt;
  }

  // ---- reactions ----
  void trigger(std::string_view on, std::string_view target) {
    // Only queues. The actions may remove nodes, and callers go on using their Node pointers after
    // triggering, so nothing may run before fire_due.
    for (auto& r : reactions) {
      if (r.spent || r.on != on) continue;
      // A copy reaction without a target answers any text.
      if (r.target != target && !(on == "copy" && r.target.empty())) continue;
      if (r.once) r.spent = true;
      // Entries due at the same time keep the order in which they were queued.
      pending.emplace(now + std::max<int64_t>(r.after_ms, 0), r.actions);
    }
  }
  void fire_due() {
    while (!pending.empty() && pending.begin()->first <= now) {
      auto actions = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      // A reaction that can't run shows in the input log instead of passing unseen.
      if (auto done = run(actions); !done) note("reaction failed: " + done.error());
    }
  }
  void advance(int64_t ms) {
    const int64_t target = now + std::max<int64_t>(ms, 0);
    // Stops at each due time on the way, so what a reaction logs carries its own time. With
    // actions due at 30 and 80, advancing from 0 by 100 runs them at 30 and at 80 and ends at 100.
    while (!pending.empty() && pending.begin()->first <= target) {
      // An entry that is already overdue must not turn the clock back.
      now = std::max(now, pending.begin()->first);
      fire_due();
    }
    now = target;
  }

  std::expected<void, std::string> run(const json& actions) {
    // Runs the actions in order and stops at the first that fails; those before it stay done. Each
    // action does one thing, the first key recognised in the order below. Setting, removing or
    // focusing an element that isn't there passes without an error, while a missing place to add
    // to is one.
    if (!actions.is_array()) return std::unexpected("actions must be a list");
    for (const auto& a : actions) {
      if (!a.is_object()) return std::unexpected("an action is not an object");
      auto target = [&](const char* key) -> Node* {
        auto it = a.find(key);
        return it != a.end() && it->is_string() ? by_id(it->get<std::string>()) : nullptr;
      };
      if (a.contains("set_name")) {
        if (Node* n = target("set_name")) n->name = a.value("to", "");
      } else if (a.contains("set_value")) {
        if (Node* n = target("set_value")) n->value = a.value("to", "");
      } else if (a.contains("set_enabled")) {
        if (Node* n = target("set_enabled")) n->enabled = a.value("to", true);
      } else if (a.contains("add")) {
        if (a.contains("window")) {
          const auto wid = a["window"].get<WindowId>();
          SimWindow* w = any_window(wid);
          if (!w) return std::unexpected(fmt::format("no window {}", wid));
          auto key = add_node(a["add"], 0, wid);
          if (!key) return std::unexpected(key.error());
          any_window(wid)->roots.push_back(*key);
        } else {
          Node* p = target("under");
          if (!p) return std::unexpected("an added element needs an \"under\" element or a \"window\"");
          const auto parent_key = p->key;
          auto key = add_node(a["add"], parent_key, p->window);
          if (!key) return std::unexpected(key.error());
          nodes[parent_key].children.push_back(*key);
        }
      } else if (a.contains("remove")) {
        if (Node* n = target("remove")) remove_node(n->key);
      } else if (a.contains("focus")) {
        if (Node* n = target("focus")) focus = n->key;
      } else if (a.contains("take")) {
        if (Node* n = target("take")) take(*n);
      } else if (a.contains("show_window") || a.contains("hide_window")) {
        const bool show = a.contains("show_window");
        // Has to be any_window: window() would not find the hidden window that is to be shown.
        if (SimWindow* w = any_window(a[show ? "show_window" : "hide_window"].get<WindowId>())) w->shown = show;
      } else if (a.contains("set_rect")) {
        const auto r = a.value("to", std::vector<int32_t>{});
        if (r.size() != 4) return std::unexpected("set_rect needs \"to\": four numbers");
        if (Node* n = target("set_rect")) n->rect = {r[0], r[1], r[2], r[3]};
      } else if (a.contains("move_window")) {
        // The window and everything in it move together, as on a real screen.
        const auto to = a.value("to", std::vector<int32_t>{});
        if (to.size() != 2) return std::unexpected("move_window needs \"to\": the new left and top");
        SimWindow* w = any_window(a["move_window"].get<WindowId>());
        if (!w) return std::unexpected(fmt::format("no window {}", a["move_window"].dump()));
        const Rect old = w->info.rect.value_or(Rect{});
        // Elements keep absolute rectangles, so they are shifted by the same distance. From left
        // 100 and top 50 to [300, 80] that is 200 and 30. A window without a rectangle counts as
        // being at 0, 0.
        const int32_t dx = to[0] - old.left, dy = to[1] - old.top;
        if (w->info.rect) *w->info.rect = {old.left + dx, old.top + dy, old.right + dx, old.bottom + dy};
        const WindowId wid = w->info.id;
        for (auto& [k, n] : nodes) {
          if (n.window != wid || in_list_row(n)) continue;  // those are placed by their list
          n.rect = {n.rect.left + dx, n.rect.top + dy, n.rect.right + dx, n.rect.bottom + dy};
        }
      } else if (a.contains("set_title")) {
        if (SimWindow* w = any_window(a["set_title"].get<WindowId>())) w->info.title = a.value("to", "");
      } else if (a.contains("set_clipboard")) {
        // Another program copying: it can't while we hold the clipboard open.
        if (clipboard_open) return std::unexpected("the clipboard is open, so another program can't copy");
        clipboard = a["set_clipboard"].get<std::string>();
        clipboard_files.clear();
        clipboard_excluded = false;
        note("another program copied " + *clipboard);
      } else if (a.contains("sqlite")) {
        auto done = run_sqlite(a, [this](const json& p) -> std::optional<std::string> {
          // Asked when the statement is bound, so the row gets the clipboard or the last taken
          // text as it is at that moment, or an empty text when there is none.
          if (p.value("clipboard", false)) return clipboard.value_or("");
          if (p.value("last_taken", false)) return taken.empty() ? std::string() : taken.back().text;
          return std::nullopt;
        });
        if (!done) return done;
      } else {
        return std::unexpected(fmt::format("unknown action {}", a.dump()));
      }
    }
    return {};
  }

  // ---- ordinary controls ----
  void press(Node& n) {
    // Pressing changes nothing by itself; what a button does is up to the scene's "invoke"
    // reactions.
    note("invoke " + n.id);
    trigger("invoke", n.id);
  }
  void typed_into(Node& box, std::string_view text) {
    // After select-all the new text replaces the old. Otherwise it goes at the end, as there is no
    // caret position.
    if (box.all_selected) box.value.clear();
    box.all_selected = false;
    box.value += text;
    trigger("value", box.id);
  }
  void launch(const Launch& l, std::string_view arguments = {}) {
    for (const auto& p : l.starts) add_process(p, arguments);
    // The window is shown through the queue even with no delay, so it appears when the caller next
    // runs fire_due.
    if (l.shows) pending.emplace(now + l.after_ms, json::array({{{"show_window", *l.shows}}}));
  }
};

namespace {

// A handle on one node. It holds only the key and shares ownership of the desktop, and each call
// finds the node afresh through read. The text passed to read is the name that failure rules use.
// A pattern the node doesn't list is refused before anything else about the node is looked at.
class SimElement final : public DesktopElement {
 public:
  SimElement(std::shared_ptr<SimulatedDesktop> desktop, uint64_t key) : desktop_(std::move(desktop)), key_(key) {}

  DesktopResult<int32_t> control_type() override {
    return read<int32_t>("control_type", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<int32_t> { return n.type; });
  }
  DesktopResult<std::string> name() override {
    return read<std::string>("name", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::string> { return n.name; });
  }
  DesktopResult<std::string> automation_id() override {
    return read<std::string>("automation_id",
                             [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::string> { return n.automation_id; });
  }
  DesktopResult<std::string> localized_type() override {
    return read<std::string>("localized_type",
                             [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::string> { return n.localized_type; });
  }
  DesktopResult<Rect> rect() override {
    return read<Rect>("rect", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<Rect> { return s.rect_of(n); });
  }
  DesktopResult<bool> enabled() override {
    return read<bool>("enabled", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<bool> { return n.enabled; });
  }
  DesktopResult<void> invoke() override {
    return read<void>("invoke", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("invoke")) return std::unexpected(k_no_pattern);
      if (!n.enabled) return std::unexpected(k_not_enabled);
      s.press(n);
      return {};
    });
  }
  DesktopResult<std::string> value() override {
    return read<std::string>("value", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::string> {
      if (!n.patterns.contains("value")) return std::unexpected(k_no_pattern);
      return n.value;
    });
  }
  DesktopResult<bool> value_read_only() override {
    return read<bool>("value_read_only", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<bool> {
      if (!n.patterns.contains("value")) return std::unexpected(k_no_pattern);
      return n.read_only;
    });
  }
  DesktopResult<void> set_value(std::string_view text) override {
    return read<void>("set_value", [text](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("value")) return std::unexpected(k_no_pattern);
      if (n.read_only || !n.enabled) return std::unexpected(k_not_enabled);
      // Works whether or not the box has the focus and replaces the whole text. Like typing it
      // queues "value" reactions, so a scene can't tell them apart by the event.
      s.note("set value " + n.id);
      n.value = std::string(text);
      n.all_selected = false;
      s.trigger("value", n.id);
      return {};
    });
  }
  DesktopResult<std::string> document_text() override {
    return read<std::string>("document_text", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::string> {
      if (!n.patterns.contains("text")) return std::unexpected(k_no_pattern);
      // The same text as value(), but reached through the "text" pattern, so a node may offer one
      // without the other.
      return n.value;
    });
  }
  DesktopResult<void> scroll_into_view() override {
    return read<void>("scroll_into_view", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("scroll_item")) return std::unexpected(k_no_pattern);
      Node* list = s.node(n.parent);
      // An element that is not directly in a scroll list needs no scrolling: success with no
      // effect.
      if (!list || !list->rows_in_view) return {};
      const auto [first, end] = s.view_range(*list);
      const int at = static_cast<int>(std::find(list->children.begin(), list->children.end(), n.key) - list->children.begin());
      // Moves no further than needed. With 10 rows, 4 in view and offset 0, row 6 gives 6 - 4 + 1
      // = 3, which puts it last in view. From offset 3, row 1 gives offset 1, which puts it first.
      // A row already in view moves nothing and triggers no "scroll".
      if (at < static_cast<int>(first)) list->scroll_offset = at;
      else if (at >= static_cast<int>(end)) list->scroll_offset = std::min(s.max_offset(*list), at - *list->rows_in_view + 1);
      else return {};
      s.trigger("scroll", list->id);
      return {};
    });
  }
  DesktopResult<bool> vertically_scrollable() override {
    return read<bool>("vertically_scrollable", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<bool> {
      if (!n.patterns.contains("scroll")) return std::unexpected(k_no_pattern);
      return n.rows_in_view && s.max_offset(n) > 0;
    });
  }
  DesktopResult<double> vertical_scroll_percent() override {
    return read<double>("vertical_scroll_percent", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<double> {
      if (!n.patterns.contains("scroll")) return std::unexpected(k_no_pattern);
      const int most = s.max_offset(n);
      // With everything in view there is no position, which -1 stands for. With 10 rows, 4 in view
      // and offset 3 it is 100 * 3 / 6 = 50.
      return most == 0 ? -1.0 : 100.0 * n.scroll_offset / most;
    });
  }
  DesktopResult<void> set_scroll_percent(double, double vertical) override {
    return read<void>("set_scroll_percent", [vertical](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("scroll")) return std::unexpected(k_no_pattern);
      // A negative percent leaves the position alone. The horizontal value is ignored altogether.
      if (vertical < 0) return {};
      if (vertical > 100) return std::unexpected(DesktopError{0x80070057, "The parameter is incorrect."});
      // Rounded to whole rows, so reading the percent back may give another number: 25 percent of
      // 6 is 1.5, which becomes row 2 and reads as 33.3.
      n.scroll_offset = static_cast<int>(std::lround(vertical / 100.0 * s.max_offset(n)));
      s.trigger("scroll", n.id);
      return {};
    });
  }
  DesktopResult<void> scroll(ScrollAmount, ScrollAmount vertical) override {
    return read<void>("scroll", [vertical](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("scroll")) return std::unexpected(k_no_pattern);
      // At least one, so a large step still moves when the list shows no rows or the node is no
      // list.
      const int page = std::max(1, n.rows_in_view.value_or(1));
      int step = 0;
      switch (vertical) {
        case ScrollAmount::small_decrement: step = -1; break;
        case ScrollAmount::large_decrement: step = -page; break;
        case ScrollAmount::small_increment: step = 1; break;
        case ScrollAmount::large_increment: step = page; break;
        case ScrollAmount::none: break;
      }
      n.scroll_offset = std::clamp(n.scroll_offset + step, 0, s.max_offset(n));
      // Logs the step asked for, not the distance moved: at the end of the list a step of 4 is
      // logged although the offset stays.
      s.note(fmt::format("scroll {} {}", n.id, step));
      s.trigger("scroll", n.id);
      return {};
    });
  }
  DesktopResult<bool> offscreen() override {
    return read<bool>("offscreen", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<bool> { return n.offscreen; });
  }
  DesktopResult<bool> password() override {
    return read<bool>("password", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<bool> { return n.password; });
  }
  DesktopResult<std::vector<int32_t>> runtime_id() override {
    return read<std::vector<int32_t>>("runtime_id", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<std::vector<int32_t>> {
      // A scene may give its own id, for instance to let two elements share one. The fallback is
      // unique for each node, as keys are not reused.
      if (n.runtime_id) return *n.runtime_id;
      return std::vector<int32_t>{42, static_cast<int32_t>(n.key)};
    });
  }
  DesktopResult<void> set_focus() override {
    return read<void>("set_focus", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      s.note("focus " + n.id);
      // An element that does not take the focus says nothing of it, as many don't.
      if (n.focusable) s.focus = n.key;
      return {};
    });
  }
  DesktopResult<bool> offers(std::string_view pattern) override {
    return read<bool>("offers", [pattern](SimulatedDesktop::State&, Node& n) -> DesktopResult<bool> {
      return n.patterns.contains(std::string(pattern));
    });
  }
  DesktopResult<void> expand() override { return press_by("expand_collapse", "expand"); }
  // A collapse answers the scene's "collapse" reactions, so a panel can close.
  DesktopResult<void> collapse() override {
    return read<void>("collapse", [](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains("expand_collapse")) return std::unexpected(k_no_pattern);
      s.note("collapse " + n.id);
      s.trigger("collapse", n.id);
      return {};
    });
  }
  DesktopResult<double> range_value() override {
    return read<double>("range_value", [](SimulatedDesktop::State&, Node& n) -> DesktopResult<double> {
      if (!n.patterns.contains("range_value")) return std::unexpected(k_no_pattern);
      return n.range_value;
    });
  }
  DesktopResult<void> select() override { return press_by("selection_item", "select"); }
  DesktopResult<void> toggle() override { return press_by("toggle", "toggle"); }

  uint64_t key() const { return key_; }

 private:
  // A press through another pattern than Invoke: the scene's "invoke" reactions answer it too.
  DesktopResult<void> press_by(const char* pattern, const char* call) {
    return read<void>(call, [pattern, call](SimulatedDesktop::State& s, Node& n) -> DesktopResult<void> {
      if (!n.patterns.contains(pattern)) return std::unexpected(k_no_pattern);
      if (!n.enabled) return std::unexpected(k_not_enabled);
      s.note(fmt::format("{} {}", call, n.id));
      s.trigger("invoke", n.id);
      return {};
    });
  }

  template <class T, class F>
  DesktopResult<T> read(std::string_view call, F body) {
    // Two results are in play. done tells whether the call got through the failure rules and found
    // the node; out holds what the body answered, its own errors included. out is filled whenever
    // done succeeds.
    std::optional<DesktopResult<T>> out;
    auto done = desktop_->element_call(key_, call, [&](SimulatedDesktop::State& s) -> DesktopResult<void> {
      // The node can be dereferenced here because element_call has just found it under the same
      // lock.
      out = body(s, *s.node(key_));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }

  std::shared_ptr<SimulatedDesktop> desktop_;
  uint64_t key_;
};

// Holds the call for a short real time without the lock, as a busy program would.
void stall_for(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

SimulatedDesktop::SimulatedDesktop() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
SimulatedDesktop::~SimulatedDesktop() = default;

std::expected<std::shared_ptr<SimulatedDesktop>, std::string> SimulatedDesktop::from_json(std::string_view scene) {
  // Parsing without exceptions turns broken text into a discarded value, which is not an object
  // and so gets the same answer as a scene of the wrong kind.
  const auto j = json::parse(scene, nullptr, false);
  if (!j.is_object()) return std::unexpected("the scene is not a JSON object");
  // Owned by a shared_ptr from the start, because elements are made with shared_from_this.
  std::shared_ptr<SimulatedDesktop> desktop(new SimulatedDesktop());
  State& s = *desktop->state_;
  try {
    for (const auto& w : j.value("windows", json::array())) {
      SimWindow win;
      win.info.id = w.at("id").get<WindowId>();
      win.info.title = w.value("title", "");
      win.info.visible = w.value("visible", true);
      win.info.minimised = w.value("minimised", false);
      // A rectangle that is not four long is passed over and leaves the window without one, so the
      // mouse can't hit it. For an element the same mistake fails the whole scene.
      if (auto r = w.find("rect"); r != w.end() && r->is_array() && r->size() == 4)
        win.info.rect = Rect{(*r)[0].get<int32_t>(), (*r)[1].get<int32_t>(), (*r)[2].get<int32_t>(), (*r)[3].get<int32_t>()};
      win.info.pid = w.value("pid", 0u);
      win.shown = w.value("shown", true);
      win.window_class = w.value("class", "");
      for (const auto& c : w.value("children", json::array()))
        win.children.emplace_back(c.at("id").get<WindowId>(), c.value("class", ""));
      win.asleep = w.value("asleep", false);
      win.needs_switch = w.value("needs_switch", false);
      // The window is copied in before its elements are read, so their keys must go to the copy at
      // the back and not to win.
      s.windows.push_back(win);
      for (const auto& e : w.value("elements", json::array())) {
        auto key = s.add_node(e, 0, win.info.id);
        if (!key) return std::unexpected(key.error());
        s.windows.back().roots.push_back(*key);
      }
    }
    for (const auto& p : j.value("processes", json::array())) s.add_process(p, {});
    s.locked = j.value("locked", false);
    // Either true for every window or a list of window ids.
    if (auto r = j.find("refuse_foreground"); r != j.end()) {
      if (r->is_boolean()) s.refuse_all_foreground = r->get<bool>();
      else s.refuse_foreground = r->get<std::set<WindowId>>();
    }
    if (j.contains("foreground")) s.foreground = j["foreground"].get<WindowId>();
    // Read after the windows, because the id has to be found among their elements. An unknown id
    // leaves nothing focused.
    if (j.contains("focus"))
      if (Node* n = s.by_id(j["focus"].get<std::string>())) s.focus = n->key;
    if (j.contains("clipboard")) s.clipboard = j["clipboard"].get<std::string>();
    auto read_launch = [](const json& l, const char* key) {
      Launch out;
      out.key = l.at(key).get<std::string>();
      if (l.contains("shows") && !l["shows"].is_null()) out.shows = l["shows"].get<WindowId>();
      out.after_ms = l.value("after_ms", 0);
      if (l.contains("fails")) out.fails = l["fails"].get<std::string>();
      out.starts = l.value("starts", json::array());
      return out;
    };
    if (auto a = j.find("store_app"); a != j.end() && a->is_object()) s.store_app = read_launch(*a, "id");
    for (const auto& p : j.value("program_files", json::array())) s.program_files.push_back(read_launch(p, "path"));
    for (const auto& r : j.value("reactions", json::array())) {
      Reaction re;
      re.on = r.at("on").get<std::string>();
      re.target = r.value("target", "");
      re.after_ms = r.value("after_ms", 0);
      re.once = r.value("once", false);
      re.actions = r.value("do", json::array());
      s.reactions.push_back(std::move(re));
    }
    if (j.contains("log_file")) s.log_file = std::filesystem::path(j["log_file"].get<std::string>());
    for (const auto& f : j.value("failures", json::array())) {
      FailRule rule;
      rule.call = f.at("call").get<std::string>();
      rule.target = f.value("target", "");
      // Without a count the rule applies to every matching call.
      rule.times = f.value("times", -1);
      rule.stall_ms = f.value("stall_ms", int64_t{0});
      if (auto e = f.find("error"); e != f.end()) {
        // An explicit null removes the error, which makes a rule that only stalls. Leaving "error"
        // out keeps the rule's default.
        if (e->is_null()) rule.error.reset();
        else rule.error = DesktopError{e->value("code", k_e_fail), e->value("message", std::string())};
      }
      s.failures.push_back(std::move(rule));
    }
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("the scene has a wrong value: {}", e.what()));
  }
  return desktop;
}

std::expected<std::shared_ptr<SimulatedDesktop>, std::string> SimulatedDesktop::load(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(fmt::format("couldn't read the desktop scene {}: {}", file.string(), text.error().system_text()));
  auto desktop = from_json(*text);
  if (!desktop) return std::unexpected(fmt::format("couldn't load the desktop scene {}: {}", file.string(), desktop.error()));
  return desktop;
}

std::expected<void, std::string> use_desktop_scene(const std::filesystem::path& scene_file) {
  auto desktop = SimulatedDesktop::load(scene_file);
  if (!desktop) return std::unexpected(desktop.error());
  set_desktop_for_tests(*desktop);
  return {};
}

DesktopResult<void> SimulatedDesktop::element_call(uint64_t node, std::string_view call,
                                                   const std::function<DesktopResult<void>(State&)>& body) {
  // The lock is taken twice so that a stall doesn't hold up other threads. During the stall the
  // node may be removed, so it is looked up again before the body runs. The body's result is fixed
  // before the due reactions run, so what they change shows only in the next call.
  std::optional<FailRule> rule;
  {
    std::lock_guard lock(mutex_);
    Node* n = state_->node(node);
    if (!n) return std::unexpected(k_gone);
    rule = state_->consult(call, n->id);
  }
  if (rule) stall_for(rule->stall_ms);
  std::lock_guard lock(mutex_);
  if (rule && rule->error) return std::unexpected(*rule->error);
  if (!state_->node(node)) return std::unexpected(k_gone);
  auto result = body(*state_);
  state_->fire_due();
  return result;
}

// ---- test controls ----

void SimulatedDesktop::fail(FailRule rule) {
  std::lock_guard lock(mutex_);
  state_->failures.push_back(std::move(rule));
}

void SimulatedDesktop::hold_clipboard(int64_t ms) {
  std::lock_guard lock(mutex_);
  // Measured on the virtual clock, so a caller that retries without pausing finds the clipboard
  // busy for ever.
  state_->clipboard_held_until = state_->now + ms;
}

std::expected<void, std::string> SimulatedDesktop::act(std::string_view actions_json) {
  // Broken JSON becomes a discarded value, which run refuses as not being a list. The actions run
  // at once and neither move the clock nor set off reactions that are due.
  const auto j = json::parse(actions_json, nullptr, false);
  std::lock_guard lock(mutex_);
  try {
    return state_->run(j);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<InputLogEntry> SimulatedDesktop::input_log() {
  std::lock_guard lock(mutex_);
  return state_->log;
}

std::vector<std::string> SimulatedDesktop::input_lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : state_->log) out.push_back(e.what);
  return out;
}

std::vector<TakenMessage> SimulatedDesktop::taken() {
  std::lock_guard lock(mutex_);
  return state_->taken;
}

ElementRef SimulatedDesktop::element(std::string_view id) {
  std::lock_guard lock(mutex_);
  Node* n = state_->by_id(id);
  // Unlike window_elements this also reaches elements that are out of view or in hidden windows.
  // An unknown id gives null.
  return n ? std::make_shared<SimElement>(shared_from_this(), n->key) : nullptr;
}

bool SimulatedDesktop::has_element(std::string_view id) {
  std::lock_guard lock(mutex_);
  return state_->by_id(id) != nullptr;
}

std::optional<std::string> SimulatedDesktop::value_of(std::string_view id) {
  std::lock_guard lock(mutex_);
  Node* n = state_->by_id(id);
  return n ? std::optional(n->value) : std::nullopt;
}

std::optional<std::string> SimulatedDesktop::name_of(std::string_view id) {
  std::lock_guard lock(mutex_);
  Node* n = state_->by_id(id);
  return n ? std::optional(n->name) : std::nullopt;
}

std::optional<std::vector<std::string>> SimulatedDesktop::attached_to(std::string_view id) {
  std::lock_guard lock(mutex_);
  Node* n = state_->by_id(id);
  return n ? std::optional(n->attached) : std::nullopt;
}

std::string SimulatedDesktop::focused_id() {
  std::lock_guard lock(mutex_);
  // The focus as stored, even when its window is not in the foreground and keys would not reach
  // it.
  Node* n = state_->node(state_->focus);
  return n ? n->id : std::string();
}

std::optional<std::string> SimulatedDesktop::clipboard_peek() {
  std::lock_guard lock(mutex_);
  return state_->clipboard;
}

std::vector<std::string> SimulatedDesktop::clipboard_files_peek() {
  std::lock_guard lock(mutex_);
  return state_->clipboard_files;
}

bool SimulatedDesktop::clipboard_excluded() {
  std::lock_guard lock(mutex_);
  return state_->clipboard_excluded;
}

bool SimulatedDesktop::clipboard_is_open() {
  std::lock_guard lock(mutex_);
  return state_->clipboard_open;
}

std::vector<std::string> SimulatedDesktop::held_keys() {
  std::lock_guard lock(mutex_);
  // In alphabetical order, and only modifiers; an empty list after some input means that each one
  // pressed was released.
  return {state_->held.begin(), state_->held.end()};
}

// ---- Desktop ----

// Consults the failure rules, stalls without the lock, and takes the lock.
#define TOVAN_SIM_CALL(call, target)                              \
  std::optional<FailRule> rule_;                                  \
  {                                                               \
    std::lock_guard lock_(mutex_);                                \
    rule_ = state_->consult(call, target);                        \
  }                                                               \
  if (rule_) stall_for(rule_->stall_ms);                          \
  std::lock_guard lock(mutex_);                                   \
  if (rule_ && rule_->error) return std::unexpected(*rule_->error)

std::vector<WindowInfo> SimulatedDesktop::windows() {
  // Locks plainly instead of going through the macro, so of a matching rule only the error counts
  // here and its stall_ms does nothing.
  std::lock_guard lock(mutex_);
  std::vector<WindowInfo> out;
  for (const auto& w : state_->windows) {
    if (!w.shown) continue;
    // A failed enumeration keeps what it collected before the window it failed at.
    if (auto rule = state_->consult("windows", std::to_string(w.info.id)); rule && rule->error) break;
    out.push_back(w.info);
    // The window stays in the list and loses only its rectangle.
    if (auto rule = state_->consult("window_rect", std::to_string(w.info.id)); rule && rule->error)
      out.back().rect.reset();
  }
  return out;
}

DesktopResult<std::string> SimulatedDesktop::process_image(ProcessId pid) {
  // The macro keeps mutex_ locked until the method returns and may return an error itself. It
  // declares its own variables, so it fits once in a scope, and the code after it must not call
  // another public method that locks.
  TOVAN_SIM_CALL("process_image", std::to_string(pid));
  auto it = state_->processes.find(pid);
  // An unknown pid and a process that can't be opened give the same refusal.
  if (it == state_->processes.end() || !it->second) return std::unexpected(DesktopError{k_e_access_denied, "Access is denied."});
  return *it->second;
}

DesktopResult<void> SimulatedDesktop::restore_window(WindowId window) {
  TOVAN_SIM_CALL("restore_window", std::to_string(window));
  SimWindow* w = state_->window(window);
  if (!w) return std::unexpected(k_bad_window);
  state_->note(fmt::format("restore {}", window));
  w->info.minimised = false;
  return {};
}

DesktopResult<void> SimulatedDesktop::set_foreground(WindowId window) {
  TOVAN_SIM_CALL("set_foreground", std::to_string(window));
  SimWindow* w = state_->window(window);
  if (!w) return std::unexpected(k_bad_window);
  state_->note(fmt::format("foreground {}", window));
  // Success does not prove the switch, so callers have to compare foreground_window() afterwards.
  if (state_->locked) return {};  // the call "succeeds", as SetForegroundWindow may, and nothing moves
  // A window that is in front already is not refused, whatever the rules say.
  if (state_->foreground != window && (state_->refuse_all_foreground || state_->refuse_foreground.contains(window))) {
    state_->note(fmt::format("foreground {} refused", window));
    return std::unexpected(DesktopError{k_e_access_denied, "Access is denied."});
  }
  state_->bring_forward(window);
  // The foreground window comes to the top of the Z order.
  auto it = std::find_if(state_->windows.begin(), state_->windows.end(), [&](const SimWindow& x) { return x.info.id == window; });
  // Moves the one window to the front and keeps the order of the rest: A, B, C becomes C, A, B.
  // Pointers into windows name other windows after this.
  std::rotate(state_->windows.begin(), it, it + 1);
  return {};
}

std::optional<WindowId> SimulatedDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return state_->foreground;
}

DesktopResult<std::vector<ElementRef>> SimulatedDesktop::window_elements(WindowId window) {
  TOVAN_SIM_CALL("window_elements", std::to_string(window));
  SimWindow* w = state_->window(window);
  if (!w) return std::unexpected(k_bad_window);
  std::vector<ElementRef> out;
  // Each call makes new handles for the same nodes, so compare them with same_element and not by
  // pointer.
  for (auto key : state_->listing(*w)) out.push_back(std::make_shared<SimElement>(shared_from_this(), key));
  return out;
}

DesktopResult<ElementRef> SimulatedDesktop::focused_element() {
  TOVAN_SIM_CALL("focused_element", "");
  // No focus is an answer, not a failure: success with a null reference.
  if (!state_->node(state_->focus)) return ElementRef();
  return ElementRef(std::make_shared<SimElement>(shared_from_this(), state_->focus));
}

DesktopResult<void> SimulatedDesktop::key_down(const Key& key) {
  const std::string label = key_label(key);
  TOVAN_SIM_CALL("key_down", label);
  State& s = *state_;
  s.note("down " + label);
  // Read before this key is added to the held ones, so the first press of Control doesn't count as
  // a shortcut of itself. A shortcut needs Control down first, then the letter.
  const bool control = s.held.contains("Control");
  Node* box = s.key_target();
  // The element's id, for reactions: an Escape may close the dialog holding it.
  const std::string reached = box ? box->id : std::string();
  // Modifiers leave early. Their reactions are named by the bare label, "Control" or
  // "Control@box1", without the prefix added further down.
  if (is_modifier(key)) {
    s.held.insert(key.name);
    s.trigger("key", label);
    if (!reached.empty()) s.trigger("key", label + "@" + reached);
    s.fire_due();
    return {};
  }
  const bool edit = box && State::takes_typing(*box);
  if (control && key.name.empty() && (key.character == U'a' || key.character == U'A')) {
    // Only marks the text. The next typing, paste or Backspace replaces or clears it.
    if (edit) box->all_selected = true;
  } else if (control && key.name.empty() && (key.character == U'v' || key.character == U'V')) {
    if (edit && !s.clipboard_files.empty()) {
      // Files go to the attachments and leave the text as it was. Pasted text goes through
      // typed_into, just like typed characters.
      box->attached.insert(box->attached.end(), s.clipboard_files.begin(), s.clipboard_files.end());
      s.trigger("value", box->id);
    } else if (edit && s.clipboard) {
      s.typed_into(*box, *s.clipboard);
    }
  } else if (control) {
    // Other shortcuts do nothing here.
  } else if (key.name == "Enter") {
    // In other boxes Enter changes no text, but its "key" reactions still run.
    if (edit && box->enter_sends) s.take(*box);
  } else if (key.name == "Backspace") {
    if (edit) {
      // With everything selected the whole text goes, otherwise one code point. The "value"
      // reactions are queued even if the box was empty before.
      if (box->all_selected) box->value.clear();
      else pop_last_char(box->value);
      box->all_selected = false;
      s.trigger("value", box->id);
    }
  } else if (key.name == "Escape") {
    // The last dialog listed wins, which is the inner one when dialogs are nested. With a
    // foreground window only that one is searched; without one, every shown window is. The dialog
    // goes with all its contents, and any focus in it is cleared.
    uint64_t dialog = 0;
    for (auto& w : s.windows)
      if (w.shown && (!s.foreground || w.info.id == *s.foreground))
        for (auto k : s.listing(w))
          if (s.nodes[k].localized_type == "dialog") dialog = k;
    if (dialog) s.remove_node(dialog);
  } else if (key.name.empty()) {
    if (edit) s.typed_into(*box, utf8_of(key.character));
  }
  // Only Control shows in the label: with it held, v gives "Control+v" and then "Control+v@box1".
  // Shift and Alt are left out. Both events come after the key's effect, so reactions see the
  // changed text.
  const std::string pressed = (control ? "Control+" : "") + label;
  s.trigger("key", pressed);
  if (!reached.empty()) s.trigger("key", pressed + "@" + reached);
  s.fire_due();
  return {};
}

DesktopResult<void> SimulatedDesktop::key_up(const Key& key) {
  const std::string label = key_label(key);
  TOVAN_SIM_CALL("key_up", label);
  state_->note("up " + label);
  // Releasing a key queues no reactions.
  if (is_modifier(key)) state_->held.erase(key.name);
  return {};
}

DesktopResult<void> SimulatedDesktop::move_mouse(int32_t x, int32_t y) {
  TOVAN_SIM_CALL("move_mouse", "");
  state_->note(fmt::format("move {},{}", x, y));
  state_->cursor_x = x;
  state_->cursor_y = y;
  return {};
}

DesktopResult<void> SimulatedDesktop::left_click() {
  TOVAN_SIM_CALL("left_click", "");
  State& s = *state_;
  s.note("left down");
  s.note("left up");
  // Windows are tried from the top, and the first that contains the cursor gets the click. The
  // break keeps covered windows from seeing it, and hidden or minimised ones let it through.
  for (auto& w : s.windows) {
    if (!w.shown || !w.info.visible || w.info.minimised || !w.info.rect || !contains(*w.info.rect, s.cursor_x, s.cursor_y))
      continue;
    // Has to come before the focus moves, or the focus of the window being left would not be
    // remembered. The foreground rules of set_foreground don't apply to a click.
    s.bring_forward(w.info.id);
    uint64_t hit = 0;
    // The last match is kept. Children are listed after their parent, so that is the innermost
    // element under the cursor.
    for (auto k : s.listing(w))
      if (contains(s.rect_of(s.nodes[k]), s.cursor_x, s.cursor_y)) hit = k;
    if (Node* n = s.node(hit)) {
      // Only text boxes take the focus from a click; a button leaves it where it was. A press
      // queues "invoke" first and "click" after it.
      if (n->type == k_type_edit || n->type == k_type_combo_box) s.focus = hit;
      if (n->patterns.contains("invoke") && n->enabled) s.press(*n);
      s.trigger("click", n->id);
    }
    break;
  }
  s.fire_due();
  return {};
}

DesktopResult<void> SimulatedDesktop::wheel(int32_t notches) {
  TOVAN_SIM_CALL("wheel", "");
  State& s = *state_;
  s.note(fmt::format("wheel {}", notches));
  // The scroll list under the cursor moves a row per notch; away from the user is up.
  for (auto& w : s.windows) {
    if (!w.shown || !w.info.rect || !contains(*w.info.rect, s.cursor_x, s.cursor_y)) continue;
    for (auto k : s.listing(w)) {
      Node& n = s.nodes[k];
      if (n.rows_in_view && contains(s.rect_of(n), s.cursor_x, s.cursor_y)) {
        // With a highest offset of 6, two notches up from 5 give 3, and three down are cut off at
        // 6. The reaction is queued even when the offset could not change.
        n.scroll_offset = std::clamp(n.scroll_offset - notches, 0, s.max_offset(n));
        s.trigger("scroll", n.id);
      }
    }
    break;
  }
  s.fire_due();
  return {};
}

DesktopResult<void> SimulatedDesktop::open_clipboard() {
  TOVAN_SIM_CALL("open_clipboard", "");
  // Also busy when we have it open ourselves, so every open needs its close before the next one.
  if (state_->clipboard_open || state_->now < state_->clipboard_held_until) return std::unexpected(k_clipboard_busy);
  state_->clipboard_open = true;
  return {};
}

DesktopResult<void> SimulatedDesktop::close_clipboard() {
  TOVAN_SIM_CALL("close_clipboard", "");
  if (!state_->clipboard_open) return std::unexpected(k_clipboard_not_open);
  state_->clipboard_open = false;
  return {};
}

DesktopResult<void> SimulatedDesktop::put_clipboard_text(std::string_view text) {
  TOVAN_SIM_CALL("put_clipboard_text", "");
  if (!state_->clipboard_open) return std::unexpected(k_clipboard_not_open);
  state_->note("clipboard text " + std::string(text));
  state_->clipboard = std::string(text);
  // Text and files replace each other, and new content drops the exclusion mark. The mark
  // therefore has to be put after the content, within the same opening.
  state_->clipboard_files.clear();
  state_->clipboard_excluded = false;
  // Due at the next call that lets reactions run: after the clipboard is closed again.
  state_->trigger("copy", text);
  return {};
}

DesktopResult<void> SimulatedDesktop::register_history_exclusion() {
  // Nothing is recorded; the call is there so that a failure rule can make it fail or stall.
  TOVAN_SIM_CALL("register_history_exclusion", "");
  return {};
}

DesktopResult<void> SimulatedDesktop::put_history_exclusion() {
  TOVAN_SIM_CALL("put_history_exclusion", "");
  if (!state_->clipboard_open) return std::unexpected(k_clipboard_not_open);
  state_->note("clipboard exclusion");
  state_->clipboard_excluded = true;
  return {};
}

DesktopResult<void> SimulatedDesktop::put_clipboard_files(const std::vector<std::filesystem::path>& files) {
  TOVAN_SIM_CALL("put_clipboard_files", "");
  if (!state_->clipboard_open) return std::unexpected(k_clipboard_not_open);
  std::string names;
  state_->clipboard_files.clear();
  for (const auto& f : files) {
    state_->clipboard_files.push_back(f.string());
    names += (names.empty() ? "" : ";") + f.string();
  }
  // Logged as one line with the paths joined by ";". Putting files queues no "copy" reactions,
  // unlike text.
  state_->note("clipboard files " + names);
  state_->clipboard.reset();
  state_->clipboard_excluded = false;
  return {};
}

DesktopResult<std::optional<std::string>> SimulatedDesktop::clipboard_text() {
  TOVAN_SIM_CALL("clipboard_text", "");
  // Empty when nothing was copied or when files are on the clipboard. It does not ask for the
  // clipboard to be open.
  return state_->clipboard;
}

DesktopResult<std::string> SimulatedDesktop::store_app_id(std::string_view, int64_t limit_ms) {
  // Written out instead of using the macro because the stall is bounded by the caller's limit. A
  // stall of 500 with a limit of 200 sleeps 200 ms and then times out, and the rule's own error is
  // not used. A stall of 100 is slept in full and the call goes on.
  std::optional<FailRule> rule;
  {
    std::lock_guard lock(mutex_);
    rule = state_->consult("store_app_id", "");
  }
  if (rule && rule->stall_ms > limit_ms) {
    stall_for(limit_ms);
    return std::unexpected(DesktopError{k_e_timeout, "This operation returned because the timeout period expired."});
  }
  if (rule) stall_for(rule->stall_ms);
  std::lock_guard lock(mutex_);
  if (rule && rule->error) return std::unexpected(*rule->error);
  // A scene without a store app answers with an empty id, not with an error.
  return state_->store_app ? state_->store_app->key : std::string();
}

DesktopResult<void> SimulatedDesktop::start_store_app(std::string_view app_id) {
  TOVAN_SIM_CALL("start_store_app", std::string(app_id));
  state_->note("start store app " + std::string(app_id));
  // An id the scene doesn't know still succeeds, starting nothing. Only the log shows it, so
  // callers have to look for the window. start_program, by contrast, reports an unknown path.
  if (state_->store_app && state_->store_app->key == app_id) {
    if (state_->store_app->fails) return std::unexpected(DesktopError{k_e_fail, *state_->store_app->fails});
    state_->launch(*state_->store_app);
  }
  state_->fire_due();
  return {};
}

bool SimulatedDesktop::program_file_exists(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Even the question is logged, so a test can check which places were tried and in what order.
  state_->note("look for " + path.string());
  return std::any_of(state_->program_files.begin(), state_->program_files.end(),
                     [&](const Launch& l) { return l.key == path.string(); });
}

DesktopResult<void> SimulatedDesktop::start_program(const std::filesystem::path& path) {
  TOVAN_SIM_CALL("start_program", path.string());
  state_->note("start program " + path.string());
  for (const auto& l : state_->program_files) {
    // Paths are compared as text, so another spelling of the same path doesn't match.
    if (l.key != path.string()) continue;
    if (l.fails) return std::unexpected(DesktopError{k_e_access_denied, *l.fails});
    state_->launch(l);
    state_->fire_due();
    return {};
  }
  return std::unexpected(k_no_file);
}

DesktopResult<std::string> SimulatedDesktop::window_class(WindowId window) {
  TOVAN_SIM_CALL("window_class", std::to_string(window));
  // Looks at hidden windows and at child windows as well, while child_windows below accepts only a
  // shown top window.
  for (const auto& w : state_->windows) {
    if (w.info.id == window) return w.window_class;
    for (const auto& [child, cls] : w.children)
      if (child == window) return cls;
  }
  return std::unexpected(k_bad_window);
}

DesktopResult<std::vector<WindowId>> SimulatedDesktop::child_windows(WindowId window) {
  TOVAN_SIM_CALL("child_windows", std::to_string(window));
  SimWindow* w = state_->window(window);
  if (!w) return std::unexpected(k_bad_window);
  std::vector<WindowId> out;
  for (const auto& c : w->children) out.push_back(c.first);
  return out;
}

DesktopResult<void> SimulatedDesktop::wake_accessibility(WindowId child) {
  TOVAN_SIM_CALL("wake_accessibility", std::to_string(child));
  // Takes the id of a child window, not of the top one, and wakes the whole window it belongs to.
  // From then on window_elements lists its elements; nothing puts it back to sleep.
  for (auto& w : state_->windows)
    for (const auto& c : w.children)
      if (c.first == child) {
        state_->note(fmt::format("wake {}", child));
        w.asleep = false;
        return {};
      }
  return std::unexpected(k_bad_window);
}

DesktopResult<bool> SimulatedDesktop::same_element(const ElementRef& a, const ElementRef& b) {
  TOVAN_SIM_CALL("same_element", "");
  // A null reference or an element from another kind of desktop fails the cast and gives the
  // pointer error. The comparison uses only keys, so it also works for elements that are gone.
  auto* x = dynamic_cast<SimElement*>(a.get());
  auto* y = dynamic_cast<SimElement*>(b.get());
  if (!x || !y) return std::unexpected(DesktopError{k_e_pointer, "Invalid pointer"});
  return x->key() == y->key();
}

std::vector<Desktop::ProcessEntry> SimulatedDesktop::processes() {
  std::lock_guard lock(mutex_);
  std::vector<ProcessEntry> out;
  for (const auto& [pid, image] : state_->processes) {
    ProcessEntry e;
    e.pid = pid;
    // A process that can't be opened is still listed, with an empty image but with its name and
    // command line.
    e.image = image.value_or("");
    if (auto it = state_->process_info.find(pid); it != state_->process_info.end()) {
      e.name = it->second.name;
      e.command_line = it->second.command_line;
    }
    out.push_back(std::move(e));
  }
  return out;
}

DesktopResult<void> SimulatedDesktop::stop_process(ProcessId pid) {
  TOVAN_SIM_CALL("stop_process", std::to_string(pid));
  if (!state_->processes.contains(pid)) return std::unexpected(DesktopError{0x80070057, "The parameter is incorrect."});
  state_->note(fmt::format("stop process {}", pid));
  state_->processes.erase(pid);
  state_->process_info.erase(pid);
  // Its windows are hidden rather than erased, so starting the app again can show the same window
  // with its elements.
  for (auto& w : state_->windows)
    if (w.info.pid == pid) w.shown = false;
  return {};
}

DesktopResult<void> SimulatedDesktop::start_store_app(std::string_view app_id, std::string_view arguments) {
  TOVAN_SIM_CALL("start_store_app", std::string(app_id));
  state_->note(fmt::format("start store app {} {}", app_id, arguments));
  if (state_->store_app && state_->store_app->key == app_id) {
    if (state_->store_app->fails) return std::unexpected(DesktopError{k_e_fail, *state_->store_app->fails});
    // The arguments end up in the command lines of the processes started, which is how a window
    // with needs_switch gets to list its elements.
    state_->launch(*state_->store_app, arguments);
  }
  state_->fire_due();
  return {};
}

void SimulatedDesktop::pause(int64_t ms) {
  std::lock_guard lock(mutex_);
  // Returns at once in real time. Reactions due within ms of virtual time run here, under the lock
  // and in order.
  state_->advance(ms);
}

int64_t SimulatedDesktop::now() {
  std::lock_guard lock(mutex_);
  return state_->now;
}

#undef TOVAN_SIM_CALL

}  // namespace tovan::platform

#endif
