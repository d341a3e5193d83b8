// Line differences between two versions of a file: what an approval card and a tool
// card show of a change. The comparing is libgit2's buffer diff (git's own xdiff, with
// its hunks, context and line numbers), done in a module beside the program
// (orvantis-diff.so, .dll on Windows) that the first comparison opens, so that libgit2
// and the libraries it brings cost a process nothing until it shows a change. This
// module knows nothing of files, tools or events; it compares bytes and names them.
//
// Thread: any; the functions keep no state but the opened module. Comparing two texts
// of a megabyte takes milliseconds, and callers on the event loop keep to that size.
//
// Errors: `DiffError` when the module cannot be opened or libgit2 fails (out of memory).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvantis::diff {

ORVANTIS_DEFINE_ERROR(DiffError);

// One line of a hunk. `origin` is ' ' (context), '-' (only before), '+' (only after)
// or '\\' (the line above it has no line end: the text ends there). Numbers count from
// 1; a side the line is not on has 0.
struct Line {
  char origin = ' ';
  int old_no = 0;
  int new_no = 0;
  std::string text;  // the line's bytes without its LF (a CR before it stays)
};

struct Hunk {
  int old_start = 0;
  int old_lines = 0;
  int new_start = 0;
  int new_lines = 0;
  std::vector<Line> lines;
};

struct Diff {
  std::vector<Hunk> hunks;  // empty when the two are equal
  std::size_t added = 0;    // '+' lines
  std::size_t removed = 0;  // '-' lines
};

// The line differences from `before` to `after`, with `context` unchanged lines around
// each change (hunks that close ranges join). Bytes are compared as they are: a NUL is
// an ordinary byte here, and telling binary files apart is the caller's business.
// Throws DiffError.
Diff compare(std::string_view before, std::string_view after, int context = 3);

// The hunks as unified-diff text, each from its "@@ -a,b +c,d @@" header, one line per
// Line with its origin character first, every line ending in LF. Empty for no hunks.
std::string unified(const Diff& d);

// A fingerprint of the bytes (git's object id of a blob with them, 40 hex digits): two
// contents with the same id are the same. Throws DiffError.
std::string content_id(std::string_view bytes);

}  // namespace orvantis::diff
