#pragma once
// The folder of pictures made on this PC, which the phone's gallery reads.
#include <filesystem>
#include <string_view>

namespace tovan {

// The profile folder (USERPROFILE, else HOME, else ".") joined with "Tovan"
// and "created". Only computed, not created.
std::filesystem::path created_dir();

// Saves one picture given as standard Base64 text as
// "made-{ms}-{4 characters}.png" in created_dir. Text that does not decode
// saves nothing; a failed write is logged (the picture still reaches the
// phone).
void save_created_picture(std::string_view base64_text);

}  // namespace tovan
