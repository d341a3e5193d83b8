// Parts of the program shipped as loadable modules beside it, opened on first use so
// that what they bring (the window toolkit, the HTTP client and its TLS stack) costs
// nothing to a process that never needs it. A module is looked for in the program's
// own folder, then in the resources folder beside it (`../lib/orvantis`), and stays
// loaded until the process ends.
#pragma once

#include <string>

namespace orvantis::module {

struct Loaded {
  void* entry = nullptr;   // the address of the entry symbol; null on failure
  std::string error;       // why it could not be loaded, as the system words it
};

// Opens the module file `file_name` (a bare file name) and looks up `symbol` in it.
// Any thread; a module already open is not opened again.
Loaded load(const std::string& file_name, const char* symbol);

}  // namespace orvantis::module
