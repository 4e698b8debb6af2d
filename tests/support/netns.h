#pragma once
// A caller from "the local network" for tests: a network namespace joined to
// this one by a veth pair, both made by the test and removed after it. Only
// the two addresses of the pair are ever used; nothing leaves the machine.
// Needs root (CI runs as root); ok() says whether it could be made.
#include <functional>
#include <string>
#include <vector>

namespace tovan::test {

class NetnsPeer {
 public:
  NetnsPeer();
  ~NetnsPeer();
  NetnsPeer(const NetnsPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // This side's address on the pair (a server on 0.0.0.0 answers there).
  const std::string& host_address() const { return host_address_; }
  // The name of this side's link of the pair.
  const std::string& host_link() const { return host_link_; }
  // The address requests from inside the namespace come from.
  const std::string& peer_address() const { return peer_address_; }

  // Runs f on a thread that has joined the namespace; sockets it opens live there.
  void run(const std::function<void()>& f) const;

 private:
  bool ok_ = false;
  std::string error_;
  std::string name_;
  std::string host_link_;
  std::string host_address_;
  std::string peer_address_;
};

// Two namespaces of "the local network", a and b, joined by a veth pair in
// 10.77.x.0/24 (x from the test's process id): a has .1 and a second address
// .3, b has .2. Programs started inside them may share one port.
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name_a() const { return name_a_; }
  const std::string& name_b() const { return name_b_; }
  const std::string& address_a() const { return address_a_; }
  const std::string& second_address_a() const { return second_address_a_; }
  const std::string& address_b() const { return address_b_; }

  // Runs f on a thread that has joined that namespace.
  void run_in_a(const std::function<void()>& f) const;
  void run_in_b(const std::function<void()>& f) const;
  // The whole command line that runs argv inside a namespace: the ip
  // program, "netns", "exec", the name, then argv.
  static std::vector<std::string> inside_program(const std::string& name, std::vector<std::string> argv);

 private:
  bool ok_ = false;
  std::string error_;
  std::string name_a_, name_b_;
  std::string address_a_, second_address_a_, address_b_;
};

}  // namespace tovan::test
