/*
 * Builds private networks for tests by running the ip tool: either one namespace linked to the
 * host, or two linked to each other, over a veth pair. Names and addresses come from the process
 * id, so parallel test programs seldom meet. Constructors report failure through error_ instead of
 * throwing, and destructors remove what was made. Test code enters a namespace on a short-lived
 * thread, while whole programs are started there with a prefixed command line.
 */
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

// True only when ip ran and exited with 0. The error is its stderr if it ran, else why it couldn't
// start. Callers that pass no error ignore failures, as the clean-up calls do.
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
  // Clears leftovers of an earlier process with the same id; usually there are none and both calls
  // fail harmlessly.
  ip({"netns", "del", name_});
  ip({"link", "del", host_link_});
  // Stops at the first failure, whose message stays in error_. The peer's end gets its address
  // only after the move, since changing namespace drops addresses.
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

namespace {

// setns moves only the calling thread, so a thread of its own leaves the caller's network as it
// was. Joining before the return keeps the captured references valid. Sockets f opens stay in the
// namespace afterwards.
void run_joined(const std::string& name, const std::function<void()>& f) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;  // the caller sees no reply
    }
    ::close(fd);
    f();
  });
  t.join();
}

}  // namespace

void NetnsPeer::run(const std::function<void()>& f) const { run_joined(name_, f); }

NetnsPair::NetnsPair() {
  const auto id = std::to_string(::getpid());
  name_a_ = "tovan-a-" + id;
  name_b_ = "tovan-b-" + id;
  const std::string link_a = "tva" + id, link_b = "tvb" + id;
  const std::string net = "10.77." + std::to_string(::getpid() % 250) + ".";
  address_a_ = net + "1";
  address_b_ = net + "2";
  second_address_a_ = net + "3";
  if (::geteuid() != 0) {
    error_ = "making a network namespace needs root";
    return;
  }
  for (const auto& n : {name_a_, name_b_}) ip({"netns", "del", n});
  // Both namespaces must exist first, because the link is created with each end already inside its
  // own.
  ok_ = ip({"netns", "add", name_a_}, &error_) && ip({"netns", "add", name_b_}, &error_) &&
        ip({"link", "add", link_a, "netns", name_a_, "type", "veth", "peer", "name", link_b, "netns", name_b_},
           &error_) &&
        ip({"-n", name_a_, "addr", "add", address_a_ + "/24", "dev", link_a}, &error_) &&
        ip({"-n", name_a_, "addr", "add", second_address_a_ + "/24", "dev", link_a}, &error_) &&
        ip({"-n", name_b_, "addr", "add", address_b_ + "/24", "dev", link_b}, &error_) &&
        ip({"-n", name_a_, "link", "set", link_a, "up"}, &error_) &&
        ip({"-n", name_b_, "link", "set", link_b, "up"}, &error_) &&
        ip({"-n", name_a_, "link", "set", "lo", "up"}, &error_) &&
        ip({"-n", name_b_, "link", "set", "lo", "up"}, &error_);
}

NetnsPair::~NetnsPair() {
  if (::geteuid() != 0) return;
  // Deleting a namespace takes its end of the pair, and the pair, with it.
  ip({"netns", "del", name_a_});
  ip({"netns", "del", name_b_});
}

void NetnsPair::run_in_a(const std::function<void()>& f) const { run_joined(name_a_, f); }
void NetnsPair::run_in_b(const std::function<void()>& f) const { run_joined(name_b_, f); }

// Gives the command line that starts a program inside the named namespace, for code that needs a
// process of its own. It uses the first ip found executable, so PATH doesn't matter; if none is,
// the first path stands.
std::vector<std::string> NetnsPair::inside_program(const std::string& name, std::vector<std::string> argv) {
  std::string ip_path = "/usr/sbin/ip";
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) {
      ip_path = p;
      break;
    }
  std::vector<std::string> out{ip_path, "netns", "exec", name};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tovan::test
