#include "server/routes.h"

#include "agents/pictures.h"
#include "chats/chat_routes.h"
#include "server/pairing.h"
#include "server/routes/approvals.h"
#include "server/routes/chat.h"
#include "server/routes/chats.h"
#include "server/routes/claude_code.h"
#include "server/routes/claude_desktop.h"
#include "server/routes/devices.h"
#include "server/routes/models.h"
#include "server/routes/pictures.h"

namespace tovan {

Task<Response> root_greeting(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  co_return text_response(200, k_greeting);
}

Task<Response> mcp_get_not_allowed(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  co_return empty_response(405);
}

std::vector<Route> route_table() {
  using enum Access;
  return {
      {"GET", "/", open, "", root_greeting},
      {"GET", "/v1", open, "", root_greeting},
      {"POST", "/v1/tovan/pair", access_code, k_wrong_access_code_text, pair_phone, Input::json},
      {"GET", "/v1/tovan/devices", guard, "My Devices", devices_list},
      {"POST", "/v1/tovan/devices/forget", guard, "My Devices", devices_unlink, Input::json},
      {"GET", "/v1/tovan/chats", guard, chats::k_chats_label, synced_chats_get},
      {"GET", "/v1/tovan/chats/one", guard, chats::k_chats_label, synced_chat_get},
      {"POST", "/v1/tovan/chats", guard, chats::k_chats_label, synced_chat_put, Input::json},
      {"POST", "/v1/tovan/chats/forget", guard, chats::k_chats_label, synced_chat_remove, Input::json},
      {"POST", "/v1/tovan/pins", guard, chats::k_pins_label, pins_post, Input::json},
      {"POST", "/v1/chat/completions", guard_caller_address, "", chat_completions, Input::json},
      {"POST", "/chat/completions", guard_caller_address, "", chat_completions, Input::json},
      {"GET", "/v1/models", guard, k_model_list_label, model_list},
      {"GET", "/models", guard, k_model_list_label, model_list},
      {"GET", "/v1/tovan/ollama", guard, "Ollama", ollama_status_route},
      {"GET", "/v1/tovan/ollama/ps", guard, "Ollama", ollama_ps_route},
      {"POST", "/v1/tovan/ollama/load", guard, "Ollama", ollama_load_route, Input::json},
      {"POST", "/v1/tovan/ollama/start", guard, "Ollama", ollama_start_route},
      {"POST", "/v1/tovan/ollama/stop", guard, "Ollama", ollama_stop_route},
      {"POST", "/v1/tovan/image", loopback_else_guard, k_pictures_label, image_route},
      {"GET", "/v1/tovan/pictures/wanted", guard, k_pictures_label, pictures_wanted},
      {"POST", "/v1/tovan/pictures/done", guard, k_pictures_label, pictures_done, Input::json},
      {"GET", "/v1/tovan/created", guard, k_pictures_label, created_list},
      {"GET", "/v1/tovan/created/file", guard, k_pictures_label, created_file},
      {"GET", "/v1/tovan/cli/chats", guard, k_claude_code_label, cli_chats_get},
      {"GET", "/v1/tovan/cli/history", guard, k_claude_code_label, cli_history_get},
      {"POST", "/v1/tovan/cli/send", guard, k_claude_code_label, cli_send_post, Input::json},
      {"GET", "/v1/tovan/cli/folders", guard, k_claude_folder_label, cli_folders_get},
      {"POST", "/v1/tovan/cli/folder", guard, k_claude_folder_label, cli_folder_post, Input::json},
      {"POST", "/v1/tovan/claude/cancel", guard, k_claude_desktop_label, claude_cancel_post, Input::json},
      {"GET", "/v1/tovan/approvals", guard, k_approvals_label, approvals_list},
      {"POST", "/v1/tovan/approvals/answer", guard, k_approvals_label, approvals_answer, Input::json},
      {"POST", "/v1/tovan/approvals/mcp", loopback_only, k_approvals_local_only, approvals_rpc_route},
      {"POST", "/v1/tovan/approvals/rpc", loopback_only, k_approvals_local_only, approvals_rpc_route},
      {"GET", "/v1/tovan/tools/mcp", open, "", mcp_get_not_allowed},
      {"GET", "/v1/tovan/tools/rpc", open, "", mcp_get_not_allowed},
  };
}

std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state) {
  return std::make_shared<const Router>(std::move(state), route_table());
}

}  // namespace tovan
