#include "chats/chat_writer.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/runtime.h"
#include "core/store.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tovan::chats {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto k_quiet_time = std::chrono::seconds(60);

struct FileKey {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t file_id = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> key_of(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) return std::nullopt;
  return FileKey{info->size, info->modified_ns, info->file_id};
}

struct ChatEntry {
  explicit ChatEntry(fs::path path) : file(std::move(path)) {}
  const StoreFile file;

  std::mutex mutex;  // everything below but the save lock's
  bool held = false;  // chat is the file's value with the changes applied
  StoredChat chat;
  std::vector<std::function<void(StoredChat&)>> queued;
  bool job_queued = false;
  uint64_t version = 0;        // changes applied to chat
  uint64_t saved_version = 0;  // the last of them on disk
  bool saving = false;
  std::optional<FileKey> disk;  // the file as last read or written here
  Clock::time_point last_used = Clock::now();

  std::mutex save_lock;   // one save at a time, in version order
  uint64_t written = 0;   // under save_lock: the newest version on disk
};

struct Writers {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ChatEntry>> chats;  // by path
  bool sweeper = false;
};

// Never destroyed: queued jobs may outlive static destruction.
Writers& writers() {
  static auto* all = new Writers;
  return *all;
}

void sweep_forever() {
  for (;;) {
    std::this_thread::sleep_for(k_quiet_time / 2);
    drop_quiet_chats(k_quiet_time);
  }
}

std::shared_ptr<ChatEntry> entry_for(const fs::path& file) {
  auto& all = writers();
  std::lock_guard lock(all.mutex);
  if (!all.sweeper) {
    all.sweeper = true;
    try {
      std::thread(sweep_forever).detach();
    } catch (...) {
      all.sweeper = false;
    }
  }
  auto& slot = all.chats[file.native()];
  if (!slot) slot = std::make_shared<ChatEntry>(file);
  return slot;
}

std::optional<json> parse_chat_text(std::string_view bytes) {
  if (!utf8_valid(bytes)) return std::nullopt;
  json value = parse_other_json(bytes);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Brings the held chat up to date under the entry's lock: loads it when not
// held (or when the file was changed by someone else while nothing here was
// unwritten), then applies the queued changes. An error when the file is
// there but cannot be read: the queued changes are dropped, as a write would
// have failed.
std::expected<void, std::string> bring_up_to_date(ChatEntry& entry) {
  entry.last_used = Clock::now();
  if (entry.held && !entry.saving && entry.version == entry.saved_version && entry.disk != key_of(entry.file.path()))
    entry.held = false;
  if (!entry.held) {
    const auto store = entry.file.lock();
    auto loaded = load_store<json>(entry.file, store, parse_chat_text);
    if (!loaded) {
      entry.queued.clear();
      return std::unexpected(fmt::format("Couldn't read the stored copy of that chat: {}", loaded.error().system_text()));
    }
    entry.chat = std::move(*loaded);
    entry.disk = key_of(entry.file.path());
    entry.held = true;
  }
  if (entry.queued.empty()) return {};
  for (auto& change : entry.queued) {
    try {
      change(entry.chat);
    } catch (...) {
      // One bad change never stops the others.
    }
  }
  entry.queued.clear();
  ++entry.version;
  return {};
}

// Writes the held chat when it has unwritten changes. Called without the
// entry's lock; the error is the system's text.
std::expected<void, std::string> save_entry(ChatEntry& entry) {
  std::string bytes;
  uint64_t version = 0;
  {
    std::lock_guard lock(entry.mutex);
    if (!entry.held || entry.version == entry.saved_version) return {};
    version = entry.version;
    if (entry.chat) {
      try {
        bytes = compact_json(*entry.chat);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }
    entry.saving = true;
  }
  std::expected<void, std::string> result;
  std::optional<FileKey> disk;
  {
    std::lock_guard saves(entry.save_lock);
    if (version > entry.written) {
      const auto store = entry.file.lock();
      if (!bytes.empty()) {
        if (auto saved = entry.file.save(store, bytes); !saved) result = std::unexpected(saved.error().system_text());
      } else {
        (void)platform::remove_file(entry.file.path());
      }
      if (result) entry.written = version;
      disk = key_of(entry.file.path());
    }
  }
  std::lock_guard lock(entry.mutex);
  entry.saving = false;
  if (result && version > entry.saved_version) {
    entry.saved_version = version;
    if (version == entry.version) entry.disk = disk;
  }
  return result;
}

void run_queued(const std::shared_ptr<ChatEntry>& entry) {
  for (;;) {
    {
      std::lock_guard lock(entry->mutex);
      entry->job_queued = false;
      (void)bring_up_to_date(*entry);
    }
    (void)save_entry(*entry);
    std::lock_guard lock(entry->mutex);
    // Changes queued while this one wrote are taken by this job, not another.
    if (entry->queued.empty() || entry->job_queued) return;
    entry->job_queued = true;
  }
}

}  // namespace

void change_chat_behind(const fs::path& file, std::function<void(StoredChat&)> change) {
  auto entry = entry_for(file);
  {
    std::lock_guard lock(entry->mutex);
    entry->queued.push_back(std::move(change));
    entry->last_used = Clock::now();
    if (entry->job_queued) return;
    entry->job_queued = true;
  }
  try {
    submit_blocking([entry] { run_queued(entry); });
  } catch (...) {
    std::lock_guard lock(entry->mutex);
    entry->job_queued = false;
  }
}

std::expected<json, std::string> change_chat_now(
    const fs::path& file, const std::function<std::expected<json, std::string>(StoredChat&)>& change) {
  auto entry = entry_for(file);
  json result;
  StoredChat before;
  uint64_t version = 0;
  {
    std::lock_guard lock(entry->mutex);
    if (auto ready = bring_up_to_date(*entry); !ready) return std::unexpected(ready.error());
    StoredChat working = entry->chat;
    auto changed = change(working);
    if (!changed) return std::unexpected(changed.error());
    result = std::move(*changed);
    before = std::exchange(entry->chat, result);
    version = ++entry->version;
  }
  if (auto saved = save_entry(*entry); !saved) {
    // A change answered with an error is not kept; what was queued before it is.
    std::lock_guard lock(entry->mutex);
    if (entry->version == version) entry->chat = std::move(before);
    return std::unexpected(saved.error());
  }
  return result;
}

std::expected<void, std::string> remove_chat_now(const fs::path& file) {
  auto entry = entry_for(file);
  bool unwritten = false;
  {
    std::lock_guard lock(entry->mutex);
    unwritten = entry->held && entry->chat && entry->version != entry->saved_version;
    entry->queued.clear();
    entry->chat.reset();
    entry->held = true;
    ++entry->version;
  }
  std::expected<void, std::string> result;
  {
    std::lock_guard saves(entry->save_lock);
    const auto store = entry->file.lock();
    if (auto removed = platform::remove_file(file); !removed && !unwritten)
      result = std::unexpected(removed.error().system_text());
    std::lock_guard lock(entry->mutex);
    entry->written = entry->saved_version = entry->version;
    entry->disk.reset();
  }
  return result;
}

StoredChat read_chat(const fs::path& file) {
  std::shared_ptr<ChatEntry> entry;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    if (auto it = all.chats.find(file.native()); it != all.chats.end()) entry = it->second;
  }
  if (entry) {
    std::lock_guard lock(entry->mutex);
    if (entry->held || !entry->queued.empty()) {
      if (!bring_up_to_date(*entry)) return std::nullopt;
      return entry->chat;
    }
  }
  auto bytes = platform::read_file_if_present(file);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_chat_text(**bytes);
}

void settle_chat_writes() {
  std::vector<std::shared_ptr<ChatEntry>> all_entries;
  {
    auto& all = writers();
    std::lock_guard lock(all.mutex);
    for (const auto& [path, entry] : all.chats) all_entries.push_back(entry);
  }
  for (const auto& entry : all_entries) {
    {
      std::lock_guard lock(entry->mutex);
      if (entry->queued.empty() && entry->version == entry->saved_version) continue;
      (void)bring_up_to_date(*entry);
    }
    (void)save_entry(*entry);
  }
}

void drop_quiet_chats(std::chrono::milliseconds quiet) {
  auto& all = writers();
  std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  std::erase_if(all.chats, [&](auto& item) {
    ChatEntry& entry = *item.second;
    std::unique_lock held(entry.mutex, std::try_to_lock);
    if (!held || !entry.queued.empty() || entry.job_queued || entry.saving || entry.version != entry.saved_version ||
        now - entry.last_used < quiet)
      return false;
    entry.held = false;
    entry.chat.reset();
    // Gone from the map only when no job or caller has it any more.
    return item.second.use_count() == 1;
  });
}

size_t held_chat_count() {
  auto& all = writers();
  std::lock_guard lock(all.mutex);
  size_t count = 0;
  for (const auto& [path, entry] : all.chats) {
    std::lock_guard held(entry->mutex);
    if (entry->held) ++count;
  }
  return count;
}

}  // namespace tovan::chats
