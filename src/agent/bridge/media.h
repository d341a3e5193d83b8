// Media types of workspace files, by the file name's extension, for the replies that
// send a file as it is (the file routes and the workspace preview).
#pragma once

#include <filesystem>
#include <string>

namespace orvantis::bridge {

// The media type for `file`'s extension (letters compared without case); "text/plain"
// for an extension not in the table. Text types carry "; charset=utf-8".
std::string content_type(const std::filesystem::path& file);

}  // namespace orvantis::bridge
