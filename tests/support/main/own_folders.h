#pragma once
// The folders a test program or fuzz target was given for HOME, the XDG
// folders and TMPDIR when it started (see own_folders.cpp).

namespace tovan::test {

// Removes them; a program that ends with _Exit calls it first (atexit does
// otherwise).
void remove_own_folders();

}  // namespace tovan::test
