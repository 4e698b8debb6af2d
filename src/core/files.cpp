#include "core/files.h"

#include "core/services.h"
#include "core/utf8.h"
#include "platform/limited_run.h"

namespace tovan {

std::expected<void, std::string> send_to_printer(const std::filesystem::path& file) {
  // The path travels as its own argument after "--", never inside a command
  // text. A print service that doesn't answer has its lp stopped in time.
  constexpr size_t k_error_cap = 16 * 1024;
  auto result = platform::run_limited({"lp", "--", file.string()}, std::chrono::milliseconds(timing_ms("print_limit")),
                                      k_error_cap, platform::LimitedOutput::error);
  if (!result) return std::unexpected("Couldn't start printing: " + result.error());
  if (result->cut_off && result->exit_code != 0)
    return std::unexpected(std::string("Couldn't start printing: the print service didn't answer in time."));
  if (result->exit_code == 0) return {};
  return std::unexpected("The printer wouldn't take it: " + trim_white(utf8_lossy(result->out)));
}

}  // namespace tovan
