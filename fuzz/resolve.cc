// Workspace confinement on arbitrary path texts, in a workspace holding the links that
// make confinement hard: one to a folder inside, one to the file system's root, one to
// itself, a dangling one pointing out, and one climbing out through "..". Whatever the
// text, `resolve` either refuses it or gives the workspace or a path below it.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/tools/tools.h"

namespace stdfs = std::filesystem;
using namespace orvantis;

namespace {

stdfs::path make_workspace() {
  std::string tmpl = (stdfs::temp_directory_path() / "orvantis-fuzz-ws-XXXXXX").string();
  stdfs::path ws = ::mkdtemp(tmpl.data());
  stdfs::create_directories(ws / "sub" / "deeper");
  stdfs::create_directory_symlink("sub", ws / "in");
  stdfs::create_directory_symlink("/", ws / "root");
  stdfs::create_symlink("loop", ws / "loop");
  stdfs::create_symlink("../../nowhere/new.txt", ws / "sub" / "dangling");
  stdfs::create_directory_symlink("../..", ws / "sub" / "up");
  return stdfs::canonical(ws);
}

struct Workspace {
  stdfs::path path = make_workspace();
  ~Workspace() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

bool inside(const stdfs::path& root, const stdfs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  static const stdfs::path& ws = workspace.path;
  static const tools::LocalTools tools(ws);
  std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    stdfs::path p = tools.resolve(raw);
    if (!inside(ws, p)) __builtin_trap();
  } catch (const tools::ToolError&) {
  } catch (const std::invalid_argument&) {
  } catch (const stdfs::filesystem_error&) {
  }
  return 0;
}
