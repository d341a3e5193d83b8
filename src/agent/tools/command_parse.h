// A command line split into the simple commands a shell would run, for the risk rules;
// not part of the module's face. Nothing is run or expanded: each word keeps its text
// after quote and escape removal, and is marked when an expansion would decide what it
// becomes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvantis::tools::internal {

struct ShellWord {
  std::string text;       // after quote and escape removal, expansions left as written
  bool expanded = false;  // holds an unquoted or double-quoted expansion, a glob or a leading "~"
};

struct ShellRedirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", "<", "<<", "<<<", ">&", "<&"
  ShellWord target;
};

struct SimpleCommand {
  std::vector<ShellWord> words;  // leading assignments (NAME=value) left out
  std::vector<ShellRedirect> redirects;
};

struct SplitLine {
  // Every simple command, those inside substitutions and subshells included; a
  // substitution's commands come before the command whose word holds it.
  std::vector<SimpleCommand> commands;
  bool ok = true;  // false when the line is not valid shell syntax (an unclosed quote, …)
};

// The POSIX shell's reading: quotes ('…', "…", $'…'), backslash escapes, ; & && || |
// |& and new lines, subshells and groups, redirections with here-documents, $(…), `…`,
// ${…}, $((…)) and process substitutions.
SplitLine split_posix(std::string_view line);

// cmd.exe's reading: "…" quotes, ^ escapes, & && || | and parentheses, redirections,
// %VAR% and !VAR! expansions. cmd.exe accepts a quote left open, so this never fails.
SplitLine split_cmd(std::string_view line);

}  // namespace orvantis::tools::internal
