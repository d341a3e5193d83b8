// The Seatbelt profile for a confined command on macOS. Built on every POSIX system so
// that its text is tested where the tests run; only posix/confine.cc uses it.
#include <string>

#include "platform/platform.h"

namespace orvantis::platform {

namespace {

// A string in the profile's Scheme syntax: backslash and double quote escaped; every
// other byte, UTF-8 included, stands for itself.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

std::string seatbelt_profile(const Confinement& c) {
  // The last rule that matches decides: everything is allowed, then every write is
  // denied, then the writes beneath the given folders and to the devices are allowed.
  std::string p = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  for (const std::string& path : c.writable) p += "  (subpath " + quoted(path) + ")\n";
  p += "  (literal \"/dev/null\")\n  (literal \"/dev/tty\")\n  (literal \"/dev/ptmx\")\n"
       "  (literal \"/dev/dtracehelper\")\n  (regex #\"^/dev/ttys[0-9]+$\"))\n";
  if (!c.network) p += "(deny network-outbound (remote tcp))\n(deny network-bind (local tcp))\n";
  return p;
}

}  // namespace orvantis::platform
