#include "bridges/desktop/cursor_db.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/json_view.h"
#include "core/services.h"
#include "core/sqlite_reader.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "histories/file_tail.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan::cursor {

using nlohmann::json;
using histories::HistoryMessage;

class CursorDb {
 public:
  explicit CursorDb(SqliteReader reader) : reader(std::move(reader)) {}
  SqliteReader reader;
};

namespace {

constexpr std::string_view k_kv_value = "SELECT value FROM cursorDiskKV WHERE key = ?1";
constexpr std::string_view k_all_ids = "SELECT composerId FROM composerHeaders";
constexpr std::string_view k_header = "SELECT value FROM composerHeaders WHERE composerId = ?1";
constexpr std::string_view k_archived_and_header =
    "SELECT IFNULL(isArchived, 0), value FROM composerHeaders WHERE composerId = ?1";
// json_extract fails the whole statement at one header of malformed JSON;
// json_valid keeps a damaged row from hiding every live chat.
constexpr std::string_view k_live_chat_of_name =
    "SELECT composerId FROM composerHeaders WHERE IFNULL(isArchived, 0) = 0 AND IFNULL(isSubagent, 0) = 0          "
    "AND CASE WHEN json_valid(value) THEN json_extract(value, '$.name') END = ?1 ORDER BY IFNULL(lastUpdatedAt, "
    "createdAt) DESC LIMIT 1";
// The header's value is read per chat (k_chat_header): one over the length
// ceiling then costs that chat alone, not the whole list.
constexpr std::string_view k_chat_header = "SELECT value FROM composerHeaders WHERE composerId = ?1";
constexpr std::string_view k_chat_list =
    "SELECT composerId, createdAt, lastUpdatedAt FROM composerHeaders WHERE IFNULL(isArchived, 0) = 0 AND "
    "IFNULL(isSubagent, 0) = 0 ORDER BY IFNULL(lastUpdatedAt, createdAt) DESC LIMIT 300";

constexpr size_t k_tool_line_chars = 200;
constexpr size_t k_tool_details_chars = 6000;

struct ToolWord {
  std::string_view word;
  std::array<std::string_view, 6> names;
};
constexpr std::array<ToolWord, 8> k_tool_words = {{
    {"Searched", {"grep", "grep_search", "file_search", "codebase_search", "glob_file_search", "search_conversations"}},
    {"Edited", {"write", "edit_file", "edit_file_v2", "MultiEdit", "apply_patch", "search_replace"}},
    {"Read", {"read_file", "read_file_v2"}},
    {"Listed", {"list_dir", "list_dir_v2"}},
    {"Fetched", {"fetch", "web_fetch"}},
    {"Searched the web for", {"web_search"}},
    {"Deleted", {"delete_file"}},
    {"Ran", {"run_terminal_cmd", "run_terminal_command", "run_terminal_command_v2"}},
}};

constexpr std::array<std::string_view, 12> k_argument_keys = {
    "command", "target_file", "targetFile", "path", "relativeWorkspacePath", "file_path",
    "query",   "globPattern", "pattern",    "url",  "toolName",              "rootPath"};

// JSON of a value read as text or blob (decoded lossily); anything unparsable is discarded.
json parse_value(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return json::parse(*bytes, nullptr, false);
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_at(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// First `limit` characters, then "…" after `joint` when cut.
std::string clip_chars(const std::string& text, size_t limit, std::string_view joint) {
  auto chars = utf8_decode_lossy(text);
  if (chars.size() <= limit) return text;
  return utf8_encode(std::u32string_view(chars).substr(0, limit)) + std::string(joint) + "…";
}

std::string model_name(const json& data) {
  const json* config = data.is_object() && data.contains("modelConfig") ? &data["modelConfig"] : nullptr;
  auto name = config ? text_at(*config, "modelName") : std::nullopt;
  if (!name || name->empty() || *name == "default") return "auto";
  return *name;
}

// What the history and the answer wait read of a chat's composerData: its
// model, whether it is generating and its bubbles' ids in order. A long
// chat's value is large (its header list), and its other members are never
// looked at.
struct ChatOutline {
  std::string model;
  bool generating = false;
  std::vector<std::string> ids;
};

std::vector<std::string> header_bubble_ids(const json& data);

// The outline of a parsed value, as state_of and header_bubble_ids read it.
ChatOutline outline_of_json(const json& data) {
  ChatOutline out;
  out.model = model_name(data);
  out.generating = text_at(data, "status") == "generating";
  out.ids = header_bubble_ids(data);
  return out;
}

// The outline of the value's text; nothing where parse_value gives null or a
// discarded value (a chat that is gone). Read in place with simdjson, which
// reads values as nlohmann does; a text it refuses or that nests too deep
// for it is parsed whole as parse_value parses it.
std::optional<ChatOutline> chat_outline(const std::string& bytes) {
  DomDocument doc;
  if (doc.parse(bytes) != DomParse::parsed) {
    json data = json::parse(bytes, nullptr, false);
    if (data.is_discarded() || data.is_null()) return std::nullopt;
    return outline_of_json(data);
  }
  const DomView data(doc.root());
  if (data.is_null()) return std::nullopt;
  ChatOutline out;
  const DomView name = data.field("modelConfig").field("modelName");
  out.model = name.is_string() && !name.text().empty() && name.text() != "default" ? std::string(name.text())
                                                                                   : std::string("auto");
  const DomView status = data.field("status");
  out.generating = status.is_string() && status.text() == "generating";
  const DomView headers = data.field("fullConversationHeadersOnly");
  if (headers.is_array()) {
    out.ids.reserve(headers.size());
    headers.each([&](DomView header) {
      if (const DomView id = header.field("bubbleId"); id.is_string()) out.ids.emplace_back(id.text());
    });
  }
  return out;
}

std::optional<json> arguments_object(const json& tool, std::string_view key) {
  auto text = text_at(tool, key);
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_object() || parsed.empty()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<std::filesystem::path> cursor_db_path() {
  auto folder = platform::appdata_dir();
  if (!folder) return std::nullopt;
  auto path = *folder / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

#ifdef TOVAN_TEST_HOOKS
namespace {
std::atomic<uint64_t> g_db_opens{0};
}  // namespace
uint64_t cursor_db_opens_for_tests() { return g_db_opens; }
#endif

std::expected<CursorDbRef, std::string> open_cursor_db() {
#ifdef TOVAN_TEST_HOOKS
  ++g_db_opens;
#endif
  auto path = cursor_db_path();
  if (!path) return std::unexpected(std::string(k_not_installed));
  auto reader = SqliteReader::open(*path);
  if (!reader) return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", reader.error()));
  return std::make_shared<CursorDb>(std::move(*reader));
}

namespace {

// A key-value entry, telling an unreadable database from a missing value.
std::expected<std::optional<json>, std::string> kv_lookup(CursorDb& db, std::string_view key) {
  auto row = db.reader.first_row(k_kv_value, {key});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  json value = parse_value((**row)[0].as_text());
  if (value.is_discarded() || value.is_null()) return std::nullopt;
  return value;
}

CursorComposerState state_of(json data) {
  CursorComposerState state;
  state.model = model_name(data);
  state.generating = text_at(data, "status") == "generating";
  state.data = std::move(data);
  return state;
}

}  // namespace

std::optional<json> cursor_kv_value(CursorDb& db, std::string_view key) {
  auto value = kv_lookup(db, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::set<std::string> cursor_composer_ids() {
  std::set<std::string> ids;
  auto db = open_cursor_db();
  if (!db) return ids;
  (void)(*db)->reader.each_row(k_all_ids, {}, [&](const SqliteRow& row) {
    if (auto id = row[0].as_text()) ids.insert(std::move(*id));
    return true;
  });
  return ids;
}

std::optional<std::string> cursor_chat_name(CursorDb& db, std::string_view composer_id) {
  auto row = db.reader.first_row(k_header, {composer_id});
  if (!row || !*row) return std::nullopt;
  return text_at(parse_value((**row)[0].as_text()), "name");
}

std::optional<CursorComposerState> cursor_composer_state(CursorDb& db, std::string_view composer_id) {
  auto data = cursor_kv_value(db, fmt::format("composerData:{}", composer_id));
  if (!data) return std::nullopt;
  return state_of(std::move(*data));
}

namespace {

std::string current_cursor_chat(CursorDb& db, std::string_view composer_id) {
  std::string given(composer_id);
  auto row = db.reader.first_row(k_archived_and_header, {composer_id});
  if (!row || !*row) return given;
  auto archived = (**row)[0].as_integer();
  if (!archived || *archived == 0) return given;
  auto name = text_at(parse_value((**row)[1].as_text()), "name");
  if (!name) return given;
  auto live = db.reader.first_row(k_live_chat_of_name, {std::string_view(*name)});
  if (!live || !*live) return given;
  return (**live)[0].as_text().value_or(given);
}

}  // namespace

std::string current_cursor_chat(std::string_view composer_id) {
  auto db = open_cursor_db();
  if (!db) return std::string(composer_id);
  return current_cursor_chat(**db, composer_id);
}

nlohmann::ordered_json list_cursor_chats() {
  auto list = nlohmann::ordered_json::array();
  auto db = open_cursor_db();
  if (!db) return list;
  auto rows = (*db)->reader.rows(k_chat_list);
  if (!rows) return list;
  for (const auto& row : *rows) {
    auto id = row[0].as_text();
    if (!id) continue;
    auto header_row = (*db)->reader.first_row(k_chat_header, {std::string_view(*id)});
    if (!header_row || !*header_row) continue;
    json header = parse_value((**header_row)[0].as_text());
    if (true_at(header, "isDraft")) continue;
    auto last = row[2].as_integer();
    if (!last) continue;
    if (true_at(header, "isEphemeral")) continue;
    std::string composer_id = std::move(*id);
    auto name = text_at(header, "name");
    auto state = cursor_composer_state(**db, composer_id);
    nlohmann::ordered_json entry;
    entry["title"] = name && !trim_white(*name).empty() ? *name : std::string("New chat");
    entry["id"] = "cursor:" + composer_id;
    entry["status"] = state && state->generating ? "Running" : "Idle";
    entry["lastActivity"] = *last;
    entry["model"] = state ? state->model : std::string();
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

// Conversations already read, by composer id, with the length and hash of the
// composerData value they were read under: Cursor rewrites that value with
// every new bubble, so an equal one means an unchanged chat.
// What one bubble gave the conversation, with the length and hash of the
// value it came from: a chat that gains a bubble parses only the new one.
struct BubbleParts {
  std::string id;
  size_t length = 0;  // of the stored bytes, as is the hash
  uint64_t hash = 0;
  bool shown = false;  // an object, so it gives messages
  bool user = false;
  std::string at;
  std::string text;     // trimmed
  std::string thought;  // trimmed
  std::optional<std::pair<std::string, std::string>> tool;  // line and details
};
// A chat's bubbles by id, ascending, each once: a reading shares those of the
// last one that are unchanged, so keeping it copies pointers, not texts.
using BubbleList = std::vector<std::shared_ptr<const BubbleParts>>;
using SharedBubbles = std::shared_ptr<const BubbleList>;

BubbleList::const_iterator find_bubble(const BubbleList& list, std::string_view id) {
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const auto& b, std::string_view wanted) { return b->id < wanted; });
  return it != list.end() && (*it)->id == id ? it : list.end();
}

// A hash of a stored value's bytes that tells a rewritten one: four lanes of
// multiply and rotate, so a long chat's 14 MB hash in a few milliseconds
// (std::hash took several times longer). Not for anything an attacker picks.
uint64_t content_hash(std::string_view bytes) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full, k3 = 0x165667B19E3779F9ull;
  const auto word = [](const char* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto mix = [](uint64_t acc, uint64_t w) { return std::rotl(acc + w * k2, 31) * k1; };
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t h = k3 + n;
  size_t at = 0;
  if (n >= 32) {
    uint64_t lanes[4] = {k1 + k2, k2, 0, 0 - k1};
    for (; at + 32 <= n; at += 32)
      for (size_t i = 0; i < 4; ++i) lanes[i] = mix(lanes[i], word(p + at + 8 * i));
    h = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18) + n;
    for (const uint64_t lane : lanes) h = (h ^ mix(0, lane)) * k1 + k3;
  }
  for (; at + 8 <= n; at += 8) h = std::rotl(h ^ mix(0, word(p + at)), 27) * k1 + k3;
  for (; at < n; ++at) h = std::rotl(h ^ (static_cast<uint64_t>(static_cast<unsigned char>(p[at])) * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

struct KeptConversation {
  size_t length = 0;
  size_t hash = 0;
  uint64_t bytes = 0;
  uint64_t used = 0;
  SharedConversation conversation;  // null until a reader asks for the whole conversation
  SharedBubbles bubbles;            // null when too big to keep
  // The reading the entry stands for: what was made of it (replies) is kept under it.
  uint64_t reading = 0;
};

constexpr uint64_t k_kept_conversations_bytes = 64ull << 20;
// A bubble bigger than this is parsed again when its chat changes.
constexpr size_t k_kept_bubble_bytes = 1u << 20;

struct ConversationCache {
  std::mutex mutex;
  std::map<std::string, KeptConversation, std::less<>> chats;
  uint64_t bytes = 0;
  uint64_t uses = 0;
};

ConversationCache& conversation_cache() {
  static ConversationCache cache;
  return cache;
}

uint64_t next_reading() {
  static std::atomic<uint64_t> readings{0};
  return ++readings;
}

uint64_t conversation_bytes(const CursorConversation& c) {
  uint64_t n = c.model.size();
  for (const auto& m : c.messages) {
    n += m.text.size() + m.at.size() + m.role.size() + 64;
    for (const auto& d : m.details) n += d.size();
  }
  return n;
}

uint64_t bubbles_bytes(const BubbleList& bubbles) {
  uint64_t n = 0;
  for (const auto& b : bubbles) {
    n += b->id.size() + b->at.size() + b->text.size() + b->thought.size() + 96;
    if (b->tool) n += b->tool->first.size() + b->tool->second.size();
  }
  return n;
}

// The bubbles of the chat's last kept reading, whatever its value is now.
SharedBubbles kept_bubbles(std::string_view id) {
  auto& cache = conversation_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.chats.find(id);
  return it == cache.chats.end() ? nullptr : it->second.bubbles;
}

// The kept reading of a chat whose value has that length and hash.
std::optional<KeptConversation> kept_conversation(std::string_view id, size_t length, size_t hash) {
  auto& cache = conversation_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.chats.find(id);
  if (it == cache.chats.end() || it->second.length != length || it->second.hash != hash) return std::nullopt;
  it->second.used = ++cache.uses;
  return it->second;
}

// Keeps what fits of a reading; an entry holding neither the conversation
// nor its bubbles still tells that the chat is unchanged.
void keep_conversation(std::string_view id, size_t length, size_t hash, SharedConversation conversation,
                       SharedBubbles bubbles, uint64_t reading) {
  uint64_t bytes = 0;
  if (conversation) {
    bytes = conversation_bytes(*conversation);
    if (bytes > k_kept_conversations_bytes / 2) {
      conversation = nullptr;
      bytes = 0;
    }
  }
  if (bubbles) {
    const uint64_t more = bubbles_bytes(*bubbles);
    if (bytes + more > k_kept_conversations_bytes / 2)
      bubbles = nullptr;
    else
      bytes += more;
  }
  auto& cache = conversation_cache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.chats.find(id); it != cache.chats.end()) {
    cache.bytes -= it->second.bytes;
    cache.chats.erase(it);
  }
  while (cache.bytes + bytes > k_kept_conversations_bytes && !cache.chats.empty()) {
    auto oldest = std::min_element(cache.chats.begin(), cache.chats.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache.bytes -= oldest->second.bytes;
    cache.chats.erase(oldest);
  }
  cache.bytes += bytes;
  cache.chats[std::string(id)] = KeptConversation{
      length, hash, bytes, ++cache.uses, std::move(conversation), std::move(bubbles), reading};
}

// The bubbles of one reading of a chat: those kept from before shared, those
// too big to keep read for this call alone.
struct ReadBubbles {
  std::shared_ptr<BubbleList> now = std::make_shared<BubbleList>();
  std::map<std::string, BubbleParts, std::less<>> big;  // by id
};
// Each header's bubble in the chat's order (null when missing), with the
// bubble to take texts from where a big one is named for the last time.
using OrderedBubbles = std::vector<std::pair<const BubbleParts*, BubbleParts*>>;

std::expected<void, std::string> read_bubbles(CursorDb& db, std::string_view composer_id,
                                              const std::vector<std::string>& ids, const BubbleList* before,
                                              ReadBubbles& read);
OrderedBubbles ordered_bubbles(const std::vector<std::string>& ids, const BubbleList& now,
                               std::map<std::string, BubbleParts, std::less<>>& big);
CursorConversation conversation_of(const OrderedBubbles& bubbles, const std::string& model);
histories::HistoryReply reply_of(const OrderedBubbles& bubbles, const std::string& model, uint64_t after,
                                 bool keep_steps);

// The bubbles of an unchanged chat in its order, from its kept reading;
// nothing when one of them wasn't kept (too big, or missing).
std::optional<OrderedBubbles> kept_order(const std::vector<std::string>& ids,
                                         const std::optional<KeptConversation>& kept) {
  if (!kept || !kept->bubbles) return std::nullopt;
  std::map<std::string, BubbleParts, std::less<>> none;
  OrderedBubbles order = ordered_bubbles(ids, *kept->bubbles, none);
  for (const auto& [b, give] : order)
    if (!b) return std::nullopt;
  return order;
}

// The chat's composerData as stored, with what tells an unchanged one.
struct ChatValue {
  std::string raw;
  size_t length = 0;
  size_t hash = 0;
  std::string cache_key;
};

std::expected<ChatValue, std::string> chat_value(CursorDb& db, std::string_view composer_id) {
  // A damaged or locked file shows at the first statement.
  const std::string key = fmt::format("composerData:{}", composer_id);
  auto row = db.reader.first_row(k_kv_value, {std::string_view(key)});
  if (!row) return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", row.error()));
  std::optional<std::string> raw = *row ? (**row)[0].as_text() : std::nullopt;
  if (!raw) return std::unexpected(std::string(k_chat_gone));
  ChatValue out;
  out.length = raw->size();
  out.hash = content_hash(*raw);
  out.raw = std::move(*raw);
  // Kept per database file too: a test or another profile may reuse an id.
  out.cache_key = cursor_db_path().value_or(std::filesystem::path()).string() + "\n" + std::string(composer_id);
  return out;
}

}  // namespace

std::expected<SharedConversation, std::string> read_shared_cursor_conversation(std::string_view composer_id) {
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  auto value = chat_value(**db, composer_id);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only a chat that wasn't generating is kept, so bytes equal to the kept
  // ones need no parsing: the chat's header list is long in a long chat.
  const auto kept = kept_conversation(value->cache_key, value->length, value->hash);
  if (kept && kept->conversation) return kept->conversation;
  auto state = chat_outline(value->raw);
  if (!state) return std::unexpected(std::string(k_chat_gone));
  // While Cursor writes an answer its bubble grows without the chat's value
  // changing: such a chat is read afresh every time.
  const std::vector<std::string>& ids = state->ids;
  ReadBubbles bubbles;
  // An unchanged chat's kept bubbles are its bubbles.
  if (auto order = kept_order(ids, kept)) {
    CursorConversation read = conversation_of(*order, state->model);
    read.reading = kept->reading;
    SharedConversation out = std::make_shared<CursorConversation>(std::move(read));
    keep_conversation(value->cache_key, value->length, value->hash, out, kept->bubbles, out->reading);
    return out;
  }
  const SharedBubbles before = kept_bubbles(value->cache_key);
  if (auto read = read_bubbles(**db, composer_id, ids, before.get(), bubbles); !read)
    return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", read.error()));
  CursorConversation read = conversation_of(ordered_bubbles(ids, *bubbles.now, bubbles.big), state->model);
  read.reading = kept ? kept->reading : next_reading();
  // Not created const: a caller holding the only reference may take its texts.
  SharedConversation out = std::make_shared<CursorConversation>(std::move(read));
  if (!state->generating)
    keep_conversation(value->cache_key, value->length, value->hash, out, std::move(bubbles.now), out->reading);
  return out;
}

namespace {

std::expected<histories::HistoryReply, std::string> read_cursor_history(CursorDb& db, std::string_view composer_id,
                                                                        uint64_t after, bool keep_steps) {
  auto value = chat_value(db, composer_id);
  if (!value) return std::unexpected(std::move(value.error()));
  // An unchanged chat answers with the reply written from its last reading.
  const std::string reply_key = fmt::format("cursor\n{}\n{}\n{}", value->cache_key, after, keep_steps);
  const auto kept = kept_conversation(value->cache_key, value->length, value->hash);
  if (kept)
    if (auto reply = histories::kept_reply(reply_key, std::to_string(kept->reading))) return std::move(*reply);
  auto state = chat_outline(value->raw);
  if (!state) return std::unexpected(std::string(k_chat_gone));
  const std::vector<std::string>& ids = state->ids;
  ReadBubbles bubbles;
  histories::HistoryReply reply;
  if (auto order = kept_order(ids, kept)) {
    reply = reply_of(*order, state->model, after, keep_steps);
  } else {
    const SharedBubbles before = kept_bubbles(value->cache_key);
    if (auto read = read_bubbles(db, composer_id, ids, before.get(), bubbles); !read)
      return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", read.error()));
    reply = reply_of(ordered_bubbles(ids, *bubbles.now, bubbles.big), state->model, after, keep_steps);
  }
  reply.model = state->model;
  if (state->generating) return reply;
  uint64_t reading = 0;
  if (kept) {
    reading = kept->reading;
  } else {
    reading = next_reading();
    keep_conversation(value->cache_key, value->length, value->hash, nullptr, std::move(bubbles.now), reading);
  }
  histories::keep_reply(reply_key, std::to_string(reading), reply);
  return reply;
}

}  // namespace

std::expected<histories::HistoryReply, std::string> read_cursor_history(std::string_view composer_id, uint64_t after,
                                                                        bool keep_steps) {
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  return read_cursor_history(**db, composer_id, after, keep_steps);
}

namespace {

// SQLite's index of a WAL file (the "-shm" file) begins with its header
// twice over. Writers write the second copy first, so two equal copies are a
// whole header. Its bytes 12 to 39 hold the last committed frame, the page
// count, the last frame's checksum and the WAL's salts: every commit adds a
// frame (or starts the WAL over with new salts), so they change with every
// commit. The counter and checksum around them are left out: another
// program's reader that rebuilds the index resets the counter, with nothing
// committed.
constexpr size_t k_wal_index_header_bytes = 48;
constexpr uint32_t k_wal_index_version = 3007000;
constexpr size_t k_wal_index_stamp_from = 12;
constexpr size_t k_wal_index_stamp_bytes = 28;

// The header's commit fields in hex while a writer keeps the WAL's index;
// nothing when there is none or it was caught half written.
std::optional<std::string> wal_index_header(const std::filesystem::path& shm) {
  auto file = platform::OpenFile::open(shm, false);
  if (!file) return std::nullopt;
  auto bytes = file->read_range(0, 2 * k_wal_index_header_bytes);
  if (!bytes || bytes->size() != 2 * k_wal_index_header_bytes) return std::nullopt;
  const std::string_view first = std::string_view(*bytes).substr(0, k_wal_index_header_bytes);
  if (first != std::string_view(*bytes).substr(k_wal_index_header_bytes)) return std::nullopt;
  uint32_t version = 0;
  std::memcpy(&version, first.data(), sizeof version);
  const bool initialised = first[12] == 1;
  if (version != k_wal_index_version || !initialised) return std::nullopt;
  std::string hex;
  hex.reserve(2 * k_wal_index_stamp_bytes);
  for (const unsigned char c : first.substr(k_wal_index_stamp_from, k_wal_index_stamp_bytes))
    fmt::format_to(std::back_inserter(hex), "{:02x}", c);
  return hex;
}

// What tells an unchanged database without opening it. While a WAL file is
// there, the header of its index: every commit changes it, however soon it
// follows the last, so a poll right after a write can keep its reply. Without
// one (or without its index), the identity, size and time of the file and of
// its WAL file (or that there is none): every commit writes one of them, but
// nothing when one was written so recently that a later write could leave
// the same time.
std::optional<std::string> database_stamp(const std::filesystem::path& db) {
  auto main = platform::file_info(db);
  if (!main || main->kind != platform::FileKind::file) return std::nullopt;
  auto wal = platform::file_info(db.native() + "-wal", false);
  if (wal && wal->kind == platform::FileKind::file) {
    if (auto header = wal_index_header(db.native() + "-shm"))
      return fmt::format("{}:{}:{}|{}:{}:{}|{}", main->file_id, main->size, main->modified_ns, wal->file_id, wal->size,
                         wal->modified_ns, *header);
  }
  if (histories::changed_too_recently(main->modified_ns)) return std::nullopt;
  std::string stamp = fmt::format("{}:{}:{}", main->file_id, main->size, main->modified_ns);
  if (wal) {
    if (histories::changed_too_recently(wal->modified_ns)) return std::nullopt;
    stamp += fmt::format("|{}:{}:{}", wal->file_id, wal->size, wal->modified_ns);
  } else if (wal.error().code != ENOENT) {
    return std::nullopt;
  }
  return stamp;
}

}  // namespace

std::expected<histories::HistoryReply, std::string> read_current_cursor_history(std::string_view composer_id,
                                                                                uint64_t after, bool keep_steps) {
  const auto path = cursor_db_path();
  if (!path) return std::unexpected(std::string(k_not_installed));
  // Taken before anything is read: a write meanwhile changes it for the next poll.
  const auto stamp = database_stamp(*path);
  const std::string key = fmt::format("cursor poll\n{}\n{}\n{}\n{}", path->string(), composer_id, after, keep_steps);
  if (stamp)
    if (auto reply = histories::kept_reply(key, *stamp)) return std::move(*reply);
  // One connection finds the chat an archived one was followed to and reads it.
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  auto reply = read_cursor_history(**db, current_cursor_chat(**db, composer_id), after, keep_steps);
  // Only a reply the reading kept (a chat not generating) is kept here too.
  if (reply && stamp && reply->messages_body) histories::keep_reply(key, *stamp, *reply);
  return reply;
}

std::expected<CursorConversation, std::string> read_cursor_conversation(std::string_view composer_id) {
  auto shared = read_shared_cursor_conversation(composer_id);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

namespace {

constexpr std::string_view k_chat_bubbles = "SELECT key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2";

// A text member moved out of a parsed value, or "".
std::string take_text(json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

// trim_white's result without a copy of a large text.
std::string trimmed(std::string text) {
  if (!utf8_valid(text)) return trim_white(text);
  const std::string_view kept = trim_white_view(text);
  if (kept.size() == text.size()) return text;
  if (kept.empty()) return {};
  const size_t from = static_cast<size_t>(kept.data() - text.data());
  text.resize(from + kept.size());
  text.erase(0, from);
  return text;
}

// Builds the value as the parser's own DOM builder does, but moves each
// string out of the parser's buffer instead of copying it: a bubble of
// 100 MiB is then held once.
class MovingDom {
 public:
  explicit MovingDom(json& root) : root_(root) {}
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) {
    stack_.push_back(place(json::object()));
    return true;
  }
  // A repeated key takes the later value, as the parser's builder does.
  bool key(std::string& k) {
    element_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.back();
    }
    *element_ = std::move(v);
    return element_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json* element_ = nullptr;
};

// The value of a bubble's text, or a discarded value.
json parse_moving(std::string_view raw) {
  json out;
  MovingDom dom(out);
  if (!json::sax_parse(raw, &dom)) return json(json::value_t::discarded);
  return out;
}

BubbleParts parse_bubble(std::string_view raw) {
  BubbleParts b;
  json bubble = parse_moving(raw);
  if (bubble.is_discarded() || !bubble.is_object()) return b;
  b.shown = true;
  b.at = take_text(bubble, "createdAt");
  b.text = trimmed(take_text(bubble, "text"));
  auto type = bubble.find("type");
  b.user = type != bubble.end() && type->is_number_integer() && type->get<int64_t>() == 1;
  if (b.user) return b;
  if (auto thinking = bubble.find("thinking"); thinking != bubble.end())
    b.thought = trimmed(take_text(*thinking, "text"));
  if (auto tool = bubble.find("toolFormerData"); tool != bubble.end() && tool->is_object())
    b.tool.emplace(cursor_tool_line(*tool), cursor_tool_details(*tool));
  return b;
}

// Where the value of the object's one top-level "text" member sits (its
// quotes included); nothing when the bytes aren't such an object, a key is
// written with escapes, or "text" is missing, repeated or not a string.
std::optional<std::pair<size_t, size_t>> top_level_text(std::string_view raw) {
  size_t at = 0;
  auto skip_white = [&] {
    while (at < raw.size() && (raw[at] == ' ' || raw[at] == '\t' || raw[at] == '\n' || raw[at] == '\r')) ++at;
  };
  // From an opening quote to just past its closing one.
  auto skip_string = [&]() -> bool {
    for (++at; at < raw.size(); ++at) {
      const size_t next = raw.find_first_of("\"\\", at);
      if (next == std::string_view::npos) return false;
      at = next;
      if (raw[at] == '"') {
        ++at;
        return true;
      }
      ++at;  // the escaped character
    }
    return false;
  };
  skip_white();
  if (at >= raw.size() || raw[at] != '{') return std::nullopt;
  ++at;
  std::optional<std::pair<size_t, size_t>> found;
  bool repeated = false;
  for (bool first = true;; first = false) {
    skip_white();
    if (at >= raw.size()) return std::nullopt;
    if (first && raw[at] == '}') break;
    if (raw[at] != '"') return std::nullopt;
    const size_t key_start = at;
    if (!skip_string()) return std::nullopt;
    const std::string_view key = raw.substr(key_start + 1, at - key_start - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    skip_white();
    if (at >= raw.size() || raw[at] != ':') return std::nullopt;
    ++at;
    skip_white();
    if (at >= raw.size()) return std::nullopt;
    const size_t value_start = at;
    if (raw[at] == '"') {
      if (!skip_string()) return std::nullopt;
    } else {
      int depth = 0;
      while (at < raw.size()) {
        const char c = raw[at];
        if (c == '"') {
          if (!skip_string()) return std::nullopt;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        }
        if (c == ',' && depth == 0) break;
        ++at;
      }
    }
    if (key == "text") {
      repeated = repeated || found.has_value();
      found.emplace(value_start, at);
    }
    skip_white();
    if (at >= raw.size()) return std::nullopt;
    if (raw[at] == '}') break;
    if (raw[at] != ',') return std::nullopt;
    ++at;
  }
  if (repeated || !found || raw[found->first] != '"') return std::nullopt;
  return found;
}

// The text of a JSON string's body as the parser decodes it; nothing where
// the parser would fail.
std::optional<std::string> decode_json_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > body.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = body[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  size_t at = 0;
  while (at < body.size()) {
    size_t plain = at;
    while (plain < body.size() && body[plain] != '\\' && static_cast<unsigned char>(body[plain]) >= 0x20) ++plain;
    out.append(body.substr(at, plain - at));
    at = plain;
    if (at >= body.size()) break;
    if (body[at] != '\\' || at + 1 >= body.size()) return std::nullopt;
    const char e = body[at + 1];
    at += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = hex4(at);
        if (!unit) return std::nullopt;
        at += 4;
        char32_t point = *unit;
        if (point >= 0xDC00 && point <= 0xDFFF) return std::nullopt;
        if (point >= 0xD800 && point <= 0xDBFF) {
          if (at + 2 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return std::nullopt;
          auto low = hex4(at + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          at += 6;
          point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
        }
        out += utf8_encode(std::u32string_view(&point, 1));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A big bubble's text is decoded straight into its own string, and the rest
// of the bubble parsed without it: parsing it whole grew the parser's buffer
// by doubling, holding the text up to three times over beside the row.
BubbleParts parse_big_bubble(std::string_view raw) {
  const auto span = top_level_text(raw);
  if (!span) return parse_bubble(raw);
  auto text = decode_json_string(raw.substr(span->first + 1, span->second - span->first - 2));
  if (!text) return parse_bubble(raw);
  std::string rest;
  rest.reserve(raw.size() - (span->second - span->first) + 2);
  rest.append(raw.substr(0, span->first));
  rest += "\"\"";
  rest.append(raw.substr(span->second));
  BubbleParts b = parse_bubble(rest);
  if (b.shown) b.text = trimmed(std::move(*text));
  return b;
}

// The bubble ids the chat's header list names, in its order.
std::vector<std::string> header_bubble_ids(const json& data) {
  std::vector<std::string> ids;
  if (!data.is_object()) return ids;
  auto headers = data.find("fullConversationHeadersOnly");
  if (headers == data.end() || !headers->is_array()) return ids;
  ids.reserve(headers->size());
  for (const auto& h : *headers) {
    if (!h.is_object()) continue;
    auto id = h.find("bubbleId");
    if (id == h.end() || !id->is_string()) continue;
    ids.push_back(id->get_ref<const std::string&>());
  }
  return ids;
}

// Adds what one bubble shows to the conversation; the texts of `give` (the
// same bubble, read for this call alone) move instead of being copied. An
// outline gives each message its role alone, with "." for a text that isn't
// blank: enough to choose the messages a reply shows.
void add_bubble(CursorConversation& out, const BubbleParts& b, BubbleParts* give = nullptr, bool outline = false) {
  auto take = [give, outline](const std::string& text, std::string BubbleParts::*member) -> std::string {
    if (outline) return text.empty() ? std::string() : std::string(".");
    return give ? std::move(give->*member) : text;
  };
  static const std::string k_no_time;
  const std::string& at = outline ? k_no_time : b.at;
  if (!b.shown) return;
  if (b.user) {
    if (!b.text.empty()) out.messages.push_back({.role = "user", .text = take(b.text, &BubbleParts::text), .at = at});
    return;
  }
  if (!b.thought.empty())
    out.messages.push_back({.role = "thinking", .text = take(b.thought, &BubbleParts::thought), .at = at});
  if (b.tool) {
    const auto& [line, details] = *b.tool;
    if (!out.messages.empty() && out.messages.back().role == "step") {
      if (!outline) {
        auto& step = out.messages.back();
        step.text += "\n" + line;
        step.details.push_back(details);
        step.sizes.emplace_back();
      }
    } else if (outline) {
      out.messages.push_back({.role = "step", .text = "."});
    } else {
      out.messages.push_back({.role = "step", .text = line, .details = {details}, .sizes = {""}, .at = at});
    }
  }
  if (!b.text.empty())
    out.messages.push_back(
        {.role = "assistant", .text = take(b.text, &BubbleParts::text), .at = at, .model = out.model});
}

// Every bubble of the chat comes from one range query over its
// "bubbleId:<composer>:" keys (';' follows ':'), not one statement each. Any
// bubble may have been rewritten, so every one is read, but one whose bytes
// hash as at the last reading is taken from it, unparsed.
std::expected<void, std::string> read_bubbles(CursorDb& db, std::string_view composer_id,
                                              const std::vector<std::string>& ids, const BubbleList* before,
                                              ReadBubbles& read) {
  if (ids.empty()) return {};
  std::vector<std::string_view> named(ids.begin(), ids.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  const std::string prefix = fmt::format("bubbleId:{}:", composer_id);
  const std::string past = fmt::format("bubbleId:{};", composer_id);
  BubbleList& now = *read.now;
  now.reserve(named.size());
  bool ascending = true;
  auto add = [&](std::shared_ptr<const BubbleParts> b) {
    if (!now.empty() && !(now.back()->id < b->id)) ascending = false;
    now.push_back(std::move(b));
  };
  // The rows come in the ids' order, as the last reading's bubbles are kept:
  // each is looked for just past the last one found.
  size_t hint = 0;
  auto kept = [&](std::string_view id) -> const std::shared_ptr<const BubbleParts>* {
    const BubbleList& list = *before;
    while (hint < list.size() && list[hint]->id < id) ++hint;
    if (hint > 0 && !(list[hint - 1]->id < id)) {
      auto it = find_bubble(list, id);
      return it == list.end() ? nullptr : &*it;
    }
    return hint < list.size() && list[hint]->id == id ? &list[hint] : nullptr;
  };
  std::string decoded;
  auto done = db.reader.each_bytes_row(
      k_chat_bubbles, {std::string_view(prefix), std::string_view(past)}, [&](SqliteBytesRow row) {
        if (!row[0] || !row[1] || !row[0]->starts_with(prefix)) return true;
        const std::string_view id = row[0]->substr(prefix.size());
        if (!std::binary_search(named.begin(), named.end(), id)) return true;
        std::string_view raw = *row[1];
        const size_t length = raw.size();
        const uint64_t hash = content_hash(raw);
        if (before) {
          if (auto was = kept(id); was && (*was)->length == length && (*was)->hash == hash) {
            add(*was);
            return true;
          }
        }
        if (!utf8_valid(raw)) {
          decoded = utf8_lossy(raw);
          raw = decoded;
        }
        const bool big = raw.size() > k_kept_bubble_bytes;
        BubbleParts fresh = big ? parse_big_bubble(raw) : parse_bubble(raw);
        fresh.id = std::string(id);
        fresh.length = length;
        fresh.hash = hash;
        if (big)
          read.big.emplace(std::string(id), std::move(fresh));
        else
          add(std::make_shared<const BubbleParts>(std::move(fresh)));
        decoded = std::string();
        return true;
      });
  // SQLite hands the rows in the order of its index, which is the ids' order
  // for a UTF-8 database; any other is sorted here, the first row of an id
  // kept, as a map would keep it.
  if (!ascending) {
    std::stable_sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    now.erase(std::unique(now.begin(), now.end(), [](const auto& a, const auto& b) { return a->id == b->id; }),
              now.end());
  }
  return done;
}

OrderedBubbles ordered_bubbles(const std::vector<std::string>& ids, const BubbleList& now,
                               std::map<std::string, BubbleParts, std::less<>>& big) {
  // The header's places in the ids' order, walked along the sorted bubbles.
  std::vector<uint32_t> places(ids.size());
  std::iota(places.begin(), places.end(), 0u);
  std::sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  OrderedBubbles out(ids.size(), {nullptr, nullptr});
  size_t at = 0;
  for (const uint32_t place : places) {
    const std::string& id = ids[place];
    while (at < now.size() && now[at]->id < id) ++at;
    if (at < now.size() && now[at]->id == id) out[place].first = now[at].get();
  }
  if (big.empty()) return out;
  // How often each big bubble is named: one used once moves into its message.
  std::unordered_map<std::string_view, int> named;
  for (const auto& id : ids) ++named[id];
  for (size_t i = 0; i < ids.size(); ++i) {
    if (out[i].first) continue;
    if (auto b = big.find(ids[i]); b != big.end())
      out[i] = {&b->second, --named[ids[i]] == 0 ? &b->second : nullptr};
  }
  return out;
}

CursorConversation conversation_of(const OrderedBubbles& bubbles, const std::string& model) {
  CursorConversation out;
  out.model = model;
  for (const auto& [b, give] : bubbles)
    if (b) add_bubble(out, *b, give);
  return out;
}

// history_reply of the whole conversation, with only the messages from the
// first shown one on written out: a long chat's reply shows its last few
// messages, and copying every text of it for them cost more than the reading.
histories::HistoryReply reply_of(const OrderedBubbles& bubbles, const std::string& model, uint64_t after,
                                 bool keep_steps) {
  CursorConversation outline;
  outline.model = model;
  std::vector<size_t> made_by;  // the bubble each message came from
  for (size_t i = 0; i < bubbles.size(); ++i) {
    if (!bubbles[i].first) continue;
    add_bubble(outline, *bubbles[i].first, nullptr, true);
    made_by.resize(outline.messages.size(), i);
  }
  const size_t first = histories::first_shown_entry(outline.messages, after, keep_steps);
  if (first < outline.messages.size()) {
    // Whole from the bubble that made the first shown message; the message
    // before it only tells whether that bubble's tool joins a step.
    const size_t from_bubble = made_by[first];
    size_t made = first;
    while (made > 0 && made_by[made - 1] == from_bubble) --made;
    CursorConversation whole;
    whole.model = model;
    if (made > 0) whole.messages.push_back({.role = outline.messages[made - 1].role});
    for (size_t i = from_bubble; i < bubbles.size(); ++i)
      if (bubbles[i].first) add_bubble(whole, *bubbles[i].first, bubbles[i].second);
    outline.messages.resize(made);
    std::move(whole.messages.begin() + (made > 0 ? 1 : 0), whole.messages.end(), std::back_inserter(outline.messages));
  }
  return histories::history_reply(std::move(outline.messages), after, keep_steps);
}

// The outline of the chat's composerData.
std::expected<ChatOutline, std::string> composer_outline(CursorDb& db, std::string_view composer_id) {
  auto row = db.reader.first_row(k_kv_value, {std::string_view(fmt::format("composerData:{}", composer_id))});
  if (!row) return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", row.error()));
  std::optional<std::string> raw = *row ? (**row)[0].as_text() : std::nullopt;
  auto outline = raw ? chat_outline(*raw) : std::nullopt;
  if (!outline) return std::unexpected(std::string(k_chat_gone));
  return std::move(*outline);
}

}  // namespace

std::expected<std::set<std::string>, std::string> cursor_bubble_ids(std::string_view composer_id) {
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  auto outline = composer_outline(**db, composer_id);
  if (!outline) return std::unexpected(std::move(outline.error()));
  return std::set<std::string>(std::make_move_iterator(outline->ids.begin()),
                               std::make_move_iterator(outline->ids.end()));
}

std::expected<CursorNewAnswers, std::string> read_cursor_answers_since(std::string_view composer_id,
                                                                        const std::set<std::string>& seen) {
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  auto outline = composer_outline(**db, composer_id);
  if (!outline) return std::unexpected(std::move(outline.error()));
  CursorNewAnswers out;
  out.generating = outline->generating;
  for (const auto& id : outline->ids) {
    if (seen.contains(id)) continue;
    auto row = (*db)->reader.first_row(k_kv_value, {std::string_view(fmt::format("bubbleId:{}:{}", composer_id, id))});
    if (!row) return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", row.error()));
    if (!*row) continue;
    auto raw = (**row)[0].as_text();
    if (!raw) continue;
    BubbleParts b = parse_bubble(*raw);
    if (b.shown && !b.user && !b.text.empty()) out.answers.push_back(std::move(b.text));
  }
  return out;
}


std::string cursor_tool_line(const json& tool) {
  std::string name = text_at(tool, "name").value_or("tool");
  auto arguments = arguments_object(tool, "rawArgs");
  if (!arguments) arguments = arguments_object(tool, "params");
  std::string detail;
  if (arguments) {
    for (auto key : k_argument_keys) {
      if (auto value = text_at(*arguments, key)) {
        detail = value->substr(0, value->find('\n'));
        break;
      }
    }
  }
  std::string_view word = name;
  for (const auto& row : k_tool_words)
    for (auto n : row.names)
      if (!n.empty() && n == name) word = row.word;
  std::string line = trim_white(fmt::format("{} {}", word, detail));
  return clip_chars(line, k_tool_line_chars, "");
}

std::string cursor_tool_details(const json& tool) {
  std::string arguments;
  if (auto raw = text_at(tool, "rawArgs"); raw && !trim_white(*raw).empty())
    arguments = *raw;
  else if (auto params = text_at(tool, "params"))
    arguments = *params;
  std::string result;
  if (tool.is_object() && tool.contains("result")) {
    const json& r = tool["result"];
    if (r.is_string())
      result = r.get<std::string>();
    else if (!r.is_null())
      result = compact_json(r);
  }
  return clip_chars(result.empty() ? arguments : result, k_tool_details_chars, "\n");
}

}  // namespace tovan::cursor

namespace tovan::cursor {

std::expected<std::vector<CursorComposerRow>, std::string> cursor_composer_rows() {
  auto db = open_cursor_db();
  if (!db) return std::unexpected(db.error());
  std::vector<CursorComposerRow> rows;
  auto read = (*db)->reader.each_row(
      "SELECT composerId, IFNULL(createdAt, 0), IFNULL(isSubagent, 0) FROM composerHeaders", {},
      [&](const SqliteRow& row) {
        if (auto id = row[0].as_text())
          rows.push_back({std::move(*id), row[1].as_integer().value_or(0), row[2].as_integer().value_or(0) != 0});
        return true;
      });
  if (!read) return std::unexpected(fmt::format("Couldn't read Cursor's chats: {}", read.error()));
  return rows;
}

}  // namespace tovan::cursor
