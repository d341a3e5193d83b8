// The diff module: libgit2's buffer diff, behind the table of diff_module.h. libgit2
// is initialised once, by the first call, and never shut down (the module stays loaded).
//
// libgit2 hands each line with its origin and both line numbers; a line that ends the
// text without a line end is followed by an origin of its own ("no newline at end of
// file"), kept here as '\\'. The diff is forced to treat every content as text: which
// files are shown as binary is decided by the caller, not by libgit2's guess.
#include <git2.h>

#include <mutex>

#include "agent/diff/diff_module.h"

namespace orvantis::diff {
namespace {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "libgit2 failed";
}

char origin_of(char o) {
  switch (o) {
    case GIT_DIFF_LINE_ADDITION:
      return '+';
    case GIT_DIFF_LINE_DELETION:
      return '-';
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
      return '\\';
    default:
      return ' ';
  }
}

std::string compare(std::string_view before, std::string_view after, int context, Diff& out) {
  init_once();
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = static_cast<std::uint32_t>(context < 0 ? 0 : context);
  opts.interhunk_lines = 0;
  opts.flags = GIT_DIFF_FORCE_TEXT | GIT_DIFF_INDENT_HEURISTIC;
  git_patch* patch = nullptr;
  if (git_patch_from_buffers(&patch, before.data(), before.size(), "a", after.data(), after.size(), "b", &opts) != 0)
    return last_error();
  struct Free {
    git_patch* p;
    ~Free() { git_patch_free(p); }
  } free_patch{patch};

  out = Diff{};
  if (!patch) return "";
  std::size_t hunks = git_patch_num_hunks(patch);
  out.hunks.reserve(hunks);
  for (std::size_t h = 0; h < hunks; ++h) {
    const git_diff_hunk* gh = nullptr;
    std::size_t n = 0;
    if (git_patch_get_hunk(&gh, &n, patch, h) != 0) return last_error();
    Hunk hunk{gh->old_start, gh->old_lines, gh->new_start, gh->new_lines, {}};
    hunk.lines.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const git_diff_line* gl = nullptr;
      if (git_patch_get_line_in_hunk(&gl, patch, h, i) != 0) return last_error();
      Line line;
      line.origin = origin_of(gl->origin);
      line.old_no = gl->old_lineno > 0 ? gl->old_lineno : 0;
      line.new_no = gl->new_lineno > 0 ? gl->new_lineno : 0;
      if (line.origin != '\\') {
        std::string_view text(gl->content, gl->content_len);
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        line.text.assign(text);
      }
      if (line.origin == '+') ++out.added;
      if (line.origin == '-') ++out.removed;
      hunk.lines.push_back(std::move(line));
    }
    out.hunks.push_back(std::move(hunk));
  }
  return "";
}

std::string content_id(std::string_view bytes, std::string& out) {
  init_once();
  git_oid oid;
  if (git_odb_hash(&oid, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return last_error();
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &oid);
  out = hex;
  return "";
}

const DiffEntries ENTRIES = {compare, content_id};

}  // namespace
}  // namespace orvantis::diff

extern "C" __attribute__((visibility("default"))) const orvantis::diff::DiffEntries* orvantis_diff_entries() {
  return &orvantis::diff::ENTRIES;
}
