// The HTTP module's own view of the trusted roots: the OpenSSL store itself, which
// only the module's files (transport.cc, trust.cc) touch.
#pragma once

#include <memory>
#include <utility>

#include "net/trust.h"

struct x509_store_st;   // OpenSSL's X509_STORE

namespace orvantis::net::trust {

using Store = std::shared_ptr<x509_store_st>;

// Starts OpenSSL for the process, before anything else touches it. OpenSSL then
// skips its clean-up at exit: worker and reader threads may outlive that moment,
// and their per-thread state is freed when they end, not lost. Idempotent.
void init_openssl();

// Where the shared store's sources come from: the program's current settings, read
// through its own function. Set once, when the module is opened.
void set_sources(TrustSources (*sources)());

// The shared store, built on first use from the current sources. Never null.
// Thread-safe.
Store shared_store();

// Where the shared store's roots came from (builds it when needed).
TrustReport report_now();

// Drops the shared store; the next exchange builds it anew.
void drop_store();

// Builds a store from `sources` the way the shared one is built.
std::pair<Store, TrustReport> build(const TrustSources& sources);

}  // namespace orvantis::net::trust
