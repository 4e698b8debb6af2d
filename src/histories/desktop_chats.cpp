#include "histories/desktop_chats.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "histories/claude_surfaces.h"
#include "core/json_fields.h"
#include "core/list_cache.h"
#include "histories/file_tail.h"
#include "histories/transcript_reader.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/file_identity.h"
#include "platform/folder_watch.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tovan::histories {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_recent_chats = 12;

std::string bad_connection(std::string_view title) {
  return fmt::format("Bad connection \u2014 couldn't read \u201c{}\u201d just now", title);
}

bool archived(const json& v) { return true_field(v, claude::k_archived); }

// Session files as last read, by path, with the identity they were read under
// (device, inode, size, change time): a walk, which the history of every
// poll makes for the chat's model, reads again only the files that changed.
// A file changed so recently that a further change could keep its identity
// is not kept.
struct KeptSession {
  CachedFileKey key;
  std::shared_ptr<const json> value;  // null: not a JSON object of UTF-8 text
  uint64_t used = 0;
  uint64_t bytes = 0;  // the file's size and the entry's own
};

// Bounded by the files' sizes: a parsed value takes a few times its text.
constexpr uint64_t k_kept_session_bytes = 8u << 20;
constexpr uint64_t k_kept_session_file_bytes = 256u << 10;

struct KeptSessions {
  std::mutex mutex;
  std::unordered_map<std::string, KeptSession> files;
  uint64_t bytes = 0;
  uint64_t uses = 0;
  void drop(std::unordered_map<std::string, KeptSession>::iterator it) {
    bytes -= it->second.bytes;
    files.erase(it);
  }
};

KeptSessions& kept_sessions() {
  static auto* kept = new KeptSessions();
  return *kept;
}

#ifdef TOVAN_TEST_HOOKS
std::atomic<uint64_t> g_session_files_read{0};
#endif

std::shared_ptr<const json> parse_session_file(const fs::path& path) {
#ifdef TOVAN_TEST_HOOKS
  ++g_session_files_read;
#endif
  auto text = platform::read_small_file(path);
  if (!text || !utf8_valid(*text)) return nullptr;
  json value = parse_json_or_discarded(*text);
  if (!value.is_object()) return nullptr;
  return std::make_shared<const json>(std::move(value));
}

// The session file's object, given what stat told of it; null when it is no
// regular file, can't be read as UTF-8 text or is no JSON object.
std::shared_ptr<const json> session_value(const fs::path& path, const std::optional<platform::FileStat>& stat) {
  if (!stat || stat->info.kind != platform::FileKind::file) return nullptr;
  const CachedFileKey key = cached_file_key(*stat);
  auto& kept = kept_sessions();
  {
    std::lock_guard lock(kept.mutex);
    if (auto it = kept.files.find(path.native()); it != kept.files.end() && it->second.key == key) {
      it->second.used = ++kept.uses;
      return it->second.value;
    }
  }
  auto value = parse_session_file(path);
  const bool settled = !changed_too_recently(stat->changed_ns) && !changed_too_recently(stat->info.modified_ns);
  std::lock_guard lock(kept.mutex);
  if (auto it = kept.files.find(path.native()); it != kept.files.end()) kept.drop(it);
  if (!settled || key.size > k_kept_session_file_bytes) return value;
  const uint64_t bytes = key.size + path.native().size() + 128;
  while (!kept.files.empty() && kept.bytes + bytes > k_kept_session_bytes)
    kept.drop(std::min_element(kept.files.begin(), kept.files.end(),
                               [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  kept.files.emplace(path.native(), KeptSession{key, value, ++kept.uses, bytes});
  kept.bytes += bytes;
  return value;
}

}  // namespace

#ifdef TOVAN_TEST_HOOKS
uint64_t session_files_read_for_tests() { return g_session_files_read; }
#endif

json read_session_file(const fs::path& path) {
  auto stat = platform::file_stat(path);
  auto value = session_value(path, stat ? std::optional(std::move(*stat)) : std::nullopt);
  return value ? *value : json(json::value_t::discarded);
}

void walk_session_files(const PickedAccounts& picked, bool json_only,
                        const std::function<void(const fs::path&, const json&)>& visit) {
  for (const auto& sessions : desktop_sessions_dirs()) {
    for (const auto& account : account_folders(sessions, picked)) {
      for (const auto& workspace : subfolders(account)) {
        std::vector<fs::path> paths;
        std::vector<std::string> names;
        for (auto& entry : platform::list_dir(workspace)) {
          if (json_only && entry.path.extension() != ".json") continue;
          names.push_back(entry.path.filename().native());
          paths.push_back(std::move(entry.path));
        }
        // Looked up from the folder, not along each file's whole path.
        const auto stats = platform::file_stats_in(workspace, names);
        for (size_t i = 0; i < paths.size(); ++i) {
          const auto value = session_value(paths[i], stats[i]);
          if (!value) continue;
          visit(paths[i], *value);
        }
      }
    }
  }
}

std::vector<DesktopChat> list_desktop_chats(const PickedAccounts& picked) {
  std::vector<DesktopChat> chats;
  std::unordered_map<std::string, size_t> by_id;
  walk_session_files(picked, false, [&](const fs::path&, const json& v) {
    if (archived(v)) return;
    const std::string* title = string_field(v, claude::k_title);
    const auto when = int64_field(v, claude::k_last_activity);
    const std::string* id = string_field(v, claude::k_cli_session_id);
    if (!title || !when || !id || id->empty()) return;
    auto [it, fresh] = by_id.try_emplace(*id, chats.size());
    if (fresh) chats.push_back({*title, *id, 0});
    auto& chat = chats[it->second];
    if (*when > chat.when) {
      chat.title = *title;
      chat.when = *when;
    }
  });
  std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
  return chats;
}

std::map<std::string, int64_t> desktop_chat_times(const PickedAccounts& picked) {
  std::map<std::string, int64_t> times;
  walk_session_files(picked, false, [&](const fs::path&, const json& v) {
    if (archived(v)) return;
    const std::string* title = string_field(v, claude::k_title);
    const auto when = int64_field(v, claude::k_last_activity);
    if (!title || !when) return;
    auto& slot = times.try_emplace(*title, 0).first->second;
    slot = std::max(slot, *when);
  });
  return times;
}

std::vector<std::pair<std::string, int64_t>> recent_desktop_chats(const PickedAccounts& picked) {
  auto times = desktop_chat_times(picked);
  std::vector<std::pair<std::string, int64_t>> out(times.begin(), times.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > k_recent_chats) out.resize(k_recent_chats);
  return out;
}

namespace {

// The chats' models of one workspace folder, in the order its files were
// listed: (chat id, model) for each file that names both.
using WorkspaceModels = std::vector<std::pair<std::string, std::string>>;

// Every poll of a chat's history asks its model, which would list and stat
// every session file of every workspace. A workspace's models are kept while
// a watch of the folder tells nothing changed in it, and only for the folder
// they were read from: a path whose folder was moved away (with a folder
// above it, which tells the folder's watch nothing) and another made in its
// place is read afresh. A folder that is a link, or holds a link or a file
// with other names (a write through another name tells this folder's watch
// nothing), is read afresh every time; so is one the system won't watch.
struct KeptWorkspace {
  platform::FileIdentity folder;
  std::shared_ptr<const WorkspaceModels> models;
};

struct KeptModels {
  std::mutex mutex;
  platform::FolderWatch watch;
  std::unordered_map<std::string, KeptWorkspace> workspaces;
  size_t pairs = 0;
  uint64_t notices = 0;  // how many looks found something changed
  // Takes in what the watch tells; under the lock. Notices lost (the
  // system's queue of them overflowed) tell "not only files", which lets go
  // of every workspace.
  void take_changes() {
    const auto changes = watch.changes();
    if (!changes.any) return;
    ++notices;
    if (!changes.only_files) {
      workspaces.clear();
      pairs = 0;
      return;
    }
    for (const auto& file : changes.files)
      if (auto it = workspaces.find(file.parent_path().native()); it != workspaces.end()) {
        pairs -= it->second.models->size();
        workspaces.erase(it);
      }
  }
};

constexpr size_t k_kept_model_pairs = 100'000;

KeptModels& kept_models() {
  static auto* kept = new KeptModels();
  return *kept;
}

// The folder at the path itself, not one a link names; nothing for anything
// else.
std::optional<platform::FileIdentity> folder_identity(const fs::path& path) {
  const auto stat = platform::file_stat(path, false);
  if (!stat || stat->info.kind != platform::FileKind::folder) return std::nullopt;
  return platform::FileIdentity{stat->device, stat->info.file_id};
}

// Reads the workspace's session files; `plain` tells whether every entry is a
// file of one name, so that the folder's watch sees every change to them.
WorkspaceModels read_workspace_models(const fs::path& workspace, bool& plain) {
  WorkspaceModels out;
  std::vector<fs::path> paths;
  std::vector<std::string> names;
  for (auto& entry : platform::list_dir(workspace)) {
    if (entry.is_link) plain = false;
    names.push_back(entry.path.filename().native());
    paths.push_back(std::move(entry.path));
  }
  const auto stats = platform::file_stats_in(workspace, names);
  for (size_t i = 0; i < paths.size(); ++i) {
    // A file's other names, and a file so new its read may have raced its
    // writer, keep the folder from being kept.
    if (stats[i] && stats[i]->info.kind == platform::FileKind::file &&
        (stats[i]->links > 1 || changed_too_recently(stats[i]->changed_ns) ||
         changed_too_recently(stats[i]->info.modified_ns)))
      plain = false;
    const auto value = session_value(paths[i], stats[i]);
    if (!value) continue;
    const std::string* id = string_field(*value, claude::k_cli_session_id);
    const std::string* m = string_field(*value, claude::k_model);
    if (id && m && !m->empty()) out.emplace_back(*id, *m);
  }
  return out;
}

std::shared_ptr<const WorkspaceModels> workspace_models(const fs::path& workspace) {
  auto& kept = kept_models();
  const auto folder = folder_identity(workspace);
  uint64_t notices = 0;
  bool plain = false;
  {
    std::lock_guard lock(kept.mutex);
    kept.take_changes();
    if (auto it = kept.workspaces.find(workspace.native()); it != kept.workspaces.end()) {
      if (folder && it->second.folder == *folder) return it->second.models;
      kept.pairs -= it->second.models->size();
      kept.workspaces.erase(it);
    }
    // Watched before it is read, so a change made while reading is told.
    plain = folder && kept.watch.watch(workspace);
    kept.take_changes();
    notices = kept.notices;
  }
  auto models = std::make_shared<const WorkspaceModels>(read_workspace_models(workspace, plain));
  // Another folder put at the path while it was read: not kept.
  if (!plain || folder_identity(workspace) != folder) return models;
  std::lock_guard lock(kept.mutex);
  kept.take_changes();
  if (kept.notices != notices) return models;
  if (kept.pairs + models->size() > k_kept_model_pairs) {
    kept.workspaces.clear();
    kept.pairs = 0;
  }
  if (auto it = kept.workspaces.find(workspace.native()); it != kept.workspaces.end())
    kept.pairs -= it->second.models->size();
  kept.pairs += models->size();
  kept.workspaces.insert_or_assign(workspace.native(), KeptWorkspace{*folder, models});
  return models;
}

}  // namespace

std::string desktop_chat_model(std::string_view chat_id, const PickedAccounts& picked) {
  for (const auto& sessions : desktop_sessions_dirs())
    for (const auto& account : account_folders(sessions, picked))
      for (const auto& workspace : subfolders(account)) {
        const auto models = workspace_models(workspace);
        for (const auto& [id, model] : *models)
          if (id == chat_id) return model;
      }
  return "";
}

std::optional<std::string> desktop_chat_title(std::string_view chat_id, const PickedAccounts& picked) {
  for (auto& chat : list_desktop_chats(picked))
    if (chat.id == chat_id) return std::move(chat.title);
  return std::nullopt;
}

std::string fold_title(std::string_view text) {
  const auto pieces = split_white(lower_case(trim_white_view(text)));
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::expected<std::string, std::string> find_desktop_chat_by_title(std::string_view wanted,
                                                                   const PickedAccounts& picked) {
  const std::string wanted_folded = fold_title(wanted);
  const auto wanted_trimmed = trim_white_view(wanted);
  struct Match {
    int rank;
    int64_t when;
    std::string id;
  };
  std::optional<Match> best;
  walk_session_files(picked, true, [&](const fs::path&, const json& v) {
    if (archived(v)) return;
    const std::string* title = string_field(v, claude::k_title);
    if (!title) return;
    int rank;
    if (*title == wanted) {
      rank = 0;
    } else if (ascii_equal_ignoring_case(trim_white_view(*title), wanted_trimmed)) {
      rank = 1;
    } else {
      const auto folded = fold_title(*title);
      if (folded.starts_with(wanted_folded) || wanted_folded.starts_with(folded))
        rank = 2;
      else
        return;
    }
    const std::string* id = string_field(v, claude::k_cli_session_id);
    if (!id) return;
    const int64_t when = int64_field(v, claude::k_last_activity).value_or(0);
    if (!best || rank < best->rank || (rank == best->rank && when > best->when)) best = Match{rank, when, *id};
  });
  if (!best) return std::unexpected(bad_connection(wanted));
  return std::move(best->id);
}

std::expected<fs::path, std::string> desktop_transcript_by_title(std::string_view title,
                                                                 const PickedAccounts& picked) {
  auto id = find_desktop_chat_by_title(title, picked);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = find_cli_transcript(*id);
  if (!path) return std::unexpected(bad_connection(title));
  return std::move(*path);
}

std::expected<json, std::string> desktop_chat_messages(std::string_view chat_id) {
  auto path = find_cli_transcript(chat_id);
  if (!path) return std::unexpected(std::string("That chat isn't on this PC."));
  auto items = read_transcript(*path);
  if (!items) return std::unexpected(std::move(items.error()));
  json messages = json::array();
  for (const auto& item : *items) messages.push_back({{"role", item->role}, {"text", item->text}, {"at", item->at}});
  return json{{"messages", std::move(messages)}};
}

}  // namespace tovan::histories
