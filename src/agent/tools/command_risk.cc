// Judging a shell command by what it runs. The plain patterns of risk.cc are easy to
// dodge (a tab for the space, r''m, $(printf rm), an interpreter given the deletion as
// code), so the command is read the way a shell reads it (command_parse.cc), once as a POSIX shell and once as
// cmd.exe, and each simple command is judged by its words after quote removal:
//
// - its name is built by an expansion ($(…), `…`, $VAR, a glob), or the line cannot
//   be read at all: what runs cannot be told;
// - its name is a known destroyer (rm, shred, truncate, dd, mkfs…, del, rd /s…), or a
//   destroying use of a common tool (find -delete, chmod -R, git clean, …);
// - it is an interpreter given code inline (python -c, perl -e, sh -c, eval, …) or
//   reading it from its input (curl … | sh, a here-document), or it runs a script on a
//   line that also downloads something;
// - a wrapper (env, nice, timeout, xargs, find -exec, npx, …) runs one of the above;
// - it writes (a redirection, tee, cp…) into a .git folder, to a place an expansion
//   decides, or, when the tools are confined, outside the workspace.
//
// A word inside a quoted argument is no command: git commit -m "rm it" stays "modify".
#include "agent/tools/internal.h"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/tools/command_parse.h"
#include "agent/tools/tools.h"
#include "common/text.h"

namespace orvantis::tools::internal {

namespace {

using internal::ShellWord;
using internal::SimpleCommand;
using internal::SplitLine;
using Words = std::vector<ShellWord>;

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Programs whose every use can destroy files, disks or data.
constexpr std::string_view DESTROYERS[] = {
    "rm", "rmdir", "unlink", "shred", "truncate", "dd", "wipefs", "srm", "rimraf", "mke2fs", "mkswap",
    "blkdiscard", "fdisk", "sfdisk", "parted", "sgdisk", "shutdown", "reboot", "halt", "poweroff", "kill",
    "pkill", "killall", "su", "sudo", "doas", "trash", "trash-put",
    // cmd.exe and PowerShell
    "del", "erase", "format", "diskpart", "sdelete", "fsutil", "vssadmin", "bcdedit", "takeown", "icacls",
    "cacls", "wmic", "ri", "iex", "invoke-expression", "format-volume", "clear-disk", "initialize-disk",
    "clear-content", "clc", "mshta", "rundll32", "regsvr32", "wsl"};

// Wrappers that run the rest of their words as a command, after their own options.
constexpr std::string_view WRAPPERS[] = {"nohup", "setsid", "time", "nice", "ionice", "stdbuf", "timeout", "env",
                                         "command", "builtin", "exec", "busybox", "npx", "pnpx", "bunx",
                                         "unbuffer", "caffeinate", "chronic", "start"};

// Programs that only read the paths they are given (a path into .git is fine there).
constexpr std::string_view READERS[] = {"cat", "less", "more", "head", "tail", "ls", "stat", "file", "wc",
                                        "grep", "egrep", "fgrep", "rg", "ag", "find", "tree", "du", "diff",
                                        "cmp", "md5sum", "sha1sum", "sha256sum", "git", "echo", "printf", "type",
                                        "dir", "test", "[", "[["};

// Words that open or close a compound command; the command proper follows them.
constexpr std::string_view RESERVED[] = {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done",
                                         "while", "until", "esac"};

// The command's name as compared: lower case (some systems ignore the case of file
// names), without its folder, and without a Windows program suffix.
std::string command_name(const std::string& word) {
  std::string n = text::to_lower_ascii(word);
  std::size_t slash = n.find_last_of("/\\");
  if (slash != std::string::npos && slash + 1 < n.size()) n = n.substr(slash + 1);
  for (std::string_view suffix : {".exe", ".com", ".bat", ".cmd"}) {
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      n.resize(n.size() - suffix.size());
      break;
    }
  }
  return n;
}

bool is_dash_option(const ShellWord& w) { return w.text.size() > 1 && w.text[0] == '-'; }

bool has_word(const Words& w, std::size_t from, std::initializer_list<std::string_view> any) {
  for (std::size_t i = from; i < w.size(); ++i) {
    std::string t = text::to_lower_ascii(w[i].text);
    for (std::string_view a : any) {
      if (t == a) return true;
    }
  }
  return false;
}

// How an interpreter takes inline code: the short flags that give it (bundled flags
// included, as in "perl -lne"), the flags whose value follows them (attached, or the
// next word for those in `value_next`), and the long forms.
struct Interpreter {
  std::string_view inline_flags;
  std::string_view value_rest;  // the rest of the word is the value ("-MFile::Path")
  std::string_view value_next;  // the value is the rest of the word, or the next word
  std::array<std::string_view, 2> inline_long;  // empty entries unused
  bool stdin_without_script;  // with no script named, the code comes from its input
  char module_flag = 0;       // runs a named module instead ("python -m venv")
  bool dash_v_is_version = true;
};

std::optional<Interpreter> interpreter(const std::string& name) {
  auto numbered = [&](std::string_view base) {
    if (!starts_with(name, base)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  };
  if (numbered("python") || numbered("pypy") || name == "py") return Interpreter{"c", "", "WXQ", {}, true, 'm', false};
  if (numbered("perl")) return Interpreter{"eE", "MmIixdDCl0", "", {}, true};
  if (numbered("ruby")) return Interpreter{"e", "", "rICEFTWx", {}, true};
  if (name == "node" || name == "nodejs") {
    return Interpreter{"ep", "", "r", {"--eval", "--print"}, true};
  }
  if (name == "bun") return Interpreter{"e", "", "r", {"--eval", "--print"}, false};
  if (name == "deno") return Interpreter{"", "", "", {"eval"}, false};
  if (name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh" || name == "mksh" ||
      name == "ash" || name == "fish" || name == "csh" || name == "tcsh") {
    return Interpreter{"cs", "", "oO", {"--command"}, true, 0, false};
  }
  if (numbered("php")) return Interpreter{"rBRE", "", "dcfzt", {"--run"}, false};
  if (numbered("lua") || name == "luajit") return Interpreter{"e", "", "l", {}, false};
  if (name == "rscript" || name == "osascript" || name == "expect") return Interpreter{"ec", "", "", {}, false};
  return std::nullopt;
}

enum class Verdict { SAFE, DANGER };

class Judge {
 public:
  explicit Judge(const RiskContext& where) : where_(where) {
    if (!where_.workspace.empty()) cwd_ = where_.workspace.lexically_normal();
  }

  bool line(const SplitLine& split) {
    for (const SimpleCommand& c : split.commands) {
      if (command(c.words, 0)) return true;
      for (const internal::ShellRedirect& r : c.redirects) {
        if (writes(r) && !write_target_ok(r.target)) return true;
      }
    }
    return downloads_ && runs_script_;
  }

 private:
  static bool writes(const internal::ShellRedirect& r) {
    if (r.op == ">&") {
      // ">&2" copies a stream; ">&file" writes the file.
      const std::string& t = r.target.text;
      return !(t == "-" || (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })));
    }
    return r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>" || r.op == "<>";
  }

  // Whether writing to `target` is fine: not built by an expansion, not into .git,
  // and inside the workspace when the tools are confined to it.
  bool write_target_ok(const ShellWord& target) const {
    if (target.expanded) return false;
    std::string t = target.text;
    std::string lower = text::to_lower_ascii(t);
    for (std::string_view dev : {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty", "nul", "con"}) {
      if (lower == dev) return true;
    }
    if (starts_with(lower, "/dev/fd/")) return true;
    if (into_git(t, true)) return false;
    if (where_.workspace.empty() || !where_.confined) return true;
    std::replace(t.begin(), t.end(), '\\', '/');
    bool drive = t.size() >= 2 && t[1] == ':' && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    if (drive && !IS_WINDOWS) return false;
    stdfs::path p = fs::u8path(t);
    if (!p.is_absolute() && !p.has_root_path()) {
      if (!cwd_) return false;
      p = *cwd_ / p;
    }
    return inside(p.lexically_normal(), where_.workspace.lexically_normal());
  }

  static bool inside(const stdfs::path& p, const stdfs::path& root) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
      if (r->empty()) continue;
      if (q == p.end() || *q != *r) return false;
    }
    return true;
  }

  // A path with a component ".git" (any case); with `last_too` also when that is the
  // last component, which a write would replace.
  static bool into_git(std::string t, bool last_too) {
    std::replace(t.begin(), t.end(), '\\', '/');
    std::vector<std::string> parts = text::split(t, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (text::to_lower_ascii(text::trim(parts[i])) != ".git") continue;
      bool more = false;
      for (std::size_t j = i + 1; j < parts.size(); ++j) more = more || !parts[j].empty();
      if (more || last_too) return true;
    }
    return false;
  }

  // The words from `at` on as one command; true when it is danger.
  bool command(const Words& w, std::size_t at) {
    if (++depth_ > 32) return true;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    while (at < w.size() && !w[at].expanded && one_of(text::to_lower_ascii(w[at].text), RESERVED)) ++at;
    if (at >= w.size()) return false;
    const ShellWord& head = w[at];
    std::string lower_head = text::to_lower_ascii(head.text);
    if (lower_head == "for" || lower_head == "select" || lower_head == "case" || lower_head == "function") {
      return false;  // a loop's or a choice's head, or a function's name: no command runs here
    }
    if (lower_head == "[" || lower_head == "[[") return false;
    if (head.expanded) return true;
    std::string name = command_name(head.text);
    if (head.text.find('/') != std::string::npos || head.text.find('\\') != std::string::npos) runs_script_ = true;
    if (one_of(name, DESTROYERS) || starts_with(name, "mkfs") || starts_with(name, "remove-")) return true;
    if (name == "curl" || name == "wget" || name == "invoke-webrequest" || name == "iwr" || name == "irm" ||
        name == "invoke-restmethod") {
      downloads_ = true;
    }
    std::size_t args = at + 1;
    if (one_of(name, WRAPPERS)) return wrapped(name, w, args);
    if (name == "xargs") return xargs(w, args);
    if (name == "find") return find(w, args);
    if (name == "git") return git(w, args);
    if (name == "chmod" || name == "chown" || name == "chgrp") return recursive(w, args) || true_floor(name);
    if (name == "rd" || name == "rmdir") return true;
    if (name == "rsync" && has_word(w, args, {"--delete", "--remove-source-files", "--delete-after",
                                              "--delete-before", "--delete-during", "--delete-excluded"})) {
      return true;
    }
    if (name == "robocopy" && has_word(w, args, {"/mir", "/purge", "/move", "/mov"})) return true;
    if (name == "cipher" && has_word(w, args, {"/w"})) return true;
    if (name == "eval") return true;
    if (name == "watch") return args < w.size();  // runs its words through sh -c
    if (name == "ssh") return remote_command(w, args);
    if (name == "source" || name == ".") return source(w, args);
    if (name == "cmd") return has_word(w, args, {"/c", "/k", "/r"});
    if (name == "powershell" || name == "pwsh" || name == "powershell_ise") return powershell(name, w, args);
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") return awk(w, args);
    if (name == "cd" || name == "pushd" || name == "chdir") {
      change_dir(w, args);
      return false;
    }
    if (std::optional<Interpreter> in = interpreter(name)) {
      if (inline_code(*in, w, args)) return true;
    }
    if (writes_arguments(name, w, args)) return true;
    return false;
  }

  // chmod and chown are always danger through the patterns; chgrp only recursively.
  static bool true_floor(const std::string& name) { return name != "chgrp"; }

  static bool recursive(const Words& w, std::size_t from) {
    for (std::size_t i = from; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      if (t == "--recursive") return true;
      if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('R') != std::string::npos) return true;
    }
    return false;
  }

  bool wrapped(const std::string& name, const Words& w, std::size_t i) {
    if (name == "command" || name == "builtin") {
      if (has_word(w, i, {"-v", "-V"})) return false;  // only says what the name is
    }
    if (name == "busybox") return command(w, i);
    if (name == "start") {
      // cmd.exe's start: options, then an optional quoted title, then the program.
      while (i < w.size() && w[i].text.size() > 1 && w[i].text[0] == '/') ++i;
      return command(w, i);
    }
    bool timeout_duration = name == "timeout";
    while (i < w.size()) {
      const std::string& t = w[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (name == "env") {
        if (t == "-S" || starts_with(t, "-S") || starts_with(t, "--split-string")) return true;  // a command line as text
        if (t == "-u" || t == "--unset" || t == "-C" || t == "--chdir") {
          i += 2;
          continue;
        }
        if (t.find('=') != std::string::npos && t[0] != '-') {
          ++i;
          continue;
        }
      }
      if (name == "npx" || name == "pnpx" || name == "bunx") {
        if (t == "-c" || starts_with(t, "--call")) return true;  // a command line as text
        if (t == "-p" || t == "--package") {
          i += 2;
          continue;
        }
      }
      if (is_dash_option(w[i])) {
        bool takes_value = (name == "nice" && t == "-n") || (name == "ionice" && (t == "-c" || t == "-n")) ||
                           (name == "stdbuf" && (t == "-i" || t == "-o" || t == "-e")) ||
                           (name == "timeout" && (t == "-s" || t == "-k" || t == "--signal" || t == "--kill-after")) ||
                           (name == "exec" && t == "-a");
        i += takes_value ? 2 : 1;
        continue;
      }
      if (timeout_duration) {
        timeout_duration = false;
        ++i;
        continue;
      }
      break;
    }
    return command(w, i);
  }

  bool xargs(const Words& w, std::size_t i) {
    while (i < w.size() && is_dash_option(w[i])) {
      const std::string& t = w[i].text;
      bool takes_value = t == "-I" || t == "-n" || t == "-P" || t == "-d" || t == "-E" || t == "-L" || t == "-s" ||
                         t == "-a" || t == "--delimiter" || t == "--arg-file" || t == "--max-args" ||
                         t == "--max-procs" || t == "--replace";
      i += takes_value ? 2 : 1;
    }
    return command(w, i);
  }

  bool find(const Words& w, std::size_t i) {
    for (; i < w.size(); ++i) {
      std::string t = text::to_lower_ascii(w[i].text);
      if (t == "-delete" || t == "-fdelete") return true;
      if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
        Words sub;
        for (++i; i < w.size() && w[i].text != ";" && w[i].text != "+"; ++i) sub.push_back(w[i]);
        if (command(sub, 0)) return true;
      }
    }
    return false;
  }

  bool git(const Words& w, std::size_t i) {
    // Options before the subcommand; "-c alias.x=!…" defines a shell command.
    while (i < w.size() && is_dash_option(w[i])) {
      const std::string& t = w[i].text;
      if (t == "-c" && i + 1 < w.size()) {
        if (w[i + 1].text.find('!') != std::string::npos || w[i + 1].expanded) return true;
        i += 2;
        continue;
      }
      if (t == "-C") {
        i += 2;
        continue;
      }
      ++i;
    }
    if (i >= w.size()) return false;
    if (w[i].expanded) return true;
    std::string sub = text::to_lower_ascii(w[i].text);
    std::size_t a = i + 1;
    if (sub == "clean" || sub == "push" || sub == "filter-branch" || sub == "filter-repo") return true;
    if (sub == "reset") return has_word(w, a, {"--hard", "--merge", "--keep"});
    if (sub == "checkout" || sub == "switch") return has_word(w, a, {"-f", "--force", "--", ".", "--discard-changes"});
    if (sub == "restore") return !has_word(w, a, {"--staged", "-S"}) || has_word(w, a, {"--worktree", "-W"});
    if (sub == "rm") return !has_word(w, a, {"--cached"});
    if (sub == "stash") return has_word(w, a, {"drop", "clear"});
    if (sub == "branch") return has_word(w, a, {"-D", "--delete"}) && (has_word(w, a, {"-D", "--force", "-f"}));
    if (sub == "reflog") return has_word(w, a, {"expire", "delete"});
    if (sub == "gc") {
      for (std::size_t k = a; k < w.size(); ++k) {
        if (starts_with(w[k].text, "--prune")) return true;
      }
    }
    if (sub == "update-ref") return has_word(w, a, {"-d"});
    if (sub == "config" || sub == "submodule") {
      for (std::size_t k = a; k < w.size(); ++k) {
        if (w[k].text.find('!') != std::string::npos) return true;
      }
    }
    return false;
  }

  // ssh with a command after the host runs that command there, as text.
  static bool remote_command(const Words& w, std::size_t i) {
    constexpr std::string_view WITH_VALUE = "BbcDEeFIiJLlmOoPpQRSWw";
    bool host = false;
    for (; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      if (!host && t.size() == 2 && t[0] == '-' && WITH_VALUE.find(t[1]) != std::string_view::npos) {
        ++i;
        continue;
      }
      if (!host && is_dash_option(w[i])) continue;
      if (host) return true;
      host = true;
    }
    return false;
  }

  bool source(const Words& w, std::size_t i) {
    if (i >= w.size()) return true;  // reads its input
    const ShellWord& file = w[i];
    if (file.expanded || file.text == "-" || starts_with(file.text, "/dev/")) return true;
    runs_script_ = true;
    return false;
  }

  bool powershell(const std::string& name, const Words& w, std::size_t i) {
    bool named_file = false;
    for (; i < w.size(); ++i) {
      std::string t = text::to_lower_ascii(w[i].text);
      if (!t.empty() && (t[0] == '-' || t[0] == '/') && t.size() > 1) {
        std::string flag = t.substr(1);
        auto abbreviates = [&](std::string_view full, std::size_t least) {
          return flag.size() >= least && full.substr(0, flag.size()) == flag;
        };
        if (abbreviates("command", 1) || abbreviates("encodedcommand", 1) || flag == "ec" || flag == "enc") {
          return true;
        }
        if (abbreviates("file", 1)) {
          named_file = true;
          runs_script_ = true;
          break;
        }
        if (flag == "version" || flag == "help" || flag == "?" || flag == "h") return false;
        if (abbreviates("executionpolicy", 2) || abbreviates("workingdirectory", 1) ||
            abbreviates("configurationname", 4) || abbreviates("windowstyle", 1) ||
            abbreviates("outputformat", 1) || abbreviates("inputformat", 2)) {
          ++i;
        }
        continue;
      }
      // A bare word: Windows PowerShell runs it as a command, PowerShell 7 as a script.
      if (name == "pwsh") {
        named_file = true;
        runs_script_ = true;
        break;
      }
      return true;
    }
    return !named_file;
  }

  static bool awk(const Words& w, std::size_t i) {
    for (; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      if (t == "-f" || starts_with(t, "--file")) return false;  // the program is a file
      if (t == "-F" || t == "-v") {
        ++i;
        continue;
      }
      if (is_dash_option(w[i])) continue;
      // The program: danger when it runs commands or writes through a pipe.
      if (t.find("system") != std::string::npos) return true;
      for (std::size_t p = t.find('|'); p != std::string::npos; p = t.find('|', p + 1)) {
        std::size_t q = t.find_first_not_of(" \t", p + 1);
        if (q != std::string::npos && (t[q] == '"' || t[q] == '&')) return true;
      }
      if (t.find("getline") != std::string::npos && t.find('"') != std::string::npos) return true;
      return false;
    }
    return false;
  }

  void change_dir(const Words& w, std::size_t i) {
    while (i < w.size() && (w[i].text == "-P" || w[i].text == "-L" || w[i].text == "-e" || w[i].text == "/d" ||
                            w[i].text == "/D" || w[i].text == "--")) {
      ++i;
    }
    if (i >= w.size() || w[i].expanded || w[i].text == "-" || !cwd_) {
      cwd_.reset();
      return;
    }
    std::string t = w[i].text;
    std::replace(t.begin(), t.end(), '\\', '/');
    stdfs::path p = fs::u8path(t);
    cwd_ = (p.has_root_path() ? p : *cwd_ / p).lexically_normal();
  }

  bool inline_code(const Interpreter& in, const Words& w, std::size_t i) {
    bool script = false;
    for (; i < w.size(); ++i) {
      const ShellWord& word = w[i];
      const std::string& t = word.text;
      if (t == "--") {
        script = i + 1 < w.size();
        if (script && w[i + 1].expanded) return true;
        break;
      }
      for (std::string_view l : in.inline_long) {
        if (!l.empty() && (t == l || starts_with(t, std::string(l) + "="))) return true;
      }
      if (t == "--version" || t == "-V" || t == "--help" || t == "-h" || t == "-version") return false;
      if (t == "-v" && in.dash_v_is_version) return false;
      if (t == "-") return true;  // the code comes from its input
      if (t.size() > 1 && t[0] == '-' && t[1] == '-') {
        if (t.find('=') == std::string::npos && (t == "--require" || t == "--import" || t == "--loader" ||
                                                 t == "--rcfile" || t == "--init-file")) {
          ++i;
        }
        continue;
      }
      if (t.size() > 1 && t[0] == '-') {
        for (std::size_t k = 1; k < t.size(); ++k) {
          char c = t[k];
          if (in.inline_flags.find(c) != std::string_view::npos) return true;
          if (in.value_rest.find(c) != std::string_view::npos) {
            if (c == 'l' || c == '0') {
              while (k + 1 < t.size() && t[k + 1] >= '0' && t[k + 1] <= '9') ++k;
              continue;
            }
            break;
          }
          if (in.value_next.find(c) != std::string_view::npos) {
            if (k + 1 == t.size()) ++i;
            break;
          }
          if (c == in.module_flag) return false;  // a named module runs, no inline code
        }
        continue;
      }
      // The script, or for deno a subcommand.
      if (!t.empty() && std::find(in.inline_long.begin(), in.inline_long.end(), t) != in.inline_long.end()) return true;
      if (word.expanded) return true;
      script = true;
      break;
    }
    if (script) {
      runs_script_ = true;
      return false;
    }
    return in.stdin_without_script;
  }

  // Commands that write to the paths they are given: the destination (or every file,
  // for tee) is judged like a redirection's target. Any other command given a path
  // into .git is danger unless it only reads.
  bool writes_arguments(const std::string& name, const Words& w, std::size_t i) {
    std::vector<const ShellWord*> plain;
    const ShellWord* target_dir = nullptr;
    for (std::size_t k = i; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      if ((t == "-t" || t == "--target-directory") && k + 1 < w.size()) {
        target_dir = &w[++k];
        continue;
      }
      if (starts_with(t, "--target-directory=")) continue;
      if (is_dash_option(w[k])) continue;
      plain.push_back(&w[k]);
    }
    std::vector<const ShellWord*> written;
    if (name == "tee") written = plain;
    if (name == "cp" || name == "mv" || name == "install" || name == "ln" || name == "rsync" || name == "copy" ||
        name == "move" || name == "xcopy" || name == "robocopy") {
      if (target_dir) {
        written.push_back(target_dir);
      } else if (plain.size() >= 2) {
        written.push_back(plain.back());
      }
    }
    for (const ShellWord* t : written) {
      if (!write_target_ok(*t)) return true;
    }
    if (one_of(name, READERS)) return false;
    for (std::size_t k = i; k < w.size(); ++k) {
      if (into_git(w[k].text, false)) return true;
    }
    return false;
  }

  const RiskContext& where_;
  std::optional<stdfs::path> cwd_;  // where the next command runs; unknown once a cd is
  bool downloads_ = false;          // the line runs curl, wget or the like
  bool runs_script_ = false;        // the line runs a script file
  int depth_ = 0;
};

}  // namespace

bool command_is_danger(const std::string& cmd, const RiskContext& where) {
  SplitLine posix = internal::split_posix(cmd);
  // Where the shell reads cmd.exe syntax, a line that is not POSIX syntax is nothing
  // unusual; its words are still judged, as tools from a POSIX world may be installed.
  if (!posix.ok && !where.cmd_syntax) return true;
  if (Judge(where).line(posix)) return true;
  return where.cmd_syntax && Judge(where).line(internal::split_cmd(cmd));
}


}  // namespace orvantis::tools::internal
