/*
 * Turns a question into a prompt backed by web pages. web_research posts the question to the
 * search service, parses the results out of its HTML, fetches the first pages at once on the
 * blocking pool and joins their text, or the snippet where a page gave none, with the question.
 * Redirects of a page are followed by hand, so that each hop passes the URL check, the name lookup
 * and the address check before a connection is made. With the test hooks compiled in, a resolver
 * behind a mutex replaces the name lookup and the dialled address.
 */
#include "models/websearch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/async.h"
#include "core/services.h"
#include "core/utf8.h"
#include "platform/url_text.h"

namespace tovan {

using nlohmann::json;

namespace {

constexpr std::string_view k_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
// Counted in code points before form encoding, so the encoded body can be several times longer.
constexpr size_t k_query_chars = 300;
// In bytes. web_page_text gathers up to 4 more, and readable_page_text then cuts back to this
// limit.
constexpr size_t k_page_bytes_examined = 2'000'000;
constexpr size_t k_page_chars_kept = 3'000;
// Compared with a size in bytes, unlike the limit above: a text of 200 bytes or fewer counts as
// none, and the prompt uses the snippet instead.
constexpr size_t k_page_text_too_short = 200;
// Counts the redirects after the first request, so one page costs at most 11 requests.
constexpr int k_max_page_hops = 10;

constexpr std::string_view k_prompt_intro =
    "Here are web search results for my question. Answer using them. Don't add [1]-style citation markers; "
    "mention a site by name only if it helps. If they don't answer it, say so and answer as best you can.\n\n";

// Changes only A to Z, byte for byte. The length stays the same, so an offset found in the result
// also fits the original text; readable_page_text relies on that.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Replaces into a new text: replacing in place shifts the rest of a page on
// every hit.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // from must not be empty, or the search would never move on. Inserted text is not searched
  // again: "&amp;amp;" with "&amp;" replaced by "&" ends as "&amp;".
  size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  std::string out;
  size_t pos = 0;
  for (; hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

// The first n characters (code points) of valid UTF-8.
std::string first_chars(std::string_view text, size_t n) {
  // utf8_next moves i past one whole character, so the cut never falls inside one. A text shorter
  // than n comes back whole.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) utf8_next(text, i);
  return std::string(text.substr(0, i));
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool refused_ipv4(uint32_t a) {
  const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)        // unspecified ("this network")
         || in(0x0A000000, 8)     // private
         || in(0x64400000, 10)    // shared (carrier-grade NAT)
         || in(0x7F000000, 8)     // loopback
         || in(0xA9FE0000, 16)    // link-local
         || in(0xAC100000, 12)    // private
         || in(0xC0A80000, 16)    // private
         || in(0xE0000000, 4);    // multicast
}

#ifdef TOVAN_TEST_HOOKS
// Page fetches read the resolver from pool threads, so each access to it takes this lock.
std::mutex g_resolver_mutex;
std::optional<WebResolverForTests> g_resolver;
#endif

// Gives the host's addresses as text, without duplicates and in the order the system returned
// them. With numeric_only the host must already be an address, and no name service is asked.
std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return std::unexpected(fmt::format("Couldn't find the server {}.", host));
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET)
      raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // An entry of another family leaves raw null and is passed over; if nothing remains, the host
    // counts as not found.
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return std::unexpected(fmt::format("Couldn't find the server {}.", host));
  return out;
}

std::expected<std::vector<std::string>, std::string> lookup_host(const std::string& host) {
#ifdef TOVAN_TEST_HOOKS
  {
    std::lock_guard lock(g_resolver_mutex);
    if (g_resolver) {
      // An address written out in the URL needs no entry in the test table and still goes through
      // the address check like a looked-up one.
      if (auto numeric = system_lookup(host, true)) return numeric;
      auto it = g_resolver->names.find(host);
      if (it == g_resolver->names.end() || it->second.empty())
        return std::unexpected(fmt::format("Couldn't find the server {}.", host));
      return it->second;
    }
  }
#endif
  return system_lookup(host, false);
}

// The address the connection goes to; in tests a checked address stands for a
// loopback fake.
std::optional<std::string> address_to_dial(const std::string& checked) {
#ifdef TOVAN_TEST_HOOKS
  std::lock_guard lock(g_resolver_mutex);
  if (g_resolver) {
    auto it = g_resolver->reach.find(checked);
    // A checked address without an entry here is not dialled at all, so a test cannot reach the
    // real network by accident.
    if (it == g_resolver->reach.end()) return std::nullopt;
    return it->second;
  }
#endif
  return checked;
}

// The page texts of the urls, fetched at once on the blocking pool, in url order.
Task<std::vector<std::optional<std::string>>> fetch_page_texts(HttpClientConfig client,
                                                               std::vector<std::string> urls) {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Held by shared_ptr in each job, so a job that is still running has somewhere to write even
  // when the waiting task has gone away.
  struct Shared {
    Shared(const asio::any_io_executor& ex, size_t n) : texts(n), done(ex, n) {}
    std::mutex mutex;
    std::vector<std::optional<std::string>> texts;
    Bell done;
  };
  auto ex = co_await asio::this_coro::executor;
  // The channel has room for one ring per url. try_send does not wait, so with less room a ring
  // could be lost and the loop below would wait forever.
  auto shared = std::make_shared<Shared>(ex, urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    submit_blocking([shared, client, i, url = urls[i]] {
      std::optional<std::string> text;
      // An exception must not skip the ring after this block, because the waiting task counts one
      // ring for each url.
      try {
        text = web_page_text(client, url);
      } catch (...) {
        // a page that fails counts as no text
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->texts[i] = std::move(text);
      }
      shared->done.try_send(boost::system::error_code{});
    });
  }
  // Rings carry no index and come in any order. Their number alone matters, as each job has stored
  // its text under its own index before ringing.
  for (size_t i = 0; i < urls.size(); ++i) {
    boost::system::error_code ec;
    co_await shared->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::lock_guard lock(shared->mutex);
  co_return shared->texts;
}

}  // namespace

namespace {

struct Entity {
  std::string_view name;  // after the "&"
  char character;
};
// "&amp;" is decoded first, so an escaped entity ("&amp;lt;") ends as its
// character, while "&amp;amp;" stays "&amp;".
constexpr Entity k_after_amp[] = {{"quot;", '"'}, {"#x27;", '\''}, {"#39;", '\''},
                                  {"lt;", '<'},    {"gt;", '>'},     {"nbsp;", ' '}};

// The entity among k_after_amp that text starts with.
const Entity* entity_at(std::string_view text) {
  for (const auto& e : k_after_amp)
    if (text.starts_with(e.name)) return &e;
  return nullptr;
}

// One pass over the text.
std::string decode_named_entities(std::string_view text) {
  // Each round copies up to the next "&" and decides what stands there. For "&amp;lt;" the "amp;"
  // is skipped, "lt;" matches and one "<" is written. For "&copy;" nothing matches, so the "&" is
  // kept and "copy;" is copied as plain text in the next round.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t at = amp + 1;
    const bool escaped = text.substr(at).starts_with("amp;");
    if (escaped) at += 4;
    if (const Entity* e = entity_at(text.substr(at))) {
      out.push_back(e->character);
      at += e->name.size();
    } else {
      out.push_back('&');
    }
    i = at;
  }
  return out;
}

}  // namespace

// Turns an HTML fragment into one line of plain text. Tags go before entities are decoded, so
// "&lt;b&gt;" survives as the text "<b>" instead of being dropped as a tag. A "<" that is never
// closed swallows the rest of the fragment.
std::string decode_entities(std::string_view fragment) {
  std::string text;
  text.reserve(fragment.size());
  bool in_tag = false;
  for (char c : fragment) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        // The space keeps words apart that only a tag separated, as in "one<br>two"; the joining
        // below folds surplus spaces.
        text.push_back(' ');
      }
    } else if (c == '<') {
      in_tag = true;
    } else {
      text.push_back(c);
    }
  }
  text = decode_named_entities(text);
  std::string out;
  for (const auto& word : split_white(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// Splits the page at each result link's class attribute and reads one result from the block up to
// the next one. A block without a usable link or title is skipped and does not count towards the
// limit; a missing snippet only leaves that field empty.
std::vector<SearchResult> parse_search_results(std::string_view html) {
  constexpr std::string_view marker = "class=\"result__a\"";
  const std::string text = utf8_lossy(html);
  std::vector<SearchResult> results;
  size_t at = text.find(marker);
  while (at != std::string::npos && results.size() < k_search_results_kept) {
    const size_t begin = at + marker.size();
    const size_t next = text.find(marker, begin);
    const std::string_view block =
        std::string_view(text).substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    // Moves on before the checks, so that a continue below cannot meet the same block again.
    at = next;

    const size_t href = block.find("href=\"");
    if (href == std::string_view::npos) continue;
    const size_t link_start = href + 6;
    const size_t link_end = block.find('"', link_start);
    if (link_end == std::string_view::npos) continue;
    std::string link(block.substr(link_start, link_end - link_start));
    replace_all(link, "&amp;", "&");
    // A link that leads through the search service carries its target in this parameter. The value
    // is cut at "&" before it is decoded, so an encoded "&" inside the target survives:
    // "uddg=a%26b&x=1" gives "a&b". Decoding can produce any bytes, hence the second pass to valid
    // UTF-8.
    if (const size_t u = link.find("uddg="); u != std::string::npos) {
      std::string_view rest = std::string_view(link).substr(u + 5);
      rest = rest.substr(0, std::min(rest.find("uddg="), rest.find('&')));
      link = utf8_lossy(platform::form_decode(rest));
    }
    // Drops relative links and other schemes; web_page_text does the stricter check before it
    // fetches.
    if (!link.starts_with("http")) continue;

    const size_t gt = block.find('>', link_start);
    if (gt == std::string_view::npos) continue;
    const size_t close = block.find("</a>", gt);
    if (close == std::string_view::npos) continue;
    SearchResult r;
    r.title = decode_entities(block.substr(gt + 1, close - gt - 1));
    r.url = std::move(link);
    if (const size_t s = block.find("result__snippet"); s != std::string_view::npos) {
      const std::string_view after = block.substr(s + 15);
      const size_t sgt = after.find('>');
      if (sgt != std::string_view::npos) {
        const size_t sclose = after.find("</a>", sgt);
        if (sclose != std::string_view::npos) r.snippet = decode_entities(after.substr(sgt + 1, sclose - sgt - 1));
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

// page_texts runs parallel to the first results: entry i belongs to results[i]. Results beyond the
// pages read, and pages that gave no text, show their snippet, so every result appears in the
// prompt, numbered from 1.
std::string research_prompt(std::string_view question, const std::vector<SearchResult>& results,
                            const std::vector<std::optional<std::string>>& page_texts) {
  std::string prompt(k_prompt_intro);
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const bool has_page = i < k_result_pages_read && i < page_texts.size() && page_texts[i].has_value();
    prompt += fmt::format("[{}] {} — {}\n{}\n\n", i + 1, r.title, r.url, has_page ? *page_texts[i] : r.snippet);
  }
  prompt += "My question: ";
  prompt += question;
  return prompt;
}

// The text is made valid UTF-8 first, as first_chars requires, and cut before encoding, so no
// percent sequence is split.
std::string search_form_body(std::string_view question) {
  return "q=" + platform::form_encode(first_chars(utf8_lossy(question), k_query_chars)) + "&kl=wt-wt";
}

// Reduces a page to its main text: cuts it to the byte limit, removes whole elements that hold no
// article text, starts at the most specific container found and strips the remaining tags. Gives
// nullopt when too little is left to be of use.
std::optional<std::string> readable_page_text(std::string_view html) {
  std::string text = utf8_lossy(html);
  if (text.size() > k_page_bytes_examined) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the character at the limit, so
    // the cut leaves valid UTF-8.
    size_t cut = k_page_bytes_examined;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  for (std::string_view tag : {"script", "style", "nav", "header", "footer", "aside", "form", "noscript", "svg"}) {
    // Made anew for each tag, because the offsets must fit the text as the previous tag left it.
    const std::string lower = ascii_lower(text);
    // Left without ">" so that an opening tag with attributes matches too.
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    std::string kept;
    size_t pos = 0;
    for (;;) {
      const size_t start = lower.find(open, pos);
      if (start == std::string::npos) break;
      kept.append(text, pos, start - pos);
      kept.push_back(' ');
      const size_t end = lower.find(close, start);
      // An element that is never closed takes the rest of the page with it.
      pos = end == std::string::npos ? text.size() : end + close.size();
    }
    // Each hit moves pos forward, so 0 means the tag did not occur and the text stays as it is.
    if (pos == 0) continue;
    kept.append(text, pos, std::string::npos);
    text = std::move(kept);
  }
  const std::string lower = ascii_lower(text);
  // Tried from the narrowest container to the widest; a page with none of them is read from its
  // start. Only the beginning is set here, so text after the container's end can still follow, up
  // to the character limit.
  size_t from = lower.find("<article");
  if (from == std::string::npos) from = lower.find("<main");
  if (from == std::string::npos) from = lower.find("<body");
  if (from == std::string::npos) from = 0;
  std::string result = first_chars(decode_entities(std::string_view(text).substr(from)), k_page_chars_kept);
  if (result.size() <= k_page_text_too_short) return std::nullopt;
  return result;
}

// Looks at the text of the URL alone and asks no name service; what a name resolves to is judged
// by checked_address_for.
bool is_public_web_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  const std::string host = ascii_lower(authority.substr(0, authority.find(':')));
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".localhost")) return false;
  // An IPv6 host in brackets is refused outright; cutting at the first ":" has left just its
  // beginning, which still starts with "[".
  if (host.starts_with("[")) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
        in(0xC0A80000, 16))
      return false;
  }
  return true;
}

// Judges an address in text form. Text that is neither IPv4 nor IPv6 counts as refused.
bool is_refused_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return refused_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return true;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6))
    return refused_ipv4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  // The masks keep just the prefix bits. In febf::1 the second byte 0xBF masked with 0xC0 is 0x80,
  // so it is link-local; fd00::1 gives 0xFD & 0xFE = 0xFC, unique local.
  return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)  //
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)                // link-local fe80::/10
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)                // site-local fec0::/10
         || (b[0] & 0xFE) == 0xFC                                  // unique local fc00::/7
         || b[0] == 0xFF;                                          // multicast
}

// Looks the host up and returns the one address to connect to. A single refused address among the
// answers refuses the whole host, even when others are public.
std::expected<std::string, std::string> checked_address_for(std::string_view url) {
  std::string host = url_host(url);
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host.empty()) return std::unexpected(std::string("The address has no host."));
  auto addresses = lookup_host(host);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& a : *addresses)
    if (is_refused_address(a)) return std::unexpected(fmt::format("{} is not a public web address.", host));
  // IPv4 first: it is reachable wherever the program runs.
  for (const auto& a : *addresses)
    if (a.find(':') == std::string::npos) return a;
  return addresses->front();
}

// Blocks its thread, so it runs on the blocking pool. Every failure, from a refused address to a
// page with too little text, gives nullopt.
std::optional<std::string> web_page_text(const HttpClientConfig& client, const std::string& url) {
  using Clock = std::chrono::steady_clock;
  // One time budget covers all hops: each request gets what the earlier ones left over.
  const auto start = Clock::now();
  const int64_t limit = timing_ms("web_page_limit");
  std::string current = url;
  for (int hop = 0; hop <= k_max_page_hops; ++hop) {
    // Every hop passes the same checks, and the connection goes to the very
    // address that was checked, so a name cannot turn private between the two.
    if (!is_public_web_url(current)) return std::nullopt;
    const auto checked = checked_address_for(current);
    if (!checked) return std::nullopt;
    const auto dial = address_to_dial(*checked);
    if (!dial) return std::nullopt;
    const int64_t left =
        limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (left <= 0) return std::nullopt;

    HttpRequest request;
    request.url = current;
    request.headers = {{"user-agent", std::string(k_user_agent)}};
    request.timeout_ms = left;
    // The client must not follow redirects itself, or the next address would skip the checks at
    // the top of the loop.
    request.follow_redirects = false;
    request.connect_address = *dial;

    std::string body;
    std::string location;
    bool enough = false;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](int status, const HttpHeaders& headers) {
      if (is_redirect_status(status)) {
        // A redirect status without a location header is read as an ordinary page.
        if (auto to = find_header(headers, "location")) {
          location = *to;
          return false;
        }
      }
      return true;
    };
    // A few bytes past the cut, so a character that straddles it is not
    // mistaken for a broken one.
    handlers.on_chunk = [&](std::string_view chunk) {
      const size_t room = k_page_bytes_examined + 4 - body.size();
      body.append(chunk.substr(0, room));
      if (body.size() < k_page_bytes_examined + 4) return true;
      enough = true;
      return false;
    };
    const auto result = http_stream(client, request, handlers);
    // Checked before the result, because on_head ended this transfer on purpose and its result
    // says nothing about the page. A relative location is resolved against the current URL.
    if (!location.empty()) {
      current = resolve_location(current, location);
      continue;
    }
    // A transfer that on_chunk ended at the size limit still has a usable body; any other failure
    // drops the page, even if part of it arrived.
    if (!result && !enough) return std::nullopt;
    return readable_page_text(body);
  }
  return std::nullopt;
}

// Only a failed search request gives an error. Without results the prompt is the bare question
// with no sources, and a page that cannot be read merely falls back to its snippet.
Task<std::expected<json, std::string>> web_research(std::string question) {
  const HttpClientConfig client{.connect_timeout_ms = 0};  // a fresh client with default settings
  std::string base = service_url("search");
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/html/";
  request.headers = {{"user-agent", std::string(k_user_agent)},
                     {"content-type", "application/x-www-form-urlencoded"}};
  request.body = search_form_body(question);
  request.timeout_ms = timing_ms("search_limit");
  auto search = [client, request] { return http_send(client, request); };
  auto page = co_await on_blocking_pool(std::move(search));
  if (!page) co_return std::unexpected(page.error().message);

  const auto results = parse_search_results(page->body);
  if (results.empty()) co_return json{{"prompt", question}, {"sources", json::array()}};

  std::vector<std::string> urls;
  // Taken from the front in order, so that the texts line up with the results in research_prompt.
  for (size_t i = 0; i < results.size() && i < k_result_pages_read; ++i) urls.push_back(results[i].url);
  const auto texts = co_await fetch_page_texts(client, std::move(urls));

  json sources = json::array();
  // Lists all results, including those whose pages were not fetched, since their snippets are in
  // the prompt too.
  for (const auto& r : results) sources.push_back({{"title", r.title}, {"url", r.url}});
  co_return json{{"prompt", research_prompt(question, results, texts)}, {"sources", std::move(sources)}};
}

#ifdef TOVAN_TEST_HOOKS
// Passing nullopt brings the system's lookup back.
void set_web_resolver_for_tests(std::optional<WebResolverForTests> resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}
#endif

}  // namespace tovan
