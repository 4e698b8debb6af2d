#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/update.h"
#include "chats/claude_sources.h"
#include "commands/commands.h"
#include "commands/dispatch.h"
#include "commands/pc_commands.h"
#include "core/crash.h"

namespace {

boost::asio::awaitable<std::string> update_status_reply(std::shared_ptr<tovan::AppState> state) {
  const auto status = co_await tovan::update_status(std::move(state));
  co_return tovan::update_status_json(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The window's update commands reach the self-update through these.
  // The chat search and the text copies read the Claude chats through these.
  tovan::chats::use_claude_chat_sources(tovan::claude_chat_sources_here());
  tovan::use_update_services({update_status_reply, tovan::fetch_update, tovan::swap_in_update, tovan::exit_soon});
  const int code = tovan::run_main_guarded([&] { return tovan::run_main(argc, argv, tovan::dispatch_command); });
  // Background tasks may still be running: end without tearing down what they use.
  // Stores and the file log are written through at each change, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(code);
}
