#include "chats/text_copies.h"

#include "core/async.h"
#include "core/services.h"

namespace tovan {

namespace {
// The writing of the copies arrives with the chat stores.
void write_text_copies(AppState&) {}
}  // namespace

std::filesystem::path chats_text_dir(const std::filesystem::path& attachments_folder) {
  const auto parent = attachments_folder.parent_path();
  return parent.empty() ? std::filesystem::path("chats") : parent / "chats";
}

Task<void> text_copies_task(std::shared_ptr<AppState> state) {
  bool told = false;
  for (;;) {
    if (settings_snapshot(*state).keep_text_copies) {
      auto pass = [state] { write_text_copies(*state); };
      co_await on_blocking_pool(std::move(pass));
      if (!told) app_log(*state, "info", "Text copies of chats are not built in this version yet.");
      told = true;
    }
    co_await sleep_ms(timing_ms("text_copies_period"));
  }
}

}  // namespace tovan
