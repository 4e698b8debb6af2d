#pragma once
// A caller from "the local network" for tests: a network namespace joined to
// this one by a veth pair, both made by the test and removed after it. Only
// the two addresses of the pair are ever used; nothing leaves the machine.
// Needs root (CI runs as root); ok() says whether it could be made.
#include <functional>
#include <string>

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

}  // namespace tovan::test
