// Accounts: sign-up, log-in, login tokens and the slow-down of password guessing.
// Passwords are hashed with Argon2id (libsodium's crypto_pwhash_str, interactive
// limits); tokens are 256 random bits, handed out once and stored only as a BLAKE2b
// hash with an expiry. A wrong password and an e-mail that is already registered are
// refused with the same words ("邮箱或密码不正确"), so the app's fall-back from log-in
// to sign-up ends in that message and never tells a stranger which e-mails exist.
//
// Slow-down: failed log-ins are counted per e-mail and per client address within a
// window; past a few failures each further attempt must wait, the wait doubling up
// to a minute. A right password is still refused while waiting (so guessing cannot
// go on faster), but a minute is the longest the real owner is ever kept out, and
// a success clears the e-mail's count.
// Threads: every member may be called from any thread; calls block (hashing takes a
// tenth of a second on purpose).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/config.h"
#include "server/refusal.h"
#include "server/storage/storage.h"

namespace orvantis::server {

// Wordings the app and its users rely on.
inline constexpr const char* WRONG_CREDENTIALS = "邮箱或密码不正确";
inline constexpr const char* NOT_LOGGED_IN = "登录已失效，请重新登录";
inline constexpr const char* ACCOUNT_DISABLED = "账号已停用，请联系管理员";

struct Session {
  std::string token;
  storage::Account account;
  std::int64_t credits = 0;
};

// Counts failures per key and says how long the next attempt must wait.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    int free_failures = 5;                       // failures allowed before any wait
    std::chrono::seconds first_wait{2};
    std::chrono::seconds max_wait{60};
    std::chrono::seconds window{15 * 60};        // a quiet window clears the count
  };
  explicit Throttle(Policy p) : policy_(p) {}
  // Seconds to wait before an attempt for `key` is heard; 0 when it may go now.
  long long wait_for(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  void clear(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
  };
  Policy policy_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

class Accounts {
 public:
  Accounts(const Config& cfg, storage::Store& store);

  // Throw Refusal with the user-facing reason.
  Session login(std::string_view email, std::string_view password, const std::string& address);
  Session register_account(std::string_view email, std::string_view password, const std::string& address);
  // The account of a bearer token (the header's value after "Bearer ").
  storage::Account authenticate(std::string_view token);

  // For operator commands: creates an account without the open/closed check.
  storage::Account create(std::string_view email, std::string_view password);

 private:
  Session issue(const storage::Account& a);
  const Config& cfg_;
  storage::Store& store_;
  Throttle by_email_;
  Throttle by_address_;
};

// Helpers shared with codes and tests.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);
// BLAKE2b-256 of a secret, in hex: how tokens and codes are stored.
std::string secret_hash(std::string_view secret);
// The e-mail as stored: trimmed and in lower case. Empty when it is not an e-mail.
std::string normal_email(std::string_view email);
std::int64_t unix_now();

}  // namespace orvantis::server
