// orvantis-testcp: a test double of the operator's control plane, for the
// application's tests and benchmarks. Reads the command line, builds the plane's
// state, listens on 127.0.0.1 and serves until it is signalled.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "testkit/testcp/plane.h"
#include "testkit/testcp/server.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace testcp = orvantis::testcp;
using orvantis::Json;

namespace {

// A raw string, so quotes and backslashes are printed as typed: the \n in the _raw example comes
// out as two characters. The options listed here are matched by hand in parse, so a change to one
// needs a change to the other.
constexpr std::string_view HELP = R"(orvantis-testcp — a TEST DOUBLE of the operator's control plane.
It speaks the control-plane contract over real HTTP(S) on 127.0.0.1 for tests and
benchmarks of Orvantis. It keeps everything in memory and is not a real server: do not
put it in front of users.

Usage: orvantis-testcp [options]

  --port N               listen on 127.0.0.1:N (0, the default, picks a free port); the
                         first line of standard output is "listening on http://127.0.0.1:PORT"
                         (https:// with --tls)
  --tls CERT KEY         serve HTTPS with this PEM certificate chain and private key
  --script FILE          the scripted turns: a JSON array of turns, each an array of event
                         objects exactly as the control plane streams them
  --loop                 start the script over when its turns are used up (else a run
                         request past the last turn gets one error event)
  --code CODE=AMOUNT     a redeem code worth AMOUNT credits, usable once (repeatable)
  --account EMAIL:PASSWORD
                         an account that exists from the start (repeatable)
  --token TOKEN          a fixed bearer token for the last --account
  --credits N            credits of every new account (default 100)
  --reply PATH=STATUS:BODY
                         answer every request to PATH with STATUS and BODY, whatever it
                         asks (repeatable): "/api/me=500:{\"detail\":\"x\"}" is an error
                         with detail, "/api/me=503:oops" one with a body that is not JSON,
                         "/api/me=200:" an empty reply
  --stamp                add "t_ns" (the sender's monotonic clock in ns) to each event
  --die-with-parent      end when the process that started this one ends (Linux)
  --help                 this text

Endpoints (the contract):
  POST /api/auth/register  {email, password} -> {token, email, credits}; an existing e-mail
                           is refused 400 with a detail containing "邮箱或密码"
  POST /api/auth/login     {email, password} -> {token, email, credits}; an unknown e-mail
                           or a wrong password is refused 401 "邮箱或密码错误"
  GET  /api/me             -> {email, credits}
  POST /api/redeem         {code} -> {ok, credits_added, credits}; an unknown or used code
                           is refused 400 with a detail
  POST /api/agent/run      {session_id, input, tools, system[, model, max_output_tokens]}
                           -> text/event-stream of the next scripted turn, one
                           "data: {event}" line per event; turns are served in order
                           across requests
  Authenticated endpoints answer 401 with a detail without a known "Bearer" token.
  Refusals are {"detail": message}.

Steps of a scripted turn (members starting with "_" and delay_ms are never sent):
  {"type": ...}            an event, sent as given; "delay_ms": N holds back this one
                           event by N ms; a "done" event takes its credits_spent from the
                           account's balance, and "credits_left": "$balance" is replaced
                           by the balance after that
  {"_raw": "text"}         these bytes as they are (e.g. "event: x\n", "data: {broken\n")
  {"_stall_ms": N}         send nothing for N ms
  {"_stall": true}         send nothing until the client goes away
  {"_cut": true}           close the connection here, without ending the reply
  Any step may carry delay_ms.

Test endpoints (not recorded):
  GET    /_test/requests   every request received so far: method, path, query, headers
                           (lower-case names), body; a run request also has "stream"
                           ("open", "sent", "cut" or "client_closed") and "events_sent"
         ?until_closed=N&timeout_ms=T
                           answers once N streams in all (counted since the start) were
                           closed by their client before their end, or after T ms (default
                           5000)
  DELETE /_test/requests   forgets them
  POST   /_test/script     replaces the turns not yet served with a new array of turns
  POST   /_test/reply      {path, status, body}: like --reply; status 0 removes it
)";

// Exits with 2, while a failure to listen makes main return 1. As it does not return, parse can
// use a value right after the check that guards it, such as *content.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "orvantis-testcp: " << message << "\n(see --help)\n";
  std::exit(2);
}

// Reads the arguments from left to right into Options. Repeated --code and --account options add
// up, while for single values such as --port the last one wins.
testcp::Options parse(int argc, char** argv) {
  testcp::Options o;
  // Makes sure that count values follow the option at i, and has to run before i moves on because
  // it names argv[i] in the message. With argc 3 and --tls at i = 1, 1 + 2 >= 3 is an error, since
  // only one value follows. It does not look at the values, so one that starts with "--" is taken
  // as it is.
  auto need = [&](int& i, int count, const char* what) {
    if (i + count >= argc) usage_error(std::string(argv[i]) + " needs " + what);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << HELP;
      std::exit(0);
    } else if (a == "--port") {
      need(i, 1, "a port number");
      o.port = std::atoi(argv[++i]);
    } else if (a == "--tls") {
      need(i, 2, "CERT and KEY");
      o.tls_cert = argv[++i];
      o.tls_key = argv[++i];
    } else if (a == "--script") {
      need(i, 1, "a file");
      std::string file = argv[++i];
      std::optional<std::string> content = orvantis::fs::read_file(file);
      if (!content) usage_error("cannot read " + file);
      std::optional<Json> script = orvantis::parse_json(*content);
      if (!script) usage_error(file + " is not JSON");
      // The shape is checked here so that a bad script stops the program at the start, with the
      // file's name in the message, and the plane can take the turns apart without checking again.
      if (std::string problem = testcp::check_script(*script); !problem.empty()) usage_error(file + ": " + problem);
      o.script = std::move(*script);
    } else if (a == "--code") {
      need(i, 1, "CODE=AMOUNT");
      std::string spec = argv[++i];
      // Splits at the last '=', so the code itself may contain one: "A=B=5" is the code "A=B"
      // worth 5. An empty code is refused.
      std::size_t eq = spec.rfind('=');
      if (eq == std::string::npos || eq == 0) usage_error("--code wants CODE=AMOUNT");
      o.codes.emplace_back(spec.substr(0, eq), std::atof(spec.c_str() + eq + 1));
    } else if (a == "--account") {
      need(i, 1, "EMAIL:PASSWORD");
      std::string spec = argv[++i];
      // Splits at the first colon, so a password may contain colons: "u:x:y" is the account "u"
      // with the password "x:y". The empty third member is the token, which a later --token may
      // fill in.
      std::size_t colon = spec.find(':');
      if (colon == std::string::npos) usage_error("--account wants EMAIL:PASSWORD");
      o.accounts.push_back({spec.substr(0, colon), spec.substr(colon + 1), ""});
    } else if (a == "--token") {
      need(i, 1, "a token");
      // The token goes to the account given most recently, so the order on the command line
      // matters, and back() needs a list that is not empty.
      if (o.accounts.empty()) usage_error("--token belongs after an --account");
      o.accounts.back().token = argv[++i];
    } else if (a == "--credits") {
      need(i, 1, "a number");
      o.start_credits = std::atof(argv[++i]);
    } else if (a == "--reply") {
      need(i, 1, "PATH=STATUS:BODY");
      std::string spec = argv[++i];
      // The colon is looked for only after the '=', so the path may contain colons, and so may the
      // body, as the first one found ends the status. In "/api/me=503:oops" eq is 7 and colon is
      // 11, which gives the status "503" and the body "oops".
      std::size_t eq = spec.find('='), colon = spec.find(':', eq == std::string::npos ? 0 : eq);
      if (eq == std::string::npos || colon == std::string::npos) usage_error("--reply wants PATH=STATUS:BODY");
      int status = std::atoi(spec.substr(eq + 1, colon - eq - 1).c_str());
      // Text that is not a number becomes 0 in atoi and is refused here too. Status 0 has a
      // meaning only in POST /_test/reply, where it removes a reply.
      if (status < 100 || status > 999) usage_error("--reply wants a status from 100 to 999");
      o.replies[spec.substr(0, eq)] = {status, spec.substr(colon + 1)};
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--stamp") {
      o.stamp = true;
    } else if (a == "--die-with-parent") {
      o.die_with_parent = true;
    } else {
      usage_error("unknown argument " + std::string(a));
    }
  }
  return o;
}

// Asks the kernel for a SIGTERM when the parent ends. On systems other than Linux this does
// nothing.
void die_with_parent() {
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the prctl call, and then no signal would ever come. A process
  // whose parent is already pid 1 therefore leaves at once.
  if (getppid() == 1) std::exit(0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  testcp::Options options = parse(argc, argv);
  // Done before the port is opened. A SIGTERM that comes before the signal_set below exists ends
  // the process by its default action; after that it stops the loop.
  if (options.die_with_parent) die_with_parent();
  // Writing to a connection or pipe whose reader has gone then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // Read now because the options are moved into the plane below; from there on they are reached
  // through plane.options().
  bool https = !options.tls_cert.empty();

  // The plane and the io_context are declared before the server that is built on them, so they are
  // destroyed after it.
  testcp::Plane plane(std::move(options));
  boost::asio::io_context ctx;
  int port = 0;
  try {
    testcp::Server server(ctx, plane);
    // The returned port is what gets printed, since the option may be 0, which asks for a free
    // one.
    port = server.listen(plane.options().port);
    std::printf("listening on %s://127.0.0.1:%d\n", https ? "https" : "http", port);
    // Standard output is buffered when it is a pipe, and ctx.run() does not return while serving.
    // Without the flush, a test that waits for this line to learn the port would hang.
    std::fflush(stdout);

    boost::asio::signal_set stop(ctx, SIGINT, SIGTERM);
    // Runs inside ctx.run(), which then returns, so a signal leads to a normal exit with status 0
    // and the destructors run.
    stop.async_wait([&](auto, int) { ctx.stop(); });
    ctx.run();
  } catch (const boost::system::system_error& e) {
    // Reached, for example, when the port is already in use. The message goes to standard error,
    // so standard output holds nothing but the line with the address.
    std::cerr << "orvantis-testcp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
