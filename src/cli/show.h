// What a task shows on the terminal: the reply's text on standard output as it
// arrives, everything else (tool calls, their live output and results, notes, the
// approval questions) as short lines on standard error; or, with --json, every event
// as one JSON line on standard output.
#pragma once

#include <string>

#include "common/json.h"

namespace orvantis::cli {

class Printer {
 public:
  // `json`: events as JSON lines. `one_screen`: standard output and standard error
  // reach the same terminal, so a line on one starts on a fresh line of the other.
  Printer(bool json, bool one_screen) : json_(json), one_screen_(one_screen) {}

  // An event of the task as the page's stream carries it.
  void event(const Json& e);
  // A line for the person at the terminal (standard error, also with --json).
  void note(const std::string& line);
  // A question on standard error; the answer typed after it ends its line.
  void ask(const std::string& question);

 private:
  void out(const std::string& text);  // standard output
  void err(const std::string& text);  // standard error
  void fresh_line();                  // ends an open line of the other stream

  bool json_;
  bool one_screen_;
  bool out_open_ = false;  // standard output's last character was not a line break
  bool err_open_ = false;
  std::string last_error_;  // a failure reaches the stream twice: as it happens and as the end
};

// The card title of a tool, as the page shows it ("执行命令", "写入文件", "server · tool").
std::string tool_title(const std::string& name);

// The approval question for an approval_request event: the level, the title and label,
// the change a file call will make (its diff, or what stands for it), and the answers
// it takes.
std::string approval_question(const Json& request);

}  // namespace orvantis::cli
