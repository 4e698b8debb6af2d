#pragma once
// Percent-encoded text of addresses and forms, read and written with Boost.URL
// (which stays inside url_text.cpp).
//
// A '%' that starts no valid escape ("%zz", a "%4" at the end) is read in one
// of two ways: a path component with one is refused, while a form keeps it as
// it stands, as browsers and form readers do.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan::platform {

// %XX escapes to their bytes; a '+' stays a '+'. Nothing when an escape is
// malformed.
std::optional<std::string> percent_decode(std::string_view text);

// A key or value of application/x-www-form-urlencoded text: '+' is a space,
// %XX its byte, and a '%' that starts no escape stays as it is. The bytes are
// not checked to be UTF-8.
std::string form_decode(std::string_view text);

// The pairs of a form body or a query ("a=1&flag&b=x+y"), in order, each
// decoded as form_decode does. A key without '=' has an empty value; empty
// pieces ("a=1&&b=2") are skipped; a key given twice appears twice.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex),
// for a query value or a path component.
std::string percent_encode(std::string_view text);

// A form value as browsers encode it: A-Z a-z 0-9 - . _ * stay, a space
// becomes '+', every other byte %XX (upper-case hex).
std::string form_encode(std::string_view text);

}  // namespace tovan::platform
