// Prints the rows of kUrlHosts in browser_jobs_sites_test.cpp: what Node's
// WHATWG URL makes of each address (scheme and host, or a parse failure).
// Run with Node 20: node tests/agents/browser_url_hosts.mjs
const inputs = [
  "http://Example.COM/path", "https://a.b.example.com:8443/x?y#z", "ftp://files.example.org/pub",
  "ws://example.com", "wss://example.com:1/", "HTTP://EXAMPLE.COM", "  http://example.com  ",
  "http://example.com\\@evil.com/", "http://evil.com\\.example.com", "http:/\\example.com", "http:example.com",
  "http:///example.com", "http://exa\tmple.com/", "http://exa\nmple.com/", "http://exa\rmple.com/",
  "http://user:pass@example.com/", "http://example.com@evil.com/", "http://a@b@evil.com/",
  "http://a.com:80@b.com/", "http://@example.com", "http://example.com@",
  "http://%65xample.com/", "http://example%2ecom/", "http://example.com%2F.evil.com/",
  "http://evil.com%00.example.com/", "http://%zz.com/", "http://%ff.com/",
  "http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/", "http://127.1/", "http://0x7f000001/",
  "http://1.2.3/", "http://0x7f.0.0.1./", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://4294967296/",
  "http://4294967295/", "http://0x/", "http://foo.0x/", "http://09.1.1.1/", "http://1.2.3.09/",
  "http://example.1/", "http://1.example/",
  "http://[::1]/", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::ffff:127.0.0.1]/", "http://[1:0:0:2:0:0:0:3]/",
  "http://[1:2:3:4:5:6:7:8]/", "http://[::]/", "http://[ABCD::]/", "http://[::1/", "http://[g::1]/",
  "http://[1::2::3]/", "http://[::1.2.3]/", "http://[::1]x/", "http://[::1]:80/",
  "http://bücher.example/", "http://BÜCHER.example/", "http://ＥＸＡＭＰＬＥ.com/", "http://faß.de/",
  "http://xn--nxasmq6b.com/", "http://xn--a.com/", "http://☃.net/", "http://a\u00ADb.com/",
  "http://\u200Db.com/", "http://example.com./", "http://a..b/", "http://-x-.com/", "http://ab--cd.com/",
  "http://ex ample.com/", "http://example.com:99999/", "http://example.com:65535/", "http://example.com:8x/",
  "http://example.com:/", "http://:80/", "http://example.com?x", "http://example.com#x",
  "https://*.example.com/", "http://exa_mple.com/", "http://localhost:3000/", "http://intranet/",
  "file:///etc/passwd", "file://server/share", "file://localhost/x", "file://c:/x",
  "foo://Example.com/x", "foo://ü.com", "foo://[::1]/", "foo:bar", "foo:///x", "javascript:alert(1)",
  "1http://example.com", "example.com", "//example.com", "", "http://", "https://\\\\example.com\\x",
];
// Non-ASCII written as C++ universal character names, so the table shows them.
const lit = (text) => JSON.stringify(text).replace(/[^\x20-\x7e]/gu, (c) => {
  const code = c.codePointAt(0);
  return code > 0xffff ? `\\U${code.toString(16).padStart(8, "0")}` : `\\u${code.toString(16).padStart(4, "0")}`;
});
for (const input of inputs) {
  let row;
  try {
    const url = new URL(input);
    row = `{${lit(input)}, ${lit(url.protocol.slice(0, -1))}, ${lit(url.hostname)}}`;
  } catch {
    row = `{${lit(input)}, std::nullopt, std::nullopt}`;
  }
  console.log(`    ${row},`);
}
