// The control plane's endpoints apart from the wire: each request comes in as a
// `Call` and leaves as a JSON `Reply`, or, for an agent turn, as a stream of events.
//
//   POST /api/auth/login     {email, password}  → {token, email, credits}
//   POST /api/auth/register  {email, password}  → {token, email, credits}
//   GET  /api/me             bearer             → {email, credits}
//   POST /api/redeem         bearer, {code}     → {ok, credits_added, credits}
//   POST /api/agent/run      bearer, {session_id, input, tools, system[, model]
//                            [, max_output_tokens]} → events: text, tool_call,
//                            output_items, done {credits_spent, credits_left}, error
//
// A refusal is an error status with {"detail": "..."} in words the app shows to its
// user. An agent turn is checked first (token, body, model, credits left), so a
// refusal still arrives as an ordinary reply; once the event stream has started,
// every upstream failure becomes an `error` event.
// Threads: any; every call blocks (storage, password hashing, the upstream exchange).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "server/accounts.h"
#include "server/config.h"
#include "server/storage/storage.h"
#include "server/upstream/upstream.h"

namespace orvantis::server {

struct Call {
  std::string method;
  std::string path;
  std::string body;
  std::string token;     // the bearer token; empty when none was sent
  std::string address;   // the client's address, for the log-in slow-down
};

struct Reply {
  int status = 200;
  Json body;
};

// An agent turn that passed its checks, ready to go upstream.
struct Turn {
  std::int64_t account_id = 0;
  std::string model;
  std::string upstream_body;
};

class Service {
 public:
  Service(const Config& cfg, storage::Store& store);

  // Answers every endpoint but the agent run. Never throws.
  Reply handle(const Call& call);

  // Checks an agent run request. Throws Refusal.
  Turn prepare(const Call& call);

  // Runs the turn upstream, handing each event to `emit` as it comes, and charges the
  // account. Returns when the turn ended or `stopper` stopped it (then nothing more is
  // emitted, and what the upstream produced until then is still charged).
  void run(const Turn& turn, const std::function<void(const Json&)>& emit, upstream::Stopper& stopper);

  Accounts& accounts() { return accounts_; }

 private:
  Reply route(const Call& call);
  const Config& cfg_;
  storage::Store& store_;
  Accounts accounts_;
};

// Replaces every occurrence of the upstream key in a text bound for the log.
std::string redact(std::string text, const std::string& secret);

}  // namespace orvantis::server
