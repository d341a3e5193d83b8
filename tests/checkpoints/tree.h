// A folder's exact state as one text, for comparing a workspace before and after:
// every entry's path and kind, the executable bit, file contents and link targets,
// folders included (so an empty one counts). Links are not followed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace orvantis::checkpoints::testing {

inline std::string tree_state(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).generic_string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      entries[rel] = "link " + stdfs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      entries[rel] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      entries[rel] = std::string((st.st_mode & S_IXUSR) ? "exec " : "file ") + std::to_string(content.size()) + ":" +
                     std::to_string(std::hash<std::string>{}(content));
    }
  }
  std::string out;
  for (const auto& [k, v] : entries) out += k + " = " + v + "\n";
  return out;
}

}  // namespace orvantis::checkpoints::testing
