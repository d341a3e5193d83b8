// The JSON value type of the application and its three text forms. Member order is
// part of the files and payloads we write, so the type keeps insertion order.
//   dump_file:  config.json / mcp.json — two-space indent, non-ASCII as itself.
//   dump_line:  one line with ", " and ": " separators, non-ASCII as itself
//               (session files, event-stream lines, tool labels).
//   dump_ascii: one line with ", " and ": ", every non-ASCII character escaped
//               (bodies of control-plane JSON requests).
// Invalid UTF-8 inside strings is written as U+FFFD rather than failing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvantis {

using Json = nlohmann::ordered_json;

std::string dump_file(const Json& v);
std::string dump_line(const Json& v);
std::string dump_ascii(const Json& v);
// One line without blanks: "," and ":" (compact form, for MCP wire messages).
std::string dump_compact(const Json& v);

// Arrays and objects nested deeper than this are refused. Copying, printing and comparing
// a value recurse once per level, so a few hundred thousand levels from outside would
// overflow the stack; nothing we read legitimately comes near this.
inline constexpr int MAX_JSON_DEPTH = 256;

// Parses text; nullopt when it is not JSON or nests deeper than MAX_JSON_DEPTH. Every
// JSON text that comes from outside is read through here.
std::optional<Json> parse_json(std::string_view text);

// True when arrays and objects in `text` nest deeper than `limit`. Looks only at brackets
// outside strings (escapes inside strings respected); says nothing else about the text.
bool nests_deeper_than(std::string_view text, int limit);

// A JSON number cut toward zero, or a text holding a whole decimal number (blanks
// around it allowed); nullopt for anything else.
std::optional<long long> as_whole_number(const Json& v);

// The value as text the way a loosely typed file is read: strings as they are,
// numbers and booleans in their JSON form, null as "None"-free empty text.
std::string as_text(const Json& v);

}  // namespace orvantis
