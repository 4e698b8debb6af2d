/*
 * Passes the page's voice requests on to the voice code. Installing and speaking run on the
 * blocking pool and turn anything thrown there into an error reply, while the other commands call
 * straight through. Arguments are read before the try blocks, so a bad argument isn't caught there
 * and goes to the caller as it is.
 */
#include <limits>

#include "commands/pc_commands.h"
#include "core/async.h"
#include "core/crash.h"
#include "media/voices.h"

namespace tovan {

CommandResult cmd_voice_state(AppState&, const CommandArgs& args) {
  return compact_json(voice_state_json(args.text("lang")));
}

Task<CommandResult> cmd_voice_install(std::shared_ptr<AppState>, CommandArgs args) {
  const std::string lang = args.text("lang");
  std::expected<void, std::string> result;
  std::optional<std::string> failure;
  try {
    // The language is copied into the job, which therefore doesn't depend on the coroutine's own
    // variable.
    auto install = [lang] { return install_voice(lang); };
    result = co_await on_blocking_pool(std::move(install));
  } catch (...) {
    // Read inside the handler, while the exception is still the current one.
    failure = current_exception_message();
  }
  // Tested before the result: after a throw, result still holds its initial value, which counts as
  // success.
  if (failure) co_return std::unexpected(*failure);
  if (!result) co_return std::unexpected(result.error());
  co_return "null";
}

CommandResult cmd_voice_cancel(AppState&, const CommandArgs&) {
  cancel_voice_install();
  return "null";
}

CommandResult cmd_voice_remove(AppState&, const CommandArgs& args) {
  remove_voice(args.text("lang"));
  return "null";
}

Task<CommandResult> cmd_voice_speak(std::shared_ptr<AppState>, CommandArgs args) {
  const std::string lang = args.text("lang");
  const std::string text = args.text("text");
  const uint64_t voice = args.number("voice");
  // Refused before the cast to 32 bits: 4294967295 passes, but 4294967296 would wrap round to
  // voice 0.
  if (voice > std::numeric_limits<uint32_t>::max()) args.invalid("voice", "number out of range");
  std::expected<std::string, std::string> result;
  std::optional<std::string> failure;
  try {
    auto speak = [lang, text, voice] { return speak_text(lang, text, static_cast<uint32_t>(voice)); };
    result = co_await on_blocking_pool(std::move(speak));
  } catch (...) {
    failure = current_exception_message();
  }
  // The same order as in cmd_voice_install: after a throw, result is still an empty success.
  if (failure) co_return std::unexpected(*failure);
  if (!result) co_return std::unexpected(result.error());
  co_return json_string(*result);
}

CommandResult cmd_voice_stop(AppState&, const CommandArgs&) {
  kill_speech_process();
  return "null";
}

}  // namespace tovan
