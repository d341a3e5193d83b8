// The process-wide store of trusted root certificates (OpenSSL), built once from the
// configured sources and then only read, by any number of request threads. Every HTTPS
// exchange of the program verifies against it: the control plane's and remote MCP
// servers' alike. The store lives in the HTTP module with the transport (see
// http_module.h); the sources are kept here, in the program.
//
// The operating system's store comes first when it holds any root, else the bundle
// packaged beside the program, else the first of `CA_BUNDLE_CANDIDATES` that loads and
// holds one.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::net {

// System CA files tried, in this order, after the packaged bundle.
inline constexpr std::array<std::string_view, 4> CA_BUNDLE_CANDIDATES = {
    "/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/ca-bundle.pem"};

// Where trusted roots come from, in the order they are tried. The defaults are the
// real ones; tests replace them to prove each step.
struct TrustSources {
  // nullopt: the operating system's own store. A list: these PEM files stand in for
  // it (an empty list is a machine whose store is empty).
  std::optional<std::vector<std::filesystem::path>> system;
  // The bundle shipped beside the program; empty when the build has none.
  std::filesystem::path packaged = packaged_ca_bundle();
  std::vector<std::filesystem::path> candidates{CA_BUNDLE_CANDIDATES.begin(), CA_BUNDLE_CANDIDATES.end()};

  static std::filesystem::path packaged_ca_bundle();
};

// Which source the shared store came from: "system", the path of the file that
// helped, or "none" (every request will then fail certificate verification).
struct TrustReport {
  std::string source;
  std::size_t roots = 0;   // CA certificates the store holds
};

}  // namespace orvantis::net

namespace orvantis::net::trust {

// Replaces the sources and drops the shared store; the next exchange builds it anew.
// Exchanges already running keep what they had. Thread-safe; never loads the HTTP
// module (a store not built yet needs no dropping).
void configure(TrustSources sources);

// Where the shared store's roots came from (builds it when needed, which loads the
// HTTP module; {"none", 0} when the module cannot be loaded).
TrustReport report();

// Drops the shared store; the next request builds it anew from the current sources.
void reset();

}  // namespace orvantis::net::trust
