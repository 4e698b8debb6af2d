#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>
#include <vector>

#include "platform/process.h"

namespace tovan::test {

namespace {

bool ip(const std::vector<std::string>& args, std::string* error = nullptr) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::run_process(argv, "");
  if (result && result->exit_code == 0) return true;
  if (error) *error = result ? result->err : result.error();
  return false;
}

std::string ipv4_text(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

NetnsPeer::NetnsPeer() {
  const auto id = std::to_string(::getpid());
  name_ = "tovan-test-" + id;
  host_link_ = "tvh" + id;
  const std::string peer_link = "tvp" + id;
  // A /30 of the benchmarking range 198.18.0.0/15, one per test process.
  const uint32_t base = (198u << 24) | (18u << 16) | ((static_cast<uint32_t>(::getpid()) % 32768u) * 4u);
  host_address_ = ipv4_text(base + 1);
  peer_address_ = ipv4_text(base + 2);

  if (::geteuid() != 0) {
    error_ = "making a network namespace needs root";
    return;
  }
  ip({"netns", "del", name_});
  ip({"link", "del", host_link_});
  ok_ = ip({"netns", "add", name_}, &error_) &&
        ip({"link", "add", host_link_, "type", "veth", "peer", "name", peer_link}, &error_) &&
        ip({"link", "set", peer_link, "netns", name_}, &error_) &&
        ip({"addr", "add", host_address_ + "/30", "dev", host_link_}, &error_) &&
        ip({"link", "set", host_link_, "up"}, &error_) &&
        ip({"-n", name_, "addr", "add", peer_address_ + "/30", "dev", peer_link}, &error_) &&
        ip({"-n", name_, "link", "set", peer_link, "up"}, &error_) &&
        ip({"-n", name_, "link", "set", "lo", "up"}, &error_);
}

NetnsPeer::~NetnsPeer() {
  if (::geteuid() != 0) return;
  ip({"link", "del", host_link_});
  ip({"netns", "del", name_});
}

void NetnsPeer::run(const std::function<void()>& f) const {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;  // the caller sees no reply
    }
    ::close(fd);
    f();
  });
  t.join();
}

}  // namespace tovan::test
