/*
 * Writes JSON values as text and reads them back. Text goes first to a small recursive parser for
 * the common cases; when that gives up, a bracket count checks the depth and the library's general
 * parser reads the text again from its start. Output goes either straight through the library's
 * dump or through a recursive writer that sets its own separators and leaves scalars to dump. The
 * remaining helpers turn a parsed value into a whole number or plain text.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace orvantis {
namespace {

// Walks the containers itself because dump offers no single-line form with blanks after the
// separators: {"a":[1,2]} comes out as {"a": [1, 2]}. Appends to `out`, so the recursion shares
// one buffer.
void write_line(const Json& v, bool ascii, const char* item_sep, const char* key_sep, std::string& out) {
  auto scalar = [&](const Json& s) {
    out += s.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  };
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      // The key is wrapped as a JSON string so that dump quotes and escapes it like any other.
      scalar(Json(it.key()));
      out += key_sep;
      write_line(it.value(), ascii, item_sep, key_sep, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += item_sep;
      first = false;
      write_line(e, ascii, item_sep, key_sep, out);
    }
    out += ']';
  } else {
    scalar(v);
  }
}

// The common shape of what we read, parsed without the general parser's per-character
// bookkeeping: objects, arrays, strings (escapes other than surrogates; UTF-8 checked
// as strictly as the general parser does), whole numbers of up to 18 digits, literals.
// Whatever else it meets (fractions, exponents, longer numbers, surrogate escapes, any
// error) makes it give up, and the text goes to the general parser: so it accepts only
// what that accepts and builds the same value (a whole number without a sign is
// unsigned, as there; a repeated key keeps its first place and its last value).
class QuickParser {
 public:
  // Keeps pointers into `text`, which must outlive the parser.
  explicit QuickParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> parse() {
    Json v;
    skip_space();
    if (!value(v)) return std::nullopt;
    skip_space();
    // Anything left after the value, as in "1 2", is refused.
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length is compared first, so the view never reaches past the end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Expects blanks already skipped. On false, `out` and the position may be left half done, which
  // is why a failure anywhere abandons the whole parse.
  bool value(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return nest() && object(out) && unnest();
      case '[': return nest() && array(out) && unnest();
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      // The comma makes the result "parsed", whatever value was stored; for false the two differ.
      case 't': return literal("true") && (out = true, true);
      case 'f': return literal("false") && (out = false, true);
      case 'n': return literal("null") && (out = nullptr, true);
      default: return number(out);
    }
  }

  bool object(Json& out) {
    ++p_;
    out = Json::object();
    skip_space();
    if (p_ != end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A repeated key finds its existing slot and overwrites it: {"a":1,"b":2,"a":3} gives a = 3,
      // then b = 2.
      if (!value(out[std::move(key)])) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') return ++p_, true;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(Json& out) {
    ++p_;
    out = Json::array();
    skip_space();
    if (p_ != end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      // The element is built in place over a null. The reference stays good because parsing it
      // adds nothing to this array.
      out.push_back(nullptr);
      if (!value(out.back())) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') return ++p_, true;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool number(Json& out) {
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - digits);
    // Eighteen digits stay below 2^63 (about 9.22e18), so neither the sum nor the negation below
    // can overflow. No digits at all, as after the comma in "[1,]", and leading zeros such as
    // "007" end here too.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) out = -static_cast<std::int64_t>(v);
    else out = v;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The length of the valid UTF-8 sequence at `p` (first byte 0x80 or above), or 0.
  std::size_t utf8_length(const unsigned char* p) const {
    auto left = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(end_) - p);
    // Checks the bounds before reading, so a sequence cut off by the end of the text counts as
    // invalid.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    // C0 and C1 are left out since they could only start overlong forms. The narrower second bytes
    // below serve the same end for E0 and F0, keep surrogates out for ED, and stop at U+10FFFF for
    // F4.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Starts on the opening quote and ends just past the closing one. Plain ASCII is copied a run at
  // a time; only other bytes are looked at singly.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') return ++p_, true;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t len = utf8_length(reinterpret_cast<const unsigned char*>(p_));
        if (!len) return false;
        out.append(p_, len);
        p_ += len;
        continue;
      }
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates: the general parser
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return false;
      }
    }
  }

  // Bounds the recursion: the 256th level passes and the 257th fails, the same edge as in
  // nests_deeper_than.
  bool nest() { return ++depth_ <= MAX_JSON_DEPTH; }
  bool unnest() { return --depth_, true; }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace

// The replace handler matters: by default dump throws on invalid UTF-8.
std::string dump_file(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_line(const Json& v) {
  std::string out;
  write_line(v, false, ", ", ": ", out);
  return out;
}

std::string dump_ascii(const Json& v) {
  std::string out;
  write_line(v, true, ", ", ": ", out);
  return out;
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text) {
  // The quick parser keeps to the depth limit itself. For the general one the check
  // comes first: that parser keeps its own stack, but the value it would build is what
  // overflows ours.
  if (std::optional<Json> quick = QuickParser(text).parse()) return quick;
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<long long> as_whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside the range of long long is undefined, so NaN, infinities and
    // anything beyond 9.0e18 are refused before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view s = text::trim_view(v.get_ref<const std::string&>());
    std::size_t i = 0;
    bool neg = false;
    // Reads the sign and steps past it; a sign alone or an empty text is refused next.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '_' && i + 1 < s.size() && s[i - 1] != '_' && s[i - 1] != '+' && s[i - 1] != '-') continue;
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Tested before multiplying: n is then at most 922337203685477579, so n * 10 + 9 still fits.
      if (n > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    return neg ? -n : n;
  }
  return std::nullopt;
}

// Strings are returned raw because dump would add quotes and escapes. Arrays and objects come out
// in the compact form.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvantis
