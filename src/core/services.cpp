#include "core/services.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/system.h"

namespace tovan {

namespace {

struct ServiceRow {
  std::string_view name;
  std::string_view address;
};

// Every outside service the program talks to, in one place.
constexpr ServiceRow k_services[] = {
    {"update", TOVAN_UPDATE_BASE},
    {"relay", TOVAN_RELAY_BASE},
    {"webapp", TOVAN_WEBAPP_BASE},
    {"chatgpt", "https://chatgpt.com/backend-api"},
    {"openai_auth", "https://auth.openai.com"},
    // The API hosts of the OpenAI API and the API providers; the paths under
    // them ("/v1", "/v1beta/openai", ...) are the callers' (models/providers.cpp).
    {"openai", "https://api.openai.com"},
    {"anthropic", "https://api.anthropic.com"},
    {"deepseek", "https://api.deepseek.com"},
    {"moonshot", "https://api.moonshot.ai"},
    {"gemini", "https://generativelanguage.googleapis.com"},
    {"xai", "https://api.x.ai"},
    {"perplexity", "https://api.perplexity.ai"},
    {"openrouter", "https://openrouter.ai"},
    {"google_oauth", "https://oauth2.googleapis.com"},
    {"google_accounts", "https://accounts.google.com"},
    {"drive", "https://www.googleapis.com"},
    {"search", "https://html.duckduckgo.com"},
    {"geocoding", "https://nominatim.openstreetmap.org"},
    {"routing", "https://router.project-osrm.org"},
    {"downloads_github", "https://github.com"},
    {"downloads_huggingface", "https://huggingface.co"},
    {"ollama_download", "https://ollama.com"},
};

struct TimingRow {
  std::string_view name;
  int64_t ms;
};

// Every wait, period and expiry with its default.
constexpr TimingRow k_timings[] = {
    {"after_update_wait", 250},          // between tries for the old copy's lock
    {"update_first_check", 180'000},
    {"update_period", 1'800'000},
    {"update_exit_delay", 1'200},        // from a swapped-in update to the exit
    {"text_copies_period", 120'000},
    {"http_look", 1'000},                // a blocked transfer looks at its cancel at least this often
    {"relay_tick", 1'000},
    {"relay_silence", 70'000},            // a relay that sends nothing this long is dropped
    {"relay_lookup_limit", 10'000},
    {"relay_connect_limit", 6'000},
    {"relay_handshake_limit", 20'000},    // TLS and websocket handshake together
    {"relay_retry_unit", 1'000},          // back-off 1, 2, 4 ... 30 of these
    {"relay_pause_unit", 1'000},          // after "replaced": 300 ... 3,600 of these
    {"relay_mail_limit", 60'000},
    {"relay_test_local_limit", 5'000},
    {"relay_test_round_trip_limit", 30'000},
    {"queue_worker_period", 3'000},
    {"keep_running_period", 300'000},
    {"chat_keepalive", 10'000},         // ": still thinking" while a tool works
    {"ollama_probe_limit", 3'000},
    {"ollama_ps_limit", 5'000},
    {"ollama_load_limit", 600'000},
    {"ollama_start_pause", 500},        // between probes after starting Ollama
    {"ollama_stop_pause", 800},
    {"ollama_stop_grace", 5'000},       // SIGTERM, then SIGKILL
    {"live_copy_rewrite", 3'000},        // least time between two rewrites of a streaming reply
    {"chat_save_gap", 500},              // least time between two saves of one synced chat
    {"chat_stream_save_gap", 15'000},    // least time between two saves that only rewrite a reply still streaming
    {"chat_keep_quiet", 30'000},        // a synced chat untouched this long is no longer kept parsed
    {"claude_code_limit", 3'600'000},     // a Claude Code run without an end is stopped
    {"claude_code_poll", 250},            // between checks whether Claude Code has ended
    {"claude_output_grace", 5'000},       // for output still held open by Claude Code's children
    {"claude_check_limit", 20'000},       // "claude --version" and other short checks
    {"codex_check_limit", 20'000},        // "codex --version"
    {"codex_poll", 250},                  // between checks whether Codex has ended while its output is open
    {"codex_output_grace", 5'000},        // for output still held open by Codex's children
    {"approval_wait", 1'800'000},         // a permission prompt waits this long for the user
    {"approval_helper_wait", 2'000'000},  // the approval helper's wait for this program's answer
    {"picture_phone_wait", 300'000},     // a picture offered to the phone waits this long for it
    {"search_limit", 15'000},            // the web research's search request
    {"web_page_limit", 8'000},           // each result page the web research reads
    {"server_bind_retry", 500},          // between tries to bind the API port
    {"server_restart_pause", 400},       // before a restarted server binds
    {"server_head_deadline", 30'000},    // to read a request's head (and between requests)
    {"server_first_head_deadline", 10'000},  // to read a new connection's first head
    {"server_body_deadline", 30'000},    // to read a request body, plus the next entry's share
    {"server_body_per_64k", 1'000},      // more time to read a body per 64 KiB it declares
    {"server_write_idle", 60'000},       // a reply the caller stops reading this long is dropped
    {"pc_call_limit", 60'000},           // the window's call to a PC's API
    {"pc_call_chat_limit", 900'000},     // the same for a chat completion
    {"pc_picture_limit", 60'000},
    {"other_pc_fetch_limit", 40'000},    // another PC's Claude chats or history
    {"upload_piece_limit", 300'000},     // each piece a window upload sends
    {"upload_forget", 86'400'000},       // a phone's upload untouched this long leaves memory (its files stay)
    {"print_limit", 60'000},             // lp handing a file to the print service
    {"throttle_first_wait", 1'000},      // after five failed sign-ins; doubles per further one
    {"throttle_longest_wait", 30'000},
    {"throttle_forget", 600'000},        // a caller's failures are forgotten this long after the last
    {"pair_lockout_window", 600'000},    // five wrong verification codes lock pairing this long
    {"verified_phone_save", 3'600'000},  // a verified phone's last use reaches settings.json this often
    {"chatgpt_sign_in_port", 1'455},      // not a time: the port of the ChatGPT sign-in listener
    {"chatgpt_sign_in_wait", 300'000},    // for the browser to come back to the sign-in listener
    {"chatgpt_sign_in_read", 10'000},     // for a connection to the sign-in listener to send its request
    {"sign_in_connection_read", 10'000},  // a connection to a sign-in listener, to the end of its head
    {"gdrive_sign_in_wait", 300'000},     // for the browser to come back to the Drive sign-in listener
    {"google_request_limit", 60'000},     // each request to Google's sign-in and user-info services
    {"account_request_limit", 30'000},    // each request to the maker's account service
    {"account_pcs_limit", 8'000},         // the account's list of PCs
    {"pc_link_code_limit", 15'000},       // each request of linking by code
    {"pc_online_limit", 3'000},           // the greeting that tells whether a linked PC is online
    {"models_chatgpt_limit", 30'000},    // a model refresh's request to each backend
    {"models_openai_limit", 20'000},
    {"models_provider_limit", 20'000},
    {"models_ollama_limit", 5'000},
    // Driving other programs' windows (src/bridges).
    {"ui_click_settle", 80},             // cursor moved, then the click
    {"ui_clipboard_retry", 5},           // between tries to open a busy clipboard
    {"ui_paste_settle", 300},            // Control+V, then Enter
    {"claude_store_query_limit", 30'000},  // the Store-app query; longer counts as no Store app
    {"claude_open_limit", 45'000},       // for Claude Desktop's window after starting it
    {"claude_open_poll", 500},
    {"claude_open_settle", 5'000},       // once its window shows, before using it
    {"claude_paste_settle", 500},        // after Control+V into Claude's typing box
    {"claude_chat_open_poll", 400},      // between looks at which chat Claude shows
    {"nvidia_smi_limit", 5'000},       // each graphics query; a wedged driver is killed after it
    {"comfy_handshake_limit", 10'000},  // connecting to ComfyUI's websocket, its handshake included
    {"comfy_busy_check_limit", 2'000},  // the connection that tells whether a port is taken before ComfyUI starts
    {"sqlite_busy_limit", 5'000},        // for a lock Codex or Cursor holds on its database
    {"cursor_scroll_settle", 250},       // after scrolling an element of Cursor's window into view
    {"cursor_focus_settle", 500},        // after raising Cursor's window
    {"cursor_sidebar_settle", 1'200},    // after pressing a chat's sidebar entry, and after New Chat
    {"cursor_draw_wait", 1'500},         // for Cursor's page to draw New Chat
    {"cursor_paste_settle", 400},        // Control+V, then Enter; and after typing into a chat
    {"cursor_box_clear_settle", 200},    // after emptying the typing box again
    {"cursor_box_click_settle", 300},    // after clicking into the typing box
    {"cursor_where_settle", 700},        // after the Cloud and This PC choices
    {"cursor_new_id_poll", 700},         // between looks for a new chat's id
    {"cursor_new_id_limit", 30'000},     // for Cursor to start a new chat
    {"cursor_answer_poll", 2'000},       // between reads of Cursor's answer
    {"cursor_answer_settle", 4'000},     // an answer is taken only this long after sending
    {"cursor_answer_limit", 900'000},    // for Cursor's answer
    {"claude_sidebar_second_look", 1'200},  // a chat not in the sidebar at once: look again after this
    {"claude_sidebar_scroll_look", 150},   // after each scroll step of the sidebar
    {"claude_wheel_first_look", 400},      // after wheeling to the top of the sidebar
    {"claude_wheel_look", 250},            // after each wheel step down
    {"claude_dialog_close", 400},          // Escape over a dialog, then this
    {"claude_show_sidebar_settle", 700},
    {"claude_back_look", 600},
    {"claude_scroll_into_view", 300},      // a row scrolled into view, before reading its place
    {"claude_sidebar_retry", 1'500},       // an empty sidebar is read once more after this
    {"claude_front_settle", 500},          // Claude brought to the front, before using it
    {"claude_open_front_settle", 400},     // the same when opening a chat
    {"claude_chat_select_settle", 1'500},  // a chat pressed in the sidebar, before checking it shows
    {"claude_invoke_select_settle", 1'200},
    {"claude_send_press_retry", 300},      // between presses of Send
    {"claude_sent_check", 700},            // between checks that the box emptied
    {"claude_click_focus", 300},           // a click into the box, before typing
    {"claude_escape_settle", 500},
    {"claude_clear_settle", 200},
    {"claude_file_paste_settle", 2'000},   // a file pasted, before the next
    {"claude_clipboard_file_retry", 300},
    {"claude_enter_settle", 400},
    {"claude_send_wait", 90'000},          // a message waits this long for the one before it
    {"claude_type_limit", 75'000},         // the phone's answer for a message still being typed
    {"claude_cancel_keep", 600'000},       // a call-back from the phone is kept this long
    {"claude_switch_model_poll", 600},
    {"claude_stop_chat_settle", 800},      // a chat clicked in the sidebar, before looking for its stop button
    {"claude_answer_chat_settle", 500},    // a chat clicked in the sidebar, before pressing the answer
    {"claude_usage_poll", 250},            // between looks at the opened usage panel (12 looks)
    {"claude_new_settle", 1'500},          // "New" pressed or Control+N sent, before typing the first message
    {"claude_new_paste_settle", 600},      // a new chat's first message pasted, before Enter
    {"claude_rename_chat_settle", 1'000},  // a chat clicked in the sidebar, before opening its menu
    {"claude_rename_menu_poll", 400},      // between looks for the menu's "Rename" (10 looks)
    {"claude_rename_box_settle", 600},     // "Rename" pressed, before pasting the new name
    {"claude_rename_check_poll", 500},     // between looks for the new name in the sidebar (16 looks)
    {"claude_rename_retry", 1'500},        // a failed rename, before looking whether it was taken after all
    {"cursor_menu_settle", 800},           // Cursor's Chat actions opened, before looking for Rename
    {"cursor_rename_box_settle", 700},     // Rename pressed, before looking for the name box
    {"cursor_name_focus_settle", 200},     // the name box given the focus, before pasting
    {"cursor_rename_paste_settle", 300},   // the new name pasted and entered, before the clipboard goes back
    {"cursor_rename_check_poll", 500},     // between reads of the chat's name in Cursor's database (8 reads)
    // The ChatGPT/Codex desktop window (src/bridges/desktop/gpt_*).
    {"gpt_lock_wait", 120'000},           // a job waits this long for the window's lock, then says it is busy
    {"gpt_store_query_limit", 30'000},    // the Store-app query for the Codex app
    {"gpt_start_poll", 500},              // between looks for the Codex window after starting it (60 looks)
    {"gpt_start_settle", 4'000},          // once its window shows, before using it
    {"gpt_close_poll", 500},              // between looks for the stopped app's windows to close (20 looks)
    {"gpt_mode_poll", 250},               // between lists after pressing the mode switch (10 lists)
    {"gpt_mode_settle", 1'200},           // after pressing the Codex entry
    {"gpt_viewer_settle", 800},           // after closing the picture viewer
    {"gpt_forward_settle", 100},          // the window raised, before checking it is in front
    {"gpt_value_settle", 350},            // a message set as the box's value, before checking it
    {"gpt_value_clear_settle", 150},      // the box emptied again, before typing by keyboard
    {"gpt_focus_settle", 100},            // the box given the focus, before checking it has it
    {"gpt_picture_retry", 300},           // between tries to put a picture on the clipboard (10 tries)
    {"gpt_picture_paste_settle", 2'000},  // a picture pasted, before the next
    {"gpt_paste_settle", 350},            // the message pasted, before checking it
    {"gpt_clipboard_restore_settle", 200},  // the message pasted, before the user's text goes back
    {"download_idle_limit", 120'000},     // a voice or tool download that receives nothing this long fails
    {"claude_arrival_wait", 750},          // between looks for a message Claude Desktop seemed to refuse
    // The agent tools (src/agents).
    {"geocoding_gap", 1'000},              // least time between two geocoding requests, process-wide
    {"chat_list_limit", 20'000},           // each chat-list request of the agents' chat tools
    {"chat_cli_send_limit", 60'000},       // an agent's message into a Claude Code chat
    {"chat_desktop_send_limit", 180'000},  // an agent's message into a desktop chat
    {"chat_gpt_screen_limit", 30'000},     // each read of the ChatGPT window, and each click in it
    {"chat_gpt_send_limit", 60'000},       // the send into the ChatGPT window
    {"chat_gpt_click_settle", 1'500},      // a chat clicked in the ChatGPT window, before reading it again
    {"grok_picture_limit", 240'000},       // xAI's picture request
    // The Claude Desktop message queue (src/server/queue_*).
    {"queue_chat_spacing", 30'000},        // a chat's next waiting message is tried no sooner than this
    {"queue_missing_tries", 20},           // tries (a count) on which a waiting message's chat is not found
    {"claude_send_now_pause", 1'500},      // a waiting message typed in, before looking for "Send now"
    {"claude_arrival_looks", 8},           // looks (a count) for a message Claude Desktop seemed to refuse
    {"drive_download_limit", 600'000},     // a whole Drive download or PDF export
};

struct Overrides {
  std::map<std::string, std::string, std::less<>> services;
  std::map<std::string, int64_t, std::less<>> timings;
  std::map<std::string, std::string, std::less<>> texts;
};

const Overrides& overrides() {
  static const Overrides table = [] {
    Overrides o;
#ifdef TOVAN_TEST_HOOKS
    const char* file = std::getenv("TOVAN_TEST_OVERRIDES");
    if (file && *file) {
      const auto text = platform::read_small_file(file);
      auto j = nlohmann::json::parse(text.value_or(""), nullptr, false);
      if (j.is_object()) {
        if (auto s = j.find("services"); s != j.end() && s->is_object())
          for (auto& [k, v] : s->items())
            if (v.is_string()) o.services[k] = v.get<std::string>();
        if (auto t = j.find("timings"); t != j.end() && t->is_object())
          for (auto& [k, v] : t->items())
            if (v.is_number_integer()) o.timings[k] = v.get<int64_t>();
        for (auto& [k, v] : j.items())
          if (v.is_string()) o.texts[k] = v.get<std::string>();
      }
    }
#endif
    return o;
  }();
  return table;
}

#ifdef TOVAN_TEST_HOOKS
// What a test set for this process; wins over the file.
struct TestSettings {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> services;
  std::map<std::string, int64_t, std::less<>> timings;
};

TestSettings& test_settings() {
  static TestSettings s;
  return s;
}
#endif

}  // namespace

std::string service_url(std::string_view name) {
  const auto* row = std::find_if(std::begin(k_services), std::end(k_services),
                                 [&](const ServiceRow& r) { return r.name == name; });
  if (row == std::end(k_services)) throw std::out_of_range("unknown outside service: " + std::string(name));
#ifdef TOVAN_TEST_HOOKS
  {
    auto& t = test_settings();
    std::lock_guard lock(t.mutex);
    if (auto it = t.services.find(name); it != t.services.end()) return it->second;
  }
  if (auto it = overrides().services.find(name); it != overrides().services.end()) return it->second;
  return "http://127.0.0.1:1";
#else
  return std::string(row->address);
#endif
}

int64_t timing_ms(std::string_view name) {
  const auto* row = std::find_if(std::begin(k_timings), std::end(k_timings),
                                 [&](const TimingRow& r) { return r.name == name; });
  if (row == std::end(k_timings)) throw std::out_of_range("unknown timing: " + std::string(name));
#ifdef TOVAN_TEST_HOOKS
  {
    auto& t = test_settings();
    std::lock_guard lock(t.mutex);
    if (auto it = t.timings.find(name); it != t.timings.end()) return it->second;
  }
#endif
  if (auto it = overrides().timings.find(name); it != overrides().timings.end()) return it->second;
  return row->ms;
}

std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

bool host_is_reserved_invalid(std::string_view url) {
  auto host = url_host(url);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || (host.size() > 8 && host.ends_with(".invalid"));
}

#ifdef TOVAN_TEST_HOOKS
void set_service_url_for_tests(std::string_view name, std::optional<std::string> url) {
  auto& t = test_settings();
  std::lock_guard lock(t.mutex);
  if (url)
    t.services[std::string(name)] = *url;
  else if (auto it = t.services.find(name); it != t.services.end())
    t.services.erase(it);
}

void set_timing_for_tests(std::string_view name, std::optional<int64_t> ms) {
  auto& t = test_settings();
  std::lock_guard lock(t.mutex);
  if (ms)
    t.timings[std::string(name)] = *ms;
  else if (auto it = t.timings.find(name); it != t.timings.end())
    t.timings.erase(it);
}

std::optional<std::string> service_url_set_for_tests(std::string_view name) {
  auto& t = test_settings();
  std::lock_guard lock(t.mutex);
  if (auto it = t.services.find(name); it != t.services.end()) return it->second;
  return std::nullopt;
}

std::optional<int64_t> timing_set_for_tests(std::string_view name) {
  auto& t = test_settings();
  std::lock_guard lock(t.mutex);
  if (auto it = t.timings.find(name); it != t.timings.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> test_override_text(std::string_view key) {
  if (auto it = overrides().texts.find(key); it != overrides().texts.end()) return it->second;
  return std::nullopt;
}
#endif

}  // namespace tovan
