// The program's side of the HTTP module: opened on the first exchange (or the first
// look at the trust store), once, by whichever thread gets there first. What needs no
// TLS stack stays here: the trust sources, the stopper, URLs and reason phrases.
//
// The trust sources live here rather than in the module so that configuring them
// (which the bridge does at start) loads nothing; the module reads them back through
// `current_sources` when it builds its store.
#include "net/http_module.h"

#include <atomic>
#include <mutex>

#include "common/fs.h"
#include "common/module.h"

#ifndef ORVANTIS_HTTP_MODULE
#define ORVANTIS_HTTP_MODULE "orvantis-http.so"
#endif

namespace orvantis::net {
namespace {

// The mutex guards `value`, which `configure` may replace on one thread while another is building
// a store from it.
struct Sources {
  std::mutex mutex;
  TrustSources value;
};

// A function-local static is built on first use, under the language's own lock, so the order in
// which files initialise does not matter.
Sources& sources() {
  static Sources s;
  return s;
}

// Returns a copy taken under the lock, so the caller can work from it while `configure` installs
// new sources.
TrustSources current_sources() {
  Sources& s = sources();
  std::lock_guard lock(s.mutex);
  return s.value;
}

// Exactly one outcome is kept: a table, or a null table with the loader's error.
struct Opened {
  const HttpModule* table = nullptr;
  std::string error;
};

// Lets `reset` and `prepare` see whether the module is open without opening it; null before the
// load and after a failed one.
std::atomic<const HttpModule*> opened_table{nullptr};
std::atomic<bool> store_built{false};

// The static's initialiser runs once, and other threads arriving meanwhile wait for it. A failed
// load is kept as well: later calls return the same error and do not try again.
const Opened& open_module() {
  static const Opened opened = [] {
    Opened o;
    module::Loaded loaded = module::load(ORVANTIS_HTTP_MODULE, HTTP_MODULE_ENTRY);
    // The module gets the function, not a snapshot, so a store rebuilt after `configure` sees the
    // new sources.
    if (loaded.entry) o.table = reinterpret_cast<HttpModuleEntry>(loaded.entry)(current_sources);
    else o.error = loaded.error;
    opened_table = o.table;
    return o;
  }();
  return opened;
}

}  // namespace

const HttpModule* opened_module() { return open_module().table; }

std::filesystem::path TrustSources::packaged_ca_bundle() {
#ifdef ORVANTIS_PACKAGED_CA_BUNDLE
  // An unknown program directory gives an empty path rather than one relative to the working
  // directory.
  std::filesystem::path dir = fs::executable_dir();
  if (!dir.empty()) return dir / ORVANTIS_PACKAGED_CA_BUNDLE;
#endif
  return {};
}

namespace trust {

void configure(TrustSources value) {
  {
    // The lock ends with this block, before `reset` calls into the module: `current_sources` takes
    // the same non-recursive mutex. The new value is in place before the old store is dropped, so
    // the next build reads it.
    Sources& s = sources();
    std::lock_guard lock(s.mutex);
    s.value = std::move(value);
  }
  reset();
}

TrustReport report() {
  const Opened& m = open_module();
  if (!m.table) return {"none", 0};
  TrustReport r = m.table->report();
  // Set only after the module's report has returned, since that call builds the store when needed.
  store_built = true;
  return r;
}

void reset() {
  store_built = false;
  // With no module open there is no store to drop, so configuring at start loads nothing.
  if (const HttpModule* table = opened_table.load()) table->reset();
}

}  // namespace trust

namespace transport {

bool prepare() {
  // Called for its effect, opening the module and building the store; the report itself is not
  // needed.
  trust::report();
  return opened_table.load() != nullptr;
}

// Turns false again after `reset`, and stays false when the module could not be loaded.
bool prepared() { return store_built.load(); }

// Blocks the calling thread for the whole exchange. A missing module comes back as a connect-phase
// failure carrying the loader's error; an exception thrown by a receiver callback passes through
// to the caller.
std::optional<Failure> perform(const Request& req, const Receiver& rx, Stopper* stopper) {
  const Opened& m = open_module();
  if (!m.table) return Failure{Failure::CONNECT, false, "ModuleError", m.error, readable::Cause::NETWORK_PART_MISSING};
  return m.table->perform(req, rx, stopper);
}

void Stopper::request() {
  // The flag is set before the wake-up, so the polling loop finds it when it wakes. With no
  // wake-up installed, the flag alone stops the exchange at its next check.
  flag_.store(true, std::memory_order_release);
  // Held during the call: `WakeGuard` clears `wake_` under this mutex before the multi handle is
  // destroyed, so the handle outlives the wake-up.
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

// Only the server's trailing slashes are dropped and none is added: "a//" and "/b" give "a/b", but
// "a/" and "b" give "ab". The path must bring its own slash.
std::string join_url(std::string_view server, std::string_view path) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(path);
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes not listed, such as 306 or 599, give an empty phrase, which callers must allow for.
    default: return "";
  }
}

}  // namespace transport
}  // namespace orvantis::net
