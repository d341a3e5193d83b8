// The seam between the program's side of the diff (diff.cc) and the module that holds
// libgit2 (git_diff.cc). The module links nothing of the program's: it gets plain
// bytes and fills in the structures of diff.h, which are header-only.
#pragma once

#include <string>
#include <string_view>

#include "agent/diff/diff.h"

namespace orvantis::diff {

struct DiffEntries {
  // Fills `out`; gives an empty text on success, else libgit2's reason.
  std::string (*compare)(std::string_view before, std::string_view after, int context, Diff& out);
  std::string (*content_id)(std::string_view bytes, std::string& out);
};

// The module's entry: its table of functions, valid while the process lives.
using DiffEntry = const DiffEntries* (*)();
inline constexpr const char* DIFF_ENTRY = "orvantis_diff_entries";

}  // namespace orvantis::diff
