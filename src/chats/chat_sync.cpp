#include "chats/chat_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "chats/chat_writer.h"
#include "core/codes.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/json_view.h"
#include "core/list_cache.h"
#include "core/runtime.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/folder_watch.h"

namespace tovan::chats {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_title_chars = 60;
constexpr size_t k_name_hash_digits = 12;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_nonempty_string(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

std::string chat_id_of(const json& chat) {
  if (!chat.is_object()) return {};
  const json* id = field(chat, "id");
  return is_nonempty_string(id) ? id->get<std::string>() : std::string();
}

// Sorts by "time", ascending; equal times keep their order.
void sort_by_time(std::vector<json>& list) {
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) order.emplace_back(read_int_field(list[i], "time"), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> sorted;
  sorted.reserve(list.size());
  for (const auto& [time, index] : order) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

json to_array(std::vector<json>&& list) {
  json out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.reserve(list.size());
  for (auto& item : list) items.push_back(std::move(item));
  return out;
}

// Moves the copy's messages out when they are an array.
json take_messages(json& chat) {
  if (!chat.is_object()) return json();
  auto it = chat.find("messages");
  if (it == chat.end() || !it->is_array()) return json();
  return std::exchange(*it, json());
}

void keep_places_of_long_chat(const StoredChat& stored, MessagePlaces& places);

// The first line of a text (a "\r" before its "\n" dropped), cut to 60 characters.
std::string title_from_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (text.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(first_chars(line, k_title_chars));
}

}  // namespace

fs::path synced_chats_dir(const fs::path& settings_path) {
  const fs::path parent = settings_path.parent_path();
  fs::path dir = parent.empty() ? fs::path("chats") : parent / "chats";
  (void)platform::create_private_dir(dir);
  return dir;
}

std::string synced_chat_file_name(std::string_view id) {
  if (id.empty()) return {};
  std::string kept;
  bool plain = id.size() <= k_chat_file_id_limit;
  for (char c : id) {
    if (!is_name_char(c)) {
      plain = false;
      continue;
    }
    if (kept.size() < k_chat_file_id_limit) kept.push_back(c);
  }
  if (plain) return kept + ".json";
  return fmt::format("{}-{}.json", kept, sha256_hex(id).substr(0, k_name_hash_digits));
}

std::optional<fs::path> synced_chat_path(const fs::path& settings_path, std::string_view id) {
  const std::string name = synced_chat_file_name(id);
  if (name.empty()) return std::nullopt;
  return synced_chats_dir(settings_path) / name;
}

namespace {

void log_unsaved_chat(AppState& state, std::string_view id, std::string_view error) {
  app_log(state, "err", fmt::format("The chat “{}” on this PC wasn't changed: {}", id, error));
}

}  // namespace

void log_damaged_chats(AppState& state) {
  for (const auto& damaged : take_damaged_chats()) {
    const std::string bad = damaged.file.filename().string() + ".bad";
    if (damaged.salvaged)
      app_log(state, "err",
              fmt::format("The chat “{}” was damaged on this PC: it was read as far as its last whole message "
                          "({} kept), and the damaged file was kept as {}.",
                          damaged.id, damaged.messages, bad));
    else
      app_log(state, "err",
              fmt::format("The chat “{}” was damaged on this PC and nothing of it could be read; the damaged file "
                          "was kept as {}.",
                          damaged.id, bad));
  }
}

std::optional<json> load_synced_chat(const fs::path& settings_path, std::string_view id) {
  const auto path = synced_chat_path(settings_path, id);
  if (!path) return std::nullopt;
  return read_chat(*path);
}

ChatStatus save_synced_chat(const fs::path& settings_path, std::string_view id, const json& chat) {
  const auto path = synced_chat_path(settings_path, id);
  if (!path) return std::unexpected(std::string(k_chat_has_no_id));
  auto saved = change_chat_in_place(*path, [&](StoredChat& stored, MessagePlaces& places) -> std::expected<void, std::string> {
    stored = chat;
    keep_places_of_long_chat(stored, places);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::string message_key(const json& message) {
  if (const json* id = field(message, "id"); is_nonempty_string(id)) return id->get<std::string>();
  return fmt::format("{}|{}", read_int_field(message, "time"), text_field(message, "text"));
}

int64_t read_int_field(const json& value, std::string_view key) { return int64_field(value, key).value_or(0); }

std::vector<std::string> chat_accounts(const json& chat) {
  std::vector<std::string> out;
  if (!chat.is_object()) return out;
  if (const json* list = field(chat, "accounts"); list && list->is_array()) {
    for (const auto& item : *list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  if (const json* single = field(chat, "account"); is_nonempty_string(single)) {
    const auto& name = single->get_ref<const std::string&>();
    if (std::find(out.begin(), out.end(), name) == out.end()) out.insert(out.begin(), name);
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

json chat_deletions(const json& chat) {
  const json* d = field(chat, "deletedMessages");
  return d && d->is_object() ? *d : json::object();
}

json merge_deletions(const json& first, const json& second) {
  json out = first.is_object() ? first : json::object();
  if (!second.is_object()) return out;
  for (const auto& [key, value] : second.items()) {
    const int64_t v = int64_value(value).value_or(0);
    auto it = out.find(key);
    const std::optional<int64_t> have = it == out.end() ? std::nullopt : int64_value(*it);
    if (!have || *have < v) out[key] = value;
  }
  return out;
}

json apply_deletions(json chat, const json& deletions) {
  json united = merge_deletions(chat_deletions(chat), deletions);
  if (united.empty() || !chat.is_object()) return chat;
  std::vector<std::string> pictures;
  if (auto it = chat.find("messages"); it != chat.end() && it->is_array()) {
    auto& list = it->get_ref<json::array_t&>();
    std::erase_if(list, [&](const json& m) {
      if (!united.contains(message_key(m))) return false;
      if (const json* images = field(m, "images"); images && images->is_array()) {
        for (const auto& name : *images)
          if (name.is_string()) pictures.push_back(name.get<std::string>());
      }
      return true;
    });
  }
  if (auto it = chat.find("imageData"); it != chat.end() && it->is_object()) {
    for (const auto& name : pictures) it->erase(name);
  }
  int64_t latest = 0;
  bool any = false;
  for (const auto& [key, value] : united.items()) {
    if (auto v = int64_value(value)) {
      latest = any ? std::max(latest, *v) : *v;
      any = true;
    }
  }
  chat["updatedAt"] = std::max(read_int_field(chat, "updatedAt"), latest);
  chat["deletedMessages"] = std::move(united);
  return chat;
}

json synced_chat_after(json chat, std::string_view key) {
  auto list = chat.is_object() ? chat.find("messages") : chat.end();
  if (list == chat.end() || !list->is_array()) return chat;
  auto& messages = list->get_ref<json::array_t&>();
  // From the end: the reader usually holds all but the last few.
  size_t at = messages.size();
  while (at > 0 && message_key(messages[at - 1]) != key) --at;
  if (at == 0) return chat;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(at));
  if (auto pictures = chat.find("imageData"); pictures != chat.end() && pictures->is_object()) {
    json named = json::object();
    for (const auto& m : messages) {
      const json* images = field(m, "images");
      if (!images || !images->is_array()) continue;
      for (const auto& name : *images) {
        if (!name.is_string()) continue;
        if (auto data = pictures->find(name.get_ref<const std::string&>()); data != pictures->end())
          named[name.get<std::string>()] = *data;
      }
    }
    *pictures = std::move(named);
  }
  chat["from"] = at;
  return chat;
}

json merge_chat_copies(json stored, const json& incoming, MergeOrigins* origins) {
  // Equal times: the arriving copy counts as the newer one.
  const bool incoming_newer = read_int_field(incoming, "updatedAt") >= read_int_field(stored, "updatedAt");
  const json& newer = incoming_newer ? incoming : stored;
  const json& older = incoming_newer ? stored : incoming;

  std::vector<std::string> accounts = chat_accounts(older);
  for (auto& name : chat_accounts(newer))
    if (std::find(accounts.begin(), accounts.end(), name) == accounts.end()) accounts.push_back(std::move(name));
  json deletions = merge_deletions(chat_deletions(older), chat_deletions(newer));
  const int64_t newer_updated = read_int_field(newer, "updatedAt");

  // The stored messages are moved, the arriving ones copied only where they
  // differ from what is kept: a message the phone sends back unchanged keeps
  // the stored one, and so its place (from_stored) for the writer.
  json stored_list = take_messages(stored);
  const json* incoming_list = field(incoming, "messages");
  if (incoming_list && !incoming_list->is_array()) incoming_list = nullptr;
  std::vector<json> messages;
  std::vector<int64_t> from;
  std::vector<std::string> keys;
  std::unordered_map<std::string, size_t> index;
  const auto take_stored = [&] {
    if (!stored_list.is_array()) return;
    auto& list = stored_list.get_ref<json::array_t&>();
    for (size_t j = 0; j < list.size(); ++j) {
      std::string key = message_key(list[j]);
      auto [it, fresh] = index.try_emplace(key, messages.size());
      if (fresh) {
        messages.push_back(std::move(list[j]));
        from.push_back(static_cast<int64_t>(j));
        keys.push_back(std::move(key));
      } else {
        messages[it->second] = std::move(list[j]);
        from[it->second] = static_cast<int64_t>(j);
      }
    }
  };
  const auto take_incoming = [&] {
    if (!incoming_list) return;
    for (const auto& m : *incoming_list) {
      std::string key = message_key(m);
      auto [it, fresh] = index.try_emplace(key, messages.size());
      if (fresh) {
        messages.push_back(m);
        from.push_back(-1);
        keys.push_back(std::move(key));
      } else if (messages[it->second] != m) {
        messages[it->second] = m;
        from[it->second] = -1;
      }
    }
  };
  if (incoming_newer) {
    take_stored();
    take_incoming();
  } else {
    take_incoming();
    take_stored();
  }
  // Sorted by time, ascending and stable, with their places and keys.
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) order.emplace_back(read_int_field(messages[i], "time"), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json sorted = json::array();
  auto& sorted_list = sorted.get_ref<json::array_t&>();
  sorted_list.reserve(messages.size());
  MergeOrigins placed;
  placed.from_stored.reserve(messages.size());
  placed.keys.reserve(messages.size());
  for (const auto& [time, i] : order) {
    sorted_list.push_back(std::move(messages[i]));
    placed.from_stored.push_back(from[i]);
    placed.keys.push_back(std::move(keys[i]));
  }
  const int64_t last_time = order.empty() ? 0 : order.back().first;

  json pictures = json::object();
  for (const json* copy : {&older, &newer}) {
    const json* images = field(*copy, "imageData");
    if (!images || !images->is_object()) continue;
    for (const auto& [name, data] : images->items()) pictures[name] = data;
  }

  json result = json::object();
  if (incoming_newer) {
    if (incoming.is_object()) {
      // Its messages and pictures are set below: not copied first.
      for (const auto& [key, value] : incoming.items())
        if (key != "messages" && key != "imageData") result[key] = value;
    }
  } else if (stored.is_object()) {
    result = std::move(stored);
  }
  result["messages"] = std::move(sorted);
  if (!accounts.empty()) result["accounts"] = accounts;
  if (!pictures.empty())
    result["imageData"] = std::move(pictures);
  else
    result.erase("imageData");
  result["updatedAt"] = std::max(newer_updated, last_time);
  result = apply_deletions(std::move(result), deletions);
  if (origins) {
    // The deletions just applied removed exactly the messages whose key they name.
    if (const json* removed = field(result, "deletedMessages"); removed && removed->is_object() && !removed->empty()) {
      MergeOrigins kept;
      for (size_t i = 0; i < placed.keys.size(); ++i) {
        if (removed->contains(placed.keys[i])) continue;
        kept.from_stored.push_back(placed.from_stored[i]);
        kept.keys.push_back(std::move(placed.keys[i]));
      }
      placed = std::move(kept);
    }
    const json* list = field(result, "messages");
    if (list && list->is_array() && list->size() == placed.keys.size()) *origins = std::move(placed);
    else *origins = {};
  }
  return result;
}

namespace {

// The chat's fields a written message moves: the title from the first user
// message while there is none, the model from an assistant's, updatedAt.
void note_message(json& chat, const json& list, const json& message, int64_t time) {
  if (!is_nonempty_string(field(chat, "title"))) {
    auto user = std::find_if(list.begin(), list.end(), [](const json& m) { return text_field(m, "role") == "user"; });
    if (user != list.end()) {
      if (const json* text = field(*user, "text"); text && text->is_string())
        chat["title"] = title_from_text(text->get_ref<const std::string&>());
    }
  }
  if (const json* model = field(message, "model"); text_field(message, "role") == "assistant" && is_nonempty_string(model)) {
    chat["model"] = *model;
    if (!is_nonempty_string(field(chat, "mainModel"))) chat["mainModel"] = *model;
  }
  chat["updatedAt"] = std::max(read_int_field(chat, "updatedAt"), time);
}

void note_places(MessagePlaces& places, const json& list) {
  places.clear();
  places.at.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) places.at.try_emplace(message_key(list[i]), i);
  places.messages = list.size();
  places.valid = true;
}

// The common case of a long chat without a scan: the list is known sorted and
// its keys placed, and the message is either new and no earlier than the last
// or an update that keeps its key and time. False (nothing changed) otherwise.
bool upsert_placed(StoredChat& stored, const json& message, MessagePlaces& places) {
  if (!places.valid || !stored || !stored->is_object()) return false;
  auto it = stored->find("messages");
  if (it == stored->end() || !it->is_array() || it->size() != places.messages) return false;
  auto& list = it->get_ref<json::array_t&>();
  const std::string key = message_key(message);
  const int64_t time = read_int_field(message, "time");
  if (auto found = places.at.find(key); found != places.at.end()) {
    json& kept = list[found->second];
    if (!kept.is_object() || !message.is_object()) {
      note_message(*stored, *it, message, time);
      return true;
    }
    // Merged aside first: a merge that moves the message's key or time needs
    // the whole list sorted and placed again.
    json merged = kept;
    for (const auto& [k, v] : message.items()) merged[k] = v;
    if (message_key(merged) != key || read_int_field(merged, "time") != read_int_field(kept, "time")) return false;
    kept = std::move(merged);
    places.touched.push_back(found->second);
  } else {
    if (!list.empty() && read_int_field(list.back(), "time") > time) return false;
    list.push_back(message);
    places.at.emplace(key, list.size() - 1);
    places.messages = list.size();
    places.touched.push_back(list.size() - 1);
  }
  note_message(*stored, *it, message, time);
  return true;
}

// One message written into the chat; created when missing. With places, a
// long chat is changed in place and the places kept in step.
void upsert_into(StoredChat& stored, std::string_view chat_id, const json& message, MessagePlaces* places = nullptr) {
  if (places && upsert_placed(stored, message, *places)) return;
  if (places) places->clear();
  const int64_t time = read_int_field(message, "time");
  json chat;
  if (!stored) {
    chat = {{"id", std::string(chat_id)}, {"createdAt", time}, {"title", ""}, {"customTitle", ""}, {"messages", json::array()}};
  } else if (stored->is_object()) {
    chat = std::move(*stored);
  } else {
    chat = json::object();  // a stored value of another type has none of the keys
  }

  json taken = take_messages(chat);
  std::vector<json> list;
  if (taken.is_array()) {
    auto& items = taken.get_ref<json::array_t&>();
    list.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  const std::string key = message_key(message);
  auto found = std::find_if(list.begin(), list.end(), [&](const json& m) { return message_key(m) == key; });
  if (found == list.end()) {
    list.push_back(message);
  } else if (found->is_object() && message.is_object()) {
    for (const auto& [k, v] : message.items()) (*found)[k] = v;
  }
  sort_by_time(list);
  chat["messages"] = to_array(std::move(list));
  note_message(chat, chat["messages"], message, time);
  if (places) note_places(*places, chat["messages"]);
  stored = std::move(chat);
}

}  // namespace

ChatStatus upsert_chat_message(AppState& state, std::string_view chat_id, const json& message) {
  const auto path = synced_chat_path(state.settings_path, chat_id);
  if (!path) return std::unexpected(std::string(k_chat_has_no_id));
  auto written = change_chat_now(*path, [&](StoredChat& stored) -> std::expected<json, std::string> {
    upsert_into(stored, chat_id, message);
    return *stored;
  });
  if (!written) {
    log_unsaved_chat(state, chat_id, written.error());
    return std::unexpected(written.error());
  }
  return {};
}

ChatStatus queue_chat_message(AppState& state, std::string_view chat_id, json message, SaveUrgency urgency) {
  const auto path = synced_chat_path(state.settings_path, chat_id);
  if (!path) return std::unexpected(std::string(k_chat_has_no_id));
  change_chat_behind(
      *path,
      [id = std::string(chat_id), message = std::move(message)](StoredChat& stored, MessagePlaces& places) {
        upsert_into(stored, id, message, &places);
      },
      urgency);
  return {};
}

namespace {

// Long chats keep their messages' places (and so their texts at the next
// save): the next change of their last messages writes only those again.
constexpr size_t k_placed_chat_messages = 64;

void keep_places_of_long_chat(const StoredChat& stored, MessagePlaces& places) {
  places.clear();
  if (!stored || !stored->is_object()) return;
  const json* list = field(*stored, "messages");
  if (list && list->is_array() && list->size() >= k_placed_chat_messages) note_places(places, *list);
}

// Reads the stored copy of the chat (none when there is none yet), combines it
// with the incoming one and saves the result, all under the chat's lock.
std::expected<json, std::string> change_synced_chat(AppState& state, const json& chat, const InPlaceChange& change) {
  const std::string id = chat_id_of(chat);
  if (id.empty()) return std::unexpected(std::string(k_chat_has_no_id));
  auto changed = change_chat_in_place(*synced_chat_path(state.settings_path, id), change);
  if (!changed) log_unsaved_chat(state, id, changed.error());
  return changed;
}

}  // namespace

std::expected<json, std::string> merge_synced_chat(AppState& state, const json& chat) {
  return change_synced_chat(state, chat, [&](StoredChat& stored, MessagePlaces& places) -> std::expected<void, std::string> {
    if (!stored) {
      stored = apply_deletions(chat, json::object());
      keep_places_of_long_chat(stored, places);
      return {};
    }
    // The texts the last save wrote for the stored messages; those the merge
    // keeps as they were are written with them again.
    std::vector<std::shared_ptr<const std::string>> texts;
    if (const json* list = field(*stored, "messages");
        places.valid && places.texts_ready && list && list->is_array() && list->size() == places.messages) {
      texts = std::move(places.texts);
      texts.resize(list->size());
      for (const size_t changed : places.touched)
        if (changed < texts.size()) texts[changed].reset();
    }
    MergeOrigins origins;
    json merged = merge_chat_copies(std::move(*stored), chat, &origins);
    stored = std::move(merged);
    places.clear();
    const json* list = field(*stored, "messages");
    if (!list || !list->is_array() || list->size() != origins.keys.size()) return {};
    places.at.reserve(origins.keys.size());
    for (size_t i = 0; i < origins.keys.size(); ++i) places.at.try_emplace(std::move(origins.keys[i]), i);
    places.messages = list->size();
    places.valid = true;
    if (!texts.empty()) {
      places.texts.resize(list->size());
      for (size_t i = 0; i < origins.from_stored.size(); ++i) {
        const int64_t j = origins.from_stored[i];
        if (j >= 0 && static_cast<size_t>(j) < texts.size()) places.texts[i] = texts[static_cast<size_t>(j)];
      }
      places.texts_ready = true;
    }
    return {};
  });
}

std::expected<json, std::string> replace_synced_chat(AppState& state, const json& chat) {
  return change_synced_chat(state, chat, [&](StoredChat& stored, MessagePlaces& places) -> std::expected<void, std::string> {
    stored = apply_deletions(chat, stored ? chat_deletions(*stored) : json::object());
    keep_places_of_long_chat(stored, places);
    return {};
  });
}

ChatStatus remove_synced_chat(AppState& state, std::string_view id) {
  const auto path = synced_chat_path(state.settings_path, id);
  if (!path) return std::unexpected(std::string(k_chat_has_no_id));
  return remove_chat_now(*path);
}

json chat_summary(const json& chat) {
  const json* title = field(chat, "title");
  const json* messages = field(chat, "messages");
  std::string model;
  if (const json* main = field(chat, "mainModel"); is_nonempty_string(main))
    model = main->get<std::string>();
  else
    model = std::string(text_field(chat, "model"));
  return {{"id", std::string(text_field(chat, "id"))},
          {"title", title && title->is_string() ? title->get<std::string>() : std::string("Chat")},
          {"updatedAt", read_int_field(chat, "updatedAt")},
          {"count", messages && messages->is_array() ? messages->size() : 0},
          {"kind", chat_kind(chat)},
          {"model", std::move(model)},
          {"accounts", chat_accounts(chat)}};
}

namespace {

// What a chat file was when it was last read: a listing re-reads only files
// whose key moved. Every save renames a new file into place, so the inode
// alone tells a rewrite that kept the size and time.
struct ListedFile {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t file_id = 0;
  // The chat's summary as the reply writes it (compact, keys sorted); none:
  // not a chat.
  std::optional<std::string> summary;
  int64_t updated = 0;
  uint64_t seen_in_scan = 0;
  CachedFileKey key;  // as the index cache on disk keeps it
  // Rises along the listing order: equal updatedAt keep that order.
  uint64_t listing_seq = 0;
  // Read from the cache on disk and not yet compared with the file: only
  // key, summary and updated are set.
  bool unchecked = false;
};

struct ChatListIndex {
  std::mutex lock;  // held for a whole listing
  fs::path dir;     // the folder listed; another one starts the index afresh
  std::unordered_map<std::string, ListedFile> files;  // by path
  uint64_t scan = 0;
  bool scanned = false;
  std::vector<const ListedFile*> found;  // every file, in listing order
  std::vector<const ListedFile*> order;  // the chats among them, newest updatedAt first
  uint64_t next_seq = 0;                 // listing_seq of a file that joins the end
  // Changed in place while no reply holds it any more, else copied.
  std::shared_ptr<std::string> body;
  // Where each of order's summaries starts in body, while body is set: one
  // changed chat is spliced into the reply instead of writing it whole.
  std::vector<size_t> offsets;
  // While no notice arrives for the folder, nothing in it is looked at again.
  platform::FolderWatch watch;
  // What the files read since the last listing mean for the cache on disk.
  ListCacheChange cache_change;
};

// What a listing of another folder leaves behind.
struct OldListing {
  std::unordered_map<std::string, ListedFile> files;
  platform::FolderWatch watch;
};

ChatListIndex& list_index() {
  static ChatListIndex index;
  return index;
}

// A chat's summary from its file's text: the few fields of its own it takes
// and the number of its messages are read from simdjson's document where the
// text lies, so the messages never become nlohmann's values (several times
// the file's size for a long chat). Nothing for a text that document does not
// take (not UTF-8, not JSON, too deep) or that is no object: the caller reads
// it the usual way.
std::optional<json> summary_of_text(std::string_view bytes) {
  DomDocument document;
  if (document.parse(bytes) != DomParse::parsed) return std::nullopt;
  const DomView chat(document.root());
  if (!chat.is_object()) return std::nullopt;
  json own = json::object();
  for (const char* key : {"id", "title", "updatedAt", "mainModel", "model", "accounts", "account"})
    if (const DomView value = chat.field(key); value.present()) own[key] = value.to_json();
  json summary = chat_summary(own);
  const DomView messages = chat.field("messages");
  summary["count"] = messages.is_array() ? messages.size() : size_t{0};
  return summary;
}

// Brings the index up to date with the folder; true when the list changed.
// Reads the file again when its key moved; true when it did.
bool look_at(ListedFile& listed, const fs::path& file, const platform::FileStat& stat, bool fresh) {
  const auto& info = stat.info;
  if (!fresh && listed.size == info.size && listed.modified_ns == info.modified_ns && listed.file_id == info.file_id)
    return false;
  listed.size = info.size;
  listed.modified_ns = info.modified_ns;
  listed.file_id = info.file_id;
  listed.key = cached_file_key(stat);
  listed.summary.reset();
  platform::FileResult<std::string> bytes;
  {
    const auto reading = hold_chat_files_for_reading();
    bytes = platform::read_file(file);
  }
  if (bytes) {
    std::optional<json> summary = summary_of_text(*bytes);
    if (!summary) {
      auto chat = parse_chat_text(*bytes);
      // A damaged file stays listed with what it still holds, which its writer
      // sets aside and writes back.
      if (!chat) chat = read_chat(file);
      if (chat) summary = chat_summary(*chat);
    }
    if (summary) {
      listed.summary = compact_json(*summary);
      listed.updated = read_int_field(*summary, "updatedAt");
    }
  }
  return true;
}

// Keeps what the index cache on disk held for the file when its identity
// still matches.
bool take_cached(ListedFile& listed, const platform::FileStat& stat) {
  if (listed.key != cached_file_key(stat)) return false;
  const auto& info = stat.info;
  listed.size = info.size;
  listed.modified_ns = info.modified_ns;
  listed.file_id = info.file_id;
  return true;
}

void note_read(ChatListIndex& index, const std::string& path, const ListedFile& listed) {
  index.cache_change.changed.emplace_back(path, CachedListItem{listed.key, listed.summary, listed.updated});
}

// The list's order: newest updatedAt first, equal times in listing order.
bool listed_before(const ListedFile* a, const ListedFile* b) {
  return a->updated != b->updated ? a->updated > b->updated : a->listing_seq < b->listing_seq;
}

void order_list(ChatListIndex& index) {
  std::vector<const ListedFile*> listed;
  for (const ListedFile* file : index.found)
    if (file->summary) listed.push_back(file);
  std::sort(listed.begin(), listed.end(), listed_before);
  index.order = std::move(listed);
  index.body.reset();
  index.offsets.clear();
}

constexpr std::string_view k_list_head = "{\"chats\":[";
constexpr std::string_view k_list_tail = "]}";

// The reply written afresh from the summaries' own texts, with where each one starts.
std::string list_text(const ChatListIndex& index, std::vector<size_t>* offsets = nullptr) {
  size_t size = k_list_head.size() + k_list_tail.size();
  for (const ListedFile* file : index.order) size += file->summary->size() + 1;
  std::string out;
  out.reserve(size);
  out += k_list_head;
  if (offsets) offsets->resize(index.order.size());
  for (size_t i = 0; i < index.order.size(); ++i) {
    if (i) out += ',';
    if (offsets) (*offsets)[i] = out.size();
    out += *index.order[i]->summary;
  }
  out += k_list_tail;
  return out;
}

// Keeps the order and the reply in step while single chats change: a chat is
// taken out under its old summary and time and put back under its new ones,
// and the reply is spliced from the old one's unchanged stretches, byte for
// byte what list_text writes for the new order.
class ListSplice {
 public:
  explicit ListSplice(ChatListIndex& index) : index_(index) {}

  // False when the chat was not where its old time puts it: the caller makes
  // the order again. The file may already hold its new time: the search
  // compares every other chat by its own time and this one by the old one.
  bool take_out(const ListedFile* file, const std::string& text, int64_t updated) {
    const auto at = std::lower_bound(index_.order.begin(), index_.order.end(), nullptr,
                                     [&](const ListedFile* a, std::nullptr_t) {
                                       if (a == file) return false;
                                       return a->updated != updated ? a->updated > updated
                                                                    : a->listing_seq < file->listing_seq;
                                     });
    if (at == index_.order.end() || *at != file) return false;
    const size_t pos = static_cast<size_t>(at - index_.order.begin());
    index_.order.erase(at);
    if (!index_.body) return true;
    // The summary and the comma that joins it to a neighbour.
    const size_t start = index_.offsets[pos];
    const bool last = pos + 1 == index_.offsets.size();
    const size_t cut_from = last && pos > 0 ? start - 1 : start;
    const size_t cut_to = last ? start + text.size() : start + text.size() + 1;
    const size_t cut = cut_to - cut_from;
    if (index_.body.use_count() == 1) {
      index_.body->erase(cut_from, cut);
    } else {
      std::string body;
      body.reserve(index_.body->size() - cut);
      body.append(*index_.body, 0, cut_from);
      body.append(*index_.body, cut_to);
      index_.body = std::make_shared<std::string>(std::move(body));
    }
    index_.offsets.erase(index_.offsets.begin() + static_cast<std::ptrdiff_t>(pos));
    for (size_t i = pos; i < index_.offsets.size(); ++i) index_.offsets[i] -= cut;
    return true;
  }

  void put_in(const ListedFile* file) {
    if (!file->summary) return;
    const auto at = std::lower_bound(index_.order.begin(), index_.order.end(), file, listed_before);
    const size_t pos = static_cast<size_t>(at - index_.order.begin());
    index_.order.insert(at, file);
    if (!index_.body) return;
    const std::string& text = *file->summary;
    const bool only = index_.order.size() == 1;
    const bool last = !only && pos + 1 == index_.order.size();
    // Where the summary goes, with the comma that joins it to a neighbour.
    std::string piece;
    piece.reserve(text.size() + 1);
    size_t insert_at = 0, start = 0;
    if (only) {  // between the head and the tail
      insert_at = start = k_list_head.size();
      piece = text;
    } else if (last) {  // after the last one, before the tail
      insert_at = index_.body->size() - k_list_tail.size();
      start = insert_at + 1;
      piece += ',';
      piece += text;
    } else {  // before the one now after it
      insert_at = start = index_.offsets[pos];
      piece = text;
      piece += ',';
    }
    if (index_.body.use_count() == 1) {
      index_.body->insert(insert_at, piece);
    } else {
      const std::string& old = *index_.body;
      std::string body;
      body.reserve(old.size() + piece.size());
      body.append(old, 0, insert_at);
      body += piece;
      body.append(old, insert_at);
      index_.body = std::make_shared<std::string>(std::move(body));
    }
    const size_t added = text.size() + (only ? 0 : 1);
    for (size_t i = pos; i < index_.offsets.size(); ++i) index_.offsets[i] += added;
    index_.offsets.insert(index_.offsets.begin() + static_cast<std::ptrdiff_t>(pos), start);
  }

 private:
  ChatListIndex& index_;
};

// Looks again at only the files the notices name: a chat saved (renamed into
// place), written, made or removed. Temporary and set-aside files are passed
// over. A new file joins the end of the listing order.
bool refresh_named(ChatListIndex& index, const std::vector<fs::path>& files) {
  bool changed = false;
  bool reorder = false;  // the order is made again from the listing at the end
  ListSplice splice(index);
  for (const auto& file : files) {
    if (file.extension() != ".json") continue;
    auto it = index.files.find(file.native());
    auto link = platform::file_info(file, false);
    if (link && link->kind == platform::FileKind::link) index.watch.give_up();
    auto info = platform::file_stat(file);
    if (!info) {
      if (it == index.files.end()) continue;
      const ListedFile& gone = it->second;
      if (!reorder && gone.summary) reorder = !splice.take_out(&gone, *gone.summary, gone.updated);
      std::erase(index.found, &it->second);
      index.files.erase(it);
      index.cache_change.gone.push_back(file.native());
      changed = true;
      continue;
    }
    const bool fresh = it == index.files.end();
    if (fresh) {
      it = index.files.try_emplace(file.native()).first;
      it->second.listing_seq = index.next_seq++;
      index.found.push_back(&it->second);
    }
    ListedFile& listed = it->second;
    std::optional<std::string> before = listed.summary;
    const int64_t updated_before = listed.updated;
    if (!look_at(listed, file, *info, fresh)) continue;
    note_read(index, file.native(), listed);
    changed = true;
    if (reorder || (!fresh && before == listed.summary && updated_before == listed.updated)) continue;
    if (!fresh && before) reorder = !splice.take_out(&listed, *before, updated_before);
    if (!reorder) splice.put_in(&listed);
  }
  if (reorder) order_list(index);
  return changed;
}

constexpr std::string_view k_chat_file_suffix = ".json";

fs::path list_cache_path(const fs::path& chats_dir) { return chats_dir.parent_path() / k_list_cache_name; }

// The index cache's rows of one folder as they are read, handed from the
// reading thread to the listing one.
struct CacheRows {
  static constexpr size_t k_batch = 512;
  using Row = std::pair<std::string, CachedListItem>;  // by path
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<Row>> batches;
  bool done = false;   // nothing more comes
  bool whole = false;  // every row was read
  std::vector<std::string> strays;
};

bool refresh_list(ChatListIndex& index, const fs::path& dir) {
  if (index.dir != dir) {
    index.dir = dir;
    // The old folder's index is let go on the blocking pool: its entries are
    // as many frees, and closing its watch waits for the kernel to let the
    // folder go (15–25 ms on a busy machine), neither on the reply's way.
    auto old =
        std::make_shared<OldListing>(std::move(index.files), std::exchange(index.watch, platform::FolderWatch()));
    index.files.clear();
    submit_blocking([old]() mutable { old.reset(); });
    index.found.clear();
    index.order.clear();
    index.body.reset();
    index.offsets.clear();
    index.scanned = false;
  }
  if (index.scanned) {
    const auto changes = index.watch.changes();
    if (!changes.any) return false;
    if (changes.only_files) return refresh_named(index, changes.files);
  }
  ++index.scan;
  bool changed = !index.scanned;
  // The first listing of a folder starts from the cache on disk: only files
  // changed since it was written are read. Its rows are read beside the
  // folder's listing and stats (which need only the kernel) and handed over
  // in batches, which this thread makes into the index's entries once its
  // listing is done, while the rest are still being read.
  CacheRows rows;
  std::jthread cache_reader;
  const bool from_cache = !index.scanned;
  if (from_cache) {
    const auto read_cache = [&rows, &dir] {
      // However the reading ends, the rows are told so.
      struct Done {
        CacheRows& rows;
        ~Done() {
          {
            std::lock_guard lock(rows.mutex);
            rows.done = true;
          }
          rows.ready.notify_all();
        }
      } done{rows};
      std::vector<CacheRows::Row> batch;
      const auto take = [&](std::string_view path, CachedListItem&& row) {
        batch.emplace_back(std::string(path), std::move(row));
        if (batch.size() < CacheRows::k_batch) return;
        {
          std::lock_guard lock(rows.mutex);
          rows.batches.push_back(std::exchange(batch, {}));
        }
        rows.ready.notify_one();
      };
      auto strays = read_folder_list_cache(list_cache_path(dir), "chats", dir, take);
      std::lock_guard lock(rows.mutex);
      rows.batches.push_back(std::move(batch));
      rows.whole = strays.has_value();
      if (strays) rows.strays = std::move(*strays);
    };
    try {
      cache_reader = std::jthread(read_cache);
    } catch (const std::system_error&) {  // no thread to be had: this one reads it
      read_cache();
    }
  }
  index.scanned = true;
  if (!platform::is_dir(dir)) (void)platform::create_private_dir(dir);
  index.watch.add(dir);
  std::vector<const ListedFile*> found;
  uint64_t seq_floor = 0;
  // Names only: a path is made for a file that is read. Only "<name>.json":
  // skips "<name>.json.tmp" and "<name>.json.bad".
  const auto entries = platform::folder_entry_stats(dir, [](std::string_view name) {
    return name.size() > k_chat_file_suffix.size() && name.ends_with(k_chat_file_suffix);
  });
  for (const auto& entry : entries)
    if (entry.is_link) index.watch.give_up();  // its target changes without a notice here
  if (from_cache) {
    std::unordered_map<std::string, ListedFile> cached;
    cached.reserve(entries.size());
    for (;;) {
      std::vector<CacheRows::Row> batch;
      {
        std::unique_lock lock(rows.mutex);
        rows.ready.wait(lock, [&] { return !rows.batches.empty() || rows.done; });
        if (rows.batches.empty()) break;
        batch = std::move(rows.batches.front());
        rows.batches.pop_front();
      }
      for (auto& [path, row] : batch) {
        ListedFile& listed = cached.try_emplace(std::move(path)).first->second;
        listed.key = row.key;
        listed.summary = std::move(row.value);
        listed.updated = row.order;
        listed.unchecked = true;
      }
    }
    if (cache_reader.joinable()) cache_reader.join();
    // A cache damaged part way counts for nothing.
    if (rows.whole) {
      if (index.files.empty())
        index.files = std::move(cached);
      else
        index.files.merge(cached);
      std::move(rows.strays.begin(), rows.strays.end(), std::back_inserter(index.cache_change.gone));
    }
  }
  const std::string prefix = folder_prefix(dir);
  index.files.reserve(entries.size());
  found.reserve(entries.size());
  // Counted, so that the common case (every file still there, every row of
  // the cache matched) needs no second walk over ten thousand scattered nodes.
  size_t seen = 0;
  std::string file_path = prefix;
  for (const auto& entry : entries) {
    const auto& info = entry.stat;
    if (!info) continue;
    file_path.resize(prefix.size());
    file_path += entry.name;
    auto [it, fresh] = index.files.try_emplace(file_path);
    ListedFile& listed = it->second;
    listed.seen_in_scan = index.scan;
    ++seen;
    // New to the index: made just now, or a cache row not yet compared.
    const bool joined = fresh || listed.unchecked;
    const bool kept = listed.unchecked && take_cached(listed, *info);
    listed.unchecked = false;
    if (!kept && look_at(listed, fs::path(it->first), *info, joined)) {
      note_read(index, it->first, listed);
      changed = true;
    }
    // Equal times keep the listing's order: a file listed out of its old
    // turn (or new) gets a later one, which orders them again.
    if (joined || listed.listing_seq < seq_floor) {
      listed.listing_seq = seq_floor;
      changed |= listed.summary.has_value();
    }
    seq_floor = listed.listing_seq + 1;
    found.push_back(&listed);
  }
  index.next_seq = seq_floor;
  // Files gone, and the cache's rows of files no longer there.
  if (seen != index.files.size()) {
    std::erase_if(index.files, [&](const auto& item) {
      if (item.second.seen_in_scan == index.scan) return false;
      index.cache_change.gone.push_back(item.first);
      return true;
    });
    changed = true;
  }
  index.found = std::move(found);
  if (!changed) return false;
  order_list(index);
  return true;
}

// synced_chats_dir without making the folder: setting its mode on every
// listing would itself be a change notice.
fs::path chats_dir_of(const fs::path& settings_path) {
  const fs::path parent = settings_path.parent_path();
  return parent.empty() ? fs::path("chats") : parent / "chats";
}

}  // namespace

namespace {

// A chat whose writer holds changes not yet on disk, as the list shows it.
struct HeldSummary {
  std::string path;
  std::optional<std::string> summary;  // none: not a chat
  int64_t updated = 0;
};

std::vector<HeldSummary> held_summaries(const fs::path& dir) {
  std::vector<HeldSummary> out;
  visit_unwritten_chats([&](const fs::path& file, const StoredChat& chat) {
    if (file.parent_path() != dir) return;
    HeldSummary held{file.native(), std::nullopt, 0};
    if (chat) {
      const json summary = chat_summary(*chat);
      held.summary = compact_json(summary);
      held.updated = read_int_field(summary, "updatedAt");
    }
    out.push_back(std::move(held));
  });
  return out;
}

// The index's list with what the writers hold in place of the files' older
// copies; a chat not on disk yet joins the end of the listing order, as its
// file will.
std::string list_text_with(const ChatListIndex& index, const std::vector<HeldSummary>& held) {
  std::unordered_map<const ListedFile*, const HeldSummary*> over;
  std::vector<const HeldSummary*> fresh;
  for (const auto& h : held) {
    if (auto it = index.files.find(h.path); it != index.files.end())
      over[&it->second] = &h;
    else
      fresh.push_back(&h);
  }
  std::vector<std::pair<const std::string*, int64_t>> rows;
  for (const ListedFile* file : index.found) {
    if (auto it = over.find(file); it != over.end()) {
      if (it->second->summary) rows.emplace_back(&*it->second->summary, it->second->updated);
    } else if (file->summary) {
      rows.emplace_back(&*file->summary, file->updated);
    }
  }
  for (const HeldSummary* h : fresh)
    if (h->summary) rows.emplace_back(&*h->summary, h->updated);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "{\"chats\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += *rows[i].first;
  }
  out += "]}";
  return out;
}

}  // namespace

json list_synced_chats(const fs::path& settings_path) {
  return json::parse(*synced_chats_body(settings_path));
}

std::shared_ptr<const std::string> synced_chats_body(const fs::path& settings_path) {
  const fs::path dir = chats_dir_of(settings_path);
  // What the writers hold and the disk does not have yet is listed from memory.
  const auto held = held_summaries(dir);
  auto& index = list_index();
  std::lock_guard guard(index.lock);
  refresh_list(index, dir);
  if (!index.cache_change.empty())
    update_list_cache_later(list_cache_path(dir), "chats", dir, std::exchange(index.cache_change, {}));
  if (!held.empty()) return std::make_shared<const std::string>(list_text_with(index, held));
  if (!index.body) index.body = std::make_shared<std::string>(list_text(index, &index.offsets));
  return index.body;
}

std::string synced_chats_body_rebuilt(const fs::path& settings_path) {
  auto& index = list_index();
  std::lock_guard guard(index.lock);
  if (index.dir != chats_dir_of(settings_path)) return {};
  std::vector<const ListedFile*> listed;
  for (const ListedFile* file : index.found)
    if (file->summary) listed.push_back(file);
  std::stable_sort(listed.begin(), listed.end(), [](const ListedFile* a, const ListedFile* b) { return a->updated > b->updated; });
  std::string out(k_list_head);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i) out += ',';
    out += *listed[i]->summary;
  }
  out += k_list_tail;
  return out;
}

std::string chat_kind(const json& chat) {
  std::string m;
  if (const json* main = field(chat, "mainModel"); is_nonempty_string(main))
    m = main->get<std::string>();
  else
    m = std::string(text_field(chat, "model"));
  m = lower_case(m);
  const size_t slash = m.rfind('/');
  const std::string_view s = slash == std::string::npos ? std::string_view(m) : std::string_view(m).substr(slash + 1);
  const auto starts = [](std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
  };
  if (m.starts_with("claude-cli/")) return "claude-cli";
  if (m.starts_with("claude-desktop")) return "claude-desktop";
  if (starts(s, {"deepseek"})) return "deepseek";
  if (starts(s, {"gpt", "chatgpt", "o1", "o3", "o4"})) return "gpt";
  if (starts(s, {"gemini", "gemma"})) return "gemini";
  if (starts(s, {"grok"})) return "grok";
  if (starts(s, {"claude"})) return "claude";
  return "other";
}

}  // namespace tovan::chats
