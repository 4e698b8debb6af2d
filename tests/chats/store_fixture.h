#pragma once
// A data folder in a temporary folder with the shared state pointing at it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "chats/chat_writer.h"
#include "core/list_cache.h"
#include "core/state.h"
#include "support/temp_dir.h"

namespace tovan::chats::test {

class StoreFixture {
 public:
  StoreFixture() : state(std::make_shared<AppState>()) { state->settings_path = dir.path() / "settings.json"; }
  // Writes the chats' writers and the list cache left behind before the folder goes.
  ~StoreFixture() {
    settle_chat_writes();
    wait_for_list_cache_writes();
  }

  std::filesystem::path chats() const { return dir.path() / "chats"; }
  std::filesystem::path chat_file(const std::string& name) const { return chats() / name; }
  // Puts raw bytes where a chat's file lives.
  void put_file(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(chats());
    tovan::test::write_file(chats() / name, bytes);
  }
  // The file as on disk once the writers have written what they hold.
  nlohmann::json read_chat(const std::string& name) const {
    settle_chat_writes();
    return nlohmann::json::parse(tovan::test::read_file(chats() / name));
  }

  tovan::test::TempDir dir;
  std::shared_ptr<AppState> state;
};

}  // namespace tovan::chats::test
