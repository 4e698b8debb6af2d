#include "core/files.h"

#include "core/utf8.h"
#include "platform/process.h"

namespace tovan {

std::expected<void, std::string> send_to_printer(const std::filesystem::path& file) {
  // The path travels as its own argument after "--", never inside a command text.
  auto result = platform::run_process({"lp", "--", file.string()}, "");
  if (!result) return std::unexpected("Couldn't start printing: " + result.error());
  if (result->exit_code == 0) return {};
  return std::unexpected("The printer wouldn't take it: " + trim_white(utf8_lossy(result->err)));
}

}  // namespace tovan
