/*
 * Sends text to a loopback port from a process under another uid, by running one shell command
 * built around setpriv and bash and collecting what it prints. other_user_unavailable() checks
 * what that command needs and has to be asked first: send_as_other_user() doesn't repeat the
 * checks, and a command that fails just yields an empty string.
 */
#include "support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace tovan::test {

namespace {

bool on_path(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

}  // namespace

std::optional<std::string> other_user_unavailable() {
  if (::geteuid() != 0) return "switching to another user account needs root";
  if (!on_path("setpriv")) return "setpriv (util-linux) isn't installed";
  if (!on_path("bash")) return "bash isn't installed";
  return std::nullopt;
}

std::string send_as_other_user(int port, const std::string& request, int times) {
  // The other account must be able to read the request: a world-readable file.
  const auto file = std::filesystem::temp_directory_path() /
                    fmt::format("tovan-other-user-{}-{}.txt", ::getpid(), port);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << request;
  }
  ::chmod(file.c_str(), 0644);
  // bash opens the connection as descriptor 3, and "cat <&3" reads until the server closes it, so
  // a connection kept alive would hold up the loop. The replies of all rounds come back joined,
  // with nothing between them.
  const std::string command = fmt::format(
      "setpriv --reuid={0} --regid={0} --clear-groups bash -c 'for i in $(seq {1}); do exec 3<>/dev/tcp/127.0.0.1/{2} "
      "&& cat {3} >&3 && cat <&3; exec 3<&-; done' 2>/dev/null",
      k_other_user, times, port, file.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return out;
}

}  // namespace tovan::test
