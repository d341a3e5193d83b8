/*
 * Resolves a root folder first, then resolves what is found in it and compares the two paths
 * component by component. The SKILL.md reader repeats the containment check at open time and
 * inspects the opened descriptor, while the tree walk judges a link that does not resolve by its
 * text alone. Failures come back as values, and no state is shared. A separate helper flattens
 * text to one line.
 */
#include "agent/skills/contain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/fs.h"
#include "platform/platform.h"

namespace orvantis::skills::detail {

bool within(const stdfs::path& root, const stdfs::path& p) {
  // Compares whole components, so /s/ab is not within /s/a, and a `p` shorter than `root` fails
  // without reading past its end.
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

namespace {

}  // namespace

bool leads_out(const stdfs::path& root, const stdfs::path& link) {
  std::error_code ec;
  stdfs::path target = stdfs::read_symlink(link, ec);
  if (ec) return false;
  stdfs::path base = stdfs::canonical(link.parent_path(), ec);
  if (ec) return false;
  // With root /s/a, a link /s/a/x/l holding "../../b" gives /s/a/x/../../b, which normalises to
  // /s/b and so leads out.
  return !within(root, (target.is_absolute() ? target : base / target).lexically_normal());
}

SkillFile read_skill_file(const stdfs::path& folder, std::string& content) {
  std::error_code ec;
  stdfs::path root = stdfs::canonical(folder, ec);
  if (ec || !stdfs::is_directory(root, ec)) return SkillFile::absent;
  stdfs::path file = root / "SKILL.md";
  stdfs::file_status own = stdfs::symlink_status(file, ec);
  if (ec || !stdfs::exists(own)) return SkillFile::absent;
  stdfs::path real = stdfs::canonical(file, ec);
  if (ec) return stdfs::is_symlink(own) ? SkillFile::unresolved : SkillFile::absent;
  if (!within(root, real)) return SkillFile::outside;
  // Opened beneath the skill's folder: a folder on the way, or the file itself, swapped
  // for a link after the checks above cannot lead the read outside.
  fs::File f;
  try {
    // Non-blocking, since opening a FIFO for reading would otherwise wait for a writer; the
    // S_ISREG test below then turns it away.
    f = fs::open_beneath(root, real, O_RDONLY | platform::OPEN_NONBLOCK);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::cross_device_link ? SkillFile::outside : SkillFile::absent;
  }
  struct stat st {};
  if (platform::file_status(f.get(), st) != 0 || !S_ISREG(st.st_mode)) return SkillFile::absent;
  if (st.st_nlink > 1) return SkillFile::hard_linked;
  std::optional<std::string> bytes = fs::read_all(f);
  if (!bytes) return SkillFile::absent;
  content = std::move(*bytes);
  return SkillFile::ok;
}

std::optional<BadLink> find_bad_link(const stdfs::path& root_in) {
  std::error_code ec;
  stdfs::path root = stdfs::canonical(root_in, ec);
  if (ec) return std::nullopt;
  stdfs::recursive_directory_iterator it(root, ec), end;
  // The link checks use their own `ec2`: an error left in `ec` would end the walk.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_symlink(ec2)) continue;
    stdfs::path real = stdfs::canonical(it->path(), ec2);
    stdfs::path rel = it->path().lexically_relative(root);
    if (ec2) return BadLink{rel, leads_out(root, it->path())};
    if (!within(root, real)) return BadLink{rel, true};
  }
  // A tree that cannot be walked to the end cannot be vouched for.
  if (ec) return BadLink{".", false};
  return std::nullopt;
}

std::string one_line(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  // A blank is only noted here and written before the next kept byte, so " a \n b " gives "a b".
  auto blank = [&] { pending_blank = !out.empty(); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed UTF-8 bytes from 0x80 up would be negative and pass
    // as control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') {
      blank();
      continue;
    }
    // NEL (C2 85), LINE SEPARATOR (E2 80 A8), PARAGRAPH SEPARATOR (E2 80 A9).
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      ++i;
      blank();
      continue;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      i += 2;
      blank();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace orvantis::skills::detail
