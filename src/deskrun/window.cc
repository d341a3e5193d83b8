// The status window on FLTK. This is the one file that knows the toolkit; it is built
// as a module of its own, which the launcher opens only when it shows the window, so a
// windowless run never loads the toolkit or X11. It reaches the rest of the program
// only through the hooks of window_module.h.
//
// FLTK ends the process when it cannot reach the X display, so the display is opened
// here first and handed over; without one, the window reports why and the launcher
// goes on without it. Everything else runs on the main thread inside FLTK's loop:
// the log refresh every 1.2 s, the first opening of the page after 1.5 s, and the
// buttons. When the loop ends the process ends with it, without clean-up: nothing is
// lost, since every log write is already flushed, and nothing is waited for.
#include "deskrun/window_module.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "deskrun/launch.h"

#if defined(_WIN32)
#include <windows.h>
#elif !defined(__APPLE__)
#include <FL/x.H>
#endif

namespace orvantis::deskrun {

namespace {

enum : Fl_Font { HEADLINE_FONT = FL_FREE_FONT, MONO_FONT, NOTE_FONT };

constexpr double REFRESH_SECONDS = 1.2;
constexpr double OPEN_FIRST_SECONDS = 1.5;

// Connects to the display; the reason when there is none. Only X11 can lack one.
std::optional<std::string> open_display() {
#if !defined(_WIN32) && !defined(__APPLE__)
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::string("没有图形界面：未设置 DISPLAY");
  Display* display = XOpenDisplay(name);
  if (!display) return fmt::format("无法连接图形界面 {}", name);
  fl_open_display(display);
#endif
  return std::nullopt;
}

// AppIcon.ico beside the program on Windows; elsewhere the window keeps its default.
void apply_icon(Fl_Window& window) {
#ifdef _WIN32
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::filesystem::path icon = std::filesystem::path(exe).parent_path() / "AppIcon.ico";
  HANDLE h = LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  if (h) window.icon(static_cast<const void*>(h));
#else
  (void)window;
#endif
}

// Label text as the toolkit shows it literally: "@" starts a symbol in every label,
// "&" marks a keyboard shortcut in button labels.
std::string literal(const std::string& s, bool button) {
  std::string out;
  for (char c : s) {
    if (c == '@' || (button && c == '&')) out += c;
    out += c;
  }
  return out;
}

class StatusWindow : public Fl_Double_Window {
 public:
  explicit StatusWindow(const WindowHooks& hooks)
      : Fl_Double_Window(WINDOW_WIDTH, WINDOW_HEIGHT), hooks_(hooks), opts_(hooks_.opts), fonts_(hooks_.fonts) {
    copy_label(opts_.title.c_str());
    xclass(APP_NAME);
    apply_icon(*this);
    set_fonts();

    headline_ = text_box(opts_.headline, HEADLINE_FONT, fonts_.headline_size, FL_FOREGROUND_COLOR);
    url_ = text_box(opts_.url, MONO_FONT, fonts_.mono_size, fl_rgb_color(0x4f, 0x5d, 0xf0));
    if (!opts_.note.empty()) note_ = text_box(opts_.note, NOTE_FONT, fonts_.note_size, fl_rgb_color(0xb7, 0x79, 0x1f));
    for (const auto& [label, target] : opts_.buttons) make_button(label, target);
    // "退出" and "停止" quit through the hook whatever their target.
    for (Fl_Button* b : buttons_) {
      std::string label = b->label() ? b->label() : "";
      if (label == "退出" || label == "停止") b->callback([](Fl_Widget*, void* w) { static_cast<StatusWindow*>(w)->quit_app(); }, this);
    }
    heading_ = text_box("运行日志", FL_HELVETICA, fonts_.ui_size, fl_rgb_color(0x88, 0x88, 0x88));

    log_ = new Fl_Text_Display(0, 0, 0, 0);
    log_->buffer(&buffer_);
    log_->textfont(MONO_FONT);
    log_->textsize(fonts_.mono_size);
    log_->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
    end();

    // Children are placed by `place` on every resize, not scaled by the group.
    resizable(nullptr);
    size_range(MIN_WIDTH, MIN_HEIGHT);
    place();
    callback([](Fl_Widget*, void* w) {
      // The close box quits; Escape, which the toolkit also routes here, does not.
      if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
      static_cast<StatusWindow*>(w)->quit_app();
    }, this);
  }

  ~StatusWindow() override { log_->buffer(nullptr); }

  void resize(int x, int y, int w, int h) override {
    Fl_Double_Window::resize(x, y, w, h);
    place();
  }

  void start() {
    pump();
    Fl::add_timeout(OPEN_FIRST_SECONDS, [](void* w) {
      auto* self = static_cast<StatusWindow*>(w);
      self->hooks_.open(self->opts_.open_first.empty() ? self->opts_.url : self->opts_.open_first);
    }, this);
  }

 private:
  void set_fonts() {
    // The toolkit keeps the name pointers, which live in fonts_ as long as the window.
    Fl::set_font(HEADLINE_FONT, fonts_.headline.c_str());
    Fl::set_font(MONO_FONT, fonts_.mono.c_str());
    Fl::set_font(NOTE_FONT, fonts_.note.c_str());
    if (!fonts_.ui.empty()) Fl::set_font(FL_HELVETICA, fonts_.ui.c_str());
  }

  Fl_Box* text_box(const std::string& text, Fl_Font font, int size, Fl_Color colour) {
    auto* box = new Fl_Box(0, 0, 0, 0);
    box->copy_label(literal(text, false).c_str());
    box->labelfont(font);
    box->labelsize(size);
    box->labelcolor(colour);
    box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    return box;
  }

  void make_button(const std::string& label, const std::string& target) {
    auto* b = new Fl_Button(0, 0, 0, 0);
    b->copy_label(literal(label, true).c_str());
    targets_.push_back(std::make_unique<std::string>(target));
    if (target.starts_with("http"))
      b->callback([](Fl_Widget* b, void* t) {
        static_cast<StatusWindow*>(b->window())->hooks_.open(*static_cast<std::string*>(t));
      }, targets_.back().get());
    else
      b->callback([](Fl_Widget*, void* w) { static_cast<StatusWindow*>(w)->hide(); }, this);
    buttons_.push_back(b);
  }

  void place() {
    WindowLayout l = hooks_.layout(w(), h());
    auto put = [](Fl_Widget* widget, const Rect& r) {
      if (widget) widget->resize(r.x, r.y, r.w, r.h);
    };
    put(headline_, l.headline);
    put(url_, l.url);
    put(note_, l.note);
    for (std::size_t i = 0; i < buttons_.size(); ++i) put(buttons_[i], l.buttons[i]);
    put(heading_, l.heading);
    put(log_, l.log);
  }

  // Refreshes the log box when the tail has changed, leaving the user's scroll
  // position alone otherwise, and comes back in 1.2 s.
  void pump() {
    if (std::optional<std::string> tail = hooks_.fresh_tail()) {
      shown_ = std::move(*tail);
      buffer_.text(shown_.c_str());
      log_->insert_position(buffer_.length());
      log_->show_insert_position();
    }
    Fl::add_timeout(REFRESH_SECONDS, [](void* w) { static_cast<StatusWindow*>(w)->pump(); }, this);
  }

  void quit_app() {
    if (opts_.on_quit) {
      try {
        opts_.on_quit();
      } catch (...) {
        // A failing hook must not keep the window open.
      }
    }
    hide();
  }

  const WindowHooks& hooks_;
  const WindowOptions& opts_;
  const WindowFonts& fonts_;
  Fl_Box* headline_ = nullptr;
  Fl_Box* url_ = nullptr;
  Fl_Box* note_ = nullptr;
  std::vector<Fl_Button*> buttons_;
  std::vector<std::unique_ptr<std::string>> targets_;
  Fl_Box* heading_ = nullptr;
  Fl_Text_Display* log_ = nullptr;
  Fl_Text_Buffer buffer_;
  std::string shown_;
};

}  // namespace

void run_window(const WindowHooks& hooks, std::string* reason) {
  const WindowOptions& opts = hooks.opts;
  if (std::optional<std::string> unavailable = open_display()) {
    *reason = std::move(*unavailable);
    return;
  }

  // With a window up, Ctrl+C and a terminate request end the process as they would any
  // program, after the quit hook has run. Every thread keeps the two signals blocked
  // (the launcher blocks them before any thread starts), so only this waiter takes them.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  std::thread([interrupts, on_quit = opts.on_quit] {
    int sig = 0;
    while (sigwait(&interrupts, &sig) != 0) {
    }
    if (on_quit) {
      try {
        on_quit();
      } catch (...) {
      }
    }
    // The process still ends by the signal, as any program would.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(0);
  }).detach();

  auto* window = new StatusWindow(hooks);
  window->show();
  window->start();
  Fl::run();
  std::_Exit(0);
}

}  // namespace orvantis::deskrun

extern "C" __attribute__((visibility("default"))) void orvantis_run_status_window(
    const orvantis::deskrun::WindowHooks& hooks, std::string* reason) {
  orvantis::deskrun::run_window(hooks, reason);
}
