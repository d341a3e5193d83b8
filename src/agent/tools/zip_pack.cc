// The workspace archive's packer: the one place that sees libzip and libdeflate. It is
// built as a module of its own (orvantis-zip.so), which the program opens the first
// time it packs a non-empty workspace, so that a process that never packs does not load
// libzip and what it brings (OpenSSL's libcrypto among them). It links nothing of the
// program's; the walk, and opening each file beneath the workspace, stay in zip.cc and
// reach it through the job (zip_module.h).
//
// Each file is opened only when libzip comes to it, so that a link swapped in after
// the walk cannot bring in anything from outside, and a large workspace never holds
// more than one file open.
//
// Cost: a file whose first block does not shrink (pictures, archives, media) is stored
// as it is rather than deflated for nothing. Files up to WHOLE_LIMIT are deflated whole
// with libdeflate, about twice as fast as zlib at the same level, and handed to libzip
// already compressed; larger ones stream through libzip's own deflate in small chunks.
// Memory stays bounded by WHOLE_LIMIT, whatever the size of the workspace.
#include "agent/tools/zip_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvantis::tools {
namespace {

constexpr std::size_t PROBE = 64 << 10;        // the first block that decides store or deflate
constexpr std::size_t WHOLE_LIMIT = 8 << 20;   // deflated whole in memory up to this size
constexpr int LEVEL = 6;                       // the usual deflate level

// A member as the packer sees it: the walk's, plus whether its first block shrank.
struct Member {
  const ZipMember* walked;
  bool store = false;  // the first block did not shrink
  const std::string& absolute() const { return walked->absolute; }
  std::uintmax_t size() const { return walked->size; }
};

// Closes a member's descriptor on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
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
  const ZipJob& job;
  const Member& member;
  Compressors& compressors;
  bool whole;
  Fd file;
  std::string packed;  // a whole member's deflated bytes
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::size_t offset = 0;
  bool prepared = false;  // `packed` holds the member
  bool known = false;     // its sizes and checksum are known (they outlive `packed`)
  zip_error_t error;

  int open() {
    int fd = job.open(member.absolute());
    if (fd < 0) return -fd;
    file = Fd(fd);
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
      raw = read_up_to(file.get(), static_cast<std::size_t>(std::min<std::uintmax_t>(member.size(), WHOLE_LIMIT)));
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    file.reset();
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
      s->file.reset();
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
      st->mtime = zip_time(s->member.walked->mtime);
      st->valid |= ZIP_STAT_MTIME;
      if (!s->whole) {
        // The size found by the walk; libzip records what it actually reads.
        st->size = s->member.size();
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

zip_source_t* member_source(zip_t* za, const ZipJob& job, const Member& m, Compressors& c, bool whole) {
  auto* state = new FileSource{job, m, c, whole, Fd(), {}, 0, 0, 0, 0, false, false, {}};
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
    if (sum + m.size() > bytes) break;
    sum += m.size();
    ++files;
  }
  (*p->report)(files, bytes);
}

void pack(const std::string& file, const ZipJob& job, const std::vector<Member>& members,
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
    bool whole = !m.store && m.size() <= WHOLE_LIMIT;
    zip_source_t* src = member_source(za, job, m, compressors, whole);
    if (!src) fail(za, m.absolute());
    zip_int64_t idx = zip_file_add(za, m.walked->name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(za, m.absolute());
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // A whole member comes deflated already and keeps the method it says it has.
    int method = m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if ((!whole && zip_set_file_compression(za, i, method, m.store ? 0 : LEVEL) < 0) ||
        zip_file_set_mtime(za, i, zip_time(m.walked->mtime), 0) < 0)
      fail(za, m.absolute());
  }
  PackProgress state{&members, 0, &progress};
  for (const Member& m : members) state.total += m.size();
  if (progress) zip_register_progress_callback_with_state(za, 0.01, on_zip_progress, nullptr, &state);
  if (zip_close(za) < 0) fail(za, "cannot write archive");
}

// Store or deflate, from each file's first block: libzip wants the method before it
// writes anything. A file that cannot be read now is left to the packing, which
// reports it.
std::vector<Member> decide(const ZipJob& job) {
  std::vector<Member> members;
  members.reserve(job.members.size());
  Compressors c;
  for (const ZipMember& walked : job.members) {
    Member& m = members.emplace_back(Member{&walked});
    if (walked.size == 0) m.store = true;
    if (walked.size < 64) continue;
    int fd = job.open(walked.absolute);
    if (fd < 0) continue;
    Fd f(fd);
    try {
      m.store = !shrinks(c.probe, read_up_to(f.get(), PROBE));
    } catch (const std::exception&) {
    }
  }
  return members;
}

void pack_job(const ZipJob& job) { pack(job.file, job, decide(job), job.progress); }

}  // namespace
}  // namespace orvantis::tools

extern "C" __attribute__((visibility("default"))) void orvantis_zip_pack(const orvantis::tools::ZipJob& job) {
  orvantis::tools::pack_job(job);
}
