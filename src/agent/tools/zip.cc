// The workspace archive behind the page's "download all" button. Every walked file is
// packed with deflate under its relative path ("/" between components) and its
// modification time. The archive is written to a private temporary file rather than
// built in memory: libzip streams each file through in small chunks, so the memory
// used does not grow with the workspace, and the bridge sends the file and deletes it.
// Each file is opened only when libzip comes to it, and beneath the workspace, so that
// a link swapped in after the walk cannot bring in anything from outside, and a large
// workspace never holds more than one file open.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  std::uintmax_t size;
  std::int64_t mtime;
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

// One member's data for libzip: opened on libzip's request, read in its chunks, closed
// when it is done with it.
struct FileSource {
  const LocalTools& tools;
  const Member& member;
  fs::File file;
  zip_error_t error;
};

zip_int64_t read_member(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      int err = 0;
      try {
        s->file = s->tools.open_resolved(s->member.absolute, O_RDONLY | O_NONBLOCK);
        struct stat st;
        if (::fstat(s->file.get(), &st) != 0) err = errno;
        else if (!S_ISREG(st.st_mode)) err = EINVAL;
      } catch (const std::system_error& e) {
        err = e.code().value();
      } catch (const ToolError&) {
        err = EXDEV;  // the path now leads out of the workspace
      }
      if (err == 0) return 0;
      zip_error_set(&s->error, ZIP_ER_OPEN, err);
      return -1;
    }
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(s->file.get(), data, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      s->file = fs::File();
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // The size found by the walk; libzip records what it actually reads.
      st->size = s->member.size;
      st->mtime = zip_time(s->member.mtime);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* member_source(zip_t* za, const LocalTools& tools, const Member& m) {
  auto* state = new FileSource{tools, m, fs::File(), {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, read_member, state);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
  }
  return src;
}

[[noreturn]] void fail(zip_t* za, const std::string& what) {
  std::string msg = fmt::format("{}: {}", what, zip_strerror(za));
  zip_discard(za);
  throw std::runtime_error(msg);
}

void pack(const std::string& file, const LocalTools& tools, const std::vector<Member>& members) {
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
    zip_source_t* src = member_source(za, tools, m);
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
  if (zip_close(za) < 0) fail(za, "cannot write archive");
}

}  // namespace

Archive LocalTools::zip_all() const {
  std::vector<Member> members;
  internal::walk(workspace_, admits(), [&](const internal::WalkedFile& f) {
    std::string name = f.relative;
    if constexpr (IS_WINDOWS) std::replace(name.begin(), name.end(), '\\', '/');
    members.push_back({f.absolute.string(), std::move(name), f.size, f.mtime});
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
      pack(file, *this, members);
    }
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
  return Archive{file, members.size()};
}

}  // namespace orvantis::tools
