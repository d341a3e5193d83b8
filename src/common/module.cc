// Finding a module in the places an installation puts it; the opening itself is the
// platform layer's. Modules are never closed.
#include "common/module.h"

#include <filesystem>

#include "common/fs.h"
#include "platform/platform.h"

namespace orvantis::module {

namespace stdfs = std::filesystem;

Loaded load(const std::string& file_name, const char* symbol) {
  stdfs::path dir = fs::executable_dir();
  if (dir.empty()) return {nullptr, "the program's own folder is unknown, so " + file_name + " cannot be found"};
  const stdfs::path places[] = {dir / file_name, dir.parent_path() / "lib" / "orvantis" / file_name};
  Loaded out;
  for (const stdfs::path& p : places) {
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) continue;
    out = {};
    out.entry = platform::open_module(p, symbol, out.error);
    if (out.entry) return out;
  }
  if (out.error.empty())
    out.error = file_name + " is neither in " + places[0].parent_path().string() + " nor in " +
                places[1].parent_path().string();
  return out;
}

}  // namespace orvantis::module
