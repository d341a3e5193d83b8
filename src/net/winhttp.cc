// The HTTP module on Windows: the system's own HTTP stack (WinHTTP), so that the
// proxy the user set up and the roots the system trusts (including those a company
// or security software installed) apply without a TLS library of our own.
//
// Each exchange runs one request handle in asynchronous mode and drives it from the
// calling thread as a chain of steps: send, receive the reply's head, then ask how
// many body bytes are ready and read exactly those, until none are left. Each step is
// started from a small thread of the exchange's own (a stack may block inside the
// call); WinHTTP's callbacks only record which step completed and wake the caller.
// Every Receiver callback therefore runs on the calling thread, as with the curl
// module. The caller times every wait itself: until the request is on the wire
// (name, TCP, TLS, proxy) against `connect_timeout`, afterwards against `idle_timeout`,
// restarted by every sign of progress. A Stopper, or a limit running out, simply
// wakes the caller, which closes the request handle and returns at once; whatever
// WinHTTP still does with that handle afterwards touches only the exchange's own
// heap state, which the handle keeps alive until it reports its closing.
//
// Trust is WinHTTP's: the system's store. The program's trust sources (files that
// stand in for it, the packaged bundle) are not consulted here.
//
// This file links nothing of the program's, so what little it shares with it
// (UTF-8 <-> UTF-16, the Stopper's wake-up) is written out here.
#include "net/transport.h"

#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/http_module.h"

namespace orvantis::net::transport {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(SPACE);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(SPACE) - a + 1);
}

// The common failures in words of our own: not every system has WinHTTP's message
// table (Wine has none).
std::string_view known_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host name";
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return "The operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's reply could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server's certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server's certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
    default: return {};
  }
}

// How the system words a WinHTTP error, with its number.
std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? std::string(trim_ascii(narrow(std::wstring_view(buf, n)))) : std::string();
  if (buf) LocalFree(buf);
  if (text.empty()) text = known_text(code);
  std::string number = "WinHTTP error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

std::string format_duration(Duration d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

constexpr Duration MARGIN{1000};

DWORD millis(Duration d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff)); }

struct InternetDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetDeleter>;
using Session = std::shared_ptr<void>;

// The two sessions, through the system's proxy and straight to the server; each keeps
// its connections and TLS sessions for reuse until `reset` drops it (exchanges that
// hold it keep it alive).
struct Sessions {
  std::mutex mutex;
  Session proxied, direct;
};

Sessions& sessions() {
  static Sessions s;
  return s;
}

Session open_session(bool direct) {
  static const std::wstring agent = widen("orvantis/" ORVANTIS_VERSION);
  const wchar_t* AGENT = agent.c_str();
  HINTERNET h = nullptr;
  if (direct) {
    h = WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  } else {
    // The system's proxy settings, automatic configuration included; systems older
    // than that take the user's settings in WinHttpGetIEProxyConfigForCurrentUser.
    h = WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                    WINHTTP_FLAG_ASYNC);
    if (!h) {
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
      bool named = WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy && *ie.lpszProxy;
      if (named)
        h = WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                        ie.lpszProxyBypass ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
      for (wchar_t* p : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
        if (p) GlobalFree(p);
      if (!h)
        h = WinHttpOpen(AGENT, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        WINHTTP_FLAG_ASYNC);
    }
  }
  if (!h) return nullptr;
  return Session(h, InternetDeleter{});
}

Session session(bool direct) {
  Sessions& s = sessions();
  std::lock_guard lock(s.mutex);
  Session& slot = direct ? s.direct : s.proxied;
  if (!slot) slot = open_session(direct);
  return slot;
}

// What WinHTTP's threads tell the exchange: the step that completed, with its result.
struct Completion {
  DWORD status = 0;   // WINHTTP_CALLBACK_STATUS_*
  DWORD value = 0;    // bytes available or read
  DWORD error = 0;    // for REQUEST_ERROR
};

// Shared by the calling thread and WinHTTP's callbacks; owned by both through the
// request handle's context (released when the handle reports its closing).
struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Completion> done;
  bool connected = false;        // the request went on the wire: connecting is over
  Clock::time_point last_activity = Clock::now();
  DWORD secure_failure = 0;      // WINHTTP_CALLBACK_STATUS_FLAG_* of a failed TLS check
  std::string body;              // sent from here, which outlives a stopped exchange
  std::string buffer;            // body bytes are read into here, likewise
  // Steps to start, run by the exchange's own issuing thread (see `issue`).
  std::deque<std::function<void()>> steps;
  bool finished = false;         // the caller is gone: the issuing thread ends
  void wake() {
    std::lock_guard lock(mutex);
    cv.notify_all();
  }
};

// Starts each step of an exchange from a thread of its own. Some WinHTTP stacks (Wine's)
// finish a step inline when its data is at hand and then block in the call for the
// next chunk's header; on that thread the block holds up nothing but itself, while
// the caller keeps timing its waits and hearing the stopper. A step that fails at once
// is reported like one that failed later.
void issuing_thread(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->cv.wait(lock, [&] { return s->finished || !s->steps.empty(); });
    if (s->finished) return;
    std::function<void()> step = std::move(s->steps.front());
    s->steps.pop_front();
    lock.unlock();
    step();
    lock.lock();
  }
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<State>*>(context);
  if (!holder) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  State& s = **holder;
  std::lock_guard lock(s.mutex);
  s.last_activity = Clock::now();
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      s.connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) s.secure_failure = *static_cast<DWORD*>(info);
      if (!s.secure_failure) s.secure_failure = 1;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      s.connected = true;
      s.done.push_back({status, 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      s.done.push_back({status, 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      s.done.push_back({status, info ? *static_cast<DWORD*>(info) : 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s.done.push_back({status, length, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      s.done.push_back({status, 0, info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR});
      break;
    default:
      break;
  }
  s.cv.notify_all();
}

bool is_certificate_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

Failure classify(DWORD code, bool connected, DWORD secure_failure) {
  Failure f{connected ? Failure::EXCHANGE : Failure::CONNECT, false, "ConnectionError", error_text(code)};
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: f.cause = readable::Cause::CONNECTION_REFUSED; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: f.cause = readable::Cause::NAME_NOT_FOUND; break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      f.kind = "TimeoutError";
      f.cause = readable::Cause::TIMED_OUT;
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_RESEND_REQUEST: f.cause = readable::Cause::CONNECTION_CUT; break;
    default: break;
  }
  if (is_certificate_error(code) || (secure_failure && f.kind != "TimeoutError")) {
    f.phase = Failure::CONNECT;
    f.certificate = true;
    f.cause = readable::Cause::CERTIFICATE;
  }
  return f;
}

// A header as WinHTTP holds it (wide), in UTF-8; empty when the reply has none.
std::string query_header(HINTERNET req, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  buf.resize(size / sizeof(wchar_t));
  return narrow(buf);
}

}  // namespace

// Installs the stopper's wake-up for the life of one exchange; the guard is gone
// before the state it wakes could be.
class WakeGuard {
 public:
  WakeGuard(Stopper* s, std::shared_ptr<State> state) : s_(s) {
    if (!s_) return;
    std::lock_guard lock(s_->mutex_);
    s_->wake_ = [state] { state->wake(); };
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

namespace {

// One exchange: the handles, the shared state and the waits.
class Exchange {
 public:
  Exchange(const Request& req, Stopper* stopper) : req_(req), stopper_(stopper), state_(std::make_shared<State>()) {}
  ~Exchange() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->steps.clear();
    state_->cv.notify_all();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::optional<Failure> run(const Receiver& rx) {
    if (std::optional<Failure> f = open()) return f;
    WakeGuard wake(stopper_, state_);
    started_ = Clock::now();

    const std::wstring headers = request_headers();
    DWORD size = static_cast<DWORD>(state_->body.size());
    void* data = size ? state_->body.data() : WINHTTP_NO_REQUEST_DATA;
    issue([h = request_.get(), headers, data, size] {
      return WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(-1L), data, size, size, 0);
    });
    Completion c;
    if (std::optional<Failure> f = wait(c)) return f;
    if (c.status != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) return failed(c);

    issue([h = request_.get()] { return WinHttpReceiveResponse(h, nullptr); });
    if (std::optional<Failure> f = wait(c)) return f;
    if (c.status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return failed(c);
    tell_head(rx);

    for (;;) {
      issue([h = request_.get()] { return WinHttpQueryDataAvailable(h, nullptr); });
      if (std::optional<Failure> f = wait(c)) return f;
      if (c.status != WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) return failed(c);
      if (c.value == 0) return complete();

      state_->buffer.resize(c.value);
      issue([h = request_.get(), to = state_->buffer.data(), n = c.value] { return WinHttpReadData(h, to, n, nullptr); });
      if (std::optional<Failure> f = wait(c)) return f;
      if (c.status != WINHTTP_CALLBACK_STATUS_READ_COMPLETE) return failed(c);
      if (c.value == 0) return complete();
      received_ += c.value;
      if (rx.on_body) rx.on_body(std::string_view(state_->buffer.data(), c.value));
      // A receiver may wait for its own consumer; that wait is no silence of the server.
      std::lock_guard lock(state_->mutex);
      state_->last_activity = Clock::now();
    }
  }

 private:
  std::optional<Failure> open() {
    state_->body = req_.body.value_or("");
    std::wstring url = widen(req_.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
      return Failure{Failure::CONNECT, false, "ConnectionError", "URL using bad/illegal format or unsupported protocol: " + req_.url};
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    host_ = narrow(host);
    port_ = parts.nPort;
    std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    session_ = session(req_.direct);
    if (!session_) return failed(GetLastError());
    connection_.reset(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection_) return failed(GetLastError());
    request_.reset(WinHttpOpenRequest(connection_.get(), widen(req_.method).c_str(), path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return failed(GetLastError());

    // From here the handle holds the state until it reports its closing.
    auto* holder = new std::shared_ptr<State>(state_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete holder;
      return failed(GetLastError());
    }
    if (WinHttpSetStatusCallback(request_.get(), on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return failed(GetLastError());

    // Replies are taken as they come: a redirect is the caller's to judge, and no
    // cookie of one exchange rides along on the next.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
    // WinHTTP's own limits back ours up, a little later, so that its threads give up
    // too but the failure is worded by our clock.
    WinHttpSetTimeouts(request_.get(), millis(req_.connect_timeout + MARGIN), millis(req_.connect_timeout + MARGIN),
                       millis(req_.idle_timeout + MARGIN), millis(req_.idle_timeout + MARGIN));
    return std::nullopt;
  }

  // Hands a step to the issuing thread (started with the first).
  void issue(std::function<BOOL()> call) {
    std::lock_guard lock(state_->mutex);
    if (!issuer_started_) {
      std::thread(issuing_thread, state_).detach();
      issuer_started_ = true;
    }
    State* s = state_.get();
    state_->steps.push_back([s, call = std::move(call)] {
      if (call()) return;
      DWORD error = GetLastError();
      std::lock_guard lock(s->mutex);
      s->done.push_back({WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, 0, error});
      s->cv.notify_all();
    });
    state_->cv.notify_all();
  }

  std::wstring request_headers() const {
    std::string all;
    for (const std::string& h : req_.headers) all += h + "\r\n";
    return widen(all);
  }

  // Waits for the next completed step, the stopper, or a limit.
  std::optional<Failure> wait(Completion& out) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (stopper_ && stopper_->requested()) return Failure{Failure::STOPPED, false, "Stopped", "the reader was stopped"};
      if (!s.done.empty()) {
        out = s.done.front();
        s.done.pop_front();
        return std::nullopt;
      }
      Clock::time_point deadline = s.connected ? s.last_activity + req_.idle_timeout : started_ + req_.connect_timeout;
      if (Clock::now() >= deadline) {
        if (s.connected)
          return Failure{Failure::EXCHANGE, false, "TimeoutError", "no data received for " + format_duration(req_.idle_timeout),
                         readable::Cause::TIMED_OUT};
        return Failure{Failure::CONNECT, false, "TimeoutError",
                       "could not connect within " + format_duration(req_.connect_timeout), readable::Cause::TIMED_OUT};
      }
      s.cv.wait_until(lock, deadline);
    }
  }

  Failure failed(DWORD code) {
    std::lock_guard lock(state_->mutex);
    if (stopper_ && stopper_->requested()) return Failure{Failure::STOPPED, false, "Stopped", "the reader was stopped"};
    Failure f = classify(code, state_->connected, state_->secure_failure);
    // Which server could not be reached, as the user typed it.
    if (f.phase == Failure::CONNECT && !host_.empty()) f.text = host_ + " port " + std::to_string(port_) + ": " + f.text;
    return f;
  }

  Failure failed(const Completion& c) {
    return failed(c.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? c.error : ERROR_WINHTTP_INTERNAL_ERROR);
  }

  // The end of the body: a reply shorter than its Content-Length was cut off, which
  // WinHTTP may report as a plain end.
  std::optional<Failure> complete() {
    if (expected_ && received_ < *expected_)
      return Failure{Failure::EXCHANGE, false, "ConnectionError",
                     "transfer closed with " + std::to_string(*expected_ - received_) + " bytes remaining to read",
                     readable::Cause::CONNECTION_CUT};
    return std::nullopt;
  }

  void tell_head(const Receiver& rx) {
    HINTERNET h = request_.get();
    DWORD code = 0, size = sizeof code;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::string reason = query_header(h, WINHTTP_QUERY_STATUS_TEXT);
    std::string type = query_header(h, WINHTTP_QUERY_CONTENT_TYPE);
    if (std::string length = query_header(h, WINHTTP_QUERY_CONTENT_LENGTH); !length.empty()) {
      try {
        expected_ = std::stoull(length);
      } catch (const std::exception&) {
      }
    }
    if (rx.on_header) {
      // "HTTP/1.1 200 OK\r\nName: value\r\n...": the status line first, then one a line.
      std::string raw = query_header(h, WINHTTP_QUERY_RAW_HEADERS_CRLF);
      std::string_view rest = raw;
      bool first = true;
      while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (std::exchange(first, false)) continue;
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) rx.on_header(line.substr(0, colon), trim_ascii(line.substr(colon + 1)));
      }
    }
    if (rx.on_status) rx.on_status(static_cast<int>(code), trim_ascii(reason), trim_ascii(type));
    std::lock_guard lock(state_->mutex);
    state_->last_activity = Clock::now();
  }

  const Request& req_;
  Stopper* stopper_;
  std::shared_ptr<State> state_;
  Clock::time_point started_ = Clock::now();
  bool issuer_started_ = false;
  std::string host_;
  unsigned port_ = 0;
  std::optional<unsigned long long> expected_;   // the reply's Content-Length
  unsigned long long received_ = 0;
  Session session_;
  // Closed in this order: the request first (which ends whatever it still does), then
  // its connection; the session outlives both.
  Handle connection_;
  Handle request_;
};

std::optional<Failure> perform_now(const Request& req, const Receiver& rx, Stopper* stopper) {
  if (stopper && stopper->requested()) return Failure{Failure::STOPPED, false, "Stopped", "the reader was stopped"};
  Exchange x(req, stopper);
  return x.run(rx);
}

}  // namespace
}  // namespace orvantis::net::transport

namespace orvantis::net {
namespace {

// The roots WinHTTP verifies against: the system's ROOT store, as this user sees it.
TrustReport report_now() {
  std::size_t n = 0;
  if (HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT")) {
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
      ++n;
    CertCloseStore(store, 0);
  }
  return n ? TrustReport{"system", n} : TrustReport{"none", 0};
}

// Drops the cached sessions, with their pooled connections and TLS sessions: the
// next exchange verifies its server afresh.
void drop_sessions() {
  transport::Sessions& s = transport::sessions();
  std::lock_guard lock(s.mutex);
  s.proxied.reset();
  s.direct.reset();
}

const HttpModule MODULE = {
    transport::perform_now,
    report_now,
    drop_sessions,
    nullptr,   // WinHTTP does its own I/O: exchanges run on threads
};

}  // namespace
}  // namespace orvantis::net

extern "C" __declspec(dllexport) const orvantis::net::HttpModule* orvantis_http_module(
    orvantis::net::TrustSources (*)()) {
  return &orvantis::net::MODULE;
}
