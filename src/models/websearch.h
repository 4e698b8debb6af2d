#pragma once
// Web research for the window: a public search engine's results page, the
// text of the first result pages, and a prompt that puts them before the
// question.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http_client.h"

namespace tovan {

// One result of the search page, in page order.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // empty when the result has none
  bool operator==(const SearchResult&) const = default;
};

inline constexpr size_t k_search_results_kept = 6;
inline constexpr size_t k_result_pages_read = 3;

// {"prompt": …, "sources": [{"title", "url"}]}; the question itself as the
// prompt when the search found nothing. Fails with the HTTP client's text when
// the search request fails.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> web_research(std::string question);

// The results of a search page (at most six).
std::vector<SearchResult> parse_search_results(std::string_view html);
// The prompt for the question; page_texts[i] is the text of result i (the
// first three), nothing when the page gave none.
std::string research_prompt(std::string_view question, const std::vector<SearchResult>& results,
                            const std::vector<std::optional<std::string>>& page_texts);
// q and kl, form-encoded; the question cut to 300 characters.
std::string search_form_body(std::string_view question);

// The readable text of one result page, or nothing. Checks the address and
// every redirect hop, and connects only to the address it checked. Blocking.
std::optional<std::string> web_page_text(const HttpClientConfig& client, const std::string& url);
// The readable text of a page's HTML (at most 3,000 characters), or nothing
// when 200 bytes or less remain.
std::optional<std::string> readable_page_text(std::string_view html);
// Tags removed, seven entities decoded, white space folded.
std::string decode_entities(std::string_view fragment);

// The address text alone: http(s), not localhost or .local, no IPv6 literal,
// no private or loopback IPv4 literal.
bool is_public_web_url(std::string_view url);
// True for an address no page may be fetched from: loopback, private,
// link-local, shared (100.64/10), unspecified or multicast (IPv4 or IPv6).
bool is_refused_address(std::string_view ip);
// The address to connect to for the url's host: every address the host
// resolves to must pass is_refused_address. An error text otherwise.
std::expected<std::string, std::string> checked_address_for(std::string_view url);

#ifdef TOVAN_TEST_HOOKS
// Stands in for the system's name lookup: names maps a host to the addresses
// the check sees (numeric hosts are read as they stand); reach maps a checked
// address to the loopback address actually dialled. A host not in names does
// not resolve; a checked address not in reach is not dialled.
struct WebResolverForTests {
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, std::string> reach;
};
void set_web_resolver_for_tests(std::optional<WebResolverForTests> resolver);
#endif

}  // namespace tovan
