// The relay over wss: a CA and certificates made at test time with the
// openssl command; only a certificate for the relay's host is accepted.
#include <fstream>

#include "peers/bridge.h"
#include "peers/relay_fixture.h"
#include "platform/process.h"

namespace tovan::test {
namespace {

// Adds a throwaway CA and two server certificates signed by it to the bridge fixture. They differ
// in the address they are issued for, so the host check alone decides which relay is accepted.
class RelayTls : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // CA:TRUE and keyCertSign are what let a verifier take this self-signed certificate as an
    // issuer for the two below.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Tovan Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    certificate("loopback", "IP:127.0.0.1", "1");
    certificate("other", "DNS:other.example", "2");
    // Without this CA both certificates would fail for an unknown issuer, and the refusal below
    // would prove nothing about the host.
    set_bridge_ca_file_for_tests(dir_.path() / "ca.pem");
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  void run(const std::vector<std::string>& argv) {
    auto result = platform::run_process(argv, "");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->exit_code, 0) << result->err;
  }
  void certificate(const std::string& name, const std::string& alt_name, const std::string& serial) {
    {
      // The inner block closes the stream, so the extension is on disk before openssl reads it.
      std::ofstream ext(path(name + ".ext"));
      ext << "subjectAltName=" << alt_name << "\n";
    }
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-set_serial", serial, "-days", "2", "-out", path(name + ".pem"), "-extfile", path(name + ".ext")});
  }
  FakeRelayOptions tls(const std::string& name) const {
    return {dir_.path() / (name + ".pem"), dir_.path() / (name + ".key")};
  }
};

TEST_F(RelayTls, AcceptsOnlyACertificateForTheRelaysHost) {
  {
    FakeRelay good(tls("loopback"));
    ASSERT_TRUE(good.base_url().starts_with("https://"));
    use_relay(good);
    start_bridge(state_);
    ASSERT_TRUE(wait_for_status("Connected"));
    EXPECT_EQ(good.handshakes().at(0).secret, k_secret);
    // The bridge has to reach Off before this block ends, because the relay it talks to is
    // destroyed there.
    set_settings([](Settings& s) { s.use_bridge = false; });
    start_bridge(state_);
    ASSERT_TRUE(wait_for_status("Off"));
  }
  FakeRelay wrong_host(tls("other"));
  use_relay(wrong_host);
  start_bridge(state_);
  ASSERT_TRUE(wait_until([&] { return bridge_status(*state_).starts_with("Can't reach the bridge ("); }));
  // The TLS check fails before the relay gets any websocket handshake, so the secret is never sent
  // to the wrong host.
  EXPECT_TRUE(wrong_host.handshakes().empty());
  EXPECT_NE(bridge_status(*state_).find("certificate"), std::string::npos) << bridge_status(*state_);
}

}  // namespace
}  // namespace tovan::test
