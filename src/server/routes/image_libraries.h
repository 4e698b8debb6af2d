#pragma once
// The picture decoders (libjpeg, libpng, giflib, libwebp) are loaded when the
// first preview is made rather than when the program starts.
#include <expected>
#include <string>

namespace tovan {

// Loads them once; later calls give the first call's answer. The decoders'
// functions may be called only after it succeeded.
std::expected<void, std::string> load_image_libraries();

}  // namespace tovan
