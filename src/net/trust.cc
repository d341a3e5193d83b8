// Trusted roots. The operating system's store comes first, so that roots only it has
// (installed by security software or a company proxy, or updated by the system) are
// honoured. Only when it yields no root at all do we try files: the bundle shipped
// with the program, then the well-known system bundle paths, stopping at the first
// that leaves the store holding a root. A source that is not a regular file or does
// not load is skipped. When nothing helped the store stays empty and every request
// fails certificate verification with the friendly certificate message, which is
// what the user can act on.
#include "net/store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#endif

namespace orvantis::net::trust {
namespace {

namespace stdfs = std::filesystem;

Store make_store() {
  return Store(X509_STORE_new(), [](x509_store_st* s) { X509_STORE_free(s); });
}

std::size_t count_roots(X509_STORE* store) {
  std::size_t n = 0;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (cert && X509_check_ca(cert) > 0) ++n;
  }
  X509_STORE_unlock(store);
  return n;
}

bool load_file(X509_STORE* store, const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return false;
  bool ok = X509_STORE_load_file(store, file.string().c_str()) == 1;
  ERR_clear_error();
  return ok;
}

// The operating system's roots. Windows keeps them in its "ROOT" certificate store;
// elsewhere OpenSSL's default locations are the system's (its bundle file is loaded
// at once and counted; its hashed folder is consulted lazily during verification).
void load_system_roots(X509_STORE* store) {
#if defined(_WIN32)
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c;
       c = CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  CertCloseStore(sys, 0);
#else
  X509_STORE_set_default_paths(store);
#endif
  ERR_clear_error();
}

struct Shared {
  std::mutex mutex;
  Store store;
  TrustReport report;
};

Shared& shared() {
  static Shared s;
  return s;
}

std::atomic<TrustSources (*)()> sources_of{nullptr};

}  // namespace

void init_openssl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

std::pair<Store, TrustReport> build(const TrustSources& sources) {
  init_openssl();
  Store store = make_store();
  X509_STORE* s = store.get();
  if (sources.system) {
    for (const stdfs::path& f : *sources.system) load_file(s, f);
  } else {
    load_system_roots(s);
  }
  if (std::size_t n = count_roots(s)) return {store, {"system", n}};

  std::vector<stdfs::path> files;
  if (!sources.packaged.empty()) files.push_back(sources.packaged);
  files.insert(files.end(), sources.candidates.begin(), sources.candidates.end());
  for (const stdfs::path& f : files) {
    if (!load_file(s, f)) continue;
    if (std::size_t n = count_roots(s)) return {store, {f.string(), n}};
  }
  return {store, {"none", 0}};
}

void set_sources(TrustSources (*sources)()) { sources_of = sources; }

Store shared_store() {
  Shared& sh = shared();
  std::lock_guard lock(sh.mutex);
  if (!sh.store) std::tie(sh.store, sh.report) = build(sources_of.load()());
  return sh.store;
}

TrustReport report_now() {
  shared_store();
  Shared& sh = shared();
  std::lock_guard lock(sh.mutex);
  return sh.report;
}

void drop_store() {
  Shared& sh = shared();
  std::lock_guard lock(sh.mutex);
  sh.store.reset();
  sh.report = {};
}

}  // namespace orvantis::net::trust
