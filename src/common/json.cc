#include "common/json.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace orvantis {
namespace {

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

}  // namespace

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
  // The check comes first: the parser itself keeps its own stack, but the value it
  // would build is what overflows ours.
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<long long> as_whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view s = text::trim_view(v.get_ref<const std::string&>());
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '_' && i + 1 < s.size() && s[i - 1] != '_' && s[i - 1] != '+' && s[i - 1] != '-') continue;
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      if (n > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    return neg ? -n : n;
  }
  return std::nullopt;
}

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvantis
