/*
 * Checks how service names become addresses in a test build, where an unknown name throws, and how
 * hosts under the reserved .invalid domain are told apart from usable ones.
 */
#include <gtest/gtest.h>

#include "core/services.h"

namespace tovan {
namespace {

TEST(Services, TestBuildsPointEveryServiceAtADeadLoopbackPort) {
  // No override file names these, so they must not leave the machine.
  EXPECT_EQ(service_url("openai"), "http://127.0.0.1:1");
  EXPECT_EQ(service_url("update"), "http://127.0.0.1:1");
  EXPECT_THROW(service_url("nowhere"), std::out_of_range);
  EXPECT_EQ(timing_ms("update_period"), 1'800'000);
}

TEST(Services, ReservedInvalidHostsAreRecognised) {
  const struct {
    const char* url;
    bool refused;
  } cases[] = {
      {"https://relay.tovan.invalid/desktop", true},
      {"https://user@UPDATES.TOVAN.INVALID:443/x", true},
      {"wss://a.invalid./ws", true},
      {"http://invalid/", true},
      {"http://127.0.0.1:8787/v1", false},
      {"https://notinvalid.example/", false},
      {"http://[::1]:80/", false},
  };
  // The last label decides, whatever its case and despite a user, port or closing dot: a.invalid.
  // is refused, notinvalid.example is not.
  for (const auto& c : cases) EXPECT_EQ(host_is_reserved_invalid(c.url), c.refused) << c.url;
  EXPECT_EQ(url_host("http://[::1]:80/"), "::1");
}

}  // namespace
}  // namespace tovan
