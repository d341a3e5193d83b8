/*
 * Runs a throwaway Xvfb and acts on its windows through Xlib and shell tools. The constructor
 * spawns the server and blocks on a pipe until the display number arrives; the resulting string,
 * such as ":99", is what the client, xdotool and screenshot connect to. wait_window yields the id
 * that size, capture and close take. An XClient must be destroyed before its Xvfb, since Xlib by
 * default exits the process when the connection breaks.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvantis::testing {

Xvfb::Xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The lowest number allowed is 3, so the redirections of 0 to 2 in the child cannot replace the
  // pipe.
  int write_fd = ::fcntl(fds[1], F_DUPFD, 3);  // a copy without close-on-exec, for Xvfb
  std::string fd_text = std::to_string(write_fd);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
  // These pointers reach into the strings of `args`, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself, so `rc` is tested and not errno.
  int rc = ::posix_spawnp(&pid_, "Xvfb", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(write_fd);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  // Xvfb writes the display number once it accepts clients.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The short wait lets the loop look at the deadline again while Xvfb is silent.
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // With both write ends closed on this side, a read of 0 means Xvfb is gone, so waiting on is
    // pointless.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The number may come in pieces; only the newline proves it whole. "99\n" becomes ":99".
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  // kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() { XCloseDisplay(static_cast<Display*>(display_)); }

namespace {

// Gives an empty string when the window has no _NET_WM_NAME of type UTF8_STRING.
std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so at most 4096 bytes of title are read.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace

unsigned long XClient::wait_window(const std::string& title, std::chrono::milliseconds limit) {
  auto* d = static_cast<Display*>(display_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    // Looks only at direct children of the root, so a window reparented into a window manager's
    // frame would be missed.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        // Viewable matters as well as the title: XGetImage fails on an unmapped window.
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && title_of(d, children[i]) == title)
          found = children[i];
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

void XClient::size(unsigned long window, int& width, int& height) {
  XWindowAttributes a;
  XGetWindowAttributes(static_cast<Display*>(display_), window, &a);
  width = a.width;
  height = a.height;
}

// The window must lie wholly on the screen, or XGetImage fails. Pixels are stored row by row: in
// an image 480 wide, x 2 and y 1 land at index 482.
Image XClient::capture(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  Image img;
  size(window, img.width, img.height);
  XImage* x = XGetImage(d, window, 0, 0, img.width, img.height, AllPlanes, ZPixmap);
  if (!x) throw std::runtime_error("XGetImage failed");
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
  for (int y = 0; y < img.height; ++y)
    for (int px = 0; px < img.width; ++px)
      img.pixels[static_cast<std::size_t>(y) * img.width + px] = static_cast<uint32_t>(XGetPixel(x, px, y) & 0xffffff);
  XDestroyImage(x);
  return img;
}

void XClient::close(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &e);
  // XSendEvent only queues the request; without the flush it could sit in the buffer while the
  // caller waits for the exit.
  XFlush(d);
}

int xdotool(const std::string& display, const std::string& args) {
  // The shell splits `args` into words, so one call can chain a move and a click.
  std::string cmd = "DISPLAY=" + display + " xdotool " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

bool screenshot(const std::string& display, const std::filesystem::path& png) {
  // The pipe's status is that of convert, its last command. The quotes keep a path with spaces
  // whole.
  std::string cmd = "xwd -root -silent -display " + display + " | convert xwd:- 'png:" + png.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace orvantis::testing
