// The process-wide store of trusted root certificates (OpenSSL), built once from the
// sources of the settings and then only read, by any number of request threads.
#pragma once

#include <memory>

#include "agent/api/api.h"

struct x509_store_st;   // OpenSSL's X509_STORE

namespace orvantis::api::trust {

using Store = std::shared_ptr<x509_store_st>;

// Starts OpenSSL for the process, before anything else touches it. OpenSSL then
// skips its clean-up at exit: worker and reader threads may outlive that moment,
// and their per-thread state is freed when they end, not lost. Idempotent.
void init_openssl();

// The shared store, built on first use. Never null. Thread-safe.
Store shared_store();

// Where the shared store's roots came from (builds it when needed).
TrustReport report();

// Drops the shared store; the next request builds it anew from the current settings.
void reset();

// Builds a store from `sources` the way the shared one is built (for tests).
std::pair<Store, TrustReport> build(const TrustSources& sources);

}  // namespace orvantis::api::trust
