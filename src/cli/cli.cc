/*
 * Turns the parsed command into an exit code. The arguments go through parse, and the resulting
 * kind either prints a text, runs a task or login, or gives nullopt, on which the caller goes on
 * to start the app.
 */
#include "cli/cli.h"

#include <cstdio>

#include "cli/args.h"
#include "common/error.h"
#include "common/log.h"

#ifndef ORVANTIS_VERSION
#define ORVANTIS_VERSION "0.0.0"
#endif

namespace orvantis::cli {

std::optional<int> main(const std::vector<std::string>& args) {
  Command c = parse(args);
  try {
    switch (c.kind) {
      case Command::APP:
        return std::nullopt;
      case Command::HELP:
        std::fputs(usage().c_str(), stdout);
        return EXIT_DONE;
      case Command::VERSION:
        std::fputs("orvantis " ORVANTIS_VERSION "\n", stdout);
        return EXIT_DONE;
      case Command::USAGE_ERROR:
        log::print_err("orvantis：" + c.error + "\n用 orvantis --help 看用法。");
        return EXIT_USAGE;
      case Command::RUN:
        return run_task(c.run);
      case Command::LOGIN:
        return login();
    }
  } catch (const std::exception& e) {
    log::print_err("✗ " + describe(e));
  } catch (...) {
    log::print_err("✗ 未知错误");
  }
  // Reached after a caught exception, since every kind returns from inside the switch.
  return EXIT_FAILED;
}

}  // namespace orvantis::cli
