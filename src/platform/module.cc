// Loadable modules: dlopen wherever there is POSIX, LoadLibrary on Windows.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvantis::platform {

void* open_module(const std::filesystem::path& file, const char* symbol, std::string& error) {
#if defined(_WIN32)
  HMODULE h = LoadLibraryW(file.c_str());
  if (!h) {
    error = "LoadLibrary failed for " + file.string() + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  void* entry = reinterpret_cast<void*>(GetProcAddress(h, symbol));
#else
  // RTLD_LOCAL: nothing of the module's can stand in for a function of the program's.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    error = e ? e : "dlopen failed for " + file.string();
    return nullptr;
  }
  void* entry = ::dlsym(h, symbol);
#endif
  if (!entry) error = std::string(symbol) + " not found in " + file.string();
  return entry;
}

}  // namespace orvantis::platform
