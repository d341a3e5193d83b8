// Text helpers shared by every subsystem. Limits and cuts in this application count
// Unicode code points, not bytes; these functions are the one place that counts them.
// All take and give UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvantis::text {

// Number of code points. Invalid bytes count one each.
std::size_t char_count(std::string_view s);

// The first `n` code points of `s` (all of it when shorter). Never splits a character.
std::string first_chars(std::string_view s, std::size_t n);

// The last `n` code points of `s`.
std::string last_chars(std::string_view s, std::size_t n);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD the way
// common decoders do (one replacement per maximal invalid subpart).
std::string decode_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view s);

// White space trimmed at both ends (ASCII white space and U+3000/U+00A0 are not
// distinguished from it: only ASCII white space is trimmed).
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);

std::string to_lower_ascii(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvantis::text
