/*
 * Decides which addresses the server answers, who may call them and which handler does the work.
 * route_table lists them as rows, and build_router hands the rows to a Router, which indexes them
 * by path. For each request the router finds the row, runs the row's access check, reads and
 * parses the body if the row says Input::json, and then calls the handler with the shared AppState
 * and the request. A handler therefore starts only after its row's check has passed, and changing
 * the access in a row changes who reaches the handler without touching its code.
 */
#include "server/routes.h"

#include "agents/pictures.h"
#include "agents/tools.h"
#include "chats/chat_routes.h"
#include "server/pairing.h"
#include "server/routes/account.h"
#include "server/routes/approvals.h"
#include "server/routes/browser.h"
#include "server/routes/chat.h"
#include "server/routes/chats.h"
#include "server/routes/claude_code.h"
#include "server/routes/codex.h"
#include "server/routes/claude_desktop.h"
#include "server/routes/devices.h"
#include "server/routes/file_routes.h"
#include "server/routes/gpt_desktop.h"
#include "server/routes/machines.h"
#include "server/routes/media.h"
#include "server/routes/models.h"
#include "server/routes/pictures.h"
#include "server/routes/queue.h"
#include "server/routes/stats.h"
#include "server/routes/thumbnails.h"
#include "server/routes/transcribe.h"
#include "server/routes/upload.h"

namespace tovan {

// Answers with a fixed text and reads neither argument, so it works for a caller that has shown no
// access code. Its two rows match exactly: "/" and "/v1" get the greeting, while "/v1/" is a
// different path and gets a 404. HEAD reaches it too, since the router looks HEAD up as GET.
Task<Response> root_greeting(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  co_return text_response(200, k_greeting);
}

// Serves the GET rows of the two tools paths. In MCP over HTTP a client may send a GET to listen
// for events, and a 405 tells it that no such stream is offered. Without these rows the router
// would answer 405 by itself and add "allow: POST"; this reply carries no allow header. The rows
// are open, so a caller gets the same answer whether or not the POST row of that path would admit
// it.
Task<Response> mcp_get_not_allowed(std::shared_ptr<AppState>, std::shared_ptr<Request>) {
  co_return empty_response(405);
}

// A row gives method, path, access, label, handler and, where needed, input. What the label does
// depends on the access: guard and loopback_else_guard pass it to guard_request, while
// access_code, loopback_only and agents_only use it as the refusal text. The kinds open,
// not_loopback and guard_caller_address don't read it, hence the empty labels. Path and label are
// views which the router keeps, the path even as a map key, so they must point at text that lives
// as long as the router, as string literals do. A handler that reads req->json needs Input::json
// in its row, or nothing fills it.
std::vector<Route> route_table() {
  using enum Access;
  // Rows may share a path when their methods differ: GET and POST on /v1/tovan/chats form one
  // entry, and a DELETE there gets a 405 that allows "GET, HEAD, POST". Of two rows with the same
  // method and path the earlier wins and the later is never reached. In the port row,
  // /v1/tovan/media/tool/8080/a/b gives port 8080 and the rest "a/b"; 70000 as the port is
  // answered 400 before the access check, and a path that ends right after the port gets a 404.
  // Only the Input::stream row may declare a body above k_body_limit.
  return {
      {"GET", "/", open, "", root_greeting},
      {"GET", "/v1", open, "", root_greeting},
      {"POST", "/v1/tovan/pair", access_code, k_wrong_access_code_text, pair_phone, Input::json},
      {"GET", "/v1/tovan/devices", guard, "My Devices", devices_list},
      {"POST", "/v1/tovan/devices/forget", guard, "My Devices", devices_unlink, Input::json},
      {"GET", "/v1/tovan/account", guard, "Your account", account_get},
      {"POST", "/v1/tovan/pcs", guard, "Your computers", pcs_replace, Input::json},
      {"GET", "/v1/tovan/stats", guard, "Stats", stats_get},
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
      {"GET", "/v1/tovan/media/progress", guard, k_media_label, media_progress},
      {"GET", "/v1/tovan/media/status", guard, k_media_label, media_status},
      {"POST", "/v1/tovan/media/start-comfy", guard, k_media_label, start_comfy},
      {"ANY", "/v1/tovan/media/tool/{port}/{*rest}", guard, k_media_label, media_tool_proxy},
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
      {"GET", "/v1/tovan/codex/chats", guard, k_codex_cli_label, codex_chats_get},
      {"GET", "/v1/tovan/codex/history", guard, k_codex_cli_label, codex_history_get},
      {"POST", "/v1/tovan/codex/send", guard, k_codex_cli_label, codex_send_post, Input::json},
      {"POST", "/v1/tovan/codex/stop", guard, k_codex_cli_label, codex_stop_post, Input::json},
      {"GET", "/v1/tovan/codex-desktop/chats", guard, k_codex_desktop_label, codex_desktop_chats_get},
      {"GET", "/v1/tovan/codex-desktop/history", guard, k_codex_desktop_label, codex_desktop_history_get},
      {"POST", "/v1/tovan/claude/cancel", guard, k_claude_desktop_label, claude_cancel_post, Input::json},
      {"GET", "/v1/tovan/claude/usage", guard, k_claude_desktop_label, claude_usage},
      {"GET", "/v1/tovan/claude/asking", guard, k_claude_desktop_label, claude_asking},
      {"POST", "/v1/tovan/claude/answer", guard, k_claude_desktop_label, claude_answer, Input::json},
      {"POST", "/v1/tovan/claude/stop", guard, k_claude_desktop_label, claude_stop, Input::json},
      {"POST", "/v1/tovan/claude/new", guard, k_claude_desktop_label, claude_new_chat, Input::json},
      {"POST", "/v1/tovan/claude/rename", guard, k_claude_desktop_label, claude_rename, Input::json},
      {"GET", "/v1/tovan/queue", guard, k_claude_desktop_label, queue_list},
      {"POST", "/v1/tovan/queue/cancel", guard, k_claude_desktop_label, queue_cancel, Input::json},
      {"POST", "/v1/tovan/queue/now", guard, k_claude_desktop_label, queue_send_now, Input::json},
      {"GET", "/v1/tovan/gpt/screen", guard, k_gpt_remote_label, gpt_screen_get},
      {"POST", "/v1/tovan/gpt/action", guard, k_gpt_remote_label, gpt_action_post, Input::json},
      {"GET", "/v1/tovan/claude/chats", guard, k_claude_desktop_label, claude_chats_list},
      {"POST", "/v1/tovan/claude/start", guard, k_claude_desktop_label, claude_start},
      {"GET", "/v1/tovan/claude/history", guard, k_claude_desktop_label, claude_history},
      {"GET", "/v1/tovan/claude/picture", guard, k_claude_desktop_label, claude_picture},
      {"GET", "/v1/tovan/claude/accounts", guard, k_claude_desktop_label, claude_accounts_get},
      {"POST", "/v1/tovan/claude/accounts", guard, k_claude_desktop_label, claude_accounts_post, Input::json},
      {"GET", "/v1/tovan/claude/accounts/chats", guard, k_claude_desktop_label, claude_accounts_chats},
      {"POST", "/v1/tovan/claude/accounts/continue", guard, k_claude_desktop_label, claude_accounts_continue,
       Input::json},
      {"GET", "/v1/tovan/approvals", guard, k_approvals_label, approvals_list},
      {"POST", "/v1/tovan/approvals/answer", guard, k_approvals_label, approvals_answer, Input::json},
      {"POST", "/v1/tovan/approvals/mcp", loopback_only, k_approvals_local_only, approvals_rpc_route},
      {"POST", "/v1/tovan/approvals/rpc", loopback_only, k_approvals_local_only, approvals_rpc_route},
      {"GET", "/v1/tovan/files/list", guard, k_files_label, files_list},
      {"GET", "/v1/tovan/files/get", guard, k_files_label, files_get},
      {"POST", "/v1/tovan/files/put", guard, k_files_label, files_put},
      {"POST", "/v1/tovan/files/delete", guard, k_files_label, files_delete},
      {"POST", "/v1/tovan/files/rename", guard, k_files_label, files_rename},
      {"GET", "/v1/tovan/files/thumb", guard, k_files_label, files_thumb},
      {"GET", "/v1/tovan/where", guard, k_where_label, pc_addresses},
      {"GET", "/v1/tovan/media/hello", guard, k_media_label, media_hello},
      {"POST", "/v1/tovan/upload", guard, k_files_label, upload_piece},
      {"POST", "/v1/tovan/transcribe", guard, k_files_label, transcribe_start, Input::json},
      {"GET", "/v1/tovan/transcribe", guard, k_files_label, transcribe_status},
      {"GET", "/v1/tovan/machines", guard, "Machines", machines_list},
      {"POST", "/v1/tovan/machines", guard, "Machines", machines_add, Input::json},
      {"POST", "/v1/tovan/machines/forget", guard, "Machines", machines_remove, Input::json},
      {"GET", "/v1/tovan/peer/hello", open, "", peer_hello},
      {"POST", "/v1/tovan/peer/ask", not_loopback, "", peer_ask},
      {"POST", "/v1/tovan/peer/welcome", guard, "Linking", peer_welcome},
      {"POST", "/v1/tovan/inbox", guard, "Inbox", inbox_json, Input::json},
      {"POST", "/v1/tovan/inbox/stream", guard, "Inbox", inbox_stream, Input::stream},
      {"GET", "/v1/tovan/tools/mcp", open, "", mcp_get_not_allowed},
      {"GET", "/v1/tovan/tools/rpc", open, "", mcp_get_not_allowed},
      {"POST", "/v1/tovan/tools/mcp", agents_only, k_tools_local_only, tools_rpc_route},
      {"POST", "/v1/tovan/tools/rpc", agents_only, k_tools_local_only, tools_rpc_route},
      {"GET", "/v1/tovan/browser/extension/next", guard, k_browser_extension_label, handle_extension_next},
      {"POST", "/v1/tovan/browser/extension/approve", guard, k_browser_extension_label, handle_extension_approve,
       Input::json},
      {"POST", "/v1/tovan/browser/extension/report", guard, k_browser_extension_label, handle_extension_report,
       Input::json},
      {"GET", "/v1/tovan/browser/pending", guard, k_browser_jobs_label, handle_browser_pending},
      {"GET", "/v1/tovan/browser/jobs", guard, k_browser_jobs_label, handle_browser_status},
      {"POST", "/v1/tovan/browser/jobs", guard, k_browser_jobs_label, handle_browser_create, Input::json},
      {"POST", "/v1/tovan/browser/jobs/action", guard, k_browser_jobs_label, handle_browser_action, Input::json},
      {"POST", "/v1/tovan/browser/jobs/complete", guard, k_browser_jobs_label, handle_browser_complete, Input::json},
      {"POST", "/v1/tovan/browser/jobs/cancel", guard, k_browser_jobs_label, handle_browser_cancel, Input::json},
      {"POST", "/v1/tovan/browser/jobs/revoke", guard, k_browser_jobs_label, handle_browser_revoke, Input::json},
  };
}

// Each call makes a new Router with its own table and its own budget for JSON parsing, over the
// same AppState. Servers that are meant to share that budget need the same router, not one each.
// It is const, so requests answered at the same time can use it while its lookup tables stay
// unchanged.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state) {
  // The router's lookup tables hold pointers to its own rows, so it is built in place and handed
  // round by pointer; a copy would still point at the rows of the router it was copied from.
  return std::make_shared<const Router>(std::move(state), route_table());
}

}  // namespace tovan
