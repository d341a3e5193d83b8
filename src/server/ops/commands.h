// orvantis-server's command line: `init`, `serve` and the operator commands, each a
// short script over the configuration, the storage and the accounts. Output goes
// to standard output, problems to standard error with a non-zero exit status.
#pragma once

#include <string>
#include <vector>

namespace orvantis::server::ops {

// Runs the command line (without the program name); returns the exit status.
int main(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace orvantis::server::ops
