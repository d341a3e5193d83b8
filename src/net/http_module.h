// The seam between the program and its HTTP module. libcurl and OpenSSL, with the
// forty-odd libraries they bring, live in a module of their own (transport.cc and
// trust.cc), opened on the first exchange rather than at start: most starts make no
// request before the user acts, and a windowless start should cost what serving the
// page costs. Everything else calls transport.h and trust.h as before; the functions
// there that need the module reach it through this table (http_load.cc).
#pragma once

#include <optional>

#include "net/transport.h"
#include "net/trust.h"

namespace orvantis::net {

struct HttpModule {
  std::optional<transport::Failure> (*perform)(const transport::Request&, const transport::Receiver&,
                                               transport::Stopper*);
  TrustReport (*report)();
  void (*reset)();
};

// The module's entry: given the program's function that returns the current trust
// sources (called, under no lock of the module's caller, whenever the store is built),
// the table.
using HttpModuleEntry = const HttpModule* (*)(TrustSources (*sources)());
inline constexpr const char* HTTP_MODULE_ENTRY = "orvantis_http_module";

}  // namespace orvantis::net
