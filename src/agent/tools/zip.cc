// The workspace archive behind the page's "download all" button. Every walked file is
// packed under its relative path ("/" between components) and its modification time.
// The archive is written to a private temporary file rather than built in memory, and
// the bridge sends the file and deletes it.
//
// Each file is opened only when libzip comes to it, and beneath the workspace, so that
// a link swapped in after the walk cannot bring in anything from outside, and a large
// workspace never holds more than one file open.
//
// Cost: a file whose first block does not shrink (pictures, archives, media) is stored
// as it is rather than deflated for nothing. Files up to WHOLE_LIMIT are deflated whole
// with libdeflate, about twice as fast as zlib at the same level, and handed to libzip
// already compressed; larger ones stream through libzip's own deflate in small chunks.
// Memory stays bounded by WHOLE_LIMIT, whatever the size of the workspace.
#include "agent/tools/tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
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

constexpr std::size_t PROBE = 64 << 10;        // the first block that decides store or deflate
constexpr std::size_t WHOLE_LIMIT = 8 << 20;   // deflated whole in memory up to this size
constexpr int LEVEL = 6;                       // the usual deflate level

struct Member {
  std::string absolute;
  std::string name;
  std::uintmax_t size;
  std::int64_t mtime;
  bool store = false;  // the first block did not shrink
};

struct Compressors {
  libdeflate_compressor* probe = libdeflate_alloc_compressor(1);
  libdeflate_compressor* whole = libdeflate_alloc_compressor(LEVEL);
  libdeflate_compressor* none = libdeflate_alloc_compressor(0);  // stored blocks only
  Compressors() {
    if (!probe || !whole || !none) throw std::bad_alloc();
  }
  ~Compressors() {
    libdeflate_free_compressor(probe);
    libdeflate_free_compressor(whole);
    libdeflate_free_compressor(none);
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;
};

// Reads up to `limit` bytes; fewer only at the end of the file.
std::string read_up_to(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Whether deflating this block would save at least 3 %; a quick level decides.
bool shrinks(libdeflate_compressor* c, std::string_view block) {
  if (block.size() < 64) return true;  // too little to judge; deflate costs nothing here
  std::string out(block.size() - block.size() / 32, '\0');
  return libdeflate_deflate_compress(c, block.data(), block.size(), out.data(), out.size()) != 0;
}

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

// One member's data for libzip, produced when libzip comes to it and dropped when it is
// done with it. A streamed member is read from the open file in libzip's chunks; a
// whole member is read and deflated at once and handed over compressed, with its
// checksum, so libzip only copies it.
struct FileSource {
  const LocalTools& tools;
  const Member& member;
  Compressors& compressors;
  bool whole;
  fs::File file;
  std::string packed;  // a whole member's deflated bytes
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::size_t offset = 0;
  bool prepared = false;  // `packed` holds the member
  bool known = false;     // its sizes and checksum are known (they outlive `packed`)
  zip_error_t error;

  int open() {
    try {
      file = tools.open_resolved(member.absolute, O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error& e) {
      return e.code().value();
    } catch (const ToolError&) {
      return EXDEV;  // the path now leads out of the workspace
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
  }

  // Reads and deflates a whole member (at most the size the walk saw, so the memory
  // stays bounded when a file grows meanwhile).
  int prepare() {
    if (prepared) return 0;
    if (int err = open()) return err;
    std::string raw;
    try {
      raw = read_up_to(file.get(), static_cast<std::size_t>(std::min<std::uintmax_t>(member.size, WHOLE_LIMIT)));
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    file = fs::File();
    size = raw.size();
    crc = libdeflate_crc32(0, raw.data(), raw.size());
    packed.resize(libdeflate_deflate_compress_bound(compressors.whole, raw.size()));
    std::size_t n = libdeflate_deflate_compress(compressors.whole, raw.data(), raw.size(), packed.data(), packed.size());
    if (n == 0 || n >= raw.size()) {
      // The first block promised more than the whole gave: stored blocks inside deflate.
      packed.resize(libdeflate_deflate_compress_bound(compressors.none, raw.size()));
      n = libdeflate_deflate_compress(compressors.none, raw.data(), raw.size(), packed.data(), packed.size());
    }
    packed.resize(n);
    packed_size = n;
    prepared = known = true;
    return 0;
  }
};

zip_int64_t read_member(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      int err = s->whole ? s->prepare() : s->open();
      s->offset = 0;
      if (err == 0) return 0;
      zip_error_set(&s->error, ZIP_ER_OPEN, err);
      return -1;
    }
    case ZIP_SOURCE_READ: {
      if (s->whole) {
        std::size_t n = std::min<std::size_t>(len, s->packed.size() - s->offset);
        std::memcpy(data, s->packed.data() + s->offset, n);
        s->offset += n;
        return static_cast<zip_int64_t>(n);
      }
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
      std::string().swap(s->packed);  // assigning an empty string would keep the capacity
      s->prepared = false;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = zip_time(s->member.mtime);
      st->valid |= ZIP_STAT_MTIME;
      if (!s->whole) {
        // The size found by the walk; libzip records what it actually reads.
        st->size = s->member.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      // libzip asks before opening and again after closing; the second answer comes
      // from what the first reading found.
      if (int err = s->known ? 0 : s->prepare()) {
        zip_error_set(&s->error, ZIP_ER_OPEN, err);
        return -1;
      }
      st->size = s->size;
      st->comp_size = s->packed_size;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->crc;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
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

zip_source_t* member_source(zip_t* za, const LocalTools& tools, const Member& m, Compressors& c, bool whole) {
  auto* state = new FileSource{tools, m, c, whole, fs::File(), {}, 0, 0, 0, 0, false, false, {}};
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

void pack(const std::string& file, const LocalTools& tools, const std::vector<Member>& members,
          const ZipProgress& progress) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string msg = fmt::format("cannot create archive: {}", zip_error_strerror(&e));
    zip_error_fini(&e);
    throw std::runtime_error(msg);
  }
  Compressors compressors;
  for (const Member& m : members) {
    bool whole = !m.store && m.size <= WHOLE_LIMIT;
    zip_source_t* src = member_source(za, tools, m, compressors, whole);
    if (!src) fail(za, m.absolute);
    zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(za, m.absolute);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // A whole member comes deflated already and keeps the method it says it has.
    int method = m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if ((!whole && zip_set_file_compression(za, i, method, m.store ? 0 : LEVEL) < 0) ||
        zip_file_set_mtime(za, i, zip_time(m.mtime), 0) < 0)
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
    members.push_back({f.absolute.string(), std::move(name), f.size, f.mtime});
    return true;
  });
  // Store or deflate, from each file's first block. libzip wants the method before it
  // writes anything. A file that cannot be read now is left to the packing, which
  // reports it.
  {
    Compressors c;
    for (Member& m : members) {
      if (m.size == 0) m.store = true;
      if (m.size < 64) continue;
      try {
        fs::File f = open_resolved(m.absolute, O_RDONLY | O_NONBLOCK);
        m.store = !shrinks(c.probe, read_up_to(f.get(), PROBE));
      } catch (const std::exception&) {
      }
    }
  }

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
      pack(file, *this, members, progress);
    }
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
  return Archive{file, members.size()};
}

}  // namespace orvantis::tools
