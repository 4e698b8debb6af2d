#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/browser_jobs.h"

namespace tovan {
namespace {

struct UrlHostCase {
  const char* address;
  std::optional<std::string> scheme;  // nothing: the address does not parse
  std::optional<std::string> host;
};

// Produced by browser_url_hosts.mjs beside this file (Node 20's URL): addresses
// that RFC 3986 parsers read otherwise, IPv4 in its numeric forms, IPv6, IDNA.
const UrlHostCase kUrlHosts[] = {
    {"http://Example.COM/path", "http", "example.com"},
    {"https://a.b.example.com:8443/x?y#z", "https", "a.b.example.com"},
    {"ftp://files.example.org/pub", "ftp", "files.example.org"},
    {"ws://example.com", "ws", "example.com"},
    {"wss://example.com:1/", "wss", "example.com"},
    {"HTTP://EXAMPLE.COM", "http", "example.com"},
    {"  http://example.com  ", "http", "example.com"},
    {"http://example.com\\@evil.com/", "http", "example.com"},
    {"http://evil.com\\.example.com", "http", "evil.com"},
    {"http:/\\example.com", "http", "example.com"},
    {"http:example.com", "http", "example.com"},
    {"http:///example.com", "http", "example.com"},
    {"http://exa\tmple.com/", "http", "example.com"},
    {"http://exa\nmple.com/", "http", "example.com"},
    {"http://exa\rmple.com/", "http", "example.com"},
    {"http://user:pass@example.com/", "http", "example.com"},
    {"http://example.com@evil.com/", "http", "evil.com"},
    {"http://a@b@evil.com/", "http", "evil.com"},
    {"http://a.com:80@b.com/", "http", "b.com"},
    {"http://@example.com", "http", "example.com"},
    {"http://example.com@", std::nullopt, std::nullopt},
    {"http://%65xample.com/", "http", "example.com"},
    {"http://example%2ecom/", "http", "example.com"},
    {"http://example.com%2F.evil.com/", std::nullopt, std::nullopt},
    {"http://evil.com%00.example.com/", std::nullopt, std::nullopt},
    {"http://%zz.com/", std::nullopt, std::nullopt},
    {"http://%ff.com/", std::nullopt, std::nullopt},
    {"http://0x7f.1/", "http", "127.0.0.1"},
    {"http://2130706433/", "http", "127.0.0.1"},
    {"http://0177.0.0.1/", "http", "127.0.0.1"},
    {"http://127.1/", "http", "127.0.0.1"},
    {"http://0x7f000001/", "http", "127.0.0.1"},
    {"http://1.2.3/", "http", "1.2.0.3"},
    {"http://0x7f.0.0.1./", "http", "127.0.0.1"},
    {"http://1.2.3.4.5/", std::nullopt, std::nullopt},
    {"http://256.0.0.1/", std::nullopt, std::nullopt},
    {"http://4294967296/", std::nullopt, std::nullopt},
    {"http://4294967295/", "http", "255.255.255.255"},
    {"http://0x/", "http", "0.0.0.0"},
    {"http://foo.0x/", std::nullopt, std::nullopt},
    {"http://09.1.1.1/", std::nullopt, std::nullopt},
    {"http://1.2.3.09/", std::nullopt, std::nullopt},
    {"http://example.1/", std::nullopt, std::nullopt},
    {"http://1.example/", "http", "1.example"},
    {"http://[::1]/", "http", "[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", "http", "[::1]"},
    {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:7f00:1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http", "[1:0:0:2::3]"},
    {"http://[1:2:3:4:5:6:7:8]/", "http", "[1:2:3:4:5:6:7:8]"},
    {"http://[::]/", "http", "[::]"},
    {"http://[ABCD::]/", "http", "[abcd::]"},
    {"http://[::1/", std::nullopt, std::nullopt},
    {"http://[g::1]/", std::nullopt, std::nullopt},
    {"http://[1::2::3]/", std::nullopt, std::nullopt},
    {"http://[::1.2.3]/", std::nullopt, std::nullopt},
    {"http://[::1]x/", std::nullopt, std::nullopt},
    {"http://[::1]:80/", "http", "[::1]"},
    {"http://b\u00fccher.example/", "http", "xn--bcher-kva.example"},
    {"http://B\u00dcCHER.example/", "http", "xn--bcher-kva.example"},
    {"http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/", "http", "example.com"},
    {"http://fa\u00df.de/", "http", "xn--fa-hia.de"},
    {"http://xn--nxasmq6b.com/", "http", "xn--nxasmq6b.com"},
    {"http://xn--a.com/", std::nullopt, std::nullopt},
    {"http://\u2603.net/", "http", "xn--n3h.net"},
    {"http://a\u00adb.com/", "http", "ab.com"},
    {"http://\u200db.com/", std::nullopt, std::nullopt},
    {"http://example.com./", "http", "example.com."},
    {"http://a..b/", "http", "a..b"},
    {"http://-x-.com/", "http", "-x-.com"},
    {"http://ab--cd.com/", "http", "ab--cd.com"},
    {"http://ex ample.com/", std::nullopt, std::nullopt},
    {"http://example.com:99999/", std::nullopt, std::nullopt},
    {"http://example.com:65535/", "http", "example.com"},
    {"http://example.com:8x/", std::nullopt, std::nullopt},
    {"http://example.com:/", "http", "example.com"},
    {"http://:80/", std::nullopt, std::nullopt},
    {"http://example.com?x", "http", "example.com"},
    {"http://example.com#x", "http", "example.com"},
    {"https://*.example.com/", "https", "*.example.com"},
    {"http://exa_mple.com/", "http", "exa_mple.com"},
    {"http://localhost:3000/", "http", "localhost"},
    {"http://intranet/", "http", "intranet"},
    {"file:///etc/passwd", "file", ""},
    {"file://server/share", "file", "server"},
    {"file://localhost/x", "file", ""},
    {"file://c:/x", "file", ""},
    {"foo://Example.com/x", "foo", "Example.com"},
    {"foo://\u00fc.com", "foo", "%C3%BC.com"},
    {"foo://[::1]/", "foo", "[::1]"},
    {"foo:bar", "foo", ""},
    {"foo:///x", "foo", ""},
    {"javascript:alert(1)", "javascript", ""},
    {"1http://example.com", std::nullopt, std::nullopt},
    {"example.com", std::nullopt, std::nullopt},
    {"//example.com", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {"http://", std::nullopt, std::nullopt},
    {"https://\\\\example.com\\x", "https", "example.com"},
};

TEST(BrowserSites, HostsAsBrowsersParseThem) {
  for (const auto& c : kUrlHosts) {
    SCOPED_TRACE(c.address);
    auto url = parse_url_host(c.address);
    if (!c.scheme) {
      EXPECT_FALSE(url.has_value()) << url->scheme << " " << url->host;
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, *c.scheme);
    EXPECT_EQ(url->host, *c.host);
  }
}

struct NormalizeCase {
  std::string site;
  std::optional<std::string> stored;
};

TEST(BrowserSites, NormalizeSite) {
  const NormalizeCase cases[] = {
      {"  Docs.Example.COM//  ", "docs.example.com"},
      {"example.com/", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com:", std::nullopt},
      {"example.com:80a", std::nullopt},
      {"LOCALHOST:3000", "localhost"},
      {"localhost", "localhost"},
      {"192.168.1.10", "192.168.1.10"},
      {"192.168.1.10:8000", "192.168.1.10"},
      {"intranet", std::nullopt},
      {"example.com/path", std::nullopt},
      {"ex_ample.com", std::nullopt},
      {"user@example.com", std::nullopt},
      {"*", "*"},
      {"*.com", std::nullopt},
      {"*.example", std::nullopt},
      {"*.Example.com", "*.example.com"},
      {"*.example.com:443", "*.example.com:443"},
      {".", "."},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {std::string(252, 'a') + ".com", std::nullopt},
      {std::string(251, 'a') + ".com", std::string(251, 'a') + ".com"},
      {"\xC3\x9C" "BER.example", std::nullopt},  // a bare host must be ASCII
      // Full addresses: the host as the URL parser gives it.
      {"https://Docs.Example.com/a/b?c", "docs.example.com"},
      {"http://example.com:8080/", "example.com"},
      {"ftp://files.example.org/pub", "files.example.org"},
      {"http://intranet/", "intranet"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://b\u00fccher.example/", "xn--bcher-kva.example"},
      {"http://example.com\\@evil.com/", "example.com"},
      {"http://user@evil.com/", "evil.com"},
      {"http://ex%61mple.com", "example.com"},
      {"http://example.com./", "example.com."},
      {"foo://Example.com/x", "example.com"},
      {"file:///etc/passwd", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(normalize_site(c.site), c.stored);
  }
}

struct AllowCase {
  std::vector<std::string> sites;
  const char* address;
  bool allowed;
};

TEST(BrowserSites, SiteAllowsUrl) {
  const std::vector<std::string> wild = {"*.example.com"};
  const std::vector<std::string> host = {"example.com"};
  const AllowCase cases[] = {
      {wild, "https://example.com/", true},
      {wild, "https://a.b.example.com/x", true},
      {wild, "https://badexample.com/", false},
      {wild, "https://example.com.evil.net/", false},
      {host, "http://example.com:8080/", true},
      {host, "https://EXAMPLE.com/", true},
      {host, "https://www.example.com/", false},
      {host, "ftp://example.com/", false},
      {host, "file://example.com/x", false},
      {host, "example.com", false},
      {host, "", false},
      {host, "http://example.com./", false},
      {host, "http:example.com", true},
      {host, "http://evil.com\\@example.com/", false},
      {host, "http://example.com\\@evil.com/", true},
      {host, "http://example.com@evil.com/", false},
      {host, "http://evil.com#@example.com", false},
      {host, "http://exa\tmple.com/", true},
      {host, "http://example%2ecom/", true},
      {host, "http://example.com%2F.evil.com/", false},
      {{"127.0.0.1"}, "http://0x7f.1/", true},
      {{"127.0.0.1"}, "http://2130706433/", true},
      {{"127.0.0.1"}, "http://0177.0.0.1:9/", true},
      {{"127.0.0.1"}, "http://127.0.0.2/", false},
      {{"xn--bcher-kva.example"}, "https://B\u00dcCHER.example/", true},
      {{"*"}, "https://anything.at.all/", true},
      {{"*"}, "ftp://anything.at.all/", false},
      {{"*"}, "https://[::1]/", true},
      {{"localhost"}, "http://LOCALHOST:3000/", true},
      {{}, "https://example.com/", false},
      {{"intranet"}, "http://intranet/", false},  // not a site once normalised again
      {{"[::1]"}, "http://[::1]/", false},
      {{"*.example.com:443"}, "https://example.com:443/", false},
      {{".", "example.com"}, "https://example.com/", true},
      {{"."}, "https://example.com/", false},
      {{"bad site", "Example.COM"}, "https://example.com/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(site_allows_url(c.sites, c.address), c.allowed);
  }
}

}  // namespace
}  // namespace tovan
