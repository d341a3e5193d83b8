// Listening sockets of a process group, from /proc: the processes whose group is the
// one asked for, the socket inodes their descriptors hold, and the kernel's tables of
// TCP sockets (/proc/net/tcp and tcp6), where a listening socket has state 0A.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvantis::platform {
namespace {

// The process group of `pid` from /proc/PID/stat (the field after state and parent);
// -1 when it cannot be read.
long group_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0, group = -1;
  rest >> state >> parent >> group;
  return rest ? group : -1;
}

void socket_inodes(const std::string& pid, std::set<unsigned long>& out) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
}

// An address of the tables: 32-bit words in hexadecimal, each in the host's order.
std::string address_text(const std::string& hex) {
  unsigned char bytes[16];
  std::size_t words = hex.size() / 8;
  if (words != 1 && words != 4) return "";
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    std::memcpy(bytes + w * 4, &v, 4);
  }
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

void read_table(const char* file, const std::set<unsigned long>& inodes, std::vector<Listener>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A" || !inodes.count(inode)) continue;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    try {
      Listener l{address_text(local.substr(0, colon)), static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16))};
      bool seen = false;
      for (const Listener& o : out) seen = seen || (o.address == l.address && o.port == l.port);
      if (!l.address.empty() && !seen) out.push_back(std::move(l));
    } catch (const std::exception&) {
      // A line the kernel did not write this way: passed over.
    }
  }
}

}  // namespace

std::optional<std::vector<Listener>> listening_in_group(long group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::set<unsigned long> inodes;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string pid = e->d_name;
    if (group_of(pid) == group) socket_inodes(pid, inodes);
  }
  ::closedir(proc);
  std::vector<Listener> out;
  if (inodes.empty()) return out;
  read_table("/proc/net/tcp", inodes, out);
  read_table("/proc/net/tcp6", inodes, out);
  return out;
}

}  // namespace orvantis::platform
