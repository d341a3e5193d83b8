// The libcurl adapter. Each exchange runs a private multi handle on the calling
// thread, polling in a loop, rather than curl_easy_perform: the loop lets another
// thread wake it at once (curl_multi_wakeup) when the exchange must stop, and lets us
// time every wait for data ourselves, to the millisecond, instead of a limit on the
// whole exchange. Connecting (name, TCP, TLS, proxy tunnel) is bounded by curl's
// connect time-out; the moment the connection is ready (the pre-request callback) our
// own idle clock takes over, reset by every byte that moves either way.
//
// TLS: curl loads no CA file of its own; the shared store of store.h is put into each
// connection's context, so the roots are read once per process, not per request.
//
// This file and trust.cc make the HTTP module (see http_module.h): they link nothing
// of the program's, so what little they share with it is written out here.
#include "net/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <memory>

#include "net/http_module.h"
#include "net/store.h"

namespace orvantis::net::transport {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(SPACE);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(SPACE) - a + 1);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    trust::init_openssl();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything the callbacks of one exchange share; lives on the exchange's stack.
struct Exchange {
  CURL* easy = nullptr;
  const Receiver* rx = nullptr;
  Stopper* stopper = nullptr;
  trust::Store store;
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0, seen_up = 0;
  std::string reason;         // of the latest status line
  bool status_told = false;
  std::exception_ptr failure;  // thrown by a receiver callback
  bool on_loop = false;        // the receiver's `hold` is asked (never on a thread: nothing would resume it)
  bool held = false;           // the reply is held by the receiver

  void tell_status() {
    if (status_told) return;
    status_told = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    const char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    if (rx->on_status) rx->on_status(static_cast<int>(code), reason, type ? type : "");
  }
};

int on_prereq(void* p, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(p);
  x->connected = true;
  x->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  x->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
    std::size_t a = line.find(' ');
    std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    x->reason = b == std::string_view::npos ? "" : std::string(trim_ascii(line.substr(b + 1)));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos && x->rx->on_header) {
    try {
      x->rx->on_header(line.substr(0, colon), trim_ascii(line.substr(colon + 1)));
    } catch (...) {
      x->failure = std::current_exception();
      return 0;
    }
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  x->last_activity = Clock::now();
  try {
    x->tell_status();
    if (x->on_loop && x->rx->hold && x->rx->hold()) {
      // libcurl keeps these bytes and hands them over again once resumed.
      x->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->rx->on_body) x->rx->on_body(std::string_view(data, size * n));
    // A receiver may wait for its own consumer; that wait is no silence of the server.
    x->last_activity = Clock::now();
  } catch (...) {
    x->failure = std::current_exception();
    return 0;
  }
  return size * n;
}

int on_progress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(p);
  if (down != x->seen_down || up != x->seen_up) {
    x->seen_down = down;
    x->seen_up = up;
    x->last_activity = Clock::now();
  }
  return x->stopper && x->stopper->requested() ? 1 : 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* p) {
  auto* x = static_cast<Exchange*>(p);
  X509_STORE_up_ref(x->store.get());
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), x->store.get());
  return CURLE_OK;
}

std::string format_duration(Duration d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// A handshake that failed the way it does when the other end speaks plain HTTP: its
// reply ("HTTP/1.1 400 …") read as a TLS record, or the connection closed at once
// because the hello was no request it understood.
bool speaks_plain_http(std::string_view text) {
  for (std::string_view sign : {"wrong version number", "packet length too long", "SSL_ERROR_SYSCALL", "unexpected eof"})
    if (text.find(sign) != std::string_view::npos) return true;
  return false;
}

Failure classify(CURLcode code, const char* errbuf, const Exchange& x) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
  Failure f{x.connected ? Failure::EXCHANGE : Failure::CONNECT, false, "ConnectionError", text};
  if (code == CURLE_PEER_FAILED_VERIFICATION || text.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos ||
      text.find("certificate verify failed") != std::string::npos) {
    f.phase = Failure::CONNECT;
    f.certificate = true;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) f.kind = "TimeoutError";
  switch (code) {
    case CURLE_COULDNT_CONNECT: f.cause = readable::Cause::CONNECTION_REFUSED; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: f.cause = readable::Cause::NAME_NOT_FOUND; break;
    case CURLE_OPERATION_TIMEDOUT: f.cause = readable::Cause::TIMED_OUT; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: f.cause = readable::Cause::CONNECTION_CUT; break;
    default: break;
  }
  if (f.certificate) f.cause = readable::Cause::CERTIFICATE;
  else if (code == CURLE_SSL_CONNECT_ERROR && speaks_plain_http(text)) f.cause = readable::Cause::PLAIN_HTTP;
  return f;
}

}  // namespace

// Installs the stopper's wake-up for the life of one exchange; the multi handle it
// wakes is only touched under the stopper's lock, and the guard is gone before the
// handle is.
class WakeGuard {
 public:
  WakeGuard(Stopper* s, CURLM* multi) : s_(s) {
    if (!s_) return;
    std::lock_guard lock(s_->mutex_);
    s_->wake_ = [multi] { curl_multi_wakeup(multi); };
  }
  ~WakeGuard() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex_);
    s_->wake_ = nullptr;
  }
  WakeGuard(const WakeGuard&) = delete;
  WakeGuard& operator=(const WakeGuard&) = delete;

 private:
  Stopper* s_;
};

// The handles and settings of one exchange; `x` must stay where it is while they live.
struct Handles {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // False when libcurl could not make its handles.
  bool set_up(const Request& req, Exchange& x) {
    easy.reset(curl_easy_init());
    multi.reset(curl_multi_init());
    if (!easy || !multi) return false;
    x.easy = easy.get();
    CURL* e = easy.get();

    curl_slist* raw = nullptr;
    for (const std::string& h : req.headers) raw = curl_slist_append(raw, h.c_str());
    raw = curl_slist_append(raw, "Expect:");   // no 100-continue round trip for large bodies
    headers.reset(raw);

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "orvantis/" ORVANTIS_VERSION);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, req.connect_timeout.count())));
    if (req.method == "GET" && !req.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // libcurl reads the body from our buffer while the exchange runs; `req` outlives it.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
    }

    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);

    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    return true;
  }

  // The transfer's result once it is done; nullopt while it runs.
  std::optional<CURLcode> result() {
    std::optional<CURLcode> code;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
      if (m->msg == CURLMSG_DONE) code = m->data.result;
    return code;
  }
};

std::optional<Failure> perform_now(const Request& req, const Receiver& rx, Stopper* stopper) {
  global_init();
  Exchange x;
  x.rx = &rx;
  x.stopper = stopper;
  x.store = trust::shared_store();
  Handles h;
  if (!h.set_up(req, x)) return Failure{Failure::CONNECT, false, "MemoryError", "libcurl could not start"};
  auto& multi = h.multi;
  CURL* e = h.easy.get();
  const char* errbuf = h.errbuf;

  curl_multi_add_handle(multi.get(), e);
  std::optional<Failure> failure;
  {
    WakeGuard wake(stopper, multi.get());
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (stopper && stopper->requested()) {
        failure = Failure{Failure::STOPPED, false, "Stopped", "the reader was stopped"};
        break;
      }
      if (mc != CURLM_OK) {
        failure = Failure{x.connected ? Failure::EXCHANGE : Failure::CONNECT, false, "ConnectionError",
                          curl_multi_strerror(mc)};
        break;
      }
      if (!running) break;
      auto wait = std::chrono::milliseconds(1000);
      if (x.connected) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x.last_activity);
        if (idle >= req.idle_timeout) {
          failure = Failure{Failure::EXCHANGE, false, "TimeoutError",
                            "no data received for " + format_duration(req.idle_timeout),
                            readable::Cause::TIMED_OUT};
          break;
        }
        wait = std::min(wait, req.idle_timeout - idle);
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
    }
  }

  if (!failure) {
    CURLcode code = h.result().value_or(CURLE_OK);
    if (x.failure) {
      curl_multi_remove_handle(multi.get(), e);
      std::rethrow_exception(x.failure);
    }
    if (code != CURLE_OK) {
      failure = classify(code, errbuf, x);
    } else {
      x.tell_status();   // a reply without body
    }
  }
  // Removing a transfer that has not finished marks its connection for closing, and
  // cleaning up the multi handle closes it: nothing stays open after a stop.
  curl_multi_remove_handle(multi.get(), e);
  return failure;
}


namespace {

// An exchange on the program's event loop, through libcurl's socket interface: libcurl
// names the sockets to watch and its next time-out; the loop calls `act` when either is
// due. The idle limit is ours, as on a thread: the loop's timer is set for whichever
// comes first, libcurl's time-out or the idle limit, and is only ever moved earlier —
// a timer that fires before the idle limit is reached just sets itself again, so
// a steady stream of data costs no timer change per read.
class CurlLoop final : public LoopExchange {
 public:
  CurlLoop(const Request& req, const Receiver& rx, LoopHooks hooks)
      : req_(req), rx_(rx), hooks_(std::move(hooks)) {}

  ~CurlLoop() override {
    // Removing an unfinished transfer marks its connection for closing; cleaning up the
    // multi handle closes it (telling `watch` to forget the socket first).
    if (added_) curl_multi_remove_handle(h_.multi.get(), h_.easy.get());
  }

  // False when libcurl could not start.
  bool start() {
    x_.rx = &rx_;
    x_.on_loop = true;
    x_.store = trust::shared_store();
    if (!h_.set_up(req_, x_)) return false;
    CURLM* m = h_.multi.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_add_handle(m, h_.easy.get());   // sets libcurl's first time-out: now
    added_ = true;
    settle();
    return true;
  }

  void act(int fd, bool read, bool write) override {
    if (ended_) return;
    int running = 0;
    if (fd >= 0) {
      int mask = (read ? CURL_CSELECT_IN : 0) | (write ? CURL_CSELECT_OUT : 0);
      curl_multi_socket_action(h_.multi.get(), fd, mask, &running);
    } else {
      armed_ = {};
      if (curl_due_ && *curl_due_ <= Clock::now()) {
        curl_due_.reset();
        curl_multi_socket_action(h_.multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      }
    }
    settle();
  }

  void resume() override {
    if (ended_ || !x_.held) return;
    x_.held = false;
    x_.last_activity = Clock::now();
    curl_easy_pause(h_.easy.get(), CURLPAUSE_CONT);   // hands the held bytes over now
    settle();
  }

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* me = static_cast<CurlLoop*>(self);
    if (what == CURL_POLL_REMOVE) me->hooks_.watch(fd, false, false);
    else me->hooks_.watch(fd, what & CURL_POLL_IN, what & CURL_POLL_OUT);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* self) {
    auto* me = static_cast<CurlLoop*>(self);
    if (ms < 0) me->curl_due_.reset();
    else me->curl_due_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  // After every step: ends the exchange when it is over, else sets the timer.
  void settle() {
    if (ended_) return;
    std::optional<Failure> failure;
    bool over = false;
    if (x_.failure) {
      over = true;
      try {
        std::rethrow_exception(x_.failure);
      } catch (const std::exception& e) {
        failure = Failure{Failure::EXCHANGE, false, "Exception", e.what()};
      } catch (...) {
        failure = Failure{Failure::EXCHANGE, false, "Exception", "unknown failure"};
      }
    } else if (std::optional<CURLcode> code = h_.result()) {
      over = true;
      if (*code != CURLE_OK) failure = classify(*code, h_.errbuf, x_);
      else x_.tell_status();   // a reply without body
    } else if (x_.connected && !x_.held) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x_.last_activity);
      if (idle >= req_.idle_timeout) {
        over = true;
        failure = Failure{Failure::EXCHANGE, false, "TimeoutError",
                          "no data received for " + format_duration(req_.idle_timeout),
                          readable::Cause::TIMED_OUT};
      }
    }
    if (over) {
      ended_ = true;
      hooks_.timer(-1);
      hooks_.done(std::move(failure));   // last: `done` may end this exchange's life
      return;
    }
    std::optional<Clock::time_point> due = curl_due_;
    if (x_.connected && !x_.held) {
      Clock::time_point idle_due = x_.last_activity + req_.idle_timeout;
      if (!due || idle_due < *due) due = idle_due;
    }
    if (!due) {
      if (armed_) hooks_.timer(-1);
      armed_ = {};
    } else if (!armed_ || *due < *armed_) {
      armed_ = due;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      hooks_.timer(std::max<long long>(0, wait.count()));
    }
  }

  Request req_;
  Receiver rx_;
  LoopHooks hooks_;
  Exchange x_;
  Handles h_;
  bool added_ = false;
  bool ended_ = false;
  std::optional<Clock::time_point> curl_due_;   // libcurl's next time-out
  std::optional<Clock::time_point> armed_;      // what the loop's timer is set for
};

std::unique_ptr<LoopExchange> start_now(const Request& req, const Receiver& rx, LoopHooks hooks) {
  global_init();
  auto exchange = std::make_unique<CurlLoop>(req, rx, std::move(hooks));
  if (!exchange->start()) return nullptr;
  return exchange;
}

}  // namespace
}  // namespace orvantis::net::transport

namespace orvantis::net {
namespace {

const HttpModule MODULE = {
    transport::perform_now,
    trust::report_now,
    trust::drop_store,
    transport::start_now,
};

}  // namespace
}  // namespace orvantis::net

extern "C" __attribute__((visibility("default"))) const orvantis::net::HttpModule* orvantis_http_module(
    orvantis::net::TrustSources (*sources)()) {
  orvantis::net::trust::set_sources(sources);
  return &orvantis::net::MODULE;
}
