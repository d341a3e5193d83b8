// What the command line asks for, read from the arguments without touching anything,
// and the commands that do it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvantis::cli {

struct RunOptions {
  std::vector<std::string> prompt;  // the words of the prompt, or "-" for standard input
  std::optional<std::string> workspace;
  std::optional<std::string> mode;
  bool new_conversation = false;
  std::optional<std::string> conversation;
  bool json = false;
  std::optional<long long> max_turns;
};

struct Command {
  enum Kind { APP, HELP, VERSION, RUN, LOGIN, USAGE_ERROR } kind = APP;
  RunOptions run;
  std::string error;  // for USAGE_ERROR, in the user's words
};

// Reads the arguments. Arguments a desktop adds when it starts a program (macOS's
// "-psn_…") are dropped first.
Command parse(const std::vector<std::string>& args);

// The usage text.
std::string usage();

}  // namespace orvantis::cli

namespace orvantis::cli {

// The commands (task.cc, login.cc). Each gives its exit code and never throws.
int run_task(const RunOptions& opts);
int login();

// Ctrl+C and the terminate signal while a command runs, taken on a thread of its own:
// the first calls `first` on that thread (until it is set, the process ends at once, as
// there is nothing to save yet); a second ends the process at once. Ending at once is
// exit code 130, with the programs the process started killed. Stops listening when it
// goes.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  void on_first(std::function<void()> first);

 private:
  std::mutex lock_;
  std::function<void()> first_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace orvantis::cli
