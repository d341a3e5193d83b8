// UTF-8 walking. `next_char` reads one well-formed sequence or reports how many bytes
// form the maximal invalid subpart at that position, which is what both the lossy
// decoder and the counters need.
#include "common/text.h"

#include <cctype>

namespace orvantis::text {
namespace {

// Length of the well-formed sequence at s[i], or 0 when invalid; `bad` receives the
// length of the maximal invalid subpart in that case (at least 1).
std::size_t next_char(std::string_view s, std::size_t i, std::size_t& bad) {
  // Needs i < s.size(), since the first byte is read unchecked; bytes go through unsigned char so
  // that values from 0x80 up do not compare as negative.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only. They are narrowed after E0 and F0 to refuse overlong forms,
  // after ED to refuse surrogates, and after F4 to refuse values above U+10FFFF. C0, C1, F5 and
  // up, and stray continuation bytes fall through to the final `return 0` with `bad` at 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    // Input ends inside a sequence: for a final E4 BD, k reaches 2, so both bytes form one bad
    // subpart.
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of `bad` and read afresh: in E4 41 only E4 is bad, and 'A'
    // survives.
    if (d < l || d > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, bad;
  // Each step moves by `len` or `bad`, at least one byte, so the loop ends. A bad subpart counts
  // as one however many bytes it has, matching the single replacement `decode_lossy` writes for
  // it.
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = next_char(s, i, bad);
    i += len ? len : bad;
  }
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, bad;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len = next_char(s, i, bad);
    i += len ? len : bad;
  }
  return std::string(s.substr(0, i));
}

std::string last_chars(std::string_view s, std::size_t n) {
  std::size_t total = char_count(s);
  if (total <= n) return std::string(s);
  // UTF-8 is walked forwards, so the tail is found by skipping the front: 5 characters with n = 2
  // skip 3.
  std::size_t skip = total - n, i = 0, bad;
  for (std::size_t k = 0; k < skip; ++k) {
    std::size_t len = next_char(s, i, bad);
    i += len ? len : bad;
  }
  return std::string(s.substr(i));
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t len = next_char(s, i, bad);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // The UTF-8 bytes of U+FFFD. Three bytes may replace one, so the output can outgrow the
      // reserved size.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t len = next_char(s, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

// The result points into the caller's text and must not outlive it. For all-blank input `a`
// reaches `e`, and the view is empty.
std::string_view trim_view(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, e = s.size();
  while (a < e && ws(s[a])) ++a;
  while (e > a && ws(s[e - 1])) --e;
  return s.substr(a, e - a);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and empty input gives one empty string.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values other than EOF, which bytes of multi-byte
  // characters would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size of `cp` alone picks the form, and it is taken to be a valid code point. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orvantis::text
