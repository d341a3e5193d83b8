// A private X server for the window tests and a small client to look at and act on
// its windows. Xvfb picks a free display number itself (-displayfd), so tests running
// in parallel never collide, and it listens on no network socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvantis::testing {

class Xvfb {
 public:
  // Starts the server and waits until it accepts clients. Throws std::runtime_error.
  Xvfb();
  ~Xvfb();  // stops and reaps it
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Rgb {
  int r, g, b;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
  Rgb at(int x, int y) const {
    uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
    return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
  }
};

class XClient {
 public:
  explicit XClient(const std::string& display);  // throws std::runtime_error
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // A mapped top-level window with this (UTF-8) title; 0 when none shows within `limit`.
  unsigned long wait_window(const std::string& title, std::chrono::milliseconds limit);
  void size(unsigned long window, int& width, int& height);
  Image capture(unsigned long window);
  // Asks the window to close, as a window manager's close box does (WM_DELETE_WINDOW).
  void close(unsigned long window);

 private:
  void* display_;
};

// Runs `xdotool args` against the display; its exit code.
int xdotool(const std::string& display, const std::string& args);

// Saves the whole screen as a PNG file; true when it worked.
bool screenshot(const std::string& display, const std::filesystem::path& png);

}  // namespace orvantis::testing
