// Web research against a loopback search engine and loopback result pages,
// reached through the test resolver.
#include "models/websearch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "models/models_fixture.h"
#include "support/fake_http.h"

namespace tovan {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeHttpServer;

// Answers with the whole body as a single piece. Tests pass another status when the code under
// test must cope with a redirect or an error page.
FakeAnswer html(std::string body, int status = 200) {
  FakeAnswer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.pieces.push_back({0, std::move(body)});
  return a;
}

// The location goes out exactly as given, so a test can hand in a bare path to stay on the host or
// a full address to move to another one.
FakeAnswer redirect_to(const std::string& location) {
  FakeAnswer a = html("", 302);
  a.headers.emplace_back("Location", location);
  return a;
}

// One result as the engine writes it: a redirect link with the target after uddg=.
std::string result_html(const std::string& target, const std::string& title, const std::string& snippet = "") {
  std::string encoded;
  // Read as unsigned char because isalnum is undefined for negative values, and so that a byte of
  // é is written as %C3 and not as a negative number.
  for (unsigned char c : target) {
    if (std::isalnum(c) || c == '.' || c == '-')
      encoded.push_back(static_cast<char>(c));
    else
      encoded += fmt::format("%{:02X}", c);
  }
  std::string out = fmt::format(
      R"(<div class="result"><h2><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg={}&amp;rut=abc">{}</a></h2>)",
      encoded, title);
  // With no snippet the anchor is left out altogether, which is how a test gets a result whose
  // snippet must come back empty.
  if (!snippet.empty()) out += fmt::format(R"(<a class="result__snippet" href="x">{}</a>)", snippet);
  return out + "</div>\n";
}

// Surrounds the words with script, style, menu and footer text, so a reader that returns exactly
// the words has dropped all four.
std::string article(const std::string& words) {
  return "<html><head><script>var noise = 1;</script><style>p{}</style></head><body><nav>Menu Home</nav><article><p>" +
         words + "</p></article><footer>Footer</footer></body></html>";
}

// Joins the copies with single spaces and none at the end, so the length is times * (word length +
// 1) - 1: 100 copies of "w" make 199 bytes. The size limits tested below rely on this.
std::string long_text(const std::string& word, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += (i ? " " : "") + word;
  return out;
}

// Tags go before entities are decoded. That is why "&lt;tag&gt;" survives as "<tag>", and why
// "&am<b>p;</b>lt;" never joins up into an entity: each tag leaves a space behind. Runs of white
// space then shrink to one space, with none at either end.
TEST(WebResearchText, DecodeEntities) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<b>bold</b>word", "bold word"},
      {"Fish &amp; chips &amp;lt;3", "Fish & chips <3"},  // an escaped entity ends as its character
      {"&lt;tag&gt; &quot;q&quot; &#x27;a&#39; x&nbsp;y", "<tag> \"q\" 'a' x y"},
      {"  a \n\t b  ", "a b"},
      {"1 > 0 <i>yes</i>", "1 > 0 yes"},
      {"open <tag never closed", "open"},
      {"&amp;amp; &amp;&amp;lt; &amp;quot;x&amp;#39;", "&amp; &< \"x'"},  // decoded once, in this order
      {"&&amp;& &lt &unknown; R&D", "&&& &lt &unknown; R&D"},
      {"&#x27;&#39;&nbsp;&gt;&lt;&quot;&", "'' ><\"&"},
      {"&am<b>p;</b>lt;", "&am p; lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(WebResearchText, SearchResultsComeFromTheEnginesLinks) {
  std::string page = "<html>before <a class=\"other\">x</a>";
  page += result_html("https://a.example/x?q=1&r=2", "A <b>title</b>", "Snippet &amp; more");
  page += R"(<a class="result__a" href="/relative/path">skipped</a>)";
  page += R"(<a class="result__a" href="ftp://files.example/f">skipped</a>)";
  // A link without uddg= is taken as the target itself, once its entities are decoded.
  page += R"(<a class="result__a" href="https://direct.example/page&amp;x=1">Direct</a>)";
  // The attribute name contains "href" but carries no value. This anchor must be dropped without
  // borrowing the address of the result that follows it.
  page += R"(<a class="result__a" nohref>no link</a>)";
  page += result_html("http://b.example/caf\xC3\xA9", "B");
  // These bring the usable results to eight: A, Direct, B and M0 to M4. The list stops at six, so
  // the last one kept is M2.
  for (int i = 0; i < 5; ++i) page += result_html(fmt::format("https://more{}.example/", i), fmt::format("M{}", i));

  const auto results = parse_search_results(page);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0], (SearchResult{"A title", "https://a.example/x?q=1&r=2", "Snippet & more"}));
  EXPECT_EQ(results[1], (SearchResult{"Direct", "https://direct.example/page&x=1", ""}));
  EXPECT_EQ(results[2], (SearchResult{"B", "http://b.example/caf\xC3\xA9", ""}));
  EXPECT_EQ(results[5].title, "M2");
  EXPECT_TRUE(parse_search_results("<html>Sorry, no results.</html>").empty());
}

TEST(WebResearchText, PageTextDropsNoiseAndPrefersTheArticle) {
  const auto text = readable_page_text(article(long_text("word", 60)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, long_text("word", 60));  // no script, menu or footer

  // The limit lies between this text and the next: 100 letters and 99 spaces are too little to
  // count as a page, while 201 bytes are enough. Too little text gives no value, not an empty
  // string.
  EXPECT_FALSE(readable_page_text(article(long_text("w", 100))).has_value());  // 199 bytes
  EXPECT_EQ(readable_page_text("<main>" + long_text("m", 101) + "</main>"), long_text("m", 101));  // 201 bytes
  // Each "été " is 4 characters in 6 bytes, so 3,000 characters are 750 groups, or 4,500 bytes. A
  // cut counted in bytes would give another size and could split an é.
  EXPECT_EQ(readable_page_text(article(long_text("\xC3\xA9t\xC3\xA9", 2000)))->size(),
            3000u / 4 * 6);  // 3,000 characters, not bytes
  // An element without its closing tag runs to the end of the text.
  EXPECT_FALSE(readable_page_text("<body>" + long_text("ok", 20) + "<script>" + long_text("x", 500)).has_value());
  // Tag names match in any letter case, and a page with neither article nor main is read from its
  // body.
  EXPECT_EQ(readable_page_text("<BODY>" + long_text("ok", 120) + "<SCRIPT>x</SCRIPT> end"), long_text("ok", 120) + " end");
}

TEST(WebResearchText, PromptPutsPagesBeforeSnippetsAndTheWholeQuestionLast) {
  std::vector<SearchResult> results;
  for (int i = 1; i <= 5; ++i) results.push_back({fmt::format("T{}", i), fmt::format("https://s{}.example/", i), fmt::format("snip {}", i)});
  // Only three page entries for five results: an empty entry (T2) and a missing one (T4, T5) both
  // fall back to the snippet, so the page list may be shorter than the results.
  const auto prompt = research_prompt("Why?", results, {std::string("page one"), std::nullopt, std::string("page three")});
  EXPECT_EQ(prompt,
            "Here are web search results for my question. Answer using them. Don't add [1]-style citation markers; "
            "mention a site by name only if it helps. If they don't answer it, say so and answer as best you can.\n\n"
            "[1] T1 — https://s1.example/\npage one\n\n"
            "[2] T2 — https://s2.example/\nsnip 2\n\n"
            "[3] T3 — https://s3.example/\npage three\n\n"
            "[4] T4 — https://s4.example/\nsnip 4\n\n"
            "[5] T5 — https://s5.example/\nsnip 5\n\n"
            "My question: Why?");
  // Form encoding works on bytes: a space becomes +, and é becomes the two escapes %C3%A9.
  EXPECT_EQ(search_form_body("a b&c=d/é"), "q=a+b%26c%3Dd%2F%C3%A9&kl=wt-wt");
}

TEST(WebResearchAddresses, TheTextFilter) {
  const struct {
    const char* url;
    bool pub;
  } cases[] = {
      {"https://example.com/x", true},       {"http://example.com", true},
      {"HTTP://example.com", false},         {"ftp://example.com", false},
      {"https://localhost/", false},         {"https://LOCALHOST:8080/", false},
      {"https://printer.local/", false},     {"https://a.localhost", false},
      {"https://[::1]/", false},             {"https:///path", false},
      {"https://user@10.1.2.3/", false},     {"https://127.0.0.1:8787/", false},
      {"https://169.254.169.254/", false},   {"https://172.31.0.1/", false},
      {"https://172.32.0.1/", true},         {"https://192.168.1.1/", false},
      {"https://0.0.0.0/", false},           {"https://8.8.8.8/", true},
      {"https://10.example.com/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_web_url(c.url), c.pub) << c.url;
}

TEST(WebResearchAddresses, RefusedAddresses) {
  const struct {
    const char* ip;
    bool refused;
  } cases[] = {
      {"93.184.216.34", false}, {"8.8.8.8", false},       {"100.63.255.255", false}, {"100.128.0.1", false},
      {"172.15.255.255", false}, {"192.169.0.1", false},  {"223.255.255.255", false},
      {"127.0.0.1", true},      {"127.255.0.9", true},    {"10.0.0.1", true},        {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.0.1", true},    {"169.254.1.1", true},     {"100.64.0.1", true},
      {"100.127.255.255", true}, {"0.0.0.0", true},       {"0.1.2.3", true},         {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"2606:4700::1111", false}, {"::1", true},          {"::", true},              {"fe80::1", true},
      {"febf::1", true},         {"fc00::1", true},       {"fd12:3456::1", true},    {"ff02::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false},
      {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_refused_address(c.ip), c.refused) << c.ip;
}

TEST(WebResearchAddresses, EveryAddressOfTheHostMustBePublic) {
  // The resolver set here stays in force for the whole process, so the test has to clear it again
  // at its end.
  set_web_resolver_for_tests(WebResolverForTests{
      {{"public.test", {"2606:4700::1111", "203.0.113.7"}},
       {"lan.test", {"192.168.1.20"}},
       {"mixed.test", {"203.0.113.8", "10.0.0.5"}},
       {"v6only.test", {"2606:4700::1111"}}},
      {}});
  EXPECT_EQ(checked_address_for("https://public.test/a"), "203.0.113.7");  // IPv4 first
  EXPECT_EQ(checked_address_for("https://v6only.test/a"), "2606:4700::1111");
  // User part, port, letter case and the trailing dot are all taken off before the name is looked
  // up.
  EXPECT_EQ(checked_address_for("http://user:pw@PUBLIC.test.:81/"), "203.0.113.7");
  EXPECT_FALSE(checked_address_for("https://lan.test/").has_value());
  EXPECT_FALSE(checked_address_for("https://mixed.test/").has_value());
  EXPECT_FALSE(checked_address_for("https://unknown.test/").has_value());
  // Numeric forms the text filter lets through still resolve to loopback.
  EXPECT_TRUE(is_public_web_url("http://2130706433/"));
  EXPECT_FALSE(checked_address_for("http://2130706433/").has_value());
  EXPECT_FALSE(checked_address_for("http://127.1/").has_value());
  // A numeric address needs no entry in the test resolver.
  EXPECT_EQ(checked_address_for("http://93.184.216.34/"), "93.184.216.34");
  set_web_resolver_for_tests(std::nullopt);
}

TEST(WebResearchAddresses, RedirectLocations) {
  const struct {
    const char* base;
    const char* location;
    const char* to;
  } cases[] = {
      {"https://a.test/x/y?q=1", "https://b.test/z", "https://b.test/z"},
      {"https://a.test/x/y?q=1", "//c.test/p", "https://c.test/p"},
      {"https://a.test:8443/x/y?q=1", "/root", "https://a.test:8443/root"},
      {"https://a.test/x/y?q=1", "next", "https://a.test/x/next"},
      {"https://a.test", "next", "https://a.test/next"},
      {"https://a.test/x/y?q=1", "?q=2", "https://a.test/x/y?q=2"},
  };
  // A bare name replaces what follows the last slash, so "next" turns /x/y into /x/next and the
  // old query is lost. A location starting with ? keeps the path, one starting with // keeps only
  // the scheme, and a path keeps host and port.
  for (const auto& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.to) << c.location;
}

struct WebResearch : test::ModelsFixture {
  FakeHttpServer engine;
  FakeHttpServer pages;
  // Must stay below engine: members are built in the order they are declared, and this one needs
  // the engine's address.
  test::ScopedServices services{{"search", engine.base_url()}};
  WebResearch() {
    // Public-looking names and addresses whose connections go to the loopback fake.
    set_web_resolver_for_tests(WebResolverForTests{
        {{"one.test", {"203.0.113.1"}},
         {"two.test", {"203.0.113.2"}},
         {"lan.test", {"192.168.7.7"}},
         {"mixed.test", {"203.0.113.3", "127.0.0.1"}}},
        {{"203.0.113.1", "127.0.0.1"}, {"203.0.113.2", "127.0.0.1"}, {"203.0.113.3", "127.0.0.1"}}});
  }
  // Puts the real lookup back, since the resolver outlives the fixture.
  ~WebResearch() override { set_web_resolver_for_tests(std::nullopt); }
  // The hosts share one fake server, so the port is always that of pages and the answer is chosen
  // by path alone.
  std::string page_url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, pages.port(), path);
  }
  // Sorted so that a comparison doesn't depend on the order in which requests arrived. Repeats are
  // kept, so a page asked for twice shows.
  std::vector<std::string> page_paths() const {
    std::vector<std::string> out;
    for (const auto& r : pages.requests()) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Only the first three results are tried. Lan and Two yield no text, yet their places don't pass
// on to Four, which is shown with its snippet though its page could be read.
TEST_F(WebResearch, ReadsTheFirstThreePagesItMayReach) {
  const std::string text_one = long_text("alpha", 50);
  const std::string text_two = long_text("beta", 60);
  pages.on("GET", "/one", redirect_to("/one-moved"));
  pages.on("GET", "/one-moved", html(article(text_one)));
  pages.on("GET", "/lan", html(article(long_text("secret", 60))));
  // The first hop is allowed and the second isn't, which shows that the address check runs again
  // for each redirect.
  pages.on("GET", "/two", redirect_to(page_url("mixed.test", "/inside")));
  pages.on("GET", "/inside", html(article(long_text("inside", 60))));
  pages.on("GET", "/four", html(article(text_two)));

  std::string results;
  results += result_html(page_url("one.test", "/one"), "One", "s1");
  results += result_html(page_url("lan.test", "/lan"), "Lan", "s-lan");
  results += result_html(page_url("two.test", "/two"), "Two", "s2");
  results += result_html(page_url("two.test", "/four"), "Four", "s4");
  engine.on("POST", "/html/", html("<html>" + results + "</html>"));

  const std::string question = long_text("why", 120);  // 479 characters
  auto reply = test::run_task(web_research(question));
  ASSERT_TRUE(reply.has_value()) << reply.error();

  // All the results are listed as sources, read or not, under the address the engine gave and not
  // the one a redirect led to.
  EXPECT_EQ((*reply)["sources"],
            json::parse(fmt::format(R"([{{"title":"One","url":"{}"}},{{"title":"Lan","url":"{}"}},{{"title":"Two","url":"{}"}},{{"title":"Four","url":"{}"}}])",
                                    page_url("one.test", "/one"), page_url("lan.test", "/lan"),
                                    page_url("two.test", "/two"), page_url("two.test", "/four"))));
  const std::string prompt = (*reply)["prompt"];
  EXPECT_NE(prompt.find(fmt::format("[1] One — {}\n{}\n\n", page_url("one.test", "/one"), text_one)), std::string::npos);
  EXPECT_NE(prompt.find(fmt::format("[2] Lan — {}\ns-lan\n\n", page_url("lan.test", "/lan"))), std::string::npos);
  EXPECT_NE(prompt.find(fmt::format("[3] Two — {}\ns2\n\n", page_url("two.test", "/two"))), std::string::npos);
  EXPECT_NE(prompt.find(fmt::format("[4] Four — {}\ns4\n\n", page_url("two.test", "/four"))), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("My question: " + question));
  // Neither the LAN page nor the hop to a name with a loopback address was asked for.
  EXPECT_EQ(page_paths(), (std::vector<std::string>{"/one", "/one-moved", "/two"}));

  const auto searches = engine.requests();
  ASSERT_EQ(searches.size(), 1u);
  const auto& search = searches[0];
  EXPECT_EQ(search.header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36");
  EXPECT_EQ(search.header("content-type"), "application/x-www-form-urlencoded");
  // 75 words and 74 spaces are 299 characters, so the cut at 300 keeps the space after the last
  // word, and the form writes it as a final +.
  std::string q = long_text("why", 75) + " ";  // the first 300 characters
  std::replace(q.begin(), q.end(), ' ', '+');
  EXPECT_EQ(search.body, "q=" + q + "&kl=wt-wt");
  const auto page_requests = pages.requests();
  ASSERT_FALSE(page_requests.empty());
  EXPECT_EQ(page_requests[0].header("user-agent"), search.header("user-agent"));
}

TEST_F(WebResearch, NoResultsAndFailedSearches) {
  // An error status with a readable page isn't a failed search. It simply holds no results, and
  // the question then comes back unchanged as the prompt with no sources.
  engine.on("POST", "/html/", html("<html>Sorry, we are busy.</html>", 503));
  auto empty = test::run_task(web_research("what now"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json::parse(R"({"prompt":"what now","sources":[]})"));

  // Nothing is expected to listen on this port. A search that can't connect is an error, unlike
  // one without results.
  services.set("search", "http://127.0.0.1:1");
  auto failed = test::run_task(web_research("what now"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Couldn't connect to 127.0.0.1.");
}

}  // namespace
}  // namespace tovan
