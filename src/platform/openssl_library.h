#pragma once
// OpenSSL (libssl and libcrypto), loaded on its first use rather than when the
// program starts: binding its symbols was the largest part of the dynamic
// loader's work before the first line of main.
#include <expected>
#include <string>

namespace tovan::platform {

// Loads OpenSSL now unless it is loaded already (the server calls it once it
// listens, so that the first phone or TLS request finds it ready). A failure
// says what could not be loaded; any later call into OpenSSL then ends the
// program with that sentence.
std::expected<void, std::string> load_openssl();

}  // namespace tovan::platform
