// The process-wide store of trusted root certificates (OpenSSL), built once from the
// configured sources and then only read, by any number of request threads. Every HTTPS
// exchange of the program verifies against it: the control plane's and remote MCP
// servers' alike.
//
// The operating system's store comes first when it holds any root, else the bundle
// packaged beside the program, else the first of `CA_BUNDLE_CANDIDATES` that loads and
// holds one.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct x509_store_st;   // OpenSSL's X509_STORE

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

using Store = std::shared_ptr<x509_store_st>;

// Starts OpenSSL for the process, before anything else touches it. OpenSSL then
// skips its clean-up at exit: worker and reader threads may outlive that moment,
// and their per-thread state is freed when they end, not lost. Idempotent.
void init_openssl();

// Replaces the sources and drops the shared store; the next exchange builds it anew.
// Exchanges already running keep what they had. Thread-safe.
void configure(TrustSources sources);

// The shared store, built on first use. Never null. Thread-safe.
Store shared_store();

// Where the shared store's roots came from (builds it when needed).
TrustReport report();

// Drops the shared store; the next request builds it anew from the current sources.
void reset();

// Builds a store from `sources` the way the shared one is built (for tests).
std::pair<Store, TrustReport> build(const TrustSources& sources);

}  // namespace orvantis::net::trust
