// Reading a SKILL.md. The text is normalised first (lossy UTF-8, CR LF and lone CR to
// LF). Front matter is the text between an opening "---" at the very start and the first
// LF + "---" after it; the body is what follows the closing dashes, without its leading
// LFs. Front-matter lines are "key: value" pairs and nothing more, except for one form
// that skill collections use all the time: a folded (">") or literal ("|") block, whose
// value is on the following, deeper-indented lines. Read line by line it would be the
// text ">", which makes a useless index line for exactly the skills people install most.
#include "agent/skills/skills.h"

#include "common/text.h"

namespace orvantis::skills {
namespace {

std::string normalise(std::string_view raw) {
  std::string decoded = text::decode_lossy(raw);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      out += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

std::string strip_quotes(std::string_view v) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool is_block_marker(std::string_view v) {
  return v == ">" || v == ">-" || v == ">+" || v == "|" || v == "|-" || v == "|+";
}

bool blank(std::string_view line) { return text::trim_view(line).empty(); }

// The value of a block that starts after lines[key_line]: every following line indented
// deeper than the key (blank lines inside the block included); `next` receives the index
// of the first line after the block.
std::string block_value(const std::vector<std::string>& lines, std::size_t key_line, bool folded,
                        std::size_t& next) {
  std::size_t key_indent = indent_of(lines[key_line]);
  std::vector<std::string> pieces;
  std::size_t i = key_line + 1, end = i;
  for (; i < lines.size(); ++i) {
    if (blank(lines[i])) {
      pieces.emplace_back();
      continue;
    }
    if (indent_of(lines[i]) <= key_indent) break;
    pieces.push_back(text::trim(lines[i]));
    end = i + 1;
  }
  // Blank lines after the last indented line belong to what follows, not to the block.
  pieces.resize(pieces.size() - (i - end));
  next = end;
  std::string value;
  for (const std::string& p : pieces) {
    if (folded) {
      if (p.empty()) continue;
      if (!value.empty()) value += ' ';
      value += p;
    } else {
      if (&p != &pieces.front()) value += '\n';
      value += p;
    }
  }
  return value;
}

std::map<std::string, std::string> parse_entries(std::string_view front) {
  std::vector<std::string> lines = text::split(front, '\n');
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ++i;
      continue;
    }
    std::string key = text::trim(std::string_view(line).substr(0, colon));
    std::string raw = text::trim(std::string_view(line).substr(colon + 1));
    if (is_block_marker(raw)) {
      std::size_t next = i + 1;
      entries[key] = block_value(lines, i, raw[0] == '>', next);
      i = next;
      continue;
    }
    entries[key] = strip_quotes(raw);
    ++i;
  }
  return entries;
}

}  // namespace

SkillText parse_skill_text(std::string_view raw) {
  std::string all = normalise(raw);
  SkillText out;
  std::size_t close = all.rfind("---", 0) == 0 ? all.find("\n---", 3) : std::string::npos;
  if (close == std::string::npos) {
    out.body = std::move(all);
    return out;
  }
  out.entries = parse_entries(std::string_view(all).substr(3, close - 3));
  std::size_t body = close + 4;
  while (body < all.size() && all[body] == '\n') ++body;
  out.body = all.substr(body);
  return out;
}

}  // namespace orvantis::skills
