// Certificate verification and the order of trust sources, against the test control
// plane serving HTTPS with certificates made here by the openssl command.
#include "agent/api/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/api/request.h"
#include "platform/platform.h"
#include "tests/api/support.h"
#include "tests/support/support.h"

namespace orvantis::api {
namespace {

using apitest::error_of;
using apitest::on_loop;
using apitest::TempDir;
using apitest::TestCP;
namespace stdfs = std::filesystem;

// Checks which server certificates the client accepts and where it looks for its trusted roots.
// The certificates are made once for the whole suite in a shared folder; each test then starts an
// HTTPS control plane with one of them, sets the client's trust and logs in or reads a stream.
// Trust is set through configure(), which affects later calls throughout the process, so it must
// come before the connection under test and is put back after every test. Tests that need the test
// CA or certificate files skip themselves on Windows.
class Tls : public ::testing::Test {
 protected:
  // A CA of our own, a server certificate for 127.0.0.1 signed by it, and one for
  // another host name signed by it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The folder exists on Windows too, but stays empty, so a test that uses its files has to skip
    // there.
    if (platform::IS_WINDOWS) return;
    const stdfs::path& d = dir_->path();
    ASSERT_TRUE(testing::make_test_certificates(d)) << "openssl failed";
    // Files that hold no certificate, for the trust sources' refusals.
    std::ofstream(d / "garbage.pem") << "not a certificate\n";
    // Opening the stream is enough to create a file of zero length.
    std::ofstream(d / "empty.pem");
    // A folder with a certificate's name: the path exists but is no regular file.
    stdfs::create_directory(d / "folder.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Without this, a test CA set by one test would still be trusted in the next, and the tests of
  // an untrusted server and of the default store would depend on the order of running.
  void TearDown() override { configure(Settings{}); }

  // On Windows the system's HTTP stack verifies against the system's store alone: the
  // test CA would have to go into it, and certificate files as trust sources do not apply.
  static bool windows_skip() { return platform::IS_WINDOWS; }
  static constexpr const char* WINDOWS_WHY = "WinHTTP trusts only the system store; no test CA is put there";

  // Does not check that the file exists; the cases with "missing.pem" rely on that.
  static stdfs::path file(const char* name) { return dir_->path() / name; }

  // The same key serves whichever certificate is named, so tests differ only in the certificate
  // shown to the client.
  static TestCP https(const char* cert) {
    return TestCP({"--tls", file(cert).string(), file("server.key").string(), "--account", "me@example.com:password1"});
  }

  // Replaces the whole settings, so anything other than trust goes back to its default.
  static void trust(TrustSources sources) {
    Settings s;
    s.trust = std::move(sources);
    configure(s);
  }

  static inline TempDir* dir_ = nullptr;
};

// Turns both outcomes into a string: "no error" after a successful login, otherwise the message of
// the exception.
std::string try_login(const TestCP& cp) {
  return error_of([&] { on_loop([&] { return login(cp.url(), "me@example.com", "password1"); }); });
}

TEST_F(Tls, TheServerPrintsAnHttpsAddress) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  TestCP cp = https("local.pem");
  EXPECT_EQ(cp.first_line(), "listening on https://127.0.0.1:" + std::to_string(cp.port()));
}

TEST_F(Tls, AnUntrustedCertificateGivesTheCertificateMessage) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  TestCP cp = https("local.pem");
  EXPECT_EQ(try_login(cp), CERTIFICATE_MESSAGE);
  RunRequest r;
  EventStream s = run(cp.url(), "t", r);
  // The failure of a stream surfaces at the first next(), not at run(). The token "t" is unknown
  // to the server, but the certificate is refused before that could matter.
  EXPECT_EQ(error_of([&] { on_loop([&] { return s.next(); }); }), CERTIFICATE_MESSAGE);
}

TEST_F(Tls, TheSameServerIsTrustedOnceItsCaIsASource) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  TestCP cp = https("local.pem");
  // The same server is refused first and accepted below, so the new trust must take effect without
  // a restart and despite the earlier failure.
  EXPECT_EQ(try_login(cp), CERTIFICATE_MESSAGE);
  TrustSources sources;
  sources.system = std::vector<stdfs::path>{file("ca.pem")};
  trust(sources);
  EXPECT_EQ(try_login(cp), "no error");
  EXPECT_EQ(trust_report().source, "system");
  // The event stream, read on the loop rather than by a thread, verifies against the
  // same store: the turn's event (none is scripted, so it is an error event) arrives.
  Json account = on_loop([&] { return login(cp.url(), "me@example.com", "password1"); });
  std::optional<Json> first = on_loop([&]() -> boost::asio::awaitable<std::optional<Json>> {
    EventStream s = run(cp.url(), account["token"], RunRequest{});
    co_return co_await s.next();
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["type"], "error");
}

TEST_F(Tls, AnotherHostNameIsRefusedEvenFromATrustedCa) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  // This certificate is signed by the CA trusted below but names another host, while the address
  // used is 127.0.0.1. Only the check of the name can refuse it.
  TestCP cp = https("elsewhere.pem");
  TrustSources sources;
  sources.system = std::vector<stdfs::path>{file("ca.pem")};
  trust(sources);
  EXPECT_EQ(try_login(cp), CERTIFICATE_MESSAGE);
}

TEST_F(Tls, TrustSourcesAreTriedInOrder) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  struct Case {
    const char* name;
    std::vector<stdfs::path> system;
    stdfs::path packaged;
    std::vector<stdfs::path> candidates;
    std::string want_source;
  };
  // Each want_source is "system", the path of the file that was used, or "none". In the fifth case
  // local.pem does load, but it is a server's certificate and no CA, so the search has to go on to
  // ca.pem.
  std::vector<Case> cases = {
      {"the system store comes first", {file("ca.pem")}, file("missing.pem"), {}, "system"},
      {"the packaged bundle when the system store is empty", {}, file("ca.pem"), {file("missing.pem")},
       file("ca.pem").string()},
      {"candidates when the build has no bundle", {}, {}, {file("ca.pem")}, file("ca.pem").string()},
      {"sources that are no regular file or do not load are skipped", {file("empty.pem")}, file("folder.pem"),
       {file("missing.pem"), file("garbage.pem"), file("empty.pem"), file("ca.pem")}, file("ca.pem").string()},
      {"a file with no CA certificate does not stop the search", {}, file("local.pem"), {file("ca.pem")},
       file("ca.pem").string()},
      {"nothing helped", {}, file("missing.pem"), {file("garbage.pem")}, "none"},
  };
  // One server does for all cases, as only the client's trust changes between them.
  TestCP cp = https("local.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustSources sources;
    sources.system = c.system;
    sources.packaged = c.packaged;
    sources.candidates = c.candidates;
    trust(sources);
    EXPECT_EQ(trust_report().source, c.want_source);
    // The login confirms the report: a named source must really verify the server, and "none" must
    // end in the certificate message.
    EXPECT_EQ(try_login(cp), c.want_source == "none" ? std::string(CERTIFICATE_MESSAGE) : "no error");
  }
}

// Runs on Windows as well, and needs a machine whose own store holds at least one root.
TEST_F(Tls, TheOperatingSystemStoreIsUsedByDefault) {
  TrustReport r = trust_report();
  EXPECT_EQ(r.source, "system");
  EXPECT_GT(r.roots, 0u);
}

TEST_F(Tls, CandidatesAreTheWellKnownSystemBundles) {
  TrustSources defaults;
  // Comparing vectors fixes the order too, which decides the file used when several exist.
  EXPECT_EQ(defaults.candidates,
            (std::vector<stdfs::path>{"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/ca-bundle.pem"}));
  // Unset is not the same as an empty list: unset leaves the choice to the operating system's
  // store, while the cases above pass an empty list to stand for a store without roots.
  EXPECT_FALSE(defaults.system.has_value());
}

TEST_F(Tls, EventStreamsVerifyToo) {
  if (windows_skip()) GTEST_SKIP() << WINDOWS_WHY;
  Json turn = Json::array({Json{{"type", "text"}, {"text", "安全"}}});
  // Declared before the server, so it is destroyed after it and the script file outlasts the
  // process that was given it.
  TempDir d;
  // Started directly because https() passes neither a script nor a fixed token; with "tok" known
  // in advance, no login is needed before the stream.
  TestCP cp({"--tls", file("local.pem").string(), file("server.key").string(), "--account",
             "me@example.com:password1", "--token", "tok", "--script",
             d.write("s.json", dump_line(Json::array({turn}))).string()});
  TrustSources sources;
  sources.system = std::vector<stdfs::path>{file("ca.pem")};
  trust(sources);
  std::optional<Json> first = on_loop([&]() -> boost::asio::awaitable<std::optional<Json>> {
    EventStream s = run(cp.url(), "tok", RunRequest{});
    co_return co_await s.next();
  });
  // An empty optional never equals a value, so a stream that ends without an event fails here too.
  EXPECT_EQ(first, turn[0]);
}

}  // namespace
}  // namespace orvantis::api
