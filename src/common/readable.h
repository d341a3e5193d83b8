// Messages a person can act on. A failure that comes from the layers underneath (the
// network library, the file system) words its cause in English for programmers; the
// user gets one short Chinese sentence per common cause that says what to do, with the
// technical text kept in brackets at the end for whoever has to dig deeper. Every
// such sentence lives in the one table of readable.cc.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orvantis::readable {

enum class Cause {
  CONNECTION_REFUSED,
  NAME_NOT_FOUND,
  TIMED_OUT,
  CERTIFICATE,
  PLAIN_HTTP,             // https:// asked of a server that answers in plain HTTP
  CONNECTION_CUT,
  NO_SUCH_FILE,
  NOT_A_FOLDER,
  IS_A_FOLDER,
  PERMISSION_DENIED,
  DISK_FULL,
  READ_ONLY,
  NETWORK_PART_MISSING,   // the program's own HTTP module could not be loaded
};

// The sentence for a cause.
std::string_view advice(Cause cause);

// "{advice}（{technical}）"; the advice alone when `technical` is empty.
std::string explain(Cause cause, std::string_view technical);

// The cause behind a system error number; nullopt for the uncommon ones.
std::optional<Cause> cause_of_errno(int err);

// The text for a failure: for a system or file-system error of a known cause its
// explanation with the error's own text in brackets, else the error's own text.
std::string message(const std::exception& e);

}  // namespace orvantis::readable
