// orvantis-server: the control plane an operator runs for the desktop app.
#include <string>
#include <vector>

#include "server/ops/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvantis::server::ops::main(args);
}
