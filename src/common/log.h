// Printing diagnostics. There is no logging framework: lines go to standard output or
// standard error, which the launcher copies into the log file. Each call writes the
// whole line and its line break in one piece and flushes, from any thread.
#pragma once

#include <string_view>

namespace orvantis::log {

void print(std::string_view line);
void print_err(std::string_view line);

}  // namespace orvantis::log
