// Module loading: dlopen on POSIX systems, LoadLibrary on Windows. Modules are opened
// with their symbols kept to themselves (RTLD_LOCAL), so nothing of theirs can
// stand in for a function of the program's, and are never closed: code of theirs may
// still run in a callback when the process ends.
#include "common/module.h"

#include <filesystem>
#include <vector>

#include "common/fs.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvantis::module {
namespace {

namespace stdfs = std::filesystem;

// Opens one file and finds `symbol` in it; the error as the system words it.
Loaded open_file(const stdfs::path& p, const char* symbol) {
  Loaded out;
#if defined(_WIN32)
  HMODULE h = LoadLibraryW(p.c_str());
  if (!h) {
    out.error = "LoadLibrary failed for " + p.string() + " (error " + std::to_string(GetLastError()) + ")";
    return out;
  }
  out.entry = reinterpret_cast<void*>(GetProcAddress(h, symbol));
#else
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    out.error = e ? e : "dlopen failed for " + p.string();
    return out;
  }
  out.entry = ::dlsym(h, symbol);
#endif
  if (!out.entry) out.error = std::string(symbol) + " not found in " + p.string();
  return out;
}

}  // namespace

Loaded load(const std::string& file_name, const char* symbol) {
  stdfs::path dir = fs::executable_dir();
  if (dir.empty()) return {nullptr, "the program's own folder is unknown, so " + file_name + " cannot be found"};
  const stdfs::path places[] = {dir / file_name, dir.parent_path() / "lib" / "orvantis" / file_name};
  Loaded out;
  for (const stdfs::path& p : places) {
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) continue;
    out = open_file(p, symbol);
    if (out.entry) return out;
  }
  if (out.error.empty())
    out.error = file_name + " is neither in " + places[0].parent_path().string() + " nor in " +
                places[1].parent_path().string();
  return out;
}

}  // namespace orvantis::module
