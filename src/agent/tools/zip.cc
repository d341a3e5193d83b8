// The workspace archive behind the page's "download all" button. Every walked file is
// packed under its relative path ("/" between components) and its modification time.
// The archive is written to a private temporary file rather than built in memory, and
// the bridge sends the file and deletes it.
//
// The packing itself (libzip, libdeflate) is a module opened on the first archive that
// has anything in it (zip_pack.cc); this side walks the workspace and opens each file
// for it beneath the workspace, when the packer comes to that file.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/tools/internal.h"
#include "agent/tools/zip_module.h"
#include "common/fs.h"
#include "platform/platform.h"
#include "common/module.h"

#ifndef ORVANTIS_ZIP_MODULE
#define ORVANTIS_ZIP_MODULE "orvantis-zip.so"
#endif

namespace orvantis::tools {
namespace {

// The closing record alone: a valid archive without entries. libzip writes no file at
// all for an empty archive, so this one is written by hand.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The packer, opened once by whichever thread packs first.
ZipPackEntry packer() {
  static const module::Loaded loaded = module::load(ORVANTIS_ZIP_MODULE, ZIP_PACK_ENTRY);
  if (!loaded.entry) throw ToolError("助手自带的打包组件缺失或无法载入，请重新安装助手（" + loaded.error + "）");
  return reinterpret_cast<ZipPackEntry>(loaded.entry);
}

}  // namespace

Archive LocalTools::zip_all(const ZipProgress& progress) const {
  ZipJob job;
  internal::walk(workspace_, admits(), [&](const internal::WalkedFile& f) {
    std::string name = f.relative;
    if constexpr (IS_WINDOWS) std::replace(name.begin(), name.end(), '\\', '/');
    job.members.push_back({fs::utf8(f.absolute), std::move(name), f.size, f.mtime});
    return true;
  });
  job.progress = progress;
  job.open = [this](const std::string& absolute) {
    try {
      return open_resolved(fs::u8path(absolute), O_RDONLY | platform::OPEN_NONBLOCK).release();
    } catch (const std::system_error& e) {
      return -e.code().value();
    } catch (const ToolError&) {
      return -EXDEV;  // the path now leads out of the workspace
    }
  };
  ZipPackEntry pack = job.members.empty() ? nullptr : packer();

  auto [out, file] = fs::make_temporary_file(stdfs::temp_directory_path(), "orvantis-files-", ".zip");
  try {
    if (!pack) {
      if (::write(out.get(), EMPTY_ARCHIVE.data(), static_cast<unsigned>(EMPTY_ARCHIVE.size())) !=
          static_cast<int>(EMPTY_ARCHIVE.size()))
        throw std::system_error(errno, std::generic_category(), "cannot write archive");
      out = fs::File();
    } else {
      out = fs::File();
      job.file = fs::utf8(file);
      pack(job);
    }
  } catch (...) {
    std::error_code ec;
    stdfs::remove(file, ec);
    throw;
  }
  return Archive{file, job.members.size()};
}

}  // namespace orvantis::tools
