// The libcurl adapter of the upstream exchange. It runs a multi handle with one
// transfer so that a Stopper can wake the wait (curl_multi_wakeup) and end the
// exchange at once, closing the connection: a client that went away stops the
// upstream from generating, and billing, tokens nobody reads.
#include <curl/curl.h>

#include "server/upstream/upstream.h"

namespace orvantis::server::upstream {
namespace {

// The state that on_write gets back through CURLOPT_WRITEDATA. It borrows rx and stopper and lives
// on exchange's stack, which holds it until the handles are cleaned up.
struct Context {
  const Receiver* rx;
  Stopper* stopper;
  bool status_sent = false;
  CURL* easy = nullptr;
};

// Reports the status at most once: on the first body bytes, or from exchange after a success that
// brought none. The flag makes the second call a no-op.
void send_status(Context& c) {
  if (c.status_sent) return;
  c.status_sent = true;
  long status = 0;
  curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(c.easy, CURLINFO_CONTENT_TYPE, &type);
  if (c.rx->on_status) c.rx->on_status(static_cast<int>(status), type ? type : "");
}

// Any return other than size * n makes libcurl fail the transfer. The view given to on_body is
// valid only during that call.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& c = *static_cast<Context*>(user);
  if (c.stopper->requested()) return 0;   // aborts the transfer
  send_status(c);
  if (c.rx->on_body) c.rx->on_body(std::string_view(data, size * n));
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Stopper::Stopper() {}
Stopper::~Stopper() {}

void Stopper::request() {
  // The flag is set before the handle is looked at: if exchange has not yet published multi_, its
  // loop still sees the flag on its first pass. Nothing resets the flag, so a used Stopper ends
  // any later exchange at once.
  flag_.store(true);
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::optional<Failure> exchange(const Request& req, const Receiver& rx, Stopper& stopper) {
  static CurlInit init;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Failure{Failure::CONNECT, "libcurl could not start"};
  }
  Context ctx{&rx, &stopper, false, easy};
  curl_slist* headers = nullptr;
  for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so req.body must stay unchanged until exchange returns. The
  // explicit size below lets a body contain NUL bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl counts this time in whole seconds and 0 would switch the check off, hence the minimum:
  // 120000 ms gives 120, 500 ms gives 1.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, req.idle_timeout.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  if (!req.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(stopper.mutex_);
    stopper.multi_ = multi;
  }

  std::optional<Failure> failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (stopper.requested()) {
      failure = Failure{Failure::STOPPED, "stopped"};
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      failure = Failure{Failure::BROKEN, "curl_multi_perform failed"};
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    if (finished || running == 0) break;
    // Sleeps for at most a second. A wakeup sent just before this call is not lost, as it makes
    // the poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    // The handle is withdrawn under the mutex before it is freed below, so request() cannot wake a
    // multi handle that is gone.
    std::lock_guard lock(stopper.mutex_);
    stopper.multi_ = nullptr;
  }
  // Checked ahead of result, because a transfer aborted by on_write ends with a write error that
  // would otherwise be reported as BROKEN.
  if (!failure && stopper.requested()) failure = Failure{Failure::STOPPED, "stopped"};
  if (!failure && result != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(result);
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        failure = Failure{Failure::CONNECT, text};
        break;
      // libcurl uses one code for a slow connect and for a silent server. Once a status was sent
      // it is a TIMEOUT; before that, only a text with "onnect" in it (either case of the first
      // letter) stays CONNECT.
      case CURLE_OPERATION_TIMEDOUT:
        failure = Failure{ctx.status_sent ? Failure::TIMEOUT : Failure::CONNECT, text};
        if (!ctx.status_sent && text.find("onnect") == std::string::npos) failure->kind = Failure::TIMEOUT;
        break;
      default:
        failure = Failure{Failure::BROKEN, text};
    }
  }
  if (!failure) send_status(ctx);   // a reply without a body still has a status
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle refers to it.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return failure;
}

}  // namespace orvantis::server::upstream
