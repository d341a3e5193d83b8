// Where a conversation's own files lie, and how a prompt is read out of its items;
// shared by the list and the display log.
#pragma once

#include <filesystem>
#include <string>

#include "agent/runtime/runtime.h"

namespace orvantis::runtime {

inline stdfs::path display_log_file(const std::string& id) { return conversations_dir() / (id + ".jsonl"); }
inline stdfs::path text_file(const std::string& id) { return conversations_dir() / (id + ".txt"); }

// Whether any of the conversation's own files (session, display log, text) is a
// symbolic link: such a conversation is damaged and never read or written through.
bool linked_files(const std::string& id);

// A prompt's text: a plain string, or the text parts of a content list.
std::string content_text(const Json& content);
bool is_user(const Json& item);

}  // namespace orvantis::runtime
