#pragma once
// The phone's routes onto the ChatGPT/Codex desktop app's window: read it as
// a list of controls, and act on one of them.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "core/strict_json.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_gpt_remote_label = "GPT Remote";
inline constexpr std::string_view k_gpt_not_available = "ChatGPT Desktop isn't available on this system.";
inline constexpr std::string_view k_picture_missing = "The picture didn't arrive. Send it again.";
inline constexpr std::string_view k_too_many_pictures = "Send at most 10 pictures at once.";
inline constexpr size_t k_gpt_pictures_limit = 10;

// GET /v1/tovan/gpt/screen → a GptScreen (200), the read's message (503) or a
// crashed job (500). Starts the app, closes its picture viewer and puts it in
// Codex mode first; reopens it with the accessibility switch when the read fails.
Task<Response> gpt_screen_get(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);
// POST /v1/tovan/gpt/action {GptAction, images?} → {"ok": true} (200), the
// action's message (409), a picture that didn't arrive (400) or a crashed job (500).
Task<Response> gpt_action_post(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

// The action as gpt_act takes it: the phone's pictures saved in the folder
// (their paths in files, a note line each in input, images gone), or the
// caller's files kept only where they are pictures saved there before. The
// error is the status and message of the refusal. Blocking.
std::expected<Json, std::pair<int, std::string>> prepare_gpt_action(Json body, const std::filesystem::path& folder);

}  // namespace tovan
