// Splitting a command line the way a shell reads it, without running or expanding
// anything.
//
// The POSIX reader is a recursive scanner over the text. A list is read command by
// command until the end (or the ")" that closes a subshell or a $(…)); a command is a
// run of words and redirections ended by an operator or a new line. A word is read
// piece by piece: a backslash takes the next character as it is, '…' is literal, "…"
// allows $ and ` inside, $'…' decodes C escapes (so that $'\x72m' reads as "rm").
// Every $(…), `…`, ${…} and <(…) met inside a word is read as a list of its own, whose
// commands land in the same result ahead of the command being read: they run first.
// A here-document's body starts at the next new line; when its delimiter is unquoted
// the body is read like the inside of "…", for its substitutions.
//
// The cmd.exe reader is simpler, as cmd.exe is: "…" quotes, ^ escapes the next
// character, & && || | and parentheses separate commands, and a command's name ends at
// a "/" as well as a blank ("rd/s" is "rd /s").
#include "agent/tools/command_parse.h"
#include "common/text.h"

#include <cstdint>

namespace orvantis::tools::internal {
namespace {

constexpr int MAX_DEPTH = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Assignment words before a command's name (NAME=value) are not its name.
bool is_assignment(const std::string& raw) {
  if (raw.empty() || !is_name_start(raw[0])) return false;
  std::size_t i = 1;
  while (i < raw.size() && is_name_char(raw[i])) ++i;
  return i < raw.size() && (raw[i] == '=' || (raw[i] == '+' && i + 1 < raw.size() && raw[i + 1] == '='));
}

struct Heredoc {
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;
};

class PosixReader {
 public:
  PosixReader(std::string_view s, SplitLine& out, int depth) : s_(s), out_(out), depth_(depth) {}

  // Reads commands until the end, or until `close` (')') which is consumed. False on a
  // syntax error.
  bool list(char close) {
    if (depth_ > MAX_DEPTH) return false;
    SimpleCommand cur;
    bool words_seen = false;
    auto finish = [&] {
      if (!cur.words.empty() || !cur.redirects.empty()) out_.commands.push_back(std::move(cur));
      cur = SimpleCommand{};
      words_seen = false;
    };
    while (true) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || (s_[i_] == '\\' && at(i_ + 1) == '\n'))) i_ += s_[i_] == '\\' ? 2 : 1;
      if (i_ >= s_.size()) {
        finish();
        return close == 0 && pending_.empty();
      }
      char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '\n') {
        finish();
        ++i_;
        if (!bodies()) return false;
        continue;
      }
      if (c == '&' && at(i_ + 1) == '>') {
        if (!redirect(cur)) return false;
        continue;
      }
      if (c == ';' || c == '&' || c == '|') {
        finish();
        ++i_;
        if (i_ < s_.size() && (s_[i_] == c || (c == '|' && s_[i_] == '&'))) ++i_;
        continue;
      }
      if (c == ')') {
        if (close != ')') return false;
        finish();
        ++i_;
        return true;
      }
      if (c == '(') {
        // "name()" defines a function: the name is no command, the body follows.
        if (cur.words.size() == 1 && cur.redirects.empty()) {
          std::size_t j = i_ + 1;
          while (j < s_.size() && is_blank(s_[j])) ++j;
          if (at(j) == ')') {
            cur = SimpleCommand{};
            words_seen = false;
            i_ = j + 1;
            continue;
          }
        }
        if (words_seen) return false;
        finish();
        ++i_;
        ++depth_;
        bool ok = list(')');
        --depth_;
        if (!ok) return false;
        continue;
      }
      if (c == '<' || c == '>') {
        if (at(i_ + 1) == '(') {
          // A process substitution standing as a word of its own.
          ShellWord w;
          if (!word(w)) return false;
          cur.words.push_back(std::move(w));
          words_seen = true;
          continue;
        }
        if (!redirect(cur)) return false;
        continue;
      }
      if (is_digit(c) || c == '{') {
        // "2>file", "{fd}>file": a number or a name in braces right before < or >.
        std::size_t j = i_;
        if (c == '{') {
          ++j;
          while (j < s_.size() && is_name_char(s_[j])) ++j;
          if (at(j) == '}') ++j;
        } else {
          while (j < s_.size() && is_digit(s_[j])) ++j;
        }
        if (j > i_ + 1 && (at(j) == '<' || at(j) == '>') && at(j + 1) != '(') {
          i_ = j;
          if (!redirect(cur)) return false;
          continue;
        }
      }
      std::size_t start = i_;
      ShellWord w;
      if (!word(w)) return false;
      if (cur.words.empty() && is_assignment(std::string(s_.substr(start, i_ - start)))) continue;
      cur.words.push_back(std::move(w));
      words_seen = true;
    }
  }

 private:
  char at(std::size_t j) const { return j < s_.size() ? s_[j] : '\0'; }

  bool redirect(SimpleCommand& cur) {
    // The longest operator that starts here: &>> &> <<< <<- << <& <> < >> >| >& >.
    std::size_t from = i_;
    std::size_t len = 1;
    if (s_[i_] == '&') {
      len = at(i_ + 2) == '>' ? 3 : 2;
    } else if (s_[i_] == '<') {
      if (at(i_ + 1) == '<') len = (at(i_ + 2) == '<' || at(i_ + 2) == '-') ? 3 : 2;
      else if (at(i_ + 1) == '&' || at(i_ + 1) == '>') len = 2;
    } else if (at(i_ + 1) == '>' || at(i_ + 1) == '|' || at(i_ + 1) == '&') {
      len = 2;
    }
    std::string op(s_.substr(from, len));
    i_ = from + len;
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (i_ >= s_.size() || std::string_view(";&|()\n<>").find(s_[i_]) != std::string_view::npos) return false;
    std::size_t start = i_;
    ShellWord target;
    if (!word(target)) return false;
    if (op == "<<" || op == "<<-") {
      std::string_view raw = s_.substr(start, i_ - start);
      Heredoc h;
      h.delimiter = target.text;
      h.quoted = raw.find_first_of("'\"\\") != std::string_view::npos;
      h.strip_tabs = op == "<<-";
      pending_.push_back(std::move(h));
    }
    cur.redirects.push_back({op, std::move(target)});
    return true;
  }

  // The bodies of the here-documents announced on the line just ended.
  bool bodies() {
    for (const Heredoc& h : pending_) {
      std::string body;
      bool closed = false;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = end < s_.size() ? end + 1 : end;
        std::string_view cmp = line;
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        if (!cmp.empty() && cmp.back() == '\r') cmp.remove_suffix(1);
        if (cmp == h.delimiter) {
          closed = true;
          break;
        }
        body.append(line);
        body += '\n';
      }
      (void)closed;  // the shell runs an unclosed here-document to the end, and so reads it
      if (!h.quoted) {
        PosixReader inner(body, out_, depth_ + 1);
        ShellWord ignored;
        if (!inner.double_quoted(ignored, true)) return false;
      }
    }
    pending_.clear();
    return true;
  }

  // One word, up to an unquoted blank or operator.
  bool word(ShellWord& w) {
    bool first = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') break;
      if (c == '<' || c == '>') {
        if (at(i_ + 1) != '(') break;
        i_ += 2;
        w.expanded = true;
        if (!nested()) return false;
        first = false;
        continue;
      }
      if (c == '\\') {
        if (at(i_ + 1) == '\n') {
          i_ += 2;
          continue;
        }
        if (i_ + 1 < s_.size()) w.text += s_[i_ + 1];
        i_ += 2;
      } else if (c == '\'') {
        std::size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return false;
        w.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        ++i_;
        if (!double_quoted(w, false)) return false;
      } else if (c == '$') {
        if (!dollar(w, false)) return false;
      } else if (c == '`') {
        if (!backtick(w)) return false;
      } else {
        if ((c == '~' && first) || c == '*' || c == '?' || c == '[' || c == '{') w.expanded = true;
        w.text += c;
        ++i_;
      }
      first = false;
    }
    return true;
  }

  // The inside of "…" after its opening quote, through the closing one; with
  // `heredoc`, the whole text (a here-document's body), where quotes are plain.
  bool double_quoted(ShellWord& w, bool heredoc) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' && !heredoc) {
        ++i_;
        return true;
      }
      if (c == '\\') {
        char n = at(i_ + 1);
        if (n == '\n') {
          i_ += 2;
          continue;
        }
        if (n == '$' || n == '`' || n == '\\' || (n == '"' && !heredoc)) {
          w.text += n;
          i_ += 2;
          continue;
        }
        w.text += c;
        ++i_;
      } else if (c == '$') {
        if (!dollar(w, true)) return false;
      } else if (c == '`') {
        if (!backtick(w)) return false;
      } else {
        w.text += c;
        ++i_;
      }
    }
    return heredoc;
  }

  // A list inside $(…) or <(…), after its opening, through the closing ")".
  bool nested() {
    ++depth_;
    bool ok = list(')');
    --depth_;
    return ok;
  }

  bool dollar(ShellWord& w, bool quoted) {
    char n = at(i_ + 1);
    if (n == '(') {
      w.expanded = true;
      if (at(i_ + 2) == '(') return arithmetic();
      i_ += 2;
      return nested();
    }
    if (n == '{') {
      w.expanded = true;
      // To the matching "}", read like the inside of "…" for its substitutions.
      std::size_t j = i_ + 2;
      int open = 1;
      while (j < s_.size() && open > 0) {
        if (s_[j] == '\\') {
          j += 2;
          continue;
        }
        if (s_[j] == '{') ++open;
        if (s_[j] == '}') --open;
        ++j;
      }
      if (open > 0) return false;
      std::string inside(s_.substr(i_ + 2, j - i_ - 3));
      i_ = j;
      PosixReader inner(inside, out_, depth_ + 1);
      ShellWord ignored;
      return inner.double_quoted(ignored, true);
    }
    if (n == '\'' && !quoted) {
      i_ += 2;
      return ansi_c(w);
    }
    if (n == '"' && !quoted) {
      i_ += 2;
      return double_quoted(w, false);
    }
    if (is_name_start(n)) {
      w.expanded = true;
      w.text += '$';
      ++i_;
      while (i_ < s_.size() && is_name_char(s_[i_])) w.text += s_[i_++];
      return true;
    }
    if (is_digit(n) || std::string_view("@*#?$!-").find(n) != std::string_view::npos) {
      if (n == '\0') {
        w.text += '$';
        ++i_;
        return true;
      }
      w.expanded = true;
      w.text += '$';
      w.text += n;
      i_ += 2;
      return true;
    }
    w.text += '$';
    ++i_;
    return true;
  }

  // $((…)): skipped to its matching "))". A substitution inside is not followed; such a
  // line counts as unreadable.
  bool arithmetic() {
    std::size_t j = i_ + 3;
    int open = 2;
    while (j < s_.size() && open > 0) {
      if (s_[j] == '(') ++open;
      if (s_[j] == ')') --open;
      ++j;
    }
    if (open > 0) return false;
    std::string_view inside = s_.substr(i_, j - i_);
    i_ = j;
    return inside.find('`') == std::string_view::npos && inside.find("$(", 3) == std::string_view::npos;
  }

  // `…`: the text up to the closing backtick, with \` \\ \$ unescaped, read as a list.
  bool backtick(ShellWord& w) {
    w.expanded = true;
    std::string inside;
    std::size_t j = i_ + 1;
    for (; j < s_.size() && s_[j] != '`'; ++j) {
      if (s_[j] == '\\' && j + 1 < s_.size() && (s_[j + 1] == '`' || s_[j + 1] == '\\' || s_[j + 1] == '$')) ++j;
      inside += s_[j];
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    PosixReader inner(inside, out_, depth_ + 1);
    return inner.list(0);
  }

  // $'…' after its opening quote: C escapes decoded.
  bool ansi_c(ShellWord& w) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return true;
      }
      if (c != '\\') {
        w.text += c;
        ++i_;
        continue;
      }
      char n = at(i_ + 1);
      i_ += 2;
      switch (n) {
        case 'n': w.text += '\n'; break;
        case 't': w.text += '\t'; break;
        case 'r': w.text += '\r'; break;
        case 'a': w.text += '\a'; break;
        case 'b': w.text += '\b'; break;
        case 'e':
        case 'E': w.text += '\x1b'; break;
        case 'f': w.text += '\f'; break;
        case 'v': w.text += '\v'; break;
        case 'c':
          if (i_ < s_.size()) w.text += static_cast<char>(s_[i_++] & 0x1F);
          break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t most = n == 'x' ? 2 : n == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          std::size_t k = 0;
          for (; k < most && hex_value(at(i_)) >= 0; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_value(s_[i_++]));
          if (k == 0) {
            w.text += '\\';
            w.text += n;
          } else if (n == 'x') {
            w.text += static_cast<char>(v);
          } else {
            text::append_utf8(w.text, static_cast<char32_t>(v > 0x10FFFF ? 0xFFFD : v));
          }
          break;
        }
        default:
          if (n >= '0' && n <= '7') {
            unsigned v = static_cast<unsigned>(n - '0');
            for (int k = 0; k < 2 && at(i_) >= '0' && at(i_) <= '7'; ++k) v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
            w.text += static_cast<char>(v & 0xFF);
          } else if (n == '\0') {
            return false;
          } else {
            if (n != '\\' && n != '\'' && n != '"' && n != '?') w.text += '\\';
            w.text += n;
          }
      }
    }
    return false;
  }

  std::string_view s_;
  SplitLine& out_;
  int depth_;
  std::size_t i_ = 0;
  std::vector<Heredoc> pending_;
};

}  // namespace

SplitLine split_posix(std::string_view line) {
  SplitLine out;
  if (line.find('\0') != std::string_view::npos) {
    out.ok = false;
    return out;
  }
  PosixReader reader(line, out, 0);
  out.ok = reader.list(0);
  return out;
}

SplitLine split_cmd(std::string_view line) {
  SplitLine out;
  SimpleCommand cur;
  ShellWord w;
  bool in_word = false;
  bool quoted = false;
  std::string pending_op;  // a redirection waiting for its target
  auto end_word = [&] {
    if (!in_word) return;
    if (!pending_op.empty()) {
      cur.redirects.push_back({pending_op, std::move(w)});
      pending_op.clear();
    } else {
      cur.words.push_back(std::move(w));
    }
    w = ShellWord{};
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    pending_op.clear();
    if (!cur.words.empty() || !cur.redirects.empty()) out.commands.push_back(std::move(cur));
    cur = SimpleCommand{};
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        if (c == '%' || c == '!') w.expanded = true;
        w.text += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      in_word = true;
      continue;
    }
    if (c == '^') {
      if (i + 1 < line.size()) {
        w.text += line[++i];
        in_word = true;
      }
      continue;
    }
    if (c == '&' || c == '|' || c == '(' || c == ')' || c == '\n') {
      end_command();
      continue;
    }
    if (c == '>' || c == '<') {
      // "2>file", "2>&1": a lone digit before the sign belongs to it.
      if (in_word && w.text.size() == 1 && is_digit(w.text[0]) && pending_op.empty()) {
        w = ShellWord{};
        in_word = false;
      }
      end_word();
      std::string op(1, c);
      if (c == '>' && i + 1 < line.size() && line[i + 1] == '>') op += line[++i];
      if (i + 1 < line.size() && line[i + 1] == '&') {
        // A copy of another stream: the target is a number, not a file.
        ++i;
        while (i + 1 < line.size() && is_digit(line[i + 1])) ++i;
        continue;
      }
      pending_op = op;
      continue;
    }
    bool naming = cur.words.empty() && pending_op.empty();
    if (is_blank(c) || c == ',' || c == ';' || c == '=' || (naming && c == '/' && in_word)) {
      end_word();
      if (c == '/') {
        w.text += c;
        in_word = true;
      }
      continue;
    }
    if (c == '@' && naming && !in_word) continue;  // "@" only silences the command's echo
    if (c == '%' || c == '!') w.expanded = true;
    w.text += c;
    in_word = true;
  }
  end_command();
  return out;
}

}  // namespace orvantis::tools::internal
