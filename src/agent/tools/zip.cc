// The workspace archive behind the page's "download all" button. Every walked file is
// packed with deflate under its relative path ("/" between components) and its
// modification time. The archive is written to a private temporary file rather than
// built in memory: libzip streams each file through in small chunks, so the memory
// used does not grow with the workspace, and the bridge sends the file and deletes it.
#include "agent/tools/tools.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

#include "agent/tools/internal.h"

namespace orvantis::tools {
namespace {

// The closing record alone: a valid archive without entries. libzip writes no file at
// all for an empty archive, so this one is written by hand.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

struct Member {
  std::string absolute;
  std::string name;
  std::int64_t mtime;
  std::uintmax_t size = 0;
};

// Local time at the start of the given year, as stored in a ZIP time stamp.
std::time_t local_new_year(int year) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// ZIP time stamps cover 1980 to 2107; times outside are clamped rather than refused.
std::time_t zip_time(std::int64_t mtime) {
  static const std::time_t lo = local_new_year(1980), hi = local_new_year(2107);
  return std::clamp(static_cast<std::time_t>(mtime), lo, hi);
}

[[noreturn]] void fail(zip_t* za, const std::string& what) {
  std::string msg = fmt::format("{}: {}", what, zip_strerror(za));
  zip_discard(za);
  throw std::runtime_error(msg);
}

// libzip does the packing inside zip_close and tells only the fraction done; the files
// and bytes so far are read off the members' sizes in packing order.
struct PackProgress {
  const std::vector<Member>* members;
  std::uintmax_t total = 0;
  const ZipProgress* report;
};

void on_zip_progress(zip_t*, double done, void* state) {
  auto* p = static_cast<PackProgress*>(state);
  auto bytes = static_cast<std::uintmax_t>(done * static_cast<double>(p->total));
  std::size_t files = 0;
  std::uintmax_t sum = 0;
  for (const Member& m : *p->members) {
    if (sum + m.size > bytes) break;
    sum += m.size;
    ++files;
  }
  (*p->report)(files, bytes);
}

void pack(const std::string& file, const std::vector<Member>& members, const ZipProgress& progress) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string msg = fmt::format("cannot create archive: {}", zip_error_strerror(&e));
    zip_error_fini(&e);
    throw std::runtime_error(msg);
  }
  for (const Member& m : members) {
    zip_source_t* src = zip_source_file(za, m.absolute.c_str(), 0, -1);
    if (!src) fail(za, m.absolute);
    zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(za, m.absolute);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) < 0 || zip_file_set_mtime(za, i, zip_time(m.mtime), 0) < 0)
      fail(za, m.absolute);
  }
  PackProgress state{&members, 0, &progress};
  for (const Member& m : members) state.total += m.size;
  if (progress) zip_register_progress_callback_with_state(za, 0.01, on_zip_progress, nullptr, &state);
  if (zip_close(za) < 0) fail(za, "cannot write archive");
}

}  // namespace

Archive LocalTools::zip_all(const ZipProgress& progress) const {
  std::vector<Member> members;
  internal::walk(workspace_, admits(), [&](const internal::WalkedFile& f) {
    std::string name = f.relative;
    if constexpr (IS_WINDOWS) std::replace(name.begin(), name.end(), '\\', '/');
    members.push_back({f.absolute.string(), std::move(name), f.mtime, f.size});
    return true;
  });

  std::string file = (stdfs::temp_directory_path() / "orvantis-files-XXXXXX.zip").string();
  int fd = ::mkstemps(file.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary archive");
  try {
    if (members.empty()) {
      if (::write(fd, EMPTY_ARCHIVE.data(), EMPTY_ARCHIVE.size()) != static_cast<ssize_t>(EMPTY_ARCHIVE.size()))
        throw std::system_error(errno, std::generic_category(), "cannot write archive");
      ::close(fd);
    } else {
      ::close(fd);
      pack(file, members, progress);
    }
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
  return Archive{file, members.size()};
}

}  // namespace orvantis::tools
