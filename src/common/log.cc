/*
 * Builds each line whole, then writes it under one mutex shared by both streams.
 */
#include "common/log.h"

#include <iostream>
#include <mutex>
#include <string>

namespace orvantis::log {
namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
void write(std::ostream& os, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard g(lock());
  os.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  os.flush();
  // Drops the error state, or one failed write would silence every later line.
  os.clear();
}
}  // namespace

void print(std::string_view line) { write(std::cout, line); }
void print_err(std::string_view line) { write(std::cerr, line); }

}  // namespace orvantis::log
