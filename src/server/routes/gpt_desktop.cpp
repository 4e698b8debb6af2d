/*
 * Lets the phone see the ChatGPT desktop window and act in it. A screen request first brings the
 * app into a readable state step by step, then reads it, and reopens the app for one more try when
 * the read fails. An action first has its pictures saved to the attachments folder, or its file
 * paths checked against that folder, and only then goes to gpt_act. The window and disk work runs
 * on the blocking pool, and an exception from it ends as a 500 with its message.
 */
#include "server/routes/gpt_desktop.h"

#include <fmt/format.h>

#include <vector>

#include "bridges/desktop/gpt_actions.h"
#include "bridges/desktop/gpt_screen.h"
#include "bridges/desktop/gpt_window.h"
#include "core/base64.h"
#include "core/codes.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/new_file.h"
#include "server/guard.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

using ScreenOutcome = std::expected<Json, std::string>;

// A preparation step whose outcome only matters when it changed something.
Task<bool> step_changed(std::expected<bool, std::string> (*step)()) {
  // An error, an exception and "nothing to do" all give false: a failed step doesn't end the
  // request, and the read that follows shows whether it mattered.
  try {
    auto job = [step] { return step(); };
    auto outcome = co_await on_blocking_pool(std::move(job));
    co_return outcome && *outcome;
  } catch (...) {
    co_return false;
  }
}

Task<ScreenOutcome> read_screen() {
  auto job = [] { return gpt::gpt_screen(); };
  co_return co_await on_blocking_pool(std::move(job));
}

// The picture's bytes saved under a fresh "photo-{code}.{png|jpg}" that
// nothing has taken; the path, or nothing when it can't be written.
std::optional<fs::path> save_picture(const fs::path& folder, const std::string& bytes, unsigned mode) {
  // Only the first bytes of a PNG are looked for; a picture of any other kind is named jpg.
  const bool png = bytes.size() >= 5 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 0x50;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path path = folder / fmt::format("photo-{}.{}", random_code(8), png ? "png" : "jpg");
    auto written = platform::write_new_file(path, bytes, mode);
    if (written) return path;
    // Only a taken name is worth another code. Other failures, such as a full disk, would come
    // back on the next try as well.
    if (written.error().code != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A caller's path counts only as a regular file inside the folder: anything
// else would let a caller paste any file of this PC into a cloud app.
bool inside_folder(const fs::path& folder, const std::string& given) {
  std::error_code ec;
  // Both paths are resolved on disk first, so ".." and links count as where they lead. With the
  // folder "/a", "/a/p.png" leaves "p.png" and passes, while "/a/../b/p.png" leaves "../b/p.png"
  // and is refused.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path file = fs::canonical(fs::path(given), ec);
  if (ec || !platform::is_file(file)) return false;
  const fs::path below = file.lexically_relative(root);
  return !below.empty() && *below.begin() != ".." && below != ".";
}

}  // namespace

std::expected<Json, std::pair<int, std::string>> prepare_gpt_action(Json body, const fs::path& folder) {
  if (!body.is_object()) return body;
  auto images = body.find("images");
  if (images != body.end() && images->is_array() && !images->empty()) {
    // Counted before anything is decoded or written, so a refused action leaves no pictures
    // behind.
    if (images->size() > k_gpt_pictures_limit) return std::unexpected(std::pair{400, std::string(k_too_many_pictures)});
    std::vector<std::string> paths, notes;
    if (auto mode = make_files_folder(folder)) {
      for (const auto& image : *images) {
        std::string text = image.is_string() ? image.get<std::string>() : std::string();
        // Drops the head of a data URL: "data:image/png;base64,iVBO" leaves "iVBO", 7 being the
        // length of "base64,". Bare base64 passes unchanged.
        if (auto at = text.find("base64,"); at != std::string::npos) text = text.substr(at + 7);
        auto bytes = base64_decode_strict(trim_white(text));
        // Nothing decodes from nothing: an empty picture didn't arrive either.
        if (!bytes || bytes->empty()) continue;
        auto path = save_picture(folder, *bytes, *mode);
        if (!path) continue;
        paths.push_back(path->string());
        notes.push_back(fmt::format("Sent from the phone, saved on this PC: {}", path->string()));
      }
    }
    // Pictures that fail are skipped while others go through; the action is refused only when none
    // was saved, which also covers a folder that couldn't be made.
    if (paths.empty()) return std::unexpected(std::pair{400, std::string(k_picture_missing)});
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "\n") + n;
    const auto input = body.find("input");
    const std::string typed = trim_white(input != body.end() && input->is_string() ? input->get<std::string>() : "");
    // The typed text comes first, then a blank line and one note per line. An input that isn't a
    // string counts as empty.
    body["input"] = typed.empty() ? joined : fmt::format("{}\n\n{}", typed, joined);
    body.erase("images");
    body["files"] = paths;
    return body;
  }
  if (auto files = body.find("files"); files != body.end() && files->is_array()) {
    Json kept = Json::array();
    size_t dropped = 0;
    for (const auto& f : *files) {
      if (f.is_string() && inside_folder(folder, f.get<std::string>())) kept.push_back(f);
      else if (f.is_string()) ++dropped;
    }
    if (dropped)
      file_log("warn", fmt::format("GPT Remote: left out {} file(s) of an action that aren't pictures saved from the phone",
                                   dropped));
    *files = std::move(kept);
  }
  return body;
}

Task<Response> gpt_screen_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  if (!platform::desktop()->drives_windows()) co_return error_response(*state, 503, k_gpt_not_available);
  auto gone = req->caller_gone();
  const std::string left = "The caller stopped waiting for the ChatGPT window.";
  // The order matters: the app has to run before its viewer can be closed and its mode switched.
  // The checks between the steps stop the work once the caller has left, so the window isn't
  // changed for nobody.
  if (co_await step_changed(&gpt::start_codex_app)) app_log(*state, "info", "Started Codex for the phone");
  if (gone->fired()) co_return error_response(*state, 503, left);
  if (co_await step_changed(&gpt::close_gpt_viewer))
    app_log(*state, "info", "Closed the picture the ChatGPT app had open, so the phone can see its chats");
  if (gone->fired()) co_return error_response(*state, 503, left);
  if (co_await step_changed(&gpt::switch_to_codex_mode))
    app_log(*state, "info", "Put the ChatGPT app back in Codex mode for the phone");
  if (gone->fired()) co_return error_response(*state, 503, left);
  std::string crash;
  try {
    auto screen = co_await read_screen();
    // One retry at most, and only when the reopening changed something; otherwise the first error
    // stands. The second read's outcome is final.
    if (!screen && !gone->fired() && co_await step_changed(&gpt::reopen_codex_accessible)) {
      app_log(*state, "info", "Reopened Codex so the phone can read and type into it");
      screen = co_await read_screen();
    }
    if (screen) co_return json_response(200, *screen);
    co_return error_response(*state, 503, screen.error());
  } catch (...) {
    crash = current_exception_message();
  }
  co_return error_response(*state, 500, crash);
}

Task<Response> gpt_action_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  if (!platform::desktop()->drives_windows()) co_return error_response(*state, 409, k_gpt_not_available);
  std::string crash;
  try {
    // The job gets its own copy of the body. Preparing ends before gpt_act starts, so a refused
    // picture never touches the window.
    auto prepare = [body = req->json, folder = attachments_dir(*state)] { return prepare_gpt_action(body, folder); };
    auto action = co_await on_blocking_pool(std::move(prepare));
    if (!action) co_return error_response(*state, action.error().first, action.error().second);
    auto act = [action = std::move(*action)] { return gpt::gpt_act(action); };
    auto reply = co_await on_blocking_pool(std::move(act));
    if (!reply) co_return error_response(*state, 409, reply.error());
    co_return json_response(200, *reply);
  } catch (...) {
    crash = current_exception_message();
  }
  co_return error_response(*state, 500, crash);
}

}  // namespace tovan
