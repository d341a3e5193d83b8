// The test control plane's state and its JSON endpoints, apart from the wire: user
// accounts with tokens and credits, redeem codes, the queue of scripted turns, canned
// replies that override any endpoint, and the record of every request received. The
// HTTP server (server.cc) hands each request here and streams the turns it is given.
// Single-threaded: everything runs on the server's one event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace orvantis::testcp {

struct Account {
  std::string email;
  std::string password;
  std::string token;   // fixed token accepted for this account; empty: none yet
};

struct CannedReply {
  int status = 200;
  std::string body;
};

struct Options {
  int port = 0;
  std::string tls_cert, tls_key;                  // both set: HTTPS
  Json script = Json::array();                    // turns, each an array of steps
  std::vector<std::pair<std::string, double>> codes;
  std::vector<Account> accounts;
  double start_credits = 100;
  std::map<std::string, CannedReply> replies;     // by path
  bool loop = false;                              // start the script over when it is used up
  bool stamp = false;                             // add "t_ns" to each event as it is sent
  bool die_with_parent = false;
};

struct HttpIn {
  std::string method;
  std::string path;                               // without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;   // names in lower case
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

struct HttpOut {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A turn to stream: its steps, the account it is charged to, and the record entry
// whose outcome the server fills in.
struct Turn {
  Json steps = Json::array();
  std::string email;
  std::size_t record = 0;
};

// Checks a script: an array of turns, each an array of objects. Empty when good,
// else what is wrong.
std::string check_script(const Json& script);

class Plane {
 public:
  explicit Plane(Options opts);

  const Options& options() const { return opts_; }

  // Answers one request. A run request that may stream gives a Turn instead.
  struct Outcome {
    std::optional<HttpOut> reply;
    std::optional<Turn> turn;
  };
  Outcome handle(const HttpIn& in);

  // Takes `credits_spent` of a done event from the account; the balance after it.
  Json charge(const std::string& email, const Json& spent);
  Json balance(const std::string& email) const;

  // The stream of a run request ended: "sent", "cut" or "client_closed".
  void stream_ended(std::size_t record, const std::string& outcome, std::size_t events_sent);
  // Run streams that the client closed before their end, since the start.
  std::size_t client_closed() const { return client_closed_; }

  Json requests() const { return log_; }

 private:
  HttpOut test_route(const HttpIn& in);
  HttpOut auth_route(const HttpIn& in, bool registering);
  std::string bearer(const HttpIn& in) const;   // the account's e-mail, or ""
  Turn next_turn(const std::string& email);

  Options opts_;
  struct Holder {
    std::string password;
    double credits = 0;
  };
  std::map<std::string, Holder> accounts_;
  std::map<std::string, std::string> tokens_;    // token → e-mail
  std::map<std::string, double> codes_;
  std::set<std::string> used_codes_;
  std::deque<Json> turns_;
  std::size_t loop_next_ = 0;
  Json log_ = Json::array();
  std::size_t log_base_ = 0;                     // requests forgotten by DELETE /_test/requests
  std::size_t client_closed_ = 0;
};

// The numbers of the waiting form GET /_test/requests?until_closed=N&timeout_ms=T.
std::optional<long long> until_closed(const HttpIn& in);
std::optional<long long> timeout_ms(const HttpIn& in);

// A credit figure as JSON: a whole number when it is one.
Json credit_number(double v);

}  // namespace orvantis::testcp
