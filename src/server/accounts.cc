/*
 * Turns e-mail and password pairs into bearer sessions and later resolves those bearer tokens back
 * to accounts. Login and registration normalise the e-mail, consult in-memory failure counters,
 * check or create the password hash, and end in a freshly stored token. Authentication only hashes
 * the presented token and looks it up. Refusals leave as exceptions carrying an HTTP status and a
 * message for the user. The counters sit behind their own mutex, while accounts, tokens and
 * balances live in the store.
 */
#include "server/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "common/random.h"
#include "common/text.h"

namespace orvantis::server {
namespace {

constexpr std::size_t MAX_PASSWORD = 1024;   // Argon2 takes any length; we bound the work
constexpr std::size_t MIN_PASSWORD = 6;

void init_sodium() {
  // The static runs the initialisation once, even with several threads arriving together, and a
  // failure is remembered, so later calls throw too. sodium_init returns 1 when already
  // initialised, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

// A fixed hash to verify against when the e-mail is unknown, so an unknown e-mail
// costs the same time as a wrong password.
const std::string& decoy_hash() {
  static const std::string h = hash_password(random::hex(random::secure_bytes(16)));
  return h;
}

}  // namespace

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The result is a text string that carries its own salt and cost settings, so verify_password
// needs nothing else stored beside it.
std::string hash_password(std::string_view password) {
  init_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verify_password(const std::string& hash, std::string_view password) {
  init_sodium();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Unsalted on purpose of lookup: the same token must give the same 64 hex digits in issue and in
// authenticate. Changing the digest or its length would orphan the tokens already stored.
std::string secret_hash(std::string_view secret) {
  init_sodium();
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  return random::hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Returns an empty string for an unusable address, which callers must test. Exactly one @ is
// needed with text on both sides: "a@" fails because at + 1 is 2, equal to the size.
std::string normal_email(std::string_view email) {
  std::string e = text::to_lower_ascii(text::trim(email));
  std::size_t at = e.find('@');
  if (e.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
    return "";
  for (unsigned char ch : e)
    if (ch <= ' ' || ch == 0x7f) return "";
  return e;
}

long long Throttle::wait_for(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  if (now - e.last > policy_.window) {
    entries_.erase(it);
    return 0;
  }
  if (e.failures < policy_.free_failures) return 0;
  // The limit of 16 keeps the shift small however many failures pile up. With 20 free failures,
  // the 20th brings first_wait, the 23rd eight times that, up to max_wait. The window must outlast
  // max_wait, or the entry above expires and ends the wait early.
  int doublings = std::min(e.failures - policy_.free_failures, 16);
  auto wait = std::min<std::chrono::seconds>(policy_.first_wait * (1LL << doublings), policy_.max_wait);
  auto left = std::chrono::duration_cast<std::chrono::seconds>(e.last + wait - now).count();
  return left > 0 ? left : 0;
}

void Throttle::failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Forget quiet keys now and then so the map cannot grow without end.
  if (entries_.size() > 100000)
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last > policy_.window; });
  Entry& e = entries_[key];
  if (now - e.last > policy_.window) e.failures = 0;
  ++e.failures;
  e.last = now;
}

void Throttle::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

Accounts::Accounts(const Config& cfg, storage::Store& store)
    : cfg_(cfg), store_(store), by_email_(Throttle::Policy{}), by_address_(Throttle::Policy{.free_failures = 20}) {
  init_sodium();
}

Session Accounts::issue(const storage::Account& a) {
  std::string token = "ovt_" + random::base64url(random::secure_bytes(32));
  std::int64_t now = unix_now();
  // Only the digest is stored; the plain token exists just in the returned Session and cannot be
  // read back later. Expiry is in seconds, so 30 days adds 2592000.
  store_.add_token(secret_hash(token), a.id, now, now + std::int64_t(cfg_.token_days) * 86400);
  return Session{token, a, store_.balance(a.id)};
}

Session Accounts::login(std::string_view email_in, std::string_view password, const std::string& address) {
  std::string email = normal_email(email_in);
  auto now = Throttle::Clock::now();
  long long wait = std::max(by_email_.wait_for("e:" + email, now), by_address_.wait_for("a:" + address, now));
  if (wait > 0) throw Refusal(429, "登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
  std::optional<storage::Account> a;
  if (!email.empty() && password.size() <= MAX_PASSWORD) a = store_.find_account(email);
  // The verification stands before "&& a" so that it runs for unknown e-mails as well. An overlong
  // password was never looked up, so its truncated prefix cannot match a real account.
  bool ok = verify_password(a ? a->password_hash : decoy_hash(), password.substr(0, MAX_PASSWORD)) && a;
  if (!ok) {
    by_email_.failed("e:" + email, now);
    by_address_.failed("a:" + address, now);
    throw Refusal(401, WRONG_CREDENTIALS);
  }
  // Only the e-mail's count is cleared; the address keeps its failures, so one good login does not
  // reset guesses at other accounts.
  by_email_.clear("e:" + email);
  if (a->disabled) throw Refusal(403, ACCOUNT_DISABLED);
  return issue(*a);
}

Session Accounts::register_account(std::string_view email_in, std::string_view password, const std::string& address) {
  std::string email = normal_email(email_in);
  if (email.empty()) throw Refusal(422, "邮箱格式不对，请检查后再试");
  auto now = Throttle::Clock::now();
  if (long long wait = by_address_.wait_for("a:" + address, now); wait > 0)
    throw Refusal(429, "尝试次数过多，请 " + std::to_string(wait) + " 秒后再试");
  if (store_.find_account(email)) {
    // Same words as a wrong password: the app reaches here after a refused log-in.
    by_address_.failed("a:" + address, now);
    throw Refusal(409, WRONG_CREDENTIALS);
  }
  if (!cfg_.registration_open)
    throw Refusal(403, std::string(WRONG_CREDENTIALS) + "；本服务器不开放自助注册，需要账号请联系管理员");
  if (text::char_count(password) < MIN_PASSWORD) throw Refusal(422, "密码至少要 6 个字符");
  // The minimum counts characters but this limit counts bytes.
  if (password.size() > MAX_PASSWORD) throw Refusal(422, "密码太长了（最多 1024 字节）");
  std::optional<std::int64_t> id = store_.create_account(email, hash_password(password), cfg_.signup_credits, unix_now());
  if (!id) throw Refusal(409, WRONG_CREDENTIALS);   // registered meanwhile by a racing request
  return issue(*store_.account(*id));
}

storage::Account Accounts::authenticate(std::string_view token) {
  // Issued tokens are under 50 characters, so this bound just avoids hashing oversized input.
  if (token.empty() || token.size() > 200) throw Refusal(401, NOT_LOGGED_IN);
  std::optional<storage::Account> a = store_.token_account(secret_hash(token), unix_now());
  if (!a) throw Refusal(401, NOT_LOGGED_IN);
  if (a->disabled) throw Refusal(403, ACCOUNT_DISABLED);
  return *a;
}

// Unlike register_account, this ignores registration_open and the throttle, and issues no token.
storage::Account Accounts::create(std::string_view email_in, std::string_view password) {
  std::string email = normal_email(email_in);
  if (email.empty()) throw Refusal(422, "邮箱格式不对");
  if (text::char_count(password) < MIN_PASSWORD) throw Refusal(422, "密码至少要 6 个字符");
  std::optional<std::int64_t> id = store_.create_account(email, hash_password(password), cfg_.signup_credits, unix_now());
  if (!id) throw Refusal(409, "这个邮箱已经有账号了：" + email);
  return *store_.account(*id);
}

}  // namespace orvantis::server
