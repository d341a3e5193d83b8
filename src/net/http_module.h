// The seam between the program and its HTTP module. libcurl and OpenSSL, with the
// forty-odd libraries they bring, live in a module of their own (transport.cc and
// trust.cc), opened on the first exchange rather than at start: most starts make no
// request before the user acts, and a windowless start should cost what serving the
// page costs. Everything else calls transport.h and trust.h as before; the functions
// there that need the module reach it through this table (http_load.cc).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/transport.h"
#include "net/trust.h"

namespace orvantis::net {

// An exchange that never waits: the module says which sockets it wants watched and
// when it wants to be called back, and the program's event loop calls `act` when one
// of them is due. Everything, the receiver's callbacks included, runs on that loop.
struct LoopHooks {
  // Watch `fd` for reading and/or writing; neither: forget it, the module closes it next.
  std::function<void(int fd, bool read, bool write)> watch;
  // Call `act(-1, …)` after this many milliseconds; a negative count: no call is due.
  std::function<void(long long ms)> timer;
  // Once, at the end: nullopt when the whole reply was received.
  std::function<void(std::optional<transport::Failure>)> done;
};

class LoopExchange {
 public:
  // Ends the exchange at once, closing its connection; `done` is not called.
  virtual ~LoopExchange() = default;
  // `fd` is ready for what was asked (-1: the timer is due). Runs the exchange as far
  // as it goes without waiting.
  virtual void act(int fd, bool read, bool write) = 0;
  // Reads on after the receiver's `hold` held the reply.
  virtual void resume() = 0;
};

struct HttpModule {
  std::optional<transport::Failure> (*perform)(const transport::Request&, const transport::Receiver&,
                                               transport::Stopper*);
  TrustReport (*report)();
  void (*reset)();
  // Null when the module runs exchanges only on threads (perform).
  std::unique_ptr<LoopExchange> (*start)(const transport::Request&, const transport::Receiver&, LoopHooks);
};

// The program's side: the module's table, opened on the first call; null when it
// cannot be loaded.
const HttpModule* opened_module();

// The module's entry: given the program's function that returns the current trust
// sources (called, under no lock of the module's caller, whenever the store is built),
// the table.
using HttpModuleEntry = const HttpModule* (*)(TrustSources (*sources)());
inline constexpr const char* HTTP_MODULE_ENTRY = "orvantis_http_module";

}  // namespace orvantis::net
