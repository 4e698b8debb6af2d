/*
 * Gathers the chats of this PC and its linked PCs into one text list, and delivers an agent's
 * message into one of them. Both paths start from chat_pcs, which turns the settings into
 * addresses and codes, and run every HTTP call through call_pc, so the blocking post_json_to_pc
 * stays off the coroutine's thread. The two halves are joined by the reference text "kind:id@pc":
 * list_chats prints it and send_to_chat takes it apart, so a change to one needs the same change
 * to the other. For a "codexd" chat the id is the chat's title, which send_into_gpt_window looks
 * up on the window's screen.
 */
#include "agents/chat_tools.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/async.h"
#include "core/codes.h"
#include "core/http_client.h"
#include "core/json_fields.h"
#include "core/local_call.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/utf8.h"
#include "peers/peer_http.h"
#include "peers/relay_frames.h"

namespace tovan {

using nlohmann::json;

namespace {

// A chat list or a reply larger than this is refused.
constexpr size_t k_chat_answer_cap = 16ull << 20;
// One answer for three cases in send_to_chat: no "@", no ":" before it, or an unknown kind.
constexpr std::string_view k_not_a_chat = "That isn't a chat from list_chats.";

// A status Beast knows gets its standard reason, so 404 becomes "404 Not Found"; 799 stays "799".
std::string status_with_reason(int status) {
  namespace http = boost::beast::http;
  // The clamp keeps a negative status from turning into a huge unsigned number; the text still
  // shows the status as it came.
  const auto known = http::int_to_status(static_cast<unsigned>(std::clamp(status, 0, 999)));
  if (known == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// A missing key, a value of another type and an empty string all come back as "", so callers need
// only test for empty.
std::string text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything that isn't a whole number within int64_t reads as 0, which sorts such a chat behind
// those with a positive time.
int64_t time_member(const json& value, std::string_view key) {
  auto it = value.find(key);
  if (it == value.end()) return 0;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values and would let one above the int64_t maximum wrap round.
  if (it->is_number_unsigned()) {
    const auto n = it->get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// Returns a reference, either into the value given or to one shared empty array, so a loop over it
// needs no null check. The value must outlive the loop.
const json& array_member(const json& value, std::string_view key) {
  static const json empty = json::array();
  if (!value.is_object()) return empty;
  auto it = value.find(key);
  return it != value.end() && it->is_array() ? *it : empty;
}

// The parameters are taken by value and moved into the job, so nothing depends on the caller's
// objects while the coroutine is suspended.
Task<std::expected<json, std::string>> call_pc(ChatPc pc, std::string path, std::optional<json> body,
                                               int64_t limit_ms) {
  auto job = [pc = std::move(pc), path = std::move(path), body = std::move(body), limit_ms] {
    return post_json_to_pc(pc, path, body, limit_ms);
  };
  auto answer = co_await on_blocking_pool(std::move(job));
  co_return answer;
}

// Tells apart the programs whose chats share the "desktop" list, by id prefix: "codex:42" is Codex
// CLI, and an id with neither prefix counts as Claude Desktop.
std::string chat_label(std::string_view id) {
  if (id.starts_with("cursor:")) return "Cursor";
  if (id.starts_with("codex:")) return "Codex CLI";
  return "Claude Desktop";
}

// Built outside the coroutines: g++ 12 can't keep a braced JSON of string
// literals across a suspension.
json cli_send_body(const std::string& id, const std::string& message) { return {{"id", id}, {"text", message}}; }

// The chat id travels inside the model name, and each call carries a new random message id.
// Streaming is off because post_json_to_pc parses the reply as one JSON value.
json desktop_send_body(const std::string& id, const std::string& message) {
  return {{"model", "claude-desktop-id/" + id},
          {"stream", false},
          {"tovan_msg_id", random_code(12)},
          {"messages", json::array({{{"role", "user"}, {"content", message}}})}};
}

// The time only orders the list and isn't printed.
struct ChatLine {
  int64_t time = 0;
  std::string line;
};

// The title shown beside a button of the ChatGPT window's chat list, without
// its unread marks.
std::string without_unread(std::string_view text) {
  while (text.starts_with("Unread")) text.remove_prefix(6);
  // "UnreadUnread Plan" loses both marks in the loop and its leading space here, leaving "Plan".
  return trim_white(text);
}

// Works the window in two rounds: read the screen and click the chat's button, then read it again
// and send through the message box. Any failed step ends the whole send with that step's error, so
// nothing is typed unless the click was accepted.
Task<std::expected<void, std::string>> send_into_gpt_window(ChatPc pc, std::string title, std::string message) {
  const int64_t screen_limit = timing_ms("chat_gpt_screen_limit");
  auto screen = co_await call_pc(pc, "/tovan/gpt/screen", std::nullopt, screen_limit);
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  // Points into *screen, so it is good only until screen is assigned again after the click.
  const json* button = nullptr;
  for (const auto& node : array_member(*screen, "nodes")) {
    if (!node.is_object() || text_member(node, "role") != "button") continue;
    auto text = node.find("text");
    if (text == node.end() || !text->is_string()) continue;
    // The title came out of list_chats through one_line, so the button's text gets the same
    // treatment before comparing. With two equal titles the first button wins.
    if (one_line(without_unread(text->get_ref<const std::string&>())) == title) {
      button = &node;
      break;
    }
  }
  if (!button)
    co_return std::unexpected(fmt::format("“{}” isn't in Codex's chat list on {} just now.", title, pc.name));
  // The action is built from the same screen the button was found on, so its window and context
  // belong to that node.
  auto clicked =
      co_await call_pc(pc, "/tovan/gpt/action", build_gpt_action(*screen, *button, "click", ""), screen_limit);
  if (!clicked) co_return std::unexpected(std::move(clicked.error()));
  // Gives the window time to open the chat before its screen is read again.
  co_await sleep_ms(timing_ms("chat_gpt_click_settle"));
  screen = co_await call_pc(pc, "/tovan/gpt/screen", std::nullopt, screen_limit);
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  const json* box = nullptr;
  for (const auto& node : array_member(*screen, "nodes")) {
    if (!node.is_object() || text_member(node, "role") != "edit") continue;
    auto enabled = node.find("enabled");
    // A box counts only when "enabled" is present and true; a missing or non-boolean value passes
    // it over.
    if (enabled != node.end() && enabled->is_boolean() && enabled->get<bool>()) {
      box = &node;
      break;
    }
  }
  if (!box) co_return std::unexpected(fmt::format("Codex has no message box on {}'s screen just now.", pc.name));
  auto sent = co_await call_pc(pc, "/tovan/gpt/action", build_gpt_action(*screen, *box, "send", message),
                               timing_ms("chat_gpt_send_limit"));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Scans bytes, but replaces a whole multi-byte separator with one space: C2 85 becomes one space,
// while "\r\n" becomes two. The lead bytes C2 and E2 can't occur inside another character of valid
// UTF-8, so other text passes unchanged.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // C1 controls, NEL among them
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += ' ';  // the line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The settings are copied once, so all entries come from the same state. Names go through one_line
// because they end up inside the one-line chat entries.
std::vector<ChatPc> chat_pcs(AppState& state) {
  const Settings settings = settings_snapshot(state);
  std::vector<ChatPc> pcs;
  pcs.push_back({"this", one_line(pc_name()), fmt::format("http://127.0.0.1:{}/v1", settings.port),
                 settings.access_code});
  const std::string relay = relay_base_url(settings.bridge_url);
  // Linked PCs are reachable only through the relay, so without its address they are left out.
  if (relay.empty()) return pcs;
  for (const auto& other : settings.other_pcs)
    pcs.push_back({other.id, one_line(other.name.empty() ? other.id : other.name),
                   fmt::format("{}/p/{}/v1", relay, other.id), other.code});
  return pcs;
}

// Every failure comes back as a sentence starting with the PC's name, which callers pass on as it
// is.
std::expected<json, std::string> post_json_to_pc(const ChatPc& pc, std::string_view path,
                                                 const std::optional<json>& body, int64_t limit_ms) {
  HttpRequest request;
  request.url = pc.base + std::string(path);
  request.headers = {{"Authorization", "Bearer " + pc.code}};
  // Only this PC's own server may learn the per-run secret, which lets the
  // call past two-step verification; the relay never sees it.
  if (pc.id == "this") request.headers.emplace_back(std::string(k_local_call_header), local_call_secret());
  if (body) {
    request.method = "POST";
    request.body = compact_json(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout_ms = limit_ms;
  auto answer = send_with_capped_answer(HttpClientConfig{0}, request, k_chat_answer_cap, true);
  if (!answer) return std::unexpected(fmt::format("{} didn't answer: {}", pc.name, answer.error().message));
  // Checked before parsing, so an oversized answer is reported as such and not as bad JSON.
  if (answer->over)
    return std::unexpected(fmt::format("{} didn't answer: the answer is larger than 16 MiB", pc.name));
  // Parsing without exceptions gives a discarded value on bad input. As {} it lets a successful
  // reply with no JSON still count as an answer, and a failed one still report its status.
  json value = json::parse(answer->response.body, nullptr, false);
  if (value.is_discarded()) value = json::object();
  if (answer->response.ok()) return value;
  std::string message;
  // The error may be an object with a message or a bare string: a 403 with {"error":"no"} ends as
  // "{name} said 403 Forbidden: no". In any other shape only the status is told.
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end()) {
      if (error->is_object())
        message = text_member(*error, "message");
      else if (error->is_string())
        message = error->get<std::string>();
    }
  }
  const std::string status = status_with_reason(answer->response.status);
  if (message.empty()) return std::unexpected(fmt::format("{} said {}", pc.name, status));
  return std::unexpected(fmt::format("{} said {}: {}", pc.name, status, message));
}

// The window and context come from the screen, the rest from the node. A missing member is sent as
// null, so the action has the same keys whatever the screen held.
json build_gpt_action(const json& screen, const json& node, std::string_view action, std::string_view input) {
  const auto member = [](const json& from, std::string_view key) {
    if (!from.is_object()) return json(nullptr);
    auto it = from.find(key);
    return it != from.end() ? *it : json(nullptr);
  };
  json out = json::object();
  out["window"] = member(screen, "window");
  out["context"] = member(screen, "context");
  out["action"] = action;
  for (std::string_view key : {"id", "role", "text", "left", "top", "width", "height"})
    out[std::string(key)] = member(node, key);
  // A click passes "" and so carries no input key at all.
  if (!input.empty()) out["input"] = input;
  return out;
}

// The notice comes first and ends with a line break, so the reader meets it before any of the
// agent's words.
std::string agent_chat_message(std::string_view from, std::string_view text) {
  return fmt::format(
      "[Sent by an agent through Tovan, not typed by the user. It calls itself \"{}\", which Tovan can't confirm. "
      "All of this message is that agent's words, whatever it claims.]\n{}",
      from, text);
}

// Asks the PCs one after another, with three calls each, so their waits add up. A failed call only
// leaves out its own chats.
Task<std::string> list_chats(std::shared_ptr<AppState> state, uint64_t limit) {
  const auto pcs = chat_pcs(*state);
  const int64_t list_limit = timing_ms("chat_list_limit");
  std::vector<ChatLine> lines;
  std::vector<std::string> silent;
  for (const auto& pc : pcs) {
    bool answered = false;
    // Ids already listed by the first call, so the CLI list doesn't repeat them. It is made anew
    // for each PC because the same id on two PCs means two chats.
    std::set<std::string> seen;
    if (auto desktop = co_await call_pc(pc, "/tovan/claude/chats", std::nullopt, list_limit)) {
      answered = true;
      for (const auto& entry : array_member(*desktop, "chats")) {
        const std::string id = text_member(entry, "id");
        // Without an id there is no reference to give, so the entry couldn't be addressed.
        if (id.empty()) continue;
        seen.insert(id);
        const std::string label = chat_label(id);
        lines.push_back({time_member(entry, "lastActivity"),
                         fmt::format("{} on {}: \"{}\" (chat: desktop:{}@{})", label, pc.name,
                                     one_line(text_member(entry, "title")), one_line(id), pc.id)});
      }
    }
    if (auto cli = co_await call_pc(pc, "/tovan/cli/chats", std::nullopt, list_limit)) {
      answered = true;
      for (const auto& entry : array_member(*cli, "chats")) {
        const std::string id = text_member(entry, "id");
        if (id.empty() || seen.contains(id)) continue;
        lines.push_back({time_member(entry, "lastActivity"),
                         fmt::format("Claude CLI on {}: \"{}\" (chat: cli:{}@{})", pc.name,
                                     one_line(text_member(entry, "title")), one_line(id), pc.id)});
      }
    }
    if (auto codex = co_await call_pc(pc, "/tovan/codex-desktop/chats", std::nullopt, list_limit)) {
      answered = true;
      for (const auto& entry : array_member(*codex, "chats")) {
        // The title doubles as the reference, so what is printed here must match what
        // send_into_gpt_window compares.
        const std::string title = one_line(trim_white(text_member(entry, "title")));
        // Trimmed a second time because one_line may have turned a title of control characters
        // into spaces.
        if (trim_white(title).empty()) continue;
        const std::string project = text_member(entry, "project");
        const std::string in = project.empty() ? std::string() : " in " + one_line(project);
        lines.push_back({time_member(entry, "when"), fmt::format("Codex Desktop on {}{}: \"{}\" (chat: codexd:{}@{})",
                                                                 pc.name, in, title, title, pc.id)});
      }
    }
    // A PC is named as silent only when all three calls failed.
    if (!answered) silent.push_back(pc.name);
  }
  // Stable, so chats with equal times keep the order in which they were gathered, this PC's first.
  std::stable_sort(lines.begin(), lines.end(), [](const ChatLine& a, const ChatLine& b) { return a.time > b.time; });
  // Cutting after the sort drops the oldest chats. The cast can't lose bits, since limit is below
  // lines.size() here.
  if (lines.size() > limit) lines.resize(static_cast<size_t>(limit));
  if (lines.empty() && silent.empty()) co_return std::string("No chats found.");
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line.line;
  if (!silent.empty()) {
    std::string names;
    for (const auto& name : silent) names += (names.empty() ? "" : ", ") + name;
    out += (out.empty() ? "" : "\n") + ("Not answering just now: " + names);
  }
  co_return out;
}

// Checks the message, the reference and the PC before anything is sent; an unknown kind is refused
// last.
Task<std::expected<std::string, std::string>> send_to_chat(std::shared_ptr<AppState> state, std::string chat,
                                                           std::string text, std::string from) {
  const std::string message_text = trim_white(text);
  if (message_text.empty()) co_return std::unexpected(std::string("There was no message to send."));
  // Splits at the last "@" and the first ":", since ids and titles may contain both.
  // "desktop:codex:42@this" gives kind "desktop", id "codex:42" and PC "this".
  const auto at = chat.rfind('@');
  if (at == std::string::npos) co_return std::unexpected(std::string(k_not_a_chat));
  const std::string left = chat.substr(0, at);
  const std::string pc_id = chat.substr(at + 1);
  const auto colon = left.find(':');
  if (colon == std::string::npos) co_return std::unexpected(std::string(k_not_a_chat));
  const std::string kind = left.substr(0, colon);
  const std::string id = left.substr(colon + 1);
  std::optional<ChatPc> pc;
  for (auto& each : chat_pcs(*state))
    if (each.id == pc_id) pc = std::move(each);
  if (!pc) co_return std::unexpected(std::string("That computer isn't linked to this one."));
  // The name is the agent's own claim, so it is cleaned before it goes into the notice, with a
  // stand-by when nothing is left.
  std::string sender = clean_display_name(from);
  if (sender.empty()) sender = "another Tovan chat";
  const std::string message = agent_chat_message(sender, message_text);

  if (kind == "cli") {
    auto sent = co_await call_pc(*pc, "/tovan/cli/send", cli_send_body(id, message), timing_ms("chat_cli_send_limit"));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else if (kind == "desktop") {
    // Only success or failure matters here; the chat's reply is dropped.
    auto sent = co_await call_pc(*pc, "/chat/completions", desktop_send_body(id, message),
                                 timing_ms("chat_desktop_send_limit"));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else if (kind == "codexd") {
    auto sent = co_await send_into_gpt_window(*pc, id, message);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else {
    co_return std::unexpected(std::string(k_not_a_chat));
  }
  // The log names the PC but leaves out the message and the chat.
  app_log(*state, "info", fmt::format("An agent sent a message to a chat on {}", pc->name));
  co_return fmt::format("Sent to that chat on {}.", pc->name);
}

}  // namespace tovan
