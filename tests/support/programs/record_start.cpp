// A stand-in program: writes its process id and arguments to the file named by
// TOVAN_RECORD_START, one per line (whole, through a renamed file), and ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("TOVAN_RECORD_START");
  if (!out) return 2;
  const std::string part = std::string(out) + ".part";
  {
    std::ofstream file(part, std::ios::trunc);
    file << ::getpid() << '\n';
    for (int i = 1; i < argc; ++i) file << argv[i] << '\n';
  }
  return std::rename(part.c_str(), out) == 0 ? 0 : 1;
}
