/*
 * Answers one JSON-RPC message from an agent at a time and runs the tool it names.
 * handle_tools_rpc parses the text and picks the method; for tools/call it hands the name and
 * arguments to run_tool, which finds the entry in the agent_tools table and awaits its handler.
 * Handlers read their arguments leniently, do their work on the blocking pool or by awaiting
 * another coroutine, and give back a ToolResult that wrap_result puts into the reply. The schema
 * functions feed only the listing: arguments are not checked against them here, so handlers must
 * cope with missing or mistyped values.
 */
#include "agents/tools.h"

#include <fmt/format.h>

#include <exception>

#include "agents/browser_jobs.h"
#include "agents/chat_tools.h"
#include "agents/drive_tools.h"
#include "agents/pc_tools.h"
#include "agents/route_tool.h"
#include "agents/pictures.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "models/created_pictures.h"
#include "peers/send_files.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Caps the exception text that run_tool puts into a tool's error result.
constexpr size_t k_tool_failure_limit = 300;
// Counts the plain name as the first try, so the numbered names run from -1 to -999.
constexpr int k_agent_name_tries = 1000;

// Gives an empty string for a missing key, a value that is not a string and a non-object alike, so
// callers cannot tell "absent" from "empty". handle_tools_rpc also uses it on the message and its
// params.
std::string text_argument(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count: a JSON integer from 0 up, else the default.
uint64_t count_argument(const json& arguments, std::string_view key, uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  // Parsed text stores 30 as unsigned and -5 as signed, so -5 falls through to the default, as do
  // 2.5 and "30". The signed branch below accepts a non-negative number that was built in code as
  // a signed integer.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

// Only a JSON true counts; "true" in quotes, 1 or a missing key gives false, so an option such as
// printing stays off unless it is plainly asked for.
bool yes_argument(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// An error becomes an ordinary result with is_error set, so it reaches the agent as text to read
// inside a successful reply and not as a JSON-RPC error.
ToolResult from_expected(const std::expected<std::string, std::string>& outcome) {
  if (outcome) return {*outcome, false};
  return {outcome.error(), true};
}

ToolResult from_browser(const BrowserReply& reply) {
  if (reply) return {*reply, false};
  return {reply.error(), true};
}

// An empty description is left out of the schema altogether. The doubled braces matter: the JSON
// library reads a list of pairs that start with strings as an object.
json string_property(std::string_view description = {}) {
  json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// The "required" key appears only when there is a name to put in it, so a tool whose arguments are
// all optional carries no empty list.
json object_schema(json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Serves both the actions a job's scope may list and the action a later call names, so the two
// schemas offer the same set.
json action_names() { return {{"enum", k_browser_actions}}; }

// ---- schemas ----

json make_image_schema() {
  return object_schema(
      {{"prompt", string_property("What to draw, or what to change in the given pictures.")},
       {"images",
        {{"type", "array"},
         {"items", {{"type", "string"}}},
         {"description", "Paths of PNG/JPEG/WebP files on this PC to work from."}}},
       {"save_to", string_property("Where to save the PNG (a full file path). Optional.")}},
      {"prompt"});
}

json browser_start_schema() {
  const std::string sites = fmt::format("Exact hosts or wildcard subdomains, for example {} and *.{}.",
                                        k_browser_example_site, k_browser_example_site);
  // The required list already names max_seconds and max_credits, though their properties are added
  // only afterwards. Dropping either addition would leave a required field that the schema never
  // describes.
  json scope = object_schema(
      {{"sites", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", sites}}},
       {"actions", {{"type", "array"}, {"items", action_names()}}}},
      {"sites", "actions", "max_seconds", "max_credits"});
  // The upper end, 7200 seconds, is two hours.
  scope["properties"]["max_seconds"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 7200}};
  scope["properties"]["max_credits"] = {{"type", "integer"}, {"minimum", 0}};
  // Stays out of the required list; an agent may leave it out.
  scope["properties"]["max_downloads"] = {
      {"type", "integer"},
      {"minimum", 0},
      {"description", "Optional maximum number of downloads; zero means no separate count."}};
  return object_schema({{"goal", string_property("A short, concrete description of the complete job.")},
                        {"acceptance", string_property("Exactly what proves the job is finished, including "
                                                       "expected downloaded files.")},
                        {"scope", std::move(scope)}},
                       {"goal", "acceptance", "scope"});
}

// Shared by browser_status and browser_cancel, so a change here alters what both tools advertise.
json job_id_schema() { return object_schema({{"job_id", string_property()}}, {"job_id"}); }

// args is an open object described in words, because its contents depend on the action.
// credit_cost is the one property left out of the required list.
json browser_action_schema() {
  return object_schema(
      {{"job_id", string_property()},
       {"idempotency_key", string_property("Stable unique key for this intended effect.")},
       {"action", action_names()},
       {"args",
        {{"type", "object"},
         {"description",
          "Action data. Elements may be addressed by ref from browser_status, selector or visible text. Upload "
          "takes path, the full path of a file on this PC, which Tovan reads and hands to the page however large "
          "it is; or file_name, mime and base64 for small data. Files the user sent from their phone (see "
          "phone_files) upload by their path as they are: no need to copy them anywhere first."}}},
       {"credit_cost",
        {{"type", "integer"},
         {"minimum", 0},
         {"description", "Credits this action can consume; zero for ordinary browser interaction."}}}},
      {"job_id", "idempotency_key", "action", "args"});
}

json browser_complete_schema() {
  return object_schema({{"job_id", string_property()}, {"summary", string_property()}}, {"job_id", "summary"});
}

// The bounds are advice to the agent: count_argument does not apply them. A limit of 5000 under a
// maximum of 200 reaches the handler's callee as 5000, while -1 becomes the default.
json integer_property(int64_t minimum, int64_t maximum, std::string_view description) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"description", description}};
}

json phone_files_schema() {
  return object_schema({{"limit", integer_property(1, 200, "How many, newest first. Default 30.")}});
}

// An explicit empty object is needed, since bare braces would make a null and "properties" would
// no longer be an object.
json list_machines_schema() { return object_schema(json::object()); }

json send_file_schema() {
  return object_schema({{"machine", string_property("The machine's name from list_machines.")},
                        {"path", string_property("Full path of the file on this PC.")},
                        {"print", {{"type", "boolean"}, {"description", "Also print it on that machine. Default false."}}}},
                       {"machine", "path"});
}

// query is not required, because an empty one is a valid request for the newest files.
json drive_search_schema() { return object_schema({{"query", string_property("Words in the name or contents.")}}); }

json drive_download_schema() {
  return object_schema({{"file_id", string_property("The id from drive_search.")},
                        {"save_to", string_property("Full path to save to. Optional; the default is "
                                                    "Documents\\Tovan\\Drive.")}},
                       {"file_id"});
}

json print_file_schema() { return object_schema({{"path", string_property("Full path of the file.")}}, {"path"}); }

json list_chats_schema() {
  return object_schema({{"limit", integer_property(1, 300, "How many, newest first. Default 40.")}});
}

json send_to_chat_schema() {
  return object_schema(
      {{"chat", string_property("The chat, exactly as list_chats gives it (for example desktop:1a2b…@this).")},
       {"text", string_property("The message.")},
       {"from", string_property("Who is sending it: your name and your chat's name, for example \"Claude in tovan "
                                "core\".")}},
      {"chat", "text"});
}

json route_schema() {
  return object_schema({{"from", string_property("Start: an address, place name or 'lat,lon'.")},
                        {"to", string_property("Destination: an address, place name or 'lat,lon'.")}},
                       {"from", "to"});
}

// ---- handlers ----

Task<ToolResult> browser_start_tool(std::shared_ptr<AppState> state, json arguments) {
  // The lambda owns a shared pointer to the state and its own arguments, so both stay alive while
  // the pool thread works through the plain reference it passes on. The other pool handlers that
  // use the state hold it the same way.
  auto job = [state, arguments = std::move(arguments)] { return browser_start(*state, arguments, "Tovan agent"); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return from_browser(reply);
}

Task<ToolResult> browser_status_tool(std::shared_ptr<AppState> state, json arguments) {
  // A missing job_id arrives as an empty string and is left to browser_status to answer.
  auto job = [state, id = text_argument(arguments, "job_id")] { return browser_status(*state, id); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return from_browser(reply);
}

Task<ToolResult> browser_action_tool(std::shared_ptr<AppState> state, json arguments) {
  // Captures are initialised in the order written, so id must be read before arguments is moved.
  // Swapped, the job id would be looked up in a moved-from value.
  auto job = [state, id = text_argument(arguments, "job_id"), arguments = std::move(arguments)] {
    return browser_action(*state, id, arguments);
  };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return from_browser(reply);
}

Task<ToolResult> browser_complete_tool(std::shared_ptr<AppState> state, json arguments) {
  auto job = [state, id = text_argument(arguments, "job_id"), summary = text_argument(arguments, "summary")] {
    return browser_complete(*state, id, summary);
  };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return from_browser(reply);
}

Task<ToolResult> browser_cancel_tool(std::shared_ptr<AppState> state, json arguments) {
  auto job = [state, id = text_argument(arguments, "job_id")] { return browser_cancel(*state, id, false); };
  const BrowserReply reply = co_await on_blocking_pool(std::move(job));
  co_return from_browser(reply);
}

Task<ToolResult> phone_files_tool(std::shared_ptr<AppState> state, json arguments) {
  // The schema's text states this default as a literal 30, so a change to the constant has to be
  // made there too. The limit of list_chats is tied to its text in the same way.
  auto job = [state, limit = count_argument(arguments, "limit", k_phone_files_default)] {
    return phone_files(*state, limit);
  };
  const auto outcome = co_await on_blocking_pool(std::move(job));
  co_return from_expected(outcome);
}

// Takes no arguments, so whatever the agent sends is ignored. The text is always returned as a
// success, since the call has no error value to pass on.
Task<ToolResult> list_machines_tool(std::shared_ptr<AppState> state, json) {
  auto job = [state] { return list_machines_text(*state); };
  std::string text = co_await on_blocking_pool(std::move(job));
  co_return ToolResult{std::move(text), false};
}

Task<ToolResult> send_file_tool(std::shared_ptr<AppState> state, json arguments) {
  auto job = [state, machine = text_argument(arguments, "machine"), path = text_argument(arguments, "path"),
              print = yes_argument(arguments, "print")] { return send_to_machine(state, machine, path, print); };
  const auto outcome = co_await on_blocking_pool(std::move(job));
  co_return from_expected(outcome);
}

Task<ToolResult> drive_search_tool(std::shared_ptr<AppState> state, json arguments) {
  // drive_search is itself awaitable, so it is awaited directly and not sent to the blocking pool.
  // The chat, download and route handlers do the same.
  const auto outcome = co_await drive_search(state, text_argument(arguments, "query"));
  co_return from_expected(outcome);
}

Task<ToolResult> drive_download_tool(std::shared_ptr<AppState> state, json arguments) {
  const auto outcome =
      co_await drive_download(state, text_argument(arguments, "file_id"), text_argument(arguments, "save_to"));
  co_return from_expected(outcome);
}

// Printing needs nothing from the shared state, so the lambda carries only the path.
Task<ToolResult> print_file_tool(std::shared_ptr<AppState>, json arguments) {
  auto job = [path = text_argument(arguments, "path")] { return print_file(path); };
  const auto outcome = co_await on_blocking_pool(std::move(job));
  co_return from_expected(outcome);
}

Task<ToolResult> list_chats_tool(std::shared_ptr<AppState> state, json arguments) {
  std::string text = co_await list_chats(state, count_argument(arguments, "limit", k_list_chats_default));
  co_return ToolResult{std::move(text), false};
}

Task<ToolResult> send_to_chat_tool(std::shared_ptr<AppState> state, json arguments) {
  const auto outcome = co_await send_to_chat(state, text_argument(arguments, "chat"), text_argument(arguments, "text"),
                                             text_argument(arguments, "from"));
  co_return from_expected(outcome);
}

Task<ToolResult> route_tool(std::shared_ptr<AppState> state, json arguments) {
  const auto outcome = co_await route_between(state, text_argument(arguments, "from"), text_argument(arguments, "to"));
  co_return from_expected(outcome);
}

// ---- make_image ----

// A source picture as Base64: only a regular file of bounded size is read, so
// a pipe or a device can neither hang the tool nor fill memory.
std::expected<std::string, std::string> read_source_picture(const std::string& path) {
  const auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("Couldn't read {}: {}", path, why)); };
  // The kind and size are looked at before opening, because merely opening a pipe can block until
  // something writes to it.
  const auto info = platform::file_info(path);
  if (!info) return fail(info.error().system_text());
  if (info->kind != platform::FileKind::file) return fail("it is not a regular file");
  if (info->size > k_tool_image_limit) return fail("it is larger than 20 MiB");
  auto file = platform::OpenFile::open(path, false);
  if (!file) return fail(file.error().system_text());
  // Asked again of the opened file, since the path may have come to name something else after the
  // first look.
  if (!file->is_regular()) return fail("it is not a regular file");
  // Asks for one byte past the limit to notice a file that grew after its size was read. The limit
  // is 20,971,520 bytes: a file of exactly that size passes, and a 20,971,521st byte proves it too
  // large.
  auto bytes = file->read_range(0, k_tool_image_limit + 1);
  if (!bytes) return fail(bytes.error().system_text());
  if (bytes->size() > k_tool_image_limit) return fail("it is larger than 20 MiB");
  return base64_encode(*bytes);
}

// All or nothing: the first picture that cannot be read ends the loop and its error is the answer.
// The results keep the order of the paths, and no paths gives an empty list. The encoded pictures
// are held in memory together, each about a third larger than its file.
std::expected<std::vector<std::string>, std::string> read_source_pictures(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    auto encoded = read_source_picture(path);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    out.push_back(std::move(*encoded));
  }
  return out;
}

// Writes through a temporary file beside the target, so a failure leaves no
// half-written picture.
std::expected<void, std::string> write_picture(const fs::path& target, std::string_view bytes, unsigned mode) {
  // The three steps must run in this order, and any failure returns before commit. Each error is
  // only the system's reason; save_picture adds the path in front.
  auto out = platform::FileReplacement::start(target, platform::ReplaceOptions{.mode = mode});
  if (!out) return std::unexpected(out.error().system_text());
  if (auto w = out->write(bytes); !w) return std::unexpected(w.error().system_text());
  if (auto c = out->commit(); !c) return std::unexpected(c.error().system_text());
  return {};
}

// Where a folder of ours or the user's gives its files their mode; a folder
// that cannot be made is left to the write to report.
unsigned folder_file_mode(const fs::path& folder) {
  // A save_to that is a bare name such as "render.png" has an empty parent path, so there is no
  // folder to make.
  if (folder.empty()) return platform::user_file_mode();
  auto made = make_files_folder(folder);
  return made ? *made : platform::user_file_mode();
}

// Uses the agent's own path when there is one, else a fresh name in the created folder. The text
// returned is the path that the agent is told.
std::expected<std::string, std::string> save_picture(const std::string& save_to, const std::string& bytes) {
  if (!save_to.empty()) {
    const fs::path target(save_to);
    if (auto w = write_picture(target, bytes, folder_file_mode(target.parent_path())); !w)
      return std::unexpected(fmt::format("Couldn't save to {}: {}", save_to, w.error()));
    return save_to;
  }
  const fs::path folder = created_dir();
  // Must come before the reservation, because this call also makes the folder in which the
  // reserved file is created.
  const unsigned mode = folder_file_mode(folder);
  // The file exists from here on, empty, and holds the name until the picture is written over it.
  auto target = reserve_agent_picture(folder, now_ms());
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string shown = utf8_lossy(target->string());
  // On failure the reserved empty file is removed so that no blank picture stays in the folder.
  // The result of the removal is ignored, because the write's error is the one to report.
  if (auto w = write_picture(*target, bytes, mode); !w) {
    (void)platform::remove_file(*target);
    return std::unexpected(fmt::format("Couldn't save to {}: {}", shown, w.error()));
  }
  return shown;
}

}  // namespace

// Creating the file is both the check and the claim, so two pictures in the same millisecond
// cannot get one name. With ms 5000 the names tried are agent-5000.png, agent-5000-1.png,
// agent-5000-2.png and so on. The caller receives an existing empty file and has to fill or remove
// it.
std::expected<fs::path, std::string> reserve_agent_picture(const fs::path& folder, int64_t ms) {
  for (int n = 0; n < k_agent_name_tries; ++n) {
    const fs::path target = folder / (n == 0 ? fmt::format("agent-{}.png", ms) : fmt::format("agent-{}-{}.png", ms, n));
    auto made = platform::create_new_file(target, platform::user_file_mode());
    if (made) return target;
    // Only a name already taken is worth another try; any other error, such as a missing folder,
    // would meet the next name as well.
    if (made.error().code != EEXIST)
      return std::unexpected(
          fmt::format("Couldn't save to {}: {}", utf8_lossy(target.string()), made.error().system_text()));
  }
  // Reached only when all the names are taken; the message shows the unnumbered one.
  return std::unexpected(fmt::format("Couldn't save to {}: too many pictures with that name",
                                     utf8_lossy((folder / fmt::format("agent-{}.png", ms)).string())));
}

// Checks the prompt and reads the source pictures before asking for anything, so an empty prompt
// or a bad path is answered without starting a picture request.
Task<ToolResult> make_image_tool(std::shared_ptr<AppState> state, json arguments) {
  // The trimmed view points into a temporary string that dies at the end of this statement, so it
  // has to be copied here.
  const std::string prompt(trim_white_view(text_argument(arguments, "prompt")));
  if (prompt.empty()) co_return ToolResult{"Say what to draw in prompt.", true};
  std::vector<std::string> paths;
  // Entries that are not strings are skipped, and an "images" value that is not an array counts as
  // no pictures.
  if (arguments.is_object())
    if (auto it = arguments.find("images"); it != arguments.end() && it->is_array())
      for (const auto& item : *it)
        if (item.is_string()) paths.push_back(item.get<std::string>());
  auto read = [paths = std::move(paths)] { return read_source_pictures(paths); };
  auto images = co_await on_blocking_pool(std::move(read));
  if (!images) co_return ToolResult{std::move(images.error()), true};

  app_log(*state, "in", fmt::format("An agent asked for a picture: {}", squash_and_clip(prompt, 120)));
  auto made = co_await make_image(state, prompt, std::move(*images));
  if (!made) co_return ToolResult{std::move(made.error()), true};
  // A view into the text held by made, which must therefore stay untouched until the decoding
  // below is done.
  const std::string_view trimmed = trim_white_view(*made);
  // This check comes first because it can say what is wrong; the strict decoder's failure has only
  // a general message.
  if (auto problem = base64_problem(trimmed))
    co_return ToolResult{fmt::format("The picture came back unreadable: {}", *problem), true};
  auto bytes = base64_decode_strict(trimmed);
  if (!bytes) co_return ToolResult{"The picture came back unreadable: it is not Base64", true};

  std::string save_to = text_argument(arguments, "save_to");
  // A path of nothing but white space counts as absent and leads to the created folder. Any other
  // path is used exactly as sent, with its outer spaces kept.
  if (trim_white_view(save_to).empty()) save_to.clear();
  auto save = [save_to = std::move(save_to), bytes = std::move(*bytes)] { return save_picture(save_to, bytes); };
  auto saved = co_await on_blocking_pool(std::move(save));
  if (!saved) co_return ToolResult{std::move(saved.error()), true};
  co_return ToolResult{fmt::format("Saved the picture to {}", *saved), false};
}

// ---- the catalogue ----

const std::vector<AgentTool>& agent_tools() {
  // Built once, on the first call, and never changed, so references and pointers into it stay
  // valid for the rest of the program; run_tool keeps one while a handler runs. The order here is
  // the order of the listing. A new entry needs a name of its own, since calls are matched by name
  // alone.
  static const std::vector<AgentTool> tools = {
      {"make_image",
       "Make a picture with ChatGPT image generation, on the user's own ChatGPT sign-in through Tovan Desktop. Give "
       "a prompt; optionally give pictures on this PC to work from (to edit a render, restyle a photo, keep a "
       "layout). The picture is saved as a PNG (to save_to, or to Tovan's created folder) and also shows in the "
       "user's phone gallery. Takes a minute or two. The size is chosen by ChatGPT: ask for a shape in the prompt "
       "and resize afterwards if you need an exact size.",
       make_image_schema, make_image_tool},
      {"browser_start",
       "Ask Tovan's Chrome extension to carry out one clearly scoped browser job. The person at Chrome approves the "
       "whole scope once. Returns a job id in pending state; call browser_status before any action. Passwords, "
       "payment confirmation and two-factor codes always remain manual.",
       browser_start_schema, browser_start_tool},
      {"browser_status",
       "Read a browser job's exact status, current page structure, completed action results, screenshots, "
       "downloaded-file details and actual errors. Always call this before retrying an action whose outcome is "
       "uncertain.",
       job_id_schema, browser_status_tool},
      {"browser_action",
       "Queue one action inside an approved running browser job. Use a stable idempotency_key for the intended "
       "effect. Reusing the same key returns the prior action instead of repeating it or charging twice.",
       browser_action_schema, browser_action_tool},
      {"browser_complete",
       "Mark a running browser job completed after its acceptance condition is visibly proven in browser_status.",
       browser_complete_schema, browser_complete_tool},
      {"browser_cancel",
       "Immediately cancel a browser job. Pending actions are blocked and the extension stops before its next "
       "action.",
       job_id_schema, browser_cancel_tool},
      {"phone_files",
       "The files and pictures the user has sent from their phone to this PC, newest first, each with its full path, "
       "size and when it came. Use these paths directly with any tool, including browser_action upload; they never "
       "need copying first.",
       phone_files_schema, phone_files_tool},
      {"list_machines",
       "The other PCs (running Tovan Desktop) this PC can send files to, such as the user's work computer.",
       list_machines_schema, list_machines_tool},
      {"send_file",
       "Copy a file from this PC to another of the user's PCs (see list_machines), and optionally print it there on "
       "that PC's default printer. The file lands in Documents\\Tovan\\Inbox on the other PC. Download the file to "
       "this PC first if it isn't here yet.",
       send_file_schema, send_file_tool},
      {"drive_search",
       "Find files in the user's Google Drive by name or contents (Tovan signs in to Drive itself; nothing else needs "
       "installing). Returns lines of 'id | name | type | modified', newest first. Leave the query empty for the "
       "newest files.",
       drive_search_schema, drive_search_tool},
      {"drive_download",
       "Download a Google Drive file (by id from drive_search) to this PC. Google Docs, Sheets and Slides come down "
       "as PDF. Returns the path it was saved to.",
       drive_download_schema, drive_download_tool},
      {"print_file", "Print a file that is on this PC on its default printer.", print_file_schema, print_file_tool},
      {"list_chats",
       "Every chat in Tovan the user has: Claude Desktop, Cursor, Claude CLI and Codex Desktop chats on this PC and on "
       "the user's other computers, newest first. Each line ends with the chat to give send_to_chat.",
       list_chats_schema, list_chats_tool},
      {"send_to_chat",
       "Send a message into another Tovan chat (see list_chats), on this PC or another of the user's computers. It is "
       "typed into that chat as the user's own message would be, starting with who it is from, and the agent there "
       "answers it there.",
       send_to_chat_schema, send_to_chat_tool},
      {"route",
       "The fastest driving route between two places: time, distance and a map link the user can open on their "
       "phone. Give addresses or place names; use 'lat,lon' for a precise point.",
       route_schema, route_tool},
  };
  return tools;
}

json list_tools() {
  json tools = json::array();
  for (const auto& tool : agent_tools())
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.schema()}});
  return {{"tools", std::move(tools)}};
}

// ---- the server ----

namespace {


// The id is null because these refusals are for messages that gave no usable id to answer to.
ToolsRpcReply rpc_refusal(int code, std::string_view message) {
  return {400, compact_json(json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}})};
}

json wrap_result(const ToolResult& result) {
  // The explicit array keeps "content" a list although it holds a single text item. isError is
  // added only for failures, so its absence means success.
  json out = {{"content", json::array({{{"type", "text"}, {"text", result.text}}})}};
  if (result.is_error) out["isError"] = true;
  return out;
}

// Name and arguments are taken by value, so they live in the coroutine and remain valid while it
// is suspended.
Task<ToolResult> run_tool(std::shared_ptr<AppState> state, std::string name, json arguments) {
  const AgentTool* tool = nullptr;
  // The scan does not stop at a match, so with two entries of one name the later would be run.
  for (const auto& t : agent_tools())
    if (t.name == name) tool = &t;
  if (!tool) co_return ToolResult{fmt::format("No tool called {}", name), true};
  std::string failure;
  // A tool's failure is the agent's to read, never a failed request.
  try {
    // The await has to happen inside the try block: an exception from the handler surfaces here,
    // when it is resumed, and is turned into a result below.
    co_return co_await tool->handler(state, std::move(arguments));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The text is made valid UTF-8 before it is clipped, because an exception may carry arbitrary
  // bytes and this string goes into a JSON reply.
  co_return ToolResult{fmt::format("{} failed: {}", name, clip_chars(utf8_lossy(failure), k_tool_failure_limit, "…")),
                       true};
}

}  // namespace

Task<ToolsRpcReply> handle_tools_rpc(std::shared_ptr<AppState> state, std::string text) {
  // With exceptions turned off, bad text gives a discarded value and not a throw.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded()) co_return rpc_refusal(-32700, "Parse error");
  // A batch, which is an array of messages, is refused here too.
  if (!message.is_object()) co_return rpc_refusal(-32600, "Invalid Request");
  auto id_it = message.find("id");
  // Without an id the method is not even looked at, so a tools/call sent as a notification runs
  // nothing.
  if (id_it == message.end()) co_return ToolsRpcReply{202, {}};
  if (id_it->is_null()) co_return rpc_refusal(-32600, "Invalid Request");
  // An id of any type but null is accepted and echoed as it came: 7 stays a number and "7" a
  // string.
  const json id = *id_it;
  const std::string method = text_argument(message, "method");
  json params = json::object();
  // Params that are missing or not an object become an empty object, so the lookups below need no
  // further check.
  if (auto it = message.find("params"); it != message.end() && it->is_object()) params = std::move(*it);

  json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "initialize") {
    // The client's version is echoed back whatever it says; the default stands in only when it is
    // missing or not a string.
    auto version = params.find("protocolVersion");
    reply["result"] = {{"protocolVersion", version != params.end() && version->is_string()
                                               ? version->get<std::string>()
                                               : std::string(k_default_protocol_version)},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "tovan"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    reply["result"] = list_tools();
  } else if (method == "tools/call") {
    // A missing name becomes an empty one, which run_tool answers as an unknown tool.
    std::string name = text_argument(params, "name");
    json arguments = json::object();
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = std::move(*it);
    const ToolResult result = co_await run_tool(state, std::move(name), std::move(arguments));
    // A failed tool still fills "result", with isError inside it; "error" is kept for an unknown
    // method.
    reply["result"] = wrap_result(result);
  } else {
    // An unknown or missing method is answered with status 200, because the message itself was
    // well formed; 400 is left to rpc_refusal.
    reply["error"] = {{"code", -32601}, {"message", fmt::format("No such method: {}", method)}};
  }
  co_return ToolsRpcReply{200, compact_json(reply)};
}

}  // namespace tovan
