// The seam between the workspace archive (zip.cc) and its packer, a module of its own
// (zip_pack.cc) so that libzip and libdeflate, with OpenSSL's libcrypto that libzip
// brings, are loaded by the first archive packed, not at start. The packer links
// nothing of the program's: what it needs comes in the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvantis::tools {

// As tools.h declares it; not included here, so that the packer compiles nothing of
// the event loop's.
using ZipProgress = std::function<void(std::size_t files, std::uintmax_t bytes)>;

struct ZipMember {
  std::string absolute;   // what `ZipJob::open` is given
  std::string name;       // in the archive, "/" between components
  std::uintmax_t size;    // as the walk saw it
  std::int64_t mtime;     // seconds since 1970
};

struct ZipJob {
  std::string file;                 // the archive, created empty; written over
  std::vector<ZipMember> members;   // at least one
  // Opens a member for reading (beneath the workspace): a descriptor the packer closes,
  // or minus the error number. Called on the packing thread, once to look at the
  // member's first block and once to pack it.
  std::function<int(const std::string& absolute)> open;
  ZipProgress progress;             // may be empty
};

// The module's entry: packs the job into `job.file`. Throws std::runtime_error when a
// file vanishes or cannot be read or the archive cannot be written.
using ZipPackEntry = void (*)(const ZipJob& job);
inline constexpr const char* ZIP_PACK_ENTRY = "orvantis_zip_pack";

}  // namespace orvantis::tools
